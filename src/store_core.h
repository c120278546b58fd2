// The Python-free bookkeeping of an instance store: validation states, dependency edges,
// invalidation, the per-thread call stacks and the non-blocking use guard. Everything here works
// on integer key ids, so it can be unit-tested (and run under ThreadSanitizer) without an interpreter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

namespace corvane {

// Reads of private state that only the unit tests make (defined beside them, in tests/cpp).
struct CoreProbe;

// Ids are dense and below 2**32 - 1 (the registry refuses more keys than that).
using KeyId = std::uint32_t;

enum class ValidationState : std::uint8_t { Valid = 0, Invalid = 1, PermanentlyInvalid = 2 };

const char* state_text(ValidationState s) noexcept;

struct CallFrame {
  KeyId key_id;
  bool track_runtime_dependencies;
  // Set while the call runs when something it may have read changed, or may have been stale
  // when read: an invalidation reached its key (an update or a clear of something it depends on,
  // or a call it depends on settling while one of that call's own dependencies was invalid, even
  // when nothing changed meanwhile), the key's own value was written, or every value was
  // cleared. Its result is then returned to its caller but never kept: its inputs no longer give
  // it, or the store judged one of them invalid. Computing it once more is the price.
  bool overtaken = false;
  // Names this very call among the store's running calls, so that its finishing step settles
  // and pops its own frame even where it is not the thread's innermost one (calls of greenlets
  // that share a thread interleave on its stack). Given by push_call.
  std::uint32_t serial = 0;
  // The execution context (for example a greenlet's) the call runs in; a call made in the same
  // context has it for its caller. 0 where the caller does not tell them apart.
  std::uintptr_t context = 0;
};

// One word guarding a store: 0 free, n > 0 shared by n users, kExclusive (or, for a moment, a
// little above it) held exclusively; beside the users, the count of exclusive requests that wait,
// in units of kWaitingWriter. The requests here never wait themselves: a refused request reports
// false, and the caller decides whether to wait (with the interpreter released) and try again.
//
// Writers go first: while an exclusive request waits, a new shared request is refused
// (try_acquire_shared), so that a stream of readers cannot keep the word shared for good; one
// from a thread that already shares the word (a nested read) is not made to wait for a writer
// that waits for that very thread (try_acquire_shared_beside_waiters).
//
// With `Concurrent` a shared use is one atomic increment, and its release one decrement: an
// increment that finds the word exclusively held, or a writer waiting, is undone at once, and
// since exclusive use sits far below zero, such a passing increment can never make the word look
// free. Exclusive use is taken by compare-and-swap from a word with no users, and given back by
// subtracting kExclusive, which leaves the increments of refused readers still in flight to be
// undone by them. Acquire ordering on every successful request, release ordering on every
// release. Without `Concurrent`, every use is assumed to be serialised by an outer lock (the
// interpreter lock of a default build), so plain loads and stores suffice.
template <bool Concurrent = true>
class BasicUseGuard {
 public:
  static constexpr std::intptr_t kExclusive = INTPTR_MIN / 2;
  static constexpr std::intptr_t kWaitingWriter = std::intptr_t{1} << 40;
  static constexpr std::intptr_t kUserMask = kWaitingWriter - 1;

  // Refused while the word is held exclusively or a writer waits.
  bool try_acquire_shared() noexcept { return add_reader(kWaitingWriter); }
  // Refused only while the word is held exclusively.
  bool try_acquire_shared_beside_waiters() noexcept { return add_reader(INTPTR_MAX); }
  void release_shared() noexcept {
    if constexpr (Concurrent) {
      word_.fetch_sub(1, std::memory_order_release);
    } else {
      word_.store(word_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
  }
  // Only from a free word with no writer waiting.
  bool try_acquire_exclusive() noexcept {
    if constexpr (Concurrent) {
      std::intptr_t expected = 0;
      return word_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                           std::memory_order_relaxed);
    } else {
      if (word_.load(std::memory_order_relaxed) != 0) return false;
      word_.store(kExclusive, std::memory_order_relaxed);
      return true;
    }
  }
  // An exclusive request that waits is counted from its first refusal until it is granted
  // (try_acquire_exclusive_as_waiter, which takes the count back) or given up (stop_waiting).
  void start_waiting() noexcept { add(kWaitingWriter, std::memory_order_relaxed); }
  void stop_waiting() noexcept { add(-kWaitingWriter, std::memory_order_relaxed); }
  bool try_acquire_exclusive_as_waiter() noexcept {
    std::intptr_t cur = word_.load(std::memory_order_relaxed);
    if (cur < 0 || (cur & kUserMask) != 0) return false;
    if constexpr (Concurrent) {
      return word_.compare_exchange_strong(cur, cur - kWaitingWriter + kExclusive, std::memory_order_acquire,
                                           std::memory_order_relaxed);
    } else {
      word_.store(cur - kWaitingWriter + kExclusive, std::memory_order_relaxed);
      return true;
    }
  }
  // Without `Concurrent` only: whether a read that runs no Python code, and so cannot be met by
  // any other use before it ends, may go on now without taking a use (the word is not
  // exclusively held).
  bool readable_without_a_use() const noexcept {
    static_assert(!Concurrent, "threads that truly run at once must take a shared use");
    return word_.load(std::memory_order_relaxed) >= 0;
  }
  // From the one shared use there is to exclusive use, in one step (ahead of any waiting writer,
  // which waits for this very use to end); false while others share.
  bool try_upgrade() noexcept {
    std::intptr_t cur = word_.load(std::memory_order_relaxed);
    if (cur < 0 || (cur & kUserMask) != 1) return false;
    if constexpr (Concurrent) {
      return word_.compare_exchange_strong(cur, cur - 1 + kExclusive, std::memory_order_acquire,
                                           std::memory_order_relaxed);
    } else {
      word_.store(cur - 1 + kExclusive, std::memory_order_relaxed);
      return true;
    }
  }
  void release_exclusive() noexcept { add(-kExclusive, std::memory_order_release); }
  // From exclusive use back to one shared use, in one step: the way back of a try_upgrade.
  void downgrade() noexcept { add(1 - kExclusive, std::memory_order_release); }
  // Sets the word outright, for a process forked while other threads held it or waited for it:
  // those threads do not exist in the child, so only the uses and waits of the thread that
  // forked stay (`shared` uses or exclusive use, and `waiting` requests). The caller makes sure
  // that no other thread requests or releases meanwhile.
  void reset_after_fork(bool exclusive, std::intptr_t shared, std::intptr_t waiting = 0) noexcept {
    word_.store((exclusive ? kExclusive : shared) + waiting * kWaitingWriter, std::memory_order_release);
  }

 private:
  friend struct CoreProbe;
  // A reader comes in unless the word is held exclusively or is at least `limit`.
  bool add_reader(std::intptr_t limit) noexcept {
    if constexpr (Concurrent) {
      const std::intptr_t before = word_.fetch_add(1, std::memory_order_acquire);
      if (before >= 0 && before < limit) return true;
      word_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    } else {
      const std::intptr_t cur = word_.load(std::memory_order_relaxed);
      if (cur < 0 || cur >= limit) return false;
      word_.store(cur + 1, std::memory_order_relaxed);
      return true;
    }
  }
  void add(std::intptr_t delta, std::memory_order order) noexcept {
    if constexpr (Concurrent) {
      word_.fetch_add(delta, order);
    } else {
      word_.store(word_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
  }
  std::atomic<std::intptr_t> word_{0};
};

// Where the core's memory comes from: `allocate` throws std::bad_alloc, `release` takes what
// `allocate` gave (or nullptr), and `reallocate` moves a block of trivially copyable contents to
// one of a new size (keeping the old one and throwing std::bad_alloc when it cannot).
// NewAllocator is C++'s own, which the unit tests count and fail; the module passes the
// interpreter's, so that its memory tools see the store and its freed memory is reused like the
// interpreter's own.
struct NewAllocator {
  static void* allocate(std::size_t bytes) { return ::operator new(bytes); }
  static void release(void* p) noexcept { ::operator delete(p); }
  static void* reallocate(void* p, std::size_t old_bytes, std::size_t bytes) {
    void* fresh = ::operator new(bytes);
    if (old_bytes != 0) std::memcpy(fresh, p, old_bytes < bytes ? old_bytes : bytes);
    ::operator delete(p);
    return fresh;
  }
};

// A record with nothing beside the core's own bookkeeping (the unit tests).
struct NoPayload {};

// The callback of a change that nobody outside the store needs to hear of.
struct NoChange {
  void operator()(KeyId) const noexcept {}
};

// A list of ids the core keeps, valid until the core next changes.
struct IdSpan {
  const KeyId* first = nullptr;
  std::size_t count = 0;
  const KeyId* begin() const noexcept { return first; }
  const KeyId* end() const noexcept { return first + count; }
  std::size_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
};

// States, edges and call stacks of one store. Not thread-safe by itself: every member is called
// with the store's guard held (shared for const members, exclusive otherwise).
//
// One array of records, indexed by key id (ids are dense and never reused): the caller's
// `Payload` (trivially copyable; the core only moves it when the array grows) with the key's
// flags byte and the index of its edge lists. Only keys in some edge have such lists, each a
// short array of ids (two of them inline): its dependencies, so that "is this edge there" reads
// the caller's own list, and its dependents, which drive invalidation. The per-thread call
// stacks exist only while calls run, and a walk's scratch lists only for graphs too large for
// room on the machine stack. Every array grows geometrically through `Alloc`.
//
// Failure: a member that throws (std::bad_alloc, the only exception here) leaves every state,
// node, edge and call frame as it was. Each one makes all the room it needs first and changes the
// store only once nothing can fail any more; the room itself (capacities, an edge list with no
// ids yet) may have grown, which no reader can tell from before.
template <typename Payload, typename Alloc = NewAllocator>
class BasicStoreCore {
  static_assert(std::is_trivially_copyable_v<Payload>, "records are moved by copying their bytes");

 public:
  struct Record {
    [[no_unique_address]] Payload payload;
    // Where the key's edge lists are; 0 for a key in no edge. With the few edges of a small
    // store (see kSmallEdges), its two ranges in the pair lists: the start and length of its
    // dependencies and then of its dependents, a byte each; else 1 + index into links_.
    std::uint32_t link;
    std::uint8_t flags;
  };

  BasicStoreCore() = default;
  BasicStoreCore(const BasicStoreCore&) = delete;
  BasicStoreCore& operator=(const BasicStoreCore&) = delete;
  ~BasicStoreCore() {
    if (big_edges_) {
      for (std::uint32_t i = 0; i < link_count_; ++i) release_lists(links_[i]);
      Alloc::release(links_);
    } else {
      Alloc::release(pairs_);
    }
    for (std::uint32_t i = 0; i < stack_count_; ++i) {
      if (stacks_[i].log) Alloc::release(stacks_[i].frames.heap);
    }
    Alloc::release(stacks_);
    Alloc::release(records_);
    Alloc::release(scratch_);
    Alloc::release(free_ids_);
  }

  // Room for ids below `count`, without making them.
  void reserve_ids(std::size_t count) {
    if (count > record_cap_) grow_records(count);
  }
  // Ids are below 2**32 - 1, and so are the counts of states and nodes.
  static constexpr std::size_t kMaxIds = UINT32_MAX - 1;
  // Makes ids up to and including `id` (a new record: payload zeroed, no state, no edges).
  void ensure_id(KeyId id) {
    if (id < record_count_) {
      if (records_[id].flags & kFree) [[unlikely]] reclaim(id);
      return;
    }
    const std::size_t count = static_cast<std::size_t>(id) + 1;
    reserve_ids(count);
    for (std::size_t i = record_count_; i < count; ++i) new (&records_[i]) Record{Payload{}, 0, kNoState};
    record_count_ = static_cast<std::uint32_t>(count);
  }
  // One past the highest id in use: ids below it are in use or forgotten (see forget_keys).
  std::size_t id_count() const noexcept { return record_count_; }
  // The id the next new key takes: the lowest forgotten one, else id_count().
  KeyId next_new_id() const noexcept {
    return free_count_ != 0 ? free_ids_[free_count_ - 1] : static_cast<KeyId>(record_count_);
  }
  // Whether `id` names a key (one below id_count() may have been forgotten).
  bool is_live(KeyId id) const noexcept { return id < record_count_ && !(records_[id].flags & kFree); }
  std::size_t live_count() const noexcept { return record_count_ - free_count_; }

  // Forgets the keys that nothing refers to any more: keys that are Invalid or have no state
  // (never Valid or PermanentlyInvalid), whose call runs
  // on no stack, that `may_forget(id)` accepts (the caller's own conditions: no value, no edge
  // with another store), and all of whose dependents are forgotten too (so that no key that stays
  // depends on one that goes). Their edges go with them (a key that stays loses them from its
  // dependents), `forgotten(id, payload)` is told of each and empties its payload, and their ids are
  // given out again to new keys, lowest first; the room of the records, links and walk lists
  // shrinks to what stays. Returns how many went. May throw std::bad_alloc before changing
  // anything.
  template <typename MayForget, typename Forgotten>
  std::size_t forget_keys(MayForget may_forget, Forgotten forgotten);
  // Whether forget_keys could find a key to forget (a key not Valid that `may_forget` accepts;
  // whether its dependents and calls let it go is not looked at): a scan of the flags alone.
  template <typename MayForget>
  bool any_forgettable(MayForget may_forget) const noexcept {
    constexpr auto valid = static_cast<std::uint8_t>(ValidationState::Valid);
    constexpr auto permanent = static_cast<std::uint8_t>(ValidationState::PermanentlyInvalid);
    for (std::size_t id = 0; id < record_count_; ++id) {
      const std::uint8_t f = records_[id].flags;
      const std::uint8_t s = f & kStateMask;
      if ((f & kFree) || s == valid || s == permanent) continue;
      if (may_forget(static_cast<KeyId>(id))) return true;
    }
    return false;
  }
  // The record of an existing id, and whether a record's state is Valid.
  const Record& record(KeyId id) const noexcept { return records_[id]; }
  static bool is_valid(const Record& r) noexcept {
    return (r.flags & kStateMask) == static_cast<std::uint8_t>(ValidationState::Valid);
  }
  Payload& payload(KeyId id) noexcept { return records_[id].payload; }
  const Payload& payload(KeyId id) const noexcept { return records_[id].payload; }

  ValidationState state_of(KeyId id) const noexcept {
    if (id >= record_count_) return ValidationState::PermanentlyInvalid;
    std::uint8_t s = records_[id].flags & kStateMask;
    // A key without a state reads as permanently invalid.
    return s == kNoState ? ValidationState::PermanentlyInvalid : static_cast<ValidationState>(s);
  }
  bool has_state(KeyId id) const noexcept {
    return id < record_count_ && (records_[id].flags & kStateMask) != kNoState;
  }
  bool is_node(KeyId id) const noexcept { return id < record_count_ && (records_[id].flags & kNode) != 0; }

  void register_key(KeyId id, const KeyId* declared, std::size_t declared_count) {
    // Declared edges are added on the first registration only.
    if (has_state(id)) return;
    KeyId top = id;
    for (std::size_t i = 0; i < declared_count; ++i) top = declared[i] > top ? declared[i] : top;
    ensure_id(top);
    if (declared_count != 0) add_declared_edges(id, declared, declared_count);
    // Nothing below can fail.
    set_state(id, ValidationState::Invalid);
    mark_node(id);
    for (std::size_t i = 0; i < declared_count; ++i) mark_node(declared[i]);
  }

  void record_runtime_dependency(KeyId caller, KeyId callee) {
    if (has_edge(callee, caller)) return;
    // Room first: the records, both keys' links (at most two new ones), then one more id in the
    // callee's dependents and in the caller's dependencies.
    ensure_id(caller > callee ? caller : callee);
    reserve_edges(caller, &callee, 1);
    // Nothing below can fail.
    push_edge(callee, caller);
    mark_node(caller);
    mark_node(callee);
  }

  // A key as a store that travelled had it: `s` as its state (or, without one, only its record).
  void restore_key(KeyId id, std::optional<ValidationState> s) {
    ensure_id(id);
    if (!s) return;
    set_state(id, *s);
    mark_node(id);
  }
  void set_permanently_invalid(KeyId id) {
    ensure_id(id);
    set_state(id, ValidationState::PermanentlyInvalid);
  }
  void revalidate(KeyId id) noexcept {
    if (has_state(id) && state_of(id) == ValidationState::Invalid) set_state(id, ValidationState::Valid);
  }
  // Every Valid key reachable from `id` (itself included) becomes Invalid, and every running
  // call of a key it reaches is overtaken.
  // `changed(k)` (noexcept) is told of every key that this turns from Valid to Invalid.
  void invalidate_from(KeyId id) { invalidate_from(id, nullptr, 0); }
  template <typename Changed = NoChange>
  void invalidate_from(KeyId id, Changed changed) {
    invalidate_from(id, nullptr, 0, changed);
  }
  // The same, except that the `kept` keys keep their states (their running calls are still
  // overtaken): a load that enters several values invalidates what was computed from each of
  // them, but not the other values it enters.
  template <typename Changed = NoChange>
  void invalidate_from(KeyId id, const KeyId* kept, std::size_t kept_count, Changed changed = {}) {
    walk_dependents(
        id,
        [this, kept, kept_count, &changed](KeyId k) noexcept {
          if (!has_state(k) || state_of(k) != ValidationState::Valid) return;
          for (std::size_t i = 0; i < kept_count; ++i) {
            if (kept[i] == k) return;
          }
          set_state(k, ValidationState::Invalid);
          changed(k);
        },
        [this]() noexcept { overtake_marked(); });
  }

  // A walk of one change that reaches other stores too (see the store's edges with other
  // stores): as invalidate_from, but it leaves a mark on every key it reaches, enters no key that
  // an earlier walk of the same change marked, and tells `reached_key(k)` (noexcept) of every key
  // it marks, so that the change goes on from each, and a change that comes back here ends. The
  // marks stay until clear_reached. `start` itself is not walked when marked already.
  template <typename ReachedKey>
  void invalidate_marking(KeyId start, const KeyId* kept, std::size_t kept_count, ReachedKey reached_key) {
    if (start < record_count_ && (records_[start].flags & kReached)) return;
    walk_dependents(
        start,
        [this, kept, kept_count, &reached_key](KeyId k) noexcept {
          if (k < record_count_) records_[k].flags |= kReached;
          reached_key(k);
          if (!has_state(k) || state_of(k) != ValidationState::Valid) return;
          for (std::size_t i = 0; i < kept_count; ++i) {
            if (kept[i] == k) return;
          }
          set_state(k, ValidationState::Invalid);
        },
        [this]() noexcept { overtake_marked(); },
        [this](KeyId m) noexcept { return !(records_[m].flags & kReached); });
  }
  // Room for a walk over every key, so that one made after it cannot fail.
  void reserve_walk_room() { reserve_walk(); }
  bool is_reached(KeyId id) const noexcept { return id < record_count_ && (records_[id].flags & kReached); }
  void mark_reached(KeyId id) noexcept {
    if (id < record_count_) records_[id].flags |= kReached;
  }
  void clear_reached(KeyId id) noexcept {
    if (id < record_count_) records_[id].flags &= static_cast<std::uint8_t>(~kReached);
  }

  // `outside` is the worst state among the keys of other stores that the computation read (as
  // each was when it was read): they count as dependencies of the key. `walk(id)` (noexcept, its
  // room made beforehand), where given, invalidates what depends on a key that ends invalid in
  // place of the core's own walk (a store with edges to other stores walks so that the change
  // goes on there too).
  template <typename Walk = std::nullptr_t>
  void settle_after_compute(KeyId id, bool use_cache, ValidationState outside = ValidationState::Valid,
                            Walk walk = nullptr) {
    ensure_id(id);
    // Decide from the dependencies first, reading the key's own state (it may depend on itself)
    // as it will be once a key computed without the cache is final; then make the room the
    // decision needs, and only then change anything.
    enum class Outcome { Revalidate, Final, InvalidateDependents } outcome =
        outside == ValidationState::PermanentlyInvalid ? Outcome::Final
        : outside == ValidationState::Invalid          ? Outcome::InvalidateDependents
                                                       : Outcome::Revalidate;
    for (KeyId d : dependencies_of(id)) {
      if (outcome == Outcome::Final) break;
      ValidationState s = d == id && !use_cache ? ValidationState::PermanentlyInvalid : state_of(d);
      if (s == ValidationState::PermanentlyInvalid) {
        outcome = Outcome::Final;
        break;
      }
      if (s == ValidationState::Invalid) outcome = Outcome::InvalidateDependents;
    }
    if (outcome == Outcome::InvalidateDependents) reserve_walk();
    // Nothing below can fail.
    if (!use_cache) set_state(id, ValidationState::PermanentlyInvalid);
    switch (outcome) {
      case Outcome::Final:
        set_state(id, ValidationState::PermanentlyInvalid);
        break;
      case Outcome::InvalidateDependents:
        if constexpr (std::is_same_v<Walk, std::nullptr_t>) {
          invalidate_from(id);
        } else {
          walk(id);
        }
        break;
      case Outcome::Revalidate:
        revalidate(id);
        break;
    }
  }
  // After the computation of the call `serial` of the thread returned: an overtaken call leaves
  // the key's state as it is (final when computed without the cache), any other call settles.
  // True when the result is to be stored, which the caller does before popping the frame.
  template <typename Walk = std::nullptr_t>
  bool settle_frame(std::uintptr_t thread, std::uint32_t serial, KeyId id, bool use_cache,
                    ValidationState outside = ValidationState::Valid, Walk walk = nullptr) {
    if (frame_overtaken(thread, serial)) {
      if (!use_cache) set_permanently_invalid(id);
      return false;
    }
    settle_after_compute(id, use_cache, outside, walk);
    return state_of(id) == ValidationState::Valid;
  }
  // The same for the thread's innermost call.
  bool settle_call(std::uintptr_t thread, KeyId id, bool use_cache) {
    std::optional<CallFrame> top = current_call(thread);
    return settle_frame(thread, top ? top->serial : 0, id, use_cache);
  }
  // Every Valid state becomes Invalid (each told to `changed`), and every running call is
  // overtaken; nothing else changes.
  template <typename Changed = NoChange>
  void invalidate_all_valid(Changed changed = {}) noexcept {
    for (std::uint32_t s = 0; s < stack_count_; ++s) {
      ThreadStack& st = stacks_[s];
      CallFrame* f = frames_of(st);
      for (std::uint32_t i = 0; i < st.n; ++i) f[i].overtaken = true;
    }
    constexpr auto valid = static_cast<std::uint8_t>(ValidationState::Valid);
    constexpr auto invalid = static_cast<std::uint8_t>(ValidationState::Invalid);
    for (std::size_t i = 0; i < record_count_; ++i) {
      std::uint8_t& f = records_[i].flags;
      if ((f & kStateMask) != valid) continue;
      f = static_cast<std::uint8_t>((f & ~kStateMask) | invalid);
      changed(static_cast<KeyId>(i));
    }
  }

  // Whether `dependent` depends on `dependency`: a look along the dependent's own dependencies,
  // from where the last look that found one ended (a caller computed again usually asks for its
  // dependencies in the order it first recorded them).
  bool has_edge(KeyId dependency, KeyId dependent) const noexcept {
    if (!big_edges_) {
      for (KeyId d : dependencies_of(dependent)) {
        if (d == dependency) return true;
      }
      return false;
    }
    const Link* l = link_if(dependent);
    if (l == nullptr || link_if(dependency) == nullptr) return false;
    const std::uint32_t w = l->n_deps, n = count_of(w);
    if (!(w & kCursor)) {
      const KeyId* ids = ids_of(l->deps, w);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (ids[i] == dependency) return true;
      }
      return false;
    }
    const KeyId* ids = l->deps.heap + 1;
    // The position is only a hint: readers sharing the store may move it at once.
    std::atomic_ref<std::uint32_t> cursor(l->deps.heap[0]);
    std::uint32_t from = cursor.load(std::memory_order_relaxed);
    if (from >= n) from = 0;
    for (std::uint32_t i = from; i < n; ++i) {
      if (ids[i] == dependency) {
        cursor.store(i + 1, std::memory_order_relaxed);
        return true;
      }
    }
    for (std::uint32_t i = 0; i < from; ++i) {
      if (ids[i] == dependency) {
        cursor.store(i + 1, std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }
  bool no_calls_running() const noexcept { return stack_count_ == 0; }
  // Whether a hit of `id` in this thread's `context` leaves no edge to record: no call of the
  // thread runs, or its caller (see current_call) does not track, or already depends on `id`.
  bool hit_needs_no_edge(KeyId id, std::uintptr_t thread, std::uintptr_t context = 0) const noexcept {
    if (stack_count_ == 0) return true;
    const ThreadStack* st = stack_of(thread);
    if (st == nullptr) return true;
    const CallFrame& caller = *caller_in(*st, context);
    return !caller.track_runtime_dependencies || has_edge(id, caller.key_id);
  }
  // The dependents of a key, and its dependencies (empty for a key in no edge).
  IdSpan dependents_of(KeyId id) const noexcept {
    if (!big_edges_) {
      if (id >= record_count_) return IdSpan{};
      const std::uint32_t w = records_[id].link;
      return IdSpan{pairs_ + link_cap_ + ((w >> 16) & 0xff), w >> 24};
    }
    const Link* l = link_if(id);
    return l == nullptr ? IdSpan{} : IdSpan{ids_of(l->dependents, l->n_dependents), count_of(l->n_dependents)};
  }
  IdSpan dependencies_of(KeyId id) const noexcept {
    if (!big_edges_) {
      if (id >= record_count_) return IdSpan{};
      const std::uint32_t w = records_[id].link;
      return IdSpan{pairs_ + (w & 0xff), (w >> 8) & 0xff};
    }
    const Link* l = link_if(id);
    return l == nullptr ? IdSpan{} : IdSpan{ids_of(l->deps, l->n_deps), count_of(l->n_deps)};
  }
  // Kept for the walks' reservations; the unit tests compare them with their model.
  std::size_t state_count() const noexcept { return state_count_; }
  std::size_t node_count() const noexcept { return node_count_; }

  // Call stacks, one per thread with a call running; `thread` is any value unique among live
  // threads. Returns the frame's serial, which names it until it is popped.
  std::uint32_t push_call(std::uintptr_t thread, CallFrame frame) {
    ThreadStack* st = stack_of(thread);
    if (st != nullptr) {
      if (st->n == frame_room(st->log)) grow_frames(*st);
    } else if (stack_count_ == stack_cap_) {
      grow_stacks();
    }
    // Nothing below can fail. Serials wrap after 2**32 calls, far more than can run at once.
    frame.serial = ++next_serial_;
    if (st != nullptr) {
      frames_of(*st)[st->n++] = frame;
      return frame.serial;
    }
    ThreadStack& fresh = stacks_[stack_count_++];
    fresh.thread = thread;
    fresh.n = 1;
    fresh.log = 0;
    fresh.frames.inline_frames[0] = frame;
    return frame.serial;
  }
  // The call that a cached call made now on this thread, in `context`, is made from: the
  // innermost running call of the same context, or where none has it (the context changed
  // inside a call, as in Context.run), the thread's innermost call.
  std::optional<CallFrame> current_call(std::uintptr_t thread, std::uintptr_t context = 0) const noexcept {
    const ThreadStack* st = stack_of(thread);
    if (st == nullptr) return std::nullopt;
    return *caller_in(*st, context);
  }
  // Pops the thread's innermost frame.
  void pop_call(std::uintptr_t thread) noexcept {
    ThreadStack* st = stack_of(thread);
    if (st == nullptr) return;
    if (--st->n == 0) remove_stack(st);
  }
  // Takes the frame `serial` off the thread's stack, wherever it is (the finishing step of a call
  // that is not the innermost one, or a call that ended without its finishing step); nothing
  // when there is none.
  void drop_frame(std::uintptr_t thread, std::uint32_t serial) noexcept {
    ThreadStack* st = stack_of(thread);
    if (st == nullptr) return;
    CallFrame* f = frames_of(*st);
    if (f[st->n - 1].serial == serial) {  // the innermost call, as calls nest
      if (--st->n == 0) remove_stack(st);
      return;
    }
    for (std::uint32_t i = st->n - 1; i-- > 0;) {
      if (f[i].serial != serial) continue;
      std::memmove(f + i, f + i + 1, (st->n - i - 1) * sizeof(CallFrame));
      if (--st->n == 0) remove_stack(st);
      return;
    }
  }
  // Empties every thread's stack but `thread`'s (after a fork, the only thread left).
  void keep_only_stack_of(std::uintptr_t thread) noexcept {
    for (std::uint32_t i = stack_count_; i-- > 0;) {
      if (stacks_[i].thread != thread) remove_stack(&stacks_[i]);
    }
  }
  // Whether the thread's innermost call was overtaken (false without one).
  bool overtaken(std::uintptr_t thread) const noexcept {
    const ThreadStack* st = stack_of(thread);
    return st != nullptr && frames_of(*st)[st->n - 1].overtaken;
  }
  // Whether the call `serial` of the thread was overtaken (false without it).
  bool frame_overtaken(std::uintptr_t thread, std::uint32_t serial) const noexcept {
    const ThreadStack* st = stack_of(thread);
    if (st == nullptr) return false;
    const CallFrame* f = frames_of(*st);
    for (std::uint32_t i = st->n; i-- > 0;) {
      if (f[i].serial == serial) return f[i].overtaken;
    }
    return false;
  }

 private:
  friend struct CoreProbe;

  // Layout of one flags byte.
  static constexpr std::uint8_t kStateMask = 0x03;  // ValidationState, or kNoState
  static constexpr std::uint8_t kNoState = 0x03;
  static constexpr std::uint8_t kNode = 0x04;     // the id is a node of the dependents graph
  static constexpr std::uint8_t kVisited = 0x08;  // scratch mark of walk_dependents
  static constexpr std::uint8_t kReached = 0x10;  // reached by the change in progress (see invalidate_marking)
  static constexpr std::uint8_t kFree = 0x20;     // a forgotten id, waiting to be given out again
  // A store of at most this many keys gives back the room of its call stacks between calls.
  static constexpr std::size_t kFewRecords = 16;
  // A store of at most this many keys keeps at most this many edges in its pair lists (each
  // range's start and length fit in a byte); one more of either, and its edges go to links.
  static constexpr std::size_t kSmallIds = 64;
  static constexpr std::size_t kSmallEdges = 64;
  // A walk over at most this many keys keeps its lists on the machine stack.
  static constexpr std::size_t kSmallWalk = 64;

  // Room for a list of ids: two inline, or a block of the allocator's. The list's count word
  // says which: kOnHeap set for a block, the count of ids below it and kCursor. A block holds
  // nothing but ids, so that a list of three or four takes the allocator's smallest block: its
  // room is implied by the count (at least 4, else the power of two at or above it; a list that
  // lost ids may have more room than that, never less). A list of dependencies given a block of
  // 8 ids or more keeps the position has_edge starts from ahead of its ids (kCursor): where a
  // list is short, a look along all of it costs as little.
  union IdRoom {
    KeyId inline_ids[2];
    KeyId* heap;
  };
  static constexpr std::uint32_t kOnHeap = 0x80000000u;
  static constexpr std::uint32_t kCursor = 0x40000000u;
  static constexpr std::size_t kFirstBlock = 4;
  static constexpr std::size_t kCursorFrom = 8;
  struct Link {
    std::uint32_t n_deps, n_dependents;  // count words
    IdRoom deps, dependents;
  };
  union FrameRoom {
    CallFrame inline_frames[2];
    CallFrame* heap;
  };
  struct ThreadStack {
    std::uintptr_t thread;
    std::uint32_t n;    // never 0: an emptied stack is taken away
    std::uint32_t log;  // as for IdRoom
    FrameRoom frames;
  };

  template <typename T>
  static T* allocate_array(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(Alloc::allocate(n * sizeof(T)));
  }
  // The capacity after `cap` when `need` is wanted: half as much again, at least `first`.
  static std::size_t grown(std::size_t cap, std::size_t need, std::size_t first) noexcept {
    std::size_t c = cap == 0 ? first : cap + cap / 2;
    return c < need ? need : c;
  }
  static std::uint32_t count_of(std::uint32_t word) noexcept { return word & ~(kOnHeap | kCursor); }
  static KeyId* ids_of(IdRoom& r, std::uint32_t word) noexcept {
    return (word & kOnHeap) ? r.heap + ((word & kCursor) ? 1 : 0) : r.inline_ids;
  }
  static const KeyId* ids_of(const IdRoom& r, std::uint32_t word) noexcept {
    return (word & kOnHeap) ? r.heap + ((word & kCursor) ? 1 : 0) : r.inline_ids;
  }
  // The room a list of `n` ids is given in a block.
  static std::size_t block_room(std::size_t n) noexcept {
    std::size_t cap = kFirstBlock;
    while (cap < n) cap *= 2;
    return cap;
  }
  static std::size_t id_room(std::uint32_t word) noexcept { return (word & kOnHeap) ? block_room(count_of(word)) : 2; }
  // Needs the room (reserve_ids_in).
  static void push_id(IdRoom& r, std::uint32_t& word, KeyId id) noexcept {
    ids_of(r, word)[count_of(word)] = id;
    ++word;
  }
  static CallFrame* frames_of(ThreadStack& st) noexcept { return st.log ? st.frames.heap : st.frames.inline_frames; }
  static const CallFrame* frames_of(const ThreadStack& st) noexcept {
    return st.log ? st.frames.heap : st.frames.inline_frames;
  }
  static std::size_t frame_room(std::uint32_t log) noexcept { return log ? std::size_t{1} << log : 2; }

  void grow_records(std::size_t need) {
    if (need > kMaxIds) throw std::bad_alloc();
    // Two at a time while the store is small (many instances have a few keys each, and a few
    // records fewer is much of such a store), half as much again after that.
    std::size_t cap = record_cap_ < kFewRecords ? record_cap_ + 2 : grown(record_cap_, need, 5);
    if (record_cap_ == 0) cap = 5;
    if (cap < need) cap = need;
    if (cap > kMaxIds) cap = kMaxIds;
    // In place where the allocator can (a large block is remapped, not copied).
    records_ = static_cast<Record*>(
        Alloc::reallocate(records_, std::size_t{record_count_} * sizeof(Record), cap * sizeof(Record)));
    record_cap_ = static_cast<std::uint32_t>(cap);
  }
  // Room for `extra` more ids in a list; the ids may move to a bigger block, unchanged. A list
  // of dependencies (`cursor`) keeps has_edge's position in a block of kCursorFrom ids or more.
  static void reserve_ids_in(IdRoom& r, std::uint32_t& word, std::size_t extra, bool cursor) {
    const std::size_t n = count_of(word), need = n + extra;
    if (need <= id_room(word)) return;
    if (need >= kCursor) throw std::bad_alloc();
    const std::size_t cap = block_room(need);
    const bool with_cursor = cursor && cap >= kCursorFrom;
    KeyId* fresh = allocate_array<KeyId>(cap + (with_cursor ? 1 : 0));
    KeyId* to = fresh;
    if (with_cursor) *to++ = 0;
    std::memcpy(to, ids_of(r, word), n * sizeof(KeyId));
    if (word & kOnHeap) Alloc::release(r.heap);
    r.heap = fresh;
    word = static_cast<std::uint32_t>(n) | kOnHeap | (with_cursor ? kCursor : 0);
  }
  static void release_lists(Link& l) noexcept {
    if (l.n_deps & kOnHeap) Alloc::release(l.deps.heap);
    if (l.n_dependents & kOnHeap) Alloc::release(l.dependents.heap);
  }
  // Room in the pair lists for `need` edges: the lists grow to that, by two.
  void reserve_pairs(std::size_t need) {
    if (need <= link_cap_) return;
    const std::size_t cap = (need + 1) & ~std::size_t{1};
    KeyId* fresh = allocate_array<KeyId>(2 * cap);
    if (link_count_ != 0) {
      std::memcpy(fresh, pairs_, link_count_ * sizeof(KeyId));
      std::memcpy(fresh + cap, pairs_ + link_cap_, link_count_ * sizeof(KeyId));
    }
    Alloc::release(pairs_);
    pairs_ = fresh;
    link_cap_ = static_cast<std::uint32_t>(cap);
  }
  // The pair lists become links, one per key in an edge, each with its lists in the same order.
  // std::bad_alloc changes nothing.
  void make_big_edges() {
    std::uint32_t linked = 0;
    for (std::uint32_t k = 0; k < record_count_; ++k) linked += records_[k].link != 0;
    Link* fresh = linked == 0 ? nullptr : allocate_array<Link>(linked);
    std::uint32_t made = 0;
    try {
      for (std::uint32_t k = 0; k < record_count_; ++k) {
        if (records_[k].link == 0) continue;
        Link& l = fresh[made];
        l = Link{0, 0, {}, {}};
        ++made;
        const IdSpan deps = dependencies_of(k), dependents = dependents_of(k);
        reserve_ids_in(l.deps, l.n_deps, deps.size(), true);
        reserve_ids_in(l.dependents, l.n_dependents, dependents.size(), false);
        for (KeyId d : deps) push_id(l.deps, l.n_deps, d);
        for (KeyId d : dependents) push_id(l.dependents, l.n_dependents, d);
      }
    } catch (...) {
      for (std::uint32_t i = 0; i < made; ++i) release_lists(fresh[i]);
      Alloc::release(fresh);
      throw;
    }
    // Nothing below can fail.
    made = 0;
    for (std::uint32_t k = 0; k < record_count_; ++k) {
      if (records_[k].link != 0) records_[k].link = ++made;
    }
    Alloc::release(pairs_);
    links_ = fresh;
    link_count_ = link_cap_ = linked;
    big_edges_ = true;
  }
  const Link* link_if(KeyId id) const noexcept {
    if (id >= record_count_ || records_[id].link == 0) return nullptr;
    return &links_[records_[id].link - 1];
  }
  // Room for `extra` more links, so that link_for cannot fail (nor move the links) for that many.
  void reserve_links(std::size_t extra) {
    if (link_count_ + extra <= link_cap_) return;
    const std::size_t cap = grown(link_cap_, link_count_ + extra, 2);
    if (cap >= UINT32_MAX || cap > SIZE_MAX / sizeof(Link)) throw std::bad_alloc();
    // In place where the allocator can, as the records.
    links_ = static_cast<Link*>(
        Alloc::reallocate(links_, std::size_t{link_count_} * sizeof(Link), cap * sizeof(Link)));
    link_cap_ = static_cast<std::uint32_t>(cap);
  }
  // The key's link, made (with empty lists) when it has none; needs the room of reserve_links.
  Link& link_for(KeyId id) noexcept {
    std::uint32_t& l = records_[id].link;
    if (l == 0) {
      new (&links_[link_count_]) Link{0, 0, {}, {}};
      l = ++link_count_;
    }
    return links_[l - 1];
  }
  void grow_frames(ThreadStack& st) {
    const std::uint32_t new_log = st.log ? st.log + 1 : 2;
    CallFrame* fresh = allocate_array<CallFrame>(std::size_t{1} << new_log);
    std::memcpy(static_cast<void*>(fresh), frames_of(st), st.n * sizeof(CallFrame));
    if (st.log) Alloc::release(st.frames.heap);
    st.frames.heap = fresh;
    st.log = new_log;
  }
  void grow_stacks() {
    const std::size_t cap = grown(stack_cap_, stack_count_ + 1, 1);
    ThreadStack* fresh = allocate_array<ThreadStack>(cap);
    if (stack_count_ != 0) std::memcpy(static_cast<void*>(fresh), stacks_, stack_count_ * sizeof(ThreadStack));
    Alloc::release(stacks_);
    stacks_ = fresh;
    stack_cap_ = static_cast<std::uint32_t>(cap);
  }
  ThreadStack* stack_of(std::uintptr_t thread) noexcept {
    for (std::uint32_t i = 0; i < stack_count_; ++i) {
      if (stacks_[i].thread == thread) return &stacks_[i];
    }
    return nullptr;
  }
  const ThreadStack* stack_of(std::uintptr_t thread) const noexcept {
    return const_cast<BasicStoreCore*>(this)->stack_of(thread);
  }
  // See current_call; the innermost frame is the answer almost always, and is looked at first.
  static const CallFrame* caller_in(const ThreadStack& st, std::uintptr_t context) noexcept {
    const CallFrame* f = frames_of(st);
    const std::uint32_t top = st.n - 1;
    if (f[top].context == context) return &f[top];
    for (std::uint32_t i = top; i-- > 0;) {
      if (f[i].context == context) return &f[i];
    }
    return &f[top];
  }
  // Takes an emptied (or, after a fork, abandoned) stack away. The last one takes the array
  // with it in a store of a few keys (where its room would weigh on every instance); a larger
  // store keeps the room for its next call.
  void remove_stack(ThreadStack* st) noexcept {
    if (st->log) Alloc::release(st->frames.heap);
    ThreadStack* last = &stacks_[stack_count_ - 1];
    if (st != last) std::memcpy(static_cast<void*>(st), last, sizeof(ThreadStack));
    if (--stack_count_ == 0 && record_count_ <= kFewRecords) {
      Alloc::release(stacks_);
      stacks_ = nullptr;
      stack_cap_ = 0;
    }
  }

  // Both need the id in range (ensure_id).
  void mark_node(KeyId id) noexcept {
    if (!(records_[id].flags & kNode)) {
      records_[id].flags |= kNode;
      ++node_count_;
    }
  }
  void set_state(KeyId id, ValidationState s) noexcept {
    std::uint8_t& f = records_[id].flags;
    if ((f & kStateMask) == kNoState) ++state_count_;
    f = static_cast<std::uint8_t>((f & ~kStateMask) | static_cast<std::uint8_t>(s));
  }
  // The edges from each declared id to `id`, all of them or (on failure) none.
  void add_declared_edges(KeyId id, const KeyId* declared, std::size_t declared_count) {
    reserve_edges(id, declared, declared_count);
    // Nothing below can fail. A declared id repeated, or an edge a recorded call already added,
    // is not new; a repeated id found its room taken by its first occurrence, and uses none.
    for (std::size_t i = 0; i < declared_count; ++i) {
      const KeyId d = declared[i];
      bool known = false;
      for (KeyId m : dependencies_of(id)) known = known || m == d;
      if (!known) push_edge(d, id);
    }
  }
  // Room for the edges from each of `dependencies` to `dependent` (all ids in range), so that
  // push_edge cannot fail for them: a link for each key, and room in its lists. A small store's
  // pair lists grow, or give way to links once the store is no longer small.
  void reserve_edges(KeyId dependent, const KeyId* dependencies, std::size_t count) {
    if (!big_edges_) {
      if (record_count_ <= kSmallIds && link_count_ + count <= kSmallEdges) {
        reserve_pairs(link_count_ + count);
        return;
      }
      make_big_edges();
    }
    reserve_links(count + 1);
    Link& self = link_for(dependent);
    reserve_ids_in(self.deps, self.n_deps, count, true);
    for (std::size_t i = 0; i < count; ++i) {
      Link& d = link_for(dependencies[i]);
      reserve_ids_in(d.dependents, d.n_dependents, 1, false);
    }
  }
  // The edge from `dependency` to `dependent`, its room made (reserve_edges): last among the
  // dependent's dependencies and among the dependency's dependents.
  void push_edge(KeyId dependency, KeyId dependent) noexcept {
    if (big_edges_) {
      Link& to = links_[records_[dependency].link - 1];  // the same link for an edge of a key to itself
      push_id(to.dependents, to.n_dependents, dependent);
      Link& from = links_[records_[dependent].link - 1];
      push_id(from.deps, from.n_deps, dependency);
      return;
    }
    // Each new id goes at the end of its key's range (a key's first range starts at the end of
    // the list), and the ranges after it move up by one.
    const std::uint32_t own = records_[dependent].link, their = records_[dependency].link;
    const std::uint32_t a = ((own >> 8) & 0xff) != 0 ? (own & 0xff) + ((own >> 8) & 0xff) : link_count_;
    const std::uint32_t b = (their >> 24) != 0 ? ((their >> 16) & 0xff) + (their >> 24) : link_count_;
    KeyId* deps = pairs_;
    KeyId* dependents = pairs_ + link_cap_;
    std::memmove(deps + a + 1, deps + a, (link_count_ - a) * sizeof(KeyId));
    deps[a] = dependency;
    std::memmove(dependents + b + 1, dependents + b, (link_count_ - b) * sizeof(KeyId));
    dependents[b] = dependent;
    for (std::uint32_t k = 0; k < record_count_; ++k) {
      std::uint32_t& w = records_[k].link;
      if (w == 0) continue;
      if (k != dependent && ((w >> 8) & 0xff) != 0 && (w & 0xff) >= a) w += 1;
      if (k != dependency && (w >> 24) != 0 && ((w >> 16) & 0xff) >= b) w += 1u << 16;
    }
    std::uint32_t& wo = records_[dependent].link;
    if (((wo >> 8) & 0xff) == 0) wo = (wo & ~0xffu) | a;
    wo += 1u << 8;
    std::uint32_t& wt = records_[dependency].link;
    if ((wt >> 24) == 0) wt = (wt & 0x0000ffffu) | (b << 16);
    wt += 1u << 24;
    ++link_count_;
  }
  // Room for a walk over every node, so that the walk itself cannot fail; it keeps that room
  // for the walks after it.
  void reserve_walk() {
    const std::size_t need = node_count_ + 1;
    if (need <= kSmallWalk || need <= scratch_cap_) return;
    std::size_t cap = grown(scratch_cap_, need, kSmallWalk);
    if (cap > kMaxIds + 1) cap = kMaxIds + 1;
    KeyId* fresh = allocate_array<KeyId>(cap);
    Alloc::release(scratch_);
    scratch_ = fresh;
    scratch_cap_ = static_cast<std::uint32_t>(cap);
  }
  // Calls visit(k) for start and every key reachable from it through dependents, each once.
  // Its only allocation (reserve_walk) comes before the first mark, and an exception from
  // `visit` leaves no mark behind.
  // `reached`() runs at the end of every walk whose start has a record (every registered key),
  // from a key in no edge too (then the start alone is marked), while every key reached is
  // still marked.
  template <typename Visit, typename Reached>
  void walk_dependents(KeyId start, Visit visit, Reached reached) {
    walk_dependents(start, visit, reached, [](KeyId) { return true; });
  }
  // The same, entering only the keys `enter` accepts (the start is always entered).
  template <typename Visit, typename Reached, typename Enter>
  void walk_dependents(KeyId start, Visit visit, Reached reached, Enter enter);
  // Marks overtaken every running call whose key the walk in progress has reached (marked).
  void overtake_marked() noexcept {
    // Few calls run at once (the nesting depth on each thread), so a pass over them per walk is
    // cheap, and it costs a hit nothing.
    for (std::uint32_t s = 0; s < stack_count_; ++s) {
      ThreadStack& st = stacks_[s];
      CallFrame* f = frames_of(st);
      for (std::uint32_t i = 0; i < st.n; ++i) {
        if (f[i].key_id < record_count_ && (records_[f[i].key_id].flags & kVisited)) f[i].overtaken = true;
      }
    }
  }

  Record* records_ = nullptr;
  std::uint32_t record_count_ = 0, record_cap_ = 0;
  std::uint32_t state_count_ = 0;
  std::uint32_t node_count_ = 0;
  // The edges: while the store is small, two pair lists of `link_cap_` ids each in one block,
  // the dependencies of each key in a range of the first, the dependents of each key in a range
  // of the second (see Record::link), `link_count_` ids in each, one per edge; from the first
  // edge made in a larger store on, for good, one Link per key in an edge (`link_count_` of
  // them).
  union {
    Link* links_ = nullptr;
    KeyId* pairs_;
  };
  std::uint32_t link_count_ = 0, link_cap_ = 0;
  ThreadStack* stacks_ = nullptr;
  std::uint32_t stack_count_ = 0, stack_cap_ = 0;
  std::uint32_t next_serial_ = 0;
  std::uint32_t scratch_cap_ = 0;
  KeyId* scratch_ = nullptr;  // a large walk's lists
  // The forgotten ids below record_count_, highest first (the lowest is given out next).
  KeyId* free_ids_ = nullptr;
  std::uint32_t free_count_ = 0, free_cap_ = 0;
  bool big_edges_ = false;  // see links_

  // A forgotten id taken by a new key: off the free list (it is almost always the last entry).
  void reclaim(KeyId id) noexcept {
    for (std::uint32_t i = free_count_; i-- > 0;) {
      if (free_ids_[i] != id) continue;
      std::memmove(free_ids_ + i, free_ids_ + i + 1, (free_count_ - i - 1) * sizeof(KeyId));
      --free_count_;
      break;
    }
    records_[id].flags = kNoState;
  }
  // Takes `id` out of the list of ids (one occurrence), keeping the order of the rest.
  static void erase_id(IdRoom& r, std::uint32_t& word, KeyId id) noexcept {
    KeyId* ids = ids_of(r, word);
    const std::uint32_t n = count_of(word);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (ids[i] != id) continue;
      std::memmove(ids + i, ids + i + 1, (n - i - 1) * sizeof(KeyId));
      --word;
      return;
    }
  }
};

template <typename Payload, typename Alloc>
template <typename MayForget, typename Forgotten>
std::size_t BasicStoreCore<Payload, Alloc>::forget_keys(MayForget may_forget, Forgotten forgotten) {
  const std::size_t n = record_count_;
  if (n == 0) return 0;
  // Room first: a work list over every id, the free list for every id, the compacted links.
  KeyId* work = allocate_array<KeyId>(n);
  struct Release {
    KeyId* p;
    ~Release() { Alloc::release(p); }
  } release_work{work};
  if (free_cap_ < n) {
    KeyId* fresh = allocate_array<KeyId>(n);
    if (free_count_ != 0) std::memcpy(fresh, free_ids_, free_count_ * sizeof(KeyId));
    Alloc::release(free_ids_);
    free_ids_ = fresh;
    free_cap_ = static_cast<std::uint32_t>(n);
  }
  // With links, the compacted links; with pair lists, the lists of the edges that stay.
  void* fresh_edges = link_count_ == 0 ? nullptr
                      : big_edges_     ? static_cast<void*>(allocate_array<Link>(link_count_))
                                       : static_cast<void*>(allocate_array<KeyId>(2 * std::size_t{link_count_}));
  struct ReleaseEdges {
    void* p;
    ~ReleaseEdges() { Alloc::release(p); }
  } release_edges{fresh_edges};
  // Nothing below can fail. The candidates carry the walk mark (kVisited) until they are decided.
  // Valid keys and permanent marks stay: the mark says more than a key never made.
  constexpr auto valid = static_cast<std::uint8_t>(ValidationState::Valid);
  constexpr auto permanent = static_cast<std::uint8_t>(ValidationState::PermanentlyInvalid);
  for (std::size_t id = 0; id < n; ++id) {
    std::uint8_t& f = records_[id].flags;
    const std::uint8_t s = f & kStateMask;
    if ((f & kFree) || s == valid || s == permanent || !may_forget(static_cast<KeyId>(id))) continue;
    f |= kVisited;
  }
  for (std::uint32_t s = 0; s < stack_count_; ++s) {
    const CallFrame* fr = frames_of(stacks_[s]);
    for (std::uint32_t i = 0; i < stacks_[s].n; ++i) {
      if (fr[i].key_id < n) records_[fr[i].key_id].flags &= static_cast<std::uint8_t>(~kVisited);
    }
  }
  // A key that stays keeps what it depends on, and so on up its dependencies.
  std::size_t top = 0;
  for (std::size_t id = 0; id < n; ++id) {
    if (!(records_[id].flags & (kVisited | kFree))) work[top++] = static_cast<KeyId>(id);
  }
  while (top != 0) {
    const KeyId k = work[--top];
    for (KeyId d : dependencies_of(k)) {
      if (!(records_[d].flags & kVisited)) continue;
      records_[d].flags &= static_cast<std::uint8_t>(~kVisited);
      work[top++] = d;
    }
  }
  if (!big_edges_ && link_count_ != 0) {
    // The edges that stay are those between keys that stay (a key that goes takes its
    // dependents with it), each list in its order.
    auto* fresh = static_cast<KeyId*>(fresh_edges);
    const std::uint32_t cap = link_count_;
    std::uint32_t na = 0, nb = 0;
    bool any = false;
    for (std::size_t id = 0; id < n; ++id) {
      Record& r = records_[id];
      if (r.link == 0) continue;
      if (r.flags & kVisited) {
        r.link = 0;
        continue;
      }
      const std::uint32_t at_a = na, at_b = nb;
      for (KeyId d : dependencies_of(static_cast<KeyId>(id))) {
        if (!(records_[d].flags & kVisited)) fresh[na++] = d;
      }
      for (KeyId d : dependents_of(static_cast<KeyId>(id))) {
        if (!(records_[d].flags & kVisited)) fresh[cap + nb++] = d;
      }
      const std::uint32_t len_a = na - at_a, len_b = nb - at_b;
      r.link = (len_a != 0 ? at_a | len_a << 8 : 0) | (len_b != 0 ? (at_b << 16) | (len_b << 24) : 0);
      any = any || r.link != 0;
    }
    // Read through the old lists until here; from now on the fresh ones.
    if (any) {
      Alloc::release(pairs_);
      pairs_ = fresh;
      release_edges.p = nullptr;
      // na == nb: each edge in one list of each kind.
      std::memmove(fresh + na, fresh + cap, nb * sizeof(KeyId));
      link_count_ = link_cap_ = na;
    } else {
      Alloc::release(pairs_);
      pairs_ = nullptr;
      link_count_ = link_cap_ = 0;
    }
  }
  std::size_t gone = 0;
  for (std::size_t id = 0; id < n; ++id) {
    Record& r = records_[id];
    if (!(r.flags & kVisited)) continue;
    const auto k = static_cast<KeyId>(id);
    if (big_edges_ && r.link != 0) {
      Link& l = links_[r.link - 1];
      // Its dependencies that stay lose it from their dependents; its dependents all go.
      const KeyId* deps = ids_of(l.deps, l.n_deps);
      for (std::uint32_t i = 0; i < count_of(l.n_deps); ++i) {
        const KeyId d = deps[i];
        if (d == k || (records_[d].flags & (kVisited | kFree))) continue;  // going, or gone just now
        Link& dl = links_[records_[d].link - 1];
        erase_id(dl.dependents, dl.n_dependents, k);
      }
      release_lists(l);
      l.n_deps = l.n_dependents = 0;
    }
    forgotten(k, r.payload);  // empties the payload
    if ((r.flags & kStateMask) != kNoState) --state_count_;
    if (r.flags & kNode) --node_count_;
    r.link = 0;
    r.flags = static_cast<std::uint8_t>(kNoState | kFree);
    ++gone;
  }
  if (gone == 0) return 0;
  if (big_edges_) {
    // The links that stay, in id order, in an array of their own size.
    auto* fresh_links = static_cast<Link*>(fresh_edges);
    std::uint32_t kept_links = 0;
    for (std::size_t id = 0; id < n; ++id) {
      std::uint32_t& l = records_[id].link;
      if (l == 0) continue;
      std::memcpy(static_cast<void*>(&fresh_links[kept_links]), &links_[l - 1], sizeof(Link));
      l = ++kept_links;
    }
    Alloc::release(links_);
    links_ = kept_links == 0 ? nullptr : fresh_links;
    if (kept_links == 0) Alloc::release(fresh_links);
    release_edges.p = nullptr;
    link_count_ = link_cap_ = kept_links;
  }
  // Forgotten ids at the end go for good; the others wait, the lowest to be given out first.
  std::uint32_t count = record_count_;
  while (count != 0 && (records_[count - 1].flags & kFree)) --count;
  record_count_ = count;
  free_count_ = 0;
  for (std::uint32_t id = count; id-- > 0;) {
    if (records_[id].flags & kFree) free_ids_[free_count_++] = id;
  }
  if (free_count_ == 0) {
    Alloc::release(free_ids_);
    free_ids_ = nullptr;
    free_cap_ = 0;
  }
  if (record_count_ == 0) {
    Alloc::release(records_);
    records_ = nullptr;
    record_cap_ = 0;
  } else if (record_count_ < record_cap_ / 2) {
    try {
      records_ = static_cast<Record*>(Alloc::reallocate(records_, std::size_t{record_count_} * sizeof(Record),
                                                        std::size_t{record_count_} * sizeof(Record)));
      record_cap_ = record_count_;
    } catch (...) {
      // The larger room stays.
    }
  }
  if (stack_count_ == 0 && stacks_ != nullptr && record_count_ <= kFewRecords) {
    // As a store of a few keys does between calls (see remove_stack).
    Alloc::release(stacks_);
    stacks_ = nullptr;
    stack_cap_ = 0;
  }
  if (scratch_ != nullptr && node_count_ + 1 <= kSmallWalk) {
    Alloc::release(scratch_);
    scratch_ = nullptr;
    scratch_cap_ = 0;
  }
  return gone;
}

template <typename Payload, typename Alloc>
template <typename Visit, typename Reached, typename Enter>
void BasicStoreCore<Payload, Alloc>::walk_dependents(KeyId start, Visit visit, Reached reached, Enter enter) {
  if (!is_node(start)) {
    // No dependents, and perhaps no record either; the start alone is reached.
    visit(start);
    if (start < record_count_) {
      records_[start].flags |= kVisited;
      reached();
      records_[start].flags &= static_cast<std::uint8_t>(~kVisited);
    }
    return;
  }
  reserve_walk();
  // Iterative depth-first walk over one list of node_count + 1 ids: the work list grows up from
  // its front, the keys visited grow down from its back. Every key is in exactly one of the two
  // from the moment it is marked (and each is marked once), so they never meet. The visited mark
  // lives in the flags byte and is cleared again from both lists, so the walk costs only what
  // it reaches. A mark left behind would hide its key from every later walk, so the marks go on
  // every way out.
  KeyId local[kSmallWalk];
  const std::size_t room = node_count_ + 1;
  KeyId* list = room <= kSmallWalk ? local : scratch_;
  std::size_t top = 0, seen = room;
  struct ClearMarks {
    BasicStoreCore& core;
    KeyId* list;
    std::size_t& top;
    std::size_t& seen;
    std::size_t room;
    ~ClearMarks() {
      for (std::size_t i = 0; i < top; ++i) core.records_[list[i]].flags &= static_cast<std::uint8_t>(~kVisited);
      for (std::size_t i = seen; i < room; ++i) core.records_[list[i]].flags &= static_cast<std::uint8_t>(~kVisited);
    }
  } clear_marks{*this, list, top, seen, room};
  list[top++] = start;
  records_[start].flags |= kVisited;
  while (top != 0) {
    KeyId c = list[--top];
    list[--seen] = c;
    visit(c);
    for (KeyId m : dependents_of(c)) {
      if (records_[m].flags & kVisited) continue;
      if (!enter(m)) continue;
      records_[m].flags |= kVisited;
      list[top++] = m;
    }
  }
  // Every key reached is still marked.
  reached();
}

// The core as the unit tests use it: C++'s allocator, no payload.
using StoreCore = BasicStoreCore<NoPayload>;

}  // namespace corvane
