// The link between stores: queued invalidations, dependents kept sorted and pruned once their
// store is gone, sources, closing, and deliveries from many threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "../failnew/failnew.h"
#include "store_links.h"

namespace {

using corvane::Delivery;
using corvane::KeyId;
using Link = corvane::BasicStoreLink<>;

// A link and its owner's reference, closed and released at the end of the scope as a store does.
struct Owned {
  Link* link = Link::make(this);
  ~Owned() { close(); }
  void close() {
    if (link == nullptr) return;
    link->close();
    link->release();
    link = nullptr;
  }
};

std::multiset<KeyId> take_ids(Link& l, bool* everything = nullptr) {
  const Link::Taken t = l.take_deliveries();
  std::multiset<KeyId> ids;
  for (const Delivery* d = t.list; d != nullptr; d = d->next) ids.insert(d->id);
  Link::free_deliveries(t.list);
  if (everything != nullptr) *everything = t.everything;
  return ids;
}

std::vector<std::pair<KeyId, KeyId>> dependents(const Link& l, const Link* target) {
  std::vector<std::pair<KeyId, KeyId>> out;
  l.for_each_dependent([&](KeyId from, Link* t, KeyId to) noexcept {
    if (t == target) out.emplace_back(from, to);
  });
  return out;
}

TEST(StoreLink, DeliveriesAreTakenOnceEach) {
  Owned a;
  EXPECT_FALSE(a.link->pending());
  a.link->deliver(3);
  a.link->deliver(1);
  a.link->deliver(3);
  EXPECT_TRUE(a.link->pending());
  bool everything = true;
  EXPECT_EQ(take_ids(*a.link, &everything), (std::multiset<KeyId>{1, 3, 3}));
  EXPECT_FALSE(everything);
  EXPECT_FALSE(a.link->pending());
  EXPECT_TRUE(take_ids(*a.link).empty());
}

TEST(StoreLink, ADeliveryWithoutMemoryStandsForEveryKey) {
  Owned a;
  a.link->deliver(7);
  corvane_failnew_arm(1);
  a.link->deliver(8);  // its node cannot be made
  corvane_failnew_arm(0);
  EXPECT_TRUE(a.link->pending());
  bool everything = false;
  EXPECT_EQ(take_ids(*a.link, &everything), (std::multiset<KeyId>{7}));
  EXPECT_TRUE(everything);
  EXPECT_FALSE(a.link->pending());
}

TEST(StoreLink, DependentsStaySortedByKeyAndAreNotRepeated) {
  Owned b, a, c;
  const std::vector<std::pair<KeyId, KeyId>> added = {{5, 0}, {2, 1}, {5, 2}, {9, 0}, {2, 1}, {0, 4}, {5, 0}};
  for (auto [from, to] : added) b.link->add_dependent(from, from == 9 ? c.link : a.link, to);
  EXPECT_EQ(b.link->dependent_count(), 5u);
  EXPECT_EQ(dependents(*b.link, a.link), (std::vector<std::pair<KeyId, KeyId>>{{0, 4}, {2, 1}, {5, 0}, {5, 2}}));
  EXPECT_TRUE(b.link->has_dependent(5, a.link, 2));
  EXPECT_TRUE(b.link->has_dependent(9, c.link, 0));
  EXPECT_FALSE(b.link->has_dependent(9, a.link, 0));
  EXPECT_FALSE(b.link->has_dependent(3, a.link, 1));
  std::vector<KeyId> of5;
  b.link->for_each_dependent(5, [&](Link* t, KeyId to) noexcept {
    EXPECT_EQ(t, a.link);
    of5.push_back(to);
  });
  EXPECT_EQ(of5, (std::vector<KeyId>{0, 2}));
}

TEST(StoreLink, DependentsOfAStoreThatWentAreSkippedThenDropped) {
  Owned b, keep;
  {
    Owned gone;
    b.link->add_dependent(1, gone.link, 0);
  }
  // The one dependent's store is gone: it is never visited, and the next edge takes its place.
  int visits = 0;
  b.link->for_each_dependent(1, [&](Link*, KeyId) noexcept { ++visits; });
  EXPECT_EQ(visits, 0);
  b.link->add_dependent(2, keep.link, 0);
  EXPECT_EQ(b.link->dependent_count(), 1u);
  // Many: those of stores that went are dropped when the list is full, before it grows.
  std::vector<Owned*> many;
  for (KeyId i = 0; i < 3; ++i) many.push_back(new Owned);
  for (KeyId i = 0; i < 3; ++i) b.link->add_dependent(10 + i, many[i]->link, 0);
  EXPECT_EQ(b.link->dependent_count(), 4u);
  for (Owned* o : many) delete o;
  b.link->add_dependent(20, keep.link, 1);
  EXPECT_EQ(b.link->dependent_count(), 2u);
  EXPECT_EQ(dependents(*b.link, keep.link), (std::vector<std::pair<KeyId, KeyId>>{{2, 0}, {20, 1}}));
}

TEST(StoreLink, SourcesAreNotedOnceInARowAndSkippedWhenGone) {
  Owned a, b;
  auto* c = new Owned;
  a.link->add_source(b.link);
  a.link->add_source(b.link);
  a.link->add_source(c->link);
  a.link->add_source(b.link);
  EXPECT_EQ(a.link->source_count(), 3u);
  delete c;
  std::vector<Link*> seen;
  a.link->for_each_source([&](Link* s) noexcept { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<Link*>{b.link, b.link}));
}

TEST(StoreLink, ClosingDropsEveryEdgeAndTellsTheOtherEnds) {
  Owned a, b;
  Link* held = b.link;
  held->retain();  // as an edge elsewhere would
  b.link->add_dependent(1, a.link, 2);
  a.link->add_source(b.link);
  b.link->deliver(4);
  b.close();
  EXPECT_FALSE(held->alive());
  EXPECT_FALSE(held->with_owner([](void*) noexcept {}));
  EXPECT_EQ(held->dependent_count(), 0u);
  EXPECT_FALSE(held->pending());
  // A delivery to a closed store is still safe; it goes with the link.
  held->deliver(5);
  held->release();
  int visits = 0;
  a.link->for_each_source([&](Link*) noexcept { ++visits; });
  EXPECT_EQ(visits, 0);
  void* owner = nullptr;
  EXPECT_TRUE(a.link->with_owner([&](void* o) noexcept { owner = o; }));
  EXPECT_EQ(owner, &a);
}

TEST(StoreLink, ManyThreadsDeliverWhileTheOwnerTakesThemIn) {
  Owned a;
  constexpr int kThreads = 4, kEach = 5000;
  std::atomic<bool> done{false};
  std::multiset<KeyId> got;
  std::thread owner([&] {
    while (!done.load(std::memory_order_acquire) || a.link->pending()) {
      std::multiset<KeyId> some = take_ids(*a.link);
      got.insert(some.begin(), some.end());
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) a.link->deliver(static_cast<KeyId>(t));
    });
  }
  for (std::thread& s : senders) s.join();
  done.store(true, std::memory_order_release);
  owner.join();
  std::multiset<KeyId> rest = take_ids(*a.link);
  got.insert(rest.begin(), rest.end());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got.count(static_cast<KeyId>(t)), static_cast<std::size_t>(kEach));
}

TEST(StoreLink, OwnerLookupsRaceWithClosing) {
  // A reader resolving the owner and the owner closing its link meet on the link's lock: the
  // reader either sees the owner whole or sees it gone.
  for (int round = 0; round < 200; ++round) {
    auto* a = new Owned;
    Link* l = a->link;
    l->retain();
    std::atomic<int> seen{0};
    std::thread reader([&] {
      for (int i = 0; i < 50; ++i) {
        l->with_owner([&](void* o) noexcept {
          EXPECT_EQ(static_cast<Owned*>(o)->link, l);
          seen.fetch_add(1, std::memory_order_relaxed);
        });
      }
    });
    delete a;
    reader.join();
    EXPECT_FALSE(l->alive());
    l->release();
  }
}

}  // namespace
