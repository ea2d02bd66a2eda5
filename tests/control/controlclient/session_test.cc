/*
 * Feeds hand-built map responses to a mapSession and checks what comes out: full network maps,
 * deltas, log lines or the merged state. The session tests begin with first(), which supplies the
 * self node and one peer, then send smaller responses that only make sense against the state
 * already kept, so the order of calls matters. The debug conversion at the end needs no session
 * and works from one response and a persist record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace hollin::controlclient::test {
namespace {

// Self is node 1 and the single peer is node 2. Peers is a full list, so handling this response
// sets the peer set that later changes refer to.
vellcfg::MapResponse first() {
  vellcfg::MapResponse m;
  m.Node.emplace();
  m.Node->ID = vellcfg::NodeID(1);
  m.Node->Name = "self.tail.example.";
  vellcfg::Node p;
  p.ID = vellcfg::NodeID(2);
  p.Name = "p.tail.example.";
  m.Peers = {p};
  return m;
}

// Names node 2 with neither a self node nor a peer list, so the session must have handled first()
// before this has a peer to act on.
vellcfg::MapResponse online() {
  vellcfg::MapResponse m;
  m.OnlineChange[vellcfg::NodeID(2)] = true;
  return m;
}

TEST(MapSession, DisableDeltaUpdatesTakesTheFullPath) {
  RecordingUpdater u;
  auto knobs = std::make_shared<controlknobs::Knobs>();
  mapSession s(key::NewNode(), &u, knobs);
  vellcfg::MapResponse m = first();
  // The entry has no value; its presence in the self node's CapMap is enough to set the shared
  // knob.
  m.Node->CapMap["disable-delta-updates"] = std::nullopt;
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  EXPECT_TRUE(knobs->DisableDeltaUpdates.load());
  m = online();
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  EXPECT_EQ(u.Maps(), 2u);
  EXPECT_EQ(u.Deltas(), 0u);
  {
    MutexLock l(u.mu);
    // The online change still has to show up in the full map, or turning deltas off would lose it.
    EXPECT_EQ(u.maps[1]->Peers[0]->Online, std::optional<bool>(true));
  }
  // Without the knob the same change is a delta.
  m = first();
  // This self node lacks the capability, so handling it clears the knob. It is the third full map;
  // the online change after it is the first delta.
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  m = online();
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  EXPECT_EQ(u.Maps(), 3u);
  EXPECT_EQ(u.Deltas(), 1u);
}

TEST(MapSession, PeriodicSummary) {
  RecordingUpdater u;
  FakeClock clock;
  LogLines log;
  mapSession s(key::NewNode(), &u, nullptr);
  s.altClock = &clock;
  s.logf = log.logf();
  // The responses are handled at 0, 100 and 200 seconds, and the last advance leaves the clock at
  // 300. Only one summary may have been logged by then.
  for (int i = 0; i < 3; i++) {
    vellcfg::MapResponse m = first();
    ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
    clock.Advance(std::chrono::seconds(100));
  }
  EXPECT_EQ(log.Count("[v1] new network map (periodic):"), 1);
  // At 301 seconds a mere online change brings the second summary, so the summary depends on
  // elapsed time and not on receiving a full map.
  clock.Advance(std::chrono::seconds(1));
  vellcfg::MapResponse m = online();
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  EXPECT_EQ(log.Count("[v1] new network map (periodic):"), 2);
}

TEST(MapSession, RelayMapMerging) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  vellcfg::MapResponse m = first();
  m.DERPMap.emplace();
  m.DERPMap->Regions.emplace();
  vellcfg::DERPRegion r1;
  r1.RegionID = vellcfg::DERPRegionID(1);
  (*m.DERPMap->Regions)[vellcfg::DERPRegionID(1)] = r1;
  (*m.DERPMap->Regions)[vellcfg::DERPRegionID(2)] = std::nullopt;
  m.DERPMap->OmitDefaultRegions = true;
  m.DERPMap->HomeParams.emplace();
  m.DERPMap->HomeParams->RegionScore[vellcfg::DERPRegionID(1)] = 0.5;
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  auto dm = s.netmap()->DERPMap;
  ASSERT_EQ(dm->Regions->size(), 1u);  // the null region is gone

  vellcfg::MapResponse next;
  // This relay map has no Regions and an empty HomeParams. Missing regions keep the stored ones
  // together with their OmitDefaultRegions flag, and an empty score table keeps the old scores, so
  // region 1 stays at 0.5.
  next.DERPMap.emplace();
  next.DERPMap->HomeParams.emplace();
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), next));
  dm = s.netmap()->DERPMap;
  ASSERT_TRUE(dm->Regions.has_value());
  EXPECT_EQ(dm->Regions->count(vellcfg::DERPRegionID(1)), 1u);
  EXPECT_TRUE(dm->OmitDefaultRegions);
  EXPECT_EQ(dm->HomeParams->RegionScore.at(vellcfg::DERPRegionID(1)), 0.5);
}

TEST(MapSession, PeerMergeRules) {
  RecordingUpdater u;
  mapSession s(key::NewNode(), &u, nullptr);
  vellcfg::MapResponse m = first();
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  // A full list decides alone; removals and patches beside it are not applied.
  m = first();
  vellcfg::Node p3;
  p3.ID = vellcfg::NodeID(3);
  m.Peers.push_back(p3);
  // Node 2 is both listed and removed in one response. The list {2, 3} wins, which is why two
  // peers are expected and not one.
  m.PeersRemoved = {vellcfg::NodeID(2)};
  m.Node.reset();
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), m));
  auto peers = s.sortedPeers();
  ASSERT_EQ(peers.size(), 2u);
  // Changes for an ID that is not stored change nothing.
  vellcfg::MapResponse d;
  d.OnlineChange[vellcfg::NodeID(9)] = true;
  d.PeerSeenChange[vellcfg::NodeID(9)] = true;
  vellcfg::PeerChange pc;
  pc.NodeID = vellcfg::NodeID(9);
  pc.DERPRegion = vellcfg::DERPRegionID(4);
  d.PeersChangedPatch = {pc};
  ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(Background(), d));
  auto after = s.sortedPeers();
  ASSERT_EQ(after.size(), 2u);
  // The size alone would not reveal a peer altered by a change meant for ID 9, so the entries are
  // compared too.
  EXPECT_EQ(after[0], peers[0]);
  EXPECT_EQ(after[1], peers[1]);
}

}  // namespace
}  // namespace hollin::controlclient::test

namespace hollin::controlclient::test {
namespace {

// Each call repairs the cause of the previous error, so the messages also fix the order of the
// checks: response, then Node, then persist record.
TEST(MapSession, DebugConversion) {
  EXPECT_EQ(NetmapFromMapResponseForDebug(Background(), nullptr, nullptr).err().Message(), "nil MapResponse");
  vellcfg::MapResponse m;
  EXPECT_EQ(NetmapFromMapResponseForDebug(Background(), nullptr, &m).err().Message(), "MapResponse lacks Node");
  m = first();
  EXPECT_EQ(NetmapFromMapResponseForDebug(Background(), nullptr, &m).err().Message(), "PersistView invalid");
  auto p = std::make_shared<persist::Persist>();
  p->PrivateNodeKey = key::NewNode();
  m = first();
  auto nm = NetmapFromMapResponseForDebug(Background(), p, &m);
  ASSERT_TRUE(nm.ok()) << nm.err().Message();
  EXPECT_EQ((*nm)->NodeKey, p->PrivateNodeKey.Public());
  EXPECT_EQ((*nm)->Peers.size(), 1u);
}

}  // namespace
}  // namespace hollin::controlclient::test
