// Owned Python references. `Ref` holds one strong reference or nothing; every PyObject* that the
// module keeps beyond one statement is held by a Ref or is documented as borrowed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace corvane {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) reset(o.release_raw());
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a reference the caller owns (a "new reference" result of the C API).
  static Ref adopt(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed pointer.
  static Ref add(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference on to the caller.
  [[nodiscard]] PyObject* release() noexcept { return release_raw(); }
  // Stores the new pointer before releasing the old one: the release may run a finalizer that
  // reads this very field.
  void reset(PyObject* p = nullptr) noexcept {
    PyObject* old = p_;
    p_ = p;
    Py_XDECREF(old);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* release_raw() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  PyObject* p_ = nullptr;
};

// Runs a slot body and turns a stray C++ exception (only std::bad_alloc can come out of the
// containers we use) into a Python MemoryError, so nothing C++ ever reaches the interpreter.
template <typename R, typename F>
R guarded(R error_value, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return error_value;
  }
}

// In a free-threaded build, a reference count that the calls of many threads change is where
// those threads meet: every increment from a thread other than the object's owner is an atomic
// add on its shared count. An object that every instance's store references (the shapes of a
// decorator's keys, which each new key of every instance holds) is made immortal there, while
// only its maker holds it: its count is never written again, and it is never freed. Only for
// objects that would live as long as the process anyway (what an immortal decorator keeps).
// Untracked by the cycle collector, which has nothing to free there. With the interpreter lock
// nothing changes: the object is counted and freed as usual.
inline void make_immortal_when_free_threaded([[maybe_unused]] PyObject* op) noexcept {
#ifdef Py_GIL_DISABLED
  if (op == nullptr || _Py_IsImmortal(op)) return;
  if (PyObject_IS_GC(op)) PyObject_GC_UnTrack(op);
  // The fields the interpreter's own immortalisation sets: no owning thread, the local count at
  // the immortal mark, nothing shared.
  op->ob_tid = 0;
  op->ob_ref_local = UINT32_MAX;
  op->ob_ref_shared = 0;
#endif
}

// RAII over a per-object critical section. Unlike the Py_BEGIN_CRITICAL_SECTION macros it is
// released on every way out of the scope. With the interpreter lock there is nothing to take.
class CriticalSection {
 public:
#ifdef Py_GIL_DISABLED
  explicit CriticalSection(PyObject* op) noexcept { PyCriticalSection_Begin(&cs_, op); }
  ~CriticalSection() { PyCriticalSection_End(&cs_); }
#else
  explicit CriticalSection(PyObject*) noexcept {}
#endif
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

#ifdef Py_GIL_DISABLED
 private:
  PyCriticalSection cs_;
#endif
};

}  // namespace corvane
