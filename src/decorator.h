// The decorator classes `corvaned` and `automagically_corvaned` (their options), the
// `CorvaneDecorator` each application leaves in a class, its descriptor behaviour and the
// cached call.
#pragma once

#include <atomic>
#include <vector>

#include "corvane_base.h"
#include "py_introspection_utils.h"
#include "pyref.h"
#include "store_core.h"

namespace corvane {

struct OptionsObject {
  PyObject_HEAD
  bool use_cache;
  bool track_runtime_dependencies;
  bool serialisable;
  // automagically_corvaned without declared dependencies: discover them from the source.
  bool dependencies_absent;
  std::vector<DependencyEntry> dependencies;  // owned
};

// A key prepared when the decorator is applied: the key tuple, its shape and its items (borrowed
// from the tuple), ready to be looked at as a PendingKey on every call.
struct DependencyKey {
  Py_hash_t hash = -1;
  Ref key;
  Ref shape;
  std::vector<KeyItem> items;

  // Takes over a key built by build_call_key; 0, or -1 with the exception set.
  int prepare(CallKey&& built) noexcept;
  void view(PendingKey* pk) const noexcept {
    pk->hash = hash;
    pk->method_name = PyTuple_GET_ITEM(key.get(), 0);
    pk->items = items.data();
    pk->count = items.size();
    pk->shape = shape.get();
  }
};

struct DecoratorObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  std::vector<DependencyKey> dependency_keys;  // owned key tuples
  Ref name;                                    // exact str: the function's __name__
  Ref func;                                    // the decorated function
  // Prepared at decoration: the key of the call without arguments (owned; not visible to Python).
  DependencyKey noargs_key;
  // For a plain Python function: what binding needs from it, as it was when last read. Replaced
  // (release ordering) when a call finds the function changed; every snapshot made stays alive,
  // linked from the newest, until the decorator is freed. nullptr for any other callable.
  std::atomic<FunctionSnapshot*> snapshot;
  bool use_cache;
  bool track_runtime_dependencies;
  bool serialisable;
  StoreGuard guard;  // only ever taken shared
};

PyTypeObject* get_options_type(bool automagic) noexcept;
// Created on first use; borrowed.
PyTypeObject* get_decorator_type() noexcept;
// Whether obj is a CorvaneDecorator (or a subtype).
bool is_decorator(PyObject* obj) noexcept;

// Reads the serialisable flag under a shared hold of the decorator.
bool decorator_serialisable(DecoratorObject* d) noexcept;

}  // namespace corvane
