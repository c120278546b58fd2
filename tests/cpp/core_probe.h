// Reads of the core's private state that only the unit tests make: the walk an invalidation
// takes, the depth of a thread's call stack, the store's own invariants and the guard's word.
// The core names CoreProbe its friend; the tests call the free functions at the end.
#pragma once

#include "store_core.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct CoreProbe {
  // The keys an invalidation from `start` reaches, in walk order (the module only ever walks to
  // invalidate).
  template <typename Core>
  static std::vector<KeyId> collect_dependents(Core& core, KeyId start) {
    std::vector<KeyId> result;
    core.walk_dependents(start, [&result](KeyId k) { result.push_back(k); }, [] {});
    return result;
  }

  // The number of frames on `thread`'s call stack.
  template <typename Core>
  static std::size_t call_depth(const Core& core, std::uintptr_t thread) noexcept {
    for (std::uint32_t i = 0; i < core.stack_count_; ++i) {
      if (core.stacks_[i].thread == thread) return core.stacks_[i].n;
    }
    return 0;
  }

  // Empty when the store's own invariants hold, else the first one found broken: the counts
  // match the flags, no scratch mark is left, every edge is listed once among its dependency's
  // dependents and once among its dependent's dependencies and joins two nodes, every link
  // belongs to one key, no thread key has two stacks and no stack is empty. A full scan of what
  // the public accessors cannot show (the links, the marks).
  template <typename Core>
  static std::string invariant_violation(const Core& core) {
    auto say = [](const char* what, KeyId a, std::optional<KeyId> b = std::nullopt) {
      return std::string(what) + " " + std::to_string(a) + (b ? ", " + std::to_string(*b) : "");
    };
    std::size_t states = 0, nodes = 0, linked = 0;
    std::vector<bool> link_used(core.link_count_, false);
    // With pair lists: which places of each list some key's range covers.
    std::vector<bool> dep_used(core.big_edges_ ? 0 : core.link_count_, false);
    std::vector<bool> dependent_used(dep_used.size(), false);
    auto cover = [&](std::vector<bool>& used, std::uint32_t at, std::uint32_t n) {
      for (std::uint32_t i = at; i < at + n; ++i) {
        if (i >= used.size() || used[i]) return false;
        used[i] = true;
      }
      return true;
    };
    for (std::size_t id = 0; id < core.record_count_; ++id) {
      const std::uint8_t f = core.records_[id].flags;
      if ((f & Core::kStateMask) != Core::kNoState) ++states;
      if (f & Core::kNode) ++nodes;
      if (f & Core::kVisited) return say("a walk's mark is left on key", id);
      const std::uint32_t l = core.records_[id].link;
      if (l == 0) continue;
      if (!core.big_edges_) {
        if (core.link_count_ > core.link_cap_ || core.link_cap_ > Core::kSmallEdges)
          return say("pair lists beyond their room", core.link_count_, core.link_cap_);
        if (!cover(dep_used, l & 0xff, (l >> 8) & 0xff)) return say("dependency ranges overlap or overrun, key", id);
        if (!cover(dependent_used, (l >> 16) & 0xff, l >> 24)) return say("dependent ranges overlap or overrun, key", id);
        if ((((l >> 8) & 0xff) == 0 && (l & 0xff) != 0) || ((l >> 24) == 0 && ((l >> 16) & 0xff) != 0))
          return say("an empty range with a start, key", id);
        continue;
      }
      if (l > core.link_count_) return say("link index out of range on key", id, l);
      if (link_used[l - 1]) return say("one link for two keys, the second", id, l);
      link_used[l - 1] = true;
      ++linked;
    }
    if (core.big_edges_ && linked != core.link_count_) return say("links without a key", core.link_count_, linked);
    for (std::size_t i = 0; i < dep_used.size(); ++i) {
      if (!dep_used[i] || !dependent_used[i]) return say("a place in the pair lists no key covers", static_cast<KeyId>(i));
    }
    if (states != core.state_count_) return say("state count differs from the flags", core.state_count_, states);
    if (nodes != core.node_count_) return say("node count differs from the flags", core.node_count_, nodes);
    auto times = [](IdSpan ids, KeyId k) {
      std::size_t n = 0;
      for (KeyId m : ids) n += m == k;
      return n;
    };
    for (KeyId id = 0; id < core.record_count_; ++id) {
      for (KeyId m : core.dependents_of(id)) {
        if (times(core.dependencies_of(m), id) != 1) return say("dependent not listed once as depending", id, m);
        if (times(core.dependents_of(id), m) != 1) return say("dependent listed twice", id, m);
        if (!core.is_node(id) || !core.is_node(m)) return say("edge end that is no node", id, m);
      }
      for (KeyId d : core.dependencies_of(id)) {
        if (times(core.dependents_of(d), id) != 1) return say("dependency not listed once among dependents", d, id);
      }
    }
    for (std::uint32_t i = 0; i < core.stack_count_; ++i) {
      if (core.stacks_[i].n == 0) return say("an empty call stack kept", i);
      for (std::uint32_t j = i + 1; j < core.stack_count_; ++j) {
        if (core.stacks_[i].thread == core.stacks_[j].thread) return say("two stacks of one thread key", i, j);
      }
    }
    return {};
  }

  // The guard's word as it is now: 0 free, n > 0 shared by n users, kExclusive held exclusively.
  template <bool Concurrent>
  static std::intptr_t word(const BasicUseGuard<Concurrent>& guard) noexcept {
    return guard.word_.load(std::memory_order_relaxed);
  }
};

}  // namespace corvane

namespace corvane_test {

// The guard as a free-threaded build uses it, with atomic operations.
using UseGuard = corvane::BasicUseGuard<true>;

inline std::vector<corvane::KeyId> as_vector(corvane::IdSpan ids) { return {ids.begin(), ids.end()}; }
inline std::vector<corvane::KeyId> collect_dependents(corvane::StoreCore& core, corvane::KeyId start) {
  return corvane::CoreProbe::collect_dependents(core, start);
}
inline std::size_t call_depth(const corvane::StoreCore& core, std::uintptr_t thread) noexcept {
  return corvane::CoreProbe::call_depth(core, thread);
}
inline std::string invariant_violation(const corvane::StoreCore& core) {
  return corvane::CoreProbe::invariant_violation(core);
}
template <bool Concurrent>
std::intptr_t word(const corvane::BasicUseGuard<Concurrent>& guard) noexcept {
  return corvane::CoreProbe::word(guard);
}

}  // namespace corvane_test
