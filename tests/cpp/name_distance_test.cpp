// Unit tests of the name distance behind the "did you mean" suggestions.
#include "name_distance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane::name_distance;
using corvane::nearest_name;

TEST(NameDistance, CountsEachKindOfEdit) {
  EXPECT_EQ(name_distance("rate", "rate"), 0u);
  EXPECT_EQ(name_distance("rat", "rate"), 2u);     // one insertion
  EXPECT_EQ(name_distance("rate", "rat"), 2u);     // one deletion
  EXPECT_EQ(name_distance("rate", "date"), 2u);    // one replacement
  EXPECT_EQ(name_distance("spto", "spot"), 2u);    // one swap of neighbours, not two replacements
  EXPECT_EQ(name_distance("Rate", "rate"), 1u);    // a change of case costs half
  EXPECT_EQ(name_distance("", "abc"), 6u);
  EXPECT_EQ(name_distance("abc", ""), 6u);
  EXPECT_EQ(name_distance("value_at", "valeu_ta"), 4u);
}

TEST(NameDistance, IsSymmetric) {
  const std::vector<std::string> names{"", "a", "spot", "spto", "value_at", "rate", "Rate", "rat", "tsop"};
  for (const auto& a : names) {
    for (const auto& b : names) EXPECT_EQ(name_distance(a, b), name_distance(b, a)) << a << " / " << b;
  }
}

TEST(NearestName, OffersOnlyCloseNames) {
  const std::vector<std::string> methods{"spot", "value_at", "rate"};
  EXPECT_EQ(nearest_name("spto", methods), 0);
  EXPECT_EQ(nearest_name("valu_at", methods), 1);
  EXPECT_EQ(nearest_name("Rate", methods), 2);
  EXPECT_EQ(nearest_name("forward", methods), -1);  // nothing alike
  EXPECT_EQ(nearest_name("spot", methods), -1);     // the name itself is never offered
  EXPECT_EQ(nearest_name("x", {"y"}), -1);          // one-letter names only match themselves
  EXPECT_EQ(nearest_name("spto", {}), -1);
}

TEST(NearestName, PrefersTheNearestThenTheFirst) {
  EXPECT_EQ(nearest_name("rat", {"rates", "rate"}), 1);  // 2 beats 4
  EXPECT_EQ(nearest_name("cat", {"bat", "hat"}), 0);     // equally near: the first
}

}  // namespace
