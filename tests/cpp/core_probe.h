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
  static std::vector<KeyId> collect_dependents(StoreCore& core, KeyId start) {
    std::vector<KeyId> result;
    core.walk_dependents(start, [&result](KeyId k) { result.push_back(k); }, [] {});
    return result;
  }

  // The number of frames on `thread`'s call stack.
  static std::size_t call_depth(const StoreCore& core, std::uintptr_t thread) noexcept {
    for (const StoreCore::ThreadStack& s : core.stacks_) {
      if (s.thread == thread) return s.frames.size();
    }
    return 0;
  }

  // Empty when the store's own invariants hold, else the first one found broken: the counts
  // match the flags, no scratch mark is left, every edge is in both directions' lists exactly
  // once and joins two nodes, no thread key has two stacks. A full scan of what the public
  // accessors cannot show (the edge set, the marks).
  static std::string invariant_violation(const StoreCore& core) {
    using S = StoreCore;
    auto say = [](const char* what, KeyId a, std::optional<KeyId> b = std::nullopt) {
      return std::string(what) + " " + std::to_string(a) + (b ? ", " + std::to_string(*b) : "");
    };
    std::size_t states = 0, nodes = 0;
    for (std::size_t id = 0; id < core.flags_.size(); ++id) {
      const std::uint8_t f = core.flags_[id];
      if ((f & S::kStateMask) != S::kNoState) ++states;
      if (f & S::kNode) ++nodes;
      if (f & S::kVisited) return say("a walk's mark is left on key", id);
    }
    if (states != core.state_count_) return say("state count differs from the flags", core.state_count_, states);
    if (nodes != core.node_count_) return say("node count differs from the flags", core.node_count_, nodes);
    std::size_t out_edges = 0, in_edges = 0;
    for (const auto& [dependency, dependents] : core.dependents_) {
      for (KeyId m : dependents) {
        if (!core.edges_.count({dependency, m})) return say("dependent without an edge", dependency, m);
      }
      out_edges += dependents.size();
    }
    for (const auto& [dependent, dependencies] : core.dependencies_) {
      for (KeyId d : dependencies) {
        if (!core.edges_.count({d, dependent})) return say("dependency without an edge", d, dependent);
      }
      in_edges += dependencies.size();
    }
    // With every listed pair an edge, equal counts mean every edge is listed exactly once.
    if (out_edges != core.edges_.size()) return say("edges vs dependents listed", core.edges_.size(), out_edges);
    if (in_edges != core.edges_.size()) return say("edges vs dependencies listed", core.edges_.size(), in_edges);
    for (const auto& [dependency, dependent] : core.edges_) {
      if (!core.is_node(dependency) || !core.is_node(dependent)) {
        return say("edge end that is no node", dependency, dependent);
      }
      const std::vector<KeyId>& listed = core.dependents_of(dependency);
      std::size_t times = 0;
      for (KeyId m : listed) times += m == dependent;
      if (times != 1) return say("edge not listed once among the dependents", dependency, dependent);
    }
    for (std::size_t i = 0; i < core.stacks_.size(); ++i) {
      for (std::size_t j = i + 1; j < core.stacks_.size(); ++j) {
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
