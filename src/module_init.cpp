// The module definition, its exec step, which makes the module's types and adds them to it, and
// the module's state.
#include "module_init.h"

#include "arguments.h"
#include "corvane_base.h"
#include "decorator.h"
#include "module_state.h"
#include "store_travel.h"

namespace corvane {

// ---- the module ------------------------------------------------------------------------------

namespace {

int add_exported(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return -1;
  PyObject* all_raw = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__all__", &all_raw) < 0) return -1;
  Ref all = Ref::adopt(all_raw);
  if (!all) {
    all = Ref::adopt(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_not_instance(all.get(), "list");
    return -1;
  }
  Ref str = Ref::adopt(PyUnicode_FromString(name));
  if (!str || PyList_Append(all.get(), str.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type));
}

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by the build, from pyproject.toml"
#endif

int corvane_exec(PyObject* module) noexcept {
  // A child forked while other threads held a store gets it back usable.
  watch_forks();
  ModuleState* state = state_of_module(module);
  state->base = make_base_type(module);
  if (state->base == nullptr) return -1;
  state->corvaned = make_options_type(module, false);
  if (state->corvaned == nullptr) return -1;
  state->automagic = make_options_type(module, true);
  if (state->automagic == nullptr) return -1;
  state->decorator = make_decorator_type(module);
  if (state->decorator == nullptr) return -1;
  state->identity = make_identity_type(module);
  if (state->identity == nullptr) return -1;
  state->travel = make_travel_caches();
  if (state->travel == nullptr) return -1;
  state->internal_error = PyErr_NewExceptionWithDoc(
      "corvane.CorvaneInternalError",
      "Raised for failures that correct use cannot cause, such as an unreadable random source.",
      PyExc_BaseException, nullptr);
  if (state->internal_error == nullptr) return -1;
  if (add_exported(module, "CorvaneBase", state->base) < 0) return -1;
  if (add_exported(module, "corvaned", state->corvaned) < 0) return -1;
  if (add_exported(module, "automagically_corvaned", state->automagic) < 0) return -1;
  // Not exported, since nobody makes one but a decorator; an attribute all the same, so that
  // pickle and other tools find the type where its __module__ says it is.
  if (PyObject_SetAttrString(module, "CorvaneDecorator", reinterpret_cast<PyObject*>(state->decorator)) < 0) {
    return -1;
  }
  // Not exported: pickle finds it here by name.
  if (PyObject_SetAttrString(module, "_StoreIdentity", reinterpret_cast<PyObject*>(state->identity)) < 0) {
    return -1;
  }
  return PyModule_AddStringConstant(module, "__version__", CORVANE_VERSION);
}

// The state holds the types (and, through the caches, classes and decorators whose types hold
// the module again): the collector sees all of it.
int corvane_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
  ModuleState* state = state_of_module(module);
  if (state == nullptr) return 0;
  Py_VISIT(state->base);
  Py_VISIT(state->decorator);
  Py_VISIT(state->corvaned);
  Py_VISIT(state->automagic);
  Py_VISIT(state->identity);
  Py_VISIT(state->internal_error);
  if (state->travel != nullptr) return traverse_travel_caches(state->travel, visit, arg);
  return 0;
}

int corvane_clear(PyObject* module) noexcept {
  ModuleState* state = state_of_module(module);
  if (state == nullptr) return 0;
  if (state->travel != nullptr) clear_travel_caches(state->travel);
  Py_CLEAR(state->base);
  Py_CLEAR(state->decorator);
  Py_CLEAR(state->corvaned);
  Py_CLEAR(state->automagic);
  Py_CLEAR(state->identity);
  Py_CLEAR(state->internal_error);
  return 0;
}

void corvane_free(void* module) noexcept {
  auto* m = static_cast<PyObject*>(module);
  corvane_clear(m);
  if (ModuleState* state = state_of_module(m)) {
    free_travel_caches(state->travel);
    state->travel = nullptr;
  }
}

PyMethodDef corvane_functions[] = {
    {"_as_discovered", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(as_discovered)), METH_FASTCALL,
     "_as_discovered(use_cache, dependencies, track_runtime_dependencies, serialisable, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot corvane_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(corvane_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // Each interpreter's module has its own types and caches, and no object crosses to another.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef corvane_module = {
    PyModuleDef_HEAD_INIT,
    "corvane",
    "",
    sizeof(ModuleState),
    corvane_functions,
    corvane_slots,
    corvane_traverse,
    corvane_clear,
    corvane_free,
};

}  // namespace

PyModuleDef* corvane_module_def() noexcept { return &corvane_module; }

ModuleState* state_of_type(PyTypeObject* type) noexcept {
  PyObject* module = PyType_GetModuleByDef(type, &corvane_module);  // borrowed
  return module == nullptr ? nullptr : state_of_module(module);
}

}  // namespace corvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corvane(void) {
  // Returns the definition, not a finished module: the import machinery creates the module from
  // it, then runs corvane_exec.
  return PyModuleDef_Init(&corvane::corvane_module);
}
