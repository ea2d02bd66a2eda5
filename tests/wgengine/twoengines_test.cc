// Two engines over real wrappers and WireGuard devices, joined by the in-memory bindings.
#include <gtest/gtest.h>

#include "base/eventually.h"

#include <chrono>
#include <thread>

#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/netmon/netmon.h"
#include "net/packet/cvmp.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/wgenginetest/wgenginetest.h"
#include "wireguard/tun/tuntest/tuntest.h"

namespace hollin::wgengine {
namespace {

// An IPv4 TCP SYN.
Bytes syn4(netip::AddrPort src, netip::AddrPort dst) {
  Bytes b(40, 0);
  b[0] = 0x45;
  b[3] = 40;
  b[8] = 64;
  b[9] = 6;
  auto s = src.Addr().As4(), d = dst.Addr().As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[10] = uint8_t(~sum >> 8);
  b[11] = uint8_t(~sum);
  b[20] = uint8_t(src.Port() >> 8), b[21] = uint8_t(src.Port());
  b[22] = uint8_t(dst.Port() >> 8), b[23] = uint8_t(dst.Port());
  b[32] = 0x50;
  b[33] = 0x02;
  return b;
}

const std::vector<netip::Prefix> kMesh = {netip::MustParsePrefix("100.64.0.0/10")};

// Lets nothing from the mesh range in.
std::shared_ptr<const filter::Filter> denyAll() {
  return filter::New({}, nullptr, &kMesh, nullptr, nullptr, Discard());
}

// Lets every packet from the mesh range in.
std::shared_ptr<const filter::Filter> allowAll() {
  const auto& local = kMesh;
  vellcfg::FilterRule r;
  r.SrcIPs = {"*"};
  r.DstPorts = {{"*", std::nullopt, {0, 65535}}};
  auto [ms, err] = filter::MatchesFromFilterRules({r});
  EXPECT_FALSE(err);
  return filter::New(ms, nullptr, &local, nullptr, nullptr, Discard());
}

struct Side {
  std::string name;
  eventbus::Bus bus = eventbus::New();
  health::Tracker health = health::NewTracker(bus);
  usermetric::Registry metrics;
  std::unique_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  std::shared_ptr<wgenginetest::Recorder> rec = std::make_shared<wgenginetest::Recorder>();
  std::shared_ptr<wgenginetest::FakeMagicConn> magic;
  cvtun::Wrapper* tun = nullptr;
  key::NodePrivate key = key::NewNode();
  netip::Addr addr;
  Mutex mu;
  std::vector<std::string> lines HOLLIN_GUARDED_BY(mu);
  std::vector<PeerWireGuardState> states HOLLIN_GUARDED_BY(mu);
  std::atomic<int> received{0};
  std::shared_ptr<Engine> engine;
  bool respondToPing = false;
  std::unique_ptr<tun::Device> tunDev;  // null: the engine's fake TUN
  Clock* clock = nullptr;
  std::shared_ptr<const filter::Filter> filt = allowAll();

  Side(std::string n, std::string ip) : name(std::move(n)), addr(netip::MustParseAddr(ip)) {}
  ~Side() {
    if (engine) engine->Close();
    bus.Close();
  }
  bool logged(std::string_view prefix) {
    MutexLock l(mu);
    for (auto& s : lines)
      if (s.starts_with(prefix)) return true;
    return false;
  }
  void start(wgenginetest::FakeNetwork& net) {
    net.Register(key.Public(), name);
    Config c;
    c.NetMon = mon.get();
    c.HealthTracker = health;
    c.Metrics = &metrics;
    c.EventBus = bus;
    c.RespondToPing = respondToPing;
    c.Tun = std::move(tunDev);
    c.clock = clock;
    c.NewMagicConn = wgenginetest::FakeMagicConnFactory(net.NewBind(name), rec, &magic);
    c.SetSubsystem = [this](std::string_view kind, void* p) {
      if (kind == "tun") tun = static_cast<cvtun::Wrapper*>(p);
    };
    auto e = NewUserspaceEngine(LineLogf([this](std::string_view l) {
                                  MutexLock g(mu);
                                  lines.emplace_back(l);
                                }),
                                std::move(c));
    ASSERT_TRUE(e.ok()) << e.err().Message();
    engine = *e;
    engine->SetFilter(filt);
    if (!respondToPing) tun->PostFilterPacketInboundFromWireGuard.Set(
        [this](packet::Parsed&, cvtun::Wrapper&, cvtun::InboundBatch* b) {
          received++;
          return std::pair{filter::Response::Accept, b};
        });
    engine->SetPeerSessionStateFunc([this](const key::NodePublic&, PeerWireGuardState s) {
      MutexLock l(mu);
      states.push_back(s);
    });
    router::Config rc;
    ASSERT_FALSE(engine->Reconfig(wgcfg::Config{key, {netip::PrefixFrom(addr, 32)}}, &rc,
                                  std::make_shared<dns::Config>()));
  }
};

// Pings ip from s and waits for the answer.
ipnstate::PingResult pingOnce(Side& s, std::string_view type, netip::Addr ip) {
  Mutex mu;
  std::optional<ipnstate::PingResult> got;
  Signal done;
  s.engine->Ping(ip, type, 0, [&](const ipnstate::PingResult& r) {
    MutexLock l(mu);
    got = r;
    done.Close();
  });
  EXPECT_TRUE(done.WaitFor(std::chrono::seconds(10))) << type;
  MutexLock l(mu);
  return got.value_or(ipnstate::PingResult{});
}

// Each side makes the other its peer on demand and routes the other's address to it.
void pairUp(Side& a, Side& b) {
  for (auto [from, to] : {std::pair{&a, &b}, {&b, &a}}) {
    from->engine->SetPeerConfigFunc([to](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
      if (k == to->key.Public()) return {{{netip::PrefixFrom(to->addr, 32)}, {}}, true};
      return {{}, false};
    });
    from->engine->SetPeerByIPPacketFunc([to](netip::Addr dst) -> std::pair<key::NodePublic, bool> {
      if (dst == to->addr) return {to->key.Public(), true};
      return {{}, false};
    });
  }
}

TEST(TwoEnginesTest, LazyPeersCarryPackets) {
  wgenginetest::FakeNetwork net;
  Side a("a", "100.64.0.1"), b("b", "100.64.0.2");
  a.start(net);
  b.start(net);
  const auto unknown = key::NewNode().Public();  // no binding knows it
  std::atomic<bool> bForgetsA{false};

  a.engine->SetPeerConfigFunc([&](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
    if (k == b.key.Public()) return {{{netip::PrefixFrom(b.addr, 32)}, {}}, true};
    if (k == unknown) return {{{netip::MustParsePrefix("100.64.0.3/32")}, {}}, true};
    return {{}, false};
  });
  a.engine->SetPeerByIPPacketFunc([&](netip::Addr dst) -> std::pair<key::NodePublic, bool> {
    if (dst == b.addr) return {b.key.Public(), true};
    if (dst == netip::MustParseAddr("100.64.0.3")) return {unknown, true};
    return {{}, false};
  });
  b.engine->SetPeerConfigFunc([&](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
    if (k == a.key.Public() && !bForgetsA) return {{{netip::PrefixFrom(a.addr, 32)}, {}}, true};
    return {{}, false};
  });

  // A's new sessions lead with its disco key; B learns it for A's node.
  const auto disco = key::NewDisco().Public();
  a.engine->SetPeerPriorityMessageOnEstablishmentFunc([&](const key::NodePublic&) {
    auto m = packet::CVMPDiscoKeyAdvertisement{a.addr, b.addr, disco}.Marshal();
    return m.ok() ? std::vector<uint8_t>(m->begin(), m->end()) : std::vector<uint8_t>();
  });
  auto aNode = std::make_shared<vellcfg::Node>();
  aNode->Key = a.key.Public();
  b.engine->SetPeerForIPFunc([&](netip::Addr ip) -> std::pair<PeerForIP, bool> {
    if (ip == a.addr) return {{vellcfg::NodeView(aNode), false, {}}, true};
    return {{}, false};
  });

  // Device lines name peers by the backend's short node keys.
  a.engine->SetWGPeerLookup([&](const std::string&) -> std::pair<std::string, bool> {
    return {b.key.Public().ShortString(), true};
  });

  ASSERT_FALSE(a.tun->InjectOutbound(wgenginetest::UDP4(a.addr, b.addr, Bytes(1252))));
  if (!Eventually([&] { return b.received.load() == 1; })) {
    for (Side* s : {&a, &b}) {
      MutexLock l(s->mu);
      for (auto& x : s->lines) ADD_FAILURE() << s->name << ": " << x;
    }
    FAIL();
  }
  EXPECT_TRUE(b.engine->PeerByKey(a.key.Public()).second);
  EXPECT_TRUE(a.logged("wg: [v2] " + b.key.Public().ShortString() + " - Starting"));
  EXPECT_TRUE(b.logged("wg: [v2] peer("));  // B has no lookup: WireGuard's own names
  ASSERT_TRUE(Eventually([&] { return !b.magic->Advertisements().empty(); }));
  {
    auto ads = b.magic->Advertisements();
    EXPECT_EQ(ads[0].Key, disco);
    EXPECT_EQ(ads[0].SessionKey, a.key.Public());
    EXPECT_EQ(ads[0].Src, a.addr);
  }
  {
    MutexLock l(a.mu);
    ASSERT_GE(a.states.size(), 2u);
    EXPECT_EQ(a.states[0], PeerWireGuardState::Handshake);
    EXPECT_EQ(a.states[1], PeerWireGuardState::Established);
  }

  // A source outside the allowed IPs B holds for A is dropped by B's WireGuard.
  const auto stranger = netip::MustParseAddr("100.64.0.9");
  ASSERT_FALSE(a.tun->InjectOutbound(wgenginetest::UDP4(stranger, b.addr, Bytes(100))));
  ASSERT_FALSE(a.tun->InjectOutbound(wgenginetest::UDP4(a.addr, b.addr, Bytes(100))));
  ASSERT_TRUE(Eventually([&] { return b.received.load() == 2; }));

  // Status: B as A's peer, with counters and a handshake time.
  std::optional<Status> got;
  Mutex smu;
  a.engine->SetStatusCallback([&](const Status* s, const Error&) {
    MutexLock l(smu);
    if (s) got = *s;
  });
  a.engine->RequestStatus();
  {
    MutexLock l(smu);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Peers.size(), 1u);
    EXPECT_EQ(got->Peers[0].NodeKey, b.key.Public());
    EXPECT_GT(got->Peers[0].TxBytes, 1252);
    EXPECT_FALSE(got->Peers[0].LastHandshake.IsZero());
  }

  // A key no binding can parse makes no peer.
  const auto unrouted = netip::MustParseAddr("100.64.0.3");
  ASSERT_FALSE(a.tun->InjectOutbound(wgenginetest::UDP4(a.addr, unrouted, Bytes(10))));
  EXPECT_TRUE(Eventually([&] { return a.logged("wgcfg: failed to parse endpoint for peer "); }));
  EXPECT_FALSE(a.engine->PeerByKey(unknown).second);

  // A peer the backend forgot goes with the next sync.
  bForgetsA = true;
  b.engine->SyncDevicePeer(a.key.Public());
  EXPECT_FALSE(b.engine->PeerByKey(a.key.Public()).second);
}

TEST(TwoEnginesTest, Pings) {
  wgenginetest::FakeNetwork net;
  Side a("a", "100.64.0.1"), b("b", "100.64.0.2");
  b.respondToPing = true;
  a.start(net);
  b.start(net);
  auto peerCfg = [](Side& other) {
    return [&other](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
      if (k == other.key.Public()) return {{{netip::PrefixFrom(other.addr, 32)}, {}}, true};
      return {{}, false};
    };
  };
  a.engine->SetPeerConfigFunc(peerCfg(b));
  b.engine->SetPeerConfigFunc(peerCfg(a));
  for (auto [from, to] : {std::pair{&a, &b}, {&b, &a}}) {
    from->engine->SetPeerByIPPacketFunc([to](netip::Addr dst) -> std::pair<key::NodePublic, bool> {
      if (dst == to->addr) return {to->key.Public(), true};
      return {{}, false};
    });
  }
  auto bNode = std::make_shared<vellcfg::Node>();
  bNode->Key = b.key.Public();
  bNode->ComputedName = "b";
  a.engine->SetPeerForIPFunc([&](netip::Addr ip) -> std::pair<PeerForIP, bool> {
    if (ip == b.addr || ip == netip::MustParseAddr("fd7a::2")) {
      return {{vellcfg::NodeView(bNode), false, {}}, true};
    }
    return {{}, false};
  });

  auto ping = [&](std::string_view type, netip::Addr ip) {
    return pingOnce(a, type, ip);
  };
  // No self node yet.
  EXPECT_EQ(ping("CVMP", b.addr).Err, "no self node");
  auto self = std::make_shared<vellcfg::Node>();
  self->Addresses = {netip::PrefixFrom(a.addr, 32)};
  a.engine->SetSelfNode(vellcfg::NodeView(self));
  EXPECT_EQ(ping("ICMP", netip::MustParseAddr("fd7a::2")).Err,
            "no self address matching address family");

  for (auto type : {"CVMP", "ICMP"}) {
    auto r = ping(type, b.addr);
    EXPECT_EQ(r.Err, "") << type;
    EXPECT_EQ(r.NodeIP, "100.64.0.2") << type;
    EXPECT_EQ(r.NodeName, "b") << type;
  }
}

TEST(TwoEnginesTest, RefusedSynIsLoggedAsRejected) {
  wgenginetest::FakeNetwork net;
  Side a("a", "100.64.0.1"), b("b", "100.64.0.2");
  auto dev = std::make_unique<tuntest::FakeTUN>();
  tuntest::FakeTUN* aTun = dev.get();
  a.tunDev = std::move(dev);
  b.filt = denyAll();
  a.start(net);
  b.start(net);
  pairUp(a, b);
  const auto src = netip::AddrPortFrom(a.addr, 40000), dst = netip::AddrPortFrom(b.addr, 22);
  aTun->Inject(syn4(src, dst));
  EXPECT_TRUE(Eventually([&] {
    return a.logged("open-conn-track: flow TCP 100.64.0.1:40000 > 100.64.0.2:22 rejected due to acl");
  }));
}

TEST(TwoEnginesTest, UnansweredPingIsForgottenAfter10sOnTheEngineClock) {
  wgenginetest::FakeNetwork net;
  FakeClock clock;
  Side a("a", "100.64.0.1"), b("b", "100.64.0.2");
  a.clock = &clock;
  b.respondToPing = true;
  a.start(net);
  b.start(net);
  pairUp(a, b);
  auto bNode = std::make_shared<vellcfg::Node>();
  bNode->Key = b.key.Public();
  a.engine->SetPeerForIPFunc([&](netip::Addr ip) -> std::pair<PeerForIP, bool> {
    if (ip == b.addr) return {{vellcfg::NodeView(bNode), false, {}}, true};
    return {{}, false};
  });
  auto self = std::make_shared<vellcfg::Node>();
  self->Addresses = {netip::PrefixFrom(a.addr, 32)};
  a.engine->SetSelfNode(vellcfg::NodeView(self));
  ASSERT_EQ(pingOnce(a, "CVMP", b.addr).Err, "");  // the session is up

  // Hold what B sends; the pong reaches A only after the ping's 10 s.
  Mutex mu;
  std::vector<std::vector<uint8_t>> held;
  net.mem().SetTap([&](const std::string& from, const std::string&, std::span<const uint8_t> d) {
    if (from != "b") return 1;
    MutexLock l(mu);
    held.emplace_back(d.begin(), d.end());
    return 0;
  });
  std::atomic<int> calls{0};
  a.engine->Ping(b.addr, "CVMP", 0, [&](const ipnstate::PingResult&) { calls++; });
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(mu);
    return !held.empty();
  }));
  clock.Advance(std::chrono::seconds(10));
  net.mem().SetTap(nullptr);
  {
    MutexLock l(mu);
    for (const auto& d : held) net.mem().Inject("a", "b", d);
  }
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(a.mu);
    int n = 0;
    for (auto& x : a.lines) n += x.starts_with("wgengine: got CVMP pong ");
    return n == 2;
  }));
  {
    MutexLock l(a.mu);
    std::string last;
    for (auto& x : a.lines)
      if (x.starts_with("wgengine: got CVMP pong ")) last = x;
    EXPECT_TRUE(last.ends_with("; cb=false")) << last;
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace hollin::wgengine
