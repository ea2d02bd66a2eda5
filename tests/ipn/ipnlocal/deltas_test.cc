// The control client's updates between full maps: peer mutations, packet filters and user
// profiles reaching the backend, the data plane and the watchers.
#include "ipn/ipnlocal/registrations.h"
#include "road.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using netmap::NodeMutation;

// Feeds the backend the updates that arrive between full maps and checks where they land: the
// engine, the magic socket, the metrics and the watchers. An update call answers true when the
// backend has dealt with the change, and false when the client has to deliver a full map instead.
// Where a test looks at calls or notifications, it first installs a map, then drains the watcher
// and clears the recorder, so that only the update's own effects are seen. The metrics are not
// tied to one backend, so they are read before and after and compared by difference.
struct Counters {
  int64_t up, rm, patched;
  static Counters Now() {
    const auto& m = pkgMetrics();
    return {m.netmapDeltaPeerUpserted->Value(), m.netmapDeltaPeerRemoved->Value(),
            m.netmapDeltaPeerPatched->Value()};
  }
};

TEST(Deltas, Table) {
  const Time seen = Time::Unix(1700000000, 0);
  struct Case {
    const char* name;
    std::function<std::vector<NodeMutation>()> muts;
    bool reconfig;           // the engine is reconfigured
    // A row such as true, 1, 0, 1, 0, 0 reads: the engine is reconfigured, one magic upsert, no
    // magic removal, then one upserted, none removed and none patched in the metrics.
    int magicUpserts, magicRemoves;
    int64_t up, rm, patched;  // counter increments
    // Checks the one notification, or expects none when null.
    std::function<void(const ipn::Notify&)> check;
  } cases[] = {
      {"upsert of a known peer, routes unchanged",
       [] {
         // The address is the peer's usual one and only the name is new, yet an upsert is still
         // expected to reconfigure the engine.
         auto n = testing::Node(2, "a.example.net.", {"100.64.0.2"});
         n.Name = "renamed.example.net.";
         return std::vector<NodeMutation>{netmap::NodeMutationUpsert{testing::Ptr(n)}};
       },
       true, 1, 0, 1, 0, 0,
       [](const ipn::Notify& n) {
         ASSERT_EQ(n.PeersChanged.size(), 1u);
         EXPECT_EQ(n.PeersChanged[0]->Name, "renamed.example.net.");
         // An upsert travels as a whole node. The test accepts an absent or an empty patch list,
         // but not the same change sent a second time as a patch.
         EXPECT_FALSE(n.PeerChangedPatch && !n.PeerChangedPatch->empty());
       }},
      {"removal",
       [] { return std::vector<NodeMutation>{netmap::NodeMutationRemove{vellcfg::NodeID(3)}}; },
       true, 0, 1, 0, 1, 0,
       [](const ipn::Notify& n) {
         ASSERT_EQ(n.PeersRemoved.size(), 1u);
         EXPECT_EQ(n.PeersRemoved[0], vellcfg::NodeID(3));
       }},
      {"endpoints only",
       [] {
         // Two nodes with one mutation each count as two patches, but new endpoints concern only
         // the data plane: no reconfiguration and no notification to watchers.
         std::vector<netip::AddrPort> eps{netip::MustParseAddrPort("192.0.2.1:41641")};
         return std::vector<NodeMutation>{
             netmap::NodeMutationEndpoints{vellcfg::NodeID(2), eps},
             netmap::NodeMutationEndpoints{vellcfg::NodeID(3), eps}};
       },
       false, 0, 0, 0, 0, 2, nullptr},
      {"online and last seen of one node: one patch",
       [seen] {
         // The metric counts mutations, so this row expects 2, while the notification groups them
         // by node: both fields arrive in the single patch for node 2.
         return std::vector<NodeMutation>{netmap::NodeMutationOnline{vellcfg::NodeID(2), true},
                                          netmap::NodeMutationLastSeen{vellcfg::NodeID(2), seen}};
       },
       false, 0, 0, 0, 0, 2,
       [seen](const ipn::Notify& n) {
         EXPECT_TRUE(n.PeersChanged.empty());
         ASSERT_TRUE(n.PeerChangedPatch);
         ASSERT_EQ(n.PeerChangedPatch->size(), 1u);
         const auto& p = *(*n.PeerChangedPatch)[0];
         EXPECT_EQ(p.NodeID, vellcfg::NodeID(2));
         EXPECT_EQ(p.Online, std::optional<bool>(true));
         ASSERT_TRUE(p.LastSeen);
         EXPECT_EQ(*p.LastSeen, seen);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    ASSERT_TRUE(r.cc);
    r.InstallTwoPeers();
    Watcher w(r.b(), ipn::NotifyPeerChanges | ipn::NotifyPeerPatches);
    (void)w.Drain();
    r.t->rec->Clear();
    // The list of reconfigurations already holds those made while the map was installed, so only
    // growth beyond this size belongs to the delta.
    const size_t reconfigs = r.t->engine->Reconfigs().size();
    const Counters before = Counters::Now();

    EXPECT_TRUE(r.b().UpdateNetmapDelta(c.muts()));

    const Counters after = Counters::Now();
    EXPECT_EQ(after.up - before.up, c.up);
    EXPECT_EQ(after.rm - before.rm, c.rm);
    EXPECT_EQ(after.patched - before.patched, c.patched);
    auto calls = r.t->rec->Calls();
    EXPECT_EQ(count(calls, "magic.UpsertPeer"), c.magicUpserts);
    EXPECT_EQ(count(calls, "magic.RemovePeer"), c.magicRemoves);
    EXPECT_TRUE(has(calls, "magic.UpdateNetmapDelta"));
    // This checks whether the engine was reconfigured at all, not how often.
    EXPECT_EQ(r.t->engine->Reconfigs().size() > reconfigs, c.reconfig);
    // Notifications without peer news are filtered out, so unrelated ones cannot upset the count
    // of one.
    auto ns = Only(w.Drain(), HasPeerNews);
    if (!c.check) {
      EXPECT_TRUE(ns.empty()) << ns.size();
    } else {
      ASSERT_EQ(ns.size(), 1u);
      c.check(ns[0]);
    }
  }
}

// A peer without disco key or home region has no routes; a delta giving it a home region must
// give it its allowed addresses and its OS route at once.
TEST(Deltas, HomeRegionChangeReachesTheRoutes) {
  Road r;
  ASSERT_TRUE(r.cc);
  auto nm = twoPeerMap(r.nk);
  auto quiet = testing::Node(4, "c.example.net.", {"100.64.0.4"});
  quiet.DiscoKey = key::DiscoPublic();
  nm->Peers.push_back(testing::Ptr(quiet));
  r.Install(nm);
  const auto route = testing::MustParsePrefix("100.64.0.4/32");
  // Reads the routes of the latest reconfiguration, or an empty list if there was none or it
  // carried no routes. It is called before and after the delta, so the second call sees whatever
  // the delta caused.
  auto routes = [&] {
    auto rs = r.t->engine->Reconfigs();
    return rs.empty() || !rs.back().router.Routes ? std::vector<netip::Prefix>{}
                                                   : *rs.back().router.Routes;
  };
  auto rs0 = routes();
  EXPECT_EQ(std::find(rs0.begin(), rs0.end(), route), rs0.end());
  r.t->rec->Clear();
  EXPECT_TRUE(r.b().UpdateNetmapDelta(
      {netmap::NodeMutationDERPHome{vellcfg::NodeID(4), vellcfg::DERPRegionID(1)}}));
  // The two effects are checked separately: the device's peer entry through this call, and the OS
  // route through the last reconfiguration.
  EXPECT_TRUE(has(r.t->rec->Calls(), "engine.SyncDevicePeer"));
  auto rs1 = routes();
  EXPECT_NE(std::find(rs1.begin(), rs1.end(), route), rs1.end());
}

TEST(Deltas, UnhandledAnswersFalse) {
  Road r;
  ASSERT_TRUE(r.cc);
  // No map yet.
  EXPECT_FALSE(r.b().UpdateNetmapDelta({netmap::NodeMutationOnline{vellcfg::NodeID(2), true}}));
  EXPECT_TRUE(r.t->logs.Has("[unexpected] got node mutations but netmap is nil"));

  r.InstallTwoPeers();
  Watcher w(r.b(), ipn::NotifyPeerChanges | ipn::NotifyPeerPatches);
  (void)w.Drain();
  r.t->rec->Clear();
  // A node the backend does not know: the client must fall back to a full map.
  EXPECT_FALSE(r.b().UpdateNetmapDelta({netmap::NodeMutationOnline{vellcfg::NodeID(99), true}}));
  EXPECT_TRUE(r.t->logs.Has("[unexpected] node mutations not handled"));
  // A refused delta must leave no trace, in the magic socket or with the watchers, because the
  // full map that follows will carry the change.
  EXPECT_FALSE(has(r.t->rec->Calls(), "magic.UpdateNetmapDelta"));
  EXPECT_TRUE(Only(w.Drain(), HasPeerNews).empty());
}

TEST(Deltas, PacketFilterAndUserProfiles) {
  Road r;
  ASSERT_TRUE(r.cc);
  auto rules = std::make_shared<const std::vector<vellcfg::FilterRule>>();
  auto matches = std::make_shared<const std::vector<filtertype::Match>>();
  vellcfg::UserProfile up;
  up.ID = vellcfg::UserID(7);
  up.LoginName = "seven@example.com";
  controlclient::UserProfiles ups{
      {vellcfg::UserID(7), vellcfg::UserProfileView(std::make_shared<const vellcfg::UserProfile>(up))}};

  // Without a map both wait for the next full one.
  EXPECT_FALSE(r.b().UpdatePacketFilter(rules, matches));
  EXPECT_FALSE(r.b().UpdateUserProfiles(ups));
  // An empty set of profiles leaves nothing to wait for, so it counts as handled even without a
  // map.
  EXPECT_TRUE(r.b().UpdateUserProfiles({}));

  r.InstallTwoPeers();
  Watcher w(r.b(), ipn::NotifyPeerChanges);
  (void)w.Drain();

  // A filter admitting 100.64.0.2 to this node: installed between maps.
  filtertype::Match m;
  m.Srcs = {testing::MustParsePrefix("100.64.0.2/32")};
  m.Dsts = {filtertype::NetPortRange{testing::MustParsePrefix("100.64.0.1/32"),
                                     filtertype::PortRange{0, 65535}}};
  m.IPProto = {ipproto::TCP};
  auto ms = std::make_shared<const std::vector<filtertype::Match>>(std::vector{m});
  const int64_t filters = pkgMetrics().updatePacketFilter->Value();
  r.t->rec->Clear();
  EXPECT_TRUE(r.b().UpdatePacketFilter(rules, ms));
  EXPECT_EQ(pkgMetrics().updatePacketFilter->Value(), filters + 1);
  EXPECT_TRUE(has(r.t->rec->Calls(), "engine.SetFilter"));
  EXPECT_EQ(r.b().currentNode()->PacketFilter().size(), 1u);
  // The same filter again compiles nothing.
  r.t->rec->Clear();
  // An unchanged filter still answers true, since there is nothing a full map would need to bring;
  // only the engine call is skipped.
  EXPECT_TRUE(r.b().UpdatePacketFilter(rules, ms));
  EXPECT_FALSE(has(r.t->rec->Calls(), "engine.SetFilter"));

  EXPECT_TRUE(r.b().UpdateUserProfiles(ups));
  // The profile has to be readable from the backend as well as announced to watchers.
  auto [got, ok] = r.b().UserProfile(vellcfg::UserID(7));
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.LoginName, "seven@example.com");
  auto withProfiles = [](const ipn::Notify& n) { return !n.UserProfiles.empty(); };
  auto ns = Only(w.Drain(), withProfiles);
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].UserProfiles.count(7), 1u);
  // Sent once per self identity: the same profiles again reach nobody.
  EXPECT_TRUE(r.b().UpdateUserProfiles(ups));
  // The earlier drain took the first announcement, so anything found here would be a repeat. The
  // second update still answered true: staying silent is not a refusal.
  ns = Only(w.Drain(), withProfiles);
  EXPECT_TRUE(ns.empty());
}

}  // namespace
}  // namespace hollin::ipnlocal
