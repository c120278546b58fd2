// Call keys and the calls into `inspect`, `textwrap` and `ast`: building the normalised key of a
// call, discovering the zero-argument calls of methods on `self` in a function's source, and the
// signature rule of serialisable methods.
#pragma once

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

// The cached call's key building, from vectorcall arguments (args[0] is the instance). Binds
// plain Python functions directly from their code object and defaults, giving exactly the
// argument dict that `inspect` would; any other callable, and every call that does not bind
// cleanly, goes through `inspect` so that its errors are the standard library's.
// `checked_code` is a code object whose parameter names are known to be valid (or nullptr).
int build_call_key_vector(PyObject* method_name, PyObject* func, PyObject* checked_code,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          CallKey* out) noexcept;

// Whether a code object's parameter names are ones `inspect` accepts without complaint (valid,
// distinct identifiers that are not keywords). -1 on error.
int code_has_plain_parameters(PyObject* code) noexcept;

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
