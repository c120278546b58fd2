// Errors that say what went wrong: the notes added to an exception once it is certain (naming the
// method, what was looked up, the nearest known name), and the warning about declared
// dependencies that can never be met. Nothing here runs on a cached call's way to a hit.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <vector>

#include "function_snapshot.h"

namespace corvane {

struct DecoratorObject;

// Each of the note_* functions looks at the exception being raised, adds notes to it when it is
// the error it explains, and leaves it raised, class and message unchanged. Whatever fails while
// a note is made is dropped: a hint never replaces the error it explains.

// A cached call whose arguments did not bind (the standard library's TypeError): names the
// method as a plain method's error would, with its parameters, and for each keyword that is no
// parameter the one it most likely meant. `snap` describes `func` now; args[0] is the instance.
void note_call_binding_error(PyObject* func, PyObject* name, const FunctionSnapshot& snap,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The KeyError of an access method (`access`, e.g. "get_cached_value") that found no key for
// `method_name` and `kwargs` (a dict, None or nullptr): what was looked up, and why nothing
// matched: no cached method of that name (and the nearest), no entry of the method at all, a
// keyword that is no parameter, a left-out default, the nearest entries that are stored. Reads
// the store under a shared hold of its own; `self` is the instance.
void note_missing_entry(PyObject* self, const char* access, PyObject* method_name, PyObject* kwargs) noexcept;

// A decorator object (`options`) applied to something without a `__name__`: says that it
// decorates a function, and what it was given.
void note_undecoratable(PyObject* options, PyObject* func) noexcept;

// load_cache refused `name` (no such attribute, not a cached method, not serialisable): the
// nearest serialisable cached method of `type`.
void note_unloadable_name(PyTypeObject* type, PyObject* name) noexcept;

// dump_cache's `order` names that no serialisable method of `type` has: one RuntimeWarning each,
// with the nearest serialisable method. `serialisable` holds the names dump_cache found. 0, or
// -1 with the exception set (a warning turned into an error).
int warn_unknown_order_names(PyTypeObject* type, const std::vector<Ref>& order,
                             const std::vector<Ref>& serialisable) noexcept;

// The classes a decorator's declared dependencies have been checked against, kept by the
// decorator (made at decoration, only when it declares dependencies). The classes are held by
// weak reference, so a class that has gone is never mistaken for a new one at its address.
struct DependencyCheck;
DependencyCheck* make_dependency_check() noexcept;  // nullptr with MemoryError
void free_dependency_check(DependencyCheck* check) noexcept;

// Before the body of `d` runs for an instance: at the first such run for the instance's class,
// warns (RuntimeWarning) about each declared dependency that names no cached method of that
// class, or whose keywords do not make a key that a call of that method could have. 0, or -1
// with the exception set (a warning turned into an error, which then ends the call).
int check_declared_dependencies(DecoratorObject* d, DependencyCheck* check, PyObject* instance) noexcept;

}  // namespace corvane
