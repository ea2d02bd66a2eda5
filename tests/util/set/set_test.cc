/*
 * Exercises the hash set, its sorted output and JSON form, an insertion-ordered slice set, and a
 * set keyed by handles. The set's Slice order is the centre of most checks: JSON output follows
 * it, and the tables compare against it because hash order is not predictable. Element types
 * outside the built-in kinds bring their own support: NodeID supplies an order key and a
 * std::hash, while byte arrays supply only a hasher. The hash for NodeID has to be visible before
 * the first Set of it is used.
 */
#include "util/set/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/record.h"

namespace hollin::set {

// A named number type, as the node numbers its nodes.
struct NodeID {
  int64_t v = 0;
  bool operator==(const NodeID&) const = default;
};
// Slice sorts NodeID by this number, since the struct itself defines only equality. Being signed,
// it puts -4 ahead of 7.
template <>
struct OrderKey<NodeID> {
  static int64_t Get(const NodeID& n) { return n.v; }
};

}  // namespace hollin::set

// A std::hash specialization cannot be declared inside hollin::set, so that namespace is closed
// here and reopened below.
template <>
struct std::hash<hollin::set::NodeID> {
  size_t operator()(const hollin::set::NodeID& n) const { return std::hash<int64_t>()(n.v); }
};

namespace hollin::set {
namespace {

enum class Level : uint8_t { Low = 1, Mid = 5, High = 9 };

// Hashes all 32 bytes in place. The length is passed explicitly, so zero bytes inside a key do not
// cut it short.
struct Key32Hash {
  size_t operator()(const std::array<uint8_t, 32>& k) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};

TEST(SetTest, SliceOrderFollowsTheElementKind) {
  EXPECT_EQ(Of<int64_t>(3, -1, 2).Slice(), (std::vector<int64_t>{-1, 2, 3}));
  EXPECT_EQ(Of<uint16_t>(443, 80, 53).Slice(), (std::vector<uint16_t>{53, 80, 443}));
  // Bytewise: capitals before small letters; no locale or case folding.
  EXPECT_EQ(Of<std::string>("b", "B", "a").Slice(), (std::vector<std::string>{"B", "a", "b"}));
  // The first byte of the accented letter is 0xc3 (195), above 'z' (122). It sorts last only if
  // bytes compare as unsigned; as signed chars it would be negative and come first. The empty
  // string precedes everything.
  EXPECT_EQ(Of<std::string>("\xc3\xa9", "z", "").Slice(),
            (std::vector<std::string>{"", "z", "\xc3\xa9"}));
  // Unsigned comparison, not signed: 2^63 sorts after 1.
  EXPECT_EQ(Of<uint64_t>(uint64_t(1) << 63, 1).Slice(),
            (std::vector<uint64_t>{1, uint64_t(1) << 63}));
  EXPECT_EQ(Of<double>(2.5, -0.5, 1.0).Slice(), (std::vector<double>{-0.5, 1.0, 2.5}));
  EXPECT_EQ(Of<Level>(Level::High, Level::Low, Level::Mid).Slice(),
            (std::vector<Level>{Level::Low, Level::Mid, Level::High}));
  EXPECT_EQ(Of<NodeID>(NodeID{30}, NodeID{-4}, NodeID{7}).Slice(),
            (std::vector<NodeID>{{-4}, {7}, {30}}));
}

// Arrays have no order key here, so the test counts occurrences instead of expecting a sequence.
TEST(SetTest, UnorderedKindsYieldEachMemberOnce) {
  std::array<uint8_t, 32> a{}, b{}, c{};
  // The keys differ from the all-zero one in only the first or the last byte, so hashing or
  // comparing just part of a key could merge them.
  b[0] = 1;
  c[31] = 0xff;
  Set<std::array<uint8_t, 32>, Key32Hash> s;
  // Five adds of three distinct keys must leave three members.
  for (const auto& k : {a, b, c, b, a}) s.Add(k);
  std::vector<std::array<uint8_t, 32>> got = s.Slice();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& k : {a, b, c}) {
    EXPECT_EQ(std::count(got.begin(), got.end(), k), 1);
  }
}

TEST(SetTest, EmptySets) {
  Set<std::string> zero;
  EXPECT_TRUE(zero.Slice().empty());
  EXPECT_EQ(zero.Len(), 0);
  EXPECT_FALSE(zero.Contains(""));
  zero.Delete("absent");  // harmless
  // An empty set is written as an array, not null, whether or not Make was called.
  EXPECT_EQ(*json::Marshal(zero), "[]");
  Set<int> made;
  made.Make();
  EXPECT_EQ(*json::Marshal(made), "[]");
  // A default set takes members without Make.
  zero.Add("x");
  EXPECT_TRUE(zero.Contains("x"));
}

// Each case starts from a filled or empty set and decodes over it. Success replaces the whole
// content; failure must leave the old members untouched. In the mixed case "c" is valid and 1 is
// not, yet the set stays {"a", "b"}, so nothing may be stored before the full input has been
// accepted.
TEST(SetTest, JSON) {
  struct Case {
    std::string name;
    std::vector<std::string> before;
    std::string in;
    bool fails;
    std::vector<std::string> after;  // Slice order
  };
  const std::vector<Case> cases = {
      {"duplicates collapse", {}, R"(["a","b","a"])", false, {"a", "b"}},
      {"order is irrelevant", {}, R"(["b","a"])", false, {"a", "b"}},
      {"replaces, does not merge", {"a", "b"}, R"(["x"])", false, {"x"}},
      {"null is empty", {"a"}, "null", false, {}},
      {"empty array", {"a"}, " [ ] ", false, {}},
      {"object fails", {"a", "b"}, R"({"a":1})", true, {"a", "b"}},
      {"mixed kinds fail", {"a", "b"}, R"(["c",1])", true, {"a", "b"}},
      {"not JSON", {"a"}, R"(["c")", true, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set<std::string> s = SetOf(c.before);
    Error err = json::Unmarshal(c.in, s);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Message();
    EXPECT_EQ(s.Slice(), c.after);
  }
}

TEST(SetTest, JSONWritesSortedMembersAndReadsBack) {
  Set<std::string> s;
  // UnmarshalJSON returns an Error, which is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(s.UnmarshalJSON(R"(["a","a","b"])"));
  EXPECT_EQ(s.Len(), 2);
  EXPECT_EQ(*json::Marshal(s), R"(["a","b"])");
  // The engine's HTML escaping applies to members too.
  EXPECT_EQ(*json::Marshal(Of<std::string>("<x>")), R"(["\u003cx\u003e"])");
  // Numbers sort by value, not by their text: as strings, "10" would come before "3".
  EXPECT_EQ(*json::Marshal(Of<int64_t>(10, -2, 3)), "[-2,3,10]");

  // Reading null leaves a set that takes members.
  Set<int> n = Of<int>(1);
  ASSERT_FALSE(json::Unmarshal("null", n));
  EXPECT_EQ(n.Len(), 0);
  n.Add(4);
  EXPECT_TRUE(n.Contains(4));
}

struct DNSConfig {
  Set<std::string> SubdomainHosts;
  Set<int64_t> Ports;
  // Ports is left out of the object while it is empty. SubdomainHosts has no such option.
  HOLLIN_RECORD(DNSConfig, "set_test.DNSConfig", HOLLIN_FIELD(SubdomainHosts),
                HOLLIN_FIELD(Ports, json::OmitEmpty))
  bool operator==(const DNSConfig&) const = default;
};

TEST(SetTest, InsideARecord) {
  DNSConfig c;
  c.SubdomainHosts = Of<std::string>("z.example", "a.example");
  // Ports has no members yet, so its name must not appear at all; it shows up in the next text
  // once it is filled.
  EXPECT_EQ(*json::Marshal(c), R"({"SubdomainHosts":["a.example","z.example"]})");
  c.Ports = Of<int64_t>(443, 80);
  const std::string text = *json::Marshal(c);
  EXPECT_EQ(text, R"({"SubdomainHosts":["a.example","z.example"],"Ports":[80,443]})");
  Result<DNSConfig> back = json::Unmarshal<DNSConfig>(text);
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_EQ(*back, c);
}

TEST(SetTest, Equal) {
  struct Case {
    Set<int> a, b;
    bool want;
  };
  // A default set and an empty Of() count as equal, and the order of insertion does not matter.
  // The pairs {1} and {1, 2} catch a comparison that tests containment one way without comparing
  // sizes.
  const std::vector<Case> cases = {
      {Set<int>(), Set<int>(), true},
      {Set<int>(), Of<int>(), true},
      {Of<int>(1, 2), Of<int>(2, 1), true},
      {Of<int>(1, 2), Of<int>(1, 3), false},
      {Of<int>(1), Of<int>(1, 2), false},
      {Of<int>(1, 2), Of<int>(1), false},
  };
  // Each pair is compared in both directions, because equality must be symmetric.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a.Equal(cases[i].b), cases[i].want);
    EXPECT_EQ(cases[i].b.Equal(cases[i].a), cases[i].want);
  }
}

TEST(SetTest, CopiesAndClonesAreIndependent) {
  Set<std::string> src = Of<std::string>("a");
  Set<std::string> clone = src.Clone();
  Set<std::string> copy = src;
  // One is added to and the other deleted from, so storage shared with src in either case would
  // show up in its members.
  clone.Add("b");
  copy.Delete("a");
  EXPECT_EQ(src.Slice(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(clone.Slice(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy.Len(), 0);
  EXPECT_TRUE(Set<int>().Clone().Equal(Set<int>()));

  src.Make();  // keeps members
  EXPECT_TRUE(src.Contains("a"));
  src.AddSlice({"c", "a", "c"});
  EXPECT_EQ(src.Slice(), (std::vector<std::string>{"a", "c"}));
}

// Small sets answer lookups without an index; the index appears when the ninth member arrives.
// What matters is the number of distinct members, so adding 3, 8 and 1 again to a set of eight
// does not trigger it.
TEST(SliceTest, InsertionOrderAndIndex) {
  Slice<int> s;
  for (int i = 1; i <= 8; ++i) s.Add(i);
  EXPECT_FALSE(s.Indexed());
  s.Add(3, 8, 1);  // all present
  EXPECT_EQ(s.Len(), 8);
  EXPECT_FALSE(s.Indexed());
  s.Add(20);  // the ninth member builds the index
  EXPECT_TRUE(s.Indexed());
  // Only 15 and 30 are new here, so the length goes from 9 to 11. The second 15 must be found
  // through the index that the first one has just updated.
  s.Add(15, 15, 2, 30);  // a repeat within one call is added once
  EXPECT_EQ(s.Items(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 20, 15, 30}));
  EXPECT_EQ(s.Len(), 11);
  for (int v : {1, 8, 20, 15, 30}) EXPECT_TRUE(s.Contains(v)) << v;
  for (int v : {0, 9, 16}) EXPECT_FALSE(s.Contains(v)) << v;

  Slice<std::string> small;
  small.Add("b", "a", "b");
  EXPECT_EQ(small.Items(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(small.Contains("a"));
  EXPECT_FALSE(small.Contains("c"));
}

// Members are told apart by handle, not by value: adding "cb" twice gives two members with unequal
// handles. A copied handle stays equal to its source, so either could be used to delete.
TEST(HandleSetTest, AddDelete) {
  HandleSet<std::string> hs;
  Handle h1 = hs.Add("cb");
  Handle h2 = hs.Add("cb");
  EXPECT_FALSE(h1 == h2);
  EXPECT_EQ(hs.Len(), 2);
  Handle copy = h1;
  EXPECT_TRUE(copy == h1);
  hs.Delete(h1);
  EXPECT_EQ(hs.Len(), 1);
  EXPECT_TRUE(hs.Contains(h2));
  hs.Delete(h1);  // twice: harmless
  hs.Delete(Handle());
  EXPECT_EQ(hs.Len(), 1);
  EXPECT_FALSE(hs.Contains(Handle()));
  EXPECT_TRUE(Handle().IsZero());
  EXPECT_FALSE(NewHandle().IsZero());
  HandleSet<int> never;
  // A handle is not tied to an element type, so one obtained from a string set can be passed to an
  // int set, where it matches nothing.
  never.Delete(h2);  // on a set never added to
  int walked = 0;
  for (const auto& [h, v] : hs) {
    EXPECT_TRUE(h == h2);
    EXPECT_EQ(v, "cb");
    ++walked;
  }
  EXPECT_EQ(walked, 1);
}

}  // namespace
}  // namespace hollin::set
