// CorvaneBase: its store, the access methods, the introspection properties, dump and load.
#include "corvane_base.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "decorator.h"
#include "arguments.h"
#include "error_hints.h"
#include "module_state.h"
#include "py_introspection_utils.h"
#include "store_travel.h"

namespace corvane {

// ---- the store -------------------------------------------------------------------------------

// The keys a change reached in a store, marked there until another change reaches it.
struct WalkMarks {
  std::uint64_t change = 0;
  std::vector<KeyId> reached;
};


Store::~Store() {
  // The instance is being deallocated: nothing else can reach the store. Its edges with other
  // stores go first (from now on they see it gone, and nothing is sent here any more), then the
  // values, before the registry drops the keys.
  if (StoreLink* l = link.load(std::memory_order_acquire)) {
    link.store(nullptr, std::memory_order_release);
    l->close();
    l->release();
  }
  release_travel_notes(*this);
  delete marks;
  marks = nullptr;
  const std::size_t n = core().id_count();
  for (std::size_t id = 0; id < n; ++id) {
    PyObject*& v = core().payload(static_cast<KeyId>(id)).value;
    PyObject* old = v;
    v = nullptr;
    Py_XDECREF(old);
  }
  value_count = 0;
}

int Store::intern(const KeyView& key, KeyId* out) noexcept {
  std::size_t slot;
  int found = records.find_slot(key, out, &slot);
  if (found > 0) {
    records.learn_shape(*out, key);
    return 0;
  }
  if (found < 0) return -1;
  return intern_at(key, slot, out);
}

int Store::intern_method_key(PyObject* name, KeyId* out) noexcept {
  return guarded(-1, [&]() -> int {
    CallKey ck;
    if (build_call_key(name, nullptr, nullptr, nullptr, &ck) < 0) return -1;
    PendingKey key;
    key.adopt_tuple(ck.hash, std::move(ck.key));
    return intern(key, out);
  });
}

Ref Store::store_value(KeyId id, Ref&& value) noexcept {
  PyObject*& slot = core().payload(id).value;
  Ref previous = Ref::adopt(slot);
  slot = value.release();
  if (!previous) ++value_count;
  return previous;
}

bool Store::replace_value(KeyId id, PyObject* value) noexcept {
  if (value_of(id) == nullptr) return false;
  // CAUTION: the release may run a finalizer; the new value is in place first.
  PyObject*& slot = core().payload(id).value;
  PyObject* old = slot;
  slot = Py_NewRef(value);
  Py_DECREF(old);
  return true;
}

bool Store::remove_value(KeyId id) noexcept {
  if (value_of(id) == nullptr) return false;
  --value_count;
  PyObject*& slot = core().payload(id).value;
  PyObject* old = slot;
  slot = nullptr;
  Py_DECREF(old);  // CAUTION: finalizer, slot already empty
  return true;
}

void Store::clear_values() noexcept {
  // Every running call here is overtaken; so is every computation elsewhere that read any key
  // here, valid or not: each dependent on another instance hears of it.
  invalidate_everything();
  // Empty every slot before releasing anything: finalizers then see an empty, consistent store.
  const std::size_t n = core().id_count();
  PyObject** released = value_count == 0 ? nullptr : static_cast<PyObject**>(PyMem_Malloc(value_count * sizeof(PyObject*)));
  if (released != nullptr) {
    std::size_t taken = 0;
    for (std::size_t id = 0; id < n; ++id) {
      PyObject*& slot = core().payload(static_cast<KeyId>(id)).value;
      if (slot == nullptr) continue;
      released[taken++] = slot;
      slot = nullptr;
    }
    value_count = 0;
    for (std::size_t i = 0; i < taken; ++i) Py_DECREF(released[i]);
    PyMem_Free(released);
    forget_unused();
    return;
  }
  // Out of memory for the list (not an error): release one at a time, each slot emptied
  // before its release.
  for (std::size_t id = 0; id < n && value_count != 0; ++id) {
    PyObject*& slot = core().payload(static_cast<KeyId>(id)).value;
    if (slot == nullptr) continue;
    --value_count;
    PyObject* old = slot;
    slot = nullptr;
    Py_DECREF(old);
  }
  forget_unused();
}

void Store::forget_after_clear() noexcept {
  constexpr std::size_t kLookAtOnce = 64;  // keys: a look costs about as much as the clear
  const std::size_t live = core().live_count();
  if (live > kLookAtOnce && clears_since_look != UINT16_MAX &&
      (std::size_t{clears_since_look} + 1) * 8 < live) {
    ++clears_since_look;
    return;
  }
  forget_unused();
}

void Store::forget_unused() noexcept {
  clears_since_look = 0;
  // Ids travel in edges with other stores and in the invalidations they send: a store that read
  // another store's keys cannot tell which of its keys did, so it keeps them all; a key that
  // another store read stays with its edges.
  // Invalidations sent here that wait to be taken in name ids too.
  StoreLink* l = link.load(std::memory_order_relaxed);
  if (l != nullptr && (l->has_sources() || l->pending())) return;
  std::vector<PyObject*> released;
  const std::size_t gone = records.forget_unused(
      [l](KeyId id) noexcept { return l != nullptr && l->has_dependents_of(id); }, &released);
  if (gone == 0) return;
  if (marks != nullptr) {
    // A forgotten key's mark went with its record; its id is given out again.
    std::erase_if(marks->reached, [this](KeyId k) { return !core().is_live(k); });
  }
  // CAUTION: the releases may run finalizers; the store is whole.
  for (PyObject* o : released) Py_DECREF(o);
}

// ---- holds, waits and forks -------------------------------------------------------------------

constinit thread_local CallChain call_chain{};

namespace {

// What a thread holds of a store, or waits for.
enum class UseKind : std::uint8_t { Shared, Exclusive, Waiting };
struct ThreadUse {
  const BaseObject* obj;
  UseKind kind;
};
constexpr unsigned use_bit(UseKind kind) noexcept { return 1u << static_cast<unsigned>(kind); }

// This thread's announced holds and waiting exclusive requests, in the order they began. Values,
// never pointers to the holds: a greenlet switched out inside a hold leaves its entry here, and
// the holds of greenlets sharing a thread may end in any order. A few fit inline; more (nested
// holds of several instances) go to a block of the raw allocator, which needs no thread state,
// given back when the list is empty again. So the list needs no destructor, and being constant
// initialised, no set-up per thread: reaching it is one load from the thread's own block.
class ThreadUses {
 public:
  bool add(const BaseObject* obj, UseKind kind) noexcept {
    if (n_ == capacity() && !grow()) return false;
    data()[n_++] = ThreadUse{obj, kind};
    return true;
  }
  // Takes off the latest entry of that object and kind (almost always the last one).
  void remove(const BaseObject* obj, UseKind kind) noexcept {
    ThreadUse* u = data();
    for (std::uint32_t i = n_; i-- > 0;) {
      if (u[i].obj != obj || u[i].kind != kind) continue;
      if (i + 1 != n_) std::memmove(u + i, u + i + 1, (n_ - i - 1) * sizeof(ThreadUse));
      if (--n_ == 0 && heap_ != nullptr) {
        PyMem_RawFree(heap_);
        heap_ = nullptr;
        heap_cap_ = 0;
      }
      return;
    }
  }
  void change(const BaseObject* obj, UseKind from, UseKind to) noexcept {
    ThreadUse* u = data();
    for (std::uint32_t i = n_; i-- > 0;) {
      if (u[i].obj == obj && u[i].kind == from) {
        u[i].kind = to;
        return;
      }
    }
  }
  // The kinds of this thread's uses of `obj`, as use_bit()s.
  unsigned kinds_of(const BaseObject* obj) const noexcept {
    unsigned kinds = 0;
    const ThreadUse* u = data();
    for (std::uint32_t i = 0; i < n_; ++i) {
      if (u[i].obj == obj) kinds |= use_bit(u[i].kind);
    }
    return kinds;
  }
  const ThreadUse* begin() const noexcept { return data(); }
  const ThreadUse* end() const noexcept { return data() + n_; }
  bool empty() const noexcept { return n_ == 0; }

 private:
  static constexpr std::uint32_t kInline = 8;
  std::uint32_t capacity() const noexcept { return heap_ != nullptr ? heap_cap_ : kInline; }
  ThreadUse* data() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  const ThreadUse* data() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
  bool grow() noexcept {
    const std::uint32_t cap = capacity() * 2;
    auto* fresh = static_cast<ThreadUse*>(PyMem_RawMalloc(cap * sizeof(ThreadUse)));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, data(), n_ * sizeof(ThreadUse));
    PyMem_RawFree(heap_);
    heap_ = fresh;
    heap_cap_ = cap;
    return true;
  }
  ThreadUse inline_[kInline];
  ThreadUse* heap_;
  std::uint32_t n_, heap_cap_;
};
static_assert(std::is_trivially_destructible_v<ThreadUses>);

// Zero-initialised, with nothing to set up or tear down per thread.
constinit thread_local ThreadUses thread_uses{};

// The stores that this thread's changes sent invalidations to, each retained, to be brought up to
// date once the change's own hold has ended (settle_sent), with the interpreter whose instance
// owns it: code of one interpreter can run inside another's step on the same thread (a finalizer
// that enters a subinterpreter), and each settles only its own. Like the lists above, it needs no
// set-up per thread.
struct SentEntry {
  StoreLink* link;
  PyInterpreterState* interp;
};
struct SentTo {
  SentEntry* links;
  std::uint32_t n, cap;
  // The interpreter whose settle_sent runs on this thread: a nested one of the same interpreter
  // leaves the work to it.
  PyInterpreterState* settling;
};
constinit thread_local SentTo sent_to{};

}  // namespace

// Notes `link` for settle_sent. Without memory the note is dropped: the store still takes the
// invalidation in at its next use, only not before the change returns.
void note_sent_to(StoreLink* link) noexcept {
  SentTo& q = sent_to;
  if (q.n != 0 && q.links[q.n - 1].link == link) return;
  if (q.n == q.cap) {
    const std::uint32_t cap = q.cap == 0 ? 8 : q.cap * 2;
    auto* fresh = static_cast<SentEntry*>(PyMem_RawRealloc(q.links, cap * sizeof(SentEntry)));
    if (fresh == nullptr) return;
    q.links = fresh;
    q.cap = cap;
  }
  link->retain();
  q.links[q.n++] = SentEntry{link, PyInterpreterState_Get()};
}

namespace {

// What the fork handler saw: the holds and waits of the thread that forked, and that thread's key.
constexpr int kMaxSurvivors = 256;
ThreadUse fork_survivors[kMaxSurvivors];
int fork_survivor_count = 0;
bool fork_survivors_overflowed = false;
std::uintptr_t forking_thread = 0;
// Serialises the repairs of guard words after a fork (rare: once per instance and fork).
PyMutex fork_repair_lock = {};
std::atomic<bool> forks_watched{false};

// Polls for signals with the exception that is pending (a method body's, in a finishing step)
// put aside: a handler runs with no exception set, and one that raises gets the pending one as
// its context, so that neither is lost. -1 with the handler's exception set, else 0 with the
// pending exception back in place.
int check_signals_keeping_pending() noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  if (PyErr_CheckSignals() < 0) {
    if (pending != nullptr) {
      PyObject* raised = PyErr_GetRaisedException();
      PyException_SetContext(raised, pending);  // takes `pending`
      PyErr_SetRaisedException(raised);
    }
    return -1;
  }
  PyErr_SetRaisedException(pending);
  return 0;
}

// Lets other threads on for a moment, detached from the interpreter: at first by yielding the
// core, after a while by sleeping a little rather than keeping it busy.
void pause_detached(unsigned tries) noexcept {
  Py_BEGIN_ALLOW_THREADS
  if (tries < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(tries < 1024 ? 20 : 100));
  }
  Py_END_ALLOW_THREADS
}

// The waiting request for `kind` (see StoreHold): true once held; false with the exception set,
// or for a shared request under this thread's own exclusive hold with `raise_refusal` false,
// without one.
bool wait_for_use(BaseObject* obj, StoreHold::Kind kind, bool interruptible, bool raise_refusal,
                  const std::chrono::steady_clock::time_point* until = nullptr) noexcept {
  const unsigned own = thread_uses.kinds_of(obj);
  StoreGuard& guard = obj->guard;
  if (kind == StoreHold::Exclusive) {
    // A hold of this very thread could never end while it waits.
    if (own & (use_bit(UseKind::Shared) | use_bit(UseKind::Exclusive))) {
      raise_already_borrowed();
      return false;
    }
    if (guard.try_acquire_exclusive()) return true;
    if (!thread_uses.add(obj, UseKind::Waiting)) {
      PyErr_NoMemory();
      return false;
    }
    guard.start_waiting();
  } else if (own & use_bit(UseKind::Exclusive)) {
    if (raise_refusal) raise_already_mutably_borrowed();
    return false;
  }
  // A nested read beside this thread's own shared hold, or from code that runs while this thread
  // waits for exclusive use (a signal's handler), is not made to wait for a writer, who may be
  // waiting for this very thread.
  const bool beside_waiters = (own & (use_bit(UseKind::Shared) | use_bit(UseKind::Waiting))) != 0;
  auto attempt = [&]() noexcept {
    if (kind == StoreHold::Exclusive) return guard.try_acquire_exclusive_as_waiter();
    return beside_waiters ? guard.try_acquire_shared_beside_waiters() : guard.try_acquire_shared();
  };
  bool held = false;
  for (unsigned tries = 0;; ++tries) {
    if (attempt()) {
      held = true;
      break;
    }
    // A signal's handler (on the main thread) may end the wait: the holder may be waiting for
    // this very thread, and nothing else would ever end it.
    if (interruptible && check_signals_keeping_pending() < 0) break;
    if (until != nullptr && (tries & 15) == 15 && std::chrono::steady_clock::now() >= *until) break;
    pause_detached(tries);
    // The handler above, or a finalizer run meanwhile, may have forked: in the child, the word
    // counts only this thread's own uses and waits once repaired.
    check_fork(obj);
  }
  if (kind == StoreHold::Exclusive) {
    if (!held) guard.stop_waiting();  // a granted waiter's count went with the grant
    thread_uses.remove(obj, UseKind::Waiting);
  }
  return held;
}

}  // namespace

std::atomic<std::uint32_t> fork_generation{0};

bool StoreHold::acquire_slow(bool raise_refusal) noexcept {
  waited_ = true;
  return wait_for_use(obj_, kind_, true, raise_refusal);
}

// Out of line: only the ways that may run Python code announce, and the thread-local list
// stays out of the hit's path.
[[gnu::noinline]] bool StoreHold::announce() noexcept {
  if (announced_ || !held_) return held_;
  if (!thread_uses.add(obj_, kind_ == Shared ? UseKind::Shared : UseKind::Exclusive)) {
    release();
    PyErr_NoMemory();
    return false;
  }
  announced_ = true;
  return true;
}

void StoreHold::note_upgrade() noexcept { thread_uses.change(obj_, UseKind::Shared, UseKind::Exclusive); }

void StoreHold::withdraw_after_python() noexcept {
  announced_ = false;
  thread_uses.remove(obj_, kind_ == Shared ? UseKind::Shared : UseKind::Exclusive);
  check_fork(obj_);
}

// Runs in the child of a fork, on the thread that forked, before anything else there: every
// other thread is gone, and so are its uses of every store. Only records what is needed to
// repair each instance when it is next used (no lock, no allocation).
void note_fork_in_child() noexcept {
  int n = 0;
  bool overflowed = false;
  for (const ThreadUse& u : thread_uses) {
    if (n == kMaxSurvivors) {
      overflowed = true;
      break;
    }
    fork_survivors[n++] = u;
  }
  fork_survivor_count = n;
  fork_survivors_overflowed = overflowed;
  forking_thread = current_thread_key();
  fork_repair_lock = PyMutex{};  // a thread that held it is gone
#ifndef Py_GIL_DISABLED
  // Only this thread's tracking calls still run.
  tracking_calls_running.store(call_chain.tracking_count(), std::memory_order_relaxed);
#endif
  fork_generation.fetch_add(1, std::memory_order_release);
}

void watch_forks() noexcept {
  bool expected = false;
  if (forks_watched.compare_exchange_strong(expected, true)) {
    pthread_atfork(nullptr, nullptr, [] { note_fork_in_child(); });
  }
}

void repair_guard_after_fork(BaseObject* obj) noexcept {
  PyMutex_Lock(&fork_repair_lock);
  const std::uint32_t gen = fork_generation.load(std::memory_order_acquire);
  if (obj->guard_generation.load(std::memory_order_relaxed) != gen) {
    // More uses than were recorded: the word cannot be told, and stays as it is (the instance
    // may then stay held in this child).
    if (!fork_survivors_overflowed) {
      bool exclusive = false;
      std::intptr_t shared = 0, waiting = 0;
      for (int i = 0; i < fork_survivor_count; ++i) {
        if (fork_survivors[i].obj != obj) continue;
        switch (fork_survivors[i].kind) {
          case UseKind::Exclusive: exclusive = true; break;
          case UseKind::Shared: ++shared; break;
          case UseKind::Waiting: ++waiting; break;
        }
      }
      obj->guard.reset_after_fork(exclusive, shared, waiting);
    }
    obj->guard_generation.store(gen, std::memory_order_release);
  }
  PyMutex_Unlock(&fork_repair_lock);
}

void tidy_under_exclusive(BaseObject* obj) noexcept {
  const std::uint32_t gen = fork_generation.load(std::memory_order_acquire);
  if (obj->stacks_generation.load(std::memory_order_relaxed) != gen) {
    // The running calls of threads that the fork left behind will never finish.
    if (obj->store != nullptr) obj->store->core().keep_only_stack_of(forking_thread);
    obj->stacks_generation.store(gen, std::memory_order_relaxed);
  }
  AbandonedFrame* node = obj->abandoned.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    // A frame was pushed, so the store exists.
    obj->store->core().drop_frame(node->thread, node->serial);
    AbandonedFrame* next = node->next;
    delete node;
    node = next;
  }
  // After the frames: a call's frame that an invalidation reaches is overtaken.
  if (obj->store != nullptr && obj->store->has_deliveries()) obj->store->take_in_deliveries();
}

bool acquire_exclusive_uninterrupted(BaseObject* obj) noexcept {
  check_fork(obj);
  return obj->guard.try_acquire_exclusive() || wait_for_use(obj, StoreHold::Exclusive, false, true);
}

// ---- edges across instances -------------------------------------------------------------------
//
// A change on one store that reaches keys that other stores' keys were computed from never waits
// for those stores while it holds its own (two stores changing each other would never finish).
// Under its hold it only sends: each dependent's store gets an invalidation in its inbox, which
// any thread may push to without waiting, and which every use of that store takes in before it
// reads a state (a hit refuses to serve while one waits). Once the change's hold has ended, the
// thread brings each store it sent to up to date itself (settle_sent): it waits for the store
// (a bounded time) where it holds no store at all, and otherwise only takes it when free, leaving
// the rest to the store's current holder, whose release takes the invalidations in. Taking them
// in walks that store in turn, as part of the same change: a change is one walk across every
// store it reaches, going through keys of every state as a walk within one store does, and the
// marks it leaves in each store (see walk_change) make a change that comes back end.

namespace {
std::atomic<std::uint64_t> next_change{1};
}  // namespace

std::uint64_t Store::new_change() noexcept { return next_change.fetch_add(1, std::memory_order_relaxed); }

void Store::prepare_change(std::uint64_t c) {
  if (marks == nullptr) marks = new WalkMarks();
  core().reserve_walk_room();
  marks->reached.reserve(marks->reached.size() + core().node_count() + 1);
  if (marks->change == c) return;
  // Nothing below can fail.
  for (KeyId k : marks->reached) core().clear_reached(k);
  marks->reached.clear();
  marks->change = c;
}

void Store::walk_change(KeyId start, const KeyId* kept, std::size_t kept_count, std::uint64_t c) noexcept {
  core().invalidate_marking(start, kept, kept_count, [this, c](KeyId k) noexcept {
    marks->reached.push_back(k);  // room made by prepare_change
    send_from(k, c);
  });
}

void Store::send_from(KeyId k, std::uint64_t c) noexcept {
  StoreLink* l = link.load(std::memory_order_relaxed);
  if (l == nullptr || !l->has_dependents()) return;
  l->for_each_dependent(k, [this, c](StoreLink* target, KeyId to) noexcept {
    target->deliver(to, c);
    note_sent_to(target);
    sent = true;
  });
}

// Every valid key invalidated, and every dependent elsewhere of every key told, as one new change
// (for clear_cache, and where a walk has no room).
void Store::invalidate_everything() noexcept {
  core().invalidate_all_valid();
  StoreLink* l = link.load(std::memory_order_relaxed);
  if (l == nullptr || !l->has_dependents()) return;
  const std::uint64_t c = new_change();
  KeyId last = UINT32_MAX;
  l->for_each_dependent([&](KeyId from, StoreLink*, KeyId) noexcept {
    if (from != last) send_from(from, c);
    last = from;
  });
}

void Store::take_in_deliveries() noexcept {
  StoreLink* l = link.load(std::memory_order_relaxed);
  if (l == nullptr) return;
  const StoreLink::Taken taken = l->take_deliveries();
  RecordCore& c = core();
  try {
    if (taken.everything) invalidate_everything();
    for (const Delivery* d = taken.list; d != nullptr; d = d->next) {
      if (d->id >= c.id_count()) continue;
      const std::uint64_t change = d->change != 0 ? d->change : new_change();
      prepare_change(change);
      walk_change(d->id, nullptr, 0, change);
    }
  } catch (...) {
    // No room for a walk: every valid key is invalidated instead, which needs none.
    invalidate_everything();
  }
  StoreLink::free_deliveries(taken.list);
}

#ifndef Py_GIL_DISABLED
std::atomic<std::uint32_t> tracking_calls_running{0};
#endif

void CallChain::push(const ChainEntry& e) noexcept {
  data()[n_++] = e;
#ifndef Py_GIL_DISABLED
  if (e.track_runtime_dependencies) tracking_calls_running.fetch_add(1, std::memory_order_relaxed);
#endif
}

void CallChain::take_slow(const BaseObject* inst, std::uint32_t serial, ChainEntry* out) noexcept {
  ChainEntry* e = data();
  for (std::uint32_t i = n_; i-- > 0;) {
    if (e[i].inst != inst || e[i].serial != serial) continue;
    *out = e[i];
#ifndef Py_GIL_DISABLED
    if (e[i].track_runtime_dependencies) tracking_calls_running.fetch_sub(1, std::memory_order_relaxed);
#endif
    if (i + 1 != n_) std::memmove(e + i, e + i + 1, (n_ - i - 1) * sizeof(ChainEntry));
    if (--n_ == 0 && heap_ != nullptr) {
      PyMem_RawFree(heap_);
      heap_ = nullptr;
      heap_cap_ = 0;
    }
    return;
  }
}

bool CallChain::grow() noexcept {
  const std::uint32_t cap = capacity() * 2;
  auto* fresh = static_cast<ChainEntry*>(PyMem_RawMalloc(cap * sizeof(ChainEntry)));
  if (fresh == nullptr) return false;
  std::memcpy(fresh, data(), n_ * sizeof(ChainEntry));
  PyMem_RawFree(heap_);
  heap_ = fresh;
  heap_cap_ = cap;
  return true;
}

namespace {

// The caller on another instance of a call of `inst` made now by `thread`, when it tracks.
ChainEntry* tracking_caller_elsewhere(const BaseObject* inst, std::uintptr_t thread) noexcept {
  ChainEntry* c = call_chain.caller(context_key(thread), thread);
  if (c == nullptr || c->inst == inst || !c->track_runtime_dependencies) return nullptr;
  return c;
}

}  // namespace

// The link of `obj`'s store, made now where it has none; nullptr with MemoryError. Either the
// store is held exclusively, or it runs a call of this thread (which keeps it from going) and
// another thread may make the link at once: the first to publish its link wins.
StoreLink* link_for(BaseObject* obj, Store& store) noexcept {
  StoreLink* l = store.link.load(std::memory_order_acquire);
  if (l != nullptr) return l;
  StoreLink* fresh = nullptr;
  try {
    fresh = StoreLink::make(obj);
  } catch (...) {
    PyErr_NoMemory();
    return nullptr;
  }
  // Reports reach the owner through the link, and must be able to tell that it is going.
  PyUnstable_EnableTryIncRef(reinterpret_cast<PyObject*>(obj));
  if (store.link.compare_exchange_strong(l, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
  fresh->close();
  fresh->release();
  return l;
}


// A new reference to the owner of `link`, or nullptr when it is gone (or going).
PyObject* owner_of(StoreLink* link) noexcept {
  PyObject* owner = nullptr;
  link->with_owner([&](void* o) noexcept {
    if (PyUnstable_TryIncRef(static_cast<PyObject*>(o))) owner = static_cast<PyObject*>(o);
  });
  return owner;
}

bool source_instances(StoreLink* mine, std::vector<Ref>* out) noexcept {
  bool failed = false;
  mine->for_each_source([&](StoreLink* src) noexcept {
    PyObject* owner = owner_of(src);
    if (owner == nullptr) return;
    Ref r = Ref::adopt(owner);
    for (const Ref& known : *out) {
      if (known.get() == owner) return;
    }
    try {
      out->push_back(std::move(r));
    } catch (...) {
      failed = true;
    }
  });
  if (failed) PyErr_NoMemory();
  return !failed;
}

namespace {

// Takes the store of `obj` exclusively for its invalidations, waiting only where `may_wait`.
// False when it was not taken.
// Where this very thread holds `obj` (code running inside one of its steps sent the invalidations
// there), they are taken in beside that hold: at once under its own exclusive hold, and under its
// shared one where it is the only user (turned exclusive for the moment and back). The step in
// progress meets states as they are at any point where Python code runs, so a change of states
// there is one it already allows for. False where neither applies.
bool take_in_beside_own_hold(BaseObject* obj) noexcept {
  const unsigned own = thread_uses.kinds_of(obj);
  if (own & use_bit(UseKind::Exclusive)) {
    after_exclusive(obj);
    return true;
  }
  if ((own & use_bit(UseKind::Shared)) && obj->guard.try_upgrade()) {
    after_exclusive(obj);
    obj->guard.downgrade();
    return true;
  }
  return false;
}

// How long a change waits for a store it sent to before it leaves the rest to that store's holder.
// Code that holds a store (a key's __eq__ under a shared hold) may itself be waiting for the
// changing thread; then the holder's own release takes the invalidations in.
constexpr auto kSettleWait = std::chrono::milliseconds(100);

bool take_in_now(BaseObject* obj, bool may_wait) noexcept {
  check_fork(obj);
  if (!obj->guard.try_acquire_exclusive()) {
    if (!may_wait) return take_in_beside_own_hold(obj);
    const auto until = std::chrono::steady_clock::now() + kSettleWait;
    if (!wait_for_use(obj, StoreHold::Exclusive, false, true, &until)) {
      PyErr_Clear();  // refused (this thread holds it after all), or the time is up
      return false;
    }
  }
  // What came in while it was held is taken in too, by this thread as the last to leave (a few
  // rounds; a store that keeps receiving leaves the rest to its next use).
  for (int round = 0;; ++round) {
    after_exclusive(obj);
    bool sent = false;
    release_needs_follow_up(obj, &sent);  // what it sent is on this thread's list, worked through by the caller
    obj->guard.release_exclusive();
    if (round == 4 || !obj->store->has_deliveries() || !obj->guard.try_acquire_exclusive()) return true;
  }
}

}  // namespace

// Brings every store this thread sent invalidations to up to date (see above), and those they
// sent to in turn.
void settle_sent() noexcept {
  SentTo& q = sent_to;
  if (q.n == 0) return;
  PyInterpreterState* const interp = PyInterpreterState_Get();
  if (q.settling == interp) return;
  PyInterpreterState* const outer = q.settling;
  q.settling = interp;
  PyObject* pending = PyErr_GetRaisedException();
  for (;;) {
    // The latest entry of this interpreter, taken off the list before anything runs.
    std::uint32_t i = q.n;
    while (i > 0 && q.links[i - 1].interp != interp) --i;
    if (i == 0) break;
    StoreLink* link = q.links[i - 1].link;
    std::memmove(q.links + i - 1, q.links + i, (q.n - i) * sizeof(SentEntry));
    --q.n;
    if (link->pending()) {
      if (PyObject* owner = owner_of(link)) {
        take_in_now(reinterpret_cast<BaseObject*>(owner), thread_uses.empty());
        Py_DECREF(owner);  // CAUTION: may free the owner, and run finalizers
      }
    }
    link->release();
  }
  if (q.n == 0) {
    PyMem_RawFree(q.links);
    q.links = nullptr;
    q.cap = 0;
  }
  q.settling = outer;
  PyErr_SetRaisedException(pending);
}


bool serves_hit_slow(const BaseObject* inst, const Store& store, KeyId id) noexcept {
  const RecordCore& core = store.core();
  // The thread is asked for only while calls run on this store.
  return (core.no_calls_running() || caller_needs_no_edge(inst, core, id, current_thread_key())) &&
         !store.has_deliveries() && chain_needs_no_edge(inst, store, id);
}

bool outside_caller_needs_no_edge(const BaseObject* inst, const Store& store, KeyId id,
                                  std::uintptr_t thread) noexcept {
  const ChainEntry* c = tracking_caller_elsewhere(inst, thread);
  if (c == nullptr) return true;
  const StoreLink* mine = store.link.load(std::memory_order_relaxed);
  const Store* theirs = c->inst->store;
  const StoreLink* target = theirs == nullptr ? nullptr : theirs->link.load(std::memory_order_acquire);
  return mine != nullptr && target != nullptr && mine->has_dependent(id, target, c->id);
}

void follow_up_release(BaseObject* obj, bool sent) noexcept {
  if (sent) settle_sent();
  // Invalidations that came while the store was held (their senders could not take it): the
  // last user to leave takes them in.
  if (obj->store != nullptr && obj->store->has_deliveries()) take_in_now(obj, false);
  if (sent_to.n != 0) settle_sent();
}

// ---- the two steps of a cached call ----------------------------------------------------------

// One shared hold first: a hit that changes nothing is served under it, so that threads reading
// one instance never meet. The key is found (by identity, by comparisons of built-in values,
// or where only they can tell by the values' own __eq__, which may read this instance too), it
// is valid with a value (so it is registered, with its declared edges), and a tracking caller
// already has its edge. Anything else has something to change, and the hold is turned into an
// exclusive one where this call is its only user; since nothing can change the store in
// between, what the lookup found stays true, and a new key goes straight into the slot where the
// search for it ended. Where the hold cannot be turned (other readers), the call gives it back
// and waits for exclusive use, and then looks the key up again (so a stored key's __eq__ runs a
// second time only in that case). Where this very thread holds the store (code running under
// its own hold), the request is refused at once with the conflict error. Nothing is changed
// before the hold is exclusive.
namespace {

// The edge from `b_id` of `inst`'s store (held exclusively) to the key of `caller`, a running call
// of this thread on another instance: the caller's store notes this store as a source, and this
// store notes the caller's key as a dependent of `b_id`. 0, or -1 with MemoryError (std::bad_alloc
// may come out of the notes).
int record_outside_edge(BaseObject* inst, Store& store, KeyId b_id, const ChainEntry& caller) {
  Store* theirs = caller.inst->store;  // it runs the caller's call
  StoreLink* target = link_for(caller.inst, *theirs);
  if (target == nullptr) return -1;
  StoreLink* mine = link_for(inst, store);
  if (mine == nullptr) return -1;
  target->add_source(mine);
  mine->add_dependent(b_id, target, caller.id);
  return 0;
}

// begin_call from its shared hold on: `found` and `slot` as a first look found them (see below).
// Out of line, so that a hit served by that look pays for none of what follows.
[[gnu::noinline]] int begin_call_held(BaseObject* inst, const CallStart& call, CallTicket* ticket, Ref* value,
                                      int found, std::size_t slot) noexcept;

}  // namespace

[[gnu::noinline]] int begin_call(BaseObject* inst, const CallStart& call, CallTicket* ticket, Ref* value) noexcept {
  // 1: *id is the key's; 0: not stored, and `slot` is where it goes; -1: unknown yet.
  int found = -1;
  std::size_t slot = SIZE_MAX;
#ifndef Py_GIL_DISABLED
  const KeyView& key = *call.key;
  KeyId* id = &ticket->id;
  // Under the interpreter lock, the quiet look needs no use taken (see serve_quiet_hit): a hit
  // is served at once, and what the look found stays true until this thread runs Python code,
  // which it does only after announcing a hold below.
  // A quiet look made just before (the decorator's entry) is that look: it is not made again.
  check_fork(inst);
  if (call.look != nullptr && call.look->found >= 0) {
    found = call.look->found;
    *id = call.look->id;
    slot = call.look->slot;
    // Served at once had it been servable; what is to be done goes on below.
  } else if (inst->guard.readable_without_a_use() && inst->store != nullptr) {
    const Store& store = *inst->store;
    if (call.identity_hint == nullptr || !store.records.find_identical(key.hash, key.shape, id)) {
      found = store.records.probe_quietly(key, id, &slot);
    } else {
      found = 1;
    }
    if (found == 1 && serves_hit(inst, store, *id)) {
      *value = Ref::add(store.value_of(*id));
      return 1;
    }
  }
#endif
  return begin_call_held(inst, call, ticket, value, found, slot);
}

namespace {

int begin_call_held(BaseObject* inst, const CallStart& call, CallTicket* ticket, Ref* value, int found,
                    std::size_t slot) noexcept {
  const KeyView& key = *call.key;
  KeyId* id = &ticket->id;
  // Invalidations waiting beside a hold of this thread's own (the call is made from inside one of
  // its steps) are taken in there, so that a read that would have been served is still served.
  // (Only then is the store read without a hold of this request: this thread's own keeps it.)
  if (!thread_uses.empty() &&
      (thread_uses.kinds_of(inst) & (use_bit(UseKind::Shared) | use_bit(UseKind::Exclusive))) != 0 &&
      inst->store != nullptr && inst->store->has_deliveries()) {
    take_in_beside_own_hold(inst);
    found = -1;
  }
  // Not announced: nothing below runs Python code until it announces the hold.
  StoreHold hold(inst, StoreHold::SharedProbe{});
  if (!hold.held() && PyErr_Occurred()) return -1;
  // What a first look found holds only if nothing could change the store since.
  if (hold.waited()) found = -1;
  // An instance without a store has nothing to find: its first call goes the exclusive way.
  if (hold.held() && inst->store != nullptr && found < 0) {
    Store& store = *inst->store;
    if (call.identity_hint != nullptr && store.records.find_identical(key.hash, key.shape, id)) {
      found = 1;
    } else {
      found = store.records.probe_quietly(key, id, &slot);
      if (found < 0) {
        // CAUTION: where only the values' own __eq__ can tell, it runs now, under the shared
        // hold (announced first): finding a key is a read. Other threads' reads go on meanwhile;
        // a change (another thread's waits, one this very __eq__ attempts is refused) meets it.
        if (!hold.announce()) return -1;
        found = store.records.find_slot(key, id, &slot);
        if (found < 0) return -1;
      }
    }
    if (found == 1 && serves_hit(inst, store, *id)) {
      *value = Ref::add(store.value_of(*id));
      return 1;
    }
  }
  if (hold.held() && hold.upgrade()) {
    // A key to compare while interning, or declared dependencies to intern, may run Python code
    // (their __eq__), so the hold is announced first. A key that the look found missing, with
    // nothing declared, runs none: interning it, registering it and pushing its frame only
    // allocate (which schedules a collection for later, never runs one now).
    if ((found < 0 || call.dependency_count != 0) && !hold.announce()) return -1;
  } else {
    hold.release();
    found = -1;
    hold.reacquire_exclusive();
    if (!hold.ok()) return -1;
  }
  Store* made = ensure_store(inst);
  if (made == nullptr) return -1;
  Store& store = *made;
  // No Python code runs between these steps except the key equality tests of interning, which
  // find the store held.
  return guarded(-1, [&]() -> int {
    if (found == 0) {
      if (store.intern_at(key, slot, id) < 0) return -1;
    } else if (found < 0) {
      if (store.intern(key, id) < 0) return -1;
    }
    if (call.identity_hint != nullptr) {
      // Found by comparison (first interned under another shape object, as someone's declared
      // dependency): from now on its record holds the caller's, and identity finds it.
      store.records.learn_shape(*id, key);
      if (call.identity_hint->load(std::memory_order_relaxed) != *id) {
        call.identity_hint->store(*id, std::memory_order_relaxed);
      }
    }
    // The caller's edge goes in before the registration: should the registration then run out of
    // memory, the caller still depends on this key (which has no state), so it is never served a
    // value that this call could have made stale. Each step by itself is all or nothing.
    const std::uintptr_t context = store.core().no_calls_running() ? 0 : context_key(call.thread);
    std::optional<CallFrame> caller = store.core().current_call(call.thread, context);
    if (caller && caller->track_runtime_dependencies) store.core().record_runtime_dependency(caller->key_id, *id);
    // So does the edge from a tracking caller on another instance (the thread's innermost call).
    if (!call_chain.empty()) {
      if (ChainEntry* outside = tracking_caller_elsewhere(inst, call.thread)) {
        if (record_outside_edge(inst, store, *id, *outside) < 0) return -1;
      }
    }
    if (!store.core().has_state(*id)) {
      // Only the first registration adds the declared edges; their keys are interned for it.
      if (call.dependency_count == 0) {
        store.core().register_key(*id, nullptr, 0);
      } else {
        std::vector<KeyId> deps(call.dependency_count);
        PendingKey dep;
        for (std::size_t i = 0; i < call.dependency_count; ++i) {
          call.dependencies[i].view(&dep);
          if (store.intern(dep, &deps[i]) < 0) return -1;
        }
        store.core().register_key(*id, deps.data(), deps.size());
      }
    }
    if (store.serves(*id)) {
      *value = Ref::add(store.value_of(*id));
      return 1;
    }
    if (!call_chain.reserve_one()) {
      PyErr_NoMemory();
      return -1;
    }
    const std::uintptr_t frame_ctx = frame_context(call.thread);
    ticket->serial = store.core().push_call(
        call.thread, CallFrame{*id, call.track_runtime_dependencies, false, 0, frame_ctx});
    call_chain.push(ChainEntry{inst, call.thread, frame_ctx, *id, ticket->serial, call.track_runtime_dependencies,
                               ValidationState::Valid});
    return 0;
  });
}

// The state in which a call of `inst` ended counts for its caller on another instance: as a
// dependency's state would, when the caller's own key settles.
void note_end_for_outside_caller(const BaseObject* inst, std::uintptr_t thread, std::uintptr_t context,
                                 ValidationState ended) noexcept {
  if (ended == ValidationState::Valid || call_chain.empty()) return;
  ChainEntry* c = call_chain.caller(context, thread);
  if (c == nullptr || c->inst == inst || !c->track_runtime_dependencies) return;
  if (static_cast<int>(ended) > static_cast<int>(c->outside)) c->outside = ended;
}

}  // namespace

// The finishing step's wait ended with an exception: the call ends with it, its result dropped
// and nothing stored, and its frame is noted for the next exclusive use of the store to take off
// (before that use looks at any call stack; no hit is served on the shared way meanwhile).
// Without memory to note it, the step waits after all, without interruption, and takes the
// frame off itself.
[[gnu::noinline]] void abandon_finishing(BaseObject* inst, CallTicket ticket, std::uintptr_t thread,
                                         Ref* result) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  result->reset();  // may run a finalizer; the store is not held
  auto* node = new (std::nothrow) AbandonedFrame{nullptr, thread, ticket.serial};
  if (node != nullptr) {
    AbandonedFrame* head = inst->abandoned.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!inst->abandoned.compare_exchange_weak(head, node, std::memory_order_release,
                                                    std::memory_order_relaxed));
  } else if (acquire_exclusive_uninterrupted(inst)) {
    after_exclusive(inst);
    inst->store->core().drop_frame(thread, ticket.serial);
    bool sent = false;
    const bool follow = release_needs_follow_up(inst, &sent);
    inst->guard.release_exclusive();
    if (follow) follow_up_release(inst, sent);
  } else {
    PyErr_Clear();  // the wait's own exception; the call ends with the one it had
  }
  PyErr_SetRaisedException(raised);
}

[[gnu::noinline]] Ref finish_call(BaseObject* inst, CallTicket ticket, Ref&& result, bool use_cache,
                                  std::uintptr_t thread) noexcept {
  Ref out = std::move(result);
  // The call leaves the thread's chain first, whatever happens below.
  ChainEntry mine{inst, thread, 0, ticket.id, ticket.serial, false, ValidationState::Valid};
  call_chain.take(inst, ticket.serial, &mine);
  // The body has run: its result is settled and stored however busy the store is, so that only
  // a signal's handler that raises (or this thread's own hold, from a greenlet switched out
  // inside it) can end the step early. Only another thread can hold the store here, and the wait
  // lets it go on. A body's exception is put aside while the step waits, and comes back after.
  PyObject* body_error = out ? nullptr : PyErr_GetRaisedException();
  // Not announced: nothing below runs Python code but the release of a value replaced, which
  // announces the hold first.
  StoreHold hold(inst, StoreHold::Exclusive, false);
  if (!hold.held()) {
    if (body_error != nullptr) {
      // The exception that ended the wait came while the body's was being raised.
      PyObject* raised = PyErr_GetRaisedException();
      PyException_SetContext(raised, body_error);
      PyErr_SetRaisedException(raised);
    }
    abandon_finishing(inst, ticket, thread, &out);
    note_end_for_outside_caller(inst, thread, mine.context, ValidationState::Invalid);
    return Ref();
  }
  Store& store = *inst->store;  // the call's frame was pushed there
  Ref previous;
  if (out) {
    const int keep = guarded(-1, [&] {
      if (store.link.load(std::memory_order_relaxed) == nullptr) {
        return store.core().settle_frame(thread, ticket.serial, ticket.id, use_cache, mine.outside) ? 1 : 0;
      }
      // A key that ends invalid here is a change that may reach other stores (rare: its room is
      // made only then, and without it, everything here is invalidated, which needs none).
      return store.core().settle_frame(thread, ticket.serial, ticket.id, use_cache, mine.outside,
                                       [&](KeyId k) noexcept {
                                         const std::uint64_t c = Store::new_change();
                                         try {
                                           store.prepare_change(c);
                                         } catch (...) {
                                           store.invalidate_everything();
                                           return;
                                         }
                                         store.walk_change(k, nullptr, 0, c);
                                       })
                 ? 1
                 : 0;
    });
    if (keep < 0) {
      out.reset();
    } else if (keep > 0) {
      previous = store.store_value(ticket.id, Ref::add(out.get()));
    }
  }
  const ValidationState ended = store.core().state_of(ticket.id);
  store.core().drop_frame(thread, ticket.serial);
  // CAUTION: may run a finalizer; the store is consistent and still held, so a finalizer that
  // uses this instance's cache is refused. Without memory to announce the hold, it is given back
  // first, and the finalizer finds the store free.
  if (previous) [[unlikely]] {
    if (!hold.announce()) PyErr_Clear();
    previous.reset();
  }
  hold.release();
  // A value that is not kept valid (even one returned) leaves its reader on another instance
  // unable to keep its own.
  note_end_for_outside_caller(inst, thread, mine.context, out ? ended : ValidationState::Invalid);
  if (body_error != nullptr) PyErr_SetRaisedException(body_error);
  return out;
}

std::uintptr_t frame_context(std::uintptr_t thread) noexcept {
  auto* ts = reinterpret_cast<PyThreadState*>(thread);
  if (ts->context == nullptr) {
    // Copying the current context makes the thread's own first; the copy itself goes.
    if (PyObject* copy = PyContext_CopyCurrent()) {
      Py_DECREF(copy);
    } else {
      PyErr_Clear();  // then the frame records none, and its thread's innermost call decides
    }
  }
  return reinterpret_cast<std::uintptr_t>(ts->context);
}

Store* ensure_store(BaseObject* obj) noexcept {
  if (obj->store != nullptr) return obj->store;
  void* room = PyMem_Malloc(sizeof(Store));
  if (room == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  obj->store = new (room) Store();
  return obj->store;
}

// ---- construction and release ----------------------------------------------------------------

namespace {

// TypeError "Can't instantiate abstract class ..." for a class with abstract methods left (an
// abc.ABC subclass), worded as object.__new__ words it: the names of __abstractmethods__ from
// the class's own dict, sorted and quoted. Always -1.
int refuse_abstract(PyTypeObject* type) noexcept {
  Ref dict = Ref::adopt(PyType_GetDict(type));
  if (!dict) return -1;
  PyObject* raw = nullptr;
  const int found = PyDict_GetItemStringRef(dict.get(), "__abstractmethods__", &raw);
  if (found < 0) return -1;
  if (found == 0) {
    PyErr_SetString(PyExc_AttributeError, "__abstractmethods__");
    return -1;
  }
  Ref abstract_methods = Ref::adopt(raw);
  Ref sorted_methods = Ref::adopt(PySequence_List(abstract_methods.get()));
  if (!sorted_methods || PyList_Sort(sorted_methods.get()) < 0) return -1;
  Ref separator = Ref::adopt(PyUnicode_FromString("', '"));
  if (!separator) return -1;
  Ref joined = Ref::adopt(PyUnicode_Join(separator.get(), sorted_methods.get()));
  if (!joined) return -1;
  const Py_ssize_t count = PyList_GET_SIZE(sorted_methods.get());
  PyErr_Format(PyExc_TypeError,
               "Can't instantiate abstract class %s without an implementation for abstract method%s '%U'",
               type->tp_name, count > 1 ? "s" : "", joined.get());
  return -1;
}

PyObject* base_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
  // As object.__new__ does: a class with abstract methods (abc) makes no instances.
  if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
    refuse_abstract(type);
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* o = reinterpret_cast<BaseObject*>(self);
  new (&o->guard) StoreGuard();
  const std::uint32_t gen = fork_generation.load(std::memory_order_relaxed);
  new (&o->guard_generation) std::atomic<std::uint32_t>(gen);
  new (&o->stacks_generation) std::atomic<std::uint32_t>(gen);
  new (&o->abandoned) std::atomic<AbandonedFrame*>(nullptr);
  o->store = nullptr;
  return self;
}

void base_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  auto* o = reinterpret_cast<BaseObject*>(self);
  // Out of the collector's sight before anything goes: a release below may run a finalizer, and
  // a collection started there must not traverse a store that is being taken apart.
  PyObject_GC_UnTrack(self);
  if (o->store != nullptr) {
    o->store->~Store();
    PyMem_Free(o->store);
  }
  for (AbandonedFrame* node = o->abandoned.load(std::memory_order_relaxed); node != nullptr;) {
    AbandonedFrame* next = node->next;
    delete node;
    node = next;
  }
  o->guard.~StoreGuard();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The collector's view of an instance: its type (a heap type, which every instance holds a
// reference to) and whatever its store holds. No hold is taken: a collection may run while a
// thread is paused inside a use of this very store, at one of the points where the store is
// whole (see StoreRecords::traverse); taking the guard there could only fail or wait.
int base_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  const Store* store = reinterpret_cast<BaseObject*>(self)->store;
  if (store == nullptr) return 0;
  if (const int r = traverse_travel_notes(*store, visit, arg)) return r;
  return store->records.traverse(visit, arg);
}

// Breaks the cycles through an instance that the collector found unreachable. The store comes
// off the instance first, in one exclusive step, so that a finalizer that the releases run and
// that uses the instance finds it as a fresh one, without a store; the store then goes as at
// deallocation, its values before its keys. A store still in use (held, or with calls running,
// which a thread can only be in while it holds a reference to the instance) is left as it is,
// and the cycle with it.
int base_clear(PyObject* self) noexcept {
  auto* o = reinterpret_cast<BaseObject*>(self);
  check_fork(o);
  if (!o->guard.try_acquire_exclusive()) return 0;
  after_exclusive(o);  // frames abandoned, or left behind by a fork, go first
  Store* store = o->store;
  const bool idle = store != nullptr && store->core().no_calls_running();
  bool sent = false;
  const bool follow = release_needs_follow_up(o, &sent);
  if (idle) o->store = nullptr;
  o->guard.release_exclusive();
  if (follow) follow_up_release(o, sent);  // what the frames' tidying sent elsewhere
  if (idle) {
    // CAUTION: the releases may run finalizers; nothing reaches this store any more.
    store->~Store();
    PyMem_Free(store);
  }
  return 0;
}

BaseObject* as_base(PyObject* self) { return reinterpret_cast<BaseObject*>(self); }

// ---- access methods --------------------------------------------------------------------------

const char* const kNameOnly[] = {"method_name"};
const char* const kNameValue[] = {"method_name", "value"};
const char* const kNameKwargs[] = {"method_name", "kwargs"};

// The common start of the four addressed methods, run with the store held exclusively:
// method_name to text, the keyword dict, then the id of the existing key.
int resolve_entry(BaseObject* o, PyObject* method_name, PyObject* kwargs, bool kwargs_is_param,
                  Ref* name_text, KeyId* id) {
  *name_text = convert_text(method_name, "method_name");
  if (!*name_text) return -1;
  if (kwargs == Py_None) kwargs = nullptr;
  if (kwargs != nullptr && !PyDict_Check(kwargs)) {
    raise_not_instance(kwargs, "dict");
    if (kwargs_is_param) add_processing_note("kwargs");
    return -1;
  }
  // A fresh instance gets its (empty) store, so that the key is still built and checked.
  Store* store = ensure_store(o);
  if (store == nullptr) return -1;
  return store->records.lookup_id(name_text->get(), kwargs, id);
}

// Runs `body`(store, name, id) on the addressed entry, with the store held exclusively from
// before the arguments are converted until the body has finished (releases included).
template <typename Body>
PyObject* on_entry(PyObject* self, PyObject* method_name, PyObject* kwargs, bool kwargs_is_param,
                   Body body) {
  BaseObject* o = as_base(self);
  StoreHold hold(o, StoreHold::Exclusive);
  if (!hold.ok()) return nullptr;
  Ref name;
  KeyId id;
  if (resolve_entry(o, method_name, kwargs, kwargs_is_param, &name, &id) < 0) return nullptr;
  // The store's bookkeeping may run out of memory: MemoryError, with the store still held.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return body(*o->store, name.get(), id); });
}

PyObject* base_get_cached_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static const Signature sig{"CorvaneBase.get_cached_value", "self", kNameOnly, 1, 1, true};
  PyObject* a[1];
  Ref extra;
  if (bind_vector(sig, args, nargs, kwnames, a, &extra) < 0) return nullptr;
  PyObject* r = on_entry(self, a[0], extra.get(), false, [](Store& st, PyObject*, KeyId id) -> PyObject* {
    if (st.serves(id)) return Py_NewRef(st.value_of(id));
    Py_RETURN_NONE;
  });
  if (r == nullptr) note_missing_entry(self, "get_cached_value", a[0], extra.get());
  return r;
}

PyObject* base_is_cached(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static const Signature sig{"CorvaneBase.is_cached", "self", kNameKwargs, 2, 2, false};
  PyObject* a[2];
  Ref extra;
  if (bind_vector(sig, args, nargs, kwnames, a, &extra) < 0) return nullptr;
  PyObject* r = on_entry(self, a[0], a[1], true, [](Store& st, PyObject*, KeyId id) -> PyObject* {
    return PyBool_FromLong(st.serves(id));
  });
  if (r == nullptr) note_missing_entry(self, "is_cached", a[0], a[1]);
  return r;
}

PyObject* base_update_cached_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static const Signature sig{"CorvaneBase.update_cached_value", "self", kNameValue, 2, 2, true};
  PyObject* a[2];
  Ref extra;
  if (bind_vector(sig, args, nargs, kwnames, a, &extra) < 0) return nullptr;
  PyObject* value = a[1];
  PyObject* r = on_entry(self, a[0], extra.get(), false, [value](Store& st, PyObject* name, KeyId id) -> PyObject* {
    if (st.value_of(id) == nullptr) {
      PyErr_Format(PyExc_KeyError, "Cannot update cached value for '%U'", name);
      return nullptr;
    }
    // States first, then the replacement: the release of the old value (which may run a
    // finalizer) happens with the store already in its final state.
    st.invalidate_from(id);
    st.core().revalidate(id);
    st.replace_value(id, value);
    Py_RETURN_NONE;
  });
  if (r == nullptr) note_missing_entry(self, "update_cached_value", a[0], extra.get());
  return r;
}

PyObject* base_clear_cached_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static const Signature sig{"CorvaneBase.clear_cached_value", "self", kNameOnly, 1, 1, true};
  PyObject* a[1];
  Ref extra;
  if (bind_vector(sig, args, nargs, kwnames, a, &extra) < 0) return nullptr;
  PyObject* r = on_entry(self, a[0], extra.get(), false, [](Store& st, PyObject* name, KeyId id) -> PyObject* {
    if (st.value_of(id) == nullptr) {
      PyErr_Format(PyExc_KeyError, "Cannot clear cached value for '%U'", name);
      return nullptr;
    }
    st.invalidate_from(id);
    st.remove_value(id);
    st.forget_after_clear();
    Py_RETURN_NONE;
  });
  if (r == nullptr) note_missing_entry(self, "clear_cached_value", a[0], extra.get());
  return r;
}

PyObject* base_clear_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // Bound like the other methods, so that surplus arguments get the interpreter's wording for
  // a method taking only self.
  static const Signature sig{"CorvaneBase.clear_cache", "self", nullptr, 0, 0, false};
  Ref extra;
  if (bind_vector(sig, args, nargs, kwnames, nullptr, &extra) < 0) return nullptr;
  BaseObject* o = as_base(self);
  StoreHold hold(o, StoreHold::Exclusive);
  if (!hold.ok()) return nullptr;
  if (o->store != nullptr) o->store->clear_values();
  Py_RETURN_NONE;
}

// ---- properties ------------------------------------------------------------------------------

// The name of a call without arguments, or the call key itself. nullptr without an exception
// for an id that has no key.
Ref report_key(const Store& store, KeyId id) {
  bool no_arguments = false;
  PyObject* name = store.records.method_name_of(id, &no_arguments);
  if (name == nullptr) return Ref();
  if (no_arguments) {
    // A str of its own, as for every read.
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &len);
    if (text == nullptr) return Ref();
    return Ref::adopt(PyUnicode_FromStringAndSize(text, len));
  }
  Ref key = store.records.key_of(id);
  if (!key && !PyErr_Occurred()) PyErr_NoMemory();
  return key;
}

// 1 with *out set; 0 for an id without a call key, which is left out with everything that
// belongs to it; -1 with the exception set.
int report_key_of(const Store& store, KeyId id, Ref* out) {
  *out = report_key(store, id);
  if (*out) return 1;
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

// A shared hold for a read: where invalidations sent here wait, they are taken in first, under a
// moment's exclusive hold. hold.ok() false with the exception set.
void hold_for_reading(BaseObject* o, std::optional<StoreHold>* hold) noexcept {
  for (int attempt = 0;; ++attempt) {
    hold->emplace(o, StoreHold::Shared);
    if (!(*hold)->ok() || o->store == nullptr || !o->store->has_deliveries() || attempt == 4) return;
    // Beside a hold of this thread's own, taken in there (where it can be); otherwise under a
    // moment's exclusive hold.
    if (take_in_beside_own_hold(o)) continue;
    hold->reset();
    StoreHold exclusive(o, StoreHold::Exclusive);
    if (!exclusive.ok()) {
      // Refused beside this thread's own hold: the read goes on with what it finds.
      PyErr_Clear();
      hold->emplace(o, StoreHold::Shared);
      return;
    }
  }
}

namespace {

template <typename Fill>
PyObject* snapshot(PyObject* self, Fill fill) noexcept {
  BaseObject* o = as_base(self);
  std::optional<StoreHold> held;
  hold_for_reading(o, &held);
  StoreHold& hold = *held;
  if (!hold.ok()) return nullptr;
  Ref result = Ref::adopt(PyDict_New());
  if (!result) return nullptr;
  int rc = o->store == nullptr ? 0 : guarded(-1, [&]() -> int { return fill(*o->store, result.get()); });
  if (rc < 0) {
    // Release the partial result while still holding, as every other release here does.
    result.reset();
    return nullptr;
  }
  return result.release();
}

PyObject* base_cached_values(PyObject* self, void*) noexcept {
  return snapshot(self, [](const Store& store, PyObject* out) -> int {
    for (KeyId id = 0; id < store.core().id_count(); ++id) {
      PyObject* v = store.value_of(id);
      if (v == nullptr) continue;
      Ref k;
      if (int r = report_key_of(store, id, &k); r <= 0) {
        if (r < 0) return -1;
        continue;
      }
      // CAUTION: hashing a report key runs the argument values' __hash__ / __eq__.
      if (PyDict_SetItem(out, k.get(), v) < 0) return -1;
    }
    return 0;
  });
}

PyObject* base_dependency_graph(PyObject* self, void*) noexcept {
  return snapshot(self, [](const Store& store, PyObject* out) -> int {
    for (KeyId id = 0; id < store.core().id_count(); ++id) {
      if (!store.core().is_node(id)) continue;
      Ref k;
      if (int r = report_key_of(store, id, &k); r <= 0) {
        if (r < 0) return -1;
        continue;
      }
      Ref set = Ref::adopt(PySet_New(nullptr));
      if (!set) return -1;
      for (KeyId m : store.core().dependents_of(id)) {
        Ref mk;
        if (int r = report_key_of(store, m, &mk); r <= 0) {
          if (r < 0) return -1;
          continue;
        }
        if (PySet_Add(set.get(), mk.get()) < 0) return -1;
      }
      if (PyDict_SetItem(out, k.get(), set.get()) < 0) return -1;
    }
    return 0;
  });
}

PyObject* base_validation_state(PyObject* self, void*) noexcept {
  return snapshot(self, [](const Store& store, PyObject* out) -> int {
    for (KeyId id = 0; id < store.core().id_count(); ++id) {
      if (!store.core().has_state(id)) continue;
      Ref k;
      if (int r = report_key_of(store, id, &k); r <= 0) {
        if (r < 0) return -1;
        continue;
      }
      Ref text = Ref::adopt(PyUnicode_FromString(state_text(store.core().state_of(id))));
      if (!text || PyDict_SetItem(out, k.get(), text.get()) < 0) return -1;
    }
    return 0;
  });
}

// The edges with other instances, from this instance's side: for each entry here, the entries of
// other live instances it depends on (`external_dependencies`) or that depend on it
// (`external_dependents`), as lists of (instance, report key) pairs. No two stores are ever held
// at once: what one store says is gathered under its hold, and the other ends' keys are read
// under theirs, one at a time.

// An entry of this instance and one of another's, joined by an edge.
struct OutsideEdge {
  KeyId here;
  Ref other;  // the other instance
  KeyId there;
};

// The report key of each `id` of `obj` (read under one hold), in order; an id without a key gives
// an empty Ref. False with the exception set.
bool report_keys_of(BaseObject* obj, const std::vector<KeyId>& ids, std::vector<Ref>* out) {
  out->clear();
  out->resize(ids.size());
  std::optional<StoreHold> held;
  hold_for_reading(obj, &held);
  if (!held->ok()) return false;
  if (obj->store == nullptr) return true;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (report_key_of(*obj->store, ids[i], &(*out)[i]) < 0) return false;
  }
  return true;
}

// {here key: [(other, there key), ...]} from the edges, each pair once.
PyObject* outside_report(BaseObject* self, std::vector<OutsideEdge>& edges) {
  std::vector<KeyId> here_ids;
  for (const OutsideEdge& e : edges) here_ids.push_back(e.here);
  std::vector<Ref> here_keys;
  if (!report_keys_of(self, here_ids, &here_keys)) return nullptr;
  // The other ends' keys, one instance at a time.
  std::vector<Ref> there_keys(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (there_keys[i] || !edges[i].other) continue;
    std::vector<std::size_t> same;
    std::vector<KeyId> ids;
    for (std::size_t j = i; j < edges.size(); ++j) {
      if (edges[j].other.get() != edges[i].other.get()) continue;
      same.push_back(j);
      ids.push_back(edges[j].there);
    }
    std::vector<Ref> keys;
    if (!report_keys_of(reinterpret_cast<BaseObject*>(edges[i].other.get()), ids, &keys)) return nullptr;
    for (std::size_t k = 0; k < same.size(); ++k) there_keys[same[k]] = std::move(keys[k]);
  }
  Ref result = Ref::adopt(PyDict_New());
  if (!result) return nullptr;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!here_keys[i] || !there_keys[i]) continue;
    PyObject* list = nullptr;
    const int found = PyDict_GetItemRef(result.get(), here_keys[i].get(), &list);
    if (found < 0) return nullptr;
    Ref owned = Ref::adopt(list);
    if (found == 0) {
      owned = Ref::adopt(PyList_New(0));
      if (!owned || PyDict_SetItem(result.get(), here_keys[i].get(), owned.get()) < 0) return nullptr;
    }
    Ref pair = Ref::adopt(PyTuple_Pack(2, edges[i].other.get(), there_keys[i].get()));
    if (!pair) return nullptr;
    // Each pair once (a key may be read again after its dependents were dropped and re-added).
    const int known = PySequence_Contains(owned.get(), pair.get());
    if (known < 0) return nullptr;
    if (known == 0 && PyList_Append(owned.get(), pair.get()) < 0) return nullptr;
  }
  return result.release();
}

// The dependents that `link`'s store (held) has on other instances, restricted to those in
// `only`'s store when given.
void gather_dependents(const StoreLink& link, const StoreLink* only, bool flip, std::vector<OutsideEdge>* out,
                       PyObject* other_end) {
  std::size_t n = 0;
  link.for_each_dependent([&](KeyId, StoreLink* target, KeyId) noexcept {
    if (only == nullptr || target == only) ++n;
  });
  out->reserve(out->size() + n);
  link.for_each_dependent([&](KeyId from, StoreLink* target, KeyId to) noexcept {
    if (only != nullptr && target != only) return;
    if (flip) {
      out->push_back(OutsideEdge{to, Ref::add(other_end), from});
    } else if (PyObject* owner = owner_of(target)) {
      out->push_back(OutsideEdge{from, Ref::adopt(owner), to});
    }
  });
}

PyObject* base_external_dependents(PyObject* self, void*) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    BaseObject* o = as_base(self);
    std::vector<OutsideEdge> edges;
    {
      std::optional<StoreHold> held;
      hold_for_reading(o, &held);
      if (!held->ok()) return nullptr;
      const StoreLink* link = o->store == nullptr ? nullptr : o->store->link.load(std::memory_order_acquire);
      if (link != nullptr) gather_dependents(*link, nullptr, false, &edges, nullptr);
    }
    return outside_report(o, edges);
  });
}

PyObject* base_external_dependencies(PyObject* self, void*) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    BaseObject* o = as_base(self);
    StoreLink* mine = nullptr;
    {
      std::optional<StoreHold> held;
      hold_for_reading(o, &held);
      if (!held->ok()) return nullptr;
      mine = o->store == nullptr ? nullptr : o->store->link.load(std::memory_order_acquire);
      if (mine != nullptr) mine->retain();
    }
    if (mine == nullptr) return PyDict_New();
    std::unique_ptr<StoreLink, void (*)(StoreLink*)> keep(mine, [](StoreLink* l) { l->release(); });
    std::vector<Ref> sources;
    if (!source_instances(mine, &sources)) return nullptr;
    std::vector<OutsideEdge> edges;
    for (const Ref& source : sources) {
      auto* b = reinterpret_cast<BaseObject*>(source.get());
      std::optional<StoreHold> held;
      hold_for_reading(b, &held);
      if (!held->ok()) return nullptr;
      const StoreLink* theirs = b->store == nullptr ? nullptr : b->store->link.load(std::memory_order_acquire);
      if (theirs != nullptr) gather_dependents(*theirs, mine, true, &edges, source.get());
    }
    return outside_report(o, edges);
  });
}

// ---- dump and load ---------------------------------------------------------------------------

// The calling thread's generator, seeded from the operating system on first use.
std::mt19937_64* thread_generator(PyTypeObject* type) {
  thread_local std::optional<std::mt19937_64> gen;
  if (!gen) {
    std::uint64_t seed[4];
    std::size_t got = 0;
    while (got < sizeof(seed)) {
      ssize_t n = getrandom(reinterpret_cast<char*>(seed) + got, sizeof(seed) - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (ModuleState* state = state_of_type(type)) {
          PyErr_Format(state->internal_error, "cannot read the operating system's random source (errno %d)", errno);
        }
        return nullptr;
      }
      got += static_cast<std::size_t>(n);
    }
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    gen.emplace(seq);
  }
  return &*gen;
}

// For i from 0 to n-1, exchange item i with a uniformly chosen item among 0..i: every order is
// equally likely.
void shuffle(std::vector<Ref>& items, std::mt19937_64& gen) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::size_t j = pick(gen);
    if (j != i) std::swap(items[i], items[j]);
  }
}

// None → no order; otherwise a sequence of str (not a str itself). Errors carry the note.
int convert_order(PyObject* order, std::optional<std::vector<Ref>>* out) {
  if (order == nullptr || order == Py_None) return 0;
  auto fail = [] {
    add_processing_note("order");
    return -1;
  };
  if (PyUnicode_Check(order)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of method names");
    return fail();
  }
  if (!PySequence_Check(order)) {
    raise_not_instance(order, "Sequence");
    return fail();
  }
  std::vector<Ref> names;
  Py_ssize_t n = PyObject_Length(order);
  if (n < 0) {
    PyErr_Clear();
  } else {
    // Only a hint: a sequence may report any length.
    names.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1 << 12)));
  }
  Ref it = Ref::adopt(PyObject_GetIter(order));
  if (!it) return fail();
  while (Ref item = Ref::adopt(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get())) {
      raise_not_instance(item.get(), "str");
      return fail();
    }
    Ref text = convert_text(item.get(), nullptr);
    if (!text) return fail();
    names.push_back(std::move(text));
  }
  if (PyErr_Occurred()) return fail();
  out->emplace(std::move(names));
  return 0;
}

struct StrHash {
  std::size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>{}(s); }
};

// The order in which dump_cache and load_cache go through names: first the names of `order`
// (when given), each text once, handed to `given`(name, text) as they come; then every one of
// `names` whose text `order` does not hold, in random order, handed to `rest`(name). Each text
// is noted before `given` sees it, so that noting it can never fail after its value was loaded.
// 0, or -1 with the exception set (as soon as a callback returns -1).
template <typename Given, typename Rest>
int in_given_order_then_shuffled(PyTypeObject* type, const std::optional<std::vector<Ref>>& order,
                                 const std::vector<Ref>& names, Given given, Rest rest) {
  std::unordered_set<std::string, StrHash> named;
  std::string t;
  if (order) {
    for (const Ref& n : *order) {
      if (utf8_of(n.get(), &t) < 0) return -1;
      if (!named.insert(t).second) continue;
      if (given(n.get(), t) < 0) return -1;
    }
  }
  std::vector<Ref> others;
  for (const Ref& n : names) {
    if (utf8_of(n.get(), &t) < 0) return -1;
    if (!named.count(t)) others.push_back(Ref::add(n.get()));
  }
  std::mt19937_64* gen = thread_generator(type);
  if (gen == nullptr) return -1;
  if (others.size() >= 2) shuffle(others, *gen);
  for (const Ref& n : others) {
    if (rest(n.get()) < 0) return -1;
  }
  return 0;
}

// The serialisable decorated methods visible on a class, in method-resolution order; the first
// class that defines a name decides for it.
int collect_serialisable_methods(PyTypeObject* type, std::vector<Ref>* out) {
  Ref mro_ref = get_attr(reinterpret_cast<PyObject*>(type), "__mro__");
  if (!mro_ref) return -1;
  if (!PyTuple_Check(mro_ref.get())) {
    raise_not_instance(mro_ref.get(), "tuple");
    return -1;
  }
  PyObject* mro = mro_ref.get();
  std::unordered_set<std::string, StrHash> seen;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* cls = PyTuple_GET_ITEM(mro, i);
    Ref dict = get_attr(cls, "__dict__");
    if (!dict) return -1;
    Ref items_fn = get_attr(dict.get(), "items");
    if (!items_fn) return -1;
    Ref items = call0(items_fn.get());
    if (!items) return -1;
    Ref it = Ref::adopt(PyObject_GetIter(items.get()));
    if (!it) return -1;
    while (Ref item = Ref::adopt(PyIter_Next(it.get()))) {
      if (!PyTuple_Check(item.get())) {
        raise_not_instance(item.get(), "tuple");
        return -1;
      }
      if (PyTuple_GET_SIZE(item.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %d, but got tuple of length %zd", 2,
                     PyTuple_GET_SIZE(item.get()));
        return -1;
      }
      PyObject* name = PyTuple_GET_ITEM(item.get(), 0);
      PyObject* attr = PyTuple_GET_ITEM(item.get(), 1);
      if (!PyUnicode_Check(name)) {
        raise_not_instance(name, "str");
        return -1;
      }
      // Converted like every other name: one that UTF-8 cannot encode ends the dump here,
      // before any method runs. The sets below then tell names apart by their UTF-8 text.
      std::string text;
      if (utf8_of(name, &text) < 0) return -1;
      if (text.size() >= 2 && text[0] == '_' && text[1] == '_') continue;
      if (!seen.insert(text).second) continue;
      if (!is_decorator(attr)) continue;
      if (!reinterpret_cast<DecoratorObject*>(attr)->serialisable) continue;
      Ref exact = convert_text(name, nullptr);
      if (!exact) return -1;
      out->push_back(std::move(exact));
    }
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}


const char* const kOrderOnly[] = {"order"};
const char* const kDataOrder[] = {"data", "order"};

PyObject* base_dump_cache(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature sig{"CorvaneBase.dump_cache", "self", kOrderOnly, 1, 0, false};
    PyObject* a[1];
    Ref extra, keep;
    if (bind_tuple(sig, args, kwargs, a, &extra, &keep) < 0) return nullptr;
    std::optional<std::vector<Ref>> order;
    if (convert_order(a[0], &order) < 0) return nullptr;

    std::vector<Ref> methods;
    if (collect_serialisable_methods(Py_TYPE(self), &methods) < 0) return nullptr;
    std::unordered_set<std::string, StrHash> method_texts;
    std::string t;
    for (const Ref& m : methods) {
      if (utf8_of(m.get(), &t) < 0) return nullptr;
      method_texts.insert(t);
    }
    // Only the names are gathered here: no method runs before the whole order is known.
    std::vector<Ref> processing;
    auto take_given = [&](PyObject* name, const std::string& text) -> int {
      if (method_texts.count(text)) processing.push_back(Ref::add(name));
      return 0;
    };
    auto take_rest = [&](PyObject* name) -> int {
      processing.push_back(Ref::add(name));
      return 0;
    };
    if (in_given_order_then_shuffled(Py_TYPE(self), order, methods, take_given, take_rest) < 0) return nullptr;
    if (order && warn_unknown_order_names(Py_TYPE(self), *order, methods) < 0) return nullptr;

    Ref result = Ref::adopt(PyDict_New());
    if (!result) return nullptr;
    Ref empty = Ref::adopt(PyTuple_New(0));
    if (!empty) return nullptr;
    for (Ref& name : processing) {
      Ref bound = Ref::adopt(PyObject_GetAttr(self, name.get()));
      if (!bound) return nullptr;
      Ref value = Ref::adopt(PyObject_Call(bound.get(), empty.get(), nullptr));
      if (!value) return nullptr;
      if (PyDict_SetItem(result.get(), name.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
  });
}

// Loads the value of one name: the method runs once through the ordinary cached call, then the
// loaded value replaces whatever that call stored, under the key of the call that was made.
int load_method_value(PyObject* self, PyTypeObject* type, PyObject* data, PyObject* name,
                      std::vector<KeyId>* entered) {
  Ref key = Ref::adopt(PyUnicode_FromObject(name));
  if (!key) return -1;
  PyObject* raw = nullptr;
  int found = PyDict_GetItemRef(data, key.get(), &raw);
  if (found < 0) return -1;
  if (found == 0) return 0;
  Ref value = Ref::adopt(raw);

  Ref attr = Ref::adopt(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), key.get()));
  if (!attr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) note_unloadable_name(type, key.get());
    return -1;
  }
  if (!is_decorator(attr.get())) {
    PyErr_Format(PyExc_ValueError, "Method '%U' is not decorated with @corvaned", key.get());
    note_unloadable_name(type, key.get());
    return -1;
  }
  auto* d = reinterpret_cast<DecoratorObject*>(attr.get());
  if (!d->serialisable) {
    PyErr_Format(PyExc_ValueError, "Method '%U' is not marked as serialisable", key.get());
    note_unloadable_name(type, key.get());
    return -1;
  }
  // A decorator never changes after creation; `attr` keeps it alive.
  Ref func = Ref::add(d->func.get());
  Ref recorded_name = Ref::add(d->name.get());
  const FunctionSnapshot* snap = current_snapshot(d->snapshot, func.get(), recorded_name.get());
  if (snap == nullptr || check_serialisable_signature(func.get(), *snap) < 0) return -1;

  Ref bound = Ref::adopt(PyObject_GetAttr(self, key.get()));
  if (!bound) return -1;
  Ref empty = Ref::adopt(PyTuple_New(0));
  if (!empty) return -1;
  Ref computed = Ref::adopt(PyObject_Call(bound.get(), empty.get(), nullptr));
  if (!computed) return -1;
  computed.reset();

  // The method may have run its body just now: entering the value waits for the store, as a
  // cached call's finishing step does, rather than fail.
  BaseObject* o = as_base(self);
  StoreHold hold(o, StoreHold::Exclusive);
  if (!hold.held()) return -1;
  // The cached call keys by the function's own name, which differs from the attribute name for
  // a mangled or aliased method; the value goes where that call looks.
  Store* store = ensure_store(o);
  if (store == nullptr) return -1;
  KeyId id;
  if (store->intern_method_key(recorded_name.get(), &id) < 0) return -1;
  // The loaded value replaces the one its dependents were computed from: as an update does, it
  // invalidates them (but not the values this load enters) and overtakes the running calls the
  // walk reaches, this key's own included, so that none puts its value over the loaded one.
  if (guarded(-1, [&]() -> int {
        entered->reserve(entered->size() + 1);
        store->invalidate_from(id, entered->data(), entered->size());
        return 0;
      }) < 0) {
    return -1;
  }
  entered->push_back(id);
  store->core().revalidate(id);
  Ref previous = store->store_value(id, std::move(value));
  previous.reset();  // CAUTION: finalizer, store held and consistent
  return 0;
}

PyObject* base_load_cache(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature sig{"CorvaneBase.load_cache", "self", kDataOrder, 2, 1, false};
    PyObject* a[2];
    Ref extra, keep;
    if (bind_tuple(sig, args, kwargs, a, &extra, &keep) < 0) return nullptr;
    PyObject* data = a[0];
    if (!PyDict_Check(data)) {
      raise_not_instance(data, "dict");
      add_processing_note("data");
      return nullptr;
    }
    std::optional<std::vector<Ref>> order;
    if (convert_order(a[1], &order) < 0) return nullptr;
    Ref keys = Ref::adopt(PyDict_Keys(data));
    if (!keys) return nullptr;
    std::vector<Ref> snapshot_names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
      PyObject* k = PyList_GET_ITEM(keys.get(), i);
      if (!PyUnicode_Check(k)) {
        raise_not_instance(k, "str");
        return nullptr;
      }
      Ref t = convert_text(k, nullptr);
      if (!t) return nullptr;
      snapshot_names.push_back(std::move(t));
    }
    Ref type_ref = Ref::add(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    auto* type = reinterpret_cast<PyTypeObject*>(type_ref.get());

    std::vector<KeyId> entered;  // the keys this load has entered so far
    auto load = [&](PyObject* name) -> int { return load_method_value(self, type, data, name, &entered); };
    auto load_given = [&](PyObject* name, const std::string&) -> int { return load(name); };
    if (in_given_order_then_shuffled(type, order, snapshot_names, load_given, load) < 0) return nullptr;
    Py_RETURN_NONE;
  });
}

// ---- the type --------------------------------------------------------------------------------

PyMethodDef base_methods[] = {
    {"get_cached_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(base_get_cached_value)),
     METH_FASTCALL | METH_KEYWORDS, "get_cached_value($self, method_name, **kwargs)\n--\n\n"},
    {"is_cached", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(base_is_cached)),
     METH_FASTCALL | METH_KEYWORDS, "is_cached($self, method_name, kwargs)\n--\n\n"},
    {"update_cached_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(base_update_cached_value)),
     METH_FASTCALL | METH_KEYWORDS, "update_cached_value($self, method_name, value, **kwargs)\n--\n\n"},
    {"clear_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(base_clear_cache)),
     METH_FASTCALL | METH_KEYWORDS,
     "clear_cache($self)\n--\n\n"},
    {"clear_cached_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(base_clear_cached_value)),
     METH_FASTCALL | METH_KEYWORDS, "clear_cached_value($self, method_name, **kwargs)\n--\n\n"},
    {"dump_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(base_dump_cache)),
     METH_VARARGS | METH_KEYWORDS, "dump_cache($self, order=None)\n--\n\n"},
    {"load_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(base_load_cache)),
     METH_VARARGS | METH_KEYWORDS, "load_cache($self, data, order=None)\n--\n\n"},
    {"__reduce_ex__", base_reduce_ex, METH_O, "__reduce_ex__($self, protocol, /)\n--\n\n"},
    {"__setstate__", base_setstate, METH_O, "__setstate__($self, state, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef base_getset[] = {
    {"cached_values", base_cached_values, nullptr, nullptr, nullptr},
    {"dependency_graph", base_dependency_graph, nullptr, nullptr, nullptr},
    {"validation_state", base_validation_state, nullptr, nullptr, nullptr},
    {"external_dependencies", base_external_dependencies, nullptr, nullptr, nullptr},
    {"external_dependents", base_external_dependents, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot base_slots[] = {
    {Py_tp_doc, const_cast<char*>("CorvaneBase(*_args, **_kwargs)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(base_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(base_dealloc)},
    // The collector's own allocation, which puts the collector's header before the instance and
    // starts tracking it (what a type with Py_TPFLAGS_HAVE_GC would inherit anyway).
    {Py_tp_alloc, reinterpret_cast<void*>(PyType_GenericAlloc)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_traverse, reinterpret_cast<void*>(base_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(base_clear)},
    {Py_tp_methods, base_methods},
    {Py_tp_getset, base_getset},
    {0, nullptr},
};

PyType_Spec base_spec = {"corvane.CorvaneBase", sizeof(BaseObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, base_slots};

}  // namespace

PyTypeObject* make_base_type(PyObject* module) noexcept {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &base_spec, nullptr));
}

}  // namespace corvane
