// What a full map installs beside the node backend: the stack glue's addresses and services, the
// settings from control knobs and capabilities, and the extension hooks' call points.
#include "control/controlknobs/controlknobs.h"
#include "net/dnscache/dnscache.h"
#include "net/packet/packet.h"
#include "road.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using netip::MustParsePrefix;

// The events the hooks saw, in order.
struct Journal {
  Mutex mu;
  std::vector<std::string> events HOLLIN_GUARDED_BY(mu);
  void Add(std::string e) {
    MutexLock l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    MutexLock l(mu);
    return std::exchange(events, {});
  }
};

// Registers one hook of each kind the backend runs at fixed points.
class hookExt final : public ipnext::Extension {
 public:
  hookExt(Journal* j, Mutex* backendMu) : j_(j), backendMu_(backendMu) {}
  Error Init(ipnext::Host& h) override {
    auto& hk = h.Hooks();
    Journal* j = j_;
    Mutex* mu = backendMu_;
    hk.OnNetMapToggle.Add([j, mu](const netmap::NetworkMap* nm) {
      j->Add(std::string(nm ? "toggle(map)" : "toggle(none)") + held(mu));
    });
    hk.OnSelfChange.Add([j, mu](const vellcfg::NodeView& self) {
      j->Add((self.Valid() ? "self(" + self.Name() + ")" : std::string("self(none)")) + held(mu));
    });
    hk.MutateNotifyLocked.Add([j, mu](ipn::Notify& n) {
      if (n.ErrMessage != "mutate me") return;
      n.ErrMessage = "mutated";
      j->Add(std::string("mutate") + held(mu));
    });
    hk.Filter.IngressAllowHooks.Add([j](const packet::Parsed& q) {
      j->Add("ingress " + q.Dst.String());
      return std::make_pair(q.Dst.Port() == 5000, std::string("port 5000 hook"));
    });
    hk.ExtraRouterConfigRoutes.Set([] {
      return std::make_shared<const std::vector<netip::Prefix>>(
          std::vector{MustParsePrefix("10.9.0.0/16")});
    });
    return {};
  }
  std::string Name() const override { return "test-hooks"; }
  Error Shutdown() override { return {}; }

 private:
  static std::string held(Mutex* mu) { return mu->HeldByCurrentThread() ? "" : " without mu"; }
  Journal* j_;
  Mutex* backendMu_;
};

// An IPv4 UDP packet.
Bytes udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  Bytes b(28, 0);
  b[0] = 0x45;
  b[3] = 28;
  b[8] = 64;
  b[9] = 17;
  auto s = netip::MustParseAddr(src).As4(), d = netip::MustParseAddr(dst).As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  b[20] = uint8_t(sport >> 8);
  b[21] = uint8_t(sport);
  b[22] = uint8_t(dport >> 8);
  b[23] = uint8_t(dport);
  b[25] = 8;
  return b;
}

filter::Response runIn(ipnlocaltest::TestBackend& t, Bytes pkt) {
  packet::Parsed q;
  q.Decode(pkt);
  auto f = t.engine->GetFilter();
  EXPECT_TRUE(f);
  return f ? f->RunIn(q, 0) : filter::Response::Drop;
}

std::shared_ptr<netmap::NetworkMap> withSelf(std::shared_ptr<netmap::NetworkMap> nm,
                                             const std::function<void(vellcfg::Node&)>& edit) {
  vellcfg::Node self = *nm->SelfNode;
  edit(self);
  nm->SelfNode = std::make_shared<const vellcfg::Node>(std::move(self));
  return nm;
}

TEST(MapInstall, ExtensionHookCallPoints) {
  Road r;
  ASSERT_TRUE(r.cc);
  Journal j;
  hookExt ext(&j, &mapRoadTestAccess::mu(r.b()));
  ASSERT_FALSE(mapRoadTestAccess::initExtension(r.b(), ext));
  Watcher w(r.b(), 0);
  (void)w.Drain();
  (void)j.Take();

  struct Step {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> want;
  } steps[] = {
      {"a first map appears", [&] { r.InstallTwoPeers(); },
       {"toggle(map)", "self(self.example.net.)"}},
      {"the same map again", [&] { r.InstallTwoPeers(); }, {}},
      {"the self node changes",
       [&] {
         r.Install(withSelf(twoPeerMap(r.nk), [](vellcfg::Node& s) { s.Name = "new.example.net."; }));
       },
       {"self(new.example.net.)"}},
      {"only a peer changes",
       [&] {
         auto nm = withSelf(twoPeerMap(r.nk), [](vellcfg::Node& s) { s.Name = "new.example.net."; });
         nm->Peers.pop_back();
         r.Install(nm);
       },
       {}},
      {"the map goes away", [&] { mapRoadTestAccess::setNetMap(r.b(), nullptr); },
       {"toggle(none)", "self(none)"}},
      {"still none", [&] { mapRoadTestAccess::setNetMap(r.b(), nullptr); }, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.run();
    auto got = j.Take();
    // The filter hook may also see packets; only the map hooks count here.
    std::erase_if(got, [](const std::string& e) { return e.rfind("ingress", 0) == 0; });
    EXPECT_EQ(got, s.want);
  }

  // Every notification passes the mutation hook, under mu, before it is shaped.
  ipn::Notify n;
  n.ErrMessage = "mutate me";
  r.b().SendNotify(n);
  auto ns = w.Drain();
  EXPECT_TRUE(std::any_of(ns.begin(), ns.end(),
                          [](const ipn::Notify& m) { return m.ErrMessage == "mutated"; }));
  EXPECT_EQ(j.Take(), std::vector<std::string>{"mutate"});
}

// The extension's filter hooks admit what the rules would drop, and its routes reach the router.
TEST(MapInstall, ExtensionFilterAndRouteHooks) {
  Road r;
  ASSERT_TRUE(r.cc);
  Journal j;
  hookExt ext(&j, &mapRoadTestAccess::mu(r.b()));
  ASSERT_FALSE(mapRoadTestAccess::initExtension(r.b(), ext));
  r.InstallTwoPeers();  // no rules: everything inbound is up to the hooks
  (void)j.Take();

  EXPECT_EQ(runIn(*r.t, udp4("100.64.0.2", 1000, "100.64.0.1", 5000)), filter::Response::Accept);
  EXPECT_EQ(runIn(*r.t, udp4("100.64.0.2", 1000, "100.64.0.1", 5001)), filter::Response::Drop);
  EXPECT_EQ(j.Take(), (std::vector<std::string>{"ingress 100.64.0.1:5000", "ingress 100.64.0.1:5001"}));

  auto rs = r.t->engine->Reconfigs();
  ASSERT_FALSE(rs.empty());
  ASSERT_TRUE(rs.back().router.Routes);
  const auto& routes = *rs.back().router.Routes;
  EXPECT_NE(std::find(routes.begin(), routes.end(), MustParsePrefix("10.9.0.0/16")), routes.end());
}

// The stack glue hears of the new addresses before the node backend holds the map, and of no map
// at all when it goes away; the VIP services follow the map and the preferences.
TEST(MapInstall, StackGlueBeforeTheNodeBackend) {
  Road r([](ipn::Prefs& p) { p.AdvertiseServices = std::vector<std::string>{"svc:web"}; });
  ASSERT_TRUE(r.cc);
  std::vector<std::string> seen;  // read after the installs, which run under mu
  {
    MutexLock l(mapRoadTestAccess::mu(r.b()));
    LocalBackend* b = &r.b();
    r.t->netstack->onUpdateNetstackIPs = [b, &seen](const netmap::NetworkMap& nm) {
      auto installed = b->currentNode()->NetMap();
      seen.push_back(std::string(nm.SelfNode ? "new map" : "no map") + ", node backend " +
                     (installed ? "has " + installed->SelfNode->Name : std::string("empty")));
    };
  }
  auto nm = withSelf(twoPeerMap(r.nk), [](vellcfg::Node& s) {
    s.CapMap[nodecap::Cap("service-host")] =
        std::vector{vellcfg::RawMessage(R"({"svc:web":["100.80.0.1"]})")};
  });
  r.Install(nm);
  const auto web = netip::MustParseAddr("100.80.0.1");
  EXPECT_EQ(r.t->netstack->SelfAddrs(), std::vector{MustParsePrefix("100.64.0.1/32")});
  EXPECT_EQ(r.t->netstack->ServiceMappings().count(web), 1u);
  EXPECT_EQ(r.t->netstack->ActiveServices(), std::vector<std::string>{"svc:web"});
  auto vips = mapRoadTestAccess::ipVIPServiceMap(r.b());
  ASSERT_EQ(vips.count(web), 1u);
  EXPECT_EQ(vips.at(web).String(), "svc:web");

  r.Install(withSelf(twoPeerMap(r.nk), [](vellcfg::Node& s) { s.Name = "second.example.net."; }));
  mapRoadTestAccess::setNetMap(r.b(), nullptr);
  {
    MutexLock l(mapRoadTestAccess::mu(r.b()));
    r.t->netstack->onUpdateNetstackIPs = nullptr;
    EXPECT_EQ(seen, (std::vector<std::string>{"new map, node backend empty",
                                              "new map, node backend has self.example.net.",
                                              "no map, node backend has second.example.net."}));
  }
  EXPECT_TRUE(r.t->netstack->SelfAddrs().empty());
  EXPECT_TRUE(r.t->netstack->ServiceMappings().empty());
  EXPECT_TRUE(mapRoadTestAccess::ipVIPServiceMap(r.b()).empty());
}

// The settings a map derives from control knobs and capabilities, and their values once the map
// goes away.
TEST(MapInstall, KnobsAndCapabilities) {
  const std::string bindLine = "netns: bindToInterfaceByRoute changed to ";
  const std::string connLine = "netns: disableBindConnToInterface changed to ";
  struct Case {
    const char* name;
    bool silentDisco, probeUDP;
    std::vector<std::string_view> caps;
    bool dnsDebug, bindByRoute, noBindConn;
  } cases[] = {
      {"nothing set", false, false, {}, false, false, false},
      {"both knobs", true, true, {}, false, false, false},
      {"one knob", false, true, {}, false, false, false},
      {"DNS resolution debugging", false, false, {nodecap::DebugCVDNSResolution}, true, false,
       false},
      {"both socket switches",
       false,
       false,
       {nodecap::BindToInterfaceByRoute, nodecap::DebugDisableBindConnToInterface},
       false,
       true,
       true},
      // Only the full capability URL counts, not its last path part alone.
      {"bare names", false, false,
       {"debug-cv-dns-resolution", "bind-to-interface-by-route"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    ASSERT_TRUE(r.cc);
    auto knobs = r.t->sys->ControlKnobs();
    ASSERT_TRUE(knobs);
    knobs->SilentDisco = c.silentDisco;
    knobs->ProbeUDPLifetime = c.probeUDP;
    auto nm = twoPeerMap(r.nk);
    for (auto cap : c.caps) nm->AllCaps.insert(std::string(cap));
    r.Install(nm);
    EXPECT_EQ(r.t->magic->silentDisco.load(), int(c.silentDisco));
    EXPECT_EQ(r.t->magic->probeUDPLifetime.load(), int(c.probeUDP));
    EXPECT_EQ(dnscache::DebugLoggingEnabled(), c.dnsDebug);
    EXPECT_EQ(lines(*r.t, bindLine + "true"), int(c.bindByRoute));
    EXPECT_EQ(lines(*r.t, connLine + "true"), int(c.noBindConn));
    r.Install(nm);  // unchanged: nothing logged again
    EXPECT_EQ(lines(*r.t, bindLine + "true"), int(c.bindByRoute));

    // No map: every derived setting back to its map-less value. The knobs are the control
    // client's record and stay as they are.
    mapRoadTestAccess::setNetMap(r.b(), nullptr);
    EXPECT_FALSE(dnscache::DebugLoggingEnabled());
    EXPECT_EQ(lines(*r.t, bindLine + "false"), int(c.bindByRoute));
    EXPECT_EQ(lines(*r.t, connLine + "false"), int(c.noBindConn));
    EXPECT_EQ(r.t->magic->silentDisco.load(), int(c.silentDisco));
  }
}

// The install recomputes the intercepted TCP ports from the current preferences.
TEST(MapInstall, InterceptedPortsRecomputed) {
  Road r;
  ASSERT_TRUE(r.cc);
  ipn::Prefs p = runningPrefs(r.nk);
  p.RunSSH = true;
  mapRoadTestAccess::setPrefs(r.b(), p);  // stored without the edit path's own recompute
  EXPECT_FALSE(LocalBackendTestAccess::interceptsTCPPort(r.b(), 22));
  mapRoadTestAccess::setNetMap(r.b(), twoPeerMap(r.nk));
  EXPECT_TRUE(LocalBackendTestAccess::interceptsTCPPort(r.b(), 22));
}

}  // namespace
}  // namespace hollin::ipnlocal
