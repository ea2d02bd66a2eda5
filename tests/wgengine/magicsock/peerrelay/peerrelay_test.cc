// Two magic sockets, direct UDP on, find a peer-relay path through the test relay server over
// the loopback of a private network namespace: one allocates and tells the other over the relay
// hub, both bind with the server's challenge, and the relayed pings and pongs make the path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/netns_tun.h"
#include "support/peerrelay/peerrelay.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/fixture.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"

namespace hollin::magicsock::testing {
namespace {

vellcfg::NodeView nodeView(int64_t id, const key::NodePublic& k, const key::DiscoPublic& dk,
                           std::string addr) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID(id);
  n->Key = k;
  n->DiscoKey = dk;
  n->HomeDERP = vellcfg::DERPRegionID(1);
  n->Cap = 130;
  n->Name = "node" + std::to_string(id) + ".example.";
  n->Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix(addr + "/32")};
  // No endpoints: the only UDP path between the two is the relayed one.
  return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
}

// One magic socket on a fake clock over the shared hub, its binding open and drained.
class node {
 public:
  node(magicsocktest::Hub& hub, int64_t id, std::string addr) : id_(id), addr_(std::move(addr)) {
    bus_ = eventbus::New();
    mon_ = netmontest::Monitor::New(bus_, &clock);
    nc_.FailReports(NewError("no report in this test"));
    Options o;
    o.EventBus = bus_;
    o.logf = logs.logf();
    o.NetMon = mon_->Get();
    o.Clock = &clock;
    o.NoPortMapper = true;
    o.TestPacketListener = std::make_shared<LoopbackListener>();
    o.RelayClient = hub.Factory();
    o.NetChecker = nc_.Factory();
    o.UserMetrics = &reg_;
    auto c = Conn::NewConn(std::move(o));
    if (!c.ok()) {
      err = c.err();
      return;
    }
    conn = *c;
    conn->SetDebugLoggingEnabled(true);
    err = conn->SetPrivateKey(priv_);
    if (err) return;
    conn->SetDERPMap(magicsocktest::OneRegionMap(), false);
    // A home relay connection, so the hub has a client to hand this node's packets to.
    if (!conn->setNearestDERP(1)) {
      err = NewError("no home relay");
      return;
    }
    auto bind = conn->Bind();
    auto r = bind->Open(0);
    if (!r.ok()) {
      err = r.err();
      return;
    }
    for (const auto& fn : r->fns) {
      drains_.emplace_back([this, fn] {
        std::vector<uint8_t> slab(65536 * 2);
        std::vector<conn::ReceivedPacket> pkts(128);
        for (;;) {
          auto res = fn(slab, pkts);
          if (res.err) return;
          MutexLock l(mu_);
          for (int i = 0; i < res.n; i++) {
            const auto& p = pkts[size_t(i)];
            if (p.Size == 0) continue;
            got_.emplace_back(slab.begin() + p.Offset, slab.begin() + p.Offset + p.Size);
          }
        }
      });
    }
  }
  ~node() {
    if (conn) (void)conn->Bind()->Close();
    for (auto& t : drains_) t.join();
    if (conn) (void)conn->Close();
    conn.reset();
    mon_.reset();
    bus_.Close();
  }

  key::NodePublic pub() const { return priv_.Public(); }
  vellcfg::NodeView view() const { return nodeView(id_, pub(), conn->DiscoPublicKey(), addr_); }
  netip::AddrPort udp4() const { return conn->pconn4.LocalAddr(); }
  netip::AddrPort udp6() const { return conn->pconn6.LocalAddr(); }
  // This node's socket of the family of a.
  netip::AddrPort udpFor(const netip::AddrPort& a) const {
    return a.Addr().Is4() ? udp4() : udp6();
  }

  std::shared_ptr<endpoint> endpointOf(const key::NodePublic& k) {
    MutexLock l(conn->mu);
    endpoint* e = conn->peers.endpointForNodeKey(k);
    return e ? e->shared_from_this() : nullptr;
  }
  struct path {
    addrQuality best;
    mono::Time at, trustUntil;
  };
  static path pathOf(endpoint& ep) {
    MutexLock l(ep.mu);
    return {ep.bestAddr, ep.bestAddrAt, ep.trustBestAddrUntil};
  }
  // What the binding's receive functions delivered to the device.
  std::vector<std::vector<uint8_t>> got() {
    MutexLock l(mu_);
    return got_;
  }

  FakeClock clock;
  Logs logs;
  std::shared_ptr<Conn> conn;
  Error err;

 private:
  const int64_t id_;
  const std::string addr_;
  const key::NodePrivate priv_ = key::NewNode();
  eventbus::Bus bus_;
  std::unique_ptr<netmontest::Monitor> mon_;
  magicsocktest::FakeNetChecker nc_;
  usermetric::Registry reg_;
  std::vector<std::thread> drains_;
  Mutex mu_;
  std::vector<std::vector<uint8_t>> got_ HOLLIN_GUARDED_BY(mu_);
};

// The packet filter granting src the relay-target capability toward dst.
std::shared_ptr<filter::Filter> relayTargetGrant(const std::string& src, const std::string& dst) {
  vellcfg::FilterRule r;
  r.SrcIPs = std::vector<std::string>{src};
  vellcfg::CapGrant g;
  g.Dsts = std::vector<netip::Prefix>{netip::MustParsePrefix(dst + "/32")};
  g.CapMap[std::string(PeerCapabilityRelayTarget)] = std::vector<vellcfg::RawMessage>{};
  r.CapGrant = {g};
  auto [ms, err] = filter::MatchesFromFilterRules({r});
  EXPECT_FALSE(err) << err.Message();
  static const std::vector<netip::Prefix> local = {netip::MustParsePrefix("100.64.0.0/10")};
  return filter::New(ms, nullptr, &local, nullptr, nullptr, Discard());
}

// A WireGuard transport-data message with the 8 free bytes in front that the binding may use.
std::vector<uint8_t> wgData(size_t n, uint8_t fill) {
  std::vector<uint8_t> b(8 + n, fill);
  b[8] = 4;
  b[9] = b[10] = b[11] = 0;
  return b;
}

Error sendWG(node& from, const std::shared_ptr<endpoint>& to, std::vector<uint8_t>& b) {
  std::vector<std::span<uint8_t>> bufs = {b};
  return from.conn->Bind()->Send(bufs, to, 8);
}

constexpr const char* kA = "100.64.0.1";
constexpr const char* kB = "100.64.0.2";
constexpr const char* kServer = "100.64.0.9";
// The server moves A's clock by this much before each packet it relays to A, so every latency A
// measures is a whole number of steps.
constexpr Duration kStep = std::chrono::milliseconds(7);

class PeerRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testsupport::InNetns()) {
      ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
    }
  }
  void SetUp() override { HOLLIN_REQUIRE_NETNS(); }
  void TearDown() override { Stop(); }

  // Fresh nodes A and B and a server on a fresh hub; the filter grants the server the
  // relay-target capability toward A only, so B learns the endpoint from A alone.
  // adjust, when given, completes the server's options once the nodes exist.
  void Start(testsupport::peerrelay::Options o = {},
             const std::function<void(testsupport::peerrelay::Options&)>& adjust = nullptr) {
    hub = std::make_unique<magicsocktest::Hub>();
    a = std::make_unique<node>(*hub, 1, kA);
    b = std::make_unique<node>(*hub, 2, kB);
    ASSERT_TRUE(a->conn) << a->err.Message();
    ASSERT_TRUE(b->conn) << b->err.Message();
    ASSERT_FALSE(a->err) << a->err.Message();
    ASSERT_FALSE(b->err) << b->err.Message();
    if (adjust) adjust(o);
    server = testsupport::peerrelay::Server::Start(hub.get(), o);
    ASSERT_TRUE(server);
    FakeClock* aClock = &a->clock;
    const key::DiscoPublic aDisco = a->conn->DiscoPublicKey();
    server->SetForwardHook([aClock, aDisco](const key::DiscoPublic& to, std::span<const uint8_t>) {
      if (to == aDisco) aClock->Advance(kStep);
    });
    const auto sv = nodeView(9, server->NodeKey(), server->DiscoKey(), kServer);
    a->conn->setNetworkMapInternal(a->view(), {b->view(), sv}, false);
    b->conn->setNetworkMapInternal(b->view(), {a->view(), sv}, false);
    a->conn->SetFilter(relayTargetGrant(kServer, kA));
    // The hub drops packets for a node it has no client of yet, as a relay server would.
    ASSERT_TRUE(Eventually([&] { return hub->Client(a->pub()) && hub->Client(b->pub()); }));
    ASSERT_TRUE(Eventually([&] { return a->conn->hasPeerRelayServers(); }));
    EXPECT_FALSE(b->conn->hasPeerRelayServers());
  }
  void Stop() {
    // The server's hook moves A's clock: it goes first.
    if (server) server->Close();
    server.reset();
    a.reset();
    b.reset();
    hub.reset();
  }

  // What went on, for a failure's message.
  // Whether ep's best path runs through the test server.
  bool relayed(endpoint& ep) {
    const auto p = node::pathOf(ep);
    return p.best.ep.vni.IsSet() && p.best.relayServerDisco == server->DiscoKey();
  }

  std::string Dump() {
    std::string out = "server: alloc requests " + std::to_string(server->AllocRequests()) +
                      ", forwarded " + std::to_string(server->Forwarded()) + ", refused " +
                      std::to_string(server->Refused()) + ", endpoints " +
                      std::to_string(server->Endpoints().size()) + "\n";
    for (auto [name, n] : {std::pair{"A", a.get()}, std::pair{"B", b.get()}}) {
      for (const auto& line : n->logs.Lines()) out += std::string(name) + ": " + line + "\n";
    }
    return out;
  }

  KnobScope direct_{"CV_DEBUG_ALWAYS_USE_DERP", "false"};
  std::unique_ptr<magicsocktest::Hub> hub;
  std::unique_ptr<node> a, b;
  std::unique_ptr<testsupport::peerrelay::Server> server;
};

TEST_F(PeerRelayTest, BothEndsBindAndUseTheRelayedPath) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto toB = a->endpointOf(b->pub());
  auto toA = b->endpointOf(a->pub());
  ASSERT_TRUE(toB && toA);
  const mono::Time start = a->conn->monoNow();

  // A's first packet for B finds no UDP path and asks the candidate servers for one.
  auto first = wgData(100, 1);
  ASSERT_FALSE(sendWG(*a, toB, first));
  ASSERT_TRUE(Eventually([&] { return relayed(*toB); })) << Dump();
  ASSERT_TRUE(Eventually([&] { return relayed(*toA); })) << Dump();

  // The server holds one endpoint for the pair, bound by both from their own sockets.
  auto eps = server->Endpoints();
  ASSERT_EQ(eps.size(), 1u);
  const auto& se = eps[0];
  const bool aFirst = se.clients[0] == a->conn->DiscoPublicKey();
  const int ai = aFirst ? 0 : 1;
  EXPECT_EQ(se.clients[1 - ai], b->conn->DiscoPublicKey());
  ASSERT_TRUE(se.bound[ai] && se.bound[1 - ai]);
  EXPECT_EQ(*se.bound[ai], a->udp4());
  EXPECT_EQ(*se.bound[1 - ai], b->udp4());
  EXPECT_GE(se.challenges[ai], 1);
  EXPECT_GE(se.challenges[1 - ai], 1);
  EXPECT_NE(se.bindGeneration[ai], 0u);

  // A's path: the server's address and VNI, its key, a latency measured on A's own clock, the
  // safe wire MTU, trusted for 6.5 s from the moment the path was offered.
  const auto pa = node::pathOf(*toB);
  EXPECT_EQ(pa.best.ep.ap, server->Addr());
  EXPECT_EQ(pa.best.ep.vni.Get(), se.vni);
  EXPECT_EQ(pa.best.wireMTU, 1360u);
  EXPECT_GE(pa.best.latency, kStep);
  EXPECT_EQ(pa.best.latency.count() % kStep.count(), 0) << pa.best.latency.count();
  const Duration offeredAfter = pa.trustUntil.Sub(start) - std::chrono::milliseconds(6500);
  EXPECT_GE(offeredAfter, kStep);
  EXPECT_LE(offeredAfter, a->conn->monoNow().Sub(start));
  EXPECT_EQ(offeredAfter.count() % kStep.count(), 0) << offeredAfter.count();

  // B's path is the same endpoint, learned from A's call-me-maybe-via.
  const auto pb = node::pathOf(*toA);
  EXPECT_EQ(pb.best.ep.ap, server->Addr());
  EXPECT_EQ(pb.best.ep.vni.Get(), se.vni);
  EXPECT_EQ(pb.best.wireMTU, 1360u);
  EXPECT_GE(b->logs.Count("relay=from-call-me-maybe-via"), 1);
  EXPECT_EQ(a->logs.Count("relay=from-call-me-maybe-via"), 0);
  EXPECT_EQ(server->AllocRequests(), a->logs.Count("[v1] magicsock: relayManager: sent alloc request"));

  // WireGuard now goes over the relayed path, and B's receive function hands it on without the
  // Geneve header.
  const int64_t wg0 = server->ForwardedWireGuard();
  auto data = wgData(100, 0x5A);
  const std::vector<uint8_t> want(data.begin() + 8, data.end());
  ASSERT_FALSE(sendWG(*a, toB, data));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& g : b->got()) {
      if (g == want) return true;
    }
    return false;
  }));
  EXPECT_EQ(server->ForwardedWireGuard(), wg0 + 1);

  // Once trust has lapsed, a pong on the relayed path keeps the server's key with the path. The
  // heartbeat would ping as the clock moves; the test sends the one ping itself.
  toB->setHeartbeatDisabled(true);
  a->clock.Advance(std::chrono::seconds(7));
  {
    MutexLock l(toB->mu);
    ASSERT_TRUE(a->conn->monoNow().After(toB->trustBestAddrUntil));
    toB->startDiscoPingLocked(toB->bestAddr.ep, a->conn->monoNow());
  }
  ASSERT_TRUE(Eventually([&] {
    return node::pathOf(*toB).trustUntil.After(a->conn->monoNow());
  }));
  const auto later = node::pathOf(*toB);
  EXPECT_EQ(later.best.relayServerDisco, server->DiscoKey());
  EXPECT_EQ(later.best.ep.ap, server->Addr());
  EXPECT_EQ(later.best.ep.vni.Get(), se.vni);
  EXPECT_EQ(later.trustUntil.Sub(later.at), std::chrono::milliseconds(6500));
  EXPECT_GE(later.best.latency, kStep);
}

// The same path with the server on the namespace's IPv6 loopback, and on both families, where
// each client binds through whichever of the server's addresses challenges it first, or through
// the one the server pins it to, and the server relays between the two families when they
// differ.
TEST_F(PeerRelayTest, RelayedPathOverIPv6) {
  enum pin { none, aOn4bOn6, aOn6bOn4 };
  const struct {
    const char* name;
    std::vector<std::string> listen;
    pin pinned;
  } cases[] = {
      {"IPv6 alone", {"[::1]:0"}, none},
      {"IPv6 and IPv4", {"[::1]:0", "127.0.0.1:0"}, none},
      {"A over IPv4, B over IPv6", {"[::1]:0", "127.0.0.1:0"}, aOn4bOn6},
      {"A over IPv6, B over IPv4", {"[::1]:0", "127.0.0.1:0"}, aOn6bOn4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start({.listen = c.listen}, [&](testsupport::peerrelay::Options& o) {
      if (c.pinned == none) return;
      const bool a4 = c.pinned == aOn4bOn6;
      o.challengeIf = [aDisco = a->conn->DiscoPublicKey(), a4](const key::DiscoPublic& client,
                                                               const netip::AddrPort& via) {
        return via.Addr().Is4() == (client == aDisco ? a4 : !a4);
      };
    }));
    auto toB = a->endpointOf(b->pub());
    auto toA = b->endpointOf(a->pub());
    ASSERT_TRUE(toB && toA);
    const mono::Time start = a->conn->monoNow();
    auto first = wgData(100, 1);
    ASSERT_FALSE(sendWG(*a, toB, first));
    ASSERT_TRUE(Eventually([&] { return relayed(*toB); })) << Dump();
    ASSERT_TRUE(Eventually([&] { return relayed(*toA); })) << Dump();

    const auto addrs = server->Addrs();
    ASSERT_EQ(addrs.size(), c.listen.size());
    EXPECT_TRUE(addrs[0].Addr().Is6()) << addrs[0].String();
    auto eps = server->Endpoints();
    ASSERT_EQ(eps.size(), 1u);
    const auto& se = eps[0];
    const size_t ai = se.clients[0] == a->conn->DiscoPublicKey() ? 0 : 1;
    for (size_t i : {ai, 1 - ai}) {
      ASSERT_TRUE(se.bound[i] && se.boundVia[i]);
      EXPECT_NE(std::find(addrs.begin(), addrs.end(), *se.boundVia[i]), addrs.end());
      EXPECT_EQ(se.bound[i]->Addr().Is4(), se.boundVia[i]->Addr().Is4());
      EXPECT_EQ(*se.bound[i], (i == ai ? *a : *b).udpFor(*se.boundVia[i]));
    }
    if (addrs.size() == 1) {
      EXPECT_EQ(*se.boundVia[ai], addrs[0]);
      EXPECT_EQ(*se.boundVia[1 - ai], addrs[0]);
    }
    if (c.pinned != none) {
      EXPECT_EQ(se.boundVia[ai]->Addr().Is4(), c.pinned == aOn4bOn6);
      EXPECT_EQ(se.boundVia[1 - ai]->Addr().Is4(), c.pinned == aOn6bOn4);
    }

    // Each path is the server address its node bound through, with the VNI, the server's key,
    // a latency on A's clock, the safe wire MTU and 6.5 s of trust from the offer.
    const auto pa = node::pathOf(*toB);
    EXPECT_EQ(pa.best.ep.ap, *se.boundVia[ai]);
    EXPECT_EQ(pa.best.ep.vni.Get(), se.vni);
    EXPECT_EQ(pa.best.wireMTU, 1360u);
    EXPECT_GE(pa.best.latency, kStep);
    EXPECT_EQ(pa.best.latency.count() % kStep.count(), 0) << pa.best.latency.count();
    const Duration offeredAfter = pa.trustUntil.Sub(start) - std::chrono::milliseconds(6500);
    EXPECT_GE(offeredAfter, kStep);
    EXPECT_LE(offeredAfter, a->conn->monoNow().Sub(start));
    const auto pb = node::pathOf(*toA);
    EXPECT_EQ(pb.best.ep.ap, *se.boundVia[1 - ai]);
    EXPECT_EQ(pb.best.ep.vni.Get(), se.vni);
    EXPECT_EQ(pb.best.wireMTU, 1360u);
    EXPECT_GE(b->logs.Count("relay=from-call-me-maybe-via"), 1);

    // WireGuard goes the relayed way and reaches B's device without the Geneve header.
    const int64_t wg0 = server->ForwardedWireGuard();
    auto data = wgData(100, 0x6B);
    const std::vector<uint8_t> want(data.begin() + 8, data.end());
    ASSERT_FALSE(sendWG(*a, toB, data));
    ASSERT_TRUE(Eventually([&] {
      for (const auto& g : b->got()) {
        if (g == want) return true;
      }
      return false;
    })) << Dump();
    EXPECT_EQ(server->ForwardedWireGuard(), wg0 + 1);
    Stop();
  }
}

// A challenge that breaks one of the protocol's rules binds nobody: the handshakes run out their
// time and no relayed path appears.
TEST_F(PeerRelayTest, FaultyChallengesBindNobody) {
  using testsupport::peerrelay::Fault;
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"without the control bit", Fault::challengeWithoutControlBit},
      {"naming the bind's sender as the remote", Fault::challengeNamesSender},
      {"with another VNI in its body", Fault::challengeBodyVNI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start({.fault = c.fault}));
    auto toB = a->endpointOf(b->pub());
    ASSERT_TRUE(toB);
    auto first = wgData(100, 1);
    ASSERT_FALSE(sendWG(*a, toB, first));
    // Both clients bind, A from its allocation and B from A's call-me-maybe-via.
    ASSERT_TRUE(Eventually([&] {
      auto e = server->Endpoints();
      return e.size() == 1 && e[0].challenges[0] >= 1 && e[0].challenges[1] >= 1;
    })) << Dump();
    // A's time limit is on its fake clock: move it until the handshake gives up.
    ASSERT_TRUE(Eventually([&] {
      if (a->logs.Count("[v1] magicsock: relayManager: handshake timed out") > 0) return true;
      a->clock.Advance(std::chrono::seconds(1));
      return false;
    })) << Dump();
    const auto se = server->Endpoints().at(0);
    EXPECT_FALSE(se.bound[0] || se.bound[1]);
    EXPECT_EQ(a->logs.Count("got handshake challenge"), 0);
    EXPECT_EQ(b->logs.Count("got handshake challenge"), 0);
    EXPECT_FALSE(node::pathOf(*toB).best.ep.vni.IsSet());
    EXPECT_EQ(server->Forwarded(), 0);
    Stop();
  }
}

// Relay only, the allocation still travels over the hub, but the binds go into the placeholder
// sockets: the server is never challenged into anything and the handshake runs out its time.
TEST_F(PeerRelayTest, RelayOnlyAllocatesButNeverBinds) {
  KnobScope relayOnly("CV_DEBUG_ALWAYS_USE_DERP", "true");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto toB = a->endpointOf(b->pub());
  ASSERT_TRUE(toB);
  auto first = wgData(100, 1);
  ASSERT_FALSE(sendWG(*a, toB, first));
  ASSERT_TRUE(Eventually([&] {
    return a->logs.Count("[v1] magicsock: relayManager: starting handshake") > 0;
  })) << Dump();
  ASSERT_TRUE(Eventually([&] {
    if (a->logs.Count("[v1] magicsock: relayManager: handshake timed out") > 0) return true;
    a->clock.Advance(std::chrono::seconds(1));
    return false;
  })) << Dump();
  const auto eps = server->Endpoints();
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].challenges[0] + eps[0].challenges[1], 0);
  EXPECT_FALSE(node::pathOf(*toB).best.ep.vni.IsSet());
}

}  // namespace
}  // namespace hollin::magicsock::testing
