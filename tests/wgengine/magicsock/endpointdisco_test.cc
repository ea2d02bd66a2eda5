#include <set>

#include "disco_fixture.h"

namespace hollin::magicsock::testing {
namespace {

class EndpointDiscoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f().conn) << f().err.Message();
    peer = &d.AddPeer(1, 0);
    ep = f().EndpointFor(1);
    ASSERT_NE(ep, nullptr);
    ep->setHeartbeatDisabled(true);  // only the pings a test starts go out
  }
  Fixture& f() { return d.f; }
  mono::Time Now() { return f().conn->monoNow(); }

  // The pings that reach the peer's socket, opened.
  std::vector<disco::Ping> ReadPings(size_t n) {
    std::vector<disco::Ping> out;
    while (out.size() < n) {
      auto m = d.RecvMsg(*peer);
      if (!m) break;
      if (auto* p = std::get_if<disco::Ping>(&*m)) out.push_back(*p);
    }
    return out;
  }
  // A ping this endpoint is waiting on, entered directly.
  disco::TxID Outstanding(const epAddr& to, discoPingPurpose purpose, int size = 0,
                          std::shared_ptr<pingResultAndCallback> rc = nullptr) {
    disco::TxID tx = newTxID();
    MutexLock l(ep->mu);
    sentPing sp;
    sp.to = to;
    sp.at = Now();
    sp.purpose = purpose;
    sp.size = size;
    sp.resCB = std::move(rc);
    ep->sentPings[tx] = sp;
    return tx;
  }
  void Pong(const disco::TxID& tx, const epAddr& src, const key::NodePublic& derpSrc = {}) {
    d.Deliver(d.Seal(*peer, disco::Pong{tx, src.ap}), src, derpSrc);
  }
  addrQuality Best() {
    MutexLock l(ep->mu);
    return ep->bestAddr;
  }

  DiscoFixture d;
  DiscoPeer* peer = nullptr;
  endpoint* ep = nullptr;
};

TEST_F(EndpointDiscoTest, PathMTUProbes) {
  f().conn->peerMTUEnabled.store(true);
  {
    MutexLock l(ep->mu);
    ep->sendDiscoPingsLocked(Now(), false);
    EXPECT_EQ(ep->sentPings.size(), 6u);
  }
  std::multiset<int> paddings;
  for (const auto& p : ReadPings(6)) paddings.insert(p.Padding);
  EXPECT_EQ(paddings, (std::multiset<int>{1128, 1208, 1248, 1348, 7848, 8848}));
  EXPECT_EQ(probePingSizes(true), (std::vector<int>{1232, 1312, 1352, 1452, 7952, 8952}));
  // A user's ping of size 0 is split too, but never on a relay path.
  {
    MutexLock l(ep->mu);
    ep->sentPings.clear();
    ep->startDiscoPingLocked(epAddr{DerpAddr(1), {}}, Now(), discoPingPurpose::CLI, 0, nullptr);
    EXPECT_EQ(ep->sentPings.size(), 1u);
    ep->sentPings.clear();
  }
  // Pongs of probes: a larger one raises the trusted path's wire MTU, a smaller one does not
  // lower it; each counts per size, and the gauge keeps the largest.
  const epAddr path{peer->addr(), {}};
  const int64_t c1400 = getPeerMTUsProbedMetric(1400)->Value();
  const int64_t c1300 = getPeerMTUsProbedMetric(1300)->Value();
  Pong(Outstanding(path, discoPingPurpose::Discovery, 1372), path);
  EXPECT_EQ(Best().wireMTU, 1400u);
  Pong(Outstanding(path, discoPingPurpose::Discovery, 1252), path);
  EXPECT_EQ(Best().wireMTU, 1400u);
  Pong(Outstanding(path, discoPingPurpose::Discovery, 1372), path);
  Pong(Outstanding(path, discoPingPurpose::Discovery, 1272), path);
  EXPECT_EQ(getPeerMTUsProbedMetric(1400)->Value(), c1400 + 2);
  EXPECT_EQ(getPeerMTUsProbedMetric(1300)->Value(), c1300 + 1);
  EXPECT_GE(Metrics().maxPeerMTUProbed->Value(), 1400);
  Pong(Outstanding(path, discoPingPurpose::Discovery, 8972), path);
  EXPECT_EQ(Best().wireMTU, 9000u);
}

TEST_F(EndpointDiscoTest, UserPingSizes) {
  std::vector<ipnstate::PingResult> got;
  Mutex mu;
  auto cb = [&](const ipnstate::PingResult& r) {
    MutexLock l(mu);
    got.push_back(r);
  };
  ep->discoPing({}, maxPingSize + 1, cb);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Err, "ping size too big");
  ep->discoPing({}, maxPingSize, cb);
  auto pings = ReadPings(1);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].Padding, 65343);

  // 2000 bytes: the trusted best path is taken only when its wire MTU holds 2028 (IPv4).
  auto other = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(other.ok());
  const epAddr best{(*other)->LocalAddrPort(), {}};
  for (uint32_t mtu : {2027u, 2028u}) {
    {
      MutexLock l(ep->mu);
      ep->sentPings.clear();
      ep->bestAddr = addrQuality{best, {}, std::chrono::milliseconds(1), mtu};
      ep->trustBestAddrUntil = Now().Add(std::chrono::seconds(5));
    }
    ep->discoPing({}, 2000, cb);
    MutexLock l(ep->mu);
    std::set<std::string> to;
    for (const auto& [tx, sp] : ep->sentPings) to.insert(sp.to.String());
    EXPECT_EQ(to, (std::set<std::string>{(mtu == 2028 ? best : epAddr{peer->addr(), {}}).String()}))
        << mtu;
  }
  EXPECT_EQ(pingSizeToPktLen(2000, epAddr{netip::MustParseAddrPort("[::1]:1"), {}}), 2048u);
}

// A user's ping goes over the relay only while no trusted UDP path that fits the size exists, so
// its reply never names the relay while a direct path carries the traffic.
TEST_F(EndpointDiscoTest, UserPingSkipsTheRelayOnATrustedPath) {
  auto other = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(other.ok());
  const epAddr best{(*other)->LocalAddrPort(), {}};
  const epAddr relay{DerpAddr(1), {}};
  const epAddr cand{peer->addr(), {}};
  struct Case {
    const char* name;
    bool trusted;
    int size;
    uint32_t wireMTU;
    std::set<std::string> want;
  } cases[] = {
      {"trusted, size 0", true, 0, 1280, {best.String()}},
      {"trusted, size fits", true, 2000, 2028, {best.String()}},
      {"untrusted", false, 0, 1280, {relay.String(), cand.String()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock l(ep->mu);
      ep->sentPings.clear();
      ep->derpAddr = relay.ap;
      ep->bestAddr = addrQuality{best, {}, std::chrono::milliseconds(1), c.wireMTU};
      ep->trustBestAddrUntil = c.trusted ? Now().Add(std::chrono::seconds(5)) : Now().Add(-std::chrono::seconds(1));
    }
    // The sends run on tasks, and a send that fails (no relay here) forgets its ping: the
    // socket's lock, which each send takes first, holds them until the pings are read.
    MutexLock cl(f().conn->mu);
    ep->discoPing({}, c.size, [](const ipnstate::PingResult&) {});
    MutexLock l(ep->mu);
    std::set<std::string> to;
    for (const auto& [tx, sp] : ep->sentPings) to.insert(sp.to.String());
    EXPECT_EQ(to, c.want);
  }
}

TEST_F(EndpointDiscoTest, PongLatencyAndTimeout) {
  f().conn->SetDebugLoggingEnabled(true);
  const epAddr path{peer->addr(), {}};
  std::atomic<int> calls{0};
  ipnstate::PingResult result;
  auto rc = std::make_shared<pingResultAndCallback>();
  rc->cb = [&](const ipnstate::PingResult& r) {
    result = r;
    calls.fetch_add(1);
  };
  {
    MutexLock l(ep->mu);
    ep->startDiscoPingLocked(path, Now(), discoPingPurpose::CLI, 0, rc);
  }
  auto pings = ReadPings(1);
  ASSERT_EQ(pings.size(), 1u);
  f().clock.Advance(std::chrono::seconds(3));
  Pong(pings[0].TxID, path);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_DOUBLE_EQ(result.LatencySeconds, 3.0);
  EXPECT_EQ(result.Endpoint, path.ap.String());
  EXPECT_EQ(f().logs.Count("latency=3s pktlen=1360"), 1);
  EXPECT_EQ(Best().ep, path);
  // A second pong for the same user ping delivers nothing more.
  auto again = Outstanding(path, discoPingPurpose::CLI, 0, rc);
  Pong(again, path);
  // After 5 s the ping has timed out: its pong is no one's.
  {
    MutexLock l(ep->mu);
    ep->startDiscoPingLocked(path, Now(), discoPingPurpose::Discovery, 0, nullptr);
  }
  pings = ReadPings(1);
  ASSERT_EQ(pings.size(), 1u);
  f().clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(ep->mu);
    return ep->sentPings.empty();
  }));
  MutexLock cl(f().conn->mu);
  EXPECT_FALSE(ep->handlePongConnLocked(disco::Pong{pings[0].TxID, path.ap}, path));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(EndpointDiscoTest, RelayPongAnswersButLeavesBestPath) {
  std::atomic<int> calls{0};
  ipnstate::PingResult result;
  auto rc = std::make_shared<pingResultAndCallback>();
  rc->cb = [&](const ipnstate::PingResult& r) {
    result = r;
    calls.fetch_add(1);
  };
  const epAddr relay{DerpAddr(7), {}};
  auto tx = Outstanding(relay, discoPingPurpose::CLI, 0, rc);
  Pong(tx, relay, peer->pub());
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(result.DERPRegionID, vellcfg::DERPRegionID(7));
  EXPECT_EQ(result.DERPRegionCode, "");  // region 7 is not in the (absent) map
  EXPECT_FALSE(Best().ep.ap.IsValid());
}

TEST_F(EndpointDiscoTest, PeerRelayPongKeepsServerKey) {
  epAddr vni{peer->addr(), {}};
  vni.vni.Set(5);
  const key::DiscoPublic server = DiscoKey(42);
  {
    MutexLock l(ep->mu);
    ep->bestAddr = addrQuality{vni, server, std::chrono::milliseconds(3), 1360};
    ep->trustBestAddrUntil = {};  // untrusted: the pong installs the path it confirms
  }
  auto tx = Outstanding(vni, discoPingPurpose::Heartbeat);
  MutexLock cl(f().conn->mu);
  EXPECT_TRUE(ep->handlePongConnLocked(disco::Pong{tx, vni.ap}, vni));
  EXPECT_EQ(Best().relayServerDisco, server);
  cl.Unlock();
  // The next offer from the same server counts as the same server, even when it looks worse.
  ep->udpRelayEndpointReady(addrQuality{vni, server, std::chrono::milliseconds(90), 1360});
  EXPECT_EQ(Best().latency, std::chrono::milliseconds(90));
}

TEST_F(EndpointDiscoTest, PongRingWraps) {
  endpointState st;
  for (int i = 0; i < 65; ++i) st.addPongReplyLocked(pongReply{std::chrono::milliseconds(i), {}, {}, {}});
  EXPECT_EQ(st.recentPongs.size(), 64u);
  EXPECT_EQ(st.recentPong, 0);
  EXPECT_EQ(st.recentPongs[0].latency, std::chrono::milliseconds(64));
  EXPECT_EQ(st.recentPongs[1].latency, std::chrono::milliseconds(1));
}

TEST_F(EndpointDiscoTest, CallMeMaybeLists) {
  // Nothing is sent to these addresses (a link-local one may leave the machine).
  KnobScope noUDP("CV_DEBUG_NEVER_DIRECT_UDP", "true");
  const auto A = netip::MustParseAddrPort("127.0.0.1:7001");
  const auto B = netip::MustParseAddrPort("127.0.0.1:7002");
  const auto ll6 = netip::MustParseAddrPort("[fe80::1]:7003");
  const auto ll4 = netip::MustParseAddrPort("169.254.1.1:7004");
  ep->handleCallMeMaybe(disco::CallMeMaybe{{A, B, ll6, ll4}});
  {
    MutexLock l(ep->mu);
    EXPECT_EQ(ep->endpointStateMap.count(A), 1u);
    EXPECT_EQ(ep->endpointStateMap.count(ll6), 0u);
    EXPECT_EQ(ep->endpointStateMap.count(ll4), 1u);
    ep->endpointStateMap[B]->lastPing = Now();
  }
  f().clock.Advance(std::chrono::seconds(1));
  const int rounds = [&] {
    MutexLock l(ep->mu);
    return ep->discoPingRounds;
  }();
  ep->handleCallMeMaybe(disco::CallMeMaybe{{B}});
  MutexLock l(ep->mu);
  EXPECT_EQ(ep->endpointStateMap.count(A), 0u);
  ASSERT_EQ(ep->endpointStateMap.count(B), 1u);
  EXPECT_EQ(ep->endpointStateMap[B]->callMeMaybeTime, f().clock.Now());
  EXPECT_TRUE(ep->endpointStateMap[B]->lastPing.IsZero());  // due again at once
  EXPECT_EQ(ep->discoPingRounds, rounds + 1);
}

TEST_F(EndpointDiscoTest, CandidatesFromPingsArePruned) {
  const disco::TxID tx = newTxID();
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(ep->addCandidateEndpoint(
        netip::AddrPortFrom(netip::AddrFrom4({127, 0, 1, uint8_t(i)}), 9), tx));
  }
  EXPECT_TRUE(ep->addCandidateEndpoint(netip::AddrPortFrom(netip::AddrFrom4({127, 0, 1, 5}), 9), tx));
  // 46 s later every ping-learnt candidate is stale: the 101st prunes them.
  f().clock.Advance(std::chrono::seconds(46));
  EXPECT_FALSE(ep->addCandidateEndpoint(netip::MustParseAddrPort("127.0.2.1:9"), tx));
  MutexLock l(ep->mu);
  EXPECT_EQ(ep->endpointStateMap.size(), 2u);  // the network-map one and the newest
}

TEST_F(EndpointDiscoTest, KeySwitchDropsOutstandingPings) {
  // A message under the inactive key makes it the active one, ending every outstanding ping.
  packet::CVMPDiscoKeyAdvertisement adv;
  const key::DiscoPrivate cvmp = key::NewDisco();
  adv.Key = cvmp.Public();
  f().conn->HandleDiscoKeyAdvertisement(peer->view, adv, peer->pub());
  (void)Outstanding(epAddr{peer->addr(), {}}, discoPingPurpose::Discovery);
  auto [rec, ok] = ep->checkAndUpdateDiscoKey(peer->disco.Public());
  EXPECT_TRUE(ok);
  EXPECT_FALSE(rec->cvmpActive);
  MutexLock l(ep->mu);
  EXPECT_TRUE(ep->sentPings.empty());
  EXPECT_TRUE(ep->trustBestAddrUntil.IsZero());
}

TEST_F(EndpointDiscoTest, TimedOutPingClearsUntrustedBest) {
  const epAddr path{peer->addr(), {}};
  {
    MutexLock l(ep->mu);
    ep->bestAddr = addrQuality{path, {}, std::chrono::milliseconds(1), 1360};
    ep->trustBestAddrUntil = Now().Add(std::chrono::seconds(1));
    ep->startDiscoPingLocked(path, Now(), discoPingPurpose::Heartbeat, 0, nullptr);
  }
  f().clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(Eventually([&] { return !Best().ep.ap.IsValid(); }));
}

class FakePinger final : public Pinger {
 public:
  Result<Duration> Send(const Context&, netip::Addr dst) override {
    MutexLock l(mu);
    sent.push_back(dst);
    return std::chrono::milliseconds(12);
  }
  Mutex mu;
  std::vector<netip::Addr> sent;
};

TEST(EndpointWireGuardOnly, IcmpRoundsAtMostEvery10s) {
  DiscoFixture d;
  ASSERT_TRUE(d.f.conn);
  auto* pinger = new FakePinger;
  d.f.conn->pingerFactory = [pinger](const Context&, Logf) { return std::unique_ptr<Pinger>(pinger); };
  d.AddPeer(1, 0, {}, true);
  endpoint* ep = d.f.EndpointFor(1);
  const netip::AddrPort cand = d.peers[0]->addr();
  auto sentCount = [&] {
    MutexLock l(pinger->mu);
    return pinger->sent.size();
  };
  const mono::Time t0 = d.f.conn->monoNow();
  {
    MutexLock l(ep->mu);
    ep->sendWireGuardOnlyPingsLocked(t0);
  }
  ASSERT_TRUE(Eventually([&] { return sentCount() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(ep->mu);
    return !ep->endpointStateMap[cand]->recentPongs.empty();
  }));
  {
    MutexLock l(ep->mu);
    const pongReply& pr = ep->endpointStateMap[cand]->recentPongs[0];
    EXPECT_EQ(pr.latency, std::chrono::milliseconds(12));
    EXPECT_EQ(pr.pongAt, t0);
  }
  d.f.clock.Advance(std::chrono::seconds(10));
  {
    MutexLock l(ep->mu);
    ep->sendWireGuardOnlyPingsLocked(d.f.conn->monoNow());  // exactly 10 s: not yet
  }
  d.f.clock.Advance(std::chrono::milliseconds(1));
  {
    MutexLock l(ep->mu);
    ep->sendWireGuardOnlyPingsLocked(d.f.conn->monoNow());
  }
  ASSERT_TRUE(Eventually([&] { return sentCount() == 2; }));
  EXPECT_EQ(sentCount(), 2u);
}

}  // namespace
}  // namespace hollin::magicsock::testing
