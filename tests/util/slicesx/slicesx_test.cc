/*
 * Covers small vector and map helpers: interleaving, shuffling, splitting and filtering,
 * optional-aware equality, and extracting keys or values. Tables hold the exact results where
 * order is defined. Where it is not, as with shuffles and hash maps, results are sorted or counted
 * before comparison.
 */
#include "util/slicesx/slicesx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace hollin::slicesx {
namespace {

using Strs = std::vector<std::string>;

TEST(SlicesxTest, Interleave) {
  struct Case {
    Strs a, b, want;
  };
  const std::vector<Case> cases = {
      {{"a0", "a1", "a2"}, {"b0"}, {"a0", "b0", "a1", "a2"}},
      {{"a0"}, {"b0", "b1", "b2"}, {"a0", "b0", "b1", "b2"}},
      {{"a0", "a1"}, {"b0", "b1"}, {"a0", "b0", "a1", "b1"}},
      {{}, {"b0"}, {"b0"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Interleave(c.a, c.b), c.want);
}

TEST(SlicesxTest, ShuffleIsAPermutationAndReachesEveryOrder) {
  std::map<std::vector<int>, int> orders;
  // With 600 even shuffles over 6 orders, the chance of missing one is about 6 * (5/6)^600, below
  // 10^-40, so the count check will not fail by bad luck.
  for (int i = 0; i < 600; i++) {
    std::vector<int> v = {1, 2, 3};
    Shuffle(v);
    std::vector<int> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<int>{1, 2, 3}));
    orders[v]++;
  }
  // All 6 orders appear; a biased shuffle (say, swapping with any index) would still reach them
  // all, so this only guards against a shuffle that leaves some order out.
  EXPECT_EQ(orders.size(), 6u);
  std::vector<int> empty, one = {7};
  Shuffle(empty);
  Shuffle(one);
  EXPECT_EQ(one, std::vector<int>{7});
}

TEST(SlicesxTest, PartitionFilterAppendNonzero) {
  const std::vector<int> in = {5, 2, 8, 1, 9, 4};
  auto [big, small] = Partition(in, [](int v) { return v > 4; });
  EXPECT_EQ(big, (std::vector<int>{5, 8, 9}));
  EXPECT_EQ(small, (std::vector<int>{2, 1, 4}));

  // Filter and AppendNonzero add to the end of their target. Starting with an element already
  // there shows that it is kept, even though 100 and "x" were never in the input.
  std::vector<int> dst = {100};
  Filter(dst, in, [](int v) { return v % 2 == 0; });
  EXPECT_EQ(dst, (std::vector<int>{100, 2, 8, 4}));

  Strs names = {"x"};
  AppendNonzero(names, Strs{"", "a", "", "b"});
  EXPECT_EQ(names, (Strs{"x", "a", "b"}));
  std::vector<int> nums;
  AppendNonzero(nums, std::vector<int>{0, 3, 0});
  EXPECT_EQ(nums, std::vector<int>{3});
}

TEST(SlicesxTest, EqualSameNil) {
  using Opt = std::optional<Strs>;
  struct Case {
    Opt a, b;
    bool want;
  };
  // An absent list and an empty one are different here, although neither has elements.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, Strs{}, false},
      {Strs{}, Strs{}, true},
      {Strs{"a"}, Strs{"a"}, true},
      {Strs{"a"}, Strs{"b"}, false},
      {Strs{"a"}, Strs{"a", "b"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualSameNil(c.a, c.b), c.want);
    EXPECT_EQ(EqualSameNil(c.b, c.a), c.want);
  }
}

TEST(SlicesxTest, MapKeysAndValues) {
  const std::unordered_map<std::string, int> m = {{"a", 1}, {"b", 2}, {"c", 3}};
  Strs keys = MapKeys(m);
  std::vector<int> values = MapValues(m);
  // An unordered_map promises no iteration order, so both results are sorted before they are
  // compared.
  std::sort(keys.begin(), keys.end());
  std::sort(values.begin(), values.end());
  EXPECT_EQ(keys, (Strs{"a", "b", "c"}));
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(MapKeys(std::map<int, int>{}).empty());
}

}  // namespace
}  // namespace hollin::slicesx
