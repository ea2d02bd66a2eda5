/*
 * Drives a node backend through full maps and delta lists, then checks that its indexes, route
 * tables and change reports agree. Two tests use a second backend as reference: one reaches a
 * state in steps, the other is given the final map at once, and both must answer alike. Numbers
 * tie the data together: node 2 normally has Key(2), Disco(2) and stable ID stable2, and the self
 * node is 1. Change reports are the return value of the call that made the change and describe the
 * step from the state just before it.
 */
#include "ipn/ipnlocal/node_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/strconv.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "fixture.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {
namespace {

using namespace testing;
using vellcfg::NodeID;

// Holds the bus, the log buffer and the backend under test. The log callback captures this, so a
// fixture must not move. The buffer and its lock are declared before the backend, so they exist
// before it can log and are destroyed after the fixture's own reference to it.
struct Fixture {
  eventbus::Bus bus = eventbus::New();
  std::vector<std::string> logs;
  Mutex logMu;
  std::shared_ptr<nodeBackend> nb = nodeBackend::newNodeBackend(
      Background(),
      [this](std::string_view f, std::span<const FmtArg> a) {
        MutexLock l(logMu);
        logs.push_back(VSprintf(f, a));
      },
      bus);
  ~Fixture() {
    // Runs while the bus is still open. A test may have shut the backend down already, so a second
    // shutdown has to be harmless; the wait test relies on that.
    nb->shutdown(NewError("test over"));
    bus.Close();
  }
};

TEST(NodeBackend, NameAndIndexRules) {
  Fixture f;
  // Mixed case tests the lowering of indexed names, and the /24 shows that only single-address
  // prefixes enter the address index.
  auto laptop = Node(2, "Laptop.Example.NET.", {"100.64.0.2", "10.1.0.0/24"});
  auto other = Node(3, "box.other.org.", {"100.64.0.3"});
  auto dots = Node(4, "dots.example.net..", {"100.64.0.4"});
  auto zero = Node(0, "zero.example.net.", {"100.64.0.9"});
  auto twinA = Node(5, "twin.example.net.", {"100.64.0.5"});
  auto twinB = Node(6, "twin.example.net.", {"100.64.0.6", "100.64.0.5"});  // later: owns both
  f.nb->SetNetMap(Map({laptop, other, dots, zero, twinA, twinB}));
  // Names are indexed in lower case with one trailing dot cut: Laptop.Example.NET. becomes
  // laptop.example.net, while dots.example.net.. keeps one dot. The query is taken as given, so
  // Laptop finds nothing. Short names exist only inside the self node's domain, example.net, so
  // box.other.org has no short form.
  struct Case {
    const char* name;
    int want;  // 0: not found
  } names[] = {
      {"laptop.example.net", 2}, {"laptop", 2},        {"Laptop", 0},
      {"laptop.example.net.", 0}, {"box.other.org", 3}, {"box", 0},
      {"dots.example.net.", 4},  {"self", 1},          {"self.example.net", 1},
      {"zero", 0},               {"twin", 6},
  };
  for (const auto& c : names) {
    auto [id, ok] = f.nb->NodeByName(c.name);
    EXPECT_EQ(ok, c.want != 0) << c.name;
    if (ok) {
      EXPECT_EQ(id, NodeID(c.want)) << c.name;
    }
  }
  // Nodes 5 and 6 both claim this address; the later one in the map owns it, as it owns the name
  // twin.
  EXPECT_EQ(f.nb->NodeByAddr(MustParseAddr("100.64.0.5")).first, NodeID(6));
  EXPECT_FALSE(f.nb->NodeByAddr(MustParseAddr("10.1.0.0")).second);  // not a single address
  EXPECT_FALSE(f.nb->NodeByAddr(MustParseAddr("100.64.0.9")).second);
  EXPECT_EQ(f.nb->PeerByID(NodeID(0)).second, true);  // kept as a peer, in no index
  EXPECT_EQ(f.nb->NodeByKey(Key(1)).first, NodeID(1));
  EXPECT_EQ(f.nb->NodeByWireGuardString(Key(3).WireGuardGoString()).first, NodeID(3));
  // The self node: by ID yes, as a peer no, not by stable ID.
  EXPECT_TRUE(f.nb->NodeByID(NodeID(1)).second);
  EXPECT_FALSE(f.nb->PeerByID(NodeID(1)).second);
  EXPECT_FALSE(f.nb->PeerByStableID(vellcfg::StableNodeID("stable1")).second);
  EXPECT_EQ(f.nb->PeerByStableID(vellcfg::StableNodeID("stable3")).first.ID(), NodeID(3));
  // The domain is the self node's name without its first label: self.example.net gives
  // example.net.
  EXPECT_EQ(f.nb->NetworkProfile().QuillDNSName, "example.net");

  // Removing the twin that does not own the name or the shared address leaves both with the
  // owner.
  auto r = f.nb->UpdateNetmapDelta({netmap::NodeMutationRemove{NodeID(5)}});
  EXPECT_TRUE(r.Handled);
  EXPECT_EQ(r.Removed, std::vector<vellcfg::StableNodeID>{vellcfg::StableNodeID("stable5")});
  EXPECT_EQ(f.nb->NodeByName("twin").first, NodeID(6));
  EXPECT_EQ(f.nb->NodeByAddr(MustParseAddr("100.64.0.5")).first, NodeID(6));
  // A rename moves both names.
  auto renamed = Node(2, "desk.example.net.", {"100.64.0.2"});
  r = f.nb->UpdateNetmapDelta({netmap::NodeMutationUpsert{Ptr(renamed)}});
  EXPECT_FALSE(f.nb->NodeByName("laptop").second);
  EXPECT_FALSE(f.nb->NodeByName("laptop.example.net").second);
  EXPECT_EQ(f.nb->NodeByName("desk").first, NodeID(2));

  // No map: everything empty, every peer's routes withdrawn.
  auto [disco, changes] = f.nb->SetNetMap(nullptr);
  EXPECT_FALSE(f.nb->NodeByName("desk").second);
  EXPECT_FALSE(f.nb->NodeByID(NodeID(1)).second);
  EXPECT_TRUE(f.nb->Peers().empty());
  // A withdrawn peer is listed under its key with an empty prefix list, which differs from a peer
  // that is not listed because nothing changed.
  EXPECT_TRUE(changes.count(Key(2)) && changes.at(Key(2)).empty());
  EXPECT_TRUE(f.nb->osRoutes().empty());
}

TEST(NodeBackend, DiscoChangesAreReportedOnce) {
  Fixture f;
  auto a = Node(2, "a.example.net.", {"100.64.0.2"});
  auto b = Node(3, "b.example.net.", {"100.64.0.3"});
  // A default-constructed key is the zero key, which stands for a peer with no disco key.
  b.DiscoKey = key::DiscoPublic();
  f.nb->SetNetMap(Map({a, b}));
  a.DiscoKey = Disco(200);
  b.DiscoKey = Disco(300);  // from zero: not a change
  auto [keys, rc] = f.nb->SetNetMap(Map({a, b}));
  EXPECT_EQ(keys, std::vector<key::NodePublic>{Key(2)});
  // The guard is declared after the fixture, so it is released before the fixture's destructor
  // shuts the backend down; a log call made there would otherwise block on the same lock.
  MutexLock l(f.logMu);
  // Exactly one line: the step from zero to Disco(300) is neither returned nor logged.
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0], "nodeBackend: peer " + Key(2).ShortString() + " disco key changed from \"" +
                           Disco(2).String() + "\" to \"" + Disco(200).String() + "\"");
}

TEST(NodeBackend, DeltaEdgeCases) {
  Fixture f;
  auto a = Node(2, "a.example.net.", {"100.64.0.2"});
  auto bare = Node(3, "bare.example.net.", {"100.64.0.3"});
  bare.DiscoKey = key::DiscoPublic();  // no prefixes until it has a home region
  f.nb->SetNetMap(Map({a, bare}));
  EXPECT_FALSE(f.nb->PeerAllowedIPs(Key(3)).second);

  // A home-region change makes the bare peer eligible at once.
  auto r = f.nb->UpdateNetmapDelta(
      {netmap::NodeMutationDERPHome{NodeID(3), vellcfg::DERPRegionID(7)}});
  EXPECT_TRUE(r.Handled);
  ASSERT_TRUE(r.RouteChanges.count(Key(3)));
  EXPECT_EQ(r.RouteChanges.at(Key(3)), std::vector<netip::Prefix>{MustParsePrefix("100.64.0.3/32")});
  EXPECT_TRUE(f.nb->PeerAllowedIPs(Key(3)).second);

  // Key change with a new disco key: the old key leaves, no disco report.
  auto a2 = a;
  a2.Key = Key(222);
  a2.DiscoKey = Disco(222);
  // Replacement then an online change of the same node: the change lands on the new record.
  r = f.nb->UpdateNetmapDelta(
      {netmap::NodeMutationUpsert{Ptr(a2)}, netmap::NodeMutationOnline{NodeID(2), true}});
  EXPECT_TRUE(r.Handled);
  EXPECT_TRUE(r.DiscoChanged.empty());
  EXPECT_FALSE(f.nb->NodeByKey(Key(2)).second);
  EXPECT_FALSE(f.nb->NodeByWireGuardString(Key(2).WireGuardGoString()).second);
  EXPECT_EQ(f.nb->NodeByKey(Key(222)).first, NodeID(2));
  // A key change shows up as two entries: the old key with no prefixes and the new key with the
  // peer's address.
  EXPECT_TRUE(r.RouteChanges.at(Key(2)).empty());
  EXPECT_EQ(r.RouteChanges.at(Key(222)), std::vector<netip::Prefix>{MustParsePrefix("100.64.0.2/32")});
  auto [p2, ok2] = f.nb->PeerByID(NodeID(2));
  // Key and online flag are read from one record, which shows that the online change did not bring
  // the replaced record back.
  EXPECT_EQ(p2.Key(), Key(222));
  EXPECT_TRUE(p2.Online().Get());

  // Same key, new disco key: reported.
  auto a3 = a2;
  a3.DiscoKey = Disco(333);
  r = f.nb->UpdateNetmapDelta({netmap::NodeMutationUpsert{Ptr(a3)}});
  EXPECT_EQ(r.DiscoChanged, std::unordered_set<key::NodePublic>{Key(222)});

  // A field change of an unknown node stops the list; what came before stays applied.
  auto c = Node(4, "c.example.net.", {"100.64.0.4"});
  r = f.nb->UpdateNetmapDelta({netmap::NodeMutationUpsert{Ptr(c)},
                               netmap::NodeMutationOnline{NodeID(9), true},
                               netmap::NodeMutationRemove{NodeID(2)}});
  // Handled is false, yet the result still carries the changes made before the stop, so a caller
  // cannot ignore RouteChanges in that case.
  EXPECT_FALSE(r.Handled);
  EXPECT_EQ(f.nb->NodeByName("c").first, NodeID(4));
  EXPECT_EQ(f.nb->PeerByStableID(vellcfg::StableNodeID("stable4")).first.ID(), NodeID(4));
  EXPECT_EQ(r.RouteChanges.at(Key(4)), std::vector<netip::Prefix>{MustParsePrefix("100.64.0.4/32")});
  EXPECT_TRUE(f.nb->PeerByID(NodeID(2)).second);  // not removed

  // No map: nothing happens.
  Fixture g;
  EXPECT_FALSE(g.nb->UpdateNetmapDelta({netmap::NodeMutationRemove{NodeID(2)}}).Handled);
}

// Random delta lists give what installing the resulting map gives.
TEST(NodeBackend, DeltasEquivalentToFullMap) {
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(102);
  // About one peer in three gets a 10.x.0.0/16 route, one in four has no disco key, and one in
  // three gets a key numbered 1000 to 1999, well away from the small numbers that follow the IDs.
  // The mix covers peers that are not eligible for routes and upserts that change a key.
  auto randomPeer = [&](int id) {
    auto n = Node(id, "p" + std::to_string(id) + ".example.net.",
                  {"100.64.1." + std::to_string(id), "fd7a:115c:a1e0::" + std::to_string(id)},
                  rng() % 3 == 0 ? std::vector<std::string>{"10." + std::to_string(id) + ".0.0/16"}
                                 : std::vector<std::string>{});
    if (rng() % 4 == 0) n.DiscoKey = key::DiscoPublic();
    if (rng() % 3 == 0) n.Key = Key(1000 + int(rng() % 1000));
    return n;
  };
  for (int round = 0; round < 30; round++) {
    // The model of the expected state. Each mutation added to the list below is applied here too,
    // so mapOf() builds the map that the deltas must lead to.
    std::map<int, vellcfg::Node> peers;
    for (int id = 2; id < 12; id++) {
      if (rng() % 2) peers[id] = randomPeer(id);
    }
    auto mapOf = [&] {
      std::vector<vellcfg::Node> ps;
      for (auto& [id, n] : peers) ps.push_back(n);
      return Map(ps);
    };
    Fixture delta, full;
    // Routes depend on the preferences, so both backends get the same ones before any map.
    for (auto* fx : {&delta, &full}) fx->nb->updateRouteManagerPrefs({}, false, true, false);
    delta.nb->SetNetMap(mapOf());
    std::vector<netmap::NodeMutation> muts;
    // The first map uses IDs 2 to 11, so an upsert of 12 or 13 adds a peer that map did not have.
    for (int id = 2; id < 14; id++) {
      switch (rng() % 5) {
        case 0:
          // erase returns how many entries it removed, so a removal is sent only for a peer that
          // exists.
          if (peers.erase(id)) muts.push_back(netmap::NodeMutationRemove{NodeID(id)});
          break;
        case 1: {
          auto n = randomPeer(id);
          peers[id] = n;
          muts.push_back(netmap::NodeMutationUpsert{Ptr(n)});
          break;
        }
        case 2:
          // A field change for an unknown node would stop the list and clear Handled, which is
          // asserted below, so absent peers are skipped.
          if (peers.count(id)) {
            const bool on = rng() % 2;
            peers[id].Online = on;
            muts.push_back(netmap::NodeMutationOnline{NodeID(id), on});
          }
          break;
        case 3:
          if (peers.count(id)) {
            vellcfg::DERPRegionID r(int64_t(rng() % 3));
            peers[id].HomeDERP = r;
            muts.push_back(netmap::NodeMutationDERPHome{NodeID(id), r});
          }
          break;
        default:
          break;
      }
    }
    ASSERT_TRUE(delta.nb->UpdateNetmapDelta(muts).Handled);
    full.nb->SetNetMap(mapOf());
    // Keyed by ID and copied out of the views, so that the comparison is by value and does not
    // depend on the order in which Peers() lists them.
    auto byID = [](std::vector<vellcfg::NodeView> v) {
      std::map<int64_t, vellcfg::Node> out;
      for (auto& n : v) out[int64_t(n.ID())] = n.Deref();
      return out;
    };
    ASSERT_EQ(byID(delta.nb->Peers()), byID(full.nb->Peers()));
    // Covers IDs without a peer as well; for those both backends must agree that nothing is found.
    for (int id = 1; id < 14; id++) {
      const std::string name = "p" + std::to_string(id);
      ASSERT_EQ(delta.nb->NodeByName(name), full.nb->NodeByName(name)) << name;
      const auto a = MustParseAddr("100.64.1." + std::to_string(id));
      ASSERT_EQ(delta.nb->NodeByAddr(a), full.nb->NodeByAddr(a));
      const vellcfg::StableNodeID sid("stable" + std::to_string(id));
      ASSERT_EQ(delta.nb->PeerByStableID(sid).second, full.nb->PeerByStableID(sid).second);
    }
    // Uses the keys from the model, since a peer's key may differ from Key(id).
    for (auto& [id, n] : peers) {
      ASSERT_EQ(delta.nb->NodeByKey(n.Key), full.nb->NodeByKey(n.Key));
      ASSERT_EQ(delta.nb->PeerAllowedIPs(n.Key), full.nb->PeerAllowedIPs(n.Key)) << id;
    }
    ASSERT_EQ(delta.nb->routeMgr().Outbound()->Routes().Prefixes(),
              full.nb->routeMgr().Outbound()->Routes().Prefixes());
    ASSERT_EQ(delta.nb->osRoutes(), full.nb->osRoutes());
  }
}

TEST(NodeBackend, PeerCapsFromFilterRules) {
  Fixture f;
  auto signed_ = Node(2, "s.example.net.", {"100.64.0.2"});
  auto unsigned_ = Node(3, "u.example.net.", {"100.64.0.3"});
  unsigned_.UnsignedPeerAPIOnly = true;
  auto nm = Map({signed_, unsigned_}, Node(1, "self.example.net.", {"100.64.0.1"}));
  vellcfg::FilterRule rule;
  // The source range covers both peers, so any difference in their capabilities comes from the
  // unsigned flag alone.
  rule.SrcIPs = std::vector<std::string>{"100.64.0.0/10"};
  vellcfg::CapGrant g;
  g.Dsts = std::vector<netip::Prefix>{MustParsePrefix("100.64.0.1/32")};
  g.CapMap[std::string(peercap::Ingress)] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("true")};
  g.CapMap["example.com/cap/files"] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("{\"x\":1}")};
  rule.CapGrant.push_back(g);
  auto [matches, err] = filter::MatchesFromFilterRules({rule});
  ASSERT_FALSE(err) << err.Message();
  f.nb->SetNetMap(nm);
  std::vector<netip::Prefix> local{MustParsePrefix("100.64.0.1/32")};
  f.nb->filterAtomic().Store(filter::New(matches, nullptr, &local, nullptr, nullptr, Discard()));
  // The signed peer gets both granted capabilities; the unsigned one below keeps just the ingress
  // one.
  EXPECT_EQ(f.nb->PeerCaps(MustParseAddr("100.64.0.2")).size(), 2u);
  auto u = f.nb->PeerCaps(MustParseAddr("100.64.0.3"));
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u.begin()->first, peercap::Ingress);
  // Naming the self address as destination gives the same answer as PeerCaps, which takes only the
  // source.
  EXPECT_EQ(f.nb->PeerCapsForIP(MustParseAddr("100.64.0.3"), MustParseAddr("100.64.0.1")), u);
  // IPv6 source, self has only IPv4: none.
  EXPECT_TRUE(f.nb->PeerCaps(MustParseAddr("fd7a:115c:a1e0::2")).empty());
  // Unsigned peer without an ingress grant: nothing at all.
  g.CapMap.erase(std::string(peercap::Ingress));
  // The rule holds a copy of the grant, so the edited grant has to be put in again before the
  // matches are rebuilt.
  rule.CapGrant = {g};
  auto [m2, err2] = filter::MatchesFromFilterRules({rule});
  // Storing another filter changes the answers at once; no new map is needed.
  f.nb->filterAtomic().Store(filter::New(m2, nullptr, &local, nullptr, nullptr, Discard()));
  EXPECT_TRUE(f.nb->PeerCaps(MustParseAddr("100.64.0.3")).empty());
  EXPECT_EQ(f.nb->PeerCaps(MustParseAddr("100.64.0.2")).size(), 1u);
}

// Gives one preset verdict for any node, so a case depends on the verdict and not on which node is
// asked about.
class FixedProber : public Reachability {
 public:
  explicit FixedProber(int v) : v_(v) {}
  int IsReachable(NodeID) override { return v_; }

 private:
  int v_;
};

TEST(NodeBackend, PeerIsReachable) {
  auto peer = Node(2, "p.example.net.", {"100.64.0.2"});
  // The peer is offline, so a true result below cannot come from its Online flag.
  peer.Online = false;
  auto peerView = vellcfg::NodeView(Ptr(peer));
  auto selfWith = [](std::vector<std::string> caps) {
    auto s = Node(1, "self.example.net.", {"100.64.0.1"});
    // The capability carries no values; its presence in the map is what counts.
    for (auto& c : caps) s.CapMap[c] = {};
    return s;
  };
  // Of these verdicts only 1 makes a peer reachable: 2 and 0 both lead to false in the cases
  // below, as does having no prober while the routecheck capability is set.
  FixedProber yes(1), no(2), dunno(0);
  struct Case {
    std::vector<std::string> selfCaps;
    bool withMap;
    Reachability* prober;
    bool want;
  } cases[] = {
      {{}, false, &yes, false},                                   // no map: Online
      {{}, true, &yes, false},                                    // no reachability caps
      {{"client-side-reachability"}, true, nullptr, true},        // everyone reachable
      {{"client-side-reachability", "client-side-reachability-routecheck"}, true, &yes, true},
      {{"client-side-reachability", "client-side-reachability-routecheck"}, true, &no, false},
      {{"client-side-reachability", "client-side-reachability-routecheck"}, true, &dunno, false},
      {{"client-side-reachability", "client-side-reachability-routecheck"}, true, nullptr, false},
  };
  for (const auto& c : cases) {
    // A new backend per case, so the case without a map does not see the map of an earlier one.
    Fixture f;
    if (c.withMap) f.nb->SetNetMap(Map({peer}, selfWith(c.selfCaps)));
    EXPECT_EQ(f.nb->PeerIsReachable(c.prober, peerView), c.want) << c.selfCaps.size();
  }
  // The self node is reachable once reachability checking is on.
  Fixture f;
  f.nb->SetNetMap(Map({peer}, selfWith({"client-side-reachability",
                                        "client-side-reachability-routecheck"})));
  // This prober gives 2 for any node, so the true result shows that its verdict does not decide
  // for the self node.
  EXPECT_TRUE(f.nb->PeerIsReachable(&no, f.nb->Self()));
}

TEST(NodeBackend, WaitReadyShutdownCancelled) {
  {
    Fixture f;
    f.nb->ready();
    EXPECT_FALSE(f.nb->Wait(Background()));
  }
  {
    Fixture f;
    auto [ctx, cancel] = WithCancel(Background());
    // Cancelled before the wait, with neither ready nor shutdown called, so the context is the
    // only thing that can end it.
    cancel();
    EXPECT_TRUE(Is(f.nb->Wait(ctx), ErrCanceled()));
  }
  {
    Fixture f;
    Error cause = NewError("profile changed");
    // A waiter that started before the shutdown ends with its cause.
    Error got;
    Signal done;
    Go("waiter", [&] {
      got = f.nb->Wait(Background());
      done.Close();
    });
    // The waiter may be blocked in Wait by now or may get there later; the cause is the expected
    // answer in both orders.
    f.nb->shutdown(cause);
    done.Wait();
    EXPECT_EQ(got, cause);
    EXPECT_EQ(f.nb->Wait(Background()), cause);
    f.nb->ready();  // after shutdown: nothing
    EXPECT_EQ(f.nb->Wait(Background()), cause);
  }
}

TEST(NodeBackend, RoutePrefsAndExtras) {
  Fixture f;
  auto exit = Node(2, "exit.example.net.", {"100.64.0.2"}, {"0.0.0.0/0", "::/0"});
  f.nb->SetNetMap(Map({exit}));
  auto rc = f.nb->updateRouteManagerPrefs(vellcfg::StableNodeID("stable2"), true, false, false);
  // The node's own address and the two default routes make three prefixes.
  EXPECT_EQ(rc.at(Key(2)).size(), 3u);
  EXPECT_TRUE(f.nb->routeMgr().Outbound()->Lookup(MustParseAddr("8.8.8.8")));
  // An unknown exit node: ID 0, still selected.
  rc = f.nb->updateRouteManagerPrefs(vellcfg::StableNodeID("nobody"), true, false, false);
  // Node 2 loses the default routes in the outbound table while the OS routes keep them: an exit
  // node is still selected, although no peer takes the traffic.
  EXPECT_FALSE(f.nb->routeMgr().Outbound()->Lookup(MustParseAddr("8.8.8.8")));
  EXPECT_EQ(f.nb->osRoutes().size(), 3u);  // both exit routes and the peer's address
  // The callback gets the ID and key of the peers and returns extra prefixes by ID, which are
  // added to each peer's own.
  rc = f.nb->updateRouteManagerExtras([](std::span<const std::pair<NodeID, key::NodePublic>> ps) {
    std::map<NodeID, std::vector<netip::Prefix>> out;
    for (const auto& [id, k] : ps) out[id] = {MustParsePrefix("192.0.2.0/24")};
    return out;
  });
  EXPECT_TRUE(f.nb->PeerAllowedIPs(Key(2)).first.size() == 2);
}

// Every lookup and route answer of got equals that of want, for every node of the given maps
// (old records included, so that stale entries show).
void ExpectSameView(nodeBackend& got, nodeBackend& want,
                    std::initializer_list<const netmap::NetworkMap*> maps) {
  std::vector<vellcfg::Node> nodes;
  for (const auto* nm : maps) {
    nodes.push_back(*nm->SelfNode);
    for (const auto& p : nm->Peers) nodes.push_back(*p);
  }
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.Name);
    // Builds the form used by the name index: Laptop.Example.NET. gives laptop.example.net.
    // Cutting the last character requires a name that is not empty and ends in a dot.
    std::string full = ToLowerASCII(n.Name.substr(0, n.Name.size() - 1));
    // The full name, then its first label: laptop.example.net and laptop.
    for (const std::string& name : {full, full.substr(0, full.find('.'))}) {
      EXPECT_EQ(got.NodeByName(name), want.NodeByName(name)) << name;
    }
    for (const auto& a : *n.Addresses) {
      EXPECT_EQ(got.NodeByAddr(a.Addr()), want.NodeByAddr(a.Addr())) << a.String();
    }
    EXPECT_EQ(got.NodeByKey(n.Key), want.NodeByKey(n.Key));
    EXPECT_EQ(got.NodeByWireGuardString(n.Key.WireGuardGoString()),
              want.NodeByWireGuardString(n.Key.WireGuardGoString()));
    // Compares just whether the stable ID is found; the records themselves are compared through
    // PeerByID below.
    EXPECT_EQ(got.PeerByStableID(n.StableID).second, want.PeerByStableID(n.StableID).second);
    EXPECT_EQ(got.PeerAllowedIPs(n.Key), want.PeerAllowedIPs(n.Key));
    auto [gp, gok] = got.PeerByID(n.ID);
    auto [wp, wok] = want.PeerByID(n.ID);
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its next case.
    ASSERT_EQ(gok, wok);
    if (gok) {
      EXPECT_TRUE(gp.Deref() == wp.Deref());
    }
  }
  const auto gt = got.routeMgr().Outbound();
  const auto wt = want.routeMgr().Outbound();
  // Asserted before the loop: with equal prefix lists, walking the wanted table covers the other
  // one too.
  ASSERT_EQ(gt->Routes().Prefixes(), wt->Routes().Prefixes());
  for (const auto& p : wt->Routes().Prefixes()) {
    const routemanager::PeerRoute* g = gt->Lookup(p.Addr());
    const routemanager::PeerRoute* w = wt->Lookup(p.Addr());
    ASSERT_TRUE(g && w) << p.String();
    EXPECT_EQ(g->Key, w->Key) << p.String();
    EXPECT_EQ(g->Jailed, w->Jailed) << p.String();
    EXPECT_EQ(g->MasqAddr4, w->MasqAddr4) << p.String();
  }
  EXPECT_EQ(got.osRoutes(), want.osRoutes());
  EXPECT_EQ(got.routeMgr().HasDataPlaneAttrs(), want.routeMgr().HasDataPlaneAttrs());
}

// A map sent again keeps what the node backend built from it; a map that differs in one peer, or
// one sent again after deltas, must leave every index and route as a node backend that only ever
// saw the new map has them.
TEST(NodeBackend, MapAgainAndMapWithOneChange) {
  // Builds new nodes on each call, so a case may edit its list without touching the map installed
  // before.
  auto peers = [] {
    return std::vector<vellcfg::Node>{
        Node(2, "laptop.example.net.", {"100.64.0.2", "fd7a:115c:a1e0::2"}),
        Node(3, "twin.example.net.", {"100.64.0.3"}),
        Node(4, "twin.example.net.", {"100.64.0.4", "100.64.0.3"}),  // owns name and .3
        Node(5, "router.example.net.", {"100.64.0.5"}, {"10.5.0.0/16"}),
    };
  };
  // The ID must be in the list, since the search result is dereferenced unchecked. The reference
  // lasts until the vector grows or shrinks.
  auto at = [](std::vector<vellcfg::Node>& ps, int id) -> vellcfg::Node& {
    return *std::find_if(ps.begin(), ps.end(), [&](const auto& n) { return n.ID == NodeID(id); });
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<vellcfg::Node>&)> change;  // none: the same map again
    // A delta applied between the first map and the second.
    std::vector<netmap::NodeMutation> delta;
    std::vector<key::NodePublic> wantDisco;
    // Only the keys are compared, not their prefixes. Jail flag and masquerade address change no
    // prefix, so those cases expect nothing here and are checked through the route lookups.
    std::set<key::NodePublic> wantRouteChanges;
  } cases[] = {
      {"same", nullptr, {}, {}, {}},
      {"address",
       [&](auto& ps) {
         // Both lists are set, because the address index and the routes are checked separately and
         // each has to follow the new address.
         at(ps, 2).Addresses = at(ps, 2).AllowedIPs = std::vector{
             MustParsePrefix("100.64.0.22/32"), MustParsePrefix("fd7a:115c:a1e0::2/128")};
       },
       {}, {}, {Key(2)}},
      {"name", [&](auto& ps) { at(ps, 2).Name = "desk.example.net."; }, {}, {}, {}},
      {"key", [&](auto& ps) { at(ps, 2).Key = Key(52); }, {}, {}, {Key(2), Key(52)}},
      {"stable ID", [&](auto& ps) { at(ps, 2).StableID = vellcfg::StableNodeID("moved"); }, {}, {},
       {}},
      {"routes",
       [&](auto& ps) { at(ps, 5).AllowedIPs->push_back(MustParsePrefix("10.6.0.0/16")); }, {}, {},
       {Key(5)}},
      {"disco key", [&](auto& ps) { at(ps, 2).DiscoKey = Disco(52); }, {}, {Key(2)}, {}},
      {"jailed", [&](auto& ps) { at(ps, 2).IsJailed = true; }, {}, {}, {}},
      {"masquerade",
       [&](auto& ps) { at(ps, 2).SelfNodeV4MasqAddrForThisPeer = MustParseAddr("100.99.0.1"); }, {},
       {}, {}},
      {"expired", [&](auto& ps) { at(ps, 5).Expired = true; }, {}, {}, {Key(5)}},
      {"no home", [&](auto& ps) { at(ps, 5).DiscoKey = key::DiscoPublic(); }, {}, {}, {Key(5)}},
      {"endpoints only",
       [&](auto& ps) {
         // Endpoints affect no index and no route, but the stored peer must still be the new
         // record, since PeerByID results are compared by value.
         at(ps, 2).Endpoints = std::vector{netip::MustParseAddrPort("192.0.2.1:41641")};
       },
       {}, {}, {}},
      {"order of two claimants", [&](auto& ps) { std::swap(ps[1], ps[2]); }, {}, {}, {}},
      {"removed", [&](auto& ps) { ps.erase(ps.begin()); }, {}, {}, {Key(2)}},
      {"added", [&](auto& ps) { ps.push_back(Node(6, "new.example.net.", {"100.64.0.6"})); }, {},
       {}, {Key(6)}},
      // The delta leaves the first map's state behind; the same map again must restore it.
      {"again after a rename delta", nullptr,
       {netmap::NodeMutationUpsert{Ptr(Node(2, "desk.example.net.", {"100.64.0.2"}))}}, {},
       {Key(2)}},
      {"again after removing a claimant", nullptr, {netmap::NodeMutationRemove{NodeID(4)}}, {},
       {Key(4)}},
      {"again after a home-region delta", nullptr,
       {netmap::NodeMutationUpsert{[] {
          // Without a disco key and a home region the node loses its prefixes, and region 3 in the
          // next mutation gives them back. The second map then restores the disco key from zero,
          // so neither report has an entry.
          auto n = Node(5, "router.example.net.", {"100.64.0.5"}, {"10.5.0.0/16"});
          n.DiscoKey = key::DiscoPublic();
          return Ptr(n);
        }()},
        netmap::NodeMutationDERPHome{NodeID(5), vellcfg::DERPRegionID(3)}},
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture got, want;
    // Both backends need equal preferences, or their route tables could differ for a reason other
    // than the maps.
    for (auto* fx : {&got, &want}) fx->nb->updateRouteManagerPrefs({}, false, true, false);
    const auto first = Map(peers());
    got.nb->SetNetMap(first);
    // Built apart, as a control client decodes each map anew.
    got.nb->SetNetMap(Map(peers()));
    if (!c.delta.empty()) {
      ASSERT_TRUE(got.nb->UpdateNetmapDelta(c.delta).Handled);
    }
    auto ps = peers();
    if (c.change) c.change(ps);
    const auto second = Map(ps);
    // The reports are relative to the state after the delta: once node 4 has been removed, the
    // same map again reports Key(4) because its routes return.
    auto [disco, changes] = got.nb->SetNetMap(second);
    EXPECT_EQ(disco, c.wantDisco);
    std::set<key::NodePublic> changed;
    for (const auto& [k, _] : changes) changed.insert(k);
    EXPECT_EQ(changed, c.wantRouteChanges);
    // The reference backend sees the second map only, so nothing in it can be left over from the
    // first.
    want.nb->SetNetMap(second);
    // Passing the first map too makes the helper ask for old names, addresses and keys, where a
    // stale index entry would show.
    ExpectSameView(*got.nb, *want.nb, {first.get(), second.get()});
  }
}

// Eight readers look up while one task installs maps and deltas.
TEST(NodeBackend, ConcurrentLookupsDuringInstalls) {
  Fixture f;
  std::atomic<bool> stop{false};
  WaitGroup wg;
  for (int r = 0; r < 8; r++) {
    // The reader number is captured by value because the loop variable changes; the rest is
    // captured by reference and outlives the readers, since wg.Wait() runs before this scope ends.
    wg.Go("reader", [&, r] {
      // Bounded: a reader-preferring lock must not keep the installer out for long.
      for (uint64_t n = 0; n < 3000 && !stop.load(); std::this_thread::yield()) {
        // Cycles through IDs 2 to 21, the same range the installer uses, so lookups meet peers
        // that come and go.
        const int id = 2 + int(n++ % 20);
        (void)f.nb->NodeByAddr(MustParseAddr("100.64.1." + std::to_string(id)));
        (void)f.nb->NodeByName("p" + std::to_string(id));
        (void)f.nb->PeerAllowedIPs(Key(id));
        (void)f.nb->routeMgr().Outbound()->Lookup(MustParseAddr("100.64.1.3"));
        if (r == 0) (void)f.nb->Peers();
      }
    });
  }
  for (int round = 0; round < 200; round++) {
    std::vector<vellcfg::Node> ps;
    for (int id = 2; id < 22; id++) {
      // Leaves out about a third of the peers and shifts the choice each round: round 0 drops 3,
      // 6, 9 and so on, round 1 drops 2, 5, 8.
      if ((id + round) % 3) {
        ps.push_back(Node(id, "p" + std::to_string(id) + ".example.net.",
                          {"100.64.1." + std::to_string(id)}));
      }
    }
    // The delta after this may name a peer that the map leaves out. In round 2 it is node 4,
    // absent because (4 + 2) % 3 is 0, so the list stops before the removal. Its result is
    // therefore ignored: the test is about running alongside the readers, not about the answers.
    f.nb->SetNetMap(Map(ps));
    (void)f.nb->UpdateNetmapDelta({netmap::NodeMutationOnline{NodeID(2 + round % 20), true},
                                   netmap::NodeMutationRemove{NodeID(3)}});
  }
  // Set before waiting, so that readers still running stop early instead of finishing their 3000
  // passes.
  stop = true;
  wg.Wait();
}

}  // namespace
}  // namespace hollin::ipnlocal
