// The parts every call key is made of, shared by the key builders and the function snapshot: a
// kept argument, the shape of a key, and the interpreter's tuple hash taken step by step.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <cstddef>

namespace corvane {

// One kept argument of a call key: the parameter name and the value, both borrowed.
struct KeyItem {
  PyObject* name;
  PyObject* value;
};

// The shape of a key, (method name, (param, ...)): a tuple of exact strs, so that hashing and
// comparing shapes never runs anyone's code. Its hash is computed here, once.
Ref make_shape(PyObject* method_name, const KeyItem* items, std::size_t count) noexcept;

// The tuple-hash state of a key tuple after its method name: the same for every key of a method.
// 0 with the exception set when the name cannot be hashed.
Py_uhash_t method_name_lane(PyObject* method_name) noexcept;

// The hash of the key tuple (method_name, ()) of a call without arguments, made without the
// tuple; -1 with the exception set when the name cannot be hashed.
Py_hash_t no_argument_key_hash(PyObject* method_name) noexcept;

namespace detail {

// The interpreter's tuple hash, step by step, for keys that are not built yet.
#if SIZEOF_PY_HASH_T > 4
constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
inline Py_uhash_t rotate(Py_uhash_t x) { return (x << 31) | (x >> 33); }
#else
constexpr Py_uhash_t kPrime1 = 2654435761UL;
constexpr Py_uhash_t kPrime2 = 2246822519UL;
constexpr Py_uhash_t kPrime5 = 374761393UL;
inline Py_uhash_t rotate(Py_uhash_t x) { return (x << 13) | (x >> 19); }
#endif
inline Py_uhash_t hash_lane(Py_uhash_t acc, Py_uhash_t lane) {
  acc += lane * kPrime2;
  acc = rotate(acc);
  return acc * kPrime1;
}
inline Py_hash_t hash_finish(Py_uhash_t acc, Py_uhash_t len) {
  acc += len ^ (kPrime5 ^ 3527539UL);
  if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
  return static_cast<Py_hash_t>(acc);
}

// The hash of one (name, value) pair, given the state after its name and the value's hash; the
// pair into the running hash of a key's tuple of pairs; and the key's hash from that.
inline Py_uhash_t pair_hash(Py_uhash_t name_lane, Py_hash_t value_hash) {
  return static_cast<Py_uhash_t>(hash_finish(hash_lane(name_lane, static_cast<Py_uhash_t>(value_hash)), 2));
}
inline Py_uhash_t pair_into(Py_uhash_t pairs, Py_uhash_t name_lane, Py_hash_t value_hash) {
  return hash_lane(pairs, pair_hash(name_lane, value_hash));
}
inline Py_hash_t key_hash(Py_uhash_t method_lane, Py_uhash_t pairs, std::size_t count) {
  return hash_finish(hash_lane(method_lane, static_cast<Py_uhash_t>(hash_finish(pairs, count))), 2);
}

}  // namespace detail

}  // namespace corvane
