// Policy, network and health changes, logout, exit nodes and advertised routes, on the shared
// fakes.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include "base/eventually.h"

#include "fixture.h"
#include "ipn/ipnlocal/appc_routes.h"
#include "ipn/ipnlocal/exit_node.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/netcheck/report.h"
#include "tools.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {

// Gives the tests a way to internals of the backend. The helpers that read a field back, and the
// one calling a Locked method, take b.mu themselves, so a test must not hold it when calling them.
struct backendOpsTestAccess {
  static void linkChange(LocalBackend& base, const netmon::ChangeDelta& d) {
    localBackendImpl& b = implOf(base);
    b.linkChange(d);
  }
  static bool refreshAutoExitNode(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.refreshAutoExitNode;
  }
  static void setNetInfo(LocalBackend& base, const vellcfg::NetInfo& ni) {
    localBackendImpl& b = implOf(base);
    b.setNetInfo(ni);
  }
  static void onHealthChange(LocalBackend& base, const health::Change& c) {
    localBackendImpl& b = implOf(base);
    b.onHealthChange(c);
  }
  static void setRand(LocalBackend& base, std::function<size_t(size_t)> r) {
    localBackendImpl& b = implOf(base);
    b.exitNodeRand = std::move(r);
  }
  static vellcfg::StableNodeID lastSuggested(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.lastSuggestedExitNode;
  }
  static void reconfigAppConnector(LocalBackend& base, const vellcfg::NodeView& self,
                                   const ipn::Prefs& p) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.reconfigAppConnectorLocked(self, p);
  }
  static Error storeRouteInfo(LocalBackend& base, const appctype::RouteInfo& ri) {
    localBackendImpl& b = implOf(base);
    return b.storeRouteInfo(ri);
  }
  static Error advertise(LocalBackend& base, const std::vector<netip::Prefix>& ps) {
    localBackendImpl& b = implOf(base);
    return b.AdvertiseRoute(ps);
  }
  static Error unadvertise(LocalBackend& base, const std::vector<netip::Prefix>& ps) {
    localBackendImpl& b = implOf(base);
    return b.UnadvertiseRoute(ps);
  }
  static void readvertise(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    b.readvertiseAppConnectorRoutes();
  }
};

namespace {

using ipnlocaltest::newTestBackend;
using ipnlocaltest::TestBackend;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using TA = LocalBackendTestAccess;
using OA = backendOpsTestAccess;

// Edits a copy of the current preferences and stores it through the profile manager, without going
// through EditPrefs. f runs with the backend's mutex held, so it should touch nothing but the
// Prefs it is given. A failed ASSERT here ends this helper and not the calling test.
void setPrefs(TestBackend& t, const std::function<void(ipn::Prefs&)>& f) {
  MutexLock l(TA::mu(*t.b));
  ipn::PrefsView cur = TA::pm(*t.b).CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur.AsStruct() : ipn::NewPrefs();
  f(p);
  ASSERT_FALSE(TA::pm(*t.b).SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {}));
}

std::vector<netip::Prefix> prefixes(const std::vector<std::string>& ss) {
  std::vector<netip::Prefix> out;
  for (const auto& s : ss) out.push_back(MustParsePrefix(s));
  return out;
}

// An invalid view and an absent route list both give an empty vector. The order is kept, so
// callers compare order too.
std::vector<std::string> routesOf(const ipn::PrefsView& p) {
  std::vector<std::string> out;
  if (p.Valid() && p.Deref().AdvertiseRoutes) {
    for (const auto& r : *p.Deref().AdvertiseRoutes) out.push_back(r.String());
  }
  return out;
}

// ---- system policy ----

TEST(SysPolicy, PreferenceOptions) {
  struct Case {
    const char* key;
    std::function<bool(const ipn::Prefs&)> get;
  };
  // AllowIncomingConnections is the inverted one: "always" must leave ShieldsUp false. The getters
  // hide this, so in each row true means "always".
  std::vector<Case> cases = {
      {"AllowIncomingConnections", [](const ipn::Prefs& p) { return !p.ShieldsUp; }},
      {"UnattendedMode", [](const ipn::Prefs& p) { return p.ForceDaemon; }},
      {"ExitNodeAllowLANAccess", [](const ipn::Prefs& p) { return p.ExitNodeAllowLANAccess; }},
      {"UseCorvaneDNSSettings", [](const ipn::Prefs& p) { return p.CorpDNS; }},
      {"UseCorvaneSubnets", [](const ipn::Prefs& p) { return p.RouteAll; }},
      {"CheckUpdates", [](const ipn::Prefs& p) { return p.AutoUpdate.Check; }},
      {"InstallUpdates", [](const ipn::Prefs& p) { return p.AutoUpdate.Apply.EqualBool(true); }},
      {"AdvertiseExitNode", [](const ipn::Prefs& p) { return p.AdvertisesExitNode(); }},
  };
  // One backend serves all the cases, so values set by earlier rows stay in force. The last check
  // of the test relies on this.
  auto t = newTestBackend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The first "always" may match the default, so "never" and the second "always" prove that the
    // value really moves. Ending on "always" also gives the user-decides step a true value to
    // keep.
    for (std::string v : {"always", "never", "always"}) {
      t->policy->Set(c.key, v);
      t->policy->Changed({c.key});
      EXPECT_EQ(c.get(*t->b->Prefs().AsStruct()), v == "always") << v;
    }
    // Leaving the choice to the user keeps the last value.
    t->policy->Set(c.key, "user-decides");
    t->policy->Changed({c.key});
    EXPECT_TRUE(c.get(*t->b->Prefs().AsStruct()));
  }
  EXPECT_EQ(t->b->Prefs().Deref().AutoUpdate.Apply.String(), "true");
}

TEST(SysPolicy, NothingConfiguredChangesNothing) {
  auto t = newTestBackend();
  int writes = t->store->TotalWrites();
  // Both keys are reported as changed although neither has a value, which must not cause a store
  // write.
  t->policy->Changed({"Hostname", "ExitNodeID"});
  EXPECT_EQ(t->store->TotalWrites(), writes);
  EXPECT_FALSE(t->logs.Has("syspolicy: changed profile prefs"));
}

TEST(SysPolicy, HostnameLoginURLAlwaysOn) {
  auto t = newTestBackend();
  setPrefs(*t, [](ipn::Prefs& p) { p.Hostname = "mine"; });
  // This literal value leaves the user's hostname alone, whereas an empty string, set further
  // down, clears it.
  t->policy->Set("Hostname", "HostnameDefaultValue");
  t->policy->Changed({"Hostname"});
  EXPECT_EQ(t->b->Prefs().Hostname(), "mine");
  t->policy->Set("Hostname", "fleet-7");
  t->policy->Changed({"Hostname"});
  EXPECT_EQ(t->b->Prefs().Hostname(), "fleet-7");
  t->policy->Set("Hostname", "");
  t->policy->Changed({"Hostname"});
  EXPECT_EQ(t->b->Prefs().Hostname(), "");
  t->policy->Delete("Hostname");

  t->policy->Set("LoginURL", "https://control.example.test");
  t->policy->Changed({"LoginURL"});
  EXPECT_EQ(t->b->Prefs().ControlURL(), "https://control.example.test");

  // Makes sure that WantRunning starts off, so the check below can only pass through the policy.
  ASSERT_FALSE(t->b->Prefs().WantRunning());
  t->policy->Set("AlwaysOn.Enabled", "true");
  t->policy->Changed({"AlwaysOn.Enabled"});
  EXPECT_TRUE(t->b->Prefs().WantRunning());
  EXPECT_TRUE(t->logs.Has("syspolicy: changed profile prefs"));
}

TEST(SysPolicy, ExitNode) {
  struct Case {
    const char* name;
    std::string curExit, curAuto, allowed;  // allowed "-": no list
    std::string policyID, policyIP;
    std::string wantExit, wantAuto, wantIP;
  };
  // Empty policy strings mean that the setting isn't configured. In the first two rows the current
  // node is stable2 and the policy is auto:any: with no list stable2 is kept, but with a list of
  // just stable3 it is refused, and the ID falls back to the "auto:any" placeholder. In the last
  // row the bad address leaves the ID as it was and still empties AutoExitNode.
  std::vector<Case> cases = {
      {"auto:any keeps an allowed current node", "stable2", "", "-", "auto:any", "", "stable2",
       "any", ""},
      {"auto:any replaces a node the list refuses", "stable2", "", "stable3", "auto:any", "",
       "auto:any", "any", ""},
      {"a concrete ID", "stable2", "", "-", "stable5", "", "stable5", "", ""},
      {"an address clears the ID", "stable2", "", "-", "", "100.64.0.9", "", "", "100.64.0.9"},
      {"an unparsable address only clears auto", "auto:any", "any", "-", "", "not-an-ip",
       "auto:any", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    setPrefs(*t, [&](ipn::Prefs& p) {
      p.ExitNodeID = vellcfg::StableNodeID(c.curExit);
      p.AutoExitNode = c.curAuto;
    });
    if (c.allowed != "-") t->policy->Set("AllowedSuggestedExitNodes", c.allowed);
    if (!c.policyID.empty()) t->policy->Set("ExitNodeID", c.policyID);
    if (!c.policyIP.empty()) t->policy->Set("ExitNodeIP", c.policyIP);
    // The settings are all in place before this one call, so the result shows how they combine and
    // not the order in which they arrived.
    t->policy->Changed({"ExitNodeID", "ExitNodeIP", "AllowedSuggestedExitNodes"});
    auto p = t->b->Prefs();
    EXPECT_EQ(p.ExitNodeID().String(), c.wantExit);
    EXPECT_EQ(p.AutoExitNode(), c.wantAuto);
    EXPECT_EQ(p.Deref().ExitNodeIP.IsValid() ? p.Deref().ExitNodeIP.String() : "", c.wantIP);
  }
}

TEST(SysPolicy, AllowList) {
  ipnlocaltest::FakePolicyClient pc;
  vellcfg::StableNodeID id("stable2");
  EXPECT_TRUE(isAllowedAutoExitNodeID(&pc, id));  // no list allows all
  // An empty ID is refused even when there is no list.
  EXPECT_FALSE(isAllowedAutoExitNodeID(&pc, vellcfg::StableNodeID()));
  pc.Set("AllowedSuggestedExitNodes", "");
  EXPECT_FALSE(isAllowedAutoExitNodeID(&pc, id));  // an empty list allows none
  // The result has three layers: no error, then a list that is configured, then that list being
  // empty. An unset policy would differ in the second layer.
  auto s = fillAllowedSuggestions(&pc);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->has_value());
  EXPECT_TRUE((*s)->empty());
  pc.Set("AllowedSuggestedExitNodes", "stable1,stable2");
  EXPECT_TRUE(isAllowedAutoExitNodeID(&pc, id));
}

// ---- network and health changes ----

netmon::ChangeDelta delta(bool major, bool pac) {
  auto st = std::make_shared<netmon::State>();
  st->HaveV4 = true;
  netmon::ChangeDelta d;
  d.New = st;
  // This flag is what the cases below call a major change.
  d.RebindLikelyRequired = major;
  d.HasPACOrProxyConfigChanged = pac;
  return d;
}

TEST(LinkChange, Cases) {
  struct Case {
    const char* name;
    bool major, pac, autoExit, lanExit;
    ipn::State state;
    bool wantRefresh;
    const char* wantLog;  // null: no linkChange line
    bool wantReconfig;
  };
  using S = ipn::State;
  // The same auto exit node preference appears with a minor and a major change, and only the major
  // one raises the refresh flag. The two LAN access rows differ just in state: both log the route
  // update, but only Running starts a reconfiguration. The PAC row reconfigures while still
  // Starting and without a major change.
  std::vector<Case> cases = {
      {"minor", false, false, true, true, S::Running, false, nullptr, false},
      {"major with auto exit node", true, false, true, false, S::Running, true, nullptr, false},
      {"major, LAN access, stopped", true, false, false, true, S::Stopped, false,
       "updating LAN routes", false},
      {"major, LAN access, running", true, false, false, true, S::Running, false,
       "updating LAN routes", true},
      {"PAC change", false, true, false, false, S::Starting, false, "PAC or proxyConfig changed",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    setPrefs(*t, [&](ipn::Prefs& p) {
      if (c.autoExit) p.AutoExitNode = "any";
      if (c.lanExit) {
        p.ExitNodeID = vellcfg::StableNodeID("stable2");
        p.ExitNodeAllowLANAccess = true;
      }
    });
    TA::setState(*t->b, c.state);
    // Building the backend and setting its state may already have started tasks, so the test looks
    // for growth over this count and not for a fixed number. A new task stands for a
    // reconfiguration.
    int64_t tasks = t->b->taskTracker().StartedTasks();
    // Construction's initial link change already logged its own line.
    int lines = t->logs.Count("linkChange: in state");
    // This message may have been logged before as well, so it too is counted from a baseline.
    int wanted = c.wantLog ? t->logs.Count(c.wantLog) : 0;
    OA::linkChange(*t->b, delta(c.major, c.pac));
    EXPECT_EQ(OA::refreshAutoExitNode(*t->b), c.wantRefresh);
    EXPECT_EQ(t->logs.Count("linkChange: in state") > lines, c.wantLog != nullptr);
    if (c.wantLog) {
      EXPECT_GT(t->logs.Count(c.wantLog), wanted);
    }
    EXPECT_EQ(t->b->taskTracker().StartedTasks() > tasks, c.wantReconfig);
  }
}

TEST(LinkChange, MajorChangeRefreshesAutoExitNodeOnceRelayIsUp) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  setPrefs(*t, [](ipn::Prefs& p) { p.AutoExitNode = "any"; });
  OA::linkChange(*t->b, delta(true, false));
  vellcfg::NetInfo ni;
  OA::setNetInfo(*t->b, ni);  // no relay connection yet: the flag waits
  EXPECT_TRUE(OA::refreshAutoExitNode(*t->b));
  // One relay connection is now reported, so the next setNetInfo may act on the waiting flag and
  // clear it.
  t->magic->derps = 1;
  OA::setNetInfo(*t->b, ni);
  EXPECT_FALSE(OA::refreshAutoExitNode(*t->b));
  // This test sets no network map, so there is no peer to choose and the ID ends as the
  // placeholder.
  EXPECT_EQ(t->b->Prefs().ExitNodeID().String(), "auto:any");
  int saves = t->store->TotalWrites();
  OA::setNetInfo(*t->b, ni);  // refreshed once only
  EXPECT_EQ(t->store->TotalWrites(), saves);
  auto calls = t->rec->Calls();
  // The client gets the network info on each of the three calls, whether or not the exit node was
  // refreshed.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cc.SetNetInfo"), 3);
}

TEST(Health, ChangeLogsAndNotifies) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  // Static, so that the pointer put in c.Warnable stays valid for as long as anything holds it.
  static health::Warnable w{.Code = "test-warnable"};
  health::Change c;
  c.WarnableChanged = true;
  c.Warnable = &w;
  auto us = std::make_shared<health::UnhealthyState>();
  us->Text = "it broke";
  c.UnhealthyState = us;
  // Guards healthNotes, which the notification callback changes while the test thread reads it.
  Mutex mu;
  int healthNotes = 0;
  auto cc = WithCancel(Background());
  Signal added;
  // Closes the signal that the test waits on below. The lambda holds its own copy of the Signal,
  // and closing that copy releases the wait on the original. Without the wait, the changes could
  // be sent before the watcher is there to see them.
  std::function<void()> fire = [added]() mutable { (void)added.Close(); };
  std::thread th([&] {
    t->b->WatchNotifications(cc.ctx, 0, fire, [&](const ipn::Notify& n) {
      MutexLock l(mu);
      if (!n.Health.str().empty()) ++healthNotes;
      return true;
    });
  });
  added.Wait();
  OA::onHealthChange(*t->b, c);
  // A null state means that the warnable is healthy again, which gives the "ok" line.
  c.UnhealthyState = nullptr;
  OA::onHealthChange(*t->b, c);
  EXPECT_TRUE(t->logs.Has("health(warnable=test-warnable): error: it broke"));
  EXPECT_TRUE(t->logs.Has("health(warnable=test-warnable): ok"));
  // Notifications arrive on another thread, so the count is polled and not read once.
  EXPECT_TRUE(Eventually([&] {
    MutexLock l(mu);
    return healthNotes >= 2;
  }));
  // The callback returns true each time and so never ends the watch itself. Without this cancel,
  // the join would hang.
  cc.cancel(Error());
  th.join();
  // The tracker's own changes after Start arrive over the bus too: at least ours.
  auto calls = t->rec->Calls();
  EXPECT_GE(std::count(calls.begin(), calls.end(), "cc.SetIPForwardingBroken"), 2);
}

// ---- logout ----

TEST(Logout, WithoutNodeKeyDoesNothing) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  // Drops the calls recorded during Start, so the count below covers Logout alone.
  t->rec->Clear();
  EXPECT_FALSE(t->b->Logout(Background(), ipnauth::Unrestricted()));
  auto calls = t->rec->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cc.Logout"), 0);
}

TEST(Logout, WithNodeKeyLogsOutAndDeletesProfile) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  ipn::ProfileID id;
  {
    // The inner block releases the mutex before Logout is called.
    MutexLock l(TA::mu(*t->b));
    ipn::Prefs p = ipn::NewPrefs();
    // Set to true so that the last check shows logout turning it off.
    p.WantRunning = true;
    persist::Persist ps;
    ps.PrivateNodeKey = key::NewNode();
    // A profile is kept only for a logged-in identity.
    ps.NodeID = vellcfg::StableNodeID("n1");
    ps.UserProfile.LoginName = "amy@example.com";
    p.Persist = Box<persist::Persist>(std::move(ps));
    auto& pm = TA::pm(*t->b);
    ASSERT_FALSE(pm.SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {}));
    id = pm.CurrentProfile().ID();
  }
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(t->b->Logout(Background(), ipnauth::Unrestricted()));
  auto calls = t->rec->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cc.Logout"), 1);
  // The old profile must be gone from both places: no longer current, and absent from the list.
  EXPECT_NE(t->b->CurrentProfile().ID(), id);
  for (const auto& p : t->b->ListProfiles()) EXPECT_NE(p.ID(), id);
  EXPECT_FALSE(t->b->Prefs().WantRunning());
}

// ---- exit-node suggestion ----

vellcfg::Node exitPeer(int id, int home, std::optional<std::pair<double, double>> at = {},
                       int64_t priority = 0) {
  auto n = testing::Node(id, "exit" + std::to_string(id) + ".example.net.",
                         {"100.64.0." + std::to_string(10 + id)}, {"0.0.0.0/0", "::/0"});
  // Zero stands for no home region, which moves the choice from latency to location.
  n.HomeDERP = vellcfg::DERPRegionID(home);
  n.Online = true;
  n.CapMap["suggest-exit-node"] = {};
  // Without coordinates the peer has no location, and the priority argument is then ignored.
  if (at) {
    auto hi = std::make_shared<vellcfg::Hostinfo>();
    vellcfg::Location loc;
    loc.Latitude = at->first;
    loc.Longitude = at->second;
    loc.Priority = priority;
    hi->Location = Box<vellcfg::Location>(loc);
    n.Hostinfo = vellcfg::HostinfoView(std::shared_ptr<const vellcfg::Hostinfo>(hi));
  }
  return n;
}

std::shared_ptr<netmap::NetworkMap> exitMap(std::vector<vellcfg::Node> peers) {
  auto nm = testing::Map(std::move(peers));
  auto dm = std::make_shared<vellcfg::DERPMap>();
  // Regions is empty until engaged, and the loop below dereferences it.
  dm->Regions.emplace();
  for (int r : {1, 2, 3}) {
    vellcfg::DERPRegion reg;
    reg.RegionID = vellcfg::DERPRegionID(r);
    // The three regions share one position, latitude 50 and longitude 10, so distances in the
    // tests are the same whichever region is preferred.
    reg.Latitude = 50;
    reg.Longitude = 10;
    (*dm->Regions)[vellcfg::DERPRegionID(r)] = reg;
  }
  nm->DERPMap = dm;
  return nm;
}

std::vector<vellcfg::NodeView> views(const netmap::NetworkMap& nm) {
  std::vector<vellcfg::NodeView> v;
  for (const auto& p : nm.Peers) v.emplace_back(p);
  return v;
}

TEST(Suggest, DERPCases) {
  // The fixed seed makes the random choices repeat from run to run with the same standard library.
  std::mt19937 gen(1);
  // Gives an index from 0 to n - 1. n must not be zero, as n - 1 would wrap round to the largest
  // size_t.
  RandIntN rnd = [&gen](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen); };
  auto run = [&](const netmap::NetworkMap& nm, std::optional<std::map<int, Duration>> lat,
                 std::string prev = "") {
    // The preferred region is 1 throughout. An absent latency map and an empty one are different
    // inputs, and both are used below.
    derpSuggestInputs in{1, std::move(lat), vellcfg::StableNodeID(prev), rnd};
    return suggestExitNodeUsingDERP(&nm, views(nm), in);
  };
  using std::chrono::milliseconds;

  auto none = exitMap({});
  auto r = run(*none, {});
  ASSERT_TRUE(r.ok());
  // Having no candidates is a success with an empty ID, not an error.
  EXPECT_TRUE(r->ID.empty());

  auto one = exitMap({exitPeer(2, 0)});
  // A lone candidate is chosen although it has neither a home region nor a location.
  EXPECT_EQ(run(*one, {})->ID.String(), "stable2");

  // Region 0 means that no preferred region is known, and this gives an error even with a single
  // candidate.
  derpSuggestInputs noPref{0, {}, {}, rnd};
  EXPECT_TRUE(Is(suggestExitNodeUsingDERP(one.get(), views(*one), noPref).err(), ErrNoPreferredDERP()));

  auto two = exitMap({exitPeer(2, 1), exitPeer(3, 2)});
  // Region 2 is faster, 20 ms against 30 ms, so its peer stable3 must win on each try. A choice
  // made at random would be unlikely to do so ten times.
  std::map<int, Duration> lat = {{1, milliseconds(30)}, {2, milliseconds(20)}};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run(*two, lat)->ID.String(), "stable3");
  std::set<std::string> seen;  // no latencies: a region at random
  for (int i = 0; i < 50; ++i) seen.insert(run(*two, std::map<int, Duration>{})->ID.String());
  EXPECT_EQ(seen.size(), 2u);

  auto group = exitMap({exitPeer(2, 1), exitPeer(3, 1), exitPeer(4, 1)});
  // The three peers share region 1, so latency can't separate them, and the previous suggestion
  // decides in place of a random pick.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(*group, lat, "stable3")->ID.String(), "stable3");

  // No home regions: the pool is within 100 km of the nearest, the highest priority wins.
  auto geo = exitMap({exitPeer(2, 0, {{50.0, 10.0}}, 1), exitPeer(3, 0, {{50.5, 10.0}}, 5),
                      exitPeer(4, 0, {{52.0, 10.0}}, 9), exitPeer(5, 0, {{50.1, 10.0}}, -1)});
  // From the region at 50.0 north, stable2 is 0 km away, stable5 about 11 km, stable3 about 56 km
  // and stable4 about 222 km. stable4 has the highest priority, 9, but lies outside the 100 km
  // pool. Of those left, stable3 has the highest, 5.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(*geo, {})->ID.String(), "stable3");
  // A located peer with negative priority doesn't win outright over a peer with no location. Both
  // must turn up within the 50 draws.
  auto negative = exitMap({exitPeer(2, 0, {{50.0, 10.0}}, -1), exitPeer(3, 0)});
  seen.clear();
  for (int i = 0; i < 50; ++i) seen.insert(run(*negative, {})->ID.String());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Suggest, TrafficSteering) {
  // stable2 and stable3 tie at priority 5, and stable4 trails with 3. Either of the tied peers is
  // accepted, but the choice must not depend on the order of the candidates, hence the second call
  // with the list reversed.
  auto nm = exitMap({exitPeer(2, 0, {{0, 0}}, 5), exitPeer(3, 0, {{0, 0}}, 5),
                     exitPeer(4, 0, {{0, 0}}, 3)});
  nm->AllCaps.insert("traffic-steering");
  ipnlocaltest::LogSink logs;
  auto a = suggestExitNodeUsingTrafficSteering(nm.get(), views(*nm), logs.logf());
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->ID.String() == "stable2" || a->ID.String() == "stable3");
  auto rev = views(*nm);
  std::reverse(rev.begin(), rev.end());
  EXPECT_EQ(suggestExitNodeUsingTrafficSteering(nm.get(), rev, logs.logf())->ID, a->ID);
  // The text stops before the number because either of the tied peers may be listed first.
  EXPECT_TRUE(logs.Has("netmap: traffic steering: exit node scores: 5:exit"));
  EXPECT_TRUE(logs.Has(", 3:exit4"));
}

TEST(Suggest, BackendRemembersAndAnnounces) {
  auto t = newTestBackend();
  auto rep = std::make_shared<netcheck::Report>();
  rep->PreferredDERP = 1;
  t->magic->report = rep;
  // Picks the first entry each time, so that the test doesn't depend on chance.
  OA::setRand(*t->b, [](size_t) { return size_t(0); });
  t->b->currentNode()->SetNetMap(exitMap({exitPeer(2, 1), exitPeer(3, 2)}));
  auto r = t->b->SuggestExitNode();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(OA::lastSuggested(*t->b), r->ID);
  EXPECT_TRUE(t->logs.Has("netmap: suggested exit node: exit"));
  // The allow-list narrows the candidates.
  t->policy->Set("AllowedSuggestedExitNodes", "stable3");
  // The policy change alone must update the remembered suggestion, as SuggestExitNode isn't called
  // again. With stable3 the only allowed peer, the result is fixed. The empty list below then
  // removes the suggestion altogether.
  t->policy->Changed({"AllowedSuggestedExitNodes"});
  EXPECT_EQ(OA::lastSuggested(*t->b).String(), "stable3");
  t->policy->Set("AllowedSuggestedExitNodes", "");
  t->policy->Changed({"AllowedSuggestedExitNodes"});
  EXPECT_TRUE(OA::lastSuggested(*t->b).empty());
}

TEST(Suggest, LongLatDistanceMatchesGeodesic) {
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import geographiclib'");
  struct P {
    double lat1, lon1, lat2, lon2;
  };
  // The pairs are one degree along the equator, two long city distances, two exactly opposite
  // points and two points about 156 m apart. Opposite and very close points are where rounding in
  // a great-circle formula shows most.
  std::vector<P> ps = {{0, 0, 0, 1},       {52.52, 13.40, 48.86, 2.35}, {-33.87, 151.21, 51.51, -0.13},
                       {89.9, 0, -89.9, 180}, {10, 10, 10.001, 10.001}};
  std::string in;
  for (const auto& p : ps) in += Sprintf("%v %v %v %v\n", p.lat1, p.lon1, p.lat2, p.lon2);
  // Geodesic(6371000,0) is a sphere of radius 6371 km with no flattening, so the reference matches
  // a spherical formula and not the real ellipsoid. The script prints one distance for each input
  // line, in the same order, which the reading loop depends on.
  auto [st, out] = testing::RunWithInput(
      "/usr/bin/python3 -c \"import sys\nfrom geographiclib.geodesic import Geodesic\ng=Geodesic(6371000,0)\n"
      "for l in sys.stdin:\n a=list(map(float,l.split()))\n print(repr(g.Inverse(*a)['s12']))\"",
      in);
  ASSERT_EQ(st, 0) << out;
  std::istringstream is(out);
  for (const auto& p : ps) {
    double want = 0;
    is >> want;
    // The tolerance is one metre, so a different earth radius would fail on the long pairs.
    EXPECT_NEAR(longLatDistance(p.lat1, p.lon1, p.lat2, p.lon2), want, 1.0);
  }
}

TEST(ExitNodeSwitch, RoundTrips) {
  auto t = newTestBackend();
  auto& actor = ipnauth::Unrestricted();
  // With neither an exit node nor a remembered one there is nothing to switch on, so the call
  // reports an error.
  auto r = t->b->SetUseExitNodeEnabled(actor, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(),
            "no exit node IP to enable & prior exit node IP was never resolved an a node");

  setPrefs(*t, [](ipn::Prefs& p) { p.ExitNodeID = vellcfg::StableNodeID("stable2"); });
  r = t->b->SetUseExitNodeEnabled(actor, false);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_TRUE(r->ExitNodeID().empty());
  // Switching off moves the ID into InternalExitNodePrior, which is where switching on finds it
  // again.
  EXPECT_EQ(r->InternalExitNodePrior().String(), "stable2");
  r = t->b->SetUseExitNodeEnabled(actor, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ExitNodeID().String(), "stable2");

  setPrefs(*t, [](ipn::Prefs& p) {
    p.ExitNodeID = vellcfg::StableNodeID("auto:any");
    p.AutoExitNode = "any";
  });
  r = t->b->SetUseExitNodeEnabled(actor, false);
  ASSERT_TRUE(r.ok());
  // The remembered value is the whole "auto:any" string. Switching on must derive AutoExitNode
  // "any" from it as well as restore the ID.
  EXPECT_EQ(r->InternalExitNodePrior().String(), "auto:any");
  EXPECT_TRUE(r->AutoExitNode().empty());
  r = t->b->SetUseExitNodeEnabled(actor, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AutoExitNode(), "any");
  EXPECT_EQ(r->ExitNodeID().String(), "auto:any");
}

TEST(ExitNodeIP, ResolvesWhenANodeOwnsIt) {
  auto t = newTestBackend();
  t->b->currentNode()->SetNetMap(exitMap({exitPeer(2, 1)}));
  ipn::MaskedPrefs mp;
  mp.ExitNodeIPSet = true;
  mp.Prefs.ExitNodeIP = MustParseAddr("100.64.0.99");  // nobody's
  auto r = t->b->EditPrefs(mp);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ExitNodeID().empty());
  // No peer in the map has this address, so the edit succeeds, and the address stays in the
  // preferences unresolved.
  EXPECT_EQ(r->Deref().ExitNodeIP, MustParseAddr("100.64.0.99"));
  // This is the address of peer 2, so the edit turns it into the ID stable2 and clears the
  // address. The two fields aren't both left set.
  mp.Prefs.ExitNodeIP = MustParseAddr("100.64.0.12");
  r = t->b->EditPrefs(mp);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ExitNodeID().String(), "stable2");
  EXPECT_FALSE(r->Deref().ExitNodeIP.IsValid());
}

// ---- advertised routes and the app connector ----

TEST(AdvertiseRoute, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> have, add;
    // Empty means that the routes stay as in have and that nothing is written to the store.
    std::vector<std::string> want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"host bits refuse the whole call", {}, {"10.1.0.0/16", "10.0.0.1/24"}, {},
       "route 10.0.0.1/24 has non-address bits set; expected 10.0.0.0/24"},
      {"never automatic",
       {},
       {"0.0.0.0/0", "::/0", "127.0.0.1/32", "224.1.2.3/32", "169.254.1.1/32", "fe80::1/128",
        "100.64.0.7/32", "fd7a:115c:a1e0::7/128", "255.255.255.255/32", "100.0.0.0/8"},
       {},
       ""},
      {"covered", {"10.0.0.0/8"}, {"10.1.2.3/32", "10.1.0.0/16"}, {"10.0.0.0/8"}, ""},
      {"a default route covers nothing", {"0.0.0.0/0"}, {"10.1.2.3/32"}, {"0.0.0.0/0", "10.1.2.3/32"}, ""},
      {"duplicates within one call", {}, {"192.0.2.1/32", "192.0.2.1/32", "192.0.2.0/24"},
       {"192.0.2.1/32", "192.0.2.0/24"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    setPrefs(*t, [&](ipn::Prefs& p) { p.AdvertiseRoutes = prefixes(c.have); });
    int writes = t->store->TotalWrites();
    Error err = OA::advertise(*t->b, prefixes(c.add));
    EXPECT_EQ(err ? err.Message() : "", c.err);
    std::vector<std::string> want = c.want.empty() ? c.have : c.want;
    EXPECT_EQ(routesOf(t->b->Prefs()), want);
    // Comparing the routes alone would miss a needless rewrite of the same preferences.
    if (c.want.empty()) {
      EXPECT_EQ(t->store->TotalWrites(), writes);
    }
  }
}

TEST(AdvertiseRoute, UnadvertiseEditsAnyway) {
  auto t = newTestBackend();
  setPrefs(*t, [](ipn::Prefs& p) { p.AdvertiseRoutes = prefixes({"10.0.0.0/8", "192.0.2.0/24"}); });
  EXPECT_FALSE(OA::unadvertise(*t->b, prefixes({"10.0.0.0/8"})));
  EXPECT_EQ(routesOf(t->b->Prefs()), std::vector<std::string>{"192.0.2.0/24"});
  int before = t->logs.Count("EditPrefs");
  // Withdrawing a route that isn't advertised is no error and leaves the list as it was.
  EXPECT_FALSE(OA::unadvertise(*t->b, prefixes({"198.51.100.0/24"})));
  EXPECT_GT(t->logs.Count("EditPrefs") + 1, before);
  EXPECT_EQ(routesOf(t->b->Prefs()), std::vector<std::string>{"192.0.2.0/24"});
}

TEST(RouteInfo, StoredPerProfileWithoutEmptyKeys) {
  auto t = newTestBackend();
  appctype::RouteInfo ri;
  ri.Control = prefixes({"192.0.2.0/24"});
  ri.Wildcards = {"*.example.com"};
  // Not logged in: no profile ID, nothing stored.
  ASSERT_TRUE(t->b->CurrentProfile().ID().empty());
  int writes = t->store->TotalWrites();
  // Storing without a profile reports success and writes nothing, and reading gives an empty
  // record. Once there is a profile, reading before the first store gives ErrStateNotExist
  // instead.
  EXPECT_FALSE(OA::storeRouteInfo(*t->b, ri));
  EXPECT_EQ(t->store->TotalWrites(), writes);
  auto empty = t->b->ReadRouteInfo();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Control.empty());

  setPrefs(*t, [](ipn::Prefs& p) {
    persist::Persist ps;
    ps.PrivateNodeKey = key::NewNode();
    // A profile is kept only for a logged-in identity.
    ps.NodeID = vellcfg::StableNodeID("n1");
    ps.UserProfile.LoginName = "amy@example.com";
    p.Persist = Box<persist::Persist>(std::move(ps));
  });
  // The record is stored beside the profile, under the profile's own key with this suffix.
  std::string key = t->b->CurrentProfile().Key() + "||_routeInfo";
  ASSERT_FALSE(t->b->CurrentProfile().ID().empty());
  EXPECT_TRUE(Is(t->b->ReadRouteInfo().err(), ipn::ErrStateNotExist()));
  EXPECT_FALSE(OA::storeRouteInfo(*t->b, ri));
  auto back = t->b->ReadRouteInfo();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Control, ri.Control);
  EXPECT_EQ(back->Wildcards, ri.Wildcards);

  HOLLIN_REQUIRE_TOOL("jq --version");
  auto raw = t->store->ReadState(key);
  ASSERT_TRUE(raw.ok());
  auto [st, out] = testing::RunWithInput("jq -c 'keys'", std::string(raw->begin(), raw->end()));
  EXPECT_EQ(st, 0);
  // Just the two fields filled in above may appear. The keys filter of jq sorts its output, so the
  // order says nothing about the stored text.
  EXPECT_EQ(out, "[\"Control\",\"Wildcards\"]\n");
}

// Records what the backend hands to a connector, so the tests can look at the last domains and
// routes and see whether it was cleared or closed.
class fakeConnector final : public AppConnector {
 public:
  explicit fakeConnector(AppConnectorConfig c) : cfg(std::move(c)) {}
  void UpdateDomainsAndRoutes(std::vector<std::string> d, std::vector<netip::Prefix> r) override {
    MutexLock l(mu);
    domains = std::move(d);
    routes = std::move(r);
    ++updates;
  }
  std::map<std::string, std::vector<netip::Addr>> DomainRoutes() override {
    // The IPv6 address carries a zone on purpose. An advertised route has none, so the backend
    // must drop "%eth0" when it builds the /128.
    return {{"a.example.com", {MustParseAddr("192.0.2.7"), MustParseAddr("2001:db8::7%eth0")}}};
  }
  Error ObserveDNSResponse(std::span<const uint8_t>) override { return {}; }
  Error ClearRoutes() override {
    cleared = true;
    return {};
  }
  bool ShouldStoreRoutes() override { return cfg.storeRoutes; }
  void Close() override { closed = true; }

  AppConnectorConfig cfg;
  Mutex mu;
  std::vector<std::string> domains;
  std::vector<netip::Prefix> routes;
  int updates = 0;
  std::atomic<bool> cleared{false}, closed{false};
};

// Installs a process-wide factory and keeps each connector it makes, so a test can still inspect
// one after the backend has let go of it. The lambda captures this, so the object must not be
// copied or moved.
struct connectorFactory {
  std::vector<std::shared_ptr<fakeConnector>> made;
  connectorFactory() {
    SetAppConnectorFactory([this](AppConnectorConfig c) {
      auto f = std::make_shared<fakeConnector>(std::move(c));
      made.push_back(f);
      return f;
    });
  }
  // Later tests must not reach the captured pointer once this object is gone, and
  // NoFactoryKeepsNone needs the factory to be absent.
  ~connectorFactory() { SetAppConnectorFactory(nullptr); }
};

vellcfg::NodeView connectorSelf(std::vector<std::string> tags, std::string caps) {
  auto n = testing::Node(1, "self.example.net.", {"100.64.0.1"});
  if (!tags.empty()) n.Tags = tags;
  vellcfg::CapValues vs;
  // An error here marks the test as failed but doesn't stop it, and the node is then returned with
  // whatever was decoded.
  auto parsed = json::Unmarshal(caps, vs);
  EXPECT_FALSE(parsed);
  n.CapMap[std::string(nodecap::AppConnectors)] = vs;
  return vellcfg::NodeView(std::make_shared<const vellcfg::Node>(std::move(n)));
}

TEST(AppConnector, RecordsByTagAndStar) {
  // Declared before the backend, so it is destroyed after it, and the factory stays valid for the
  // backend's whole life.
  connectorFactory f;
  auto t = newTestBackend();
  ipn::Prefs p = ipn::NewPrefs();
  p.AppConnector.Advertise = true;
  std::string caps =
      R"([{"name":"web","domains":["b.example.com","a.example.com"],"routes":["10.0.0.0/16","10.0.0.0/8"],"connectors":["tag:web"]},)"
      R"({"name":"all","domains":["a.example.com"],"routes":["10.0.0.0/8","10.0.0.0/16","10.0.0.0/8"],"connectors":["*"]}])";
  // The node has no tags, so only the "*" entry applies to it, and b.example.com from the tag:web
  // entry must not appear.
  OA::reconfigAppConnector(*t->b, connectorSelf({}, caps), p);
  ASSERT_EQ(f.made.size(), 1u);
  auto c = f.made[0];
  EXPECT_EQ(c->domains, std::vector<std::string>{"a.example.com"});
  std::vector<netip::Prefix> want = prefixes({"10.0.0.0/8", "10.0.0.0/16"});
  EXPECT_EQ(c->routes, want);  // sorted by address, then length; duplicates gone

  // With the tag both entries apply. They overlap in a.example.com and in both routes, so the
  // merged lists must come out sorted and without repeats.
  OA::reconfigAppConnector(*t->b, connectorSelf({"tag:web"}, caps), p);
  ASSERT_EQ(f.made.size(), 1u);  // same knob: kept
  EXPECT_EQ(c->domains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(c->routes, want);
  EXPECT_TRUE(t->b->OfferingAppConnector());

  // Learned addresses are advertised as single-address routes, zones dropped.
  OA::readvertise(*t->b);
  EXPECT_EQ(routesOf(t->b->Prefs()), (std::vector<std::string>{"192.0.2.7/32", "2001:db8::7/128"}));
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  // The edit sets AdvertiseRoutes to nothing, which is what makes the backend clear the
  // connector's learned routes.
  EXPECT_FALSE(t->b->MaybeClearAppConnector(mp));
  EXPECT_TRUE(c->cleared.load());

  p.AppConnector.Advertise = false;
  // Turning Advertise off must close the connector as well as drop it, which can be seen because f
  // still holds it.
  OA::reconfigAppConnector(*t->b, connectorSelf({}, caps), p);
  EXPECT_TRUE(c->closed.load());
  EXPECT_FALSE(t->b->OfferingAppConnector());
}

TEST(AppConnector, NoFactoryKeepsNone) {
  auto t = newTestBackend();
  ipn::Prefs p = ipn::NewPrefs();
  p.AppConnector.Advertise = true;
  // The preference asks for a connector, but no factory is installed. The backend logs this and
  // carries on without one.
  OA::reconfigAppConnector(*t->b, vellcfg::NodeView(), p);
  EXPECT_TRUE(t->logs.Has("[unexpected] no app connector"));
  EXPECT_FALSE(t->b->OfferingAppConnector());
}

}  // namespace
}  // namespace hollin::ipnlocal
