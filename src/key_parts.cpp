// The shape of a call key.
#include "key_parts.h"

namespace corvane {

Ref make_shape(PyObject* method_name, const KeyItem* items, std::size_t count) noexcept {
  Ref names = Ref::adopt(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!names) return Ref();
  for (std::size_t i = 0; i < count; ++i) {
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].name));
  }
  Ref shape = Ref::adopt(PyTuple_Pack(2, method_name, names.get()));
  // Hashed now, on the thread that made it: later lookups by other threads only read the hash.
  if (shape && PyObject_Hash(shape.get()) == -1) return Ref();
  return shape;
}

Py_uhash_t method_name_lane(PyObject* method_name) noexcept {
  Py_hash_t h = PyObject_Hash(method_name);
  if (h == -1) return 0;
  return detail::hash_lane(detail::kPrime5, static_cast<Py_uhash_t>(h));
}

Py_hash_t no_argument_key_hash(PyObject* method_name) noexcept {
  const Py_uhash_t lane = method_name_lane(method_name);
  if (lane == 0 && PyErr_Occurred()) return -1;
  // The empty tuple of pairs hashes as a tuple of none, then joins the name in a pair.
  const auto pairs = static_cast<Py_uhash_t>(detail::hash_finish(detail::kPrime5, 0));
  return detail::hash_finish(detail::hash_lane(lane, pairs), 2);
}

}  // namespace corvane
