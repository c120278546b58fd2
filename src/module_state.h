// The state of one corvane module object. Each interpreter that imports corvane gets a module of
// its own, and with it types, an exception class and caches of its own: an object made in one
// interpreter is never used in another, so that interpreters with a lock of their own each load
// the module.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

namespace corvane {

struct TravelCaches;

struct ModuleState {
  // The module's types, made by its exec step with PyType_FromModuleAndSpec (each owned): every
  // type reaches the module, and so this state, through PyType_GetModuleByDef.
  PyTypeObject* base;       // CorvaneBase
  PyTypeObject* decorator;  // CorvaneDecorator
  PyTypeObject* corvaned;
  PyTypeObject* automagic;  // automagically_corvaned
  PyTypeObject* identity;   // _StoreIdentity
  PyObject* internal_error;  // CorvaneInternalError (owned)
  // What pickling works out once per class, code object and carried shape (see store_travel);
  // nullptr until the first pickle or load needs it.
  TravelCaches* travel;
};

// The module definition that every interpreter's corvane module is made from.
PyModuleDef* corvane_module_def() noexcept;

// The state of the module that made `type` or one of its bases (CorvaneBase for a class that
// derives it); nullptr with TypeError for a type of no corvane module.
ModuleState* state_of_type(PyTypeObject* type) noexcept;
// The state of the corvane module object `module`.
inline ModuleState* state_of_module(PyObject* module) noexcept {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The caches of store_travel: visited, cleared and freed with the module.
int traverse_travel_caches(TravelCaches* caches, visitproc visit, void* arg) noexcept;
void clear_travel_caches(TravelCaches* caches) noexcept;
void free_travel_caches(TravelCaches* caches) noexcept;

// The module's types, made for `module` (new references, nullptr with the exception set).
PyTypeObject* make_base_type(PyObject* module) noexcept;
PyTypeObject* make_decorator_type(PyObject* module) noexcept;
PyTypeObject* make_options_type(PyObject* module, bool automagic) noexcept;
PyTypeObject* make_identity_type(PyObject* module) noexcept;

}  // namespace corvane
