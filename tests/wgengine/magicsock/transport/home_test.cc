#include <algorithm>

#include "transport.h"

namespace hollin::magicsock::testing {
namespace {

using std::chrono::seconds;

NetReport prefer(int region) {
  NetReport r;
  r.PreferredDERP = region;
  return r;
}

struct counters {
  int64_t change = CatalogueCounter("derp_home_change")->Value();
  int64_t noControl = CatalogueCounter("derp_home_no_change_no_control")->Value();
  int64_t fallback = CatalogueCounter("derp_home_fallback")->Value();
  std::array<int64_t, 3> delta() const {
    return {CatalogueCounter("derp_home_change")->Value() - change,
            CatalogueCounter("derp_home_no_change_no_control")->Value() - noControl,
            CatalogueCounter("derp_home_fallback")->Value() - fallback};
  }
};

// A socket with a real health tracker, whose map-poll fact the cases set.
struct homeFixture {
  homeFixture() {
    bus = eventbus::New();
    Transport::Config cfg;
    cfg.health = health::NewTracker(bus, &hclock);
    tracker = cfg.health;
    t = std::make_unique<Transport>(cfg);
    watcher = t->bus.Client("home-watcher");
    sub = eventbus::SubscribeFunc<HomeDERPChanged>(watcher, [this](const HomeDERPChanged& e) {
      MutexLock l(mu);
      events.push_back({e.Old, e.New});
    });
    t->Start({1, 2, 3});
  }
  ~homeFixture() {
    sub.Close();
    watcher.Close();
    t.reset();
    bus.Close();
  }
  int home() {
    MutexLock l(t->conn->mu);
    return t->conn->myDerp;
  }
  std::vector<std::pair<int64_t, int64_t>> Events() {
    MutexLock l(mu);
    return events;
  }

  FakeClock hclock;
  eventbus::Bus bus;
  health::Tracker tracker;
  std::unique_ptr<Transport> t;
  eventbus::Client watcher;
  eventbus::SubscriberFunc<HomeDERPChanged> sub;
  Mutex mu;
  std::vector<std::pair<int64_t, int64_t>> events HOLLIN_GUARDED_BY(mu);
};

TEST(Home, AdoptingReports) {
  homeFixture f;
  Conn& c = *f.t->conn;
  counters k;
  // Without contact and without a home, the report's region is taken.
  EXPECT_EQ(c.maybeSetNearestDERP(prefer(2), false), 2);
  EXPECT_EQ(f.t->logs.Count("magicsock: home DERP changing from derp-0 [0ms] to derp-2 [0ms] (forced=false)"), 1);
  EXPECT_EQ(f.t->logs.Count("magicsock: home is now derp-2 (r2)"), 1);
  EXPECT_EQ(k.delta(), (std::array<int64_t, 3>{0, 0, 0})) << "0 to a region is no change";
  // Without contact and with a home, the home stays unless forced.
  EXPECT_EQ(c.maybeSetNearestDERP(prefer(3), false), 2);
  EXPECT_EQ(k.delta(), (std::array<int64_t, 3>{0, 1, 0}));
  EXPECT_EQ(c.maybeSetNearestDERP(prefer(3), true), 3);
  EXPECT_EQ(k.delta(), (std::array<int64_t, 3>{1, 1, 0}));
  // In contact: no preference keeps the home, counting nothing.
  f.tracker.GotStreamedMapResponse();
  EXPECT_EQ(c.maybeSetNearestDERP(prefer(0), false), 3);
  EXPECT_EQ(c.maybeSetNearestDERP(prefer(3), false), 3);
  EXPECT_EQ(k.delta(), (std::array<int64_t, 3>{1, 1, 0}));
  ASSERT_TRUE(Eventually([&] { return f.Events().size() == 2; }));
  EXPECT_EQ(f.Events(), (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {2, 3}}));
  EXPECT_NE(f.t->registry.String().find("corvaned_home_derp_region_id: 3"), std::string::npos);
  // The connections learn which one is home.
  ASSERT_TRUE(Eventually([&] {
    auto c2 = f.t->ClientOf(2), c3 = f.t->ClientOf(3);
    return c2 && c3 && c2->preferred.load() == 0 && c3->preferred.load() == 1;
  }));

  // Homeless: no home, no home connection, and nothing announces the old one. The tracker,
  // told that home 3 is down, warns until the home is cleared.
  f.tracker.SetIPNState("Running", true);
  ASSERT_TRUE(Eventually([&] { return f.t->logs.Count("magicsock: derp-3 connected") == 1; }));
  f.tracker.SetDERPRegionConnectedState(vellcfg::DERPRegionID(3), false);
  EXPECT_TRUE(f.tracker.IsUnhealthy(health::NoDERPConnectionWarnable()));
  c.SetHomeless(true);
  EXPECT_EQ(f.home(), 0);
  EXPECT_FALSE(f.tracker.IsUnhealthy(health::NoDERPConnectionWarnable())) << "the tracker still has home 3";
  EXPECT_FALSE(f.tracker.IsUnhealthy(health::NoDERPHomeWarnable())) << "a homeless node is not warned";
  EXPECT_EQ(f.t->CloseReasons().back(), "set-homeless");
  EXPECT_NE(f.t->registry.String().find("corvaned_home_derp_region_id: 0"), std::string::npos);
  EXPECT_EQ(c.maybeSetNearestDERP(prefer(1), false), 0);
  EXPECT_EQ(f.home(), 0);
}

TEST(Home, FallbackIsFixedPerSocket) {
  std::vector<int> picks;
  for (int i = 0; i < 2; i++) {
    homeFixture f;
    counters k;
    const int first = f.t->conn->maybeSetNearestDERP(prefer(0), false);
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 3);
    EXPECT_EQ(k.delta()[2], 1);
    // The same socket draws the same region again.
    {
      MutexLock l(f.t->conn->mu);
      f.t->conn->myDerp = 0;
      EXPECT_EQ(f.t->conn->pickDERPFallback(), first);
    }
    picks.push_back(first);
  }
  homeFixture one;
  one.t->conn->SetDERPMap(relayMap({5}), false);
  EXPECT_EQ(one.t->conn->maybeSetNearestDERP(prefer(0), false), 5);
}

TEST(Home, WithoutAMapThereIsNoHome) {
  Transport t;
  ASSERT_FALSE(t.conn->SetPrivateKey(PrivKey(3)));
  EXPECT_EQ(t.conn->maybeSetNearestDERP(prefer(1), false), 0);
  MutexLock l(t.conn->mu);
  EXPECT_EQ(t.conn->myDerp, 0);
}

// ---- the refresh ----

// The debug switch: its three refusals, then a move to another region that the backend hears
// of without a report.
TEST(Home, DebugPickNewDERP) {
  {
    Transport t;
    EXPECT_EQ(t.conn->DebugPickNewDERP().Message(), "no derpmap");
    t.Start({1});
    EXPECT_EQ(t.conn->DebugPickNewDERP().Message(), "no netinfo");
    vellcfg::NetInfo ni;
    t.conn->callNetInfoCallback(ni);
    ASSERT_TRUE(t.conn->setNearestDERP(1));
    EXPECT_EQ(t.conn->DebugPickNewDERP().Message(), "too few regions");
  }
  homeFixture f;
  Conn& c = *f.t->conn;
  Mutex mu;
  std::vector<int> heard;
  c.SetNetInfoCallback([&](const vellcfg::NetInfo& ni) {
    MutexLock l(mu);
    heard.push_back(int(ni.PreferredDERP.Int()));
  });
  vellcfg::NetInfo ni;
  ni.WorkingUDP.Set(true);
  c.callNetInfoCallback(ni);
  ASSERT_EQ(c.maybeSetNearestDERP(prefer(2), true), 2);
  ASSERT_FALSE(c.DebugPickNewDERP());
  ASSERT_TRUE(Eventually([&] { return f.home() != 2 && f.home() != 0; }));
  const int now = f.home();
  EXPECT_EQ(f.t->logs.Count(Sprintf("magicsock: [debug] switching derp home to random %d (r%d)", now, now)), 1);
  // A report afterwards may move the home back and say so: the move was heard at some point.
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(mu);
    return std::find(heard.begin(), heard.end(), now) != heard.end();
  }));
  // Only the report's path announces a home change.
  ASSERT_TRUE(Eventually([&] { return !f.Events().empty(); }));
  EXPECT_EQ(f.Events(), (std::vector<std::pair<int64_t, int64_t>>{{0, 2}}));
}

// What a report carries into NetInfo: per-family latency, the optional facts as they were measured
// (an unmeasured mapping stays unset), and the report's latency in the home-change line.
TEST(Refresh, NetInfoCarriesTheWholeReport) {
  Transport t;
  Mutex mu;
  std::vector<vellcfg::NetInfo> got;
  t.conn->SetNetInfoCallback([&](const vellcfg::NetInfo& ni) {
    MutexLock l(mu);
    got.push_back(ni);
  });
  NetReport r = prefer(2);
  r.UDP = r.IPv4 = r.OSHasIPv6 = r.ICMPv4 = true;
  r.UPnP.Set(false);
  r.PMP.Set(true);
  r.RegionLatency = {{1, std::chrono::milliseconds(20)}, {2, std::chrono::milliseconds(7)}};
  r.RegionV4Latency = {{1, std::chrono::milliseconds(20)}};
  r.RegionV6Latency = {{2, std::chrono::milliseconds(7)}};
  t.nc.SetReport(r);
  t.nc.FailReports(Error());
  t.Start({1, 2});
  t.conn->ReSTUN("test");
  ASSERT_TRUE(Eventually([&] {
    MutexLock l(mu);
    return !got.empty();
  }));
  vellcfg::NetInfo ni;
  {
    MutexLock l(mu);
    ni = got.back();
  }
  EXPECT_EQ(ni.DERPLatency, (std::map<std::string, double>{{"1-v4", 0.02}, {"2-v6", 0.007}}));
  EXPECT_EQ(ni.MappingVariesByDestIP.String(), "");
  EXPECT_EQ(ni.UPnP.String(), "false");
  EXPECT_EQ(ni.PMP.String(), "true");
  EXPECT_EQ(ni.PCP.String(), "");
  EXPECT_EQ(ni.OSHasIPv6.String(), "true");
  EXPECT_EQ(ni.WorkingICMPv4.String(), "true");
  EXPECT_EQ(ni.WorkingIPv6.String(), "false");
  EXPECT_EQ(ni.WorkingUDP.String(), "true");
  EXPECT_EQ(ni.PreferredDERP, vellcfg::DERPRegionID(2));
  EXPECT_EQ(t.logs.Count("magicsock: home DERP changing from derp-0 [0ms] to derp-2 [7ms] (forced=false)"), 1);
}

TEST(Refresh, RequestsWhileRunningCollapseIntoOne) {
  Transport t;
  t.Start({1});
  // Let the first refresh (from the key) finish, then hold the next one inside its report.
  ASSERT_TRUE(Eventually([&] {
    auto r = t.ReSTUNs();
    return std::count(r.begin(), r.end(), "set-private-key") == 1 && !t.conn->endpointsUpdateActive();
  }));
  Signal gate;
  t.nc.SetGate(gate);
  const int before = t.nc.Reports();
  t.conn->ReSTUN("A");
  ASSERT_TRUE(Eventually([&] { return t.nc.Reports() == before + 1; }));
  t.conn->ReSTUN("B");
  t.conn->ReSTUN("A");
  {
    MutexLock l(t.conn->mu);
    EXPECT_EQ(t.conn->wantEndpointsUpdate, "A");
  }
  gate.Close();
  ASSERT_TRUE(Eventually([&] { return t.nc.Reports() == before + 2; }));
  ASSERT_TRUE(Eventually([&] { return !t.conn->endpointsUpdateActive(); }));
  (void)t.conn->Close();
  EXPECT_EQ(t.nc.Reports(), before + 2);
}

TEST(Refresh, NetInfoGoesOutOnlyWhenItChanges) {
  Transport t;
  Mutex mu;
  std::vector<vellcfg::NetInfo> got;
  auto cb = [&](const vellcfg::NetInfo& ni) {
    MutexLock l(mu);
    got.push_back(ni);
  };
  t.conn->SetNetInfoCallback(cb);
  NetReport r = prefer(1);
  r.RegionLatency[1] = std::chrono::milliseconds(20);
  t.nc.SetReport(r);
  t.nc.FailReports(Error());
  t.Start({1});
  t.conn->ReSTUN("first");
  auto count = [&] {
    MutexLock l(mu);
    return got.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  {
    MutexLock l(mu);
    EXPECT_EQ(got[0].PreferredDERP, vellcfg::DERPRegionID(1));
  }
  // Only the latency changed: nothing is handed out.
  r.RegionLatency[1] = std::chrono::milliseconds(30);
  t.nc.SetReport(r);
  const int reports = t.nc.Reports();
  t.conn->ReSTUN("latency");
  ASSERT_TRUE(Eventually([&] { return t.nc.Reports() > reports && !t.conn->endpointsUpdateActive(); }));
  // A callback set now hears the last NetInfo at once, on the caller's thread.
  int immediate = 0;
  t.conn->SetNetInfoCallback([&](const vellcfg::NetInfo&) { immediate++; });
  EXPECT_EQ(immediate, 1);
  EXPECT_EQ(count(), 1u);
  // A new control client: the unchanged NetInfo goes out again, home relay included.
  t.conn->SetNetInfoCallback(cb);
  t.conn->ResetNetInfoLast();
  t.conn->ReSTUN("relogin");
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  MutexLock l(mu);
  EXPECT_EQ(got[2].PreferredDERP, vellcfg::DERPRegionID(1));
}

TEST(Refresh, EndpointsFromAReport) {
  Transport t;
  std::vector<std::vector<netip::AddrPort>> seen;
  Mutex mu;
  NetReport r = prefer(1);
  r.GlobalV4 = netip::MustParseAddrPort("198.51.100.7:41641");
  r.GlobalV6 = netip::MustParseAddrPort("[2001:db8::7]:41641");
  r.MappingVariesByDestIP.Set(true);
  t.nc.SetReport(r);
  t.nc.FailReports(Error());
  t.conn->SetPreferredPort(5555);
  t.conn->SetStaticEndpoints({netip::MustParseAddrPort("203.0.113.1:7")});
  t.conn->SetDERPMap(relayMap({1}), false);
  auto eps = t.conn->determineEndpoints(Background());
  ASSERT_TRUE(eps.ok());
  std::vector<std::pair<std::string, vellcfg::EndpointType>> got;
  for (const auto& e : *eps) got.emplace_back(e.Addr.String(), e.Type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, vellcfg::EndpointType>>{
                     {"198.51.100.7:41641", vellcfg::EndpointType::STUN},
                     {"[2001:db8::7]:41641", vellcfg::EndpointType::STUN},
                     {"198.51.100.7:5555", vellcfg::EndpointType::STUN4LocalPort},
                     {"203.0.113.1:7", vellcfg::EndpointType::ExplicitConf},
                 }));
  // A list equal as a set is not reported again; another one is.
  ASSERT_TRUE(Eventually([&] { return !t.conn->endpointsUpdateActive(); }));
  (void)t.conn->setEndpoints(*eps);
  std::vector<vellcfg::Endpoint> shuffled(eps->rbegin(), eps->rend());
  EXPECT_FALSE(t.conn->setEndpoints(shuffled));
  shuffled.pop_back();
  EXPECT_TRUE(t.conn->setEndpoints(shuffled));
}

TEST(Refresh, PeriodicReSTUNStopsWhenIdle) {
  for (bool force : {false, true}) {
    controlknobs::Knobs knobs;
    knobs.ForceBackgroundSTUN.store(force);
    Transport::Config cfg;
    cfg.knobs = &knobs;
    cfg.idle = [] { return seconds(46); };
    Transport t(cfg);
    t.Start({1});
    t.conn->UpsertPeer(Node(1, 1, 1));
    const int before = t.nc.Reports();
    t.conn->ReSTUN("go");
    ASSERT_TRUE(Eventually([&] { return t.nc.Reports() > before && !t.conn->endpointsUpdateActive(); }));
    MutexLock l(t.conn->mu);
    EXPECT_EQ(t.conn->periodicReSTUNTimer.has_value(), force);
  }
}

}  // namespace
}  // namespace hollin::magicsock::testing
