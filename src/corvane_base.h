// CorvaneBase: the per-instance store (values, states, edges, key registry, call stacks) with its
// use guard, the access methods, the introspection properties, dump and load.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "store_records.h"
#include "store_core.h"
#include "store_links.h"

namespace corvane {

// Without the interpreter lock, threads use a store truly at once and its guard must be atomic;
// with it, every use already runs under the lock and the guard only has to catch re-entry.
#ifdef Py_GIL_DISABLED
using StoreGuard = BasicUseGuard<true>;
#else
using StoreGuard = BasicUseGuard<false>;
#endif

using StoreLink = BasicStoreLink<PyMemAllocator>;
struct BaseObject;

// Re-entry points: while the store is held, Python code can still run in exactly these places:
//   - equality tests of call keys while looking up (under a shared hold) or interning (under an
//     exclusive one) (user __eq__ / __bool__);
//   - hashing and binding of the keys that the access methods and a load build, under the
//     exclusive hold those take first (user __hash__, argument defaults' __eq__);
//   - releases of replaced, removed or cleared values and keys (finalizers), and of a partly
//     made report;
//   - insertion of report keys into the property dicts (user __hash__ / __eq__, shared hold);
//   - the handlers of signals polled while a request waits (with no hold of that request yet,
//     but with the thread's other holds still on), and whatever a garbage collection run by an
//     allocation under a hold finalizes.
// Every such point is reached with the store's invariants already restored. The cycle collector
// may run at any of them, and at a wait detached from the interpreter (the code run there may
// call it, an allocation schedules it for the next such point, and without the interpreter lock
// it stops every thread at one): it traverses the store without a hold while the step is under
// way. From there, a use of the same instance by the same thread that its hold allows goes on at
// once (reads beside a shared hold, even while another thread's writer waits); any other is
// refused at once with the conflict error, never made to wait for a hold of its own thread.
// Another thread's requests wait for the hold to end. So such code must never wait for another
// thread that uses the same instance: that thread may be waiting for this hold to end, and
// neither would go on.
struct Store {
  // The store's edges with other instances' stores, made by the first one (by a use of this
  // store, or by the store at the other end of the edge, see link_for), read by other threads
  // through their edges. First, beside the records' header that every hit reads.
  std::atomic<StoreLink*> link{nullptr};
  StoreRecords records;  // key, value, state and edges of each id, and the key registry
  // What carrying the store to another process or copy keeps (see store_travel); made by the
  // first pickle or copy that needs it, under a hold of any kind.
  std::atomic<struct TravelNotes*> travel{nullptr};
  // Counts the store's exclusive uses (each may change it): a pickle of several instances tells
  // from it whether an instance changed between the moment another one that read it was written
  // and its own.
  std::uint64_t changes = 0;
  std::uint32_t value_count = 0;
  // Set, with the store held exclusively, by a change that sent invalidations to other stores:
  // the hold's release then carries them out (see follow_up_release).
  bool sent = false;
  // The clears of single values since the keys were last looked over for forgetting (see
  // forget_after_clear).
  std::uint16_t clears_since_look = 0;
  // The marks of the last change that reached the store (see walk_change); made by the first.
  struct WalkMarks* marks = nullptr;

  RecordCore& core() noexcept { return records.core(); }
  const RecordCore& core() const noexcept { return records.core(); }

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Registry interning.
  int intern(const KeyView& key, KeyId* out) noexcept;
  // The second half of interning a key that a search did not find, given the slot where the
  // search ended (nothing may have changed the registry since).
  int intern_at(const KeyView& key, std::size_t slot, KeyId* out) noexcept {
    return records.append(key, slot, out);
  }
  int intern_method_key(PyObject* name, KeyId* out) noexcept;

  PyObject* value_of(KeyId id) const noexcept {  // borrowed
    return id < core().id_count() ? core().payload(id).value : nullptr;
  }
  bool serves(KeyId id) const noexcept {
    return core().state_of(id) == ValidationState::Valid && value_of(id) != nullptr;
  }
  // Puts `value` in place and hands back the previous value for the caller to release while the
  // store is still held.
  [[nodiscard]] Ref store_value(KeyId id, Ref&& value) noexcept;
  bool replace_value(KeyId id, PyObject* value) noexcept;  // value borrowed
  bool remove_value(KeyId id) noexcept;
  void clear_values() noexcept;
  // Forgets the keys that nothing refers to any more (see StoreRecords::forget_unused), with
  // their argument objects, after a clear. A key that an edge with another store names, and
  // every key of a store that read other stores' keys, stays: their edges and the invalidations
  // they send carry ids. Releases what went (finalizers may run; the store is whole by then).
  void forget_unused() noexcept;
  // After a clear of one value: forgets at once in a store of a few keys; a larger one looks its
  // keys over once the clears since its last look reach an eighth of them, so that clearing
  // values one by one costs a constant a clear, not a pass over the store each.
  void forget_after_clear() noexcept;

  // Whether invalidations sent from other stores wait to be taken in: then no state may be read
  // before the next exclusive use takes them in.
  bool has_deliveries() const noexcept {
    const StoreLink* l = link.load(std::memory_order_acquire);
    return l != nullptr && l->pending();
  }
  // A change that reaches other stores is one walk across all of them, each store walked from
  // where the change reaches it, entering no key the same change reached there before (so that a
  // change that comes back ends), and sending on from every key it reaches, whatever its state
  // (as a walk within one store goes through keys of every state). Each such change has an id
  // (new_change); a store keeps the marks of the last change that reached it.
  static std::uint64_t new_change() noexcept;
  // Room for a walk of change `c` (the marks of another change cleared first); std::bad_alloc
  // changes nothing else.
  void prepare_change(std::uint64_t c);
  // The walk of change `c` from `start` (its room prepared), the `kept` keys keeping their states.
  void walk_change(KeyId start, const KeyId* kept, std::size_t kept_count, std::uint64_t c) noexcept;
  // Sends an invalidation of change `c` to every dependent of `k` on another instance (the store
  // held exclusively); their owners take it in once this hold ends.
  void send_from(KeyId k, std::uint64_t c) noexcept;
  // The user changes (an update, a clear, a load) of `k` start here (may throw std::bad_alloc
  // before changing anything).
  void invalidate_from(KeyId k, const KeyId* kept = nullptr, std::size_t kept_count = 0) {
    if (link.load(std::memory_order_relaxed) == nullptr) {
      core().invalidate_from(k, kept, kept_count);
      return;
    }
    const std::uint64_t c = new_change();
    prepare_change(c);
    walk_change(k, kept, kept_count, c);
  }
  // Takes in the invalidations sent here (the store held exclusively).
  void take_in_deliveries() noexcept;
  // Every valid key invalidated, every running call overtaken, and every dependent elsewhere of
  // every key told: one change.
  void invalidate_everything() noexcept;
};

// A call whose finishing step gave up waiting for the store (a signal's handler raised): its
// frame is taken off by the next exclusive use of the store. A lock-free list, so that noting
// one needs no lock that a fork could leave held.
struct AbandonedFrame {
  AbandonedFrame* next;
  std::uintptr_t thread;
  std::uint32_t serial;
};

struct BaseObject {
  PyObject_HEAD
  StoreGuard guard;
  // The fork generation (see fork_generation) that the guard word and the call stacks are known
  // to belong to; behind the current one, they still count threads that the fork left behind.
  std::atomic<std::uint32_t> guard_generation;
  std::atomic<std::uint32_t> stacks_generation;
  std::atomic<AbandonedFrame*> abandoned;
  // Made by the first use that changes something (ensure_store), through the interpreter's
  // allocator; until then nullptr, and the instance holds nothing. Written only with the store
  // held exclusively and read only with it held, so the guard orders both; the one exception is
  // the cycle collector's traversal (see base_traverse), which reads it with every thread at a
  // point where its store is whole. Taken off again when the collector breaks a cycle through it.
  Store* store;
};

// The instance's store, made now if it has none; nullptr with MemoryError. The store must be
// held exclusively.
Store* ensure_store(BaseObject* obj) noexcept;

// Counts the forks of this process, in the child (a handler registered when the module is first
// imported); read on every use of a store, written only by a fork.
extern std::atomic<std::uint32_t> fork_generation;
// Registers the fork handler, once per process.
void watch_forks() noexcept;

// Out of line, rare: bring an instance's guard word, or (with the store held exclusively) its
// call stacks and abandoned frames, up to date.
void repair_guard_after_fork(BaseObject* obj) noexcept;
void tidy_under_exclusive(BaseObject* obj) noexcept;

[[gnu::always_inline]] inline void check_fork(BaseObject* obj) noexcept {
  if (obj->guard_generation.load(std::memory_order_relaxed) !=
      fork_generation.load(std::memory_order_relaxed)) [[unlikely]] {
    repair_guard_after_fork(obj);
  }
}
inline void after_exclusive(BaseObject* obj) noexcept {
  if (obj->store != nullptr) ++obj->store->changes;
  if (obj->abandoned.load(std::memory_order_acquire) != nullptr ||
      obj->stacks_generation.load(std::memory_order_relaxed) !=
          fork_generation.load(std::memory_order_relaxed) ||
      (obj->store != nullptr && obj->store->has_deliveries())) {
    tidy_under_exclusive(obj);
  }
}

// After a hold of `obj` ended: carries out the invalidations it sent to other stores (`sent`),
// and takes in those that reached `obj` while it was held. Out of line, rare.
void follow_up_release(BaseObject* obj, bool sent) noexcept;
// Whether a hold of `obj` that ends now has something to follow up (only a store with edges to
// other stores has: only such a store sends or is sent to); clears the store's `sent` mark (the
// hold is still on).
[[gnu::always_inline]] inline bool release_needs_follow_up(BaseObject* obj, bool* sent) noexcept {
  Store* s = obj->store;
  if (s == nullptr || s->link.load(std::memory_order_relaxed) == nullptr) [[likely]] return false;
  *sent = s->sent;
  s->sent = false;
  return true;
}

// The exclusive or shared use of one instance's store, given back by the destructor.
//
// A request that meets another thread's hold waits for it to end, detached from the interpreter
// (each hold is one short step of ours); writers go first (see BasicUseGuard). A request of a
// thread that already holds the store is never made to wait: a nested read beside the thread's
// own shared hold goes on, and anything else is refused at once with the conflict error
// ("Already borrowed" for an exclusive request, "Already mutably borrowed" for a shared one
// under the thread's own exclusive hold). A signal whose handler raises ends a wait, the request
// having changed nothing. A failed request leaves the exception set and ok() false.
//
// An announced hold is on this thread's list of uses until it is given back: so a request can
// tell a hold of its own thread, and a forked child knows which holds of the thread that forked
// are real. The list holds values, not pointers into the stack, so that greenlets switching
// inside a hold leave it whole. Only the holds that run no Python code before they announce
// themselves (a cached call's two steps, see begin_call and finish_call) start unannounced.
class StoreHold {
 public:
  enum Kind : std::uint8_t { Shared, Exclusive };
  // A shared request that, where this thread already holds the store exclusively, is not
  // granted and raises nothing: the caller then asks for exclusive use, which raises.
  struct SharedProbe {};

  StoreHold(BaseObject* obj, Kind kind, bool announce = true) noexcept : obj_(obj), kind_(kind) {
    check_fork(obj);
    held_ = kind == Shared ? obj->guard.try_acquire_shared() : obj->guard.try_acquire_exclusive();
    if (!held_) held_ = acquire_slow(true);
    finish_acquire(announce);
  }
  StoreHold(BaseObject* obj, SharedProbe) noexcept : obj_(obj), kind_(Shared) {
    check_fork(obj);
    held_ = obj->guard.try_acquire_shared() || acquire_slow(false);
  }
  [[gnu::always_inline]] ~StoreHold() { release(); }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  // False with the exception set when the request failed.
  bool ok() const noexcept { return held_; }
  bool held() const noexcept { return held_; }
  // Whether the request had to wait (and so let the interpreter go): what was read of the store
  // before it may have changed.
  bool waited() const noexcept { return waited_; }
  // False, with the hold given back and MemoryError set, when the list has no room.
  [[nodiscard]] bool announce() noexcept;
  // After release(): asks for exclusive use (ok() then tells).
  void reacquire_exclusive() noexcept {
    check_fork(obj_);
    kind_ = Exclusive;
    held_ = obj_->guard.try_acquire_exclusive() || acquire_slow(true);
    finish_acquire(true);
  }
  // A shared hold whose only user is this one becomes exclusive, with nothing in between; false
  // (still shared) while others share it.
  bool upgrade() noexcept {
    if (!held_ || kind_ != Shared) return false;
    check_fork(obj_);
    if (!obj_->guard.try_upgrade()) return false;
    kind_ = Exclusive;
    if (announced_) note_upgrade();
    after_exclusive(obj_);
    return true;
  }
  [[gnu::always_inline]] void release() noexcept {
    if (!held_) return;
    // Python code ran under an announced hold, so this thread may have forked since it was
    // taken; an unannounced hold ran none, so no fork of this thread came in between.
    if (announced_) withdraw_after_python();
    held_ = false;
    bool sent = false;
    // A shared hold never sends; the exclusive one clears its mark.
    const bool follow = kind_ == Shared ? obj_->store != nullptr && obj_->store->link.load(std::memory_order_relaxed) != nullptr
                                        : release_needs_follow_up(obj_, &sent);
    if (kind_ == Shared) {
      obj_->guard.release_shared();
    } else {
      obj_->guard.release_exclusive();
    }
    if (follow) [[unlikely]] follow_up_release(obj_, sent);
  }

 private:
  void finish_acquire(bool announce) noexcept {
    if (!held_) return;
    if (kind_ != Shared) after_exclusive(obj_);
    if (announce && !this->announce()) held_ = false;
  }
  // The waiting request (out of line); with `raise_refusal` false, a shared request under this
  // thread's own exclusive hold is refused without an exception.
  bool acquire_slow(bool raise_refusal) noexcept;
  // Takes the hold off the thread's list and repairs the guard word after a fork; out of line.
  void withdraw_after_python() noexcept;
  void note_upgrade() noexcept;

  BaseObject* obj_;
  Kind kind_;
  bool held_ = false;
  bool announced_ = false;
  bool waited_ = false;
};

// Exclusive use, waiting as StoreHold does but with no signal to end the wait (for the one step
// that must not give up). False with the conflict error set under this thread's own hold.
bool acquire_exclusive_uninterrupted(BaseObject* obj) noexcept;

// ---- the two steps of a cached call ----------------------------------------------------------

// What a quiet look found, for the store's first step to go on from without looking again: as
// probe_quietly, 1 (with the id), 0 (with the slot where the key would go) or -1 (not known).
// Filled in only under the interpreter lock, where nothing can change the store between the look
// and that step (no Python code runs between them, and the lock is not let go).
struct QuietLook {
  int found = -1;
  KeyId id = 0;
  std::size_t slot = SIZE_MAX;
};

// What a cached call brings to the store: its key (borrowed for the call; a no-argument key is
// the decorator's prepared one, found by identity, comparing nothing), the decorator's declared
// dependency keys, its tracking option and the calling thread.
struct CallStart {
  const KeyView* key;
  // For a key without arguments, found by identity: the id it is likely to have (see
  // DecoratorObject::noargs_hint), brought up to date by the exclusive way. nullptr otherwise.
  std::atomic<KeyId>* identity_hint;
  // What a quiet look just found (see QuietLook), or nullptr: the first step then looks itself.
  const QuietLook* look;
  const PreparedKey* dependencies;
  std::size_t dependency_count;
  bool track_runtime_dependencies;
  std::uintptr_t thread;
};

// What the finishing step needs of a call whose body runs: its key's id and its frame's serial.
struct CallTicket {
  KeyId id;
  std::uint32_t serial;
};

// Before the function runs: a hit that changes nothing is served under a shared hold; otherwise,
// with the store held exclusively, interns the key (and, at its first registration, the
// dependency keys), records the edge from the thread's running cached call when that one tracks,
// registers the key (a new key starts invalid, with its declared edges), and then either serves
// the stored value (1, *value set; the call stack is left as it was) or pushes the call's frame
// (0, *ticket set). -1 with the exception set: the conflict error, an equality test's exception,
// MemoryError.
int begin_call(BaseObject* inst, const CallStart& call, CallTicket* ticket, Ref* value) noexcept;
// After the function returned `result` (empty when it raised; taken over): settles the key's
// state, stores the result when the key is valid and the call was not overtaken, and pops the
// frame. It waits for a store that another thread holds, so it never raises a conflict. Returns
// the result, or nothing with the exception set (MemoryError).
Ref finish_call(BaseObject* inst, CallTicket ticket, Ref&& result, bool use_cache, std::uintptr_t thread) noexcept;


// A value unique among live threads, naming the calling thread's call stack: the thread's
// state, which the interpreter keeps for exactly as long as the thread runs Python code.
inline std::uintptr_t current_thread_key() noexcept {
  return reinterpret_cast<std::uintptr_t>(PyThreadState_GetUnchecked());
}
// The execution context that the thread (named by its key) runs in now: its contextvars context.
// Greenlets that share a thread each have their own, so a call finds its caller among the calls
// of its own greenlet. Read only while calls run on the store.
inline std::uintptr_t context_key(std::uintptr_t thread) noexcept {
  return reinterpret_cast<std::uintptr_t>(reinterpret_cast<PyThreadState*>(thread)->context);
}

// The context a new frame records (see context_key): made now where the thread has none yet,
// so that greenlets, each of which starts without one, are told apart from their first call on.
std::uintptr_t frame_context(std::uintptr_t thread) noexcept;

// While calls run on the store: whether a hit of `id` by `thread` leaves no edge to record for
// its caller. A frame abandoned by a call that ended without its finishing step stays on its
// thread's stack until the next exclusive use takes it off; until then the exclusive way decides,
// so that no hit takes that frame for its caller.
inline bool caller_needs_no_edge(const BaseObject* inst, const RecordCore& core, KeyId id,
                                 std::uintptr_t thread) noexcept {
  return inst->abandoned.load(std::memory_order_relaxed) == nullptr &&
         core.hit_needs_no_edge(id, thread, context_key(thread));
}

// ---- the thread's running cached calls, across instances --------------------------------------

// A running call of this thread, on any instance: what a cached call of another instance made
// from inside its body needs to know of its caller.
struct ChainEntry {
  BaseObject* inst;        // borrowed: the running call keeps the instance alive
  // The thread's state the call runs under (see current_thread_key): one per interpreter, so
  // that a subinterpreter entered from inside a cached call (interp.exec in its body) never
  // takes a call of the interpreter it came from for its caller.
  std::uintptr_t thread;
  std::uintptr_t context;  // as CallFrame::context
  KeyId id;
  std::uint32_t serial;
  bool track_runtime_dependencies;
  // The worst state among the keys of other instances that the call has read so far, as each
  // ended when it was read; it counts when the call's own key settles.
  ValidationState outside;
};

// The running cached calls of this thread, innermost last. A few fit inline; more go to a block
// of the raw allocator, given back when the chain is empty, so that the chain needs no set-up or
// teardown per thread. Greenlets sharing a thread interleave their calls here, told apart by
// their contexts, as on a store's stacks.
class CallChain {
 public:
  bool empty() const noexcept { return n_ == 0; }
  // Room for one more entry; false without memory.
  bool reserve_one() noexcept { return n_ < capacity() || grow(); }
  // Needs the room (reserve_one).
  void push(const ChainEntry& e) noexcept;
  // Takes the entry of that call off (almost always the last one); *out is left as it was where
  // there is none.
  [[gnu::always_inline]] void take(const BaseObject* inst, std::uint32_t serial, ChainEntry* out) noexcept {
    // The innermost entry almost always, and never the last one to go while calls still nest.
    if (n_ > 1 && heap_ == nullptr && inline_[n_ - 1].inst == inst && inline_[n_ - 1].serial == serial &&
        !inline_[n_ - 1].track_runtime_dependencies) {
      *out = inline_[--n_];
      return;
    }
    take_slow(inst, serial, out);
  }
  void take_slow(const BaseObject* inst, std::uint32_t serial, ChainEntry* out) noexcept;
  // How many of the entries track.
  std::uint32_t tracking_count() noexcept {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < n_; ++i) n += data()[i].track_runtime_dependencies ? 1 : 0;
    return n;
  }
  // The caller of a call made now by `thread` in `context`: the innermost entry of that
  // context, or where none has it, the innermost one of that thread's state; nullptr when there
  // is none. Entries of another thread's state are another interpreter's calls, which this
  // interpreter's code runs inside of: never a caller.
  ChainEntry* caller(std::uintptr_t context, std::uintptr_t thread) noexcept {
    ChainEntry* e = data();
    ChainEntry* innermost = nullptr;
    for (std::uint32_t i = n_; i-- > 0;) {
      if (e[i].thread != thread) continue;
      if (e[i].context == context) return &e[i];
      if (innermost == nullptr) innermost = &e[i];
    }
    return innermost;
  }

 private:
  static constexpr std::uint32_t kInline = 6;
  std::uint32_t capacity() const noexcept { return heap_ != nullptr ? heap_cap_ : kInline; }
  ChainEntry* data() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  bool grow() noexcept;
  ChainEntry inline_[kInline];
  ChainEntry* heap_;
  std::uint32_t n_, heap_cap_;
};
static_assert(std::is_trivially_destructible_v<CallChain>);

// Zero-initialised, with nothing to set up or tear down per thread.
extern constinit thread_local CallChain call_chain;

// Whether a hit of `id` on `inst` (its store held) leaves no edge to record for the thread's
// running call on another instance (there is none, it does not track, or it already depends on
// `id`). Out of line: the hit paths ask only while the thread runs a cached call.
bool outside_caller_needs_no_edge(const BaseObject* inst, const Store& store, KeyId id,
                                  std::uintptr_t thread) noexcept;
#ifdef Py_GIL_DISABLED
[[gnu::always_inline]] inline bool chain_needs_no_edge(const BaseObject* inst, const Store& store, KeyId id) noexcept {
  return call_chain.empty() || outside_caller_needs_no_edge(inst, store, id, current_thread_key());
}
#else
// With the interpreter lock, a hit asks one word shared by every thread first, rather than its
// own thread's chain (a thread-local read in a loaded module costs a call): the number of
// tracking calls running on any thread, which is 0 almost always. (Threads that truly run at once
// would meet on it, so the free-threaded build reads its own chain.)
extern std::atomic<std::uint32_t> tracking_calls_running;
[[gnu::always_inline]] inline bool chain_needs_no_edge(const BaseObject* inst, const Store& store, KeyId id) noexcept {
  return tracking_calls_running.load(std::memory_order_relaxed) == 0 ||
         outside_caller_needs_no_edge(inst, store, id, current_thread_key());
}
#endif

// Whether the stored value of `id` (found in `store`, which is held or readable) is served as it
// is: valid with a value, and nothing to record or take in first. The common case (no call
// running, no edge with another instance) is decided inline; the rest out of line.
bool serves_hit_slow(const BaseObject* inst, const Store& store, KeyId id) noexcept;
[[gnu::always_inline]] inline bool serves_hit(const BaseObject* inst, const Store& store, KeyId id) noexcept {
  const RecordCore& core = store.core();
  const RecordCore::Record& r = core.record(id);
  if (!RecordCore::is_valid(r) || r.payload.value == nullptr) return false;
#ifdef Py_GIL_DISABLED
  const bool quiet = call_chain.empty();
#else
  const bool quiet = tracking_calls_running.load(std::memory_order_relaxed) == 0;
#endif
  if (core.no_calls_running() && store.link.load(std::memory_order_relaxed) == nullptr && quiet) [[likely]] {
    return true;
  }
  return serves_hit_slow(inst, store, id);
}

// A hit served whole under one shared hold with nothing out of line but the lookup, for the
// cached call's fast entries: `find(store, &id)` finds the key without running Python code or
// raising (false when it is not there, or when only a comparison that may run code could
// tell); the key must be valid with a value, and no edge left to record for the thread's
// running call. Returns the value (a new reference), or nullptr, without an exception, when
// anything else decides: begin_call then looks again and does what is to be done.
template <typename Find>
[[gnu::always_inline]] inline PyObject* serve_quiet_hit(BaseObject* inst, Find&& find,
                                                        QuietLook* look = nullptr) noexcept {
  check_fork(inst);
#ifdef Py_GIL_DISABLED
  if (!inst->guard.try_acquire_shared()) return nullptr;
#else
  // Under the interpreter lock nothing else runs until this returns, and nothing below runs
  // Python code or lets the lock go: no use can begin or end meanwhile, so none is taken. Only
  // an exclusive hold turns the read away, as it would turn away the shared use.
  if (!inst->guard.readable_without_a_use()) return nullptr;
#endif
  PyObject* value = nullptr;
  if (const Store* store = inst->store) {
    KeyId id = 0;
    std::size_t slot = SIZE_MAX;
    const int found = find(*store, &id, &slot);
#ifndef Py_GIL_DISABLED
    if (look != nullptr) *look = QuietLook{found, id, slot};
#else
    (void)look;
#endif
    if (found == 1 && serves_hit(inst, *store, id)) value = Py_NewRef(store->core().payload(id).value);
  }
#ifdef Py_GIL_DISABLED
  inst->guard.release_shared();
#endif
  return value;
}

// A hit of a call without arguments: the key found by identity, at the id `hint` names when
// that record holds the very shape object, else by its hash.
[[gnu::always_inline]] inline PyObject* serve_identical_hit(BaseObject* inst, const PendingKey& key,
                                                          const std::atomic<KeyId>& hint) noexcept {
  return serve_quiet_hit(inst, [&](const Store& store, KeyId* id, std::size_t*) {
    const RecordCore& core = store.core();
    *id = hint.load(std::memory_order_relaxed);
    // A record holding the key's own shape object is the key's: keys are interned once each.
    // Not found so, it may still be stored under another shape object: not known.
    return (*id < core.id_count() && core.record(*id).payload.shape == key.shape) ||
                   store.records.find_identical(key.hash, key.shape, id)
               ? 1
               : -1;
  });
}

// A hit of a key whose lookup runs no Python code (one made by quiet_positional_key): found
// by the quiet probe, by identity or by comparisons of built-in values. What the probe found is
// left in `look` for the store's first step.
[[gnu::always_inline]] inline PyObject* serve_view_hit(BaseObject* inst, const KeyView& key, QuietLook* look) noexcept {
  return serve_quiet_hit(
      inst, [&](const Store& store, KeyId* id, std::size_t* slot) { return store.records.probe_quietly_inline(key, id, slot); },
      look);
}

// ---- edges across instances, for the code that carries stores ----------------------------------

// The link of `obj`'s store, made now where it has none; nullptr with MemoryError (see the
// definition for who may call it).
StoreLink* link_for(BaseObject* obj, Store& store) noexcept;
// A new reference to the owner of `link`, or nullptr when it is gone (or going).
PyObject* owner_of(StoreLink* link) noexcept;
// The live instances whose stores `mine`'s store reads (its sources), each once, as new
// references; false with MemoryError.
bool source_instances(StoreLink* mine, std::vector<Ref>* out) noexcept;
// Notes that this thread sent an invalidation to `link` (see settle_sent).
void note_sent_to(StoreLink* link) noexcept;
// Brings every store this thread sent invalidations to up to date; called with no hold of the
// change that sent them.
void settle_sent() noexcept;
// A shared hold of `o` for a read, invalidations sent there taken in first; (*hold)->ok() false
// with the exception set.
void hold_for_reading(BaseObject* o, std::optional<StoreHold>* hold) noexcept;

}  // namespace corvane
