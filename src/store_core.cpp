// States, edges, invalidation and call stacks of one store, on integer key ids only.
#include "store_core.h"

#include <algorithm>
#include <utility>

#include "vector_room.h"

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
  // push_back and resize either succeed or leave the flags as they were.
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

void StoreCore::mark_node(KeyId id) noexcept {
  if (!(flags_[id] & kNode)) {
    flags_[id] |= kNode;
    ++node_count_;
  }
}

void StoreCore::register_key(KeyId id, const KeyId* declared, std::size_t declared_count) {
  // Declared edges are added on the first registration only.
  if (has_state(id)) return;
  KeyId top = id;
  for (std::size_t i = 0; i < declared_count; ++i) top = std::max(top, declared[i]);
  ensure_id(top);
  if (declared_count != 0) add_declared_edges(id, declared, declared_count);
  // Nothing below can fail.
  set_state(id, ValidationState::Invalid);
  mark_node(id);
  if (declared_count != 0) flags_[id] |= kLinked;
  for (std::size_t i = 0; i < declared_count; ++i) {
    mark_node(declared[i]);
    flags_[declared[i]] |= kLinked;
  }
}

void StoreCore::add_declared_edges(KeyId id, const KeyId* declared, std::size_t declared_count) {
  std::vector<KeyId>& dependencies = dependencies_[id];
  reserve_for(dependencies, dependencies.size() + declared_count);
  new_edges_.clear();
  reserve_for(new_edges_, declared_count);
  try {
    for (std::size_t i = 0; i < declared_count; ++i) {
      const KeyId d = declared[i];
      // A declared id repeated, or an edge a recorded call already added, is not new.
      if (edges_.count({d, id})) continue;
      std::vector<KeyId>& dependents = dependents_[d];
      reserve_for(dependents, dependents.size() + 1);
      // An insertion of one element that throws has no effect, a rehash included.
      edges_.insert({d, id});
      // Nothing can fail from here to the end of the iteration.
      dependents.push_back(id);
      dependencies.push_back(d);
      new_edges_.push_back(d);
    }
  } catch (...) {
    // Take out the edges added so far, newest first: each one is the last entry of both of its
    // lists (a dependency's list got one entry, the key's list got them in this order).
    for (auto it = new_edges_.rbegin(); it != new_edges_.rend(); ++it) {
      dependents_.find(*it)->second.pop_back();
      dependencies.pop_back();
      edges_.erase({*it, id});
    }
    throw;
  }
}

void StoreCore::record_runtime_dependency(KeyId caller, KeyId callee) {
  // An edge joins two nodes, so an existing edge leaves nothing to do.
  if (has_edge(callee, caller)) return;
  // Room first, in the flags and in both lists (an empty list left behind reads as no edges);
  // then the insertion into the edge set, the last step that can fail, and which has no effect
  // when it does.
  ensure_id(std::max(caller, callee));
  std::vector<KeyId>& dependents = dependents_[callee];
  reserve_for(dependents, dependents.size() + 1);
  std::vector<KeyId>& dependencies = dependencies_[caller];
  reserve_for(dependencies, dependencies.size() + 1);
  edges_.insert({callee, caller});
  // Nothing below can fail.
  dependents.push_back(caller);
  dependencies.push_back(callee);
  mark_node(caller);
  mark_node(callee);
  flags_[caller] |= kLinked;
  flags_[callee] |= kLinked;
}

void StoreCore::set_permanently_invalid(KeyId id) {
  ensure_id(id);
  set_state(id, ValidationState::PermanentlyInvalid);
}

void StoreCore::revalidate(KeyId id) noexcept {
  if (has_state(id) && state_of(id) == ValidationState::Invalid) {
    set_state(id, ValidationState::Valid);
  }
}

void StoreCore::reserve_walk() {
  // Every key a walk reaches after its start is a dependent, hence a node, and each is pushed
  // once: the work list and the list of visited keys never hold more than the nodes and the start.
  reserve_for(walk_stack_, node_count_ + 1);
  reserve_for(walk_seen_, node_count_ + 1);
}

void StoreCore::overtake_marked() noexcept {
  // Few calls run at once (the nesting depth on each thread), so a pass over them per walk is
  // cheap, and it costs a hit nothing.
  for (ThreadStack& st : stacks_) {
    for (CallFrame& f : st.frames) {
      if (f.key_id < flags_.size() && (flags_[f.key_id] & kVisited)) f.overtaken = true;
    }
  }
}

void StoreCore::invalidate_from(KeyId id, const KeyId* kept, std::size_t kept_count) {
  walk_dependents(
      id,
      [this, kept, kept_count](KeyId k) noexcept {
        if (!has_state(k) || state_of(k) != ValidationState::Valid) return;
        if (std::find(kept, kept + kept_count, k) != kept + kept_count) return;
        set_state(k, ValidationState::Invalid);
      },
      [this]() noexcept { overtake_marked(); });
}

void StoreCore::settle_after_compute(KeyId id, bool use_cache) {
  ensure_id(id);
  // Decide from the dependencies first, reading the key's own state (it may depend on itself)
  // as it will be once a key computed without the cache is final; then make the room the
  // decision needs, and only then change anything.
  enum class Outcome { Revalidate, Final, InvalidateDependents } outcome = Outcome::Revalidate;
  for (KeyId d : dependencies_of(id)) {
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
      invalidate_from(id);
      break;
    case Outcome::Revalidate:
      revalidate(id);
      break;
  }
}

bool StoreCore::settle_call(std::uintptr_t thread, KeyId id, bool use_cache) {
  if (overtaken(thread)) {
    if (!use_cache) set_permanently_invalid(id);
    return false;
  }
  settle_after_compute(id, use_cache);
  return state_of(id) == ValidationState::Valid;
}

void StoreCore::invalidate_all_valid() noexcept {
  for (ThreadStack& st : stacks_) {
    for (CallFrame& f : st.frames) f.overtaken = true;
  }
  for (std::uint8_t& f : flags_) {
    if ((f & kStateMask) == static_cast<std::uint8_t>(ValidationState::Valid)) {
      f = static_cast<std::uint8_t>((f & ~kStateMask) |
                                    static_cast<std::uint8_t>(ValidationState::Invalid));
    }
  }
}

const std::vector<KeyId>& StoreCore::dependents_of(KeyId id) const noexcept {
  if (!linked(id)) return kNoIds;  // a key in no edge, without a look in the map
  auto it = dependents_.find(id);
  return it == dependents_.end() ? kNoIds : it->second;
}

const std::vector<KeyId>& StoreCore::dependencies_of(KeyId id) const noexcept {
  if (!linked(id)) return kNoIds;
  auto it = dependencies_.find(id);
  return it == dependencies_.end() ? kNoIds : it->second;
}

void StoreCore::push_call(std::uintptr_t thread, CallFrame frame) {
  ThreadStack* free_slot = nullptr;
  for (ThreadStack& s : stacks_) {
    if (s.thread == thread) {
      // A failing push_back leaves the frames as they were.
      s.frames.push_back(frame);
      return;
    }
    if (s.frames.empty() && free_slot == nullptr) free_slot = &s;
  }
  // A stack that has emptied is handed to the next thread that needs one, so the number of
  // stacks stays at the number of threads with calls running at once. Either way the frame goes
  // in before the stack changes hands or joins the others.
  if (free_slot != nullptr) {
    free_slot->frames.push_back(frame);
    free_slot->thread = thread;
    return;
  }
  ThreadStack fresh{thread, {}};
  fresh.frames.push_back(frame);
  stacks_.push_back(std::move(fresh));
}

void StoreCore::drop_frame(std::uintptr_t thread, KeyId id) noexcept {
  for (ThreadStack& s : stacks_) {
    if (s.thread != thread) continue;
    for (std::size_t i = s.frames.size(); i-- > 0;) {
      if (s.frames[i].key_id == id) {
        s.frames.erase(s.frames.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
    return;
  }
}

void StoreCore::keep_only_stack_of(std::uintptr_t thread) noexcept {
  for (ThreadStack& s : stacks_) {
    if (s.thread != thread) s.frames.clear();
  }
}

void StoreCore::pop_call(std::uintptr_t thread) noexcept {
  for (ThreadStack& s : stacks_) {
    if (s.thread == thread) {
      if (!s.frames.empty()) s.frames.pop_back();
      return;
    }
  }
}

}  // namespace corvane
