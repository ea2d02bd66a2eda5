#include <cerrno>
#include <set>

#include "fixture.h"

namespace hollin::magicsock::testing {
namespace {

addrQuality Q(std::string_view ap, Duration lat, uint32_t mtu = 0, uint32_t vni = 0) {
  addrQuality q;
  q.ep.ap = netip::MustParseAddrPort(ap);
  if (vni) q.ep.vni.Set(vni);
  q.latency = lat;
  q.wireMTU = mtu;
  return q;
}

TEST(Endpoint, BetterAddr) {
  struct Case {
    addrQuality a, b;
    bool want;
  };
  const Case cases[] = {
      // 1 point against 0 is no reason to switch; 50 against 0 is.
      {Q("1.1.1.1:1", 10ms), Q("2.2.2.2:1", 10050us), false},
      {Q("1.1.1.1:1", 10ms), Q("2.2.2.2:1", 20ms), true},
      // Private IPv4 (20) against public IPv6 (10), both 10 ms.
      {Q("10.0.0.1:1", 10ms), Q("[2001:db8::1]:1", 10ms), true},
      {Q("[2001:db8::1]:1", 10ms), Q("10.0.0.1:1", 10ms), false},
      {Q("1.1.1.1:1", 0ms), Q("2.2.2.2:1", 0ms), false},
      // The same path wins only with a larger MTU.
      {Q("1.1.1.1:1", 5ms, 1400), Q("1.1.1.1:1", 1ms, 1360), true},
      {Q("1.1.1.1:1", 1ms, 1360), Q("1.1.1.1:1", 5ms, 1360), false},
      // Direct beats a peer relay whatever the latencies; anything beats nothing.
      {Q("1.1.1.1:1", 900ms), Q("2.2.2.2:1", 1ms, 0, 7), true},
      {Q("2.2.2.2:1", 1ms, 0, 7), Q("1.1.1.1:1", 900ms), false},
      {Q("2.2.2.2:1", 1ms, 0, 7), addrQuality{}, true},
      {addrQuality{}, Q("2.2.2.2:1", 1ms), false},
      {Q("127.0.0.1:1", 10ms), Q("1.1.1.1:1", 10ms), true},
      {Q("[fe80::1]:1", 10ms), Q("10.0.0.1:1", 10ms), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(betterAddr(c.a, c.b), c.want) << c.a.String() << " vs " << c.b.String();
  }
  EXPECT_EQ(Q("1.2.3.4:5", 0ms, 0, 9).ep.String(), "1.2.3.4:5:vni:9");
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.conn) << f.err.Message();
    f.conn->UpsertPeer(Node(1, 1, 1, {a1, a2}, 3));
    ep = f.EndpointFor(1);
    ASSERT_NE(ep, nullptr);
  }
  mono::Time Now() { return f.conn->monoNow(); }
  void SetBest(const netip::AddrPort& ap, Duration trust) {
    MutexLock l(ep->mu);
    ep->bestAddr = addrQuality{epAddr{ap, {}}, {}, 1ms, 1360};
    ep->trustBestAddrUntil = Now().Add(trust);
  }
  Error Send(size_t n = 1) {
    std::vector<std::vector<uint8_t>> bufs(n, std::vector<uint8_t>(8 + 32, 0x55));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    return ep->send(spans, 8);
  }

  Fixture f;
  endpoint* ep = nullptr;
  const netip::AddrPort a1 = netip::MustParseAddrPort("192.0.2.1:41641");
  const netip::AddrPort a2 = netip::MustParseAddrPort("192.0.2.2:41641");
};

TEST_F(EndpointTest, AddrForSendAndTrustWindows) {
  {
    MutexLock l(ep->mu);
    auto [udp, derp, ping] = ep->addrForSendLocked(Now());
    EXPECT_FALSE(udp.ap.IsValid());
    EXPECT_EQ(derp, DerpAddr(3));
    EXPECT_FALSE(ping);
  }
  // A ready peer-relay path is trusted for 6.5 s, then used beside the relay.
  addrQuality relay = Q("192.0.2.9:7", 2ms, 1360, 5);
  ep->udpRelayEndpointReady(relay);
  f.clock.Advance(6500ms);
  {
    MutexLock l(ep->mu);
    auto [udp, derp, ping] = ep->addrForSendLocked(Now());
    EXPECT_EQ(udp, relay.ep);
    EXPECT_FALSE(derp.IsValid());
  }
  f.clock.Advance(1ns);
  {
    MutexLock l(ep->mu);
    auto [udp, derp, ping] = ep->addrForSendLocked(Now());
    EXPECT_EQ(udp, relay.ep);
    EXPECT_EQ(derp, DerpAddr(3));
  }
  // With heartbeats off, packets on the best path extend the trust window by 6.5 s each.
  ep->setHeartbeatDisabled(true);
  ep->noteRecvActivity(relay.ep, Now());
  f.clock.Advance(6s);
  {
    MutexLock l(ep->mu);
    EXPECT_FALSE(std::get<1>(ep->addrForSendLocked(Now())).IsValid());
  }
}

TEST_F(EndpointTest, WireGuardOnlyPeer) {
  f.conn->UpsertPeer(Node(2, 2, 0, {a1, a2}, 0, true));
  endpoint* wg = f.EndpointFor(2);
  ASSERT_NE(wg, nullptr);
  netip::AddrPort chosen;
  {
    MutexLock l(wg->mu);
    auto [udp, derp, ping] = wg->addrForSendLocked(Now());
    chosen = udp.ap;
    EXPECT_TRUE(chosen == a1 || chosen == a2);
    EXPECT_FALSE(derp.IsValid());
    // Both never pinged: the older ping is "long ago", so pings are wanted.
    EXPECT_TRUE(ping);
  }
  // The pick is trusted for 1 s.
  f.clock.Advance(1s);
  {
    MutexLock l(wg->mu);
    EXPECT_EQ(std::get<0>(wg->addrForSendLocked(Now())).ap, chosen);
    for (auto& [ap, st] : wg->endpointStateMap) st->lastPing = Now();
  }
  f.clock.Advance(1ns);
  {
    MutexLock l(wg->mu);
    EXPECT_FALSE(std::get<2>(wg->addrForSendLocked(Now())));  // pinged just now
  }
  // A received packet makes its source the trusted path for 5 s.
  wg->noteRecvActivity(epAddr{a2, {}}, Now());
  f.clock.Advance(5s);
  {
    MutexLock l(wg->mu);
    EXPECT_EQ(std::get<0>(wg->addrForSendLocked(Now())).ap, a2);
  }
  // Without candidates there is no path at all.
  f.conn->UpsertPeer(Node(3, 3, 0, {}, 0, true));
  EXPECT_EQ(f.EndpointFor(3)->send({}, 8).Message(), "no UDP or DERP addr");
  EXPECT_GE(f.logs.Count("magicsock: addrForSendWireguardLocked: [unexpected] no candidates available for endpoint"), 1);
}

TEST_F(EndpointTest, SendDecisions) {
  ep->setHeartbeatDisabled(true);  // only the sends ping here
  // No best path: pings go out, the relay carries the batch.
  ASSERT_FALSE(Send());
  {
    MutexLock l(ep->mu);
    EXPECT_EQ(ep->discoPingRounds, 1);
    EXPECT_EQ(ep->lastSendExt, Now());
  }
  // Trusted direct path: no pings.
  SetBest(a1, 5s);
  ASSERT_FALSE(Send());
  {
    MutexLock l(ep->mu);
    EXPECT_EQ(ep->discoPingRounds, 1);
  }
  // Untrusted: pings again.
  f.clock.Advance(6s);
  ASSERT_FALSE(Send());
  {
    MutexLock l(ep->mu);
    EXPECT_EQ(ep->discoPingRounds, 2);
  }
}

TEST_F(EndpointTest, ExpiredKeyChangesNothing) {
  auto n = std::make_shared<vellcfg::Node>(*Node(1, 1, 1, {a1, a2}, 3).AsStruct());
  n->Expired = true;
  f.conn->UpsertPeer(vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(n)));
  EXPECT_EQ(Send().Message(), "peer's node key has expired");
  MutexLock l(ep->mu);
  EXPECT_TRUE(ep->lastSendExt.IsZero());
  EXPECT_TRUE(ep->lastSendAny.IsZero());
  EXPECT_EQ(ep->discoPingRounds, 0);
  EXPECT_FALSE(ep->heartbeatRunning());
}

TEST_F(EndpointTest, NoHomeRelay) {
  f.conn->UpsertPeer(Node(1, 1, 1, {a1, a2}, 0));
  {
    MutexLock l(ep->mu);
    EXPECT_FALSE(ep->derpAddr.IsValid());
  }
  EXPECT_EQ(Send().Message(), "no UDP or DERP addr");
  MutexLock l(ep->mu);
  EXPECT_FALSE(ep->lastSendAny.IsZero());  // the activity times moved first
}

TEST_F(EndpointTest, HeartbeatRunsUntilIdle) {
  SetBest(a1, 1h);
  {
    MutexLock l(ep->mu);
    EXPECT_FALSE(ep->heartbeatRunning());
  }
  ASSERT_FALSE(Send());
  int runs = 0;
  auto beat = [&] {
    f.clock.Advance(endpoint::heartbeatInterval);
    ++runs;
    return Eventually([&] {
      MutexLock l(ep->mu);
      return ep->heartbeatRuns == runs;
    });
  };
  // Beats every 3 s while the session is active (last send 45 s ago or less), pinging the path.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(beat()) << i;
  {
    MutexLock l(ep->mu);
    EXPECT_EQ(ep->heartbeatPings, 15);
    EXPECT_TRUE(ep->heartbeatRunning());
  }
  ASSERT_TRUE(beat());  // 48 s: idle, the heartbeat ends
  {
    MutexLock l(ep->mu);
    EXPECT_EQ(ep->heartbeatPings, 15);
    EXPECT_FALSE(ep->heartbeatRunning());
  }
  ASSERT_FALSE(Send());
  MutexLock l(ep->mu);
  EXPECT_TRUE(ep->heartbeatRunning());
}

TEST_F(EndpointTest, RecvActivityStep) {
  const epAddr src{a1, {}};
  EXPECT_TRUE(ep->noteRecvActivity(src, Now()));
  f.clock.Advance(10s);
  EXPECT_FALSE(ep->noteRecvActivity(src, Now()));
  f.clock.Advance(1ns);
  EXPECT_TRUE(ep->noteRecvActivity(src, Now()));
}

TEST_F(EndpointTest, CandidateDeletion) {
  const auto a3 = netip::MustParseAddrPort("192.0.2.3:41641");
  {
    MutexLock l(ep->mu);
    ep->endpointStateMap.at(a1)->callMeMaybeTime = f.clock.Now();
    ep->endpointStateMap.at(a2)->lastGotPing = f.clock.Now();
    ep->endpointStateMap.emplace(a3, std::make_unique<endpointState>());
    ep->endpointStateMap.at(a3)->index = 2;
    ep->bestAddr = addrQuality{epAddr{a3, {}}, {}, 1ms, 1360};
    // The map drops all three: a1 was named in a call-me-maybe, a2 pinged us, a3 only listed.
    ep->setEndpointsLocked(std::vector<netip::AddrPort>{});
    EXPECT_TRUE(ep->endpointStateMap.count(a1));
    EXPECT_TRUE(ep->endpointStateMap.count(a2));
    EXPECT_FALSE(ep->endpointStateMap.count(a3));
    EXPECT_FALSE(ep->bestAddr.ep.ap.IsValid());
  }
  std::vector<std::string> whats;
  for (const auto& c : ep->debugUpdates().GetAll()) whats.push_back(c.What);
  EXPECT_EQ(whats.back(), "deleteEndpointLocked-bestAddr-updateFromNode");
  EXPECT_EQ(whats[whats.size() - 2], "deleteEndpointLocked-updateFromNode");
  // The pinged address goes 45 s after the ping.
  f.clock.Advance(45s);
  MutexLock l(ep->mu);
  ep->setEndpointsLocked(std::vector<netip::AddrPort>{});
  EXPECT_TRUE(ep->endpointStateMap.count(a2));
  l.Unlock();
  f.clock.Advance(1ms);
  MutexLock l2(ep->mu);
  ep->setEndpointsLocked(std::vector<netip::AddrPort>{});
  EXPECT_FALSE(ep->endpointStateMap.count(a2));
  EXPECT_TRUE(ep->endpointStateMap.count(a1));
}

TEST_F(EndpointTest, BogusAndFarPositions) {
  std::vector<netip::AddrPort> eps(32770);
  for (size_t i = 0; i < eps.size(); ++i) {
    eps[i] = netip::AddrPortFrom(netip::AddrFrom4({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}), 1);
  }
  eps[5] = netip::AddrPort();
  MutexLock l(ep->mu);
  ep->setEndpointsLocked(eps);
  EXPECT_EQ(ep->endpointStateMap.size(), 32767u);  // positions 0..32767, one of them bogus
  EXPECT_EQ(ep->endpointStateMap.at(eps[32767])->index, 32767);
  EXPECT_FALSE(ep->endpointStateMap.count(eps[32768]));
  EXPECT_EQ(f.logs.Count("magicsock: bogus netmap endpoint from "), 1);
}

TEST_F(EndpointTest, MadeUpAddresses) {
  f.conn->UpsertPeer(Node(2, 2, 2));
  endpoint* other = f.EndpointFor(2);
  std::set<netip::AddrPort> seen;
  for (endpoint* e : {ep, other}) {
    const auto& a = e->fakeWGAddr();
    const auto b = a.Addr().As16();
    EXPECT_EQ(b[0], 0xfd);
    EXPECT_EQ(b[1], 0x00);
    for (int i = 10; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(a.Port(), 12345);
    seen.insert(a);
    const std::string bytes = e->DstToBytes();
    ASSERT_EQ(bytes.size(), 18u);
    EXPECT_EQ(uint8_t(bytes[16]), 12345 & 0xff);
    EXPECT_EQ(uint8_t(bytes[17]), 12345 >> 8);
    EXPECT_EQ(e->DstToString(), Sprintf("%x", e->publicKey().Raw32()));
  }
  EXPECT_EQ(seen.size(), 2u);
}

// Each row: the record before (control, cvmp, cvmp active; 0 = none), the operation, its key,
// the result and the record after.
TEST_F(EndpointTest, DiscoKeyOperations) {
  enum Op { Control, CVMP, Check };
  struct Case {
    int control, cvmp;
    bool active;
    Op op;
    int k;
    bool want;
    int wantControl, wantCVMP;
    bool wantActive;
  };
  const Case cases[] = {
      {0, 0, false, Control, 0, false, 0, 0, false},
      {1, 0, false, Control, 1, false, 1, 0, false},
      {1, 0, false, Control, 2, true, 2, 0, false},
      {1, 3, true, Control, 0, true, 0, 3, true},   // the CVMP key takes over
      {1, 0, false, Control, 0, true, 0, 0, false}, // both zero: no record
      {0, 0, false, CVMP, 0, false, 0, 0, false},
      {1, 3, true, CVMP, 3, false, 1, 3, true},
      {1, 0, false, CVMP, 3, true, 1, 3, true},
      {1, 3, true, CVMP, 0, true, 1, 0, false},
      {0, 0, false, Check, 1, false, 0, 0, false},
      {1, 3, false, Check, 1, true, 1, 3, false},
      {1, 3, false, Check, 3, true, 1, 3, true},     // the other key switches
      {1, 3, true, Check, 1, true, 1, 3, false},
      {1, 0, false, Check, 3, false, 1, 0, false},
  };
  auto k = [](int b) { return b == 0 ? key::DiscoPublic() : DiscoKey(uint8_t(b)); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    f.conn->UpsertPeer(Node(int64_t(100 + i), uint8_t(100 + i), 0, {}, 0, true));
    endpoint* e = f.EndpointFor(int64_t(100 + i));
    ASSERT_NE(e, nullptr);
    if (c.control) {
      ASSERT_TRUE(e->updateDiscoKey(k(c.control)));
    }
    if (c.cvmp) {
      ASSERT_TRUE(e->updateCVMPDiscoKey(k(c.cvmp)));
    }
    if (c.cvmp && !c.active) {
      ASSERT_TRUE(e->checkAndUpdateDiscoKey(k(c.control)).second);
    }
    bool got = false;
    switch (c.op) {
      case Control: got = e->updateDiscoKey(k(c.k)); break;
      case CVMP: got = e->updateCVMPDiscoKey(k(c.k)); break;
      case Check: got = e->checkAndUpdateDiscoKey(k(c.k)).second; break;
    }
    EXPECT_EQ(got, c.want) << i;
    auto d = e->discoRecord();
    if (c.wantControl == 0 && c.wantCVMP == 0) {
      EXPECT_EQ(d, nullptr) << i;
      continue;
    }
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->controlKey, k(c.wantControl)) << i;
    EXPECT_EQ(d->cvmpKey, k(c.wantCVMP)) << i;
    EXPECT_EQ(d->cvmpActive, c.wantActive) << i;
    EXPECT_EQ(d->controlShort, c.wantControl ? k(c.wantControl).ShortString() : "") << i;
  }
  // Every change is logged with its reason.
  f.logs.Clear();
  f.conn->UpsertPeer(Node(300, 250, 0, {}, 0, true));
  endpoint* e = f.EndpointFor(300);
  ASSERT_TRUE(e->updateDiscoKey(k(1)));
  ASSERT_TRUE(e->updateCVMPDiscoKey(k(3)));
  ASSERT_TRUE(e->checkAndUpdateDiscoKey(k(1)).second);
  const std::string node = NodeKey(250).ShortString();
  const std::string zero = key::DiscoPublic().String(), one = k(1).String(), three = k(3).String();
  EXPECT_EQ(f.logs.Count("[v1] magicsock: disco: node " + node + " changed key from " + zero +
                         " to " + one + ", cvmpActive=false -> false, reason=controlClientUpdate"), 1);
  EXPECT_EQ(f.logs.Count("[v1] magicsock: disco: node " + node + " changed key from " + one +
                         " to " + three + ", cvmpActive=false -> true, reason=cvmpUpdate"), 1);
  EXPECT_EQ(f.logs.Count("[v1] magicsock: disco: node " + node + " changed key from " + three +
                         " to " + one + ", cvmpActive=true -> false, reason=keySeen"), 1);
}

// Racing writers always leave a record some one order of the same calls would have left.
TEST_F(EndpointTest, DiscoKeyRace) {
  for (int round = 0; round < 50; ++round) {
    f.conn->UpsertPeer(Node(500, 77, 0, {}, 0, true));
    endpoint* e = f.EndpointFor(500);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([e, t] {
        const auto dk = DiscoKey(uint8_t(10 + t));
        if (t % 2) {
          e->updateDiscoKey(dk);
        } else {
          e->updateCVMPDiscoKey(dk);
        }
      });
    }
    for (auto& t : ts) t.join();
    // In any order: the control key is the last control writer's, the CVMP key the last CVMP
    // writer's, and the CVMP key is active (every CVMP write activates it; control writes with
    // a non-zero key keep it).
    auto d = e->discoRecord();
    ASSERT_NE(d, nullptr);
    std::set<int> controls = {11, 13, 15, 17}, cvmps = {10, 12, 14, 16};
    EXPECT_TRUE(controls.count(d->controlKey.Raw32()[0])) << round;
    EXPECT_TRUE(cvmps.count(d->cvmpKey.Raw32()[0])) << round;
    EXPECT_TRUE(d->cvmpActive) << round;
    f.conn->RemovePeer(vellcfg::NodeID(500));
  }
}

// On a trusted direct path the batch goes to that address alone and is counted.
TEST(EndpointDirect, TrustedPathWritesAndCounts) {
  Fixture f(Fixture::Config{.relayOnly = false, .fakeClock = true,
                            .listener = std::make_shared<LoopbackListener>(), .health = {}});
  ASSERT_TRUE(f.conn) << f.err.Message();
  auto rx = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(rx.ok());
  f.conn->UpsertPeer(Node(1, 1, 1, {}, 3));
  endpoint* ep = f.EndpointFor(1);
  {
    MutexLock l(ep->mu);
    ep->bestAddr = addrQuality{epAddr{(*rx)->LocalAddrPort(), {}}, {}, 1ms, 1360};
    ep->trustBestAddrUntil = f.conn->monoNow().Add(5s);
  }
  std::vector<std::vector<uint8_t>> bufs = {std::vector<uint8_t>(8 + 100, 1),
                                            std::vector<uint8_t>(8 + 50, 2)};
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  ASSERT_FALSE(ep->send(spans, 8));
  for (size_t want : {100u, 50u}) {
    std::vector<uint8_t> b(2048);
    ASSERT_FALSE((*rx)->SetReadDeadline(DefaultClock().Now().Add(5s)));
    auto r = (*rx)->ReadFromUDPAddrPort(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->n, want);
  }
  const auto& m = *f.conn->metricsRecord();
  EXPECT_EQ(m.outboundPacketsIPv4Total.load(), 2);
  EXPECT_EQ(m.outboundBytesIPv4Total.load(), 150);
  EXPECT_EQ(m.outboundPacketsIPv6Total.load(), 0);
  (void)(*rx)->Close();
}

}  // namespace
}  // namespace hollin::magicsock::testing
