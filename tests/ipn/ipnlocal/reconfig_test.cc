// Data-plane reconfiguration: what the engine receives for a map and preferences.
#include "ipn/ipnlocal/appc_routes.h"
#include "ipn/ipnlocal/reconfig.h"
#include "road.h"
#include "support/python_cases.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using MA = mapRoadTestAccess;
using testing::MustParsePrefix;

// The host's interfaces for one test: wlan0 with 192.168.1.5/24 and loopback.
struct HostInterfaces {
  HostInterfaces() {
    netmon::RegisterInterfaceGetter([]() -> Result<netmon::InterfaceList> {
      netmon::Interface wlan, lo;
      wlan.Rec = netmon::InterfaceRecord{};
      wlan.Rec->Name = "wlan0";
      wlan.Rec->Flags = netmon::FlagUp;
      wlan.AltAddrs = std::vector{MustParsePrefix("192.168.1.5/24"),
                                  MustParsePrefix("100.64.0.1/32")};
      lo.Rec = netmon::InterfaceRecord{};
      lo.Rec->Name = "lo";
      lo.Rec->Flags = netmon::FlagUp | netmon::FlagLoopback;
      lo.AltAddrs = std::vector{MustParsePrefix("127.0.0.1/8")};
      return netmon::InterfaceList{wlan, lo};
    });
  }
  // Without this, later tests in the same process would still see these interfaces.
  ~HostInterfaces() { netmon::RegisterInterfaceGetter(nullptr); }
};

bool hasPrefix(const router::Prefixes& ps, const char* p) {
  return ps && std::find(ps->begin(), ps->end(), MustParsePrefix(p)) != ps->end();
}

// Each case edits the prefs, then the network map, installs the map and checks what the engine was
// given. A null edit leaves the defaults.
TEST(Reconfig, Table) {
  HostInterfaces host;
  struct Case {
    const char* name;
    std::function<void(ipn::Prefs&)> edit;
    std::function<void(netmap::NetworkMap&)> editMap;
    std::function<void(const ipnlocaltest::FakeEngine::ReconfigCall&)> check;
  } cases[] = {
      {"exit node without LAN access: the external networks are routed",
       [](ipn::Prefs& p) { p.ExitNodeID = vellcfg::StableNodeID("stable2"); }, nullptr,
       [](const auto& rc) {
         EXPECT_TRUE(hasPrefix(rc.router.Routes, "0.0.0.0/0"));
         EXPECT_TRUE(hasPrefix(rc.router.Routes, "::/0"));
         // The default routes are not enough here: the host's own /24 route is more specific and
         // would keep LAN traffic off the exit node, so the LAN needs an explicit route.
         EXPECT_TRUE(hasPrefix(rc.router.Routes, "192.168.1.0/24"));
         EXPECT_EQ(rc.router.LocalRoutes,
                   router::Prefixes(std::vector{MustParsePrefix("127.0.0.0/8")}));
       }},
      {"exit node with LAN access: they stay local",
       [](ipn::Prefs& p) {
         p.ExitNodeID = vellcfg::StableNodeID("stable2");
         p.ExitNodeAllowLANAccess = true;
       },
       nullptr,
       [](const auto& rc) {
         // The reverse of the case above: the LAN prefix moves from Routes to LocalRoutes.
         EXPECT_FALSE(hasPrefix(rc.router.Routes, "192.168.1.0/24"));
         EXPECT_EQ(rc.router.LocalRoutes,
                   router::Prefixes(std::vector{MustParsePrefix("127.0.0.0/8"),
                                                MustParsePrefix("192.168.1.0/24")}));
       }},
      {"no exit node: no default routes, no local routes",
       nullptr, nullptr,
       [](const auto& rc) {
         EXPECT_FALSE(hasPrefix(rc.router.Routes, "0.0.0.0/0"));
         // Unset and empty both count as no local routes.
         EXPECT_FALSE(rc.router.LocalRoutes && !rc.router.LocalRoutes->empty());
       }},
      {"IPv4-only node: the IPv4 service and VIP addresses only",
       nullptr,
       [](netmap::NetworkMap& nm) {
         // The edit is made on a clone that then replaces the pointer, so the node already in the
         // map is not changed.
         auto self = nm.SelfNode->Clone();
         // The service has one address per family, so the check can see the IPv4 one kept and the
         // IPv6 one dropped.
         self.CapMap[nodecap::Cap("service-host")] = std::vector{vellcfg::RawMessage(
             R"({"svc:web":["100.80.0.1","fd7a:115c:a1e0::80"]})")};
         nm.SelfNode = testing::Ptr(std::move(self));
       },
       [](const auto& rc) {
         EXPECT_TRUE(hasPrefix(rc.router.Routes, "100.100.100.100/32"));
         EXPECT_FALSE(hasPrefix(rc.router.Routes, "fd7a:115c:a1e0::53/128"));
         EXPECT_TRUE(hasPrefix(rc.router.Routes, "100.80.0.1/32"));
         EXPECT_FALSE(hasPrefix(rc.router.Routes, "fd7a:115c:a1e0::80/128"));
       }},
      {"stateful filtering only when explicitly not disabled",
       [](ipn::Prefs& p) { p.NoStatefulFiltering = opt::NewBool(false); }, nullptr,
       [](const auto& rc) { EXPECT_TRUE(rc.router.StatefulFiltering); }},
      {"unset stateful filtering is off",
       nullptr, nullptr, [](const auto& rc) { EXPECT_FALSE(rc.router.StatefulFiltering); }},
      {"prefs' netfilter kind overrides the node attribute",
       [](ipn::Prefs& p) { p.NetfilterKind = "nftables"; },
       [](netmap::NetworkMap& nm) {
         auto self = nm.SelfNode->Clone();
         self.CapMap[nodecap::Cap("linux-netfilter?v=iptables")] = std::nullopt;
         self.CapMap[nodecap::Cap("linux-netfilter?v=nftables")] = std::nullopt;
         nm.SelfNode = testing::Ptr(std::move(self));
         // AllCaps is a set of its own on the map, and nothing here derives it from CapMap, so the
         // test fills both.
         nm.AllCaps.insert("linux-netfilter?v=iptables");
         nm.AllCaps.insert("linux-netfilter?v=nftables");
       },
       [](const auto& rc) { EXPECT_EQ(rc.router.NetfilterKind, "nftables"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend per case keeps prefs and recorded calls from carrying over.
    Road r(c.edit);
    ASSERT_TRUE(r.cc);
    // The map is built around the backend's own node key; with another key the engine would get no
    // private key, as KeyMismatchAndWantRunning shows.
    auto nm = twoPeerMap(r.nk);
    if (c.editMap) c.editMap(*nm);
    r.Install(nm);
    auto rs = r.t->engine->Reconfigs();
    ASSERT_FALSE(rs.empty());
    // Installing may reconfigure more than once; the last call is the settled result.
    c.check(rs.back());
  }
}

TEST(Reconfig, NetfilterOverrideLogged) {
  // The pref names the kind that loses between the two attributes, so the override has something
  // to change and gets logged.
  Road r([](ipn::Prefs& p) { p.NetfilterKind = "nftables"; });
  ASSERT_TRUE(r.cc);
  auto nm = twoPeerMap(r.nk);
  nm->AllCaps.insert("linux-netfilter?v=iptables");
  nm->AllCaps.insert("linux-netfilter?v=nftables");
  r.Install(nm);
  EXPECT_EQ(MA::capForcedNetfilter(r.b()), "iptables");  // both attributes: iptables wins
  EXPECT_TRUE(r.t->logs.Has("nodeattr netfilter preference iptables overridden by c2n pref nftables"));
}

TEST(Reconfig, KeyMismatchAndWantRunning) {
  Road r;
  ASSERT_TRUE(r.cc);
  auto nm = twoPeerMap(r.nk);
  nm->NodeKey = key::NewNode().Public();  // the map names another key
  r.Install(nm);
  auto rs = r.t->engine->Reconfigs();
  ASSERT_FALSE(rs.empty());
  // The engine gets a zero key, so it never runs with a key that the map does not describe.
  EXPECT_TRUE(rs.back().wg.PrivateKey.IsZero());

  ipn::Prefs p = runningPrefs(r.nk);
  p.WantRunning = false;
  MA::setPrefs(r.b(), p);
  // Counted after setPrefs, so only calls made by authReconfig could raise it.
  const size_t n = r.t->engine->Reconfigs().size();
  MA::authReconfig(r.b());
  EXPECT_EQ(r.t->engine->Reconfigs().size(), n);
  EXPECT_TRUE(r.t->logs.Has("[v1] authReconfig: skipping because !WantRunning."));
}

TEST(Reconfig, NoChangesLogsNothing) {
  Road r;
  ASSERT_TRUE(r.cc);
  r.InstallTwoPeers();
  // Installing the map has already logged this line, so the test compares counts instead of
  // checking that the line is absent.
  const int lines = r.t->logs.Count("[v1] authReconfig: ra=");
  // The engine now answers that nothing changed, which is not a failure, and the summary line must
  // be left out.
  r.t->engine->SetReconfigErr(wgengine::ErrNoChanges());
  MA::authReconfig(r.b());
  EXPECT_EQ(r.t->logs.Count("[v1] authReconfig: ra="), lines);
}

// Two overlapping requests must end in one engine call. A request that finds another still waiting
// can return, because the waiting one has yet to read the state and will pick up the latest.
TEST(Reconfig, Coalescing) {
  Road r;
  ASSERT_TRUE(r.cc);
  r.InstallTwoPeers();
  const size_t before = r.t->engine->Reconfigs().size();
  // Declared outside the locked block, so that the first thread can be joined after mu is
  // released.
  std::thread a, b;
  {
    MutexLock l(MA::mu(r.b()));
    a = std::thread([&] { r.b().authReconfig(); });
    // The first caller waits for mu with the flag set; the second returns at once.
    ASSERT_TRUE(Eventually([&] { return MA::pendingReconfig(r.b()); }));
    b = std::thread([&] { r.b().authReconfig(); });
    // Joined while mu is still held: if the second caller waited for mu, the test would hang here.
    b.join();
  }
  // The first caller needs mu to finish, so this join must come after the block above.
  a.join();
  EXPECT_EQ(r.t->engine->Reconfigs().size(), before + 1);
}

// A set knob decides whatever the system: true turns the single route on for linux and false turns
// it off for plan9. With the knob unset, the system decides.
TEST(Reconfig, OneCGNATRoute) {
  auto knobs = std::make_shared<controlknobs::Knobs>();
  struct Case {
    const char* os;
    const char* knob;  // "": unset
    bool want;
  } cases[] = {
      {"linux", "", false}, {"plan9", "", true}, {"android", "", false},
      {"linux", "true", true}, {"plan9", "false", false},
  };
  ipnlocaltest::LogSink logs;
  for (const auto& c : cases) {
    knobs->OneCGNAT.Store(opt::Bool(c.knob));
    // No monitor: the CGNAT-interface question cannot be answered.
    EXPECT_EQ(shouldUseOneCGNATRoute(logs.logf(), nullptr, knobs.get(), c.os), c.want)
        << c.os << " " << c.knob;
  }
}

TEST(Reconfig, InterfaceClassification) {
  netmon::InterfaceList ifs(2);
  ifs[0].Rec = netmon::InterfaceRecord{};
  ifs[0].Rec->Name = "wlan0";
  ifs[0].AltAddrs = std::vector{MustParsePrefix("192.168.1.5/24"), MustParsePrefix("10.9.9.9/32"),
                                MustParsePrefix("100.64.0.1/10")};
  ifs[1].Rec = netmon::InterfaceRecord{};
  ifs[1].Rec->Name = "lo";
  ifs[1].Rec->Flags = netmon::FlagLoopback;
  ifs[1].AltAddrs = std::vector{MustParsePrefix("127.0.0.1/8"), MustParsePrefix("::1/128")};
  auto r = internalAndExternalInterfacesFrom(ifs, "linux");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->internal, std::vector{MustParsePrefix("127.0.0.0/8")});
  EXPECT_EQ(r->external, std::vector{MustParsePrefix("192.168.1.0/24")});
}

}  // namespace
}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {
namespace {

// The expected prefixes are worked out independently by a Python script, so an error in the C++
// set arithmetic cannot hide in a hand-copied list.
TEST(Filter, ShrinkDefaultRouteMatchesNetaddr) {
  bool ok = false;
  auto want = testsupport::PythonLines("tests/ipn/ipnlocal/shrink_default_route.py", &ok);
  ASSERT_TRUE(ok) << "python3-netaddr missing? run scripts/bootstrap";
  netip::IPSetBuilder ifb;
  // The interface network is to be cut out of the default route, along with the host's address
  // passed below.
  ifb.AddPrefix(MustParsePrefix("192.168.1.0/24"));
  auto [ifs, _] = ifb.Build();
  auto got = shrinkDefaultRoute(MustParsePrefix("0.0.0.0/0"), ifs,
                                {netip::MustParseAddr("192.168.1.5")});
  ASSERT_TRUE(got.ok());
  std::vector<std::string> gotS;
  for (const auto& p : got->Prefixes()) gotS.push_back(p.String());
  // Compares text and order, so both sides must list the prefixes in the same sequence.
  EXPECT_EQ(gotS, want);
}

TEST(Filter, AdvertisedRoutesAndServiceHost) {
  // Registered before the backend exists, as the LAN prefix is needed to shrink the advertised
  // default route.
  netmon::RegisterInterfaceGetter([]() -> Result<netmon::InterfaceList> {
    netmon::Interface wlan;
    wlan.Rec = netmon::InterfaceRecord{};
    wlan.Rec->Name = "wlan0";
    wlan.AltAddrs = std::vector{MustParsePrefix("192.168.1.5/24")};
    return netmon::InterfaceList{wlan};
  });
  Road r([](ipn::Prefs& p) {
    p.AdvertiseRoutes = std::vector{MustParsePrefix("10.1.0.0/16"), MustParsePrefix("0.0.0.0/0")};
  });
  ASSERT_TRUE(r.cc);
  auto nm = twoPeerMap(r.nk);
  auto self = nm->SelfNode->Clone();
  self.CapMap[nodecap::Cap("service-host")] =
      std::vector{vellcfg::RawMessage(R"({"svc:web":["100.80.0.1"]})")};
  nm->SelfNode = testing::Ptr(std::move(self));
  r.Install(nm);
  // Everything from peer 2 is admitted to whatever counts as this node.
  filtertype::Match m;
  m.Srcs = {MustParsePrefix("100.64.0.2/32")};
  // Allows every IPv4 destination and port, so a refusal below can come only from the address not
  // counting as local.
  m.Dsts = {filtertype::NetPortRange{MustParsePrefix("0.0.0.0/0"), filtertype::PortRange{0, 65535}}};
  m.IPProto = {ipproto::TCP};
  // The parsed matches in the second argument carry the rule; the raw rule list is left empty.
  ASSERT_TRUE(r.b().UpdatePacketFilter(
      std::make_shared<const std::vector<vellcfg::FilterRule>>(),
      std::make_shared<const std::vector<filtertype::Match>>(std::vector{m})));
  // The filter is already built by now, and the LAN must stay excluded from it although the getter
  // is gone.
  netmon::RegisterInterfaceGetter(nullptr);
  auto f = r.b().currentNode()->filterAtomic().Load();
  ASSERT_TRUE(f);
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"10.1.2.3", true},   // advertised subnet
      {"100.80.0.1", true},  // hosted service address
      {"8.8.8.8", true},    // through the shrunk default route
      {"192.168.1.9", false},  // the host's own LAN
      {"10.2.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->CheckTCP(netip::MustParseAddr("100.64.0.2"), netip::MustParseAddr(c.ip), 80) ==
                  filter::Response::Accept,
              c.local)
        << c.ip;
  }
}

}  // namespace
}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {
namespace {

class countingConnector : public AppConnector {
 public:
  // Takes mu because the test reads domains under the same lock. Each call replaces the list, and
  // the routes are ignored.
  void UpdateDomainsAndRoutes(std::vector<std::string> d, std::vector<netip::Prefix>) override {
    MutexLock l(mu);
    domains = std::move(d);
  }
  std::map<std::string, std::vector<netip::Addr>> DomainRoutes() override { return {}; }
  Error ObserveDNSResponse(std::span<const uint8_t>) override { return {}; }
  Error ClearRoutes() override { return {}; }
  bool ShouldStoreRoutes() override { return false; }
  void Close() override {}
  Mutex mu;
  std::vector<std::string> domains HOLLIN_GUARDED_BY(mu);
};

// The map's connector records reach the connector on every reconfiguration, WantRunning or not.
TEST(Reconfig, FeedsTheAppConnector) {
  // Shares ownership with the backend, so the test can inspect a connector however long the
  // backend keeps it.
  std::vector<std::shared_ptr<countingConnector>> made;
  // Must be installed before the backend is built with Advertise on, or the connector would not
  // come from this factory.
  SetAppConnectorFactory([&](AppConnectorConfig) {
    made.push_back(std::make_shared<countingConnector>());
    return made.back();
  });
  Road r([](ipn::Prefs& p) { p.AppConnector.Advertise = true; });
  ASSERT_TRUE(r.cc);
  auto nm = twoPeerMap(r.nk);
  auto self = nm->SelfNode->Clone();
  self.CapMap[std::string(nodecap::AppConnectors)] = std::vector{vellcfg::RawMessage(
      R"({"name":"web","domains":["a.example.com"],"connectors":["*"]})")};
  nm->SelfNode = testing::Ptr(std::move(self));
  r.Install(nm);
  ASSERT_EQ(made.size(), 1u);
  {
    // The lock lasts for this block alone: authReconfig below ends up in UpdateDomainsAndRoutes,
    // which takes mu itself.
    MutexLock l(made[0]->mu);
    EXPECT_EQ(made[0]->domains, std::vector<std::string>{"a.example.com"});
  }
  ipn::Prefs p = runningPrefs(r.nk);
  // setPrefs is given a complete new set of prefs, so Advertise has to be raised again.
  p.AppConnector.Advertise = true;
  p.WantRunning = false;
  MA::setPrefs(r.b(), p);
  {
    MutexLock l(made[0]->mu);
    // Emptied so that finding the domain again proves a new delivery and not a leftover from the
    // install.
    made[0]->domains.clear();
  }
  MA::authReconfig(r.b());
  {
    MutexLock l(made[0]->mu);
    EXPECT_EQ(made[0]->domains, std::vector<std::string>{"a.example.com"});
  }
  // The factory is global and its lambda refers to the local made, so it must be removed before
  // this function returns.
  SetAppConnectorFactory(nullptr);
}

}  // namespace
}  // namespace hollin::ipnlocal
