// The decorator classes `corvaned` and `automagically_corvaned` (their options), the
// `CorvaneDecorator` each application leaves in a class, its descriptor behaviour, the function's
// attributes it carries, the reductions that pickle both, and the cached call.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <atomic>
#include <vector>

#include "corvane_base.h"
#include "error_hints.h"
#include "function_snapshot.h"
#include "py_introspection_utils.h"
#include "store_core.h"

namespace corvane {

// Where an options object's dependencies come from.
enum class DependencySource : unsigned char {
  Declared,  // the `dependencies` given (none for corvaned without them); checked against the class
  Discover,  // automagically_corvaned without `dependencies`: read from each function's source
  // Found in a function's source already, by the decorator that a reduction rebuilds
  // (_as_discovered): applied as they are, and not checked, as discovered ones are not.
  Discovered,
};

struct OptionsObject {
  PyObject_HEAD
  bool use_cache;
  bool track_runtime_dependencies;
  bool serialisable;
  bool travels;  // the values go with a pickled or copied instance
  DependencySource source;
  std::vector<DependencyEntry> dependencies;  // owned; empty with DependencySource::Discover
};

struct DecoratorObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // CorvaneBase of the decorator's own module (owned): the cached call's one check of the
  // instance's class compares with it.
  PyTypeObject* base;
  // The state of that module (borrowed: the decorator's type keeps the module).
  struct ModuleState* state;
  std::vector<PreparedKey> dependency_keys;
  Ref name;                                    // exact str: the function's __name__
  Ref func;                                    // the decorated function
  // Prepared at decoration: the key of the call without arguments (owned; not visible to Python).
  PreparedKey noargs_key;
  // A view of noargs_key, as every such call brings it to the store (owned; kept apart so that
  // the object's layout stays standard).
  PendingKey* noargs_pending;
  // Where the function's signature comes from and what binding needs from it, as it was when last
  // read (never nullptr). Replaced (release ordering) when a call finds the function changed;
  // every snapshot made stays alive, linked from the newest, until the decorator is freed.
  std::atomic<FunctionSnapshot*> snapshot;
  // The id the call without arguments had in the store where it was last interned or looked up
  // exclusively: instances of one class usually intern their keys in the same order, so it is
  // usually this key's id in every store. Only a hint, checked by identity before use.
  std::atomic<KeyId> noargs_hint;
  bool use_cache;
  bool track_runtime_dependencies;
  bool serialisable;
  // False for a value that belongs to its process (a connection, a path): a pickle or copy of the
  // instance leaves it behind, and what was computed from it arrives invalid.
  bool travels;
  // The classes its declared dependencies were checked against (owned); nullptr when it declares
  // none (discovered dependencies are not checked).
  DependencyCheck* dependency_check;
  // The instance dict (the type's dict offset): what functools.update_wrapper would copy from the
  // function, filled when the decorator is made, for tools and for pickling a bound method. Last,
  // and never read by a call.
  PyObject* dict;
};

// Whether obj is a CorvaneDecorator (of any interpreter's corvane module: the type cannot be
// subclassed, and each module's has the same slots).
bool is_decorator(PyObject* obj) noexcept;

// corvane._as_discovered(use_cache, dependencies, track_runtime_dependencies, serialisable[, travels], /): an
// automagically_corvaned options object whose dependencies count as found in the source
// (DependencySource::Discovered). What the reduction of a decorator with discovered
// dependencies calls; not part of the public interface.
PyObject* as_discovered(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace corvane
