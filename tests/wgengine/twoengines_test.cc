// Two engines over real wrappers and WireGuard devices, joined either by fake magic sockets on the
// in-memory bindings or by real magic sockets, relay-only, on the in-process relay hub.
#include <gtest/gtest.h>

#include "base/eventually.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "net/netmon/netmon.h"
#include "net/netmon/netmontest/netmontest.h"
#include "net/packet/cvmp.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "wgengine/wgenginetest/relaymagic.h"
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

enum class Transport { Conntest, RelayHub };

std::string transportName(const ::testing::TestParamInfo<Transport>& i) {
  return i.param == Transport::Conntest ? "Conntest" : "RelayHub";
}

// Sets a knob for the scope, restoring the value it had.
class KnobScope {
 public:
  KnobScope(std::string name, std::string value) : name_(std::move(name)), old_(envknob::Getenv(name_)) {
    envknob::Setenv(name_, value);
  }
  ~KnobScope() { envknob::Setenv(name_, old_); }

 private:
  std::string name_, old_;
};

magicsock::NetReport homeReport() {
  magicsock::NetReport r;
  r.PreferredDERP = 1;
  r.IPv4CanSend = true;  // else the socket rebinds after each report
  return r;
}

// What joins the two engines.
struct Net {
  explicit Net(Transport t) : transport(t) {
    if (relay()) relayOnly.emplace("CV_DEBUG_ALWAYS_USE_DERP", "true");
  }
  bool relay() const { return transport == Transport::RelayHub; }

  const Transport transport;
  std::optional<KnobScope> relayOnly;
  wgenginetest::FakeNetwork mem;
  magicsocktest::Hub hub;
  magicsocktest::FakeNetChecker nc{homeReport()};
};

using Advertisement = std::pair<key::NodePublic, events::DiscoKeyAdvertisement>;

struct Side {
  std::string name;
  eventbus::Bus bus = eventbus::New();
  health::Tracker health = health::NewTracker(bus);
  usermetric::Registry metrics;
  std::unique_ptr<netmon::Monitor> mon = netmontest::Static();
  std::shared_ptr<wgenginetest::Recorder> rec = std::make_shared<wgenginetest::Recorder>();
  std::shared_ptr<wgenginetest::FakeMagicConn> magic;   // on the in-memory bindings
  std::shared_ptr<wgenginetest::RelayMagicConn> relay;  // on the relay hub
  cvtun::Wrapper* tun = nullptr;
  key::NodePrivate key = key::NewNode();
  netip::Addr addr;
  Mutex mu;
  std::vector<std::string> lines HOLLIN_GUARDED_BY(mu);
  std::vector<PeerWireGuardState> states HOLLIN_GUARDED_BY(mu);
  std::atomic<int> received{0};
  std::shared_ptr<Engine> engine;
  bool closed = false;
  bool respondToPing = false;
  std::unique_ptr<tun::Device> tunDev;  // null: the engine's fake TUN
  Clock* clock = nullptr;
  std::shared_ptr<const filter::Filter> filt = allowAll();

  Side(std::string n, std::string ip) : name(std::move(n)), addr(netip::MustParseAddr(ip)) {}
  ~Side() {
    stop();
    bus.Close();
  }
  void stop() {
    if (engine && !closed) engine->Close();
    closed = true;
  }
  bool logged(std::string_view prefix) {
    MutexLock l(mu);
    for (auto& s : lines)
      if (s.starts_with(prefix)) return true;
    return false;
  }
  bool said(std::string_view part) {
    MutexLock l(mu);
    for (auto& s : lines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<PeerWireGuardState> States() {
    MutexLock l(mu);
    return states;
  }
  void dump() {
    MutexLock l(mu);
    for (auto& x : lines) std::fprintf(stderr, "%s: %s\n", name.c_str(), x.c_str());
  }
  key::DiscoPublic disco() const { return magic ? magic->DiscoPublicKey() : relay->DiscoPublicKey(); }
  // This node as the network map names it.
  vellcfg::NodeView view() const {
    auto n = std::make_shared<vellcfg::Node>();
    n->ID = vellcfg::NodeID(addr.As4()[3]);
    n->Key = key.Public();
    n->DiscoKey = disco();
    n->HomeDERP = vellcfg::DERPRegionID(1);
    n->Cap = 130;
    n->Name = name + ".mesh.example.";
    n->ComputedName = name;
    n->Addresses = std::vector<netip::Prefix>{netip::PrefixFrom(addr, 32)};
    return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
  }
  // The disco-key advertisements the engine handed its magic socket, with their nodes.
  std::vector<Advertisement> ads() {
    std::vector<Advertisement> out;
    if (magic) {
      auto ads = magic->Advertisements();
      auto nodes = magic->AdvertisedNodes();
      for (size_t i = 0; i < ads.size() && i < nodes.size(); i++) out.emplace_back(nodes[i], ads[i]);
    } else {
      for (auto& x : relay->Advertisements()) out.emplace_back(x.Node, x.Ad);
    }
    return out;
  }
  void start(Net& net) {
    Config c;
    c.NetMon = mon.get();
    c.HealthTracker = health;
    c.Metrics = &metrics;
    c.EventBus = bus;
    c.RespondToPing = respondToPing;
    c.Tun = std::move(tunDev);
    c.clock = clock;
    if (net.relay()) {
      c.NewMagicConn = wgenginetest::HubMagicConnFactory(&net.hub, &net.nc, rec, &relay);
    } else {
      net.mem.Register(key.Public(), name);
      c.NewMagicConn = wgenginetest::FakeMagicConnFactory(net.mem.NewBind(name), rec, &magic);
    }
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

// Both engines, on the transport the test is instantiated with. Callbacks handed to the engines
// capture the sides (members here, whose engines close before anything is destroyed) or values.
class TwoEngines : public ::testing::TestWithParam<Transport> {
 protected:
  ~TwoEngines() override {
    if (HasFailure()) {
      a.dump();
      b.dump();
    }
    a.stop();
    b.stop();
  }
  bool relay() const { return net.relay(); }

  // Starts both engines. On the hub each socket also gets the relay map and the other node as its
  // one peer, and the test waits until both hold their home relay.
  void startBoth() {
    ASSERT_NO_FATAL_FAILURE(a.start(net));
    ASSERT_NO_FATAL_FAILURE(b.start(net));
    if (!relay()) return;
    const auto dm = magicsocktest::OneRegionMap();
    for (auto [s, o] : {std::pair{&a, &b}, {&b, &a}}) {
      s->relay->Sock().setNetworkMapInternal(s->view(), {o->view()}, false);
      s->relay->Sock().SetDERPMap(dm, true);
    }
    for (Side* s : {&a, &b}) {
      ASSERT_TRUE(Eventually([&] {
        return s->relay->DERPs() == 1 && net.hub.Client(s->key.Public()) != nullptr;
      })) << s->name << " has no home relay";
    }
  }

  // Sends a UDP packet from one side to the other and waits until it is delivered; on the hub,
  // checks that the relay carried it.
  void deliver(Side& from, Side& to, size_t size) {
    const int want = to.received.load() + 1;
    const int64_t hub0 = net.hub.Delivered();
    ASSERT_FALSE(from.tun->InjectOutbound(wgenginetest::UDP4(from.addr, to.addr, Bytes(size))));
    ASSERT_TRUE(Eventually([&] { return to.received.load() == want; })) << from.name << " -> " << to.name;
    if (relay()) {
      EXPECT_GT(net.hub.Delivered(), hub0) << from.name << " -> " << to.name;
    }
  }

  Net net{GetParam()};
  FakeClock clock;  // for the sides that take it
  Side a{"a", "100.64.0.1"}, b{"b", "100.64.0.2"};
};

INSTANTIATE_TEST_SUITE_P(, TwoEngines, ::testing::Values(Transport::Conntest, Transport::RelayHub),
                         transportName);

// What only the in-memory bindings can do: hold packets back.
class TwoEnginesOnConntest : public TwoEngines {};
INSTANTIATE_TEST_SUITE_P(, TwoEnginesOnConntest, ::testing::Values(Transport::Conntest), transportName);

// Pings ip from s and waits for the answer.
ipnstate::PingResult pingOnce(Side& s, std::string_view type, netip::Addr ip) {
  struct Got {
    Mutex mu;
    std::optional<ipnstate::PingResult> r HOLLIN_GUARDED_BY(mu);
    Signal done;
  };
  auto got = std::make_shared<Got>();
  s.engine->Ping(ip, type, 0, [got](const ipnstate::PingResult& r) {
    MutexLock l(got->mu);
    if (!got->r) got->r = r;
    got->done.Close();
  });
  EXPECT_TRUE(got->done.WaitFor(std::chrono::seconds(10))) << type;
  MutexLock l(got->mu);
  return got->r.value_or(ipnstate::PingResult{});
}

// Each side makes the other its peer on demand and routes the other's address to it.
void pairUp(Side& a, Side& b) {
  for (auto [from, to] : {std::pair{&a, &b}, {&b, &a}}) {
    from->engine->SetPeerConfigFunc([to = to](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
      if (k == to->key.Public()) return {{{netip::PrefixFrom(to->addr, 32)}, {}}, true};
      return {{}, false};
    });
    from->engine->SetPeerByIPPacketFunc([to = to](netip::Addr dst) -> std::pair<key::NodePublic, bool> {
      if (dst == to->addr) return {to->key.Public(), true};
      return {{}, false};
    });
  }
}

// Each side finds the other's node by its address.
void knowEachOther(Side& a, Side& b) {
  for (auto [from, to] : {std::pair{&a, &b}, {&b, &a}}) {
    from->engine->SetPeerForIPFunc([ip = to->addr, node = to->view()](netip::Addr x) -> std::pair<PeerForIP, bool> {
      if (x == ip) return {{node, false, {}}, true};
      return {{}, false};
    });
  }
}

TEST_P(TwoEngines, LazyPeersCarryPackets) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const auto unknown = key::NewNode().Public();  // no binding knows it
  auto bForgetsA = std::make_shared<std::atomic<bool>>(false);
  Side* pa = &a;
  Side* pb = &b;

  a.engine->SetPeerConfigFunc([pb, unknown](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
    if (k == pb->key.Public()) return {{{netip::PrefixFrom(pb->addr, 32)}, {}}, true};
    if (k == unknown) return {{{netip::MustParsePrefix("100.64.0.3/32")}, {}}, true};
    return {{}, false};
  });
  a.engine->SetPeerByIPPacketFunc([pb, unknown](netip::Addr dst) -> std::pair<key::NodePublic, bool> {
    if (dst == pb->addr) return {pb->key.Public(), true};
    if (dst == netip::MustParseAddr("100.64.0.3")) return {unknown, true};
    return {{}, false};
  });
  b.engine->SetPeerConfigFunc([pa, bForgetsA](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
    if (k == pa->key.Public() && !bForgetsA->load()) return {{{netip::PrefixFrom(pa->addr, 32)}, {}}, true};
    return {{}, false};
  });

  // A's new sessions lead with its disco key; B learns it for A's node. The real socket writes
  // its own advertisement; the fake has none, so the test writes one.
  key::DiscoPublic disco;
  if (relay()) {
    disco = a.disco();
    a.engine->SetPeerPriorityMessageOnEstablishmentFunc(
        [m = a.relay](const key::NodePublic& k) { return m->PriorityMessageForPeer(k); });
  } else {
    disco = key::NewDisco().Public();
    a.engine->SetPeerPriorityMessageOnEstablishmentFunc([src = a.addr, dst = b.addr, disco](const key::NodePublic&) {
      auto m = packet::CVMPDiscoKeyAdvertisement{src, dst, disco}.Marshal();
      return m.ok() ? std::vector<uint8_t>(m->begin(), m->end()) : std::vector<uint8_t>();
    });
  }
  knowEachOther(a, b);

  // The flow logger's counter on A's socket: every underlay exchange with B, by B's mesh address.
  struct Flow {
    ipproto::Proto proto;
    netip::AddrPort node, underlay;
    uint64_t packets, bytes;
    bool recv;
  };
  struct Flows {
    Mutex mu;
    std::vector<Flow> seen HOLLIN_GUARDED_BY(mu);
  };
  auto flows = std::make_shared<Flows>();
  if (relay()) {
    a.relay->Sock().SetConnectionCounter([flows](ipproto::Proto p, netip::AddrPort node,
                                                 netip::AddrPort underlay, uint64_t packets,
                                                 uint64_t bytes, bool recv) {
      MutexLock l(flows->mu);
      flows->seen.push_back({p, node, underlay, packets, bytes, recv});
    });
  }

  // Device lines name peers by the backend's short node keys.
  a.engine->SetWGPeerLookup([name = b.key.Public().ShortString()](const std::string&) -> std::pair<std::string, bool> {
    return {name, true};
  });

  ASSERT_NO_FATAL_FAILURE(deliver(a, b, 1252));
  EXPECT_TRUE(b.engine->PeerByKey(a.key.Public()).second);
  EXPECT_TRUE(a.logged("wg: [v2] " + b.key.Public().ShortString() + " - Starting"));
  EXPECT_TRUE(b.logged("wg: [v2] peer("));  // B has no lookup: WireGuard's own names
  ASSERT_TRUE(Eventually([&] { return !b.ads().empty(); }));
  {
    auto ads = b.ads();
    EXPECT_EQ(ads[0].first, a.key.Public());
    EXPECT_EQ(ads[0].second.Key, disco);
    EXPECT_EQ(ads[0].second.SessionKey, a.key.Public());
    EXPECT_EQ(ads[0].second.Src, a.addr);
  }
  if (relay()) {
    // B's socket took the key for A's endpoint.
    EXPECT_TRUE(Eventually([&] {
      return b.said("magicsock: updated disco key for peer " + a.key.Public().ShortString() + " to " +
                    disco.ShortString());
    }));
  }
  ASSERT_TRUE(Eventually([&] { return a.States().size() >= 2; }));
  {
    auto st = a.States();
    EXPECT_EQ(st[0], PeerWireGuardState::Handshake);
    EXPECT_EQ(st[1], PeerWireGuardState::Established);
  }

  // A source outside the allowed IPs B holds for A is dropped by B's WireGuard.
  const auto stranger = netip::MustParseAddr("100.64.0.9");
  ASSERT_FALSE(a.tun->InjectOutbound(wgenginetest::UDP4(stranger, b.addr, Bytes(100))));
  ASSERT_NO_FATAL_FAILURE(deliver(a, b, 100));
  EXPECT_EQ(b.received.load(), 2);

  // And back, on the session A made.
  ASSERT_NO_FATAL_FAILURE(deliver(b, a, 600));

  if (relay()) {
    // Relay-only: every WireGuard packet went through a relay, none over UDP. A sender counts a
    // packet once its relay writer has written it, which may be after the far side has it.
    const auto& ma = *a.relay->Sock().metricsRecord();
    const auto& mb = *b.relay->Sock().metricsRecord();
    EXPECT_TRUE(Eventually([&] {
      return ma.outboundPacketsDERPTotal.load() >= 4 &&  // initiation, three data packets
             mb.inboundPacketsDERPTotal.load() >= 4 &&
             mb.outboundPacketsDERPTotal.load() >= 2;  // response, one data packet
    })) << ma.outboundPacketsDERPTotal.load() << " " << mb.inboundPacketsDERPTotal.load() << " "
        << mb.outboundPacketsDERPTotal.load();
    for (const auto* m : {&ma, &mb}) {
      EXPECT_EQ(m->outboundPacketsIPv4Total.load() + m->outboundPacketsIPv6Total.load(), 0);
    }
    // A's counter saw its sends to B and B's answers, through region 1, and nothing else.
    MutexLock l(flows->mu);
    uint64_t sent = 0, got = 0;
    for (const Flow& f : flows->seen) {
      EXPECT_EQ(f.proto, ipproto::Proto(0));
      EXPECT_EQ(f.node, netip::AddrPortFrom(b.addr, 0));
      EXPECT_EQ(f.underlay, magicsock::DerpAddr(1));
      EXPECT_GT(f.bytes, f.packets * 32);  // a WireGuard message each
      (f.recv ? got : sent) += f.packets;
    }
    EXPECT_GE(sent, 4u);
    EXPECT_GE(got, 2u);
  }

  // Status: B as A's peer, with counters and a handshake time.
  struct Seen {
    Mutex mu;
    std::optional<Status> st HOLLIN_GUARDED_BY(mu);
  };
  auto seen = std::make_shared<Seen>();
  a.engine->SetStatusCallback([seen](const Status* s, const Error&) {
    MutexLock l(seen->mu);
    if (s) seen->st = *s;
  });
  a.engine->RequestStatus();
  {
    MutexLock l(seen->mu);
    ASSERT_TRUE(seen->st);
    ASSERT_EQ(seen->st->Peers.size(), 1u);
    EXPECT_EQ(seen->st->Peers[0].NodeKey, b.key.Public());
    EXPECT_GT(seen->st->Peers[0].TxBytes, 1252);
    EXPECT_GT(seen->st->Peers[0].RxBytes, 600);
    EXPECT_FALSE(seen->st->Peers[0].LastHandshake.IsZero());
  }

  // A key no binding can parse makes no peer.
  const auto unrouted = netip::MustParseAddr("100.64.0.3");
  ASSERT_FALSE(a.tun->InjectOutbound(wgenginetest::UDP4(a.addr, unrouted, Bytes(10))));
  EXPECT_TRUE(Eventually([&] { return a.logged("wgcfg: failed to parse endpoint for peer "); }));
  EXPECT_FALSE(a.engine->PeerByKey(unknown).second);

  // A peer the backend forgot goes with the next sync.
  bForgetsA->store(true);
  b.engine->SyncDevicePeer(a.key.Public());
  EXPECT_FALSE(b.engine->PeerByKey(a.key.Public()).second);
}

TEST_P(TwoEngines, Pings) {
  b.respondToPing = true;
  ASSERT_NO_FATAL_FAILURE(startBoth());
  pairUp(a, b);
  knowEachOther(a, b);
  auto ping = [&](std::string_view type, netip::Addr ip) { return pingOnce(a, type, ip); };
  // No self node yet.
  EXPECT_EQ(ping("CVMP", b.addr).Err, "no self node");
  auto self = std::make_shared<vellcfg::Node>();
  self->Addresses = {netip::PrefixFrom(a.addr, 32)};
  a.engine->SetSelfNode(vellcfg::NodeView(self));
  auto b6 = netip::MustParseAddr("fd7a::2");
  auto bNode = b.view();
  a.engine->SetPeerForIPFunc([b4 = b.addr, b6, bNode](netip::Addr ip) -> std::pair<PeerForIP, bool> {
    if (ip == b4 || ip == b6) return {{bNode, false, {}}, true};
    return {{}, false};
  });
  EXPECT_EQ(ping("ICMP", b6).Err, "no self address matching address family");

  for (auto type : {"CVMP", "ICMP"}) {
    auto r = ping(type, b.addr);
    EXPECT_EQ(r.Err, "") << type;
    EXPECT_EQ(r.NodeIP, "100.64.0.2") << type;
    EXPECT_EQ(r.NodeName, "b") << type;
  }

  // A disco ping goes to the magic socket; the real one answers through the relay.
  const int64_t hub0 = net.hub.Delivered();
  auto r = ping("disco", b.addr);
  EXPECT_EQ(r.Err, "");
  EXPECT_GT(r.LatencySeconds, 0);
  if (relay()) {
    EXPECT_EQ(r.NodeIP, "100.64.0.2");
    EXPECT_EQ(r.NodeName, "b");
    EXPECT_EQ(r.DERPRegionID, vellcfg::DERPRegionID(1));
    EXPECT_EQ(r.DERPRegionCode, "r1");
    EXPECT_GE(net.hub.Delivered(), hub0 + 2);  // the ping and its pong
  }
}

TEST_P(TwoEngines, LinkChangesReachTheSocket) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  pairUp(a, b);
  ASSERT_NO_FATAL_FAILURE(deliver(a, b, 200));

  auto pubClient = a.bus.Client("test");
  auto pub = eventbus::Publish<netmon::ChangeDelta>(pubClient);
  auto upState = std::make_shared<netmon::State>();
  upState->HaveV4 = true;
  struct Case {
    const char* name;
    bool up, major;
    std::vector<std::string> want;
    const char* why;  // the re-STUN the socket records, if any
  } cases[] = {
      {"minor", true, false, {"magic.SetNetworkUp(true)", "magic.ReSTUN(link-change-minor)"},
       "link-change-minor"},
      {"major", true, true,
       {"magic.SetNetworkUp(true)", "magic.Rebind", "magic.ReSTUN(link-change-major)"},
       "link-change-major"},
      {"down", false, true, {"magic.SetNetworkUp(false)"}, nullptr},
      {"up again", true, false, {"magic.SetNetworkUp(true)", "magic.ReSTUN(link-change-minor)"},
       "link-change-minor"},
  };
  magicsock::Conn* sock = relay() ? &a.relay->Sock() : nullptr;
  for (const auto& c : cases) {
    a.rec->Clear();
    size_t restuns = 0;
    if (sock) {
      MutexLock l(sock->mu);
      restuns = sock->reSTUNReasons.size();
    }
    netmon::ChangeDelta d;
    d.New = c.up ? upState : std::make_shared<netmon::State>();
    d.RebindLikelyRequired = c.major;
    pub.Publish(d);
    ASSERT_TRUE(Eventually([&] { return a.rec->Calls().size() >= c.want.size(); })) << c.name;
    EXPECT_EQ(a.rec->Calls(), c.want) << c.name;
    if (!sock) continue;
    EXPECT_EQ(sock->networkUp(), c.up) << c.name;
    // Down closes the relay connections; up opens the home one again.
    EXPECT_TRUE(Eventually([&] { return sock->DERPs() == (c.up ? 1 : 0); })) << c.name;
    if (c.why) {
      MutexLock l(sock->mu);
      const auto& rs = sock->reSTUNReasons;
      EXPECT_NE(std::find(rs.begin() + long(restuns), rs.end(), c.why), rs.end()) << c.name;
    }
  }
  pubClient.Close();

  // The session survives: packets still cross both ways.
  ASSERT_NO_FATAL_FAILURE(deliver(a, b, 200));
  ASSERT_NO_FATAL_FAILURE(deliver(b, a, 200));
}

TEST_P(TwoEngines, RefusedSynIsLoggedAsRejected) {
  auto dev = std::make_unique<tuntest::FakeTUN>();
  tuntest::FakeTUN* aTun = dev.get();
  a.tunDev = std::move(dev);
  b.filt = denyAll();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  pairUp(a, b);
  const auto src = netip::AddrPortFrom(a.addr, 40000), dst = netip::AddrPortFrom(b.addr, 22);
  aTun->Inject(syn4(src, dst));
  EXPECT_TRUE(Eventually([&] {
    return a.logged("open-conn-track: flow TCP 100.64.0.1:40000 > 100.64.0.2:22 rejected due to acl");
  }));
}

TEST_P(TwoEnginesOnConntest, UnansweredPingIsForgottenAfter10sOnTheEngineClock) {
  a.clock = &clock;
  b.respondToPing = true;
  ASSERT_NO_FATAL_FAILURE(startBoth());
  pairUp(a, b);
  knowEachOther(a, b);
  auto self = std::make_shared<vellcfg::Node>();
  self->Addresses = {netip::PrefixFrom(a.addr, 32)};
  a.engine->SetSelfNode(vellcfg::NodeView(self));
  ASSERT_EQ(pingOnce(a, "CVMP", b.addr).Err, "");  // the session is up

  // Hold what B sends; the pong reaches A only after the ping's 10 s.
  struct Held {
    Mutex mu;
    std::vector<std::vector<uint8_t>> d HOLLIN_GUARDED_BY(mu);
  };
  auto held = std::make_shared<Held>();
  net.mem.mem().SetTap([held](const std::string& from, const std::string&, std::span<const uint8_t> d) {
    if (from != "b") return 1;
    MutexLock l(held->mu);
    held->d.emplace_back(d.begin(), d.end());
    return 0;
  });
  auto calls = std::make_shared<std::atomic<int>>(0);
  a.engine->Ping(b.addr, "CVMP", 0, [calls](const ipnstate::PingResult&) { (*calls)++; });
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(held->mu);
    return !held->d.empty();
  }));
  clock.Advance(std::chrono::seconds(10));
  net.mem.mem().SetTap(nullptr);
  {
    MutexLock l(held->mu);
    for (const auto& d : held->d) net.mem.mem().Inject("a", "b", d);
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
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace
}  // namespace hollin::wgengine
