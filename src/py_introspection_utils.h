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

// A call key as its parts: the method name and the kept arguments sorted by name. Its hash is
// the interpreter's hash of the key tuple ('name', (('param', value), ...)) that the parts stand
// for, and the registry compares it with a stored key exactly as that tuple would be compared,
// calling the same __hash__ and __eq__ of the argument values in the same order, so no tuple is
// ever built for a call. Every pointer is borrowed: from the call's arguments, from a decorator
// or snapshot (which outlive the call), or from a key tuple this object keeps.
class PendingKey {
 public:
  PendingKey() = default;
  PendingKey(const PendingKey&) = delete;
  PendingKey& operator=(const PendingKey&) = delete;

  Py_hash_t hash = -1;
  PyObject* method_name = nullptr;
  const KeyItem* items = nullptr;
  std::size_t count = 0;
  // The shape of the key, (method name, (param, ...)), when a long-lived one is at hand (a
  // decorator's or a snapshot's); the registry makes its own when it keeps a key without one.
  PyObject* shape = nullptr;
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

// The cached call's key, from vectorcall arguments (args[0] is the instance). A snapshot that
// binds directly fills the key from the end function's code object and defaults, giving exactly
// the argument dict that `inspect` would; every other callable, and every call that does not
// bind cleanly, binds through the snapshot's signature, so that its errors are the standard
// library's. `snap` describes `func` as it is now; the pending key borrows from it. Computes
// the hash.
int prepare_call_key(PyObject* method_name, PyObject* func, const FunctionSnapshot& snap,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PendingKey* out) noexcept;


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
