// Unit tests of the store's Python-free bookkeeping: states, edges, invalidation, settling and the
// per-thread call stacks, plus a differential run against a naive model that settles by scanning.
#include "store_core.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "naive_store.h"

namespace {

using corvane::CallFrame;
using corvane::KeyId;
using corvane::StoreCore;
using corvane::ValidationState;
using corvane_test::as_set;
using corvane_test::as_vector;
using corvane_test::call_depth;
using corvane_test::collect_dependents;
using corvane_test::compare_stores;
using corvane_test::describe;
using corvane_test::invariant_violation;
using corvane_test::kInvalid;
using corvane_test::kPermanent;
using corvane_test::kValid;
using corvane_test::MaybeState;
using corvane_test::NaiveStore;
using corvane_test::stored_state;

// register_key takes a pointer and a count, so the list is copied into a vector first. With the
// default argument the count is zero and the key is registered without declared dependencies.
void reg(StoreCore& core, KeyId id, std::initializer_list<KeyId> declared = {}) {
  std::vector<KeyId> d(declared);
  core.register_key(id, d.data(), d.size());
}

// Registers `id` and puts it into `state` by the public operations only.
void put_in_state(StoreCore& core, KeyId id, ValidationState state) {
  // Registration gives Invalid to a key that has no state yet, and the other two states are
  // reached from there. A key that is already Permanent cannot be led to another state, and a
  // Valid one cannot be led to Invalid; the final assertion reports such misuse. That assertion
  // returns from this helper only, so the calling test carries on after it.
  reg(core, id);
  if (state == kValid) core.revalidate(id);
  if (state == kPermanent) core.set_permanently_invalid(id);
  ASSERT_EQ(core.state_of(id), state);
}

// ---------------------------------------------------------------------------------------------
// States and their texts

TEST(StateText, NamesEveryState) {
  // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare the
  // pointers.
  EXPECT_STREQ(corvane::state_text(kValid), "valid");
  EXPECT_STREQ(corvane::state_text(kInvalid), "invalid");
  EXPECT_STREQ(corvane::state_text(kPermanent), "permanently invalid");
}

TEST(StateOf, KeyWithoutStateReadsPermanentlyInvalidAndIsNotCreated) {
  StoreCore core;
  // Far beyond every id the store has room for, and inside its room but never given a state.
  EXPECT_EQ(core.state_of(12345), kPermanent);
  EXPECT_FALSE(core.has_state(12345));
  // Making room up to id 10 must leave id 7 without a state and without a node, so both counts
  // below stay at zero.
  core.ensure_id(10);
  EXPECT_EQ(core.state_of(7), kPermanent);
  // state_of gives the same answer for a missing entry and for a stored Permanent one; has_state
  // is what tells them apart.
  EXPECT_FALSE(core.has_state(7));
  EXPECT_FALSE(core.is_node(7));
  EXPECT_EQ(core.state_count(), 0u);
  EXPECT_EQ(core.node_count(), 0u);
  EXPECT_TRUE(core.dependents_of(7).empty());
  EXPECT_TRUE(core.dependencies_of(7).empty());
}

// ---------------------------------------------------------------------------------------------
// register_key

TEST(RegisterKey, NewKeyIsInvalidAndDeclaredDependenciesBecomeStatelessNodes) {
  StoreCore core;
  reg(core, 0, {1, 2});
  EXPECT_EQ(stored_state(core, 0), kInvalid);
  // A declared dependency is a node without a state. Settling reads it as permanently invalid
  // until it is registered itself, so a state written here would change how key 0 settles.
  EXPECT_FALSE(core.has_state(1));
  EXPECT_FALSE(core.has_state(2));
  EXPECT_TRUE(core.is_node(0));
  EXPECT_TRUE(core.is_node(1));
  EXPECT_TRUE(core.is_node(2));
  EXPECT_EQ(as_set(core.dependents_of(1)), std::set<KeyId>{0});
  EXPECT_EQ(as_set(core.dependents_of(2)), std::set<KeyId>{0});
  EXPECT_TRUE(core.dependents_of(0).empty());
  EXPECT_EQ(as_set(core.dependencies_of(0)), (std::set<KeyId>{1, 2}));
  EXPECT_EQ(core.state_count(), 1u);
  // One state, for key 0, but three nodes: 0, 1 and 2. The two counts are independent.
  EXPECT_EQ(core.node_count(), 3u);
}

TEST(RegisterKey, OnlyTheFirstRegistrationAddsDeclaredEdgesOrChangesTheState) {
  StoreCore core;
  reg(core, 0, {1});
  // The key is moved off Invalid first, because a second registration that wrote Invalid again
  // would otherwise go unnoticed.
  core.revalidate(0);
  reg(core, 0, {2, 3});
  EXPECT_EQ(core.state_of(0), kValid) << "re-registering must not reset the state";
  EXPECT_EQ(as_set(core.dependencies_of(0)), std::set<KeyId>{1});
  EXPECT_FALSE(core.is_node(2));
  EXPECT_FALSE(core.is_node(3));
  // Nodes 0 and 1 from the first call; 2 and 3 must not appear, since the second call ends before
  // it looks at its declared list.
  EXPECT_EQ(core.node_count(), 2u);
}

TEST(RegisterKey, KeyWithAStateFromSetPermanentlyInvalidGetsNoDeclaredEdges) {
  StoreCore core;
  // This creates a state entry without any registration. Having a state is what makes register_key
  // a no-op, so the declared edge to 1 is dropped although the key was not registered before.
  core.set_permanently_invalid(0);
  reg(core, 0, {1});
  EXPECT_EQ(core.state_of(0), kPermanent);
  EXPECT_TRUE(core.dependencies_of(0).empty());
  EXPECT_FALSE(core.is_node(1));
}

TEST(RegisterKey, StatelessNodeFromRuntimeEdgeKeepsItsEdgesWhenRegistered) {
  StoreCore core;
  core.record_runtime_dependency(0, 5);  // 0 depends on 5; neither has a state
  reg(core, 0, {6, 6});                  // a repeated declared id is one edge
  EXPECT_EQ(stored_state(core, 0), kInvalid);
  EXPECT_EQ(as_set(core.dependencies_of(0)), (std::set<KeyId>{5, 6}));
  // as_set hides repeats, so the list lengths are checked too: {6, 6} on top of the edge to 5 must
  // give 2 entries, not 3.
  EXPECT_EQ(core.dependencies_of(0).size(), 2u);
  EXPECT_EQ(core.dependents_of(6).size(), 1u);
}

TEST(RegisterKey, KeyMayDeclareItself) {
  StoreCore core;
  // The self edge appears in both directions. The walk marks its start before following edges, so
  // it does not return to 0 and lists it once.
  reg(core, 0, {0});
  EXPECT_EQ(as_set(core.dependents_of(0)), std::set<KeyId>{0});
  EXPECT_EQ(as_set(core.dependencies_of(0)), std::set<KeyId>{0});
  EXPECT_EQ(collect_dependents(core, 0), std::vector<KeyId>{0});
}

// ---------------------------------------------------------------------------------------------
// record_runtime_dependency

TEST(RecordRuntimeDependency, AddsOneEdgeCreatesNodesButNoStates) {
  StoreCore core;
  core.record_runtime_dependency(3, 1);  // caller 3 depends on callee 1
  core.record_runtime_dependency(3, 1);
  EXPECT_TRUE(core.is_node(1));
  EXPECT_TRUE(core.is_node(3));
  EXPECT_FALSE(core.has_state(1));
  EXPECT_FALSE(core.has_state(3));
  EXPECT_EQ(as_vector(core.dependents_of(1)), std::vector<KeyId>{3});
  EXPECT_EQ(as_vector(core.dependencies_of(3)), std::vector<KeyId>{1});
  EXPECT_TRUE(core.dependents_of(3).empty()) << "the edge has a direction";
  EXPECT_EQ(core.node_count(), 2u);
  EXPECT_EQ(core.state_count(), 0u);
}

TEST(RecordRuntimeDependency, RuntimeEdgeDuplicatingADeclaredOneIsNotAddedTwice) {
  StoreCore core;
  reg(core, 1, {0});
  core.record_runtime_dependency(1, 0);
  EXPECT_EQ(as_vector(core.dependents_of(0)), std::vector<KeyId>{1});
  EXPECT_EQ(as_vector(core.dependencies_of(1)), std::vector<KeyId>{0});
}

// ---------------------------------------------------------------------------------------------
// set_permanently_invalid, revalidate

TEST(SetPermanentlyInvalid, InsertsOrOverwritesAndIsFinal) {
  StoreCore core;
  put_in_state(core, 0, kValid);
  // The edge gives key 1 a node but no state, so put_in_state can still register it afterwards and
  // make it Valid.
  core.record_runtime_dependency(1, 0);
  put_in_state(core, 1, kValid);
  core.set_permanently_invalid(0);
  core.set_permanently_invalid(9);  // never registered: a state is created
  EXPECT_EQ(stored_state(core, 0), kPermanent);
  EXPECT_EQ(stored_state(core, 9), kPermanent);
  // Keys 0, 1 and 9 have a state; overwriting the state of 0 adds no entry.
  EXPECT_EQ(core.state_count(), 3u);
  EXPECT_EQ(core.state_of(1), kValid) << "marking a key final does not touch its dependents";

  // Nothing brings a permanently invalid key back.
  for (KeyId id : {KeyId{0}, KeyId{9}}) {
    // Each call here could write Valid or Invalid if it ignored the final state. The second
    // revalidate comes after invalidate_all_valid to catch a sweep that had turned Permanent into
    // Invalid. Settling uses the cache on purpose: with false it would write Permanent itself and
    // hide a state lost earlier in the sequence.
    reg(core, id);
    core.revalidate(id);
    core.invalidate_from(id);
    core.settle_after_compute(id, true);
    core.invalidate_all_valid();
    core.revalidate(id);
    EXPECT_EQ(core.state_of(id), kPermanent) << "key " << id;
  }
}

TEST(Revalidate, OnlyAnInvalidStateBecomesValid) {
  StoreCore core;
  put_in_state(core, 0, kInvalid);
  put_in_state(core, 1, kValid);
  put_in_state(core, 2, kPermanent);
  // Room is requested for id 3 but not for id 4, so the loop below tries revalidate on an id with
  // room and no state, and on one past the requested range. Neither may gain a state.
  core.ensure_id(3);
  for (KeyId id = 0; id <= 4; ++id) core.revalidate(id);
  EXPECT_EQ(stored_state(core, 0), kValid);
  EXPECT_EQ(stored_state(core, 1), kValid);
  EXPECT_EQ(stored_state(core, 2), kPermanent);
  EXPECT_EQ(stored_state(core, 3), std::nullopt);
  EXPECT_EQ(stored_state(core, 4), std::nullopt);
  EXPECT_EQ(core.state_count(), 3u);
}

// ---------------------------------------------------------------------------------------------
// collect_dependents, invalidate_from

TEST(CollectDependents, WithoutAnyEdgeIsJustTheStart) {
  StoreCore core;
  // The start is part of the result even when the core holds nothing at all, so callers can treat
  // the list as the keys to act on, start included.
  EXPECT_EQ(collect_dependents(core, 4), std::vector<KeyId>{4});
  reg(core, 0);
  reg(core, 1);
  EXPECT_EQ(collect_dependents(core, 0), std::vector<KeyId>{0});
  EXPECT_EQ(collect_dependents(core, 77), std::vector<KeyId>{77});
}

TEST(CollectDependents, StartThatIsNoNodeWhileOtherEdgesExist) {
  StoreCore core;
  core.record_runtime_dependency(1, 0);
  EXPECT_EQ(collect_dependents(core, 5), std::vector<KeyId>{5});
  // Key 1 is a node, but its edge leads to a dependency; the walk follows dependents and finds
  // none.
  EXPECT_EQ(collect_dependents(core, 1), std::vector<KeyId>{1});
}

TEST(CollectDependents, CyclesTerminateAndEveryKeyComesOnceWithTheStartFirst) {
  StoreCore core;
  // 0 -> 1 -> 2 -> 0 is a cycle of dependents, 2 -> 3 leaves it, 1 -> 3 joins again, 4 is apart.
  core.record_runtime_dependency(1, 0);
  core.record_runtime_dependency(2, 1);
  core.record_runtime_dependency(0, 2);
  core.record_runtime_dependency(3, 2);
  core.record_runtime_dependency(3, 1);
  core.record_runtime_dependency(4, 4);
  for (KeyId start : {KeyId{0}, KeyId{1}, KeyId{2}}) {
    std::vector<KeyId> got = collect_dependents(core, start);
    ASSERT_FALSE(got.empty());
    // The position of the start is the one thing fixed about the order, so the rest is compared as
    // a set. Key 3 can be reached through both 1 and 2, and a walk that listed it twice would give
    // a size of 5.
    EXPECT_EQ(got.front(), start);
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(as_set(got), (std::set<KeyId>{0, 1, 2, 3}));
  }
  EXPECT_EQ(collect_dependents(core, 3), std::vector<KeyId>{3});
  // The self edge of 4 must neither loop nor repeat the key.
  EXPECT_EQ(collect_dependents(core, 4), std::vector<KeyId>{4});
  // The walk's marks are cleared: a second walk sees the same keys.
  EXPECT_EQ(as_set(collect_dependents(core, 1)), (std::set<KeyId>{0, 1, 2, 3}));
}

TEST(InvalidateFrom, WalksThroughStatelessAndNonValidKeysWithoutCreatingStates) {
  StoreCore core;
  // Chain of dependents 0 -> 1 -> 2 -> 3 -> 4 -> 5 with mixed states; 6 is Valid and apart.
  put_in_state(core, 0, kValid);
  core.record_runtime_dependency(1, 0);  // 1 has no state
  core.record_runtime_dependency(2, 1);
  put_in_state(core, 2, kInvalid);
  core.record_runtime_dependency(3, 2);
  put_in_state(core, 3, kPermanent);
  core.record_runtime_dependency(4, 3);
  put_in_state(core, 4, kValid);
  core.record_runtime_dependency(5, 4);
  put_in_state(core, 5, kValid);
  put_in_state(core, 6, kValid);
  // Six entries: keys 0 and 2 to 6. Key 1 is a node without a state and must stay that way.
  const std::size_t states_before = core.state_count();

  // Keys 4 and 5 lie beyond a stateless, an Invalid and a Permanent key. A walk that stopped at
  // any of these would leave them Valid, so the state of a key decides whether it changes, not
  // whether the walk passes through it.
  core.invalidate_from(0);

  EXPECT_EQ(stored_state(core, 0), kInvalid);
  EXPECT_EQ(stored_state(core, 1), std::nullopt);
  EXPECT_EQ(stored_state(core, 2), kInvalid);
  EXPECT_EQ(stored_state(core, 3), kPermanent);
  EXPECT_EQ(stored_state(core, 4), kInvalid);
  EXPECT_EQ(stored_state(core, 5), kInvalid);
  EXPECT_EQ(stored_state(core, 6), kValid);
  EXPECT_EQ(core.state_count(), states_before);
}

TEST(InvalidateFrom, CycleOfValidKeysAllBecomeInvalid) {
  StoreCore core;
  for (KeyId id = 0; id < 3; ++id) put_in_state(core, id, kValid);
  core.record_runtime_dependency(1, 0);
  core.record_runtime_dependency(2, 1);
  core.record_runtime_dependency(0, 2);
  // The walk goes 1, 2, 0 and meets its start again there. Stopping on the visited mark must not
  // keep 0 from being changed.
  core.invalidate_from(1);
  for (KeyId id = 0; id < 3; ++id) EXPECT_EQ(core.state_of(id), kInvalid) << "key " << id;
}

TEST(InvalidateFrom, OnlyReachesDependentsNotDependencies) {
  StoreCore core;
  for (KeyId id = 0; id < 3; ++id) put_in_state(core, id, kValid);
  core.record_runtime_dependency(1, 0);  // 1 depends on 0
  core.record_runtime_dependency(2, 1);  // 2 depends on 1
  // Starting in the middle of the chain shows the direction: 2 depends on 1 and is reached, while
  // 0 is what 1 depends on and keeps its value.
  core.invalidate_from(1);
  EXPECT_EQ(core.state_of(0), kValid);
  EXPECT_EQ(core.state_of(1), kInvalid);
  EXPECT_EQ(core.state_of(2), kInvalid);
}

// ---------------------------------------------------------------------------------------------
// invalidate_all_valid

TEST(InvalidateAllValid, TurnsValidIntoInvalidAndKeepsEverythingElse) {
  StoreCore core;
  put_in_state(core, 0, kValid);
  put_in_state(core, 1, kInvalid);
  put_in_state(core, 2, kPermanent);
  reg(core, 3, {0, 4});  // 4: a stateless node
  // revalidate does not look at dependencies, so key 3 becomes Valid although its dependency 4 has
  // no state. Settling would have made it permanently invalid.
  core.revalidate(3);
  core.ensure_id(8);     // room for ids that were never given a state
  core.push_call(1, CallFrame{3, true});

  // The sweep touches states alone. Edges, nodes and the running call's frame have to survive it,
  // because keys are later settled again from the same edges.
  core.invalidate_all_valid();

  EXPECT_EQ(stored_state(core, 0), kInvalid);
  EXPECT_EQ(stored_state(core, 1), kInvalid);
  EXPECT_EQ(stored_state(core, 2), kPermanent);
  EXPECT_EQ(stored_state(core, 3), kInvalid);
  for (KeyId id = 4; id <= 8; ++id) EXPECT_EQ(stored_state(core, id), std::nullopt) << id;
  EXPECT_EQ(core.state_count(), 4u);
  EXPECT_EQ(as_set(core.dependencies_of(3)), (std::set<KeyId>{0, 4}));
  // Keys 0 to 3 plus the stateless node 4. The room made for ids 5 to 8 adds no nodes.
  EXPECT_EQ(core.node_count(), 5u);
  ASSERT_TRUE(core.current_call(1).has_value());
  EXPECT_EQ(core.current_call(1)->key_id, 3u);

  // Recomputing afterwards makes keys valid again, in dependency order.
  core.settle_after_compute(0, true);
  // Key 0 has no dependencies and was revalidated by its settling. With 4 now final, settling 3
  // finds one Valid and one Permanent dependency, and the Permanent one decides.
  core.set_permanently_invalid(4);
  core.settle_after_compute(3, true);
  EXPECT_EQ(core.state_of(0), kValid);
  EXPECT_EQ(core.state_of(3), kPermanent);
}

// ---------------------------------------------------------------------------------------------
// settle_after_compute, as a table

struct SettleCase {
  // Used as the test's name suffix, so each one must be unique and made of characters that
  // GoogleTest accepts in a name.
  const char* name;
  bool use_cache;
  MaybeState own;               // state of the computed key before settling
  std::vector<MaybeState> deps; // one dependency per entry, in this state
  // nullopt here means that settling must not create a state for the key.
  MaybeState expect_own;
  bool dependents_invalidated;  // whether the Valid dependents of the key end Invalid
};

class Settle : public ::testing::TestWithParam<SettleCase> {};

TEST_P(Settle, DecidesFromTheDependencies) {
  const SettleCase& c = GetParam();
  StoreCore core;
  const KeyId id = 0;
  const KeyId first_dep = 1;
  // Ids are laid out after the dependencies so that they cannot collide. With two dependencies,
  // the key is 0, they are 1 and 2, the dependent is 3, the second level is 4 and the unrelated
  // key is 5.
  const KeyId dependent = first_dep + c.deps.size();  // depends on id
  const KeyId second_level = dependent + 1;           // depends on `dependent`
  const KeyId unrelated = dependent + 2;

  for (std::size_t i = 0; i < c.deps.size(); ++i) {
    const KeyId d = first_dep + i;
    // A nullopt dependency is not registered; the edge recorded next makes it a node and leaves it
    // without a state.
    if (c.deps[i]) put_in_state(core, d, *c.deps[i]);
    // The runtime edge is used instead of a declared one because it gives the key itself no state,
    // which the rows for unregistered keys need.
    core.record_runtime_dependency(id, d);
  }
  if (c.own) put_in_state(core, id, *c.own);
  reg(core, dependent);
  core.record_runtime_dependency(dependent, id);
  // Both levels of dependents start Valid, so that a push to Invalid can be seen. The second level
  // shows that the push goes further than the direct dependents.
  core.revalidate(dependent);
  reg(core, second_level, {dependent});
  core.revalidate(second_level);
  put_in_state(core, unrelated, kValid);

  core.settle_after_compute(id, c.use_cache);

  // Both sides are turned into text so that a failure prints words such as "invalid" or "no
  // state".
  EXPECT_EQ(describe(stored_state(core, id)), describe(c.expect_own));
  const ValidationState dependents_expected = c.dependents_invalidated ? kInvalid : kValid;
  EXPECT_EQ(core.state_of(dependent), dependents_expected);
  EXPECT_EQ(core.state_of(second_level), dependents_expected);
  EXPECT_EQ(core.state_of(unrelated), kValid);
  for (std::size_t i = 0; i < c.deps.size(); ++i) {
    EXPECT_EQ(describe(stored_state(core, first_dep + i)), describe(c.deps[i]))
        << "settling must not change dependency " << i;
  }
  // Settling reads the edges and must leave their number unchanged.
  EXPECT_EQ(core.dependencies_of(id).size(), c.deps.size());
}

// The rows spell out an order of precedence. A Permanent or stateless dependency makes the key
// Permanent and leaves its dependents alone: {Invalid, Permanent, Valid} ends Permanent without a
// push. Failing that, an Invalid dependency invalidates from the key: {Valid, Invalid} leaves it
// Invalid and pushes its dependents. Otherwise the key is revalidated, which has an effect only on
// an Invalid state.
const SettleCase kSettleCases[] = {
    {"NoDependenciesRevalidates", true, kInvalid, {}, kValid, false},
    {"AllDependenciesValid", true, kInvalid, {kValid, kValid}, kValid, false},
    {"InvalidDependencyKeepsKeyInvalidAndPushesDependents", true, kInvalid, {kValid, kInvalid},
     kInvalid, true},
    {"ValidKeyWithInvalidDependencyBecomesInvalid", true, kValid, {kInvalid}, kInvalid, true},
    {"ValidKeyWithValidDependencies", true, kValid, {kValid}, kValid, false},
    {"PermanentDependencyWinsOverInvalid", true, kInvalid, {kInvalid, kPermanent, kValid},
     kPermanent, false},
    {"StatelessDependencyCountsAsPermanent", true, kInvalid, {std::nullopt}, kPermanent, false},
    {"StatelessDependencyAmongValidAndInvalid", true, kInvalid,
     {kValid, kInvalid, std::nullopt}, kPermanent, false},
    {"WithoutCacheNoDependencies", false, kInvalid, {}, kPermanent, false},
    {"WithoutCacheValidDependencies", false, kValid, {kValid}, kPermanent, false},
    {"WithoutCachePermanentDependency", false, kInvalid, {kPermanent}, kPermanent, false},
    // Marking the key final does not end settling: an Invalid dependency still pushes the
    // key's Valid dependents to Invalid.
    {"WithoutCacheInvalidDependencyStillPushesDependents", false, kInvalid, {kInvalid},
     kPermanent, true},
    {"PermanentKeyStaysPermanent", true, kPermanent, {kValid}, kPermanent, false},
    {"PermanentKeyNoDependencies", true, kPermanent, {}, kPermanent, false},
    {"UnregisteredKeyNoDependenciesGetsNoState", true, std::nullopt, {}, std::nullopt, false},
    {"UnregisteredKeyValidDependencyGetsNoState", true, std::nullopt, {kValid}, std::nullopt,
     false},
    {"UnregisteredKeyInvalidDependencyStillPushesDependents", true, std::nullopt, {kInvalid},
     std::nullopt, true},
    {"UnregisteredKeyPermanentDependencyGetsPermanentState", true, std::nullopt, {kPermanent},
     kPermanent, false},
    {"UnregisteredKeyWithoutCacheGetsPermanentState", false, std::nullopt, {}, kPermanent,
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Settle, ::testing::ValuesIn(kSettleCases),
                         [](const ::testing::TestParamInfo<SettleCase>& info) {
                           // The row's name replaces the default index, so a failing row can be
                           // found and filtered by name.
                           return std::string(info.param.name);
                         });

TEST(SettleAfterCompute, KeyDependingOnItselfWhileInvalidStaysInvalid) {
  StoreCore core;
  put_in_state(core, 0, kInvalid);
  core.record_runtime_dependency(0, 0);  // a recursive call of the same key, tracked
  reg(core, 1, {0});
  core.revalidate(1);
  // Key 0 finds itself among its dependencies and is still Invalid at that moment. That selects
  // the branch that invalidates from 0, which also turns the Valid key 1 Invalid.
  core.settle_after_compute(0, true);
  EXPECT_EQ(core.state_of(0), kInvalid);
  EXPECT_EQ(core.state_of(1), kInvalid);
}

TEST(SettleAfterCompute, SeesDependenciesAddedAfterRegistration) {
  StoreCore core;
  put_in_state(core, 1, kValid);
  reg(core, 0, {1});
  core.record_runtime_dependency(0, 2);  // called during the body; 2 was never computed
  // The declared dependency 1 is Valid and alone would make 0 Valid. The runtime dependency 2 has
  // no state and reads as Permanent, so the result shows that settling uses the edges present now,
  // not those from registration.
  core.settle_after_compute(0, true);
  EXPECT_EQ(core.state_of(0), kPermanent);
}

TEST(SettleAfterCompute, DeclaredDependencyComputedLaterDoesNotRescueThePermanentKey) {
  StoreCore core;
  reg(core, 0, {1});  // 1 is declared but not computed yet
  // Key 1 is a stateless node here and counts as Permanent, so this writes a final state into 0.
  // Computing 1 later cannot undo it, which is why dependencies have to be settled before the keys
  // that use them.
  core.settle_after_compute(0, true);
  EXPECT_EQ(core.state_of(0), kPermanent);
  reg(core, 1);
  core.settle_after_compute(1, true);
  EXPECT_EQ(core.state_of(1), kValid);
  reg(core, 0, {1});
  core.settle_after_compute(0, true);
  EXPECT_EQ(core.state_of(0), kPermanent);
}

// ---------------------------------------------------------------------------------------------
// Call stacks, one per thread key

TEST(CallStack, PushCurrentPopNestOnOneThreadKey) {
  StoreCore core;
  EXPECT_EQ(core.current_call(1), std::nullopt);
  core.pop_call(1);  // empty: no effect
  EXPECT_EQ(call_depth(core, 1), 0u);
  core.push_call(1, CallFrame{10, true});
  core.push_call(1, CallFrame{11, false});
  ASSERT_TRUE(core.current_call(1).has_value());
  EXPECT_EQ(core.current_call(1)->key_id, 11u);
  EXPECT_FALSE(core.current_call(1)->track_runtime_dependencies);
  EXPECT_EQ(call_depth(core, 1), 2u);
  core.pop_call(1);
  ASSERT_TRUE(core.current_call(1).has_value());
  // The pop uncovers the outer frame with its own tracking flag, unaffected by the inner call that
  // had tracking off.
  EXPECT_EQ(core.current_call(1)->key_id, 10u);
  EXPECT_TRUE(core.current_call(1)->track_runtime_dependencies);
  core.pop_call(1);
  EXPECT_EQ(core.current_call(1), std::nullopt);
  // Popping a stack that has been used and emptied must be as harmless as popping one that never
  // had a frame.
  core.pop_call(1);
  EXPECT_EQ(call_depth(core, 1), 0u);
}

TEST(CallStack, ThreadKeysNeverSeeEachOthersFrames) {
  StoreCore core;
  core.push_call(1, CallFrame{10, true});
  core.push_call(2, CallFrame{20, true});
  core.push_call(1, CallFrame{11, true});
  // The pushes for keys 1 and 2 are interleaved, so a single shared stack would show the right top
  // for key 1 here but not for key 2.
  EXPECT_EQ(core.current_call(1)->key_id, 11u);
  EXPECT_EQ(core.current_call(2)->key_id, 20u);
  EXPECT_EQ(core.current_call(3), std::nullopt);
  core.pop_call(3);  // a thread key without frames pops nothing of the others
  core.pop_call(2);
  EXPECT_EQ(core.current_call(2), std::nullopt);
  EXPECT_EQ(core.current_call(1)->key_id, 11u);
  EXPECT_EQ(call_depth(core, 1), 2u);
}

TEST(CallStack, EmptiedStackHandedToAnotherThreadKeyStaysSeparate) {
  StoreCore core;
  core.push_call(1, CallFrame{10, true});
  core.push_call(2, CallFrame{20, true});
  core.pop_call(1);                        // the stack of key 1 is now empty
  core.push_call(3, CallFrame{30, false});  // may take that stack over
  core.push_call(1, CallFrame{12, true});   // key 1 comes back
  EXPECT_EQ(core.current_call(1)->key_id, 12u);
  EXPECT_EQ(core.current_call(2)->key_id, 20u);
  EXPECT_EQ(core.current_call(3)->key_id, 30u);
  EXPECT_EQ(call_depth(core, 1), 1u);
  EXPECT_EQ(call_depth(core, 3), 1u);
  core.pop_call(3);
  // The stack of key 3 is already empty after the first pop. If it still shared storage with key
  // 1, this second pop would remove frame 12.
  core.pop_call(3);
  EXPECT_EQ(core.current_call(1)->key_id, 12u);
  EXPECT_EQ(core.current_call(2)->key_id, 20u);
}

TEST(CallStack, DroppedFrameGoesWhereverItIsAndForkKeepsOneThreadsStack) {
  StoreCore core;
  const std::uint32_t outer = core.push_call(1, CallFrame{10, true});
  const std::uint32_t middle = core.push_call(1, CallFrame{11, true});
  const std::uint32_t inner = core.push_call(1, CallFrame{10, true});
  const std::uint32_t other = core.push_call(2, CallFrame{20, true});
  EXPECT_EQ(std::set<std::uint32_t>({outer, middle, inner, other}).size(), 4u) << "serials name one call each";
  core.drop_frame(1, inner);  // the frame of that very call, of the two of key 10
  EXPECT_EQ(core.current_call(1)->key_id, 11u);
  EXPECT_EQ(call_depth(core, 1), 2u);
  core.drop_frame(1, outer);  // below another frame
  EXPECT_EQ(core.current_call(1)->key_id, 11u);
  EXPECT_EQ(call_depth(core, 1), 1u);
  core.drop_frame(1, inner);  // gone already: nothing changes
  core.drop_frame(1, other);  // another thread's
  core.drop_frame(3, middle);
  EXPECT_EQ(call_depth(core, 1), 1u);
  core.keep_only_stack_of(2);
  EXPECT_EQ(core.current_call(1), std::nullopt);
  EXPECT_EQ(core.current_call(2)->key_id, 20u);
}

// Greenlets that share a thread interleave their calls on its stack: each call settles and pops
// its own frame, and a call finds its caller among the frames of its own context.
TEST(CallStack, InterleavedContextsOfOneThreadKeepTheirOwnFrames) {
  StoreCore core;
  for (KeyId k = 0; k < 4; ++k) core.register_key(k, nullptr, 0);
  const std::uint32_t a = core.push_call(1, CallFrame{0, true, false, 0, 0xA});  // context A
  const std::uint32_t b = core.push_call(1, CallFrame{1, true, false, 0, 0xB});  // context B
  EXPECT_EQ(core.current_call(1, 0xA)->key_id, 0u) << "context A's caller is its own call, under B's";
  EXPECT_EQ(core.current_call(1, 0xB)->key_id, 1u);
  EXPECT_EQ(core.current_call(1, 0xC)->key_id, 1u) << "an unknown context gets the innermost call";
  EXPECT_FALSE(core.hit_needs_no_edge(2, 1, 0xA)) << "A's tracking call has no edge to key 2 yet";
  core.record_runtime_dependency(0, 2);
  EXPECT_TRUE(core.hit_needs_no_edge(2, 1, 0xA));
  EXPECT_FALSE(core.hit_needs_no_edge(2, 1, 0xB)) << "B's call is another one";
  // Key 3 changes while both run; only A's call depends on it.
  core.record_runtime_dependency(0, 3);
  core.invalidate_from(3);
  // A finishes first, though B's frame is the innermost one.
  EXPECT_FALSE(core.settle_frame(1, a, 0, true)) << "A's call was overtaken";
  core.drop_frame(1, a);
  EXPECT_EQ(core.current_call(1, 0xB)->key_id, 1u);
  EXPECT_TRUE(core.settle_frame(1, b, 1, true)) << "B's call was not overtaken, and settles valid";
  core.drop_frame(1, b);
  EXPECT_EQ(core.current_call(1), std::nullopt);
}

TEST(UseGuard, ResetAfterForkKeepsOnlyTheForkingThreadsUses) {
  corvane::BasicUseGuard<true> g;
  ASSERT_TRUE(g.try_acquire_shared());
  ASSERT_TRUE(g.try_acquire_shared());  // a reader that the fork leaves behind
  g.reset_after_fork(false, 1);         // only the forking thread's own use stays
  EXPECT_FALSE(g.try_acquire_exclusive());
  g.release_shared();
  EXPECT_TRUE(g.try_acquire_exclusive());
  g.reset_after_fork(false, 0);
  EXPECT_TRUE(g.try_acquire_exclusive());
  g.reset_after_fork(true, 0);
  EXPECT_FALSE(g.try_acquire_shared());
  g.release_exclusive();
  EXPECT_TRUE(g.try_acquire_shared());
  g.release_shared();
  // The forking thread was waiting for exclusive use: it is still counted as waiting, and is
  // granted the word as a waiter.
  g.reset_after_fork(false, 0, 1);
  EXPECT_FALSE(g.try_acquire_shared()) << "a writer waits";
  EXPECT_TRUE(g.try_acquire_exclusive_as_waiter());
  g.release_exclusive();
  EXPECT_TRUE(g.try_acquire_exclusive()) << "no writer waits any more";
  g.release_exclusive();
}

// ---------------------------------------------------------------------------------------------
// Overtaken calls: a change that reaches a running call's key keeps its result out of the store.

struct OvertakeCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing and
  // convert to it.
  void (*change)(StoreCore&);
  bool a_overtaken, b_overtaken, c_overtaken;  // running calls of 1 (thread 1), 2 and 3 (thread 2)
};

// Keys 0 <- 1 <- 2 (1 depends on 0, 2 on 1) and 3 alone; 1 and 3 run on thread 1, 2 and 3 on
// thread 2 (two calls of key 3 at once).
const OvertakeCase kOvertakeCases[] = {
    {"WalkFromTheRootReachesEveryRunningDependent", [](StoreCore& c) { c.invalidate_from(0); }, true, true, false},
    {"WalkReachesOnlyDependents", [](StoreCore& c) { c.invalidate_from(2); }, false, true, false},
    {"KeyWithoutDependentsOvertakesItsOwnCallsOnEveryThread", [](StoreCore& c) { c.invalidate_from(3); }, false,
     false, true},
    {"ClearingEveryValueOvertakesEveryCall", [](StoreCore& c) { c.invalidate_all_valid(); }, true, true, true},
    // A load's walk: the keys it has entered keep their states, but their running calls are
    // overtaken all the same.
    {"KeptKeysStillHaveTheirCallsOvertaken",
     [](StoreCore& c) {
       // The walk starts at 1 and also reaches 2, the kept key. The array is passed as a pointer
       // and a count.
       const KeyId kept[] = {2};
       c.invalidate_from(1, kept, 1);
     },
     true, true, false},
};

class Overtake : public ::testing::TestWithParam<OvertakeCase> {};

TEST_P(Overtake, MarksExactlyTheCallsItReaches) {
  StoreCore core;
  reg(core, 0);
  reg(core, 1, {0});
  reg(core, 2, {1});
  reg(core, 3);
  // Thread key 1 runs key 1 with key 3 nested in it; thread key 2 runs key 2 with its own call of
  // key 3 nested. Key 3 is therefore on top of both stacks.
  core.push_call(1, CallFrame{1, true});
  core.push_call(1, CallFrame{3, false});
  core.push_call(2, CallFrame{2, true});
  core.push_call(2, CallFrame{3, true});
  EXPECT_FALSE(core.overtaken(1));
  // No key has been revalidated, so all four are Invalid and the change alters no state. The
  // running calls have to be marked regardless, since their results may rest on inputs from before
  // the change.
  GetParam().change(core);
  EXPECT_EQ(core.overtaken(1), GetParam().c_overtaken);
  EXPECT_EQ(core.overtaken(2), GetParam().c_overtaken);
  // overtaken answers for the innermost call of a thread key, so the inner frames are popped to
  // see the marks of the outer ones. Each frame carries its own mark: in the first row key 3 is
  // not overtaken while key 1 beneath it is.
  core.pop_call(1);
  core.pop_call(2);
  EXPECT_EQ(core.overtaken(1), GetParam().a_overtaken);
  EXPECT_EQ(core.overtaken(2), GetParam().b_overtaken);
  EXPECT_EQ(invariant_violation(core), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Overtake, ::testing::ValuesIn(kOvertakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettleCall, AnOvertakenCallKeepsTheStateAndIsNotStored) {
  StoreCore core;
  reg(core, 0);
  reg(core, 1, {0});
  core.revalidate(0);
  core.push_call(7, CallFrame{1, true});
  core.invalidate_from(0);  // the dependency changed while 1 ran ...
  core.revalidate(0);       // ... and is valid again, as after an update
  // With 0 Valid again, ordinary settling would make 1 Valid and pass off a result computed from
  // the old value as current. The mark on the frame prevents that, and the false return says that
  // the result is not to be stored.
  EXPECT_FALSE(core.settle_call(7, 1, true));
  EXPECT_EQ(core.state_of(1), kInvalid);
  core.pop_call(7);
  // The next computation of 1 is not overtaken and settles as usual.
  core.push_call(7, CallFrame{1, true});
  // The mark belonged to the popped frame and not to the key, so a new call of the same key starts
  // without it.
  EXPECT_TRUE(core.settle_call(7, 1, true));
  EXPECT_EQ(core.state_of(1), kValid);
  core.pop_call(7);
}

TEST(SettleCall, AnOvertakenCallWithoutTheCacheIsStillFinal) {
  StoreCore core;
  reg(core, 0);
  core.push_call(7, CallFrame{0, false});
  core.invalidate_all_valid();
  // Being overtaken withholds the result, yet turning the cache off still marks the key final. Key
  // 0 was Invalid before this call, so the Permanent state can only come from it.
  EXPECT_FALSE(core.settle_call(7, 0, false));
  EXPECT_EQ(core.state_of(0), kPermanent);
}

TEST(SettleCall, TheLatestWriteStaysValid) {
  StoreCore core;
  reg(core, 0);
  core.push_call(7, CallFrame{0, false});
  // An update of the running key itself: invalidation from it, then revalidation.
  core.revalidate(0);
  // This turns the key Invalid and overtakes its own running call. The revalidation that follows
  // stands for the newly written value.
  core.invalidate_from(0);
  core.revalidate(0);
  // The older computation ends last but must not win: its result is refused, and the Valid state
  // of the newer write is left as it is, not reset to Invalid.
  EXPECT_FALSE(core.settle_call(7, 0, true));
  EXPECT_EQ(core.state_of(0), kValid);
}

// ---------------------------------------------------------------------------------------------
// Large graphs: the walks must be iterative and settling must not scan every key.

constexpr KeyId kLarge = 100000;

// Runs `f` on a thread with a 256 KiB stack: a walk that recursed once per key of a 100,000-deep
// chain would overflow it, while an iterative walk keeps its work list on the heap.
template <class F>
void on_small_stack(F&& f) {
  using Fn = std::remove_reference_t<F>;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A thread entry point cannot capture, so the callable travels as the void pointer and is cast
  // back inside. The pointer refers to this function's parameter, which stays alive because the
  // thread is joined before returning.
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<Fn*>(p))();
        return nullptr;
      },
      &f);
  // The attributes are released before the result is checked, because a failed assertion returns
  // at once and would skip this.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  // Joining also means that whatever the callable wrote through its captures can be read by the
  // caller afterwards.
  pthread_join(thread, nullptr);
}

TEST(LargeGraph, DeepChainSettlesAndInvalidatesWithoutRecursion) {
  StoreCore core;
  on_small_stack([&] {
    reg(core, 0);
    core.settle_after_compute(0, true);
    for (KeyId id = 1; id < kLarge; ++id) {
      reg(core, id, {id - 1});
      // Keys are settled from the bottom up, so each one finds its single dependency already
      // Valid.
      core.settle_after_compute(id, true);
    }
  });
  // An assertion in the loop stops at the first wrong key instead of printing up to 100,000
  // failures.
  for (KeyId id = 0; id < kLarge; ++id) ASSERT_EQ(core.state_of(id), kValid) << id;

  std::vector<KeyId> reached;
  on_small_stack([&] { reached = collect_dependents(core, 0); });
  ASSERT_EQ(reached.size(), kLarge);
  EXPECT_EQ(reached.front(), 0u);
  // The walk promises no order after the start. Once sorted, the list must be exactly 0 to 99,999,
  // which together with the size rules out both gaps and repeats.
  std::sort(reached.begin(), reached.end());
  for (KeyId id = 0; id < kLarge; ++id) ASSERT_EQ(reached[id], id);

  // Starts at key 50,000: 49,999 is a dependency and stays Valid, while 50,000 to 99,999 become
  // Invalid.
  on_small_stack([&] { core.invalidate_from(kLarge / 2); });
  EXPECT_EQ(core.state_of(kLarge / 2 - 1), kValid);
  for (KeyId id = kLarge / 2; id < kLarge; ++id) ASSERT_EQ(core.state_of(id), kInvalid) << id;

  // Close the chain into one long cycle: every start reaches every key once.
  core.record_runtime_dependency(0, kLarge - 1);
  std::size_t ring_size = 0;
  on_small_stack([&] {
    ring_size = collect_dependents(core, kLarge - 1).size();
    // The lower half of the chain is still Valid at this point. It can be reached from the last
    // key only through the edge that closes the ring.
    core.invalidate_from(kLarge - 1);
  });
  EXPECT_EQ(ring_size, kLarge);
  for (KeyId id = 0; id < kLarge; ++id) ASSERT_EQ(core.state_of(id), kInvalid) << id;

  // A final key at the bottom makes the whole chain final as it is recomputed upwards.
  core.set_permanently_invalid(0);
  on_small_stack([&] {
    // Each key finds the one below it already final and becomes final too, so the state has to
    // travel through 99,999 settles to reach the top.
    for (KeyId id = 1; id < kLarge; ++id) core.settle_after_compute(id, true);
  });
  EXPECT_EQ(core.state_of(kLarge - 1), kPermanent);
}

TEST(LargeGraph, FanOutAndFanIn) {
  StoreCore core;
  put_in_state(core, 0, kValid);
  for (KeyId id = 1; id <= kLarge; ++id) {
    reg(core, id, {0});
    core.settle_after_compute(id, true);
  }
  EXPECT_EQ(core.dependents_of(0).size(), kLarge);
  // One more than the number of dependents, because the walk includes its start.
  EXPECT_EQ(collect_dependents(core, 0).size(), kLarge + 1);
  core.invalidate_from(0);
  for (KeyId id = 0; id <= kLarge; ++id) ASSERT_EQ(core.state_of(id), kInvalid) << id;

  // One key depending on all of them.
  core.revalidate(0);
  // revalidate ignores dependencies, so the keys can be made Valid directly, without settling each
  // one.
  for (KeyId id = 1; id <= kLarge; ++id) core.revalidate(id);
  std::vector<KeyId> all(kLarge);
  // Ids 1 to 100,000, leaving out 0, on which they all depend. The next free id becomes the key
  // above them.
  for (KeyId i = 0; i < kLarge; ++i) all[i] = i + 1;
  const KeyId top = kLarge + 1;
  core.register_key(top, all.data(), all.size());
  EXPECT_EQ(core.dependencies_of(top).size(), kLarge);
  core.settle_after_compute(top, true);
  EXPECT_EQ(core.state_of(top), kValid);
  // One Invalid key out of 100,000 dependencies is enough to invalidate the top key, which is the
  // sole dependent of key 33,333.
  core.invalidate_from(kLarge / 3);
  EXPECT_EQ(core.state_of(top), kInvalid);
  // Restored so that the final key 100,000 is the one dependency that is not Valid when the top
  // key settles.
  core.revalidate(kLarge / 3);
  core.set_permanently_invalid(kLarge);
  core.settle_after_compute(top, true);
  EXPECT_EQ(core.state_of(top), kPermanent);
}

TEST(LargeGraph, SettlingCostDoesNotGrowWithTheNumberOfKeys) {
  // 100,000 unrelated keys, then 100,000 settles of one small key. A scan over all nodes per
  // settle would be 10^10 steps; looking only at the key's own dependencies is instant.
  StoreCore core;
  for (KeyId id = 0; id < kLarge; ++id) {
    // The declared ids run from 100,000 to 199,999 and become stateless nodes, which gives 200,000
    // nodes before the measured key is added.
    reg(core, id, {id + kLarge});  // every key is a node with an edge
  }
  // Lies above the ids used so far, so the key and its single dependency, 300,001, share no edges
  // with the rest.
  const KeyId key = 3 * kLarge;
  put_in_state(core, key + 1, kValid);
  reg(core, key, {key + 1});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) {
    // The dependency is Valid, so settling makes the key Valid and the next call makes it Invalid
    // again. Every round thus does real work instead of finding nothing to change.
    core.settle_after_compute(key, true);
    core.invalidate_from(key);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(core.state_of(key), kInvalid);
  core.settle_after_compute(key, true);
  EXPECT_EQ(core.state_of(key), kValid);
  // The cast drops fractions, so the check passes for anything under 30 whole seconds. The bound
  // is wide because it separates constant from linear cost per settle and is not a measure of
  // speed.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 30);
}

// ---------------------------------------------------------------------------------------------
// Differential run against the naive model of naive_store.h.

TEST(Differential, RandomOperationsMatchTheScanningModel) {
  constexpr int kSeeds = 48;
  constexpr int kSteps = 1500;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    // Few ids, so that edges collide, cycles form and every state meets every other; the last
    // seeds use more ids than a small store has, so that its edges leave the pair lists midway.
    const KeyId ids = seed > 40 ? 72 : 4 + static_cast<KeyId>(seed % 13);
    auto pick = [&] { return static_cast<KeyId>(rng() % ids); };
    StoreCore core;
    NaiveStore model;
    std::vector<std::string> log;
    for (int step = 0; step < kSteps; ++step) {
      std::ostringstream op;
      switch (rng() % 16) {
        case 0:
        case 1:
        case 2: {
          KeyId id = pick();
          std::vector<KeyId> declared(rng() % 4);
          for (KeyId& d : declared) d = pick();
          op << "register_key(" << id << ", {";
          for (KeyId d : declared) op << d << ",";
          op << "})";
          core.register_key(id, declared.data(), declared.size());
          model.register_key(id, declared);
          break;
        }
        case 3:
        case 4: {
          KeyId caller = pick();
          KeyId callee = pick();
          op << "record_runtime_dependency(" << caller << ", " << callee << ")";
          core.record_runtime_dependency(caller, callee);
          model.record_runtime_dependency(caller, callee);
          break;
        }
        case 5: {
          // Rare, so that permanent states do not take over every run.
          if (rng() % 3 != 0) break;
          KeyId id = pick();
          op << "set_permanently_invalid(" << id << ")";
          core.set_permanently_invalid(id);
          model.set_permanently_invalid(id);
          break;
        }
        case 6:
        case 7: {
          KeyId id = pick();
          op << "revalidate(" << id << ")";
          core.revalidate(id);
          model.revalidate(id);
          break;
        }
        case 8:
        case 9: {
          KeyId id = pick();
          op << "invalidate_from(" << id << ")";
          core.invalidate_from(id);
          model.invalidate_from(id);
          break;
        }
        case 10:
        case 11:
        case 12:
        case 13: {
          KeyId id = pick();
          bool use_cache = rng() % 10 != 0;
          op << "settle_after_compute(" << id << ", " << use_cache << ")";
          core.settle_after_compute(id, use_cache);
          model.settle_after_compute(id, use_cache);
          break;
        }
        case 14: {
          if (rng() % 4 != 0) break;
          op << "invalidate_all_valid()";
          core.invalidate_all_valid();
          model.invalidate_all_valid();
          break;
        }
        default: {
          KeyId start = pick();
          op << "collect_dependents(" << start << ")";
          std::vector<KeyId> got = collect_dependents(core, start);
          std::vector<KeyId> want = model.collect_dependents(start);
          ASSERT_FALSE(got.empty());
          ASSERT_EQ(got.front(), start) << "seed " << seed << " step " << step;
          ASSERT_EQ(got.size(), as_set(got).size()) << "a key came twice; seed " << seed;
          ASSERT_EQ(as_set(got), as_set(want)) << "seed " << seed << " step " << step;
          break;
        }
      }
      if (!op.str().empty()) log.push_back(op.str());
      std::string diff = compare_stores(core, model, ids + 1);
      if (!diff.empty()) {
        std::ostringstream history;
        const std::size_t from = log.size() > 12 ? log.size() - 12 : 0;
        for (std::size_t i = from; i < log.size(); ++i) history << "\n  " << log[i];
        FAIL() << "seed " << seed << " step " << step << ": " << diff << "\nlast operations:"
               << history.str();
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A small store keeps its edges in pair lists, a larger one in links

// How a store stops being small: by an edge to an id beyond its size, or by one edge too many.
class GrowsLarge : public ::testing::TestWithParam<bool> {};

TEST_P(GrowsLarge, EveryListKeepsItsIdsInTheirOrder) {
  const bool by_ids = GetParam();
  StoreCore core;
  // Keys 0..19, each depending on a few lower ones, recorded in a scrambled order; then a
  // declared fan-in and a self edge.
  std::vector<std::vector<KeyId>> deps(101), dependents(101);
  auto edge = [&](KeyId caller, KeyId callee) {
    if (std::find(deps[caller].begin(), deps[caller].end(), callee) != deps[caller].end()) return;
    core.record_runtime_dependency(caller, callee);
    deps[caller].push_back(callee);
    dependents[callee].push_back(caller);
  };
  for (KeyId k = 1; k < 20; ++k) {
    for (KeyId j = 0; j < 3 && j < k; ++j) edge(k, (k * 7 + j * 5) % k);
  }
  edge(5, 5);
  ASSERT_EQ(invariant_violation(core), "");
  auto lists_hold = [&](const char* when) {
    for (KeyId k = 0; k < 20; ++k) {
      std::vector<KeyId> d = as_vector(core.dependencies_of(k)), m = as_vector(core.dependents_of(k));
      d.resize(std::min(d.size(), deps[k].size()));
      m.resize(std::min(m.size(), dependents[k].size()));
      EXPECT_EQ(d, deps[k]) << when << ": dependencies of " << k;
      EXPECT_EQ(m, dependents[k]) << when << ": dependents of " << k;
    }
    EXPECT_EQ(invariant_violation(core), "") << when;
  };
  lists_hold("small");
  EXPECT_TRUE(core.has_edge(5, 5));
  EXPECT_FALSE(core.has_edge(19, 0));
  if (by_ids) {
    edge(19, 100);
  } else {
    for (KeyId k = 0; k < 19; ++k) edge(19, k);
  }
  lists_hold("large");
  for (KeyId k = 0; k < 20; ++k) {
    for (KeyId d : deps[k]) EXPECT_TRUE(core.has_edge(d, k)) << d << " <- " << k;
  }
  EXPECT_TRUE(core.has_edge(5, 5));
  EXPECT_FALSE(core.has_edge(19, 0));
  for (KeyId k = 0; k < 20; ++k) reg(core, k);
  for (KeyId k = 0; k < 20; ++k) core.revalidate(k);
  core.invalidate_from(0);
  for (KeyId k : collect_dependents(core, 0)) EXPECT_EQ(core.state_of(k), kInvalid) << k;
}

INSTANTIATE_TEST_SUITE_P(Edges, GrowsLarge, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByAnIdBeyondIt" : "ByOneEdgeTooMany"; });

// ---------------------------------------------------------------------------------------------
// Forgetting keys that nothing refers to any more

namespace forgetting {

// Forgets with `keep` naming the keys the caller keeps for reasons of its own; the ids told.
std::vector<KeyId> forget(StoreCore& core, std::set<KeyId> keep = {}) {
  std::vector<KeyId> told;
  const std::size_t gone = core.forget_keys([&](KeyId id) { return keep.count(id) == 0; },
                                            [&](KeyId id, corvane::NoPayload&) { told.push_back(id); });
  EXPECT_EQ(gone, told.size());
  EXPECT_EQ(invariant_violation(core), "");
  return told;
}

// 0 <- 1 <- 2 (2 depends on 1, 1 on 0), all registered and invalid, and an isolated 3.
void chain(StoreCore& core) {
  for (KeyId k : {0u, 1u, 2u, 3u}) reg(core, k);
  core.record_runtime_dependency(1, 0);
  core.record_runtime_dependency(2, 1);
}

TEST(ForgetKeys, KeysThatNothingNeedsGoWithTheirEdgesAndTheRoom) {
  StoreCore core;
  chain(core);
  EXPECT_EQ(forget(core), (std::vector<KeyId>{0, 1, 2, 3}));
  EXPECT_EQ(core.id_count(), 0u);
  EXPECT_EQ(core.state_count(), 0u);
  EXPECT_EQ(core.node_count(), 0u);
  // A key that comes back starts anew.
  EXPECT_EQ(core.next_new_id(), 0u);
  reg(core, 0);
  EXPECT_EQ(core.state_of(0), kInvalid);
  EXPECT_TRUE(core.dependents_of(0).empty());
}

// Each case: what is valid, what the caller keeps, what runs; then what stays.
struct StayCase {
  const char* name;
  std::set<KeyId> valid, kept, running, stays;
};

class ForgetKeysStays : public ::testing::TestWithParam<StayCase> {};

TEST_P(ForgetKeysStays, AKeyThatStaysKeepsWhatItDependsOn) {
  const StayCase& c = GetParam();
  StoreCore core;
  chain(core);
  for (KeyId k : c.valid) core.revalidate(k);
  for (KeyId k : c.running) core.push_call(k + 100, CallFrame{k, true});
  const std::vector<KeyId> told = forget(core, c.kept);
  std::set<KeyId> stays;
  for (KeyId k = 0; k < 4; ++k) {
    if (core.is_live(k)) stays.insert(k);
  }
  EXPECT_EQ(stays, c.stays);
  for (KeyId k : told) {
    EXPECT_FALSE(core.has_state(k));
    EXPECT_FALSE(core.is_node(k));
  }
  // What stays keeps its edges among keys that stay, and none to a key that went.
  for (KeyId k : stays) {
    for (KeyId m : core.dependents_of(k)) EXPECT_TRUE(stays.count(m)) << k << " -> " << m;
    for (KeyId d : core.dependencies_of(k)) EXPECT_TRUE(stays.count(d)) << d << " <- " << k;
  }
  if (stays.count(2) && stays.count(1)) {
    EXPECT_EQ(as_vector(core.dependents_of(1)), std::vector<KeyId>{2});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgetKeysStays,
    ::testing::Values(StayCase{"valid_top", {2}, {}, {}, {0, 1, 2}}, StayCase{"valid_middle", {1}, {}, {}, {0, 1}},
                      StayCase{"kept_top", {}, {2}, {}, {0, 1, 2}}, StayCase{"kept_bottom", {}, {0}, {}, {0}},
                      StayCase{"running_middle", {}, {}, {1}, {0, 1}},
                      StayCase{"running_isolated", {}, {}, {3}, {3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForgetKeys, ForgottenIdsAreGivenOutLowestFirstAndTheOthersKeepTheirs) {
  StoreCore core;
  for (KeyId k = 0; k < 6; ++k) reg(core, k);
  core.revalidate(5);  // keeps the ids below it in range
  core.revalidate(2);
  EXPECT_EQ(forget(core), (std::vector<KeyId>{0, 1, 3, 4}));
  EXPECT_EQ(core.id_count(), 6u);
  EXPECT_EQ(core.live_count(), 2u);
  EXPECT_EQ(core.state_of(5), kValid);
  EXPECT_EQ(core.state_of(2), kValid);
  for (KeyId expected : {0u, 1u, 3u, 4u, 6u}) {
    ASSERT_EQ(core.next_new_id(), expected);
    reg(core, expected);
    EXPECT_EQ(core.state_of(expected), kInvalid);
    EXPECT_EQ(invariant_violation(core), "");
  }
  // A key that comes back gets new edges only.
  core.record_runtime_dependency(3, 2);
  EXPECT_EQ(as_vector(core.dependents_of(2)), std::vector<KeyId>{3});
  core.invalidate_from(2);
  EXPECT_EQ(core.state_of(5), kValid);
}

TEST(ForgetKeys, AWalkAfterForgettingReachesOnlyWhatStays) {
  // A fan-in over many keys, so that the walk lists and the dependents live in blocks.
  StoreCore core;
  constexpr KeyId kTotal = 200;
  reg(core, kTotal);
  for (KeyId k = 0; k < kTotal; ++k) {
    reg(core, k);
    core.record_runtime_dependency(kTotal, k);
    if (k % 2 == 0) core.record_runtime_dependency(k + 1000, k);
  }
  core.revalidate(kTotal);
  // The total stays valid, so everything it depends on stays; the dependents at 1000 and up go.
  const std::vector<KeyId> told = forget(core);
  EXPECT_EQ(told.size(), 998u);  // ids 201 to 1198, made by the edges, with no state
  EXPECT_EQ(core.id_count(), kTotal + 1);
  for (KeyId k = 0; k < kTotal; ++k) EXPECT_EQ(as_vector(core.dependents_of(k)), std::vector<KeyId>{kTotal});
  EXPECT_EQ(collect_dependents(core, 0).size(), 2u);
}


TEST(ForgetKeys, ListsThatLostIdsInTheirBlocksGrowAgainWithTheirOrder) {
  // Key 500's dependents fill a block of 16 ids (from inline room through blocks of 4 and 8);
  // forgetting takes most of them out of it, and new ones make it grow again from what is left.
  StoreCore core;
  constexpr KeyId kHub = 500;
  put_in_state(core, kHub, kValid);
  std::vector<KeyId> expected;
  for (KeyId k = 1; k <= 14; ++k) {
    core.record_runtime_dependency(k, kHub);
    if (k % 5 == 0) {
      put_in_state(core, k, kValid);
      expected.push_back(k);
    }
  }
  ASSERT_EQ(as_vector(core.dependents_of(kHub)).size(), 14u);
  forget(core);
  ASSERT_EQ(as_vector(core.dependents_of(kHub)), expected);  // 5, 10
  for (KeyId k = 20; k < 40; ++k) {
    core.record_runtime_dependency(k, kHub);
    expected.push_back(k);
    ASSERT_EQ(as_vector(core.dependents_of(kHub)), expected) << "after " << k;
  }
  // The dependencies of one key, looked for from every position has_edge may start from.
  for (KeyId k = 20; k < 40; ++k) core.record_runtime_dependency(kHub, k);
  for (KeyId k = 39; k >= 20; --k) EXPECT_TRUE(core.has_edge(k, kHub)) << k;
  for (KeyId k = 20; k < 40; k += 3) EXPECT_TRUE(core.has_edge(k, kHub)) << k;
  EXPECT_FALSE(core.has_edge(40, kHub));
  EXPECT_FALSE(core.has_edge(5, kHub));
  EXPECT_EQ(invariant_violation(core), "");
}

}  // namespace forgetting

