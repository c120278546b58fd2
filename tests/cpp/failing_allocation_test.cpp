// Failed allocations: every operation of the core is run on small graphs with its N-th allocation
// failing, for every N until the operation no longer allocates that often. A failed operation must
// throw std::bad_alloc and leave the store as it was (its internal invariants intact and equal to
// the naive model before the operation); done again afterwards it must give what the model gives,
// and later walks must still reach every dependent.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../failnew/failnew.h"
#include "naive_store.h"
#include "store_core.h"

namespace {

using corvane::CallFrame;
using corvane::KeyId;
using corvane::StoreCore;
using corvane_test::as_set;
using corvane_test::call_depth;
using corvane_test::collect_dependents;
using corvane_test::compare_stores;
using corvane_test::invariant_violation;
using corvane_test::NaiveStore;

// Arms this program's allocation functions (failnew.cpp) for one scope: the `nth` allocation
// from now on fails (0: none).
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t nth) noexcept { corvane_failnew_arm(nth); }
  ~FailingAllocation() { corvane_failnew_arm(0); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  static std::size_t seen() noexcept { return corvane_failnew_seen(); }
};

TEST(FailingAllocation, FailsExactlyTheChosenAllocationWhileArmed) {
  // Explicit calls of the allocation functions: a new-expression may be optimised away.
  void* before = ::operator new(8);  // disarmed: allocates normally
  ::operator delete(before);
  std::size_t seen = 0;
  bool threw = false;
  {
    FailingAllocation arm(3);
    void* a = ::operator new(8);
    void* b = ::operator new(8);
    try {
      ::operator delete(::operator new(8));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    seen = FailingAllocation::seen();
    ::operator delete(a);
    ::operator delete(b);
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(seen, 3u);
  void* after = ::operator new(8);  // disarmed again
  EXPECT_NE(after, nullptr);
  ::operator delete(after);
}

// ---------------------------------------------------------------------------------------------
// One operation, written once, runs on the core (with the chosen allocation failing) and on the
// model through these two views. The core's call stacks are modelled by a map of frame lists.

constexpr KeyId kLimit = 96;                          // every id the cases use is below this
constexpr std::uintptr_t kThreads[] = {1, 2, 3, 4, 5};

struct CoreView {
  StoreCore core;
  std::size_t fail_at = 0;  // the allocation of the next core call that fails; 0 for none
  bool threw = false;       // whether that call threw std::bad_alloc
  bool fired = false;       // whether the chosen allocation was reached
  std::set<KeyId> collected;

  template <typename F>
  void run(F&& f) {
    FailingAllocation arm(fail_at);
    try {
      f();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fired = fail_at != 0 && FailingAllocation::seen() == fail_at;
  }
  void reg(KeyId id, std::initializer_list<KeyId> declared = {}) {
    run([&] { core.register_key(id, declared.begin(), declared.size()); });
  }
  void reg(KeyId id, const std::vector<KeyId>& declared) {
    run([&] { core.register_key(id, declared.data(), declared.size()); });
  }
  void record(KeyId caller, KeyId callee) {
    run([&] { core.record_runtime_dependency(caller, callee); });
  }
  void set_permanent(KeyId id) { run([&] { core.set_permanently_invalid(id); }); }
  void revalidate(KeyId id) { run([&] { core.revalidate(id); }); }
  void invalidate_from(KeyId id) { run([&] { core.invalidate_from(id); }); }
  void settle(KeyId id, bool use_cache) { run([&] { core.settle_after_compute(id, use_cache); }); }
  void invalidate_all() { run([&] { core.invalidate_all_valid(); }); }
  void collect(KeyId start) {
    std::vector<KeyId> got;
    run([&] { got = collect_dependents(core, start); });
    collected = as_set(got);
  }
  void push(std::uintptr_t thread, KeyId id) { run([&] { core.push_call(thread, CallFrame{id, true}); }); }
  void pop(std::uintptr_t thread) { run([&] { core.pop_call(thread); }); }
  void ensure_id(KeyId id) { run([&] { core.ensure_id(id); }); }
};

struct ModelView {
  NaiveStore model;
  std::map<std::uintptr_t, std::vector<KeyId>> stacks;
  std::set<KeyId> collected;

  void reg(KeyId id, std::initializer_list<KeyId> declared = {}) {
    model.register_key(id, std::vector<KeyId>(declared));
  }
  void reg(KeyId id, const std::vector<KeyId>& declared) { model.register_key(id, declared); }
  void record(KeyId caller, KeyId callee) { model.record_runtime_dependency(caller, callee); }
  void set_permanent(KeyId id) { model.set_permanently_invalid(id); }
  void revalidate(KeyId id) { model.revalidate(id); }
  void invalidate_from(KeyId id) { model.invalidate_from(id); }
  void settle(KeyId id, bool use_cache) { model.settle_after_compute(id, use_cache); }
  void invalidate_all() { model.invalidate_all_valid(); }
  void collect(KeyId start) { collected = as_set(model.collect_dependents(start)); }
  void push(std::uintptr_t thread, KeyId id) { stacks[thread].push_back(id); }
  void pop(std::uintptr_t thread) {
    auto it = stacks.find(thread);
    if (it != stacks.end() && !it->second.empty()) it->second.pop_back();
  }
  void ensure_id(KeyId) {}
};

// Empty when the core's invariants hold and it agrees with the model, else what differs first.
std::string compare(const CoreView& c, const ModelView& m) {
  std::string broken = invariant_violation(c.core);
  if (!broken.empty()) return "invariant: " + broken;
  std::string diff = compare_stores(c.core, m.model, kLimit);
  if (!diff.empty()) return diff;
  for (std::uintptr_t t : kThreads) {
    auto it = m.stacks.find(t);
    const std::vector<KeyId> none;
    const std::vector<KeyId>& frames = it == m.stacks.end() ? none : it->second;
    std::optional<CallFrame> top = c.core.current_call(t);
    if (call_depth(c.core, t) != frames.size() || top.has_value() != !frames.empty() ||
        (top && top->key_id != frames.back())) {
      std::ostringstream out;
      out << "call stack of thread " << t << ": depth " << call_depth(c.core, t) << " vs "
          << frames.size();
      return out.str();
    }
  }
  return {};
}

// After an operation: every walk reaches what the model's walk reaches (a scratch mark left
// behind would hide a key from all later walks).
std::string compare_walks(CoreView& c, ModelView& m) {
  for (KeyId id = 0; id < kLimit; ++id) {
    c.collect(id);
    m.collect(id);
    if (c.collected != m.collected) {
      std::ostringstream out;
      out << "the keys reached from " << id << " differ";
      return out.str();
    }
  }
  return compare(c, m);
}

// ---------------------------------------------------------------------------------------------
// Small graphs to start from, each built by the same steps on both views.

// Registers `id` and makes it valid.
template <typename View>
void valid(View& v, KeyId id, std::initializer_list<KeyId> declared = {}) {
  v.reg(id, declared);
  v.revalidate(id);
}

struct Graph {
  const char* name;
  std::function<void(CoreView&)> on_core;
  std::function<void(ModelView&)> on_model;
};

template <typename Build>
Graph graph(const char* name, Build build) {
  return Graph{name, build, build};
}

const Graph kGraphs[] = {
    graph("empty", [](auto&) {}),
    // 0 -> 1 -> 2 -> 0 is a cycle of dependents; 3 hangs off 1 and 2; 5 declares 0 and 3;
    // 6 is permanently invalid with dependent 7; 9 is valid but depends on the invalid 8, and the
    // valid 15 depends on 9; 1 and 2 have no state.
    graph("cycle with mixed states",
          [](auto& v) {
            v.reg(0);
            v.settle(0, true);
            v.record(1, 0);
            v.record(2, 1);
            v.record(0, 2);
            v.record(3, 2);
            v.record(3, 1);
            valid(v, 3);
            valid(v, 5, {0, 3});
            v.set_permanent(6);
            v.reg(7, {6});
            v.reg(8);
            valid(v, 9, {8});
            valid(v, 15, {9});
          }),
    // A chain of valid keys 10 -> 11 -> 12 -> 13, walked once, so that the walk's scratch space
    // already has room; 14 depends on 11 and is invalid; call stacks: thread 1 runs two frames,
    // thread 2's stack has emptied and is free for another thread.
    graph("walked chain and call stacks",
          [](auto& v) {
            valid(v, 10);
            valid(v, 11, {10});
            valid(v, 12, {11});
            v.record(13, 12);
            valid(v, 13);
            v.reg(14, {11});
            v.collect(10);
            v.push(1, 10);
            v.push(1, 11);
            v.push(2, 12);
            v.pop(2);
          }),
};

// ---------------------------------------------------------------------------------------------
// The operations, each run on every graph.

struct Operation {
  const char* name;
  std::function<void(CoreView&)> on_core;
  std::function<void(ModelView&)> on_model;
};

void PrintTo(const Operation& o, std::ostream* out) { *out << o.name; }

template <typename Op>
Operation op(const char* name, Op run) {
  return Operation{name, run, run};
}

const Operation kOperations[] = {
    op("RegisterNewKeyWithDeclaredIds", [](auto& v) { v.reg(20, {0, 3, 3, 11, 21, 30}); }),
    op("RegisterNewKeyWithoutDeclaredIds", [](auto& v) { v.reg(22); }),
    op("RegisterStatelessNodeKeepsItsEdges", [](auto& v) { v.reg(1, {2, 12, 23}); }),
    op("RegisterKeyDeclaringItself", [](auto& v) { v.reg(24, {24, 0}); }),
    op("RegisterAgainAddsNothing", [](auto& v) { v.reg(5, {8, 25}); }),
    op("RecordEdgeBetweenExistingKeys", [](auto& v) { v.record(8, 0); }),
    op("RecordEdgeWithNewIds", [](auto& v) { v.record(31, 32); }),
    op("RecordEdgeThatExists", [](auto& v) { v.record(1, 0); }),
    op("RecordSelfEdge", [](auto& v) { v.record(12, 12); }),
    op("SetPermanentlyInvalidNewId", [](auto& v) { v.set_permanent(40); }),
    op("SetPermanentlyInvalidExistingKey", [](auto& v) { v.set_permanent(3); }),
    op("Revalidate", [](auto& v) { v.revalidate(14); }),
    op("InvalidateFromCycle", [](auto& v) { v.invalidate_from(2); }),
    op("InvalidateFromChain", [](auto& v) { v.invalidate_from(10); }),
    op("InvalidateFromUnknownId", [](auto& v) { v.invalidate_from(41); }),
    op("SettleWithValidDependencies", [](auto& v) { v.settle(11, true); }),
    op("SettleWithInvalidDependencyInvalidatesDependents", [](auto& v) { v.settle(9, true); }),
    op("SettleWithInvalidDependencyWithoutCache", [](auto& v) { v.settle(9, false); }),
    op("SettleInvalidKeyOfChain", [](auto& v) { v.settle(14, true); }),
    op("SettleWithPermanentDependency", [](auto& v) { v.settle(7, true); }),
    op("SettleUnknownIdWithoutCache", [](auto& v) { v.settle(42, false); }),
    op("CollectDependents", [](auto& v) { v.collect(0); }),
    op("CollectDependentsOfChain", [](auto& v) { v.collect(11); }),
    op("InvalidateAllValid", [](auto& v) { v.invalidate_all(); }),
    op("PushOnRunningThread", [](auto& v) { v.push(1, 12); }),
    op("PushOnNewThread", [](auto& v) { v.push(3, 13); }),
    op("PopCall", [](auto& v) { v.pop(1); }),
    op("EnsureIdFarAhead", [](auto& v) { v.ensure_id(kLimit - 1); }),
    // A store no longer small: its edges leave the pair lists for links.
    op("RecordEdgeToAnIdBeyondASmallStore", [](auto& v) { v.record(90, 0); }),
    op("RegisterWithMoreDeclaredIdsThanASmallStoreHolds",
       [](auto& v) {
         std::vector<KeyId> declared;
         for (int round = 0; round < 3; ++round) {
           for (KeyId d = 26; d < 48; ++d) declared.push_back(d);
         }
         v.reg(25, declared);
       }),
};

class EveryFailure : public ::testing::TestWithParam<Operation> {};

TEST_P(EveryFailure, LeavesTheStoreAsItWasAndLaterCallsAgreeWithTheModel) {
  const Operation& operation = GetParam();
  for (const Graph& g : kGraphs) {
    // N counts the operation's allocations; the loop ends with the first N it does not reach.
    for (std::size_t n = 1;; ++n) {
      ASSERT_LT(n, 10000u) << g.name << ": the operation never stops allocating";
      SCOPED_TRACE(::testing::Message() << "graph '" << g.name << "', allocation " << n << " fails");
      CoreView core;
      ModelView model;
      g.on_core(core);
      g.on_model(model);
      ASSERT_EQ(compare(core, model), "") << "while building the graph";

      core.fail_at = n;
      operation.on_core(core);
      core.fail_at = 0;
      ASSERT_EQ(core.threw, core.fired) << "a failed allocation must surface as std::bad_alloc";
      if (!core.threw) {
        // Done without reaching allocation n: it must have done what the model does.
        operation.on_model(model);
        ASSERT_EQ(core.collected, model.collected);
        ASSERT_EQ(compare(core, model), "");
        ASSERT_EQ(compare_walks(core, model), "");
        break;
      }
      ASSERT_EQ(compare(core, model), "") << "a failed operation changed the store";
      ASSERT_EQ(compare_walks(core, model), "") << "after the failed operation";
      // Done again, it must do all of what it failed to do.
      core.threw = false;
      operation.on_core(core);
      ASSERT_FALSE(core.threw);
      operation.on_model(model);
      ASSERT_EQ(core.collected, model.collected);
      ASSERT_EQ(compare(core, model), "") << "the operation done again after its failure";
      ASSERT_EQ(compare_walks(core, model), "") << "after the operation was done again";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Core, EveryFailure, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
