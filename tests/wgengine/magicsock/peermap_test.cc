/*
 * Checks the peer map inside Conn under network maps, single upserts and removals, deltas and
 * address bindings. CheckPeerMap walks the map's indexes and demands that they agree;
 * CheckInvariants runs it under conn->mu after each scenario and each random step. The scenarios
 * try single rules on a fresh socket, while the random run compares endpoints, node keys and disco
 * listings with a plain model. The remaining tests cover offload knob changes, ring buffer sizes
 * and which peers qualify as relay candidates.
 */
#include <map>
#include <random>
#include <set>

#include "fixture.h"

namespace hollin::magicsock::testing {
namespace {

std::vector<vellcfg::NodeView> Peers(std::initializer_list<vellcfg::NodeView> l) { return l; }

// ID 1000 and key byte 200 stay clear of the peers used with it, whose node key bytes reach at
// most 12 * 8 + 7 = 103.
vellcfg::NodeView Self() { return Node(1000, 200, 200); }

// The peer map's own rules, checked after every step.
void CheckPeerMap(const peerMap& pm) {
  // Equal sizes turn the lookups below into a one-to-one match: each ID finds its own owned peer
  // by key, so no owned peer can be left over without an ID.
  ASSERT_EQ(pm.byNodeKey.size(), pm.byNodeID.size());
  // Entries are copied out before the ASSERTs, because a failed ASSERT inside a forEach callback
  // would leave only the callback and the walk would go on.
  std::vector<std::pair<key::NodePublic, peerInfo*>> byKey;
  pm.byNodeKey.forEach([&](const key::NodePublic& k, const ownedPeer& o) {
    byKey.emplace_back(k, o.pi.get());
    // The index entry repeats pi->ep as a raw pointer, so replacing an endpoint without refreshing
    // the entry would leave a stale pointer behind.
    EXPECT_EQ(o.ep, o.pi->ep.get());
    EXPECT_EQ(o.ep->publicKey(), k);
  });
  for (const auto& [id, pi] : pm.byNodeID) {
    const ownedPeer* o = pm.byNodeKey.get(pi->ep->publicKey());
    ASSERT_TRUE(o != nullptr);
    ASSERT_EQ(o->pi.get(), pi);
    ASSERT_EQ(pi->ep->nodeID(), id);
  }
  std::vector<std::pair<epAddr, peerRef>> byAddr;
  pm.byEpAddr.forEach([&](const epAddr& a, const peerRef& r) { byAddr.emplace_back(a, r); });
  for (const auto& [a, r] : byAddr) {
    ASSERT_TRUE(r.pi->epAddrs.count(a)) << a.String();
    ASSERT_EQ(r.ep, r.pi->ep.get()) << a.String();
  }
  // The reverse direction: each address a peer claims must lead back to that peer, so no two peers
  // can claim the same one. At most one of them may carry a VNI, and relayEpAddrByNodeKey must
  // name that one.
  for (const auto& [k, pi] : byKey) {
    int vnis = 0;
    for (const auto& a : pi->epAddrs) {
      const peerRef* r = pm.byEpAddr.get(a);
      ASSERT_TRUE(r != nullptr && r->pi == pi) << a.String();
      if (a.vni.IsSet()) {
        ++vnis;
        auto rr = pm.relayEpAddrByNodeKey.find(k);
        ASSERT_TRUE(rr != pm.relayEpAddrByNodeKey.end() && rr->second == a);
      }
    }
    ASSERT_LE(vnis, 1);
  }
  // The caller already holds the socket's mu; nodesMu is taken inside it, and the disco listings
  // are read under both.
  ReaderLock rl(pm.nodesMu);
  // Listings and each peer's own list of its disco keys agree both ways.
  size_t listings = 0;
  std::vector<std::pair<key::DiscoPublic, std::vector<peerRef>>> disco;
  pm.nodesOfDisco.forEach([&](const key::DiscoPublic& dk, const discoPeers& d) {
    std::vector<peerRef> refs;
    // A listing keeps its first peer in one and further peers in more; they are joined so that the
    // checks see a single list.
    if (!d.empty()) refs.push_back(d.one);
    refs.insert(refs.end(), d.more.begin(), d.more.end());
    disco.emplace_back(dk, std::move(refs));
  });
  for (const auto& [dk, refs] : disco) {
    ASSERT_FALSE(refs.empty());
    for (const peerRef& r : refs) {
      const ownedPeer* o = pm.byNodeKey.get(r.ep->publicKey());
      ASSERT_TRUE(o != nullptr && o->pi.get() == r.pi);
      ASSERT_EQ(r.ep, r.pi->ep.get());
      ASSERT_EQ(std::count(r.pi->discoKeys.begin(), r.pi->discoKeys.end(), dk), 1);
      ++listings;
    }
  }
  size_t keys = 0;
  for (const auto& [k, pi] : byKey) keys += pi->discoKeys.size();
  // Each listing matched a key in its peer's own list, so fewer listings than keys means some peer
  // holds a key it is not listed under. A peer with two keys listed under one of them would give 1
  // against 2.
  ASSERT_EQ(listings, keys);
}

void CheckInvariants(Conn& c) {
  MutexLock l(c.mu);
  // A failed ASSERT in there ends only CheckPeerMap; the calling test is marked failed but carries
  // on.
  CheckPeerMap(c.peers);
}

// Each scenario runs on a fresh socket; together they cover the network-map rules.
TEST(PeerMap, Scenarios) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"the last map again after an upsert is applied",
       [](Fixture& f) {
         auto peers = Peers({Node(1, 1, 1), Node(2, 2, 2)});
         f.conn->setNetworkMapInternal(Self(), peers, false);
         f.conn->UpsertPeer(Node(1, 9, 1));
         ASSERT_EQ(f.EndpointFor(1)->publicKey(), NodeKey(9));
         // This is the same vector as in the first call. Comparing it with the last map alone
         // would find nothing to do and leave key 9 in place, so the upsert in between has to
         // count as a change.
         f.conn->setNetworkMapInternal(Self(), peers, false);
         ASSERT_NE(f.EndpointFor(1), nullptr);
         EXPECT_EQ(f.EndpointFor(1)->publicKey(), NodeKey(1));
       }},
      {"same map twice changes nothing",
       [](Fixture& f) {
         auto peers = Peers({Node(1, 1, 1), Node(2, 2, 2)});
         f.conn->setNetworkMapInternal(Self(), peers, false);
         endpoint* e1 = f.EndpointFor(1);
         f.logs.Clear();
         // Zeroed by hand to show that even an unchanged map writes the gauge, here back to 2.
         Metrics().netmapNumPeers->Set(0);
         f.conn->setNetworkMapInternal(Self(), peers, false);
         EXPECT_TRUE(f.logs.Lines().empty());
         EXPECT_EQ(f.EndpointFor(1), e1);
         EXPECT_EQ(e1->numStopAndReset(), 0);
         EXPECT_EQ(Metrics().netmapNumPeers->Value(), 2);
       }},
      {"silent disco switch upserts every peer again",
       [](Fixture& f) {
         auto peers = Peers({Node(1, 1, 1), Node(2, 2, 2)});
         f.conn->setNetworkMapInternal(Self(), peers, false);
         f.conn->SetSilentDisco(true);
         for (int id : {1, 2}) {
           endpoint* ep = f.EndpointFor(id);
           MutexLock l(ep->mu);
           ep->heartbeatDisabled = false;
         }
         // The peer list has not changed, but silent disco was switched since the last map, so
         // this one must not be skipped as a repeat: both flags cleared above have to come back.
         f.conn->setNetworkMapInternal(Self(), peers, false);
         for (int id : {1, 2}) {
           endpoint* ep = f.EndpointFor(id);
           MutexLock l(ep->mu);
           EXPECT_TRUE(ep->heartbeatDisabled) << id;
         }
       }},
      {"duplicate IDs",
       [](Fixture& f) {
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1), Node(1, 1, 1)}), false);
         MutexLock l(f.conn->mu);
         EXPECT_EQ(f.conn->peers.nodeCount(), 1u);
         // The duplicate is reported once and the rest of the map still applies, leaving one
         // endpoint for ID 1.
         EXPECT_EQ(f.logs.Count("[unexpected] magicsock.updateNodes: 2 peers input but 1 unique IDs"), 1);
       }},
      {"node key changed under the same ID",
       [](Fixture& f) {
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1)}), false);
         // Holds the old endpoint past its removal from the map, so that its reset count can still
         // be read.
         std::shared_ptr<endpoint> old = f.EndpointFor(1)->shared_from_this();
         {
           MutexLock l(f.conn->mu);
           // Planted by hand under the old key. Both tables are indexed by node key, so entries
           // not dropped with the key would linger for a key that no peer has.
           f.conn->derpRoute[NodeKey(1)] = derpRoute{4, nullptr};
           f.conn->peerLastDerp[NodeKey(1)] = 4;
         }
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 9, 1)}), false);
         endpoint* now = f.EndpointFor(1);
         ASSERT_NE(now, nullptr);
         EXPECT_NE(now, old.get());
         EXPECT_EQ(now->publicKey(), NodeKey(9));
         EXPECT_EQ(old->numStopAndReset(), 1);
         MutexLock l(f.conn->mu);
         EXPECT_EQ(f.conn->peers.endpointForNodeKey(NodeKey(1)), nullptr);
         EXPECT_FALSE(f.conn->derpRoute.count(NodeKey(1)));
         EXPECT_FALSE(f.conn->peerLastDerp.count(NodeKey(1)));
       }},
      {"disco key gone deletes the endpoint",
       [](Fixture& f) {
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1), Node(2, 2, 2)}), false);
         {
           MutexLock l(f.conn->mu);
           // Both keys get a record, so the checks below show that only the one no peer uses any
           // more is dropped.
           for (int d : {1, 2}) {
             f.conn->discoInfos[DiscoKey(uint8_t(d))] = std::make_unique<discoInfo>();
           }
         }
         // Disco byte 0 means no disco key. Peer 1 is not WireGuard-only either, so it can no
         // longer have an endpoint.
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 0), Node(2, 2, 2)}), false);
         EXPECT_EQ(f.EndpointFor(1), nullptr);
         MutexLock l(f.conn->mu);
         EXPECT_FALSE(f.conn->peers.knownPeerDiscoKey(DiscoKey(1)));
         EXPECT_FALSE(f.conn->discoInfos.count(DiscoKey(1)));
         EXPECT_TRUE(f.conn->discoInfos.count(DiscoKey(2)));
       }},
      {"WireGuard-only peer binds its addresses",
       [](Fixture& f) {
         const auto a = netip::MustParseAddrPort("192.0.2.7:51820");
         // A peer without a disco key takes part in no disco exchange that could reveal its
         // addresses, so those in the map must be bound at once.
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 0, {a}, 0, true)}), false);
         endpoint* ep = f.EndpointFor(1);
         ASSERT_NE(ep, nullptr);
         MutexLock l(f.conn->mu);
         EXPECT_EQ(f.conn->peers.endpointForEpAddr(epAddr{a, {}}), ep);
       }},
      {"a key owned by another ID gets no endpoint",
       [](Fixture& f) {
         f.conn->UpsertPeer(Node(1, 1, 1));
         // ID 2 claims the node key that ID 1 already holds; the first owner keeps it.
         f.conn->UpsertPeer(Node(2, 1, 2));
         EXPECT_EQ(f.EndpointFor(2), nullptr);
         EXPECT_NE(f.EndpointFor(1), nullptr);
       }},
      {"first peers with a key start one refresh",
       [](Fixture& f) {
         ASSERT_FALSE(f.conn->SetPrivateKey(key::NodePrivateFromRaw32(std::vector<uint8_t>(32, 5))));
         // Waits for the refresh caused by the key itself, so that the next one can be put down to
         // the peers.
         ASSERT_TRUE(Eventually([&] { return f.conn->reSTUNCalls.load() == 1; }));
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1)}), false);
         f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1), Node(2, 2, 2)}), false);
         ASSERT_TRUE(Eventually([&] { return f.conn->reSTUNCalls.load() == 2; }));
         MutexLock l(f.conn->mu);
         EXPECT_EQ(f.conn->reSTUNReasons.back(), "non-zero-peers");
       }},
      {"a second relay address replaces the first",
       [](Fixture& f) {
         f.conn->UpsertPeer(Node(1, 1, 1));
         epAddr r1{netip::MustParseAddrPort("192.0.2.1:7"), {}}, r2{netip::MustParseAddrPort("192.0.2.2:7"), {}};
         r1.vni.Set(1);
         r2.vni.Set(2);
         MutexLock l(f.conn->mu);
         f.conn->peers.setNodeKeyForEpAddr(r1, NodeKey(1));
         f.conn->peers.setNodeKeyForEpAddr(r2, NodeKey(1));
         EXPECT_EQ(f.conn->peers.endpointForEpAddr(r1), nullptr);
         EXPECT_NE(f.conn->peers.endpointForEpAddr(r2), nullptr);
         EXPECT_EQ(f.conn->peers.relayEpAddrByNodeKey.at(NodeKey(1)), r2);
       }},
      {"an address for a key without endpoint belongs to nobody",
       [](Fixture& f) {
         f.conn->UpsertPeer(Node(1, 1, 1));
         const epAddr a{netip::MustParseAddrPort("192.0.2.1:7"), {}};
         MutexLock l(f.conn->mu);
         f.conn->peers.setNodeKeyForEpAddr(a, NodeKey(1));
         // No peer has key 77. The address must still leave its old owner, both in the address
         // index and in that peer's own set.
         f.conn->peers.setNodeKeyForEpAddr(a, NodeKey(77));
         EXPECT_EQ(f.conn->peers.endpointForEpAddr(a), nullptr);
         EXPECT_TRUE(f.conn->peers.byNodeKey.get(NodeKey(1))->pi->epAddrs.empty());
       }},
      {"removing an unknown ID changes nothing",
       [](Fixture& f) {
         f.conn->UpsertPeer(Node(1, 1, 1));
         f.conn->RemovePeer(vellcfg::NodeID(99));
         EXPECT_NE(f.EndpointFor(1), nullptr);
         f.conn->RemovePeer(vellcfg::NodeID(1));
         EXPECT_EQ(f.EndpointFor(1), nullptr);
         MutexLock l(f.conn->mu);
         EXPECT_FALSE(f.conn->peers.knownPeerDiscoKey(DiscoKey(1)));
       }},
      {"deltas reach endpoints",
       [](Fixture& f) {
         f.conn->UpsertPeer(Node(1, 1, 1, {}, 2));
         const auto a = netip::MustParseAddrPort("192.0.2.9:1");
         // The first two mutations change peer 1, whose home region moves from 2 to 5. The third
         // names an ID that has no endpoint and must do no harm.
         f.conn->UpdateNetmapDelta({netmap::NodeMutationDERPHome{vellcfg::NodeID(1), vellcfg::DERPRegionID(5)},
                                    netmap::NodeMutationEndpoints{vellcfg::NodeID(1), std::vector{a}},
                                    netmap::NodeMutationEndpoints{vellcfg::NodeID(42), std::vector{a}}});
         endpoint* ep = f.EndpointFor(1);
         MutexLock l(ep->mu);
         EXPECT_EQ(ep->derpAddr, DerpAddr(5));
         EXPECT_TRUE(ep->endpointStateMap.count(a));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.conn);
    c.run(f);
    // Runs even after a failed ASSERT in the scenario, since that leaves only the scenario's
    // lambda.
    CheckInvariants(*f.conn);
  }
}

TEST(PeerMap, OffloadKnobChangeRebindsOnce) {
  // Declared before the fixture, which is handed a pointer to it, so the knobs outlive the socket.
  controlknobs::Knobs k;
  Fixture f(Fixture::Config{.relayOnly = true, .fakeClock = true, .listener = nullptr, .health = {}, .knobs = &k});
  ASSERT_TRUE(f.conn);
  f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1)}), false);
  const auto before = f.conn->pconn4.currentConn();
  k.DisableUDPGSO.store(true);
  f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1)}), false);
  // The knobs have not moved since the map before, so this call must not rebind again; the single
  // log line checks that.
  f.conn->setNetworkMapInternal(Self(), Peers({Node(1, 1, 1)}), false);
  EXPECT_EQ(f.logs.Count("magicsock: UDP offload knobs changed (DisableUDPGRO=false DisableUDPGSO=true); rebinding"), 1);
  EXPECT_NE(f.conn->pconn4.currentConn(), before);
  ASSERT_TRUE(Eventually([&] { return f.conn->reSTUNCalls.load() == 1; }));
  MutexLock l(f.conn->mu);
  EXPECT_EQ(f.conn->reSTUNReasons, std::vector<std::string>{"udp-offload-knobs-changed"});
}

// With a second argument of 0, the results fit 8192 entries shared among the peers, rounded down,
// with a floor of 2: 8192 / 100 = 81.92 gives 81, and 8192 / 5000 = 1.6 gives 2. No peers gives
// the floor too.
TEST(PeerMap, RingBufferSize) {
  EXPECT_EQ(debugRingBufferSize(0, 0), 2);
  EXPECT_EQ(debugRingBufferSize(1, 0), 8192);
  EXPECT_EQ(debugRingBufferSize(100, 0), 81);
  EXPECT_EQ(debugRingBufferSize(5000, 0), 2);
  EXPECT_EQ(debugRingBufferSize(1, 1024), 2);
  EXPECT_EQ(debugRingBufferSize(1), 8192);  // the knob is unset in tests
}

// A seeded run of maps, upserts, removals, deltas and address bindings against a plain model:
// which IDs have endpoints, under which key, listed under which disco key.
TEST(PeerMap, RandomAgainstModel) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  std::mt19937 r(1108);
  std::map<int64_t, int> gen;  // id -> key generation
  auto nodeFor = [&](int64_t id) {
    // Each ID has eight key bytes of its own, so two IDs never share a node key: ID 3 uses 24 to
    // 31. Raising the generation changes the key under the same ID, and after eight raises the
    // first key returns.
    const uint8_t keyByte = uint8_t(id * 8 + gen[id] % 8);
    // Every fourth ID is a plain WireGuard peer, for life; the others sometimes lose their disco
    // key, and share keys with each other.
    const bool wgOnly = id % 4 == 0;
    // One in five of these peers gets no disco key. The others draw from 1 to 6 among nine IDs, so
    // shared keys are common.
    const uint8_t disco = wgOnly || r() % 5 == 0 ? 0 : uint8_t(1 + r() % 6);
    std::vector<netip::AddrPort> eps;
    for (int i = int(r() % 3); i > 0; --i) {
      // Only eight addresses exist for all peers, so several often claim the same one.
      eps.push_back(netip::AddrPortFrom(netip::AddrFrom4({10, 0, 0, uint8_t(r() % 8)}), 1));
    }
    return Node(id, keyByte, disco, eps, r() % 3, wgOnly);
  };
  std::map<int64_t, vellcfg::NodeView> model;
  for (int step = 0; step < 1500; ++step) {
    // Out of ten draws, on average one is a full map, four are upserts, two removals, one an
    // endpoint delta and two address bindings.
    const int op = int(r() % 10);
    if (op == 0) {
      // A full map replaces everything, so IDs left out below must lose their endpoints. The
      // generations in gen are kept.
      model.clear();
      for (int64_t id = 1; id <= 12; ++id) {
        if (r() % 2) continue;
        if (r() % 4 == 0) ++gen[id];
        model[id] = nodeFor(id);
      }
      std::vector<vellcfg::NodeView> list;
      for (auto& [id, n] : model) list.push_back(n);
      f.conn->setNetworkMapInternal(Self(), list, false);
    } else if (op <= 4) {
      const int64_t id = 1 + r() % 12;
      if (r() % 4 == 0) ++gen[id];
      model[id] = nodeFor(id);
      f.conn->UpsertPeer(model[id]);
    } else if (op <= 6) {
      const int64_t id = 1 + r() % 12;
      model.erase(id);
      f.conn->RemovePeer(vellcfg::NodeID(id));
    } else if (op == 7) {
      const int64_t id = 1 + r() % 12;
      // The ID may have no endpoint at the time. The model stays as it is, because it does not
      // compare addresses.
      f.conn->UpdateNetmapDelta({netmap::NodeMutationEndpoints{
          vellcfg::NodeID(id),
          std::vector{netip::AddrPortFrom(netip::AddrFrom4({10, 0, 0, uint8_t(r() % 8)}), 1)}}});
    } else {
      epAddr a{netip::AddrPortFrom(netip::AddrFrom4({10, 1, 0, uint8_t(r() % 6)}), 2), {}};
      if (r() % 2) a.vni.Set(r() % 3);
      // Draws only generations 0 and 1, so many bindings name a key nobody holds: with ID 3 at
      // generation 2 its key byte is 26, while this yields 24 or 25.
      const uint8_t keyByte = uint8_t((1 + r() % 12) * 8 + r() % 2);
      MutexLock l(f.conn->mu);
      f.conn->peers.setNodeKeyForEpAddr(a, NodeKey(keyByte));
    }
    // Takes conn->mu itself, so it has to come before the lock below.
    CheckInvariants(*f.conn);
    MutexLock l(f.conn->mu);
    size_t want = 0;
    for (const auto& [id, n] : model) {
      endpoint* ep = f.conn->peers.endpointForNodeID(vellcfg::NodeID(id));
      // A peer has an endpoint exactly when it has a disco key or is WireGuard-only.
      const bool should = !n.DiscoKey().IsZero() || n.IsWireGuardOnly();
      ASSERT_EQ(ep != nullptr, should) << "step " << step << " id " << id;
      if (!ep) continue;
      ++want;
      ASSERT_EQ(ep->publicKey(), n.Key()) << "step " << step;
      if (!n.DiscoKey().IsZero()) {
        bool listed = false;
        f.conn->peers.forEachEndpointWithDiscoKey(n.DiscoKey(), [&](endpoint* e) {
          listed |= e == ep;
          // Returning true keeps the walk going past other peers that share this disco key.
          return true;
        });
        auto d = ep->discoRecord();
        ASSERT_TRUE(listed) << "step " << step << " op " << op << " id " << id << " want "
                            << n.DiscoKey().ShortString() << " has "
                            << (d ? d->controlKey.ShortString() + "/" + d->cvmpKey.ShortString() : "none");
      }
    }
    // Catches endpoints left behind for removed IDs, which the loop over the model cannot see.
    ASSERT_EQ(f.conn->peers.nodeCount(), want) << "step " << step;
  }
}

}  // namespace
}  // namespace hollin::magicsock::testing

namespace hollin::magicsock::testing {
namespace {

// Builds a filter whose one rule grants src the relay target capability on dst. The capability is
// given an empty value list, so its presence alone has to be enough. The /32 limits the grant to a
// single IPv4 address.
std::shared_ptr<const filter::Filter> GrantRelayTarget(const char* src, const char* dst) {
  vellcfg::FilterRule r;
  r.SrcIPs = std::vector<std::string>{src};
  vellcfg::CapGrant g;
  g.Dsts = std::vector<netip::Prefix>{netip::MustParsePrefix(std::string(dst) + "/32")};
  g.CapMap[std::string(PeerCapabilityRelayTarget)] = std::vector<vellcfg::RawMessage>{};
  r.CapGrant = {g};
  auto [ms, err] = filter::MatchesFromFilterRules({r});
  EXPECT_FALSE(err) << err.Message();
  const std::vector<netip::Prefix> local = {netip::MustParsePrefix("100.64.0.0/10")};
  return filter::New(ms, nullptr, &local, nullptr, nullptr, Discard());
}

TEST(PeerMap, RelayCandidates) {
  Fixture f;
  ASSERT_TRUE(f.conn);
  // Node(id) sits at 100.64.0.(id+1); the self node 1000 at 100.64.0.1.
  const auto self = Node(1000, 200, 200);
  f.conn->setNetworkMapInternal(self, {}, false);
  f.conn->SetFilter(GrantRelayTarget("100.64.0.3", "100.64.0.1"));
  auto unsignedOnly = std::make_shared<vellcfg::Node>(*Node(2, 2, 2).AsStruct());
  unsignedOnly->UnsignedPeerAPIOnly = true;
  // Differs from the granted node only in Cap, so a refusal can only come from the capability
  // version.
  auto oldCap = std::make_shared<vellcfg::Node>(*Node(2, 2, 2, {}, 4).AsStruct());
  oldCap->Cap = 120;
  struct Case {
    const char* name;
    vellcfg::NodeView n;
    bool want;
  };
  const Case cases[] = {
      {"granted", Node(2, 2, 2, {}, 4), true},
      {"not granted", Node(3, 3, 3), false},
      {"unsigned peer API only", vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(unsignedOnly)), false},
      {"capability version 120", vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(oldCap)), false},
      {"absent", vellcfg::NodeView(), false},
  };
  MutexLock l(f.conn->mu);
  for (const auto& c : cases) {
    auto got = f.conn->relayCandidateLocked(c.n);
    EXPECT_EQ(got.has_value(), c.want) << c.name;
    if (got) {
      // The 4 is the home region that the granted row passed to Node.
      EXPECT_EQ(*got, (candidatePeerRelay{NodeKey(2), DiscoKey(2), 4})) << c.name;
    }
  }
}

}  // namespace
}  // namespace hollin::magicsock::testing
