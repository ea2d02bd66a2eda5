// The backend's state machine and its start, on the shared fakes.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixture.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store.h"
#include "types/key/node.h"

namespace hollin::ipnlocal {
namespace {

using ipn::State;
using ipnlocaltest::newTestBackend;
using ipnlocaltest::TestBackend;
using TA = LocalBackendTestAccess;

// Preferences as a logged-in node has them.
ipn::Prefs loggedInPrefs(bool wantRunning) {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = wantRunning;
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.LoginName = "a@example.com";
  ps.UserProfile.ID = vellcfg::UserID(7);
  p.Persist = Box<persist::Persist>(std::move(ps));
  return p;
}

void setPrefs(TestBackend& t, const ipn::Prefs& p) {
  MutexLock l(TA::mu(*t.b));
  ASSERT_FALSE(TA::pm(*t.b).SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {}));
}

void setMap(TestBackend& t, bool machineAuthorized) {
  auto self = testing::Node(1, "self.example.net.", {"100.64.0.1"});
  self.MachineAuthorized = machineAuthorized;
  t.b->currentNode()->SetNetMap(testing::Map({testing::Node(2, "peer.example.net.", {"100.64.0.2"})}, self));
}

TEST(StateMachine, NextState) {
  struct Case {
    const char* name;
    std::optional<ipn::Prefs> prefs;  // none: the defaults of a new profile
    int map;                          // 0 none, 1 unauthorized, 2 authorized
    State cur;
    bool blocked = false, keyExpired = false, storeUnhealthy = false;
    int numLive = 0, liveDERPs = 0;
    State want;
  };
  ipn::Prefs stopped = loggedInPrefs(false);
  ipn::Prefs running = loggedInPrefs(true);
  ipn::Prefs loggedOutStopped = loggedInPrefs(false);
  loggedOutStopped.LoggedOut = true;
  std::vector<Case> cases = {
      {"unhealthy store wins", running, 2, State::Running, false, false, true, 1, 0, State::NoState},
      {"stopped with key, no map", stopped, 0, State::NoState, false, false, false, 0, 0, State::Stopped},
      {"stopped and logged out", loggedOutStopped, 0, State::NoState, false, false, false, 0, 0,
       State::NeedsLogin},
      {"blocked skips stopped", stopped, 0, State::NoState, true, false, false, 0, 0, State::NoState},
      {"new profile needs login", std::nullopt, 0, State::NoState, false, false, false, 0, 0,
       State::NeedsLogin},
      {"no map keeps NoState", running, 0, State::NoState, false, false, false, 0, 0, State::NoState},
      {"no map: stopped becomes starting", running, 0, State::Stopped, false, false, false, 0, 0,
       State::Starting},
      {"no map keeps running", running, 0, State::Running, false, false, false, 0, 0, State::Running},
      {"no map keeps machine auth", running, 0, State::NeedsMachineAuth, false, false, false, 0, 0,
       State::NeedsMachineAuth},
      {"map, not wanted", stopped, 2, State::Running, true, false, false, 0, 0, State::Stopped},
      {"key expired", running, 2, State::Running, false, true, false, 0, 0, State::NeedsLogin},
      {"not authorized", running, 1, State::Starting, false, false, false, 0, 0,
       State::NeedsMachineAuth},
      {"authorized after machine auth", running, 2, State::NeedsMachineAuth, false, false, false, 1,
       0, State::Starting},
      {"starting without live peers", running, 2, State::Starting, false, false, false, 0, 0,
       State::Starting},
      {"starting with a live peer", running, 2, State::Starting, false, false, false, 1, 0,
       State::Running},
      {"starting with a live relay", running, 2, State::Starting, false, false, false, 0, 1,
       State::Running},
      {"running stays", running, 2, State::Running, false, false, false, 0, 0, State::Running},
      {"otherwise starting", running, 2, State::Stopped, false, false, false, 0, 0, State::Starting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    if (c.prefs) setPrefs(*t, *c.prefs);
    if (c.map) setMap(*t, c.map == 2);
    TA::setState(*t->b, c.cur);
    TA::setBlocked(*t->b, c.blocked);
    TA::setKeyExpired(*t->b, c.keyExpired);
    if (c.storeUnhealthy) t->b->HealthTracker().SetUnhealthy(ipn::StateStoreHealthWarnable());
    ipn::EngineStatus es;
    es.NumLive = c.numLive;
    es.LiveDERPs = c.liveDERPs;
    TA::setEngineStatus(*t->b, es);
    EXPECT_EQ(TA::nextState(*t->b), c.want);
  }
}

TEST(StateMachine, EnterStateDownAndReentry) {
  auto t = newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  TA::setState(*t->b, State::Running);
  t->rec->Clear();
  TA::enterState(*t->b, State::Stopped);
  auto rcs = t->engine->Reconfigs();
  ASSERT_EQ(rcs.size(), 1u);
  EXPECT_TRUE(rcs[0].wg.PrivateKey.IsZero());
  EXPECT_TRUE(rcs[0].wg.Addresses.empty());
  EXPECT_EQ(rcs[0].router, router::Config{});
  ASSERT_TRUE(rcs[0].dns);
  EXPECT_EQ(*rcs[0].dns, dns::Config{});
  EXPECT_TRUE(t->logs.Has("Switching ipn state Running -> Stopped (WantRunning=false, nm=false)"));

  // A second entry performs no actions.
  TA::enterState(*t->b, State::Stopped);
  EXPECT_EQ(t->engine->Reconfigs().size(), 1u);
  EXPECT_EQ(t->logs.Count("Switching ipn state"), 1);

  // A failed Reconfig on the way down is logged and the transition completes.
  t->engine->SetReconfigErr(Errorf("boom"));
  TA::enterState(*t->b, State::NeedsLogin);
  EXPECT_EQ(t->b->State(), State::NeedsLogin);
  EXPECT_TRUE(t->logs.Has("Reconfig(down): boom"));
  EXPECT_TRUE(t->logs.Has("blockEngineUpdates(true)"));
}

TEST(Start, LoginAndMachineKey) {
  auto t = newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  setPrefs(*t, loggedInPrefs(true));
  ASSERT_FALSE(t->b->Start({}));
  auto cc = t->ccFactory->Last();
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->Logins(), std::vector<int>{LoginFlagOSNeutralProfiles});
  // The machine key is written once, in its text form.
  auto mk = t->store->ReadState("_machinekey");
  ASSERT_TRUE(mk.ok());
  std::string text(mk->begin(), mk->end());
  EXPECT_TRUE(std::regex_match(text, std::regex("privkey:[0-9a-f]{64}"))) << text;
  EXPECT_EQ(t->store->Writes("_machinekey"), 1);
  auto getter = cc->opts.GetMachinePrivateKey;
  auto k = getter();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->MarshalText(), text);
  // Host information.
  auto hi = TA::hostinfo(*t->b);
  ASSERT_TRUE(hi);
  EXPECT_TRUE(std::regex_match(hi->BackendLogID, std::regex("[0-9a-f]{64}"))) << hi->BackendLogID;
  // Starting again replaces the client; the old one is shut down outside the lock.
  ASSERT_FALSE(t->b->Start({}));
  EXPECT_TRUE(cc->shutdownCalled.load());
  EXPECT_FALSE(cc->shutdownUnderLock.load());
  EXPECT_EQ(t->store->Writes("_machinekey"), 1);
  EXPECT_EQ(t->ccFactory->Clients().size(), 2u);
}

TEST(Start, Table) {
  struct Case {
    const char* name;
    std::optional<ipn::Prefs> stored;
    std::optional<ipn::Prefs> update;
    std::string machineKey;  // stored "_machinekey"; empty: none
    std::string policyAuthKey;
    bool wantLogin;
    std::string wantErr;
  };
  ipn::Prefs loggedOut = loggedInPrefs(true);
  loggedOut.LoggedOut = true;
  std::vector<Case> cases = {
      {"new profile: no login", std::nullopt, std::nullopt, "", "", false, ""},
      {"node key: login", loggedInPrefs(true), std::nullopt, "", "", true, ""},
      {"logged out: no login", loggedOut, std::nullopt, "", "", false, ""},
      {"stopped with key: login, no machine key needed", loggedInPrefs(false), std::nullopt, "", "",
       true, ""},
      {"zero machine key fails", loggedInPrefs(true), std::nullopt,
       "privkey:" + std::string(64, '0'), "", false, "invalidzero"},
      {"bad machine key fails", loggedInPrefs(true), std::nullopt, "nonsense", "", false, "invalidkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    if (c.stored) setPrefs(*t, *c.stored);
    if (!c.machineKey.empty()) {
      ASSERT_FALSE(t->store->WriteState("_machinekey", ipn::StateBytes(c.machineKey)));
    }
    ipn::Options o;
    o.UpdatePrefs = c.update;
    Error err = t->b->Start(o);
    if (c.wantErr == "invalidzero") {
      EXPECT_NE(err.Message().find("initMachineKeyLocked: invalid zero key stored in _machinekey key of"),
                std::string::npos)
          << err.Message();
      continue;
    }
    if (c.wantErr == "invalidkey") {
      EXPECT_NE(err.Message().find("initMachineKeyLocked: invalid key in _machinekey key of"),
                std::string::npos)
          << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    auto cc = t->ccFactory->Last();
    ASSERT_TRUE(cc);
    EXPECT_EQ(!cc->Logins().empty(), c.wantLogin);
    EXPECT_EQ(cc->opts.Hostinfo->Userspace.String(), "false");
  }
}

TEST(Start, AuthKeys) {
  {
    // A missing "file:" key of the configuration file fails the start.
    auto cfg = std::make_shared<conffile::Config>();
    cfg->Parsed.Version = "alpha0";
    cfg->Parsed.AuthKey = "file:/nonexistent/hollin-authkey";
    ipnlocaltest::TestBackendOptions o;
    o.initialConfig = cfg;
    auto t = ipnlocaltest::newTestBackend(o);
    ASSERT_TRUE(t->b) << t->err.Message();
    Error err = t->b->Start({});
    EXPECT_NE(err.Message().find("error reading config file authKey: "), std::string::npos) << err.Message();
  }
  {
    // A policy key is used for a node without profiles ...
    auto t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    t->policy->Set("AuthKey", " pk-123 ");
    ASSERT_FALSE(t->b->Start({}));
    EXPECT_EQ(t->ccFactory->Last()->opts.AuthKey, "pk-123");
    EXPECT_TRUE(t->logs.Has("Start: setting opts.AuthKey by syspolicy, len=8"));
  }
  {
    // ... and ignored once profiles exist and no login is needed.
    auto t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    setPrefs(*t, loggedInPrefs(true));
    t->policy->Set("AuthKey", "pk-123");
    ASSERT_FALSE(t->b->Start({}));
    EXPECT_EQ(t->ccFactory->Last()->opts.AuthKey, "");
    EXPECT_TRUE(t->logs.Has("not setting opts.AuthKey from syspolicy; login profiles exist, state=NoState"));
  }
  {
    // The factory's error is the start's.
    auto t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    t->ccFactory->FailWith(Errorf("no factory"));
    EXPECT_EQ(t->b->Start({}).Message(), "no factory");
  }
}

TEST(Start, EngineStatusMovesStartingToRunning) {
  auto t = newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  setPrefs(*t, loggedInPrefs(true));
  ASSERT_FALSE(t->b->Start({}));
  setMap(*t, true);
  TA::setState(*t->b, State::Starting);

  wgengine::Status s;
  s.AsOf = t->clock()->Now();
  s.DERPs = 0;
  t->engine->EmitStatus(s);
  EXPECT_EQ(t->b->State(), State::Starting);

  // An older status is dropped; one with the same time is applied.
  wgengine::Status older = s;
  older.AsOf = s.AsOf.Add(-std::chrono::seconds(1));
  older.DERPs = 1;
  t->engine->EmitStatus(older);
  EXPECT_EQ(t->b->State(), State::Starting);
  EXPECT_EQ(TA::engineStatus(*t->b).LiveDERPs, 0);

  wgengine::Status same = s;
  same.DERPs = 1;
  same.LocalAddrs = std::vector<vellcfg::Endpoint>{
      {netip::MustParseAddrPort("192.0.2.1:41641"), vellcfg::EndpointType::Local}};
  t->engine->EmitStatus(same);
  EXPECT_EQ(t->b->State(), State::Running);
  EXPECT_EQ(t->rec->Calls().back().rfind("cc.", 0), 0u);
  bool sentEndpoints = false;
  for (const auto& c : t->rec->Calls()) sentEndpoints |= c == "cc.UpdateEndpoints(192.0.2.1:41641/local)";
  EXPECT_TRUE(sentEndpoints);
}

// Each engine status in turn: control hears the endpoints exactly when address or type changed.
TEST(Start, EngineEndpointsReachControlOnEveryChange) {
  using vellcfg::EndpointType;
  const auto a = netip::MustParseAddrPort("192.0.2.1:41641");
  const auto b = netip::MustParseAddrPort("198.51.100.7:3478");
  using Eps = std::optional<std::vector<vellcfg::Endpoint>>;
  struct Step {
    const char* name;
    Eps eps;
    const char* sent;  // null: nothing sent
  };
  const std::vector<Step> steps = {
      {"first list", Eps{{{a, EndpointType::Local}}}, "cc.UpdateEndpoints(192.0.2.1:41641/local)"},
      {"same list", Eps{{{a, EndpointType::Local}}}, nullptr},
      {"type only", Eps{{{a, EndpointType::STUN}}}, "cc.UpdateEndpoints(192.0.2.1:41641/stun)"},
      {"one more", Eps{{{a, EndpointType::STUN}, {b, EndpointType::STUN4LocalPort}}},
       "cc.UpdateEndpoints(192.0.2.1:41641/stun 198.51.100.7:3478/stun4localport)"},
      {"order changed", Eps{{{b, EndpointType::STUN4LocalPort}, {a, EndpointType::STUN}}},
       "cc.UpdateEndpoints(198.51.100.7:3478/stun4localport 192.0.2.1:41641/stun)"},
      {"none", std::nullopt, "cc.UpdateEndpoints()"},
      {"none again", std::nullopt, nullptr},
  };
  auto t = newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  setPrefs(*t, loggedInPrefs(true));
  ASSERT_FALSE(t->b->Start({}));
  const Time asOf = t->clock()->Now();
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    t->rec->Clear();
    wgengine::Status s;
    s.AsOf = asOf;
    s.LocalAddrs = st.eps;
    t->engine->EmitStatus(s);
    std::vector<std::string> sent;
    for (const auto& c : t->rec->Calls()) {
      if (c.rfind("cc.UpdateEndpoints(", 0) == 0) sent.push_back(c);
    }
    if (st.sent == nullptr) {
      EXPECT_TRUE(sent.empty()) << sent.front();
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{st.sent});
    }
  }
}

}  // namespace
}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {
namespace {

// Run by hand under the tsan preset: starts, engine statuses and watchdog checks from many tasks.
TEST(Concurrency, StartsStatusesAndChecks) {
  ipnlocaltest::TestBackendOptions o;
  o.realClock = true;
  auto t = ipnlocaltest::newTestBackend(o);
  ASSERT_TRUE(t->b) << t->err.Message();
  setPrefs(*t, loggedInPrefs(true));
  std::vector<std::thread> ths;
  for (int i = 0; i < 8; ++i) {
    ths.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        switch ((i + j) % 3) {
          case 0:
            EXPECT_FALSE(t->b->Start({}));
            break;
          case 1: {
            wgengine::Status s;
            s.AsOf = t->clock()->Now();
            s.DERPs = j % 2;
            t->engine->EmitStatus(s);
            break;
          }
          default: {
            DeadlockCheck c = t->b->CheckDeadlocks();
            (void)t->b->State();
          }
        }
      }
    });
  }
  for (auto& th : ths) th.join();
  EXPECT_GE(t->ccFactory->Clients().size(), 1u);
  for (const auto& c : t->ccFactory->Clients()) EXPECT_FALSE(c->shutdownUnderLock.load());
}

}  // namespace
}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {
namespace {

TEST(Start, UserspaceRouterAndDebugFlags) {
  auto t = ipnlocaltest::newTestRegistry();
  t->sys->NetstackRouter.Set(true);
  ipnlocaltest::Build(*t);
  ASSERT_TRUE(t->b) << t->err.Message();
  ASSERT_FALSE(t->b->Start({}));
  const auto& o = t->ccFactory->Last()->opts;
  EXPECT_EQ(o.Hostinfo->UserspaceRouter.String(), "true");
  ASSERT_FALSE(o.DebugFlags.empty());
  EXPECT_EQ(o.DebugFlags[0], "netstack");
  EXPECT_EQ(o.Logf ? 1 : 0, 1);
  EXPECT_EQ(o.ServerURL, std::string(ipn::DefaultControlURL()));
}

}  // namespace
}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {
namespace {

TEST(Shutdown, StopsClientContextAndEngineOnce) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  ASSERT_FALSE(t->b->Start({}));
  auto cc = t->ccFactory->Last();
  t->b->Shutdown();
  t->b->Shutdown();
  EXPECT_TRUE(cc->shutdownCalled.load());
  EXPECT_FALSE(cc->shutdownUnderLock.load());
  EXPECT_TRUE(t->engine->Done().Closed());
  EXPECT_FALSE(t->b->extHost().active());
  EXPECT_TRUE(t->b->currentNode()->Wait(Background()));
  int closes = 0;
  for (const auto& c : t->rec->Calls()) closes += c == "engine.Close";
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace hollin::ipnlocal
