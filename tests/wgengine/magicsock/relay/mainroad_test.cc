// Two nodes exchange WireGuard traffic through the test relay server, relay-only.
#include <gtest/gtest.h>

#include "support/derpserver/derpserver.h"
#include "support/relaymap.h"
#include "wgengine/magicsock/fixture.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tuntest/tuntest.h"

namespace hollin::magicsock::testing {
namespace {

std::vector<uint8_t> ipv4Packet(netip::Addr src, netip::Addr dst, uint32_t seq, size_t size) {
  std::vector<uint8_t> p(size);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  for (int i = 0; i < 4; i++) p[24 + i] = uint8_t(seq >> (24 - 8 * i));
  for (size_t i = 28; i < p.size(); i++) p[i] = uint8_t(i * 7 + seq);
  return p;
}

using testsupport::LoopbackRelayMap;

// One node: a magic socket, and a WireGuard device over a fake TUN and the socket's binding.
struct node {
  node(const std::string& name, uint8_t octet, std::shared_ptr<const tls::CertPool> roots)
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
    auto c = Conn::NewConn(std::move(o));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.err().Message());
    if (!c.ok()) return;
    conn = *c;
    watcher = bus.Client("test-" + name);
    homeSub = eventbus::SubscribeFunc<HomeDERPChanged>(watcher, [this](const HomeDERPChanged& ev) {
      MutexLock l(mu);
      homes.push_back({ev.Old, ev.New});
    });
  }
  ~node() {
    if (dev) dev->Close();
    dev.reset();
    if (conn) (void)conn->Close();
    conn.reset();
    homeSub.Close();
    watcher.Close();
    mon.reset();
    bus.Close();
  }

  vellcfg::NodeView selfView(const node& peer, bool asPeer) const {
    auto n = std::make_shared<vellcfg::Node>();
    n->ID = vellcfg::NodeID(asPeer ? addr.As4()[3] : addr.As4()[3]);
    n->Key = priv.Public();
    n->DiscoKey = conn->DiscoPublicKey();
    n->HomeDERP = vellcfg::DERPRegionID(1);
    n->Cap = 130;
    n->Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(addr, 32)};
    (void)peer;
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
                                                     std::span<const uint8_t>) -> std::optional<device::NoisePublicKey> {
      if (dst == otherAddr) return otherPub;
      return std::nullopt;
    });
    ASSERT_FALSE(dev->Up());
  }

  std::vector<std::pair<int64_t, int64_t>> Homes() {
    MutexLock l(mu);
    return homes;
  }

  netip::Addr addr;
  key::NodePrivate priv;
  Logs logs;
  eventbus::Bus bus;
  std::unique_ptr<netmontest::Monitor> mon;
  std::unique_ptr<magicsocktest::FakeNetChecker> nc;
  std::shared_ptr<Conn> conn;
  eventbus::Client watcher;
  eventbus::SubscriberFunc<HomeDERPChanged> homeSub;
  std::shared_ptr<tuntest::FakeTUN> tun = std::make_shared<tuntest::FakeTUN>();
  std::shared_ptr<device::Device> dev;
  Mutex mu;
  std::vector<std::pair<int64_t, int64_t>> homes HOLLIN_GUARDED_BY(mu);
};

// Sends count packets from → to in windows the relay queue can hold, checking each arrives
// intact and in order.
void flow(node& from, node& to, int count) {
  constexpr int kWindow = 16;
  size_t seen = to.tun->WaitWritten(0, Duration(0)).size();
  for (int first = 0; first < count; first += kWindow) {
    const int n = std::min(kWindow, count - first);
    for (int i = 0; i < n; i++) {
      from.tun->Inject(ipv4Packet(from.addr, to.addr, uint32_t(first + i), 200 + (first + i) % 1000));
    }
    auto got = to.tun->WaitWritten(seen + size_t(n));
    ASSERT_EQ(got.size(), seen + size_t(n)) << "stalled after " << first;
    for (int i = 0; i < n; i++) {
      const auto& w = got[seen + size_t(i)].packet;
      ASSERT_EQ(w, ipv4Packet(from.addr, to.addr, uint32_t(first + i), 200 + (first + i) % 1000))
          << "packet " << first + i;
    }
    seen += size_t(n);
  }
}

TEST(MainRoad, TwoNodesThroughTheRelayServer) {
  KnobScope relayOnly("CV_DEBUG_ALWAYS_USE_DERP", "true");
  const size_t baseline = LiveTaskCount();
  {
    derpserver::Options so;
    so.IPv6 = false;
    auto server = derpserver::Server::Start(so);
    ASSERT_TRUE(server);
    const int64_t queued0 = Metrics().sendDerpQueued->Value();
    const int64_t direct0 = Metrics().sendDerpDirect->Value();
    const int64_t disco0 = CatalogueCounter("magicsock_disco_send_derp")->Value();

    node a("a", 1, server->Roots()), b("b", 2, server->Roots());
    ASSERT_TRUE(a.conn && b.conn);
    auto dm = std::make_shared<const vellcfg::DERPMap>(LoopbackRelayMap(server->Port4()));
    for (node* n : {&a, &b}) {
      node& other = n == &a ? b : a;
      ASSERT_FALSE(n->conn->SetPrivateKey(n->priv));
      n->conn->setNetworkMapInternal(n->selfView(other, false), {other.selfView(*n, true)}, false);
      n->conn->SetDERPMap(dm, true);
    }
    for (node* n : {&a, &b}) {
      ASSERT_TRUE(Eventually([&] { return n->logs.Count("magicsock: home is now derp-1 (r1)") == 1; }));
      ASSERT_TRUE(Eventually([&] { return n->Homes().size() == 1; }));
      EXPECT_EQ(n->Homes()[0], (std::pair<int64_t, int64_t>{0, 1}));
      ASSERT_TRUE(Eventually([&] { return n->conn->DERPs() == 1; }));
    }
    server->WaitPeer(a.priv.Public());
    server->WaitPeer(b.priv.Public());
    a.startDevice(b);
    b.startDevice(a);

    flow(a, b, 10000);
    flow(b, a, 10000);

    for (node* n : {&a, &b}) EXPECT_EQ(n->conn->DERPs(), 1);
    const auto& ma = *a.conn->metricsRecord();
    const auto& mb = *b.conn->metricsRecord();
    // Every packet left through a relay queue and arrived through one.
    ASSERT_TRUE(Eventually([&] {
      return ma.outboundPacketsDERPTotal.load() == mb.inboundPacketsDERPTotal.load() &&
             mb.outboundPacketsDERPTotal.load() == ma.inboundPacketsDERPTotal.load();
    }));
    EXPECT_GE(ma.outboundPacketsDERPTotal.load(), 10000);
    EXPECT_GE(mb.outboundPacketsDERPTotal.load(), 10000);
    // Every WireGuard packet queued or written on the sending thread was sent; disco messages,
    // when the nodes send any, are queued beside them and counted apart.
    const int64_t queued = Metrics().sendDerpQueued->Value() - queued0 +
                           Metrics().sendDerpDirect->Value() - direct0;
    const int64_t wg = ma.outboundPacketsDERPTotal.load() + mb.outboundPacketsDERPTotal.load();
    EXPECT_GE(queued, wg);
    // With a writer idle at times, some writes over the loopback TLS stream went on the spot.
    EXPECT_GT(Metrics().sendDerpDirect->Value() - direct0, 0);
    EXPECT_LE(queued, wg + CatalogueCounter("magicsock_disco_send_derp")->Value() - disco0);
    for (const auto* m : {&ma, &mb}) {
      EXPECT_EQ(m->outboundPacketsDroppedErrors.load(), 0);
      EXPECT_EQ(m->outboundPacketsIPv4Total.load() + m->outboundPacketsIPv6Total.load() +
                    m->inboundPacketsIPv4Total.load() + m->inboundPacketsIPv6Total.load(),
                0);
    }
  }
  EXPECT_TRUE(Eventually([&] { return LiveTaskCount() <= baseline; }))
      << LiveTaskCount() << " > " << baseline;
}

}  // namespace
}  // namespace hollin::magicsock::testing
