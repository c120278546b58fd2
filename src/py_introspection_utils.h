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
// `method_name` must be an exact str. 0, or -1 with the exception set.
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
// It may instead hold a built key (from the inspect fallback or a prepared key).
class PendingKey {
 public:
  PendingKey() = default;
  PendingKey(const PendingKey&) = delete;
  PendingKey& operator=(const PendingKey&) = delete;

  Py_hash_t hash = -1;
  Ref built;
  // Set once the hash was computed from the parts; build() then hands each new tuple the hash
  // the interpreter would have cached in it after hashing the key.
  bool hashed = false;
  Py_hash_t pairs_hash = -1;

  // 1 when `stored` equals this key (stored key as the left operand), 0 when not, -1 on error.
  int equals(PyObject* stored) const noexcept;
  // The key tuple (a new reference to `built`, or a tuple made from the parts).
  Ref build() const noexcept;

  // ---- parts, filled by the direct binding ----
  PyObject* method_name = nullptr;  // borrowed from the decorator
  const Py_uhash_t* name_lanes = nullptr;  // borrowed from the CheckedCode used, one per item
  KeyItem* items = inline_items_;
  std::size_t count = 0;
  KeyItem inline_items_[8];
  std::vector<KeyItem> more_items_;
  Ref keep_defaults_, keep_rest_;
  std::unique_ptr<CheckedCode> fresh_code_;  // for a __code__ replaced since decoration
  std::vector<Ref> keep_kwdefaults_;
};

// The cached call's key, from vectorcall arguments (args[0] is the instance). Binds plain Python
// functions directly from their code object and defaults, giving exactly the argument dict that
// `inspect` would; any other callable, and every call that does not bind cleanly, goes through
// `inspect` so that its errors are the standard library's. `checked` describes the code object
// the function had when it was decorated (its `code` is empty when that one was not plain).
// Computes the hash.
int prepare_call_key(PyObject* method_name, PyObject* func, const CheckedCode& checked,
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
