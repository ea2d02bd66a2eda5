// Building the backend, its wiring and the handlers that belong to construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "fixture.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "net/cvdial/cvdial.h"
#include "tools.h"
#include "wgengine/magicsock/magicsock_types.h"

namespace hollin::ipnlocal {
namespace {

using namespace std::chrono_literals;
using TA = LocalBackendTestAccess;

// Builds backends from test registries and checks what construction leaves behind: errors, bus
// clients, engine hooks, subscriptions, restored debug settings and pushed endpoints. Tests that
// need something in place before the constructor runs start from a bare registry and build later;
// the others take a finished backend. Further tests drive handlers wired up at construction, such
// as the repeat filter for key logs and the home relay update. The last one swaps in a static
// network monitor and a real dialer.
std::vector<std::string> busClientNames(const eventbus::Bus& bus) {
  std::vector<std::string> out;
  for (const auto& c : eventbus::Debugger(bus).Clients()) out.push_back(c.Name());
  return out;
}

TEST(Construction, DialerErrorsComeFirstAndLeaveNoBusClient) {
  {
    auto t = ipnlocaltest::newTestRegistry();
    // A second system is filled by hand so that exactly one dependency is wrong. Here the dialer
    // is absent; in the next block it is present but has no network monitor.
    auto sys2 = std::make_shared<cvd::System>();
    sys2->Set(t->bus);
    sys2->Set(std::shared_ptr<wgengine::Engine>(t->engine));
    sys2->Set(std::shared_ptr<ipn::StateStore>(t->store));
    auto r = LocalBackend::NewLocalBackend(Discard(), logid::PublicID(), sys2, 0, t->neighbours());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "dialer to NewLocalBackend must be set");
  }
  {
    auto t = ipnlocaltest::newTestRegistry();
    auto sys2 = std::make_shared<cvd::System>();
    sys2->Set(t->bus);
    sys2->Set(std::shared_ptr<wgengine::Engine>(t->engine));
    sys2->Set(std::shared_ptr<ipn::StateStore>(t->store));
    auto d = std::make_shared<cvdial::Dialer>();
    sys2->Set(d);
    // The client names are taken just before the failing call and compared after it, so a client
    // registered and left behind by the failed constructor would show up as an extra name.
    auto before = busClientNames(t->bus);
    auto r = LocalBackend::NewLocalBackend(Discard(), logid::PublicID(), sys2, 0, t->neighbours());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "dialer to NewLocalBackend must have a NetMon");
    EXPECT_EQ(busClientNames(t->bus), before);
    (void)d->Close();
  }
}

TEST(Construction, WiringOrder) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  std::vector<std::string> engineSets;
  for (const auto& c : t->rec->Calls()) {
    // Only calls that begin with engine.Set are kept, in call order. The comparison below is
    // therefore exact about order and repeats, including the second pair of filter calls.
    if (c.rfind("engine.Set", 0) == 0) engineSets.push_back(c);
  }
  EXPECT_EQ(engineSets, (std::vector<std::string>{
                            "engine.SetPeerByIPPacketFunc", "engine.SetPeerConfigFunc",
                            "engine.SetPeerForIPFunc", "engine.SetPeerSessionStateFunc",
                            "engine.SetNetLogSource", "engine.SetPeerPriorityMessageOnEstablishmentFunc",
                            "engine.SetWGPeerLookup", "engine.SetFilter", "engine.SetJailedFilter",
                            "engine.SetStatusCallback",
                            // The initial link change rebuilds the filter for the interface state.
                            "engine.SetFilter", "engine.SetJailedFilter"}));
  // The allow-nothing filter is in place before any map.
  EXPECT_TRUE(t->engine->GetFilter());
  // The hook must be installed before it can be called. No map has been set, so the address
  // belongs to nobody and the answer is port 0 with false.
  EXPECT_TRUE(t->tun->peerAPIPort);
  auto [port, ok] = t->tun->peerAPIPort(netip::MustParseAddr("100.64.0.1"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(port, 0);

  eventbus::Client mine;
  for (const auto& c : eventbus::Debugger(t->bus).Clients()) {
    if (c.Name() == "ipnlocal.LocalBackend") mine = c;
  }
  ASSERT_TRUE(mine);
  std::vector<std::string> subs;
  for (const auto& ty : eventbus::Debugger(t->bus).SubscribeTypes(mine)) subs.push_back(ty.String());
  // Both lists are sorted because the order of subscription does not matter. A missing, extra or
  // doubled subscription still makes them differ.
  std::sort(subs.begin(), subs.end());
  std::vector<std::string> want{
                      TypeName<vellcfg::ClientVersion>(), TypeName<controlclient::AutoUpdate>(),
                      TypeName<netmon::ChangeDelta>(), TypeName<health::Change>(),
                      TypeName<appctype::RouteUpdate>(), TypeName<appctype::RouteInfo>(),
                      TypeName<magicsock::HomeDERPChanged>()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(subs, want);
}

TEST(Construction, ComponentDebugRestoredOnlyWhenInTheFuture) {
  for (int64_t offset : {-60, 3600}) {
    SCOPED_TRACE(offset);
    auto t = ipnlocaltest::newTestRegistry();
    // The store holds an absolute time in Unix seconds: with the clock at N, the two runs store
    // N-60 and N+3600, and only the second is still ahead.
    int64_t until = t->clock()->Now().Unix() + offset;
    // The value has to be in the store before Build, since the constructor is what restores it.
    ASSERT_FALSE(ipn::PutStoreInt(*t->store, "_debug_magicsock_until", until));
    ipnlocaltest::Build(*t);
    ASSERT_TRUE(t->b) << t->err.Message();
    if (offset > 0) {
      EXPECT_EQ(t->magic->debugLogging.load(), 1);
      EXPECT_EQ(t->b->GetComponentDebugLogging("magicsock").Unix(), until);
    } else {
      EXPECT_EQ(t->magic->debugLogging.load(), -1);
      EXPECT_TRUE(t->b->GetComponentDebugLogging("magicsock").IsZero());
    }
  }
}

TEST(Construction, LogOnChangeFilter) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  Logf kl = TA::keyLogf(*t->b);
  // An identical line is held back for 300 seconds after it was last let through. The first call
  // logs and the second, at the same instant, does not.
  kl("peer keys: %s", "[abcde]");
  kl("peer keys: %s", "[abcde]");
  EXPECT_EQ(t->logs.Count("peer keys: [abcde]"), 1);
  t->fakeClock->Advance(299s);
  kl("peer keys: %s", "[abcde]");
  EXPECT_EQ(t->logs.Count("peer keys: [abcde]"), 1);
  // This makes 300 seconds since the logged line, so it passes. The attempt at 299 seconds did not
  // restart the wait, or this one, a second later, would be dropped too.
  t->fakeClock->Advance(1s);
  kl("peer keys: %s", "[abcde]");
  EXPECT_EQ(t->logs.Count("peer keys: [abcde]"), 2);
  // The filter goes by the text of the line, so different keys are logged at once with no time
  // passing.
  kl("peer keys: %s", "[fghij]");
  EXPECT_EQ(t->logs.Count("peer keys: [fghij]"), 1);
}

TEST(Construction, HomeRelayCompareAndSwap) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  auto nm = testing::Map({});
  auto dm = std::make_shared<vellcfg::DERPMap>();
  // The region map is optional and must be created before it is indexed. Regions 1 and 2 exist,
  // while 3 is left out for the first case.
  dm->Regions.emplace();
  (*dm->Regions)[vellcfg::DERPRegionID(1)] = vellcfg::DERPRegion{};
  (*dm->Regions)[vellcfg::DERPRegionID(2)] = vellcfg::DERPRegion{};
  nm->DERPMap = dm;
  auto nb = t->b->currentNode();
  nb->SetNetMap(nm);
  nb->homeDERP().store(1);
  struct Case {
    const char* name;
    int64_t oldR, newR, want;
  };
  // The cases share one home value, so their order matters: the first two leave it at 1, and the
  // swap needs that 1 as its old region to move to 2.
  for (const Case& c : std::vector<Case>{{"new region not in the map", 1, 3, 1},
                                        {"old region does not hold", 2, 1, 1},
                                        {"swap", 1, 2, 2}}) {
    SCOPED_TRACE(c.name);
    TA::homeDERPUpdate(*t->b, c.oldR, c.newR);
    EXPECT_EQ(nb->homeDERP().load(), c.want);
  }
}

TEST(Construction, ConfigFileAndStaticEndpoints) {
  {
    auto t = ipnlocaltest::newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    // With no configuration file the reload is no error; it succeeds with false, meaning nothing
    // was loaded.
    auto r = t->b->ReloadConfig();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  struct Case {
    const char* name;
    std::vector<std::string> initial;
    std::optional<std::vector<std::string>> next;  // applied with setConfigLocked
    size_t wantPushes;
  };
  for (const Case& c : std::vector<Case>{{"empty list at start pushes nothing", {}, std::nullopt, 0},
                                        {"a list at start is pushed", {"192.0.2.1:41641"}, std::nullopt, 1},
                                        {"same list again is not pushed", {"192.0.2.1:41641"},
                                         std::vector<std::string>{"192.0.2.1:41641"}, 1},
                                        {"a changed list is pushed", {"192.0.2.1:41641"},
                                         std::vector<std::string>{"192.0.2.2:41641"}, 2}}) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<conffile::Config>();
    cfg->Parsed.Version = "alpha0";
    for (const auto& s : c.initial) cfg->Parsed.StaticEndpoints.push_back(netip::MustParseAddrPort(s));
    ipnlocaltest::TestBackendOptions o;
    o.initialConfig = cfg;
    auto t = ipnlocaltest::newTestBackend(o);
    ASSERT_TRUE(t->b) << t->err.Message();
    if (c.next) {
      // The second configuration is a copy, so the object the backend was built with keeps its old
      // list and the change can be noticed.
      auto cfg2 = std::make_shared<conffile::Config>(*cfg);
      cfg2->Parsed.StaticEndpoints.clear();
      for (const auto& s : *c.next) cfg2->Parsed.StaticEndpoints.push_back(netip::MustParseAddrPort(s));
      ASSERT_FALSE(TA::setConfig(*t->b, cfg2));
    }
    EXPECT_EQ(t->magic->StaticEndpoints().size(), c.wantPushes);
  }
}

TEST(Construction, UserMetricsPassPromtool) {
  HOLLIN_REQUIRE_TOOL("promtool --version");
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  std::string text;
  t->sys->UserMetricsRegistry().WritePrometheus(text);
  // The names are looked up separately because promtool judges the form of the text and would not
  // miss an absent metric.
  for (const char* name : {"corvaned_advertised_routes", "corvaned_approved_routes",
                           "corvaned_serve_inbound_bytes_total", "corvaned_serve_outbound_bytes_total"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
  auto [st, out] = testing::RunWithInput("promtool check metrics", text);
  EXPECT_EQ(st, 0) << out << "\n" << text;
}

}  // namespace
}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {
namespace {

TEST(Construction, OnTheStaticMonitorAndTheRealDialer) {
  auto t = ipnlocaltest::newTestRegistry();
  auto mon = netmon::Monitor::NewStatic();
  auto sys2 = std::make_shared<cvd::System>();
  sys2->Set(t->bus);
  sys2->Set(std::shared_ptr<wgengine::Engine>(t->engine));
  sys2->Set(std::shared_ptr<ipn::StateStore>(t->store));
  auto d = std::make_shared<cvdial::Dialer>();
  // The dialer gets a plain pointer and does not own the monitor, so the monitor must stay alive
  // until the dialer is closed.
  d->SetNetMon(mon.get());
  sys2->Set(d);
  {
    // The inner scope shuts the backend down and drops the result before the dialer and then the
    // monitor are closed, so neither goes away under a running backend.
    auto r = LocalBackend::NewLocalBackend(Discard(), logid::PublicID(), sys2, LoginFlagOSNeutralProfiles,
                                           t->neighbours());
    ASSERT_TRUE(r.ok()) << r.err().Message();
    // Nobody has logged in and the store was given no profile, so the new backend is still in its
    // initial state.
    EXPECT_EQ((*r)->State(), ipn::State::NoState);
    (*r)->Shutdown();
  }
  (void)d->Close();
  (void)mon->Close();
}

}  // namespace
}  // namespace hollin::ipnlocal
