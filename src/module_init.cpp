// The module definition and its exec step, which adds the module's types to it.
#include "module_init.h"

#include "arguments.h"
#include "corvane_base.h"
#include "decorator.h"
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
  if (add_exported(module, "CorvaneBase", get_base_type()) < 0) return -1;
  if (add_exported(module, "corvaned", get_options_type(false)) < 0) return -1;
  if (add_exported(module, "automagically_corvaned", get_options_type(true)) < 0) return -1;
  // Not exported, since nobody makes one but a decorator; an attribute all the same, so that
  // pickle and other tools find the type where its __module__ says it is.
  PyTypeObject* decorator = get_decorator_type();
  if (decorator == nullptr ||
      PyObject_SetAttrString(module, "CorvaneDecorator", reinterpret_cast<PyObject*>(decorator)) < 0) {
    return -1;
  }
  // Not exported: pickle finds it here by name.
  PyTypeObject* identity = get_identity_type();
  if (identity == nullptr || PyObject_SetAttrString(module, "_StoreIdentity", reinterpret_cast<PyObject*>(identity)) < 0) {
    return -1;
  }
  return PyModule_AddStringConstant(module, "__version__", CORVANE_VERSION);
}

PyMethodDef corvane_functions[] = {
    {"_as_discovered", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(as_discovered)), METH_FASTCALL,
     "_as_discovered(use_cache, dependencies, track_runtime_dependencies, serialisable, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot corvane_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(corvane_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef corvane_module = {
    PyModuleDef_HEAD_INIT,
    "corvane",
    "",
    0,
    corvane_functions,
    corvane_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace corvane

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corvane(void) {
  return PyModuleDef_Init(&corvane::corvane_module);
}
