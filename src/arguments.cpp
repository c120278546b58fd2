// Argument binding in the interpreter's wording, argument conversion and the helpers that raise
// the module's own errors, shared by every callable of the module.
#include "arguments.h"

#include <cstring>
#include <mutex>

namespace corvane {

// ---- errors ----------------------------------------------------------------------------------

void raise_not_instance(PyObject* obj, const char* expected) noexcept {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  Ref name = Ref::adopt(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

void add_processing_note(const char* param) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  Ref owned = Ref::adopt(exc);
  Ref note = Ref::adopt(PyUnicode_FromFormat("while processing '%s'", param));
  if (note) {
    Ref r = Ref::adopt(PyObject_CallMethod(exc, "add_note", "O", note.get()));
    // A failing add_note must not replace the error being reported.
    if (!r) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(owned.release());
}

void raise_already_borrowed() noexcept { PyErr_SetString(PyExc_RuntimeError, "Already borrowed"); }

void raise_already_mutably_borrowed() noexcept {
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

// ---- argument binding ------------------------------------------------------------------------

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter joins missing names.
std::string join_names(const char* const* names, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      if (n == 2) {
        s += " and ";
      } else {
        s += (i == n - 1) ? ", and " : ", ";
      }
    }
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

int find_param(const Signature& sig, PyObject* name) {
  for (int i = 0; i < sig.count; ++i) {
    if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, sig.names[i])) return i;
  }
  return -1;
}

// One keyword argument. Returns -1 with the error set.
int bind_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out, Ref* extra) {
  int idx = find_param(sig, name);
  if (idx >= 0) {
    if (out[idx] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", sig.display, name);
      return -1;
    }
    out[idx] = value;
    return 0;
  }
  if (sig.varkw) {
    if (!*extra) {
      *extra = Ref::adopt(PyDict_New());
      if (!*extra) return -1;
    }
    return PyDict_SetItem(extra->get(), name, value);
  }
  if (PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, sig.first)) {
    PyErr_Format(PyExc_TypeError,
                 "%s() got some positional-only arguments passed as keyword arguments: '%S'",
                 sig.display, name);
    return -1;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.display, name);
  return -1;
}

// Checks surplus positionals and missing parameters after the keywords were bound, in the
// interpreter's order. Counts include the implicit first parameter, as for a Python method.
int finish_binding(const Signature& sig, Py_ssize_t nargs, PyObject** out) {
  if (nargs > sig.count) {
    Py_ssize_t total = sig.count + 1;
    Py_ssize_t given = nargs + 1;
    const char* verb = given == 1 ? "was" : "were";
    if (sig.nrequired < sig.count) {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given",
                   sig.display, static_cast<Py_ssize_t>(sig.nrequired + 1), total, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                   sig.display, total, total == 1 ? "" : "s", given, verb);
    }
    return -1;
  }
  const char* missing[kMaxParams];
  int nmissing = 0;
  for (int i = 0; i < sig.nrequired; ++i) {
    if (out[i] == nullptr) missing[nmissing++] = sig.names[i];
  }
  if (nmissing > 0) {
    std::string joined = join_names(missing, nmissing);
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", sig.display,
                 nmissing, nmissing == 1 ? "" : "s", joined.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out, Ref* extra) noexcept {
  return guarded(-1, [&]() -> int {
    for (int i = 0; i < sig.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
      Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, extra) < 0) return -1;
      }
    }
    return finish_binding(sig, nargs, out);
  });
}

int bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out,
               Ref* extra, Ref* keep) noexcept {
  return guarded(-1, [&]() -> int {
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    for (int i = 0; i < sig.count; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs != nullptr) {
      // Normally the interpreter's own fresh dict for this call, but a C caller may pass one
      // that others share: bind from a private copy (the copy takes the dict's lock itself).
      *keep = Ref::adopt(PyDict_Copy(kwargs));
      if (!*keep) return -1;
      Py_ssize_t pos = 0;
      PyObject *name, *value;
      while (PyDict_Next(keep->get(), &pos, &name, &value)) {
        if (bind_keyword(sig, name, value, out, extra) < 0) return -1;
      }
    }
    return finish_binding(sig, nargs, out);
  });
}

// ---- conversion ------------------------------------------------------------------------------

int convert_bool(PyObject* obj, const char* param, bool* out) noexcept {
  if (PyBool_Check(obj)) {
    *out = obj == Py_True;
    return 0;
  }
  // NumPy's boolean scalar is a static type; a Python class can take its name but not that.
  PyTypeObject* tp = Py_TYPE(obj);
  const char* tn = tp->tp_name;
  if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
      (std::strcmp(tn, "numpy.bool") == 0 || std::strcmp(tn, "numpy.bool_") == 0)) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) return -1;
    *out = t != 0;
    return 0;
  }
  raise_not_instance(obj, "bool");
  add_processing_note(param);
  return -1;
}

Ref convert_text(PyObject* obj, const char* param) noexcept {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    if (param) add_processing_note(param);
    return Ref();
  }
  // A subclass: take its text, not its behaviour.
  Ref text = PyUnicode_CheckExact(obj) ? Ref::add(obj) : Ref::adopt(PyUnicode_FromObject(obj));
  if (!text) return Ref();
  // A name is UTF-8 text: one with a lone surrogate stops here, before anything is looked up,
  // stored or compared under it. The str keeps its UTF-8 form for the conversions that follow.
  if (PyUnicode_AsUTF8AndSize(text.get(), nullptr) == nullptr) return Ref();
  return text;
}

int utf8_of(PyObject* str, std::string* out) noexcept {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) return -1;
  return guarded(-1, [&]() -> int {
    out->assign(s, static_cast<std::size_t>(n));
    return 0;
  });
}

}  // namespace corvane
