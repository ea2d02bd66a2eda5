// The packet filter the backend builds from the map, the preferences and the network lock's view
// of the peers.
#include "road.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using netip::MustParseAddr;
using netip::MustParsePrefix;

constexpr uint16_t kPort = 80;

// TCP from src to anything of this node.
filtertype::Match allowFrom(const char* src, bool withDsts = true) {
  filtertype::Match m;
  m.Srcs = {MustParsePrefix(src)};
  if (withDsts) {
    m.Dsts = {filtertype::NetPortRange{MustParsePrefix("0.0.0.0/0"),
                                       filtertype::PortRange{0, 65535}}};
  }
  m.IPProto = {ipproto::TCP};
  return m;
}

bool setMatches(localBackendImpl& b, std::vector<filtertype::Match> ms) {
  return b.UpdatePacketFilter(std::make_shared<const std::vector<vellcfg::FilterRule>>(),
                              std::make_shared<const std::vector<filtertype::Match>>(std::move(ms)));
}

bool admits(ipnlocaltest::TestBackend& t, const char* src) {
  auto f = t.engine->GetFilter();
  EXPECT_TRUE(f);
  return f && f->CheckTCP(MustParseAddr(src), MustParseAddr("100.64.0.1"), kPort) ==
                  filter::Response::Accept;
}

bool invalidFilterWarned(LocalBackend& b) {
  return b.HealthTracker().CurrentState().Warnings.count("invalid-packet-filter") > 0;
}

// Without preferences the node is shielded, main and jailed filter alike; a second identical
// build installs and logs nothing.
TEST(FilterBuild, NoPrefsMeansShieldsUp) {
  Road r;
  ASSERT_TRUE(r.cc);
  r.InstallTwoPeers();
  ASSERT_TRUE(setMatches(r.b(), {allowFrom("100.64.0.2/32")}));
  ASSERT_TRUE(admits(*r.t, "100.64.0.2"));
  const int counted = r.t->logs.Count("[v1] netmap packet filter: 1 filters");
  const int sets = count(r.t->rec->Calls(), "engine.SetFilter");

  mapRoadTestAccess::updateFilter(r.b(), ipn::PrefsView());
  auto f = r.t->engine->GetFilter();
  auto jailed = r.t->engine->GetJailedFilter();
  ASSERT_TRUE(f && jailed);
  EXPECT_TRUE(f->ShieldsUp());
  EXPECT_TRUE(jailed->ShieldsUp());
  EXPECT_FALSE(admits(*r.t, "100.64.0.2"));
  EXPECT_EQ(lines(*r.t, "[v1] netmap packet filter: (shields up)"), 1);
  EXPECT_EQ(r.t->logs.Count("[v1] netmap packet filter: 1 filters"), counted);
  EXPECT_EQ(count(r.t->rec->Calls(), "engine.SetFilter"), sets + 1);

  mapRoadTestAccess::updateFilter(r.b(), ipn::PrefsView());
  EXPECT_EQ(lines(*r.t, "[v1] netmap packet filter: (shields up)"), 1);
  EXPECT_EQ(count(r.t->rec->Calls(), "engine.SetFilter"), sets + 1);
  EXPECT_EQ(r.t->engine->GetFilter(), f);
}

// A filter that lets any source overlapping a peer-API-only peer in is not used at all, and the
// warning says why; a sound filter clears it again.
TEST(FilterBuild, UnlockedPeerOverlap) {
  struct Case {
    const char* name;
    std::vector<filtertype::Match> matches;
    bool warned;
    bool fromPeer2;  // whether peer 2 gets in
  } cases[] = {
      {"a source range covering the peer-API-only peer", {allowFrom("100.64.0.0/10")}, true, false},
      {"the same range without destinations", {allowFrom("100.64.0.0/10", false)}, false, false},
      {"a source beside that peer", {allowFrom("100.64.0.2/32")}, false, true},
      {"one bad match spoils the good ones",
       {allowFrom("100.64.0.2/32"), allowFrom("100.64.0.9/32")},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    ASSERT_TRUE(r.cc);
    auto nm = twoPeerMap(r.nk);
    auto unlocked = testing::Node(9, "unlocked.example.net.", {"100.64.0.9"});
    unlocked.UnsignedPeerAPIOnly = true;
    nm->Peers.push_back(testing::Ptr(unlocked));
    r.Install(nm);
    ASSERT_TRUE(setMatches(r.b(), c.matches));
    EXPECT_EQ(invalidFilterWarned(r.b()), c.warned);
    EXPECT_EQ(admits(*r.t, "100.64.0.2"), c.fromPeer2);
    // A sound filter afterwards is used and clears the warning.
    ASSERT_TRUE(setMatches(r.b(), {allowFrom("100.64.0.2/32")}));
    EXPECT_FALSE(invalidFilterWarned(r.b()));
    EXPECT_TRUE(admits(*r.t, "100.64.0.2"));
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
