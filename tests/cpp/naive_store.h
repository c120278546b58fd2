// The naive model of a store's bookkeeping that the core is checked against, and helpers that
// read a core the way the tests compare it: shared by the unit tests and the failing-allocation
// tests. The readers of the core's private state are in core_probe.h.
#pragma once

#include "core_probe.h"
#include "store_core.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane_test {

using corvane::KeyId;
using corvane::StoreCore;
using corvane::ValidationState;

constexpr ValidationState kValid = ValidationState::Valid;
constexpr ValidationState kInvalid = ValidationState::Invalid;
constexpr ValidationState kPermanent = ValidationState::PermanentlyInvalid;

// A state as a test table writes it: nullopt means the key has no state entry at all.
using MaybeState = std::optional<ValidationState>;

inline MaybeState stored_state(const StoreCore& core, KeyId id) {
  if (!core.has_state(id)) return std::nullopt;
  return core.state_of(id);
}

inline std::set<KeyId> as_set(const std::vector<KeyId>& v) { return {v.begin(), v.end()}; }
inline std::set<KeyId> as_set(corvane::IdSpan v) { return {v.begin(), v.end()}; }

inline std::string describe(MaybeState s) { return s ? corvane::state_text(*s) : "no state"; }

// ---------------------------------------------------------------------------------------------
// The naive model: ordered maps, a set per node, and settling by scanning every node for the ones
// whose set contains the key.

class NaiveStore {
 public:
  ValidationState state_of(KeyId id) const {
    auto it = states_.find(id);
    return it == states_.end() ? kPermanent : it->second;
  }
  MaybeState stored_state(KeyId id) const {
    auto it = states_.find(id);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  bool is_node(KeyId id) const { return dependents_.count(id) != 0; }
  std::set<KeyId> dependents_of(KeyId id) const {
    auto it = dependents_.find(id);
    return it == dependents_.end() ? std::set<KeyId>{} : it->second;
  }
  std::set<KeyId> dependencies_of(KeyId id) const {
    std::set<KeyId> deps;
    for (const auto& [node, members] : dependents_) {
      if (members.count(id)) deps.insert(node);
    }
    return deps;
  }
  std::size_t state_count() const { return states_.size(); }
  std::size_t node_count() const { return dependents_.size(); }

  void register_key(KeyId id, const std::vector<KeyId>& declared) {
    if (states_.count(id)) return;
    states_[id] = kInvalid;
    dependents_[id];
    for (KeyId d : declared) dependents_[d].insert(id);
  }
  void record_runtime_dependency(KeyId caller, KeyId callee) {
    dependents_[caller];
    dependents_[callee].insert(caller);
  }
  void set_permanently_invalid(KeyId id) { states_[id] = kPermanent; }
  void revalidate(KeyId id) {
    auto it = states_.find(id);
    if (it != states_.end() && it->second == kInvalid) it->second = kValid;
  }
  std::vector<KeyId> collect_dependents(KeyId start) const {
    std::vector<KeyId> result;
    std::vector<KeyId> stack{start};
    std::set<KeyId> visited{start};
    while (!stack.empty()) {
      KeyId c = stack.back();
      stack.pop_back();
      result.push_back(c);
      for (KeyId m : dependents_of(c)) {
        if (visited.insert(m).second) stack.push_back(m);
      }
    }
    return result;
  }
  void invalidate_from(KeyId id) {
    for (KeyId k : collect_dependents(id)) {
      auto it = states_.find(k);
      if (it != states_.end() && it->second == kValid) it->second = kInvalid;
    }
  }
  void settle_after_compute(KeyId id, bool use_cache) {
    if (!use_cache) set_permanently_invalid(id);
    std::set<KeyId> deps = dependencies_of(id);
    if (deps.empty()) {
      revalidate(id);
      return;
    }
    bool any_permanent = false;
    bool any_invalid = false;
    for (KeyId d : deps) {
      any_permanent |= state_of(d) == kPermanent;
      any_invalid |= state_of(d) == kInvalid;
    }
    if (any_permanent) {
      set_permanently_invalid(id);
    } else if (any_invalid) {
      invalidate_from(id);
    } else {
      revalidate(id);
    }
  }
  void invalidate_all_valid() {
    for (auto& [id, s] : states_) {
      if (s == kValid) s = kInvalid;
    }
  }

 private:
  std::map<KeyId, ValidationState> states_;
  std::map<KeyId, std::set<KeyId>> dependents_;
};

// Empty when the two agree on every id below `limit`, else what differs first.
inline std::string compare_stores(const StoreCore& core, const NaiveStore& model, KeyId limit) {
  std::ostringstream out;
  if (core.state_count() != model.state_count()) {
    out << "state_count " << core.state_count() << " vs " << model.state_count();
    return out.str();
  }
  if (core.node_count() != model.node_count()) {
    out << "node_count " << core.node_count() << " vs " << model.node_count();
    return out.str();
  }
  // The model's dependencies come from one scan over its nodes per comparison.
  std::map<KeyId, std::set<KeyId>> model_dependencies;
  for (KeyId node = 0; node < limit; ++node) {
    for (KeyId member : model.dependents_of(node)) model_dependencies[member].insert(node);
  }
  for (KeyId id = 0; id < limit; ++id) {
    if (stored_state(core, id) != model.stored_state(id) ||
        core.state_of(id) != model.state_of(id)) {
      out << "state of " << id << ": " << describe(stored_state(core, id)) << " vs "
          << describe(model.stored_state(id));
      return out.str();
    }
    if (core.is_node(id) != model.is_node(id)) {
      out << "is_node(" << id << ")";
      return out.str();
    }
    if (as_set(core.dependents_of(id)) != model.dependents_of(id) ||
        core.dependents_of(id).size() != model.dependents_of(id).size()) {
      out << "dependents of " << id;
      return out.str();
    }
    const std::set<KeyId>& want = model_dependencies[id];
    if (as_set(core.dependencies_of(id)) != want || core.dependencies_of(id).size() != want.size()) {
      out << "dependencies of " << id;
      return out.str();
    }
  }
  return {};
}

}  // namespace corvane_test
