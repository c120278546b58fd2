// Call keys and the calls into `inspect`, `textwrap` and `ast`: building the normalised key of a
// call, discovering the zero-argument calls of methods on `self` in a function's source, and the
// signature rule of serialisable methods.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <cstddef>
#include <vector>

#include "function_snapshot.h"
#include "key_parts.h"

namespace corvane {

// A call key, ('name', (('param', value), ...)) with the pairs sorted by parameter name, and its
// Python hash.
struct CallKey {
  Py_hash_t hash = -1;
  Ref key;
};

// With `signature` (an inspect.Signature): binds args/kwargs through it (defaults applied).
// Without: the keyword dict (nullptr for none) is the argument dict; `args` is not used.
// `method_name` must be an exact str that UTF-8 can encode (converted by the caller, as every
// name is). 0, or -1 with the exception set.
int build_call_key(PyObject* method_name, PyObject* signature, PyObject* args, PyObject* kwargs,
                   CallKey* out) noexcept;

// The inspect.Signature that calls described by `snap` bind through when they do not bind
// directly, made the first time it is needed and kept by the snapshot: for a Python function,
// or a __wrapped__ chain of them, made from the end function's code and defaults as inspect
// makes it, without its annotations; its explicit __signature__; for anything else, inspect's
// signature of `func` (the decorated callable). nullptr with the exception set, which is not
// kept: the next call asks again.
Ref snapshot_signature(const FunctionSnapshot& snap, PyObject* func) noexcept;

// What a lookup reads of a call key: its hash, method name, items and shape. A key made straight
// from a call's arguments fills one in on the stack (quiet_positional_key); a PendingKey is one
// with what the other ways of making a key need besides.
struct KeyView {
  Py_hash_t hash = -1;
  PyObject* method_name = nullptr;
  const KeyItem* items = nullptr;
  std::size_t count = 0;
  // The shape of the key, (method name, (param, ...)), when a long-lived one is at hand (a
  // decorator's or a snapshot's); the registry makes its own when it keeps a key without one.
  PyObject* shape = nullptr;
};

// A call key as its parts: the method name and the kept arguments sorted by name. Its hash is
// the interpreter's hash of the key tuple ('name', (('param', value), ...)) that the parts stand
// for, and the registry compares it with a stored key exactly as that tuple would be compared,
// calling the same __hash__ and __eq__ of the argument values in the same order, so no tuple is
// ever built for a call. Every pointer is borrowed: from the call's arguments, from a decorator
// or snapshot (which outlive the call), or from a key tuple this object keeps.
class PendingKey : public KeyView {
 public:
  PendingKey() = default;
  PendingKey(const PendingKey&) = delete;
  PendingKey& operator=(const PendingKey&) = delete;

  // The tuple-hash state of each item's pair after its name, when known (a snapshot's).
  const Py_uhash_t* name_lanes = nullptr;
  // The tuple-hash state of the key after its method name, when known (a snapshot's); 0: not.
  Py_uhash_t method_lane = 0;

  // Points the parts into a built key tuple (as build_call_key makes them), which this keeps.
  // May throw std::bad_alloc (a key of more than the inline room); callers run inside `guarded`.
  void adopt_tuple(Py_hash_t key_hash, Ref key);
  // Room for n items, owned by this object (may throw std::bad_alloc).
  KeyItem* make_items(std::size_t n);

  Ref keep_rest_;  // the tuple of a variable positional parameter

 private:
  Ref keep_key_;
  KeyItem inline_items_[8];
  std::vector<KeyItem> more_items_;
};

// A key prepared once, when a decorator is applied (a declared dependency, or the key of a call
// without arguments): the key tuple, its shape, and its items borrowed from the tuple, ready to
// be looked at as a PendingKey on every call.
struct PreparedKey {
  Py_hash_t hash = -1;
  Ref key;
  Ref shape;
  std::vector<KeyItem> items;

  // Takes over a key built by build_call_key; 0, or -1 with the exception set.
  int prepare(CallKey&& built) noexcept;
  void view(PendingKey* pk) const noexcept {
    pk->hash = hash;
    pk->method_name = PyTuple_GET_ITEM(key.get(), 0);
    pk->items = items.data();
    pk->count = items.size();
    pk->shape = shape.get();
    pk->name_lanes = nullptr;
    pk->method_lane = 0;
  }
};

// The key tuple of a stored key: ('name', ((names[0], values[0]), ...)), carrying `hash` as the
// hash the interpreter would compute for it.
Ref build_key_tuple(PyObject* shape, PyObject* const* values, Py_hash_t hash) noexcept;

// Whether hashing a key's parts gives what the interpreter gives for the built key tuple: checked
// once (it makes a few objects), so an interpreter with another tuple hash simply builds keys.
bool pending_keys_usable() noexcept;

// The most parameters a key made by quiet_positional_key has.
constexpr std::size_t kQuietKeyItems = 4;
static_assert(kQuietKeyItems <= sizeof(FunctionSnapshot::quick_default_pairs) / sizeof(Py_uhash_t));

// The hash of a value of a type whose hash is the interpreter's own, runs nobody's code and
// cannot fail (exact int, str, float, bytes, bool, None), as PyObject_Hash gives it; false for
// any other value, with nothing called.
inline bool quiet_value_hash(PyObject* v, Py_hash_t* out) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) {
    // An int of one machine word hashes to itself, -1 becoming -2 (checked once with the rest:
    // pending_keys_usable).
    const Py_ssize_t x = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
    *out = x == -1 ? -2 : static_cast<Py_hash_t>(x);
    return true;
  }
  if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBytes_Type ||
      t == &PyBool_Type || v == Py_None) {
    *out = PyObject_Hash(v);
    return true;
  }
  return false;
}

// A call's key straight from positional arguments (args[0] the instance), where making it can
// run no Python code and raise nothing: `snap` is a quick_positional one, and every argument
// that enters the key is of a type quiet_value_hash takes (a default: one the snapshot hashed),
// so the hash is the one prepare_call_key computes. Fills `items` (room for kQuietKeyItems)
// and `out`; false, with nothing raised, where the call must be bound the full way.
inline bool quiet_positional_key(const FunctionSnapshot& snap, PyObject* method_name, PyObject* const* args,
                                 Py_ssize_t nargs, KeyItem* items, KeyView* out) noexcept {
  if (nargs > snap.quick_argcount || nargs < snap.quick_first_default) return false;
  const CheckedCode& cc = snap.checked;
  PyObject* defaults = snap.end().defaults.get();  // as the function has them: the snapshot matches
  PyObject* varnames = cc.varnames.get();
  const std::uint16_t* order = cc.order.data();
  const std::size_t n = cc.order.size();
  Py_uhash_t pairs = detail::kPrime5;
  for (std::size_t k = 0; k < n; ++k) {
    const Py_ssize_t i = order[k];
    PyObject* v;
    Py_uhash_t pair;
    if (i < nargs) {
      v = args[i];
      Py_hash_t hv;
      if (!quiet_value_hash(v, &hv)) return false;
      pair = detail::pair_hash(cc.name_lanes[k], hv);
    } else {
      if (!(snap.quick_default_bits & (std::uint32_t{1} << k))) return false;
      v = PyTuple_GET_ITEM(defaults, i - snap.quick_first_default);
      pair = snap.quick_default_pairs[k];
    }
    items[k] = KeyItem{PyTuple_GET_ITEM(varnames, i), v};
    pairs = detail::hash_lane(pairs, pair);
  }
  out->hash = detail::key_hash(snap.method_lane, pairs, n);
  out->method_name = method_name;
  out->items = items;
  out->count = n;
  out->shape = snap.shape.get();
  return true;
}

// The cached call's key, from vectorcall arguments (args[0] is the instance). A snapshot that
// binds directly fills the key from the end function's code object and defaults, giving exactly
// the argument dict that `inspect` would; every other callable, and every call that does not
// bind cleanly, binds through the snapshot's signature, so that its errors are the standard
// library's. `snap` describes `func` as it is now; the pending key borrows from it. Computes
// the hash.
int prepare_call_key(PyObject* method_name, PyObject* func, const FunctionSnapshot& snap,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PendingKey* out) noexcept;


// Computes pk->hash from its items (and the lanes it knows). 0, or -1 with the exception of a
// value's __hash__.
int pending_hash(PendingKey* pk) noexcept;
// The same for a key's view, with the lanes of its parameter names and of its method name where
// known (nullptr and 0 otherwise).
int hash_key_view(KeyView* key, const Py_uhash_t* name_lanes, Py_uhash_t method_lane) noexcept;

struct DependencyEntry {
  Ref name;    // exact str
  Ref kwargs;  // dict
};

// The methods called on `self` with no arguments anywhere in func's body, each once, in order of
// first discovery.
int discover_dependencies(PyObject* func, std::vector<DependencyEntry>* out) noexcept;

// ValueError unless func's parameters are exactly one, named "self". `snap` describes func now:
// the names are read from the end function's code object when it binds directly, and from the
// snapshot's signature otherwise (snapshot_signature), so a Python function's annotations are
// never evaluated.
int check_serialisable_signature(PyObject* func, const FunctionSnapshot& snap) noexcept;

// Utility calls: each returns the new object or nullptr with the interpreter's exception.
Ref import_module(const char* name) noexcept;
Ref get_attr(PyObject* obj, const char* name) noexcept;
Ref call0(PyObject* callable) noexcept;
Ref call1(PyObject* callable, PyObject* arg) noexcept;

}  // namespace corvane
