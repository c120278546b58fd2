// States, edges, invalidation and call stacks of one store, on integer key ids only.
#include "store_core.h"

namespace corvane {

namespace {
const std::vector<KeyId> kNoIds;
}

const char* state_text(ValidationState s) noexcept {
  switch (s) {
    case ValidationState::Valid:
      return "valid";
    case ValidationState::Invalid:
      return "invalid";
    default:
      return "permanently invalid";
  }
}

void StoreCore::ensure_id(KeyId id) {
  if (id == flags_.size()) {
    flags_.push_back(kNoState);  // the common case, without resize's general fill
  } else if (id > flags_.size()) {
    flags_.resize(static_cast<std::size_t>(id) + 1, kNoState);
  }
}

void StoreCore::set_state(KeyId id, ValidationState s) noexcept {
  std::uint8_t& f = flags_[id];
  if ((f & kStateMask) == kNoState) ++state_count_;
  f = static_cast<std::uint8_t>((f & ~kStateMask) | static_cast<std::uint8_t>(s));
}

void StoreCore::ensure_node(KeyId id) {
  ensure_id(id);
  if (!(flags_[id] & kNode)) {
    flags_[id] |= kNode;
    ++node_count_;
  }
}

void StoreCore::add_edge(KeyId dependency, KeyId dependent) {
  if (!edges_.emplace(dependency, dependent).second) return;
  dependents_[dependency].push_back(dependent);
  dependencies_[dependent].push_back(dependency);
}

void StoreCore::register_key(KeyId id, const KeyId* declared, std::size_t declared_count) {
  ensure_id(id);
  // Declared edges are added on the first registration only.
  if (has_state(id)) return;
  set_state(id, ValidationState::Invalid);
  ensure_node(id);
  for (std::size_t i = 0; i < declared_count; ++i) {
    ensure_node(declared[i]);
    add_edge(declared[i], id);
  }
}

void StoreCore::record_runtime_dependency(KeyId caller, KeyId callee) {
  ensure_node(caller);
  ensure_node(callee);
  add_edge(callee, caller);
}

void StoreCore::set_permanently_invalid(KeyId id) {
  ensure_id(id);
  set_state(id, ValidationState::PermanentlyInvalid);
}

void StoreCore::revalidate(KeyId id) {
  if (has_state(id) && state_of(id) == ValidationState::Invalid) {
    set_state(id, ValidationState::Valid);
  }
}

template <typename Visit>
void StoreCore::walk_dependents(KeyId start, Visit visit) {
  ensure_id(start);
  if (edges_.empty()) {
    visit(start);
    return;
  }
  // Iterative depth-first walk; the visited mark lives in the flags byte and is cleared again
  // from the list of visited keys, so the walk costs only what it reaches. The two scratch
  // vectors keep their capacity between walks.
  std::vector<KeyId>& stack = walk_stack_;
  std::vector<KeyId>& seen = walk_seen_;
  stack.clear();
  seen.clear();
  stack.push_back(start);
  flags_[start] |= kVisited;
  while (!stack.empty()) {
    KeyId c = stack.back();
    stack.pop_back();
    seen.push_back(c);
    visit(c);
    auto it = dependents_.find(c);
    if (it == dependents_.end()) continue;
    for (KeyId m : it->second) {
      if (flags_[m] & kVisited) continue;
      flags_[m] |= kVisited;
      stack.push_back(m);
    }
  }
  for (KeyId k : seen) flags_[k] &= static_cast<std::uint8_t>(~kVisited);
}

std::vector<KeyId> StoreCore::collect_dependents(KeyId start) {
  std::vector<KeyId> result;
  walk_dependents(start, [&result](KeyId k) { result.push_back(k); });
  return result;
}

void StoreCore::invalidate_from(KeyId id) {
  walk_dependents(id, [this](KeyId k) {
    if (has_state(k) && state_of(k) == ValidationState::Valid) set_state(k, ValidationState::Invalid);
  });
}

void StoreCore::settle_after_compute(KeyId id, bool use_cache) {
  ensure_id(id);
  if (!use_cache) set_permanently_invalid(id);
  const std::vector<KeyId>& deps = dependencies_of(id);
  if (deps.empty()) {
    revalidate(id);
    return;
  }
  bool any_invalid = false;
  for (KeyId d : deps) {
    ValidationState s = state_of(d);
    if (s == ValidationState::PermanentlyInvalid) {
      set_permanently_invalid(id);
      return;
    }
    if (s == ValidationState::Invalid) any_invalid = true;
  }
  if (any_invalid) {
    invalidate_from(id);
  } else {
    revalidate(id);
  }
}

void StoreCore::invalidate_all_valid() noexcept {
  for (std::uint8_t& f : flags_) {
    if ((f & kStateMask) == static_cast<std::uint8_t>(ValidationState::Valid)) {
      f = static_cast<std::uint8_t>((f & ~kStateMask) |
                                    static_cast<std::uint8_t>(ValidationState::Invalid));
    }
  }
}

const std::vector<KeyId>& StoreCore::dependents_of(KeyId id) const noexcept {
  auto it = dependents_.find(id);
  return it == dependents_.end() ? kNoIds : it->second;
}

const std::vector<KeyId>& StoreCore::dependencies_of(KeyId id) const noexcept {
  auto it = dependencies_.find(id);
  return it == dependencies_.end() ? kNoIds : it->second;
}

void StoreCore::push_call(std::uintptr_t thread, CallFrame frame) {
  ThreadStack* free_slot = nullptr;
  for (ThreadStack& s : stacks_) {
    if (s.thread == thread) {
      s.frames.push_back(frame);
      return;
    }
    if (s.frames.empty() && free_slot == nullptr) free_slot = &s;
  }
  // A stack that has emptied is handed to the next thread that needs one, so the number of
  // stacks stays at the number of threads with calls running at once.
  if (free_slot == nullptr) {
    stacks_.push_back(ThreadStack{thread, {}});
    free_slot = &stacks_.back();
  }
  free_slot->thread = thread;
  free_slot->frames.push_back(frame);
}

void StoreCore::pop_call(std::uintptr_t thread) noexcept {
  for (ThreadStack& s : stacks_) {
    if (s.thread == thread) {
      if (!s.frames.empty()) s.frames.pop_back();
      return;
    }
  }
}

std::size_t StoreCore::call_depth(std::uintptr_t thread) const noexcept {
  for (const ThreadStack& s : stacks_) {
    if (s.thread == thread) return s.frames.size();
  }
  return 0;
}


}  // namespace corvane
