// The Python-free bookkeeping of an instance store: validation states, dependency edges,
// invalidation, the per-thread call stacks and the non-blocking use guard. Everything here works
// on integer key ids, so it can be unit-tested (and run under ThreadSanitizer) without an interpreter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvane {

// Reads of private state that only the unit tests make (defined beside them, in tests/cpp).
struct CoreProbe;

using KeyId = std::uint64_t;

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
};

// One word guarding a store: 0 free, n > 0 shared by n users, kExclusive (or, for a moment, a
// little above it) held exclusively. Requests never wait: a refused request reports false and the
// caller raises.
//
// With `Concurrent` a shared use is one atomic increment, and its release one decrement: an
// increment that finds the word exclusively held is undone at once, and since exclusive use sits
// far below zero, such a passing increment can never make the word look free. Exclusive use is
// taken by compare-and-swap from 0 and given back by subtracting kExclusive, which leaves the
// increments of refused readers still in flight to be undone by them. Acquire ordering on every
// successful request, release ordering on every release. Without `Concurrent`, every use is
// assumed to be serialised by an outer lock (the interpreter lock of a default build), so plain
// loads and stores suffice; the guard then only catches re-entry.
template <bool Concurrent = true>
class BasicUseGuard {
 public:
  static constexpr std::intptr_t kExclusive = INTPTR_MIN / 2;

  bool try_acquire_shared() noexcept {
    if constexpr (Concurrent) {
      if (word_.fetch_add(1, std::memory_order_acquire) >= 0) return true;
      word_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    } else {
      std::intptr_t cur = word_.load(std::memory_order_relaxed);
      if (cur < 0) return false;
      word_.store(cur + 1, std::memory_order_relaxed);
      return true;
    }
  }
  void release_shared() noexcept {
    if constexpr (Concurrent) {
      word_.fetch_sub(1, std::memory_order_release);
    } else {
      word_.store(word_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
  }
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
  // From the one shared use there is to exclusive use, in one step; false while others share.
  bool try_upgrade() noexcept {
    if constexpr (Concurrent) {
      std::intptr_t expected = 1;
      return word_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                           std::memory_order_relaxed);
    } else {
      if (word_.load(std::memory_order_relaxed) != 1) return false;
      word_.store(kExclusive, std::memory_order_relaxed);
      return true;
    }
  }
  void release_exclusive() noexcept {
    if constexpr (Concurrent) {
      word_.fetch_sub(kExclusive, std::memory_order_release);
    } else {
      word_.store(0, std::memory_order_relaxed);
    }
  }
  // Sets the word outright, for a process forked while other threads held it: those threads do
  // not exist in the child, so only the uses of the thread that forked stay (`shared` of them,
  // or exclusive use). The caller makes sure that no other thread requests or releases meanwhile.
  void reset_after_fork(bool exclusive, std::intptr_t shared) noexcept {
    word_.store(exclusive ? kExclusive : shared, std::memory_order_release);
  }

 private:
  friend struct CoreProbe;
  std::atomic<std::intptr_t> word_{0};
};

// States, edges and call stacks of one store. Not thread-safe by itself: every member is called
// with the store's guard held (shared for const members, exclusive otherwise).
//
// Per-id data lives in arrays indexed by key id (ids are dense and never reused). Edges are kept
// in both directions: `dependents_` (who depends on a key) drives invalidation, and the reverse
// index `dependencies_` lets settling look only at a key's own dependencies instead of scanning
// every node.
//
// Failure: a member that throws (std::bad_alloc, the only exception here) leaves every state,
// node, edge and call frame as it was. Each one makes all the room it needs first and changes the
// store only once nothing can fail any more; the room itself (id_count(), the capacity of the
// lists) may have grown, which no reader can tell from before.
class StoreCore {
 public:
  // Makes room for ids up to and including `id` (ids arrive in order from the registry).
  void ensure_id(KeyId id);
  std::size_t id_count() const noexcept { return flags_.size(); }

  ValidationState state_of(KeyId id) const noexcept {
    if (id >= flags_.size()) return ValidationState::PermanentlyInvalid;
    std::uint8_t s = flags_[static_cast<std::size_t>(id)] & kStateMask;
    // A key without a state reads as permanently invalid.
    return s == kNoState ? ValidationState::PermanentlyInvalid : static_cast<ValidationState>(s);
  }
  bool has_state(KeyId id) const noexcept {
    return id < flags_.size() && (flags_[static_cast<std::size_t>(id)] & kStateMask) != kNoState;
  }
  bool is_node(KeyId id) const noexcept {
    return id < flags_.size() && (flags_[static_cast<std::size_t>(id)] & kNode) != 0;
  }

  void register_key(KeyId id, const KeyId* declared, std::size_t declared_count);
  void record_runtime_dependency(KeyId caller, KeyId callee);
  void set_permanently_invalid(KeyId id);
  void revalidate(KeyId id) noexcept;
  // Every Valid key reachable from `id` (itself included) becomes Invalid, and every running
  // call of a key it reaches is overtaken.
  void invalidate_from(KeyId id) { invalidate_from(id, nullptr, 0); }
  // The same, except that the `kept` keys keep their states (their running calls are still
  // overtaken): a load that enters several values invalidates what was computed from each of
  // them, but not the other values it enters.
  void invalidate_from(KeyId id, const KeyId* kept, std::size_t kept_count);
  void settle_after_compute(KeyId id, bool use_cache);
  // After the computation of the thread's innermost call returned: an overtaken call leaves the
  // key's state as it is (final when computed without the cache), any other call settles. True
  // when the result is to be stored, which the caller does before popping the frame.
  bool settle_call(std::uintptr_t thread, KeyId id, bool use_cache);
  // Every Valid state becomes Invalid, and every running call is overtaken; nothing else changes.
  void invalidate_all_valid() noexcept;

  // Whether `dependent` depends on `dependency`.
  bool has_edge(KeyId dependency, KeyId dependent) const noexcept {
    return linked(dependency) && linked(dependent) && edges_.count({dependency, dependent}) != 0;
  }
  // The dependents of a node (empty when it has none or is not a node).
  const std::vector<KeyId>& dependents_of(KeyId id) const noexcept;
  const std::vector<KeyId>& dependencies_of(KeyId id) const noexcept;
  // Kept for the walks' reservations; the unit tests compare them with their model.
  std::size_t state_count() const noexcept { return state_count_; }
  std::size_t node_count() const noexcept { return node_count_; }

  // Call stacks, one per thread; `thread` is any value unique among live threads.
  void push_call(std::uintptr_t thread, CallFrame frame);
  std::optional<CallFrame> current_call(std::uintptr_t thread) const noexcept {
    for (const ThreadStack& st : stacks_) {
      if (st.thread == thread) {
        if (st.frames.empty()) return std::nullopt;
        return st.frames.back();
      }
    }
    return std::nullopt;
  }
  void pop_call(std::uintptr_t thread) noexcept;
  // Takes the innermost frame of `id` off the thread's stack, wherever it is (a call that ended
  // without its finishing step; nothing is settled); nothing when there is none.
  void drop_frame(std::uintptr_t thread, KeyId id) noexcept;
  // Empties every thread's stack but `thread`'s (after a fork, the only thread left).
  void keep_only_stack_of(std::uintptr_t thread) noexcept;
  // Whether the thread's innermost call was overtaken (false without one).
  bool overtaken(std::uintptr_t thread) const noexcept {
    std::optional<CallFrame> top = current_call(thread);
    return top && top->overtaken;
  }

 private:
  friend struct CoreProbe;

  // Layout of one flags byte.
  static constexpr std::uint8_t kStateMask = 0x03;  // ValidationState, or kNoState
  static constexpr std::uint8_t kNoState = 0x03;
  static constexpr std::uint8_t kNode = 0x04;     // the id is a node of the dependents graph
  static constexpr std::uint8_t kVisited = 0x08;  // scratch mark of walk_dependents
  // The id may have lists in dependents_ or dependencies_: set once an edge touches it, so that
  // a key in no edge (every key of most instances) is answered without a look in the maps.
  static constexpr std::uint8_t kLinked = 0x10;
  bool linked(KeyId id) const noexcept {
    return id < flags_.size() && (flags_[static_cast<std::size_t>(id)] & kLinked) != 0;
  }

  // Both need the id in range (ensure_id).
  void mark_node(KeyId id) noexcept;
  void set_state(KeyId id, ValidationState s) noexcept;
  // The edges from each declared id to `id`, all of them or (on failure) none.
  void add_declared_edges(KeyId id, const KeyId* declared, std::size_t declared_count);
  // Room in the walk's scratch lists for a walk over every node, so that the walk itself cannot
  // fail; it keeps that room for the walks after it.
  void reserve_walk();
  // Calls visit(k) for start and every key reachable from it through dependents, each once.
  // Its only allocation (reserve_walk) comes before the first mark, and an exception from
  // `visit` leaves no mark behind.
  // `reached`() runs at the end of every walk whose start has room in the flags (every
  // registered key), from a key in no edge too (then the start alone is marked), while every key
  // reached is still marked. Defined below, in this header, so that the unit tests can walk with
  // visitors of their own.
  template <typename Visit, typename Reached>
  void walk_dependents(KeyId start, Visit visit, Reached reached);
  // Marks overtaken every running call whose key the walk in progress has reached (marked).
  void overtake_marked() noexcept;

  struct ThreadStack {
    std::uintptr_t thread;
    std::vector<CallFrame> frames;
  };
  struct EdgeHash {
    std::size_t operator()(const std::pair<KeyId, KeyId>& e) const noexcept {
      std::uint64_t h = e.first * 0x9E3779B97F4A7C15ull;
      h ^= e.second + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
      return static_cast<std::size_t>(h);
    }
  };

  std::vector<std::uint8_t> flags_;
  std::size_t state_count_ = 0;
  std::size_t node_count_ = 0;
  // Only keys that take part in an edge have entries here.
  std::unordered_map<KeyId, std::vector<KeyId>> dependents_;
  std::unordered_map<KeyId, std::vector<KeyId>> dependencies_;
  // (dependency, dependent) pairs, so that adding an existing edge is O(1).
  std::unordered_set<std::pair<KeyId, KeyId>, EdgeHash> edges_;
  std::vector<ThreadStack> stacks_;
  std::vector<KeyId> walk_stack_, walk_seen_;  // scratch of walk_dependents
  std::vector<KeyId> new_edges_;               // scratch of add_declared_edges
};

template <typename Visit, typename Reached>
void StoreCore::walk_dependents(KeyId start, Visit visit, Reached reached) {
  if (!is_node(start)) {
    // No dependents, and perhaps no room in the flags either; the start alone is reached.
    visit(start);
    if (start < flags_.size()) {
      flags_[start] |= kVisited;
      reached();
      flags_[start] &= static_cast<std::uint8_t>(~kVisited);
    }
    return;
  }
  walk_stack_.clear();
  walk_seen_.clear();
  reserve_walk();
  // Iterative depth-first walk; the visited mark lives in the flags byte and is cleared again
  // from the lists of keys marked, so the walk costs only what it reaches. A mark left behind
  // would hide its key from every later walk, so the marks go on every way out.
  struct ClearMarks {
    StoreCore& core;
    ~ClearMarks() {
      for (KeyId k : core.walk_seen_) core.flags_[k] &= static_cast<std::uint8_t>(~kVisited);
      for (KeyId k : core.walk_stack_) core.flags_[k] &= static_cast<std::uint8_t>(~kVisited);
    }
  } clear_marks{*this};
  // Every key is in exactly one of the two lists from the moment it is marked; with the room
  // reserved above, no push_back below can fail.
  walk_stack_.push_back(start);
  flags_[start] |= kVisited;
  while (!walk_stack_.empty()) {
    KeyId c = walk_stack_.back();
    walk_stack_.pop_back();
    walk_seen_.push_back(c);
    visit(c);
    if (!(flags_[c] & kLinked)) continue;
    auto it = dependents_.find(c);
    if (it == dependents_.end()) continue;
    for (KeyId m : it->second) {
      if (flags_[m] & kVisited) continue;
      flags_[m] |= kVisited;
      walk_stack_.push_back(m);
    }
  }
  // Every key reached is still marked.
  reached();
}

}  // namespace corvane
