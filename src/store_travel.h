// Stores that travel: pickling, copying and deep-copying an instance carries its attributes and
// its whole store (every key, state and stored value, every edge, and a fingerprint of each
// method's code), so that the copy needs no body to run again.
//
// What goes into a pickle names no ids and no hashes (string hashes differ between processes),
// and no call stacks or holds: keys travel as their key tuples and are hashed and interned afresh
// on arrival, and edges name keys by their place in the carried list. An edge to another instance
// names that instance's StoreIdentity, a small object each store that takes part in such edges
// keeps: pickle's memo hands back one object for both ends when both instances are in the same
// pickle, and a new, unbound one otherwise. The dependent then arrives invalid.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <vector>

#include "corvane_base.h"
#include "module_state.h"

namespace corvane {

// What a store keeps for travelling, made by the first pickle or copy that needs it.
struct TravelNotes {
  // The store's StoreIdentity, once one was made (owned).
  std::atomic<PyObject*> identity{nullptr};
};

// CorvaneBase.__reduce_ex__(protocol) and CorvaneBase.__setstate__(state).
PyObject* base_reduce_ex(PyObject* self, PyObject* protocol) noexcept;
PyObject* base_setstate(PyObject* self, PyObject* state) noexcept;

// The caches of one module's state (see module_state.h); nullptr with MemoryError.
TravelCaches* make_travel_caches() noexcept;

// What the store keeps for travelling, for the collector (see base_traverse).
int traverse_travel_notes(const Store& store, visitproc visit, void* arg) noexcept;

// The store is going: what it kept for travelling goes with it.
void release_travel_notes(Store& store) noexcept;

}  // namespace corvane
