/*
 * Checks how filter rules are compiled into matches and how one source entry is parsed. The table
 * test renders each match as text and compares it along with the error message, so a case also
 * shows what survives of a rule that is partly bad. The grant test looks at how destinations and
 * capabilities combine, and the last test holds detail::parseIPSet against JSON answers printed by
 * a Python script.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/record.h"
#include "support/python_cases.h"
#include "wgengine/filter/filter.h"

namespace hollin::filter {
namespace {

using vellcfg::FilterRule;

// Leaving protos empty selects the defaults, which the table shows as [6 17 1 58].
FilterRule Rule(std::vector<std::string> srcs, std::vector<vellcfg::NetPortRange> dsts,
                std::vector<int64_t> protos = {}) {
  FilterRule r;
  r.SrcIPs = std::move(srcs);
  r.DstPorts = std::move(dsts);
  r.IPProto = std::move(protos);
  return r;
}
// The default 0-65535 covers every port and prints as "*". Bits stays unset, because setting it
// makes the whole compile fail.
vellcfg::NetPortRange Dst(std::string ip, uint16_t first = 0, uint16_t last = 65535) {
  return {std::move(ip), std::nullopt, {first, last}};
}

TEST(MatchesFromFilterRules, Table) {
  struct Case {
    const char* name;
    std::vector<FilterRule> rules;
    std::vector<std::string> want;  // Match texts
    std::string err;
    // Compared by position with the matches. Left empty, the capabilities of that case are not
    // looked at.
    std::vector<std::vector<std::string>> srcCaps = {};
  };
  FilterRule withSrcBits = Rule({"100.64.0.1"}, {Dst("*")});
  // Placed after a valid star rule in its case, to show that one such rule discards the matches of
  // the rules before it as well.
  withSrcBits.SrcBits = {32};
  FilterRule withBits = Rule({"100.64.0.1"}, {Dst("*")});
  withBits.DstPorts[0].Bits = 32;
  // Matches and error are separate results: an unusable source is skipped while its rule still
  // yields a match, if need be with an empty source list. In the range case, .1 to .4 becomes
  // .1/32, .2/31 and .4/32, since a prefix can only start at a multiple of its own size.
  const std::vector<Case> cases = {
      {"default protocols", {Rule({"100.64.0.0/10"}, {Dst("10.0.0.0/8"), Dst("2001:db8::/32", 22, 22)})},
       {"{[6 17 1 58]}100.64.0.0/10=>[10.0.0.0/8:*,2001:db8::/32:22]"}, ""},
      {"protocol 300 only", {Rule({"100.64.0.1"}, {Dst("100.64.0.2")}, {300})},
       {"{[]}100.64.0.1/32=>100.64.0.2/32:*"}, ""},
      {"protocols in order, out of range skipped",
       {Rule({"100.64.0.1"}, {Dst("100.64.0.2")}, {47, -1, 6, 256})},
       {"{[47 6]}100.64.0.1/32=>100.64.0.2/32:*"}, ""},
      {"star both sides", {Rule({"*"}, {Dst("*", 22, 22)})},
       {"{[6 17 1 58]}[0.0.0.0/0,::/0]=>[0.0.0.0/0:22,::/0:22]"}, ""},
      {"range", {Rule({"100.64.0.1-100.64.0.4"}, {Dst("100.64.0.9")})},
       {"{[6 17 1 58]}[100.64.0.1/32,100.64.0.2/31,100.64.0.4/32]=>100.64.0.9/32:*"}, ""},
      {"backward range", {Rule({"100.64.0.5-100.64.0.1", "100.64.0.7"}, {Dst("100.64.0.9")})},
       {"{[6 17 1 58]}100.64.0.7/32=>100.64.0.9/32:*"},
       "invalid IP range \"100.64.0.5-100.64.0.1\""},
      {"range with bad end", {Rule({"1.2.3.4-5"}, {Dst("100.64.0.9")})},
       {"{[6 17 1 58]}[]=>100.64.0.9/32:*"}, "ParseAddr(\"5\"): unable to parse IP"},
      {"non-network bits", {Rule({"10.0.0.1/8", "10.0.0.0/8"}, {Dst("100.64.0.9")})},
       {"{[6 17 1 58]}10.0.0.0/8=>100.64.0.9/32:*"}, "10.0.0.1/8 contains non-network bits set"},
      {"bad address", {Rule({"bogus"}, {Dst("100.64.0.9")})},
       {"{[6 17 1 58]}[]=>100.64.0.9/32:*"}, "invalid IP address \"bogus\""},
      {"zone dropped", {Rule({"fe80::1%eth0"}, {Dst("fe80::2")})},
       {"{[6 17 1 58]}fe80::1/128=>fe80::2/128:*"}, ""},
      {"cap source", {Rule({"cap:x", "cap:"}, {Dst("100.64.0.9")})},
       {"{[6 17 1 58]}[]=>100.64.0.9/32:*"}, "", {{"x"}}},
      {"cap destination replaces a parse error",
       {Rule({"bogus"}, {Dst("cap:y"), Dst("100.64.0.9")})},
       {"{[6 17 1 58]}[]=>100.64.0.9/32:*"}, "unexpected capability \"y\" in DstPorts"},
      {"first parse error kept", {Rule({"bogus1", "bogus2"}, {Dst("100.64.0.9")})},
       {"{[6 17 1 58]}[]=>100.64.0.9/32:*"}, "invalid IP address \"bogus1\""},
      {"SrcBits discards all", {Rule({"*"}, {Dst("*")}), withSrcBits}, {},
       "unexpected SrcBits; control plane should not send this to this client version"},
      {"DstBits discards all", {Rule({"*"}, {Dst("*")}), withBits}, {},
       "unexpected DstBits; control plane should not send this to this client version"},
  };
  for (const auto& c : cases) {
    auto [ms, err] = MatchesFromFilterRules(c.rules);
    std::vector<std::string> got;
    for (const auto& m : ms) got.push_back(m.String());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    for (size_t i = 0; i < c.srcCaps.size(); i++) EXPECT_EQ(ms[i].SrcCaps, c.srcCaps[i]) << c.name;
  }
}

TEST(MatchesFromFilterRules, CapGrants) {
  // No destination ports at all, yet the grant alone must still produce a match.
  FilterRule r = Rule({"100.64.0.1"}, {});
  vellcfg::CapGrant g;
  g.Dsts = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.2/32"),
                                      netip::MustParsePrefix("100.64.0.3/32")};
  g.Caps = {"plain"};
  g.CapMap["valued"] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("1")};
  r.CapGrant = {g};
  auto [ms, err] = MatchesFromFilterRules({r});
  ASSERT_FALSE(err);
  ASSERT_EQ(ms.size(), 1u);
  ASSERT_EQ(ms[0].Caps.size(), 4u);
  EXPECT_EQ(ms[0].Caps[0].Cap, "plain");
  EXPECT_EQ(ms[0].Caps[1].Cap, "valued");
  EXPECT_EQ(ms[0].Caps[1].Values.size(), 1u);
  EXPECT_EQ(ms[0].Caps[2].Dst, netip::MustParsePrefix("100.64.0.3/32"));
}

}  // namespace
}  // namespace hollin::filter

namespace hollin::filter {
namespace {

// The expected answer for one entry: either error is set, or prefixes holds the result in order.
struct ParseCase {
  std::string entry;
  std::vector<std::string> prefixes;
  bool error = false;
  HOLLIN_RECORD(ParseCase, "filter.ParseCase", HOLLIN_FIELD(entry), HOLLIN_FIELD(prefixes),
                HOLLIN_FIELD(error))
};

TEST(ParseIPSet, AgreesWithPythonIPAddress) {
  bool ok = false;
  auto lines = testsupport::PythonLines("tests/wgengine/filter/ipaddress_cases.py", &ok);
  ASSERT_TRUE(ok);
  // The loop would pass on empty output, so a script that prints too little has to fail here.
  ASSERT_GT(lines.size(), 500u);
  for (const auto& line : lines) {
    ParseCase c;
    ASSERT_FALSE(json::Unmarshal(line, c)) << line;
    auto got = detail::parseIPSet(c.entry);
    // Has to be an ASSERT: past this point both sides agree on failure, so got is only
    // dereferenced when it holds a value.
    ASSERT_EQ(!got.ok(), c.error) << c.entry;
    if (!got.ok()) continue;
    std::vector<netip::Prefix> want;
    for (const auto& p : c.prefixes) want.push_back(netip::MustParsePrefix(p));
    // Comparing vectors makes the order and the splitting into prefixes count, not just the
    // addresses covered.
    EXPECT_EQ(got->prefixes, want) << c.entry;
    EXPECT_EQ(got->cap, "");
  }
}

}  // namespace
}  // namespace hollin::filter
