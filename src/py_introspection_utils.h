// Call keys and the calls into `inspect`, `textwrap` and `ast`: building the normalised key of a
// call, discovering the zero-argument calls of methods on `self` in a function's source, and the
// signature rule of serialisable methods.
#pragma once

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
  Ref code, defaults, kwdefaults, dict, annotations, annotate;
  // Worked out from `code`; its own `code` is empty when inspect must bind instead.
  CheckedCode checked;
  // The default of each keyword-only parameter, in order, from `kwdefaults` (nullptr: none).
  std::vector<Ref> kwonly_defaults;
  // The keyword defaults were read (all keys exact str) and changes to that dict are watched:
  // `kwdefaults_epoch` is the count of such changes seen before they were read.
  bool kwdefaults_read = false;
  std::uint64_t kwdefaults_epoch = 0;
  // Annotations not evaluated yet: inspect evaluates them (and may fail), so it must bind.
  bool lazy_annotations = false;
  // The snapshot this one replaced, kept alive with it.
  std::unique_ptr<FunctionSnapshot> older;
};

// Reads `func` (a PyFunction) inside its critical section. nullptr with the exception set.
std::unique_ptr<FunctionSnapshot> snapshot_function(PyObject* func) noexcept;
// Whether `func`'s fields are still those of `snap`: pointer comparisons of relaxed loads only.
bool snapshot_matches(const FunctionSnapshot& snap, PyObject* func) noexcept;
// Whether the direct binding may use `snap` now: a plain code object, nothing in the function's
// __dict__ that changes what inspect does, annotations that need no evaluation.
bool snapshot_plain(const FunctionSnapshot& snap) noexcept;

// One kept argument of a pending key: the name and the value (borrowed from the call's
// arguments or from the objects the pending key keeps alive).
struct KeyItem {
  PyObject* name;
  PyObject* value;
  Py_hash_t pair_hash;  // the hash of the (name, value) tuple, once computed
};

// The call key of a cached call before it is built as tuples. Its hash and its equality with a
// stored key are computed exactly as for the built tuple, calling the same __hash__ and __eq__
// of the argument values in the same order, so a hit never has to build the key at all.
// It may instead hold a built key: its own (from the inspect fallback) or a prepared one that it
// borrows from the decorator.
class PendingKey {
 public:
  PendingKey() = default;
  PendingKey(const PendingKey&) = delete;
  PendingKey& operator=(const PendingKey&) = delete;

  Py_hash_t hash = -1;
  Ref built;
  PyObject* prepared = nullptr;  // borrowed
  PyObject* whole() const noexcept { return built ? built.get() : prepared; }
  // Set once the hash was computed from the parts; build() then hands each new tuple the hash
  // the interpreter would have cached in it after hashing the key.
  bool hashed = false;
  Py_hash_t pairs_hash = -1;

  // 1 when `stored` equals this key (stored key as the left operand), 0 when not, -1 on error.
  int equals(PyObject* stored) const noexcept;
  // The key tuple (a new reference to the whole key, or a tuple made from the parts).
  Ref build() const noexcept;

  // ---- parts, filled by the direct binding ----
  PyObject* method_name = nullptr;  // borrowed from the decorator
  const Py_uhash_t* name_lanes = nullptr;  // borrowed from the CheckedCode used, one per item
  KeyItem* items = inline_items_;
  std::size_t count = 0;
  KeyItem inline_items_[8];
  std::vector<KeyItem> more_items_;
  Ref keep_rest_;  // the tuple of a variable positional parameter
};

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

// ValueError unless func's parameters are exactly one, named "self".
int check_serialisable_signature(PyObject* func) noexcept;

// Utility calls: each returns the new object or nullptr with the interpreter's exception.
Ref import_module(const char* name) noexcept;
Ref get_attr(PyObject* obj, const char* name) noexcept;
Ref call0(PyObject* callable) noexcept;
Ref call1(PyObject* callable, PyObject* arg) noexcept;

}  // namespace corvane
