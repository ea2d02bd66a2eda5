#include "types/mapx/mapx.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hollin::mapx {
namespace {

template <class K, class V>
std::vector<V> ValuesOf(const OrderedMap<K, V>& m) {
  std::vector<V> out;
  m.Values([&](const V& v) { out.push_back(v); });
  return out;
}

TEST(OrderedMapTest, KeysKeepTheirFirstPosition) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> sets;
    std::vector<std::string> deletes;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"zero map", {}, {}, {}},
      {"re-set keeps place", {{"a", 1}, {"b", 2}, {"a", 3}}, {}, {3, 2}},
      {"insertion order, not key order", {{"z", 1}, {"m", 2}, {"a", 3}}, {}, {1, 2, 3}},
      {"delete then set moves to the end", {{"a", 1}, {"b", 2}}, {"a"}, {2}},
      {"delete of a missing key", {{"a", 1}}, {"q"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedMap<std::string, int> m;
    for (const auto& [k, v] : c.sets) m.Set(k, v);
    for (const auto& k : c.deletes) m.Delete(k);
    EXPECT_EQ(ValuesOf(m), c.want);
    EXPECT_EQ(m.Len(), c.want.size());
    EXPECT_EQ(m.Keys().size(), c.want.size());
  }

  OrderedMap<std::string, int> m;
  EXPECT_FALSE(m.Contains("a"));
  m.Set("a", 1);
  m.Set("b", 2);
  m.Delete("a");
  m.Set("a", 5);
  EXPECT_EQ(ValuesOf(m), (std::vector<int>{2, 5}));
  EXPECT_EQ(m.GetOk("a"), std::make_pair(5, true));
  EXPECT_EQ(m.GetOk("x"), std::make_pair(0, false));
}

TEST(OrderedMapTest, ValuesStopsWhenTheConsumerStops) {
  OrderedMap<std::string, int> m;
  for (int i = 0; i < 5; ++i) m.Set(std::to_string(i), i);
  std::vector<int> seen;
  m.Values([&](int v) {
    seen.push_back(v);
    return v < 1;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  std::vector<std::string> keys;
  m.All([&](const std::string& k, int) { keys.push_back(k); });
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(RepopulateNonzeroTest, LeavesExactlyTheNonEmptyEntriesTheFillStored) {
  using M = std::map<std::string, int>;
  struct Case {
    const char* name;
    M start;
    M stores;
    M want;
  };
  const std::vector<Case> cases = {
      {"replace and drop", {{"a", 1}, {"b", 2}}, {{"b", 5}, {"c", 0}}, {{"b", 5}}},
      {"fill stores nothing", {{"a", 1}}, {}, {}},
      {"fill re-stores the same", {{"a", 1}}, {{"a", 1}}, {{"a", 1}}},
      {"new keys", {}, {{"x", 3}, {"y", 4}}, {{"x", 3}, {"y", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    M m = c.start;
    RepopulateNonzero(m, [&](M& into) {
      for (const auto& [k, v] : c.stores) into[k] = v;
    });
    EXPECT_EQ(m, c.want);
  }
}

TEST(RepopulateNonzeroTest, AbsentMapIsMadeAndStorageIsReused) {
  std::optional<std::unordered_map<std::string, int>> absent;
  RepopulateNonzero(absent, [](auto&) {});
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());

  std::unordered_map<std::string, int> m;
  for (int i = 0; i < 100; ++i) m[std::to_string(i)] = i + 1;
  const size_t buckets = m.bucket_count();
  RepopulateNonzero(m, [](auto& into) { into["7"] = 70; });
  EXPECT_EQ(m, (std::unordered_map<std::string, int>{{"7", 70}}));
  EXPECT_EQ(m.bucket_count(), buckets);
}

}  // namespace
}  // namespace hollin::mapx
