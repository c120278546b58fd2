// Call keys and the calls into `inspect`, `textwrap` and `ast`: building the normalised key of a
// call, discovering the zero-argument calls of methods on `self` in a function's source, and the
// signature rule of serialisable methods.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pyref.h"

namespace corvane {

// A call key, ('name', (('param', value), ...)) with the pairs sorted by parameter name, and its
// Python hash.
struct CallKey {
  Py_hash_t hash = -1;
  Ref key;
};

// With `func`: binds args/kwargs to its signature through `inspect` (defaults applied).
// Without: the keyword dict (nullptr for none) is the argument dict; `args` is not used.
// `method_name` must be an exact str that UTF-8 can encode (converted by the caller, as every
// name is). 0, or -1 with the exception set.
int build_call_key(PyObject* method_name, PyObject* func, PyObject* args, PyObject* kwargs,
                   CallKey* out) noexcept;

// A code object whose parameter names `inspect` accepts without complaint (valid, distinct
// identifiers that are not keywords), with what binding needs from it worked out once.
struct CheckedCode {
  Ref code;
  Ref varnames;
  // Indices into varnames of the parameters that enter a key (all but "self"), sorted by the
  // UTF-8 bytes of their names.
  std::vector<std::uint16_t> order;
  // For each entry of `order`, the tuple-hash state of a (name, value) pair after its name:
  // hashing a str runs no code of anyone's, so this part never changes.
  std::vector<Py_uhash_t> name_lanes;
  // Exactly one positional parameter, named self.
  bool self_only = false;
};

// 1 with *out filled for a plain code object, 0 when inspect must be asked, -1 on error.
int check_code(PyObject* code, CheckedCode* out) noexcept;

// What binding needs from a plain Python function, read from it at one moment. It owns a
// reference to every field it read, so while it lives none of those objects can be freed and
// their addresses stay theirs: comparing the function's current fields with these pointers tells
// whether anything was assigned since, without ever dereferencing a live field. Immutable once
// made; the decorator keeps every snapshot it made until it is freed, so a call may borrow from
// one for as long as it runs.
struct FunctionSnapshot {
  // Annotations are not among them: binding never looks at annotations, and inspect is only
  // ever asked for a signature that leaves them unevaluated.
  Ref code, defaults, kwdefaults, dict;
  // Worked out from `code`; its own `code` is empty when inspect must bind instead.
  CheckedCode checked;
  // The shape of every key bound directly through this snapshot (empty when not plain), and the
  // tuple-hash state of such a key after its method name (method_name_lane).
  Ref shape;
  Py_uhash_t method_lane = 0;
  // The default of each keyword-only parameter, in order, from `kwdefaults` (nullptr: none).
  std::vector<Ref> kwonly_defaults;
  // The keyword defaults were read (all keys exact str) and changes to that dict are watched:
  // `kwdefaults_epoch` is the count of such changes seen before they were read.
  // It is the one field that changes after publication: a call that finds the count moved on
  // but this dict's defaults as they were only moves it forward.
  bool kwdefaults_read = false;
  std::atomic<std::uint64_t> kwdefaults_epoch{0};
  // The interpreter whose watcher watches `kwdefaults` (its id, never reused): only there does a
  // change to the dict reach our watcher, so only there are `kwonly_defaults` used.
  std::int64_t kwdefaults_interp = -1;
  // The snapshot this one replaced, kept alive with it.
  std::unique_ptr<FunctionSnapshot> older;
};

// Reads `func` (a PyFunction) inside its critical section; `method_name` names the keys bound
// through it. nullptr with the exception set.
std::unique_ptr<FunctionSnapshot> snapshot_function(PyObject* func, PyObject* method_name) noexcept;
// Whether `func`'s fields are still those of `snap`: pointer comparisons of relaxed loads only.
bool snapshot_matches(const FunctionSnapshot& snap, PyObject* func) noexcept;
// For a snapshot that no longer matches only because some watched keyword-default dict changed:
// 1 when its own defaults are still those it holds (its count is then brought up to date), 0
// when a new snapshot must be read, -1 with the exception set.
int snapshot_refresh(FunctionSnapshot& snap, PyObject* func) noexcept;
// Whether the direct binding may use `snap` now: a plain code object and nothing in the
// function's __dict__ that changes what inspect does.
bool snapshot_plain(const FunctionSnapshot& snap) noexcept;

// One kept argument of a call key: the parameter name and the value, both borrowed.
struct KeyItem {
  PyObject* name;
  PyObject* value;
};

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
  void adopt_tuple(Py_hash_t key_hash, Ref key) noexcept;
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

// The tuple-hash state of a key tuple after its method name: the same for every key of a method.
// 0 with the exception set when the name cannot be hashed.
Py_uhash_t method_name_lane(PyObject* method_name) noexcept;

// The shape of a key, (method name, (param, ...)): a tuple of exact strs, so that hashing and
// comparing shapes never runs anyone's code. Its hash is computed here, once.
Ref make_shape(PyObject* method_name, const KeyItem* items, std::size_t count) noexcept;
// The key tuple of a stored key: ('name', ((names[0], values[0]), ...)), carrying `hash` as the
// hash the interpreter would compute for it.
Ref build_key_tuple(PyObject* shape, const Ref* values, Py_hash_t hash) noexcept;

// The cached call's key, from vectorcall arguments (args[0] is the instance). Binds plain Python
// functions directly from their code object and defaults, giving exactly the argument dict that
// `inspect` would; any other callable, and every call that does not bind cleanly, goes through
// `inspect` so that its errors are the standard library's. `snap` describes the function as it
// is now (nullptr for a callable that is not a plain function); the pending key borrows from it.
// Computes the hash.
int prepare_call_key(PyObject* method_name, PyObject* func, const FunctionSnapshot* snap,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PendingKey* out) noexcept;



struct DependencyEntry {
  Ref name;    // exact str
  Ref kwargs;  // dict
};

// The methods called on `self` with no arguments anywhere in func's body, each once, in order of
// first discovery.
int discover_dependencies(PyObject* func, std::vector<DependencyEntry>* out) noexcept;

// ValueError unless func's parameters are exactly one, named "self". A plain function's names are
// read from its code object; any other callable's come from inspect, asked for a signature that
// leaves annotations unevaluated.
int check_serialisable_signature(PyObject* func) noexcept;

// Utility calls: each returns the new object or nullptr with the interpreter's exception.
Ref import_module(const char* name) noexcept;
Ref get_attr(PyObject* obj, const char* name) noexcept;
Ref call0(PyObject* callable) noexcept;
Ref call1(PyObject* callable, PyObject* arg) noexcept;

}  // namespace corvane
