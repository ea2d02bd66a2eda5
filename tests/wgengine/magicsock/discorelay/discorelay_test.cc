// Two nodes speak disco through the test relay server, relay-only: a user's ping, a call-me-maybe
// the peer takes, the key advertisement first on each session, and the relay counters.
#include <gtest/gtest.h>

#include "support/derpserver/derpserver.h"
#include "support/relaymap.h"
#include "wgengine/magicsock/fixture.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tuntest/tuntest.h"

namespace hollin::magicsock::testing {
namespace {

std::vector<uint8_t> ipv4Packet(netip::Addr src, netip::Addr dst, size_t size) {
  std::vector<uint8_t> p(size);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

using testsupport::LoopbackRelayMap;

// One node: a magic socket and, once started, a WireGuard device over a fake TUN whose
// priority message is the socket's key advertisement.
struct node {
  node(uint8_t octet, std::shared_ptr<const tls::CertPool> roots)
      : addr(netip::AddrFrom4({100, 64, 0, octet})) {
    priv = key::NewNode();
    bus = eventbus::New();
    mon = netmontest::Monitor::New(bus);
    NetReport r;
    r.PreferredDERP = 1;
    nc = std::make_unique<magicsocktest::FakeNetChecker>(r);
    Options o;
    o.EventBus = bus;
    o.logf = logs.logf();
    o.NetMon = mon->Get();
    o.NoPortMapper = true;
    o.RootCAs = std::move(roots);
    o.NetChecker = nc->Factory();
    o.UserMetrics = &reg;
    auto c = Conn::NewConn(std::move(o));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.err().Message());
    if (c.ok()) conn = *c;
  }
  ~node() {
    if (dev) dev->Close();
    dev.reset();
    if (conn) (void)conn->Close();
    conn.reset();
    mon.reset();
    bus.Close();
  }

  vellcfg::NodeView view(std::vector<netip::AddrPort> eps = {}) const {
    auto n = std::make_shared<vellcfg::Node>();
    n->ID = vellcfg::NodeID(addr.As4()[3]);
    n->Key = priv.Public();
    n->DiscoKey = conn->DiscoPublicKey();
    n->HomeDERP = vellcfg::DERPRegionID(1);
    n->Cap = 130;
    n->Name = "node" + std::to_string(addr.As4()[3]) + ".example.";
    n->Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(addr, 32)};
    if (!eps.empty()) n->Endpoints = std::move(eps);
    return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
  }

  void startDevice(node& other) {
    auto bind = conn->Bind();
    dev = device::Device::NewDevice(tun, bind, device::Logger{logs.logf(), logs.logf()},
                                    {device::WithWorkers(2)});
    ASSERT_FALSE(dev->SetPrivateKey(device::NoisePrivateKey(priv.Raw32())));
    const device::NoisePublicKey otherPub(other.priv.Public().Raw32());
    const netip::Addr otherAddr = other.addr;
    dev->SetPeerLookupFunc([bind, otherPub, otherAddr](const device::NoisePublicKey& k)
                               -> std::optional<device::NewPeerConfig> {
      if (!(k == otherPub)) return std::nullopt;
      auto ep = bind->ParseEndpoint(k.HexString());
      if (!ep.ok()) return std::nullopt;
      device::NewPeerConfig c;
      c.AllowedIPs = {netip::PrefixFrom(otherAddr, 32)};
      c.Endpoint = *ep;
      return c;
    });
    dev->SetPeerByIPPacketFunc([otherPub, otherAddr](const netip::Addr&, const netip::Addr& dst,
                                                     std::span<const uint8_t>)
                                   -> std::optional<device::NoisePublicKey> {
      if (dst == otherAddr) return otherPub;
      return std::nullopt;
    });
    std::weak_ptr<Conn> w = conn;
    dev->SetPriorityMessageOnEstablishmentFunc([w](const device::NoisePublicKey& k) {
      auto c = w.lock();
      return c ? c->PriorityMessageForPeer(key::NodePublicFromRaw32(k.b)) : Bytes();
    });
    ASSERT_FALSE(dev->Up());
  }

  netip::Addr addr;
  key::NodePrivate priv;
  Logs logs;
  usermetric::Registry reg;
  eventbus::Bus bus;
  std::unique_ptr<netmontest::Monitor> mon;
  std::unique_ptr<magicsocktest::FakeNetChecker> nc;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<tuntest::FakeTUN> tun = std::make_shared<tuntest::FakeTUN>();
  std::shared_ptr<device::Device> dev;
};

TEST(DiscoRelay, TwoNodes) {
  KnobScope relayOnly("CV_DEBUG_ALWAYS_USE_DERP", "true");
  derpserver::Options so;
  so.IPv6 = false;
  auto server = derpserver::Server::Start(so);
  ASSERT_TRUE(server);
  node a(1, server->Roots()), b(2, server->Roots());
  ASSERT_TRUE(a.conn && b.conn);
  // a lists b at an address nothing is sent to in relay-only mode (writes vanish).
  const auto bCandidate = netip::MustParseAddrPort("127.0.0.1:9");
  auto dm = std::make_shared<const vellcfg::DERPMap>(LoopbackRelayMap(server->Port4()));
  ASSERT_FALSE(a.conn->SetPrivateKey(a.priv));
  ASSERT_FALSE(b.conn->SetPrivateKey(b.priv));
  a.conn->setNetworkMapInternal(a.view(), {b.view({bCandidate})}, false);
  b.conn->setNetworkMapInternal(b.view(), {a.view()}, false);
  for (node* n : {&a, &b}) {
    n->conn->SetDERPMap(dm, true);
    ASSERT_TRUE(Eventually([&] { return n->conn->DERPs() == 1; }));
  }
  server->WaitPeer(a.priv.Public());
  server->WaitPeer(b.priv.Public());

  // The relay receive function runs on the device's task: disco packets arrive once it is up.
  a.startDevice(b);
  b.startDevice(a);

  // A user's disco ping goes over the relay and is answered there.
  Mutex mu;
  std::optional<ipnstate::PingResult> res;
  a.conn->Ping(b.view(), {}, 0, [&](const ipnstate::PingResult& r) {
    MutexLock l(mu);
    res = r;
  });
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(mu);
    return res.has_value();
  }));
  EXPECT_EQ(res->Err, "");
  EXPECT_EQ(res->DERPRegionID, vellcfg::DERPRegionID(1));
  EXPECT_EQ(res->DERPRegionCode, "r1");
  EXPECT_GT(res->LatencySeconds, 0);
  EXPECT_EQ(res->NodeName, "node2");

  // Candidate pings ask b, over the relay, to ping a's own endpoints; b takes them.
  const auto aOwn = netip::MustParseAddrPort("127.0.0.1:10");
  {
    MutexLock l(a.conn->mu);
    a.conn->lastEndpoints = {{aOwn, vellcfg::EndpointType::Local}};
    a.conn->lastEndpointsTime = a.conn->monoNow();
  }
  endpoint* toB;
  {
    MutexLock l(a.conn->mu);
    toB = a.conn->peers.endpointForNodeKey(b.priv.Public());
  }
  ASSERT_NE(toB, nullptr);
  const int64_t cmm = CatalogueCounter("magicsock_disco_recv_callmemaybe")->Value();
  {
    MutexLock l(toB->mu);
    toB->sendDiscoPingsLocked(a.conn->monoNow(), true);
  }
  endpoint* toA;
  {
    MutexLock l(b.conn->mu);
    toA = b.conn->peers.endpointForNodeKey(a.priv.Public());
  }
  ASSERT_NE(toA, nullptr);
  EXPECT_TRUE(Eventually([&] {
    MutexLock l(toA->mu);
    return toA->endpointStateMap.count(aOwn) == 1;
  }));
  EXPECT_GE(CatalogueCounter("magicsock_disco_recv_callmemaybe")->Value(), cmm + 1);

  // The first packet of the new session at b's TUN is a's key advertisement.
  a.tun->Inject(ipv4Packet(a.addr, b.addr, 100));
  auto got = b.tun->WaitWritten(2);
  ASSERT_GE(got.size(), 2u);
  const auto& first = got[0].packet;
  ASSERT_EQ(first.size(), 53u);
  EXPECT_EQ(first[9], 99);
  EXPECT_EQ(first[20], 'a');
  EXPECT_TRUE(std::equal(first.begin() + 21, first.end(), a.conn->DiscoPublicKey().Raw32().begin()));
  EXPECT_EQ(got[1].packet.size(), 100u);

  // Three relay packets: the socket's record, its aggregates and the node's user metric agree.
  // (A session keepalive or handshake may ride along, so the packets are at least three and the
  // aggregates sum the records read around them.)
  const auto& ma = *a.conn->metricsRecord();
  const auto& mb = *b.conn->metricsRecord();
  auto sum = [&] { return ma.outboundPacketsDERPTotal.load() + mb.outboundPacketsDERPTotal.load(); };
  // Each baseline and end reading of the aggregates is bracketed by two of the records' sums, so a
  // packet counted between two reads widens the bounds instead of breaking them.
  const int64_t a0 = ma.outboundPacketsDERPTotal.load(), s0a = sum();
  const int64_t send0 = Metrics().sendDerp->Value(), data0 = Metrics().sendData5[2]->Value();
  const int64_t s0b = sum();
  for (int i = 0; i < 3; ++i) a.tun->Inject(ipv4Packet(a.addr, b.addr, 200));
  ASSERT_EQ(b.tun->WaitWritten(5).size(), 5u);
  // The relay writer counts a packet once its write returns, which may be after b has it.
  EXPECT_TRUE(Eventually([&] { return ma.outboundPacketsDERPTotal.load() - a0 >= 3; }))
      << ma.outboundPacketsDERPTotal.load() - a0;
  const int64_t lo = sum() - s0b;
  const int64_t send = Metrics().sendDerp->Value() - send0, data = Metrics().sendData5[2]->Value() - data0;
  const int64_t hi = sum() - s0a;
  EXPECT_GE(send, lo);
  EXPECT_LE(send, hi);
  EXPECT_GE(data, lo);
  EXPECT_LE(data, hi);
  std::string prom;
  a.reg.WritePrometheus(prom);
  EXPECT_NE(prom.find("corvaned_outbound_packets_total{path=\"derp\"} " +
                      std::to_string(ma.outboundPacketsDERPTotal.load()) + "\n"),
            std::string::npos)
      << prom;
}

}  // namespace
}  // namespace hollin::magicsock::testing
