/*
 * Drives a userspace engine over a fake network, router and magic socket, and checks what it
 * calls, logs and returns when it is built, reconfigured, pinged, told of link changes and closed.
 * Node owns the fakes and supplies a Config pointing at them; a test adjusts that Config, passes
 * it to start and then acts on the engine. The fakes write their calls to one shared Recorder, so
 * order across components can be compared, and tests that need an exact list clear it first. Some
 * work happens on other threads, so those tests wait with Eventually or on Done.
 */
#include <gtest/gtest.h>

#include "base/eventually.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "net/dns/osconfig.h"
#include "net/netmon/netmon.h"
#include "net/netmon/netmontest/netmontest.h"
#include "util/eventbus/eventbus.h"
#include "wireguard/tun/tuntest/tuntest.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/wgenginetest/wgenginetest.h"

namespace hollin::wgengine {
namespace {

using wgenginetest::Recorder;

// Collects log lines for the tests to search. The lock is needed because the engine may log from
// its own threads while a test reads.
class Lines {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive whatever logs
  // through it.
  Logf logf() {
    return LineLogf([this](std::string_view l) {
      MutexLock g(mu_);
      lines_.emplace_back(l);
    });
  }
  std::vector<std::string> All() {
    MutexLock g(mu_);
    return lines_;
  }
  bool Has(std::string_view s) {
    MutexLock g(mu_);
    return std::find(lines_.begin(), lines_.end(), s) != lines_.end();
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HOLLIN_GUARDED_BY(mu_);
};

// A DNS backend whose SetDNS fails, for checking how that error is joined with a router error and
// that the VPN hook is then left alone.
class FailingDNS final : public dns::OSConfigurator {
 public:
  Error Close() override { return {}; }
  Result<dns::OSConfig> GetBaseConfig() override { return dns::ErrBaseConfigUnsupported(); }
  Error SetDNS(const dns::OSConfig&) override { return NewError("dns boom"); }
  bool SupportsSplitDNS() override { return false; }
};

// One engine over fakes.
struct Node {
  // Must precede bind, whose initialiser reads it.
  std::string name;
  eventbus::Bus bus = eventbus::New();
  health::Tracker health = health::NewTracker(bus);
  usermetric::Registry metrics;
  std::unique_ptr<netmon::Monitor> mon = netmontest::Static();
  controlknobs::Knobs knobs;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<wgenginetest::RecordingRouter> router =
      std::make_shared<wgenginetest::RecordingRouter>(rec);
  // Filled in by the factory from config() when the engine makes its socket; stays null when
  // construction stops earlier.
  std::shared_ptr<wgenginetest::FakeMagicConn> magic;
  std::shared_ptr<wgenginetest::KeyedBind> bind;
  // Borrowed: SetSubsystem stores the engine's wrapper here, so use it only while the engine
  // lives.
  cvtun::Wrapper* tun = nullptr;
  std::vector<std::string> subsystems;
  std::atomic<int> vpnCalls{0};
  Lines lines;
  std::shared_ptr<Engine> engine;

  Node(std::string n, wgenginetest::FakeNetwork& net) : name(std::move(n)), bind(net.NewBind(name)) {}
  // The engine goes first because it works through the bus, the monitor and raw pointers to
  // members of this Node.
  ~Node() {
    if (engine) engine->Close();
    bus.Close();
  }

  // Gives a fresh Config with pointers into this Node, so the Node must stay put and outlive the
  // engine. Tun and DNSConfigurator are left unset, which makes the engine use its no-op ones.
  Config config() {
    Config c;
    c.Router = router;
    c.NetMon = mon.get();
    c.HealthTracker = health;
    c.Metrics = &metrics;
    c.EventBus = bus;
    c.ControlKnobs = &knobs;
    c.ListenPort = 41641;
    c.NewMagicConn = wgenginetest::FakeMagicConnFactory(bind, rec, &magic);
    c.ReconfigureVPN = [this]() -> Error {
      vpnCalls++;
      return {};
    };
    // Notes the order in which the engine announces its parts. The cast is done only for "tun",
    // whose pointer must be a cvtun::Wrapper.
    c.SetSubsystem = [this](std::string_view kind, void* p) {
      subsystems.emplace_back(kind);
      if (kind == "tun") tun = static_cast<cvtun::Wrapper*>(p);
    };
    return c;
  }
  // An Error is true when it holds a failure, so ASSERT_FALSE(n.start(...)) means the engine came
  // up. On failure engine stays null.
  Error start(Config c) {
    auto e = NewUserspaceEngine(lines.logf(), std::move(c));
    if (!e.ok()) return e.err();
    engine = *e;
    return {};
  }
};

TEST(EngineTest, ConstructionFailures) {
  wgenginetest::FakeNetwork net;
  struct Case {
    const char* name;
    std::function<void(Node&, Config&)> setup;
    std::string want;
  } cases[] = {
      {"no metrics", [](Node&, Config& c) { c.Metrics = nullptr; },
       "NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry"},
      {"bird", [](Node&, Config& c) { c.BIRDSocket = "/run/bird.ctl"; },
       "wgengine: Config.BIRDSocket set but the feature/bird package is not linked in"},
      {"magic socket", [](Node&, Config& c) {
         // This replacement makes no fake socket, so n.magic stays null and the clean-up checks
         // below do not apply.
         c.NewMagicConn = [](MagicConnOptions) -> Result<std::shared_ptr<MagicConn>> {
           return NewError("no sockets");
         };
       }, "wgengine: no sockets"},
      {"device up", [](Node& n, Config&) { n.bind->mem().SetOpenError(NewError("port taken")); },
       "wgdev.Up: port taken"},
      {"router up", [](Node& n, Config&) { n.router->upErr = NewError("no route"); },
       "router.Up: no route"},
      {"router set nil", [](Node& n, Config&) { n.router->setNilErr = NewError("bad"); },
       "router.Set(nil): bad"},
      {"pre-filter hook taken", [](Node&, Config& c) {
         // The callback gets the wrapper before the engine installs its own filters, so the engine
         // finds the slot taken and must refuse to start.
         c.OnWrapperForTest = [](cvtun::Wrapper& w) {
           w.PreFilterPacketInboundFromWireGuard.Set(
               [](packet::Parsed&, cvtun::Wrapper&) { return filter::Response::Accept; });
         };
       }, "unexpected PreFilterIn already set"},
      {"post-filter hook taken", [](Node&, Config& c) {
         c.OnWrapperForTest = [](cvtun::Wrapper& w) {
           w.PostFilterPacketOutboundToWireGuard.Set(
               [](packet::Parsed&, cvtun::Wrapper&) { return filter::Response::Accept; });
         };
       }, "unexpected PostFilterOut already set"},
  };
  for (const auto& c : cases) {
    Node n(c.name, net);
    auto cfg = n.config();
    c.setup(n, cfg);
    auto err = n.start(std::move(cfg));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(n.engine, nullptr);
    if (n.magic) {
      // Made components are closed; the engine's own Close never ran.
      auto calls = n.rec->Calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "magic.Close"), calls.end()) << c.name;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "router.Close"), 0) << c.name;
    }
  }
}

TEST(EngineTest, DeviceUpFailureKeepsCause) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  const Error cause = NewError("port taken");
  n.bind->mem().SetOpenError(cause);
  auto err = n.start(n.config());
  EXPECT_TRUE(Is(err, cause));
}

TEST(EngineTest, DefaultsAndClose) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  auto cfg = n.config();
  // With no router either, the engine falls back to no-op versions of the tun device, router and
  // DNS, and the log names the three.
  cfg.Router = nullptr;
  ASSERT_FALSE(n.start(std::move(cfg)));
  for (auto l : {"[v1] using fake (no-op) tun device",
                 "[v1] using fake (no-op) OS network configurator",
                 "[v1] using fake (no-op) DNS configurator", "Engine created."})
    EXPECT_TRUE(n.lines.Has(l)) << l;
  EXPECT_EQ(n.subsystems,
            (std::vector<std::string>{"tun", "magicsock", "dns", "router", "dialer", "netmon"}));
  ASSERT_NE(n.tun, nullptr);
  EXPECT_EQ(*n.tun->Name(), "FakeTUN");

  std::vector<std::string> statusErrs;
  n.engine->SetStatusCallback([&](const Status* s, const Error& err) {
    if (s == nullptr) statusErrs.push_back(err.Message());
  });
  auto done = n.engine->Done();
  EXPECT_FALSE(done.Closed());
  n.engine->Close();
  // A second Close must do nothing more; the count of one magic.Close below checks it.
  n.engine->Close();
  EXPECT_TRUE(done.Closed());
  auto calls = n.rec->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "magic.Close"), 1);
  n.engine->RequestStatus();
  // The callback gets a null status with an error, and it has run by the time RequestStatus
  // returns.
  EXPECT_EQ(statusErrs, std::vector<std::string>{"engine closing; no status"});
}

// The magic socket's timers and its network checker run on the engine's clock, not the system's.
TEST(EngineTest, MagicSocketGetsTheEngineClock) {
  FakeClock clock;  // outlives the engine's timers
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  auto cfg = n.config();
  cfg.clock = &clock;
  Clock* socketClock = nullptr;
  // inner copies the existing factory before the assignment replaces it, so the wrapper can look
  // at the options and then build the usual fake socket.
  cfg.NewMagicConn = [inner = cfg.NewMagicConn, &socketClock](MagicConnOptions o) {
    socketClock = SocketOptionsFor(o).Clock;
    return inner(std::move(o));
  };
  ASSERT_FALSE(n.start(std::move(cfg)));
  EXPECT_EQ(socketClock, &clock);
}

TEST(EngineTest, ConnectFailureKnob) {
  wgenginetest::FakeNetwork net;
  for (bool on : {true, false}) {
    // An empty value leaves the knob at its default, which is on.
    envknob::Setenv("CV_DEBUG_CONNECT_FAILURES", on ? "" : "false");
    Node n(on ? "on" : "off", net);
    ASSERT_FALSE(n.start(n.config()));
    // The environment belongs to the whole process, so the value is reset once the engine has
    // started with it.
    envknob::Setenv("CV_DEBUG_CONNECT_FAILURES", "");
    EXPECT_EQ(bool(n.tun->PreFilterPacketInboundFromWireGuard.Read()), on);
    EXPECT_EQ(bool(n.tun->PostFilterPacketOutboundToWireGuard.Read()), on);
  }
}

TEST(EngineTest, CloseOrderAndDeviceClosedWatcher) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  ASSERT_FALSE(n.start(n.config()));
  // Drops the calls made during start, so the exact list below holds only those from Close.
  n.rec->Clear();
  n.engine->Close();
  EXPECT_EQ(n.rec->Calls(), (std::vector<std::string>{"magic.Close", "router.Close"}));
  EXPECT_FALSE(n.lines.Has("Closing the engine because the WireGuard device has been closed..."));

  Node m("b", net);
  ASSERT_FALSE(m.start(m.config()));
  // Closing the wrapper closes the device under the engine, which must follow.
  (void)m.tun->Close();
  // The engine notices the closed device in its own time, so this waits up to ten seconds instead
  // of checking at once.
  EXPECT_TRUE(m.engine->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(m.lines.Has("Closing the engine because the WireGuard device has been closed..."));
}

// Returns a new object on each call, so passing an equal one twice tests comparison by value and
// not by pointer.
std::shared_ptr<const dns::Config> dnsWith(std::string resolver) {
  auto c = std::make_shared<dns::Config>();
  c->DefaultResolvers.push_back(dnstype::Resolver{resolver, {}});
  return c;
}

router::Config routerWith(std::vector<std::string> routes, std::vector<std::string> local = {}) {
  router::Config r;
  r.Routes.emplace();
  for (auto& s : routes) r.Routes->push_back(netip::MustParsePrefix(s));
  r.LocalRoutes.emplace();
  for (auto& s : local) r.LocalRoutes->push_back(netip::MustParsePrefix(s));
  return r;
}

std::vector<std::string> only(const std::vector<std::string>& calls, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& c : calls)
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

TEST(ReconfigTest, ChangeDetection) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  ASSERT_FALSE(n.start(n.config()));
  wgcfg::Config wg{key::NewNode(), {netip::MustParsePrefix("100.64.0.1/32")}};
  const auto rc = routerWith({"100.64.0.0/10"});
  auto d = dnsWith("100.100.100.100");

  n.rec->Clear();
  ASSERT_FALSE(n.engine->Reconfig(wg, &rc, d));
  // The first configuration touches key, port, path MTU and router, in that order, and the VPN
  // hook runs once.
  EXPECT_EQ(n.rec->Calls(), (std::vector<std::string>{"magic.SetPrivateKey",
                                                      "magic.SetPreferredPort(41641)",
                                                      "magic.UpdatePMTUD", "router.Set"}));
  EXPECT_EQ(n.vpnCalls.load(), 1);

  // The same again: the very sentinel, nothing called.
  n.rec->Clear();
  const auto rc2 = rc;
  // rc2 sits at another address and the DNS object is new, so only equal contents can lead to
  // ErrNoChanges.
  EXPECT_TRUE(n.engine->Reconfig(wg, &rc2, dnsWith("100.100.100.100")) == ErrNoChanges());
  EXPECT_TRUE(n.rec->Calls().empty());

  // A key change reaches the magic socket, not the router or DNS.
  n.rec->Clear();
  wg.PrivateKey = key::NewNode();
  EXPECT_FALSE(n.engine->Reconfig(wg, &rc, d));
  EXPECT_EQ(only(n.rec->Calls(), "magic.SetPrivateKey").size(), 1u);
  EXPECT_TRUE(only(n.rec->Calls(), "router").empty());
  EXPECT_EQ(n.vpnCalls.load(), 1);

  // DNS only: no router, the VPN hook once more.
  n.rec->Clear();
  EXPECT_FALSE(n.engine->Reconfig(wg, &rc, dnsWith("100.100.100.101")));
  EXPECT_TRUE(only(n.rec->Calls(), "router").empty());
  EXPECT_EQ(n.vpnCalls.load(), 2);

  // The control knob randomises the port.
  n.rec->Clear();
  // Keys, routes and DNS are the same as in the last call, so the knob alone must count as a
  // change.
  n.knobs.RandomizeClientPort.store(true);
  EXPECT_FALSE(n.engine->Reconfig(wg, &rc, dnsWith("100.100.100.101")));
  EXPECT_EQ(only(n.rec->Calls(), "magic.SetPreferredPort"),
            std::vector<std::string>{"magic.SetPreferredPort(0)"});
}

TEST(ReconfigTest, Failures) {
  wgenginetest::FakeNetwork net;
  {
    Node n("a", net);
    ASSERT_FALSE(n.start(n.config()));
    n.router->setErr = NewError("router boom");
    const auto rc = routerWith({"100.64.0.0/10"});
    auto err = n.engine->Reconfig({}, &rc, dnsWith("100.100.100.100"));
    EXPECT_EQ(err.Message(), "router boom");
    EXPECT_TRUE(Is(err, n.router->setErr));
    EXPECT_TRUE(n.health.RouterHealth());
    EXPECT_EQ(n.vpnCalls.load(), 1);  // DNS still applied
    // A failed configuration still counts as the current one, so repeating it reports no change
    // instead of the router error.
    EXPECT_TRUE(n.engine->Reconfig({}, &rc, dnsWith("100.100.100.100")) == ErrNoChanges());
  }
  {
    Node n("b", net);
    auto cfg = n.config();
    cfg.DNSConfigurator = std::make_unique<FailingDNS>();
    ASSERT_FALSE(n.start(std::move(cfg)));
    n.router->setErr = NewError("router boom");
    const auto rc = routerWith({"100.64.0.0/10"});
    auto err = n.engine->Reconfig({}, &rc, dnsWith("100.100.100.100"));
    const auto text = err.Message();
    ASSERT_TRUE(text.starts_with("router boom\n")) << text;
    EXPECT_NE(text.find("dns boom"), std::string::npos) << text;
    // Unlike the first block, where DNS succeeded, the hook is skipped because DNS failed.
    EXPECT_EQ(n.vpnCalls.load(), 0);
  }
}

TEST(ReconfigTest, DNSOverTunnel) {
  struct Case {
    std::string resolver;
    bool routed;
  } cases[] = {
      {"100.64.0.53", true},
      {"100.64.0.53:53", true},
      {"192.168.1.53", false},  // inside a local route
      {"8.8.8.8", false},       // not routed
      {"https://dns.example/dns-query", false},
  };
  const auto rc = routerWith({"100.64.0.0/10", "192.168.0.0/16"}, {"192.168.1.0/24"});
  for (const auto& c : cases) {
    auto got = dnsIPsOverCorvane(*dnsWith(c.resolver), rc);
    EXPECT_EQ(got.size(), c.routed ? 1u : 0u) << c.resolver;
    if (c.routed) {
      EXPECT_EQ(got[0].String(), "100.64.0.53/32");
    }
  }
}

TEST(ReconfigTest, ResetAndStop) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  ASSERT_FALSE(n.start(n.config()));
  router::Config empty;
  (void)n.engine->Reconfig({}, &empty, std::make_shared<dns::Config>());
  auto st = n.engine->ResetAndStop();
  ASSERT_TRUE(st.ok()) << st.err().Message();
  EXPECT_TRUE(st->Peers.empty());
}

TEST(LinkChangeTest, MinorMajorDown) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  ASSERT_FALSE(n.start(n.config()));
  router::Config rc;
  // Gives the engine DNS settings to apply again when the major link change comes.
  ASSERT_FALSE(n.engine->Reconfig({}, &rc, dnsWith("100.100.100.100")));
  auto pubClient = n.bus.Client("test");
  auto pub = eventbus::Publish<netmon::ChangeDelta>(pubClient);
  auto upState = std::make_shared<netmon::State>();
  upState->HaveV4 = true;
  struct Case {
    const char* name;
    bool up, major;
    std::vector<std::string> want;
    const char* line;
  } cases[] = {
      {"minor", true, false, {"magic.SetNetworkUp(true)", "magic.ReSTUN(link-change-minor)"},
       "[v1] LinkChange: minor"},
      {"major", true, true,
       {"magic.SetNetworkUp(true)", "magic.Rebind", "magic.ReSTUN(link-change-major)"},
       "wgengine: set DNS config again after major link change"},
      {"down", false, true, {"magic.SetNetworkUp(false)"}, nullptr},
  };
  for (const auto& c : cases) {
    n.rec->Clear();
    const int vpn = n.vpnCalls.load();
    netmon::ChangeDelta d;
    d.New = c.up ? upState : std::make_shared<netmon::State>();
    d.RebindLikelyRequired = c.major;
    pub.Publish(d);
    // The change is handled apart from this thread, so wait for the expected number of calls
    // before comparing the exact list.
    ASSERT_TRUE(Eventually([&] { return n.rec->Calls().size() >= c.want.size(); })) << c.name;
    EXPECT_EQ(n.rec->Calls(), c.want) << c.name;
    if (c.line) {
      EXPECT_TRUE(n.lines.Has(c.line)) << c.name;
    }
    // Only a major change with the network up applies DNS again, which shows as one more VPN hook
    // call.
    EXPECT_EQ(n.vpnCalls.load(), vpn + (c.up && c.major ? 1 : 0)) << c.name;
  }
  pubClient.Close();
}

TEST(PingTest, Answers) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  ASSERT_FALSE(n.start(n.config()));
  auto peer = std::make_shared<vellcfg::Node>();
  peer->Key = key::NewNode().Public();
  const auto self = netip::MustParseAddr("100.64.0.1");
  const auto other = netip::MustParseAddr("100.64.0.2");
  // Covers the three lookup results: this node itself, another peer, and no match for an address
  // such as 100.64.0.9.
  n.engine->SetPeerForIPFunc([&](netip::Addr ip) -> std::pair<PeerForIP, bool> {
    if (ip == self) return {{vellcfg::NodeView(peer), true, {}}, true};
    if (ip == other) return {{vellcfg::NodeView(peer), false, {}}, true};
    return {{}, false};
  });
  struct Case {
    std::string ip, type, err;
    bool local;
  } cases[] = {
      {"100.64.0.9", "disco", "no matching peer", false},
      {"100.64.0.1", "disco", "100.64.0.1 is local Corvane IP", true},
      {"100.64.0.2", "disco", "", false},
      {"100.64.0.2", "bogus", "unsupported ping type \"bogus\"", false},
  };
  for (const auto& c : cases) {
    std::vector<ipnstate::PingResult> got;
    // The answer must arrive before Ping returns, as got is checked right after with no waiting.
    n.engine->Ping(netip::MustParseAddr(c.ip), c.type, 0,
                   [&](const ipnstate::PingResult& r) { got.push_back(r); });
    ASSERT_EQ(got.size(), 1u) << c.ip << c.type;
    EXPECT_EQ(got[0].IP, c.ip);
    EXPECT_EQ(got[0].Err, c.err) << c.ip << c.type;
    EXPECT_EQ(got[0].IsLocalIP, c.local);
  }
}

TEST(EngineTest, EverythingAtOnce) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  ASSERT_FALSE(n.start(n.config()));
  const auto k = key::NewNode().Public();
  n.engine->SetPeerConfigFunc([](const key::NodePublic&) -> std::pair<wgcfg::PeerConfig, bool> {
    return {{}, false};
  });
  auto peer = std::make_shared<vellcfg::Node>();
  n.engine->SetPeerForIPFunc([&](netip::Addr) -> std::pair<PeerForIP, bool> {
    return {{vellcfg::NodeView(peer), false, {}}, true};
  });
  n.engine->SetStatusCallback([](const Status*, const Error&) {});
  auto pubClient = n.bus.Client("test");
  auto pub = eventbus::Publish<netmon::ChangeDelta>(pubClient);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      // Switching between two routes makes consecutive configurations differ, so Reconfig keeps
      // doing work instead of returning ErrNoChanges.
      const auto rc = routerWith({i % 2 ? "100.64.0.0/10" : "10.0.0.0/8"});
      (void)n.engine->Reconfig({}, &rc, dnsWith("100.100.100.100"));
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      n.engine->SyncDevicePeer(k);
      n.engine->MarkDevicePeerForHandshake(k);
      n.engine->RequestStatus();
    }
  });
  ts.emplace_back([&] {
    while (!stop) {
      n.engine->Ping(netip::MustParseAddr("100.64.0.2"), "disco", 0, [](const ipnstate::PingResult&) {});
      n.engine->Ping(netip::MustParseAddr("100.64.0.2"), "CVMP", 0, [](const ipnstate::PingResult&) {});
      netmon::ChangeDelta d;
      pub.Publish(d);
    }
  });
  ASSERT_TRUE(Eventually([&] { return n.rec->Calls().size() > 200; }));
  n.engine->Close();
  // Set only after Close, so the threads can also call into an engine that is closing or closed.
  stop = true;
  // The threads hold references to locals here, so they are joined before those go out of scope.
  for (auto& t : ts) t.join();
  pubClient.Close();
  EXPECT_TRUE(n.engine->Done().Closed());
}

TEST(EngineTest, GROKnobAppliesOnce) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  ASSERT_FALSE(n.start(n.config()));
  const std::string line =
      "wgengine: TUN GRO knobs changed (DisableTUNUDPGRO=true DisableTUNTCPGRO=false); applying";
  n.knobs.DisableTUNUDPGRO.store(true);
  n.engine->SetSelfNode({});
  // The second call finds the knobs unchanged and must not apply or log them again.
  n.engine->SetSelfNode({});
  auto all = n.lines.All();
  EXPECT_EQ(std::count(all.begin(), all.end(), line), 1);
}

TEST(EngineTest, UpDownEventsRequestStatus) {
  wgenginetest::FakeNetwork net;
  Node n("a", net);
  auto cfg = n.config();
  auto tun = std::make_unique<tuntest::FakeTUN>();
  // Ownership moves into the Config, so this pointer is kept to send events; it is good while the
  // engine holds the device.
  auto* raw = tun.get();
  cfg.Tun = std::move(tun);
  ASSERT_FALSE(n.start(std::move(cfg)));
  std::atomic<int> statuses{0};
  n.engine->SetStatusCallback([&](const Status*, const Error&) { statuses++; });
  raw->SendEvent(tun::EventUp | tun::EventDown);
  // One event carries both bits, so up and down are handled separately and give two status
  // reports.
  ASSERT_TRUE(Eventually([&] { return statuses.load() == 2; }));
  EXPECT_TRUE(n.lines.Has("external route: up"));
  EXPECT_TRUE(n.lines.Has("external route: down"));
}

}  // namespace
}  // namespace hollin::wgengine
