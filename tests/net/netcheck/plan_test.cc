#include "net/netcheck/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/fmt.h"

namespace hollin::netcheck {
namespace {

using namespace std::chrono_literals;

struct NodeSpec {
  std::string name, v4 = "", v6 = "", testIP = "";
};

vellcfg::DERPRegion Region(int id, std::vector<NodeSpec> nodes, bool avoid = false, bool noMeasure = false) {
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(id);
  r.Avoid = avoid;
  r.NoMeasureNoHome = noMeasure;
  r.Nodes.emplace();
  for (auto& n : nodes) {
    vellcfg::DERPNode d;
    d.Name = n.name;
    d.RegionID = r.RegionID;
    d.IPv4 = n.v4;
    d.IPv6 = n.v6;
    d.STUNTestIP = n.testIP;
    r.Nodes->push_back(d);
  }
  return r;
}

vellcfg::DERPMap Map(std::vector<vellcfg::DERPRegion> regions) {
  vellcfg::DERPMap m;
  m.Regions.emplace();
  for (auto& r : regions) (*m.Regions)[r.RegionID] = r;
  return m;
}

netmon::State If(bool v4, bool v6) {
  netmon::State s;
  s.HaveV4 = v4;
  s.HaveV6 = v6;
  return s;
}

// "node@delay ..." per set.
std::map<std::string, std::string> Show(const probePlan& p) {
  std::map<std::string, std::string> out;
  for (const auto& [set, probes] : p) {
    std::string s;
    for (const auto& pr : probes) {
      s += Sprintf("%s%s@%dms", s.empty() ? "" : " ", pr.node,
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(pr.delay).count()));
    }
    out[set] = s;
  }
  return out;
}

TEST(Plan, Initial) {
  auto dm = Map({
      Region(1, {{"1a", "10.0.0.1"}}),
      Region(2, {{"2a"}, {"2b"}}),
      Region(3, {{"3a"}}, false, /*noMeasure=*/true),
      Region(4, {}),
      Region(5, {{"5a"}}, /*avoid=*/true),
      Region(6, {{"6a", "none", "", "127.0.0.1"}}),  // a test node, no IPv4
      Region(7, {{"7a", "::1", "none"}}),            // an IPv4 text that is not IPv4
  });
  auto st = If(true, false);
  std::map<std::string, std::string> want = {
      {"region-1-v4", "1a@0ms 1a@100ms 1a@200ms"},
      {"region-2-v4", "2a@0ms 2b@100ms 2a@200ms"},
      {"region-5-v4", "5a@0ms 5a@100ms 5a@200ms"},
      {"region-6-v6", "6a@0ms 6a@100ms 6a@200ms"},
  };
  EXPECT_EQ(Show(makeProbePlanInitial(dm, &st)), want);
  // A previous report with nothing measured plans as the first one did.
  Report empty;
  EXPECT_EQ(Show(makeProbePlan(dm, &st, &empty, 1)), want);
  EXPECT_EQ(Show(makeProbePlan(dm, &st, nullptr, 1)), want);
}

TEST(Plan, IncrementalHomeFarDown) {
  // Positions 0..6 by latency; the home region (6) is at position 5, measured at 50 ms.
  auto dm = Map({Region(1, {{"1a"}}), Region(2, {{"2a"}}), Region(3, {{"3a", "::1"}}), Region(4, {{"4a"}}),
                 Region(5, {{"5a"}}), Region(6, {{"6a"}, {"6b"}}), Region(7, {{"7a"}})});
  Report prev;
  prev.RegionLatency = {{1, 10ms}, {2, 20ms}, {3, 30ms}, {4, 40ms}, {5, 45ms}, {6, 50ms}, {7, 60ms}};
  prev.RegionV4Latency = prev.RegionLatency;  // no IPv6 latencies: had6 is false
  auto st = If(true, true);
  std::map<std::string, std::string> want = {
      {"region-1-v4", "1a@0ms 1a@12ms"},
      {"region-1-v6", "1a@0ms"},
      {"region-2-v4", "2a@0ms 2a@24ms"},
      {"region-2-v6", "2a@0ms"},
      {"region-3-v4", "3a@0ms"},
      {"region-6-v4", "6a@0ms 6b@60ms 6a@220ms 6b@330ms"},
      {"region-6-v6", "6a@0ms"},
  };
  EXPECT_EQ(Show(makeProbePlan(dm, &st, &prev, 6)), want);
}

TEST(Plan, IncrementalCases) {
  auto st = If(true, true);
  Report prev;
  prev.RegionLatency = {{1, 10ms}, {2, 10ms}, {3, 10ms}, {4, 10ms}};
  prev.RegionV4Latency = prev.RegionLatency;
  prev.RegionV6Latency = prev.RegionLatency;

  // Ties: any three of the four, two with 2 tries and one with a single try.
  auto dm = Map({Region(1, {{"a"}}), Region(2, {{"b"}}), Region(3, {{"c"}}), Region(4, {{"d"}})});
  for (int home : {0, 99}) {  // none, and one that is not in the map
    probePlan p = makeProbePlan(dm, &st, &prev, home);
    std::set<std::string> regions;
    std::multiset<size_t> tries;
    for (const auto& [set, probes] : p) {
      std::string r = set.substr(0, set.rfind('-'));
      if (regions.insert(r).second) {
        size_t n = 0;
        for (const auto& [s2, pr] : p)
          if (s2.rfind(r + "-", 0) == 0) n = std::max(n, pr.size());
        tries.insert(n);
      }
    }
    EXPECT_EQ(regions.size(), 3u) << home;
    EXPECT_EQ(tries, (std::multiset<size_t>{1, 2, 2})) << home;
  }

  // With both families measured, position 2 asks one family by its parity; an avoided region
  // comes in only as home; a region without a latency sorts last and uses 200 ms.
  auto dm2 = Map({Region(1, {{"a"}}), Region(2, {{"b"}}), Region(3, {{"c"}}), Region(5, {{"e"}}, true),
                  Region(8, {{"h"}})});
  Report prev2;
  prev2.RegionLatency = {{1, 10ms}, {2, 20ms}, {3, 30ms}, {5, 1ms}};
  prev2.RegionV4Latency = prev2.RegionLatency;
  prev2.RegionV6Latency = prev2.RegionLatency;
  EXPECT_EQ(Show(makeProbePlan(dm2, &st, &prev2, 0)),
            (std::map<std::string, std::string>{{"region-1-v4", "a@0ms a@12ms"},
                                                {"region-1-v6", "a@0ms a@12ms"},
                                                {"region-2-v4", "b@0ms b@24ms"},
                                                {"region-2-v6", "b@0ms b@24ms"},
                                                {"region-3-v4", "c@0ms"}}));
  EXPECT_EQ(Show(makeProbePlan(dm2, &st, &prev2, 5)),
            (std::map<std::string, std::string>{{"region-5-v4", "e@0ms e@1ms e@102ms e@153ms"},
                                                {"region-5-v6", "e@0ms e@1ms e@102ms e@153ms"},
                                                {"region-1-v4", "a@0ms a@12ms"},
                                                {"region-1-v6", "a@0ms a@12ms"},
                                                {"region-2-v4", "b@0ms"}}));
  EXPECT_EQ(Show(makeProbePlan(dm2, &st, &prev2, 8)).at("region-8-v4"), "h@0ms h@200ms h@500ms h@750ms");
}

TEST(Plan, RegionLatencyCompare) {
  RegionLatency empty;
  EXPECT_EQ(empty.Compare(1, 2), -1);
  EXPECT_EQ(empty.Compare(2, 1), 1);
  EXPECT_EQ(empty.Compare(2, 2), 0);
  RegionLatency rl = {{5, 30ms}, {7, 10ms}, {8, 10ms}};
  EXPECT_EQ(rl.Compare(9, 5), 1);   // without an entry after one with
  EXPECT_EQ(rl.Compare(5, 1), -1);
  EXPECT_EQ(rl.Compare(7, 5), -1);  // lower latency first
  EXPECT_EQ(rl.Compare(8, 7), 1);   // equal latency: lower ID first
}

TEST(Plan, GlobalAddrs) {
  Report r;
  r.GlobalV4 = netip::MustParseAddrPort("1.1.1.1:1");
  r.GlobalV4Counters = {{r.GlobalV4, 1}, {netip::MustParseAddrPort("2.2.2.2:2"), 2},
                        {netip::MustParseAddrPort("3.3.3.3:3"), 1}};
  auto [v4, v6] = r.GetGlobalAddrs();
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].String(), "1.1.1.1:1");
  EXPECT_EQ(v4[1].String(), "2.2.2.2:2");
  EXPECT_TRUE(v6.empty());
}

}  // namespace
}  // namespace hollin::netcheck
