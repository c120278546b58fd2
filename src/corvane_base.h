// CorvaneBase: the per-instance store (values, states, edges, key registry, call stacks) with its
// use guard, the access methods, the introspection properties, dump and load.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <cstdint>
#include <vector>

#include "metadata_hash_manager.h"
#include "store_core.h"

namespace corvane {

// Without the interpreter lock, threads use a store truly at once and its guard must be atomic;
// with it, every use already runs under the lock and the guard only has to catch re-entry.
#ifdef Py_GIL_DISABLED
using StoreGuard = BasicUseGuard<true>;
#else
using StoreGuard = BasicUseGuard<false>;
#endif

// Re-entry points: while the store is held, Python code can still run in exactly these places:
//   - equality tests of call keys while looking up (under a shared hold) or interning (under an
//     exclusive one) (user __eq__ / __bool__);
//   - hashing of call keys built by the access methods (user __hash__);
//   - releases of replaced, removed or cleared values and keys (finalizers);
//   - insertion of report keys into the property dicts (user __hash__ / __eq__, shared hold).
// Every such point is reached with the store's invariants already restored. From there, a use
// of the same instance that the hold allows goes on (reads under a shared hold); any other is
// refused by the guard at once. Such code must never wait for another thread that uses the
// same instance: that thread may be waiting for this hold to end (a finishing step), and
// neither would go on.
struct Store {
  StoreCore core;
  MetadataHashManager key_registry;
  std::vector<Ref> values;  // indexed by key id, empty for no value
  std::size_t value_count = 0;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Registry interning that also makes room for the id in the per-id arrays.
  int intern(const PendingKey& key, KeyId* out) noexcept;
  // The second half of interning a key that a search did not find, given the slot where the
  // search ended (nothing may have changed the registry since).
  int intern_at(const PendingKey& key, std::size_t slot, KeyId* out) noexcept;
  int intern_method_key(PyObject* name, KeyId* out) noexcept;
  int make_room(KeyId id) noexcept;

  PyObject* value_of(KeyId id) const noexcept {  // borrowed
    return id < values.size() ? values[static_cast<std::size_t>(id)].get() : nullptr;
  }
  bool serves(KeyId id) const noexcept {
    return core.state_of(id) == ValidationState::Valid && value_of(id) != nullptr;
  }
  // Puts `value` in place and hands back the previous value for the caller to release while the
  // store is still held.
  [[nodiscard]] Ref store_value(KeyId id, Ref&& value) noexcept;
  bool replace_value(KeyId id, PyObject* value) noexcept;  // value borrowed
  bool remove_value(KeyId id) noexcept;
  void clear_values() noexcept;
};

struct BaseObject {
  PyObject_HEAD
  StoreGuard guard;
  Store store;
};

// Waits for exclusive use with the interpreter released between tries: a hold can meet it only
// from another thread, which must be let on.
void acquire_exclusive_waiting(BaseObject* obj) noexcept;

// The exclusive or shared use of one instance's store, given back by the destructor.
// `ExclusiveWaiting` never fails: it waits, detached from the interpreter, for a hold of another
// thread to end. Only for steps that must not fail once a method body has run.
class StoreHold {
 public:
  enum Kind { Shared, Exclusive, ExclusiveWaiting };
  StoreHold(BaseObject* obj, Kind kind) noexcept : obj_(obj), kind_(kind) {
    if (kind == Shared) {
      held_ = obj->guard.try_acquire_shared();
    } else if (kind == Exclusive) {
      held_ = obj->guard.try_acquire_exclusive();
    } else {
      acquire_exclusive_waiting(obj);
      held_ = true;
    }
  }
  ~StoreHold() { release(); }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  // False after raising the conflict error.
  bool ok() noexcept;
  bool held() const noexcept { return held_; }
  // After release(): asks for exclusive use (ok() then tells, raising the conflict error).
  void reacquire_exclusive() noexcept {
    kind_ = Exclusive;
    held_ = obj_->guard.try_acquire_exclusive();
  }
  // A shared hold whose only user is this one becomes exclusive, with nothing in between; false
  // (still shared) while others share it.
  bool upgrade() noexcept {
    if (!held_ || kind_ != Shared || !obj_->guard.try_upgrade()) return false;
    kind_ = Exclusive;
    return true;
  }
  void release() noexcept {
    if (!held_) return;
    held_ = false;
    if (kind_ == Shared) {
      obj_->guard.release_shared();
    } else {
      obj_->guard.release_exclusive();
    }
  }

 private:
  BaseObject* obj_;
  Kind kind_;
  bool held_;
};

// ---- the two steps of a cached call ----------------------------------------------------------

// What a cached call brings to the store: its key (borrowed for the call; a no-argument key is
// the decorator's prepared one, found by identity, comparing nothing), the decorator's declared
// dependency keys, its tracking option and the calling thread.
struct CallStart {
  const PendingKey* key;
  bool by_identity;
  const PreparedKey* dependencies;
  std::size_t dependency_count;
  bool track_runtime_dependencies;
  std::uintptr_t thread;
};

// Before the function runs: a hit that changes nothing is served under a shared hold; otherwise,
// with the store held exclusively, interns the key (and, at its first registration, the
// dependency keys), records the edge from the thread's running cached call when that one tracks,
// registers the key (a new key starts invalid, with its declared edges), and then either serves
// the stored value (1, *value set; the call stack is left as it was) or pushes the call's frame
// (0, *id set). -1 with the exception set: the conflict error, an equality test's exception,
// MemoryError.
int begin_call(BaseObject* inst, const CallStart& call, KeyId* id, Ref* value) noexcept;
// After the function returned `result` (empty when it raised; taken over): settles the key's
// state, stores the result when the key is valid and the call was not overtaken, and pops the
// frame. It waits for a store that another thread holds, so it never raises a conflict. Returns
// the result, or nothing with the exception set (MemoryError).
Ref finish_call(BaseObject* inst, KeyId id, Ref&& result, bool use_cache, std::uintptr_t thread) noexcept;

// A value unique among live threads, naming the calling thread's call stack: the thread's
// state, which the interpreter keeps for exactly as long as the thread runs Python code.
inline std::uintptr_t current_thread_key() noexcept {
  return reinterpret_cast<std::uintptr_t>(PyThreadState_GetUnchecked());
}

// The CorvaneBase type, created on first use; borrowed, nullptr with an exception on failure.
PyTypeObject* get_base_type() noexcept;
// Borrowed; may be nullptr before the module was imported.
PyTypeObject* base_type_if_created() noexcept;

}  // namespace corvane
