// Preference edits, shutdown, status and who-is, peer session states and intercepted ports, on
// the shared fakes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::ipnlocal {
namespace {

using ipnlocaltest::newTestBackend;
using ipnlocaltest::TestBackend;
using netip::MustParseAddr;
using netip::MustParsePrefix;
using TA = LocalBackendTestAccess;

// Tests build a fresh backend on fakes, drive it through calls such as EditPrefs, Start and
// Shutdown, and read the outcome from the returned prefs, the fake control client, the counting
// store, the log sink or the metrics. TA reaches private state, and prefs written straight into
// the profile manager are written under the backend's mutex. Metrics outlive a single backend, so
// tests compare with a value read beforehand, not with zero. Timers run when a test advances the
// fake clock. The helper below builds the edit many tests share: the Set flag marks the field as
// edited, so passing false turns running off instead of leaving it alone.
ipn::MaskedPrefs wantRunning(bool on) {
  ipn::MaskedPrefs mp;
  mp.WantRunningSet = true;
  mp.Prefs.WantRunning = on;
  return mp;
}

TEST(EditPrefs, RefusesInternalFieldsEvenUnrestricted) {
  auto t = newTestBackend();
  ipn::MaskedPrefs mp;
  // The flag alone is enough to be refused; the field's value stays at its default.
  mp.InternalExitNodePriorSet = true;
  // The unrestricted actor rules out a permission check as the source of the refusal.
  auto r = t->b->EditPrefsAs(mp, ipnauth::Unrestricted());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "can't set Internal fields");
}

// Each case stores the cur values, applies one masked edit, and compares all three exit-node
// fields, since changing one of them may have to clear the others.
TEST(EditPrefs, ExitNodeEditRules) {
  struct Case {
    const char* name;
    std::string curExit, curAuto, curPrior;
    // Receives an empty mask. Raising a Set flag without giving a value, as the first two cases
    // do, means clearing that field.
    std::function<void(ipn::MaskedPrefs&)> edit;
    std::string wantExit, wantAuto, wantPrior;
  };
  std::vector<Case> cases = {
      {"clearing the exit node forgets the prior", "stable2", "", "stable2",
       [](ipn::MaskedPrefs& m) { m.ExitNodeIDSet = true; }, "", "", ""},
      {"clearing auto clears the placeholder", "auto:any", "any", "",
       [](ipn::MaskedPrefs& m) { m.AutoExitNodeSet = true; }, "", "", ""},
      // The edit ends auto; resolving the address then drops the placeholder ID (no peer owns it yet).
      {"a concrete exit IP ends auto", "auto:any", "any", "",
       [](ipn::MaskedPrefs& m) {
         m.ExitNodeIPSet = true;
         m.Prefs.ExitNodeIP = MustParseAddr("100.64.0.9");
       },
       "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    {
      // Seeding goes around EditPrefs so that its exit-node rules cannot alter the starting
      // values. The braces release mu before EditPrefs, which is called without the lock.
      MutexLock l(TA::mu(*t->b));
      ipn::Prefs p = ipn::NewPrefs();
      p.ExitNodeID = vellcfg::StableNodeID(c.curExit);
      p.AutoExitNode = c.curAuto;
      p.InternalExitNodePrior = vellcfg::StableNodeID(c.curPrior);
      // An Error is true when it holds a failure, so ASSERT_FALSE demands success here and
      // throughout.
      ASSERT_FALSE(TA::pm(*t->b).SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {}));
    }
    ipn::MaskedPrefs mp;
    c.edit(mp);
    auto r = t->b->EditPrefs(mp);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->ExitNodeID().String(), c.wantExit);
    EXPECT_EQ(r->AutoExitNode(), c.wantAuto);
    EXPECT_EQ(r->InternalExitNodePrior().String(), c.wantPrior);
  }
}

TEST(EditPrefs, Checks) {
  auto t = newTestBackend();
  struct Case {
    const char* name;
    std::vector<std::string> routes;
    std::string exitNode;
    std::string want;  // empty: passes
  };
  std::vector<Case> cases = {
      {"host bits", {"10.0.0.1/24"}, "", "route 10.0.0.1/24 has non-address bits set; expected 10.0.0.0/24"},
      {"two bad routes, two lines",
       {"10.0.0.1/24", "192.168.1.1/16"},
       "",
       "route 10.0.0.1/24 has non-address bits set; expected 10.0.0.0/24\n"
       "route 192.168.1.1/16 has non-address bits set; expected 192.168.0.0/16"},
      {"exit node and both exit routes",
       {"0.0.0.0/0", "::/0"},
       "stable2",
       "Cannot advertise an exit node and use an exit node at the same time."},
      {"exit node and one exit route", {"0.0.0.0/0"}, "stable2", ""},
      {"clean", {"10.0.0.0/24"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipn::Prefs p = ipn::NewPrefs();
    std::vector<netip::Prefix> rs;
    for (const auto& r : c.routes) rs.push_back(MustParsePrefix(r));
    p.AdvertiseRoutes = rs;
    p.ExitNodeID = vellcfg::StableNodeID(c.exitNode);
    Error err = t->b->CheckPrefs(p);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(EditPrefs, NoChangeSavesNothing) {
  auto t = newTestBackend();
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(true)).ok());
  // Taken after the first edit, which really changes the prefs; the identical second edit must
  // move neither number.
  int writes = t->store->TotalWrites();
  int64_t enabled = pkgMetrics().prefsWantRunningEnabled->Value();
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(true)).ok());
  EXPECT_EQ(t->store->TotalWrites(), writes);
  EXPECT_EQ(pkgMetrics().prefsWantRunningEnabled->Value(), enabled);
}

TEST(EditPrefs, WantRunningOnLogsInOnceAndRunsStateMachine) {
  auto t = newTestBackend();
  // Start creates the control client that Last returns below, so it has to come first.
  ASSERT_FALSE(t->b->Start({}));
  auto cc = t->ccFactory->Last();
  ASSERT_TRUE(cc);
  // A baseline, because Start may already have logged in; the edit must add exactly one login.
  size_t logins = cc->Logins().size();
  int64_t enabled = pkgMetrics().prefsWantRunningEnabled->Value();
  auto r = t->b->EditPrefs(wantRunning(true));
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_TRUE(r->WantRunning());
  EXPECT_EQ(cc->Logins().size(), logins + 1);
  EXPECT_EQ(t->logs.Count("transitioning to running; doing Login..."), 1);
  EXPECT_EQ(pkgMetrics().prefsWantRunningEnabled->Value(), enabled + 1);
  EXPECT_TRUE(t->b->Prefs().WantRunning());
}

// Turning off under the policy arms the timer, firing turns running back on and disarms it, and
// both a manual turn-on and Shutdown cancel it.
TEST(EditPrefs, ReconnectTimerFiresOnceAndNotAfterReplacement) {
  auto t = newTestBackend();
  t->policy->Set("ReconnectAfter", "1m");
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(true)).ok());
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(false)).ok());
  EXPECT_TRUE(TA::reconnectArmed(*t->b));
  // Advancing by exactly the configured minute is enough to fire.
  t->fakeClock->Advance(std::chrono::minutes(1));
  EXPECT_TRUE(t->b->Prefs().WantRunning());
  EXPECT_FALSE(TA::reconnectArmed(*t->b));
  EXPECT_EQ(t->logs.Count("automatically reconnected as"), 1);

  // Turning on again by hand stops a pending timer.
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(false)).ok());
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(true)).ok());
  EXPECT_FALSE(TA::reconnectArmed(*t->b));
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(false)).ok());
  // Half of the minute passes before Shutdown; the five minutes after it go well beyond the
  // deadline, so the count stays at the one reconnect from the first part.
  t->fakeClock->Advance(std::chrono::seconds(30));
  t->b->Shutdown();
  t->fakeClock->Advance(std::chrono::minutes(5));
  EXPECT_EQ(t->logs.Count("automatically reconnected as"), 1);
}

TEST(EditPrefs, PrefsNeverHoldPrivateKeys) {
  auto t = newTestBackend();
  {
    // Puts a real key into the stored prefs, so the zero keys seen below come from stripping and
    // not from a key that was never there.
    MutexLock l(TA::mu(*t->b));
    ipn::Prefs p = ipn::NewPrefs();
    persist::Persist ps;
    ps.PrivateNodeKey = key::NewNode();
    p.Persist = Box<persist::Persist>(std::move(ps));
    ASSERT_FALSE(TA::pm(*t->b).SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {}));
  }
  auto r = t->b->EditPrefs(wantRunning(true));
  ASSERT_TRUE(r.ok());
  // The view returned by the edit and the one from Prefs are checked separately, as either could
  // leak the key.
  EXPECT_TRUE(r->Deref().Persist->PrivateNodeKey.IsZero());
  EXPECT_TRUE(t->b->Prefs().Deref().Persist->PrivateNodeKey.IsZero());
}

TEST(Shutdown, OrderAndOnce) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  auto cc = t->ccFactory->Last();
  // Hands the fake client the backend's mutex so it can record whether its shutdown is called with
  // the mutex held. It must be set before Shutdown.
  cc->backendMu = &TA::mu(*t->b);
  t->rec->Clear();
  t->b->Shutdown();
  EXPECT_TRUE(cc->shutdownCalled.load());
  EXPECT_FALSE(cc->shutdownUnderLock.load());
  EXPECT_TRUE(t->b->currentNode()->Wait(Background()));  // shut down with a cause
  auto calls = t->rec->Calls();
  // The second Shutdown must add no recorded call to this number.
  size_t n = calls.size();
  t->b->Shutdown();
  EXPECT_EQ(t->rec->Calls().size(), n);
}

TEST(Status, BackendStateWithoutMap) {
  auto t = newTestBackend();
  ipnstate::StatusBuilder sb;
  // With no network map installed, Self is still filled in, but is marked as outside the map and
  // has no addresses.
  t->b->UpdateStatus(sb);
  auto& st = sb.Status();
  EXPECT_EQ(st.BackendState, "NoState");
  ASSERT_TRUE(st.Self);
  EXPECT_FALSE(st.Self->InNetworkMap);
  EXPECT_TRUE(st.Self->CorvaneIPs.empty());
  EXPECT_FALSE(st.CurrentVellnet);
}

TEST(Status, MapPeersAndExitNode) {
  auto t = newTestBackend();
  // Online is left unset here and must be reported as false. The /24 is a subnet route, not an
  // address of the peer, so it must not show up in CorvaneIPs.
  auto p2 = testing::Node(2, "peer.example.net.", {"100.64.0.5", "10.0.0.0/24"});
  auto p3 = testing::Node(3, "other.example.net.", {"100.64.0.6"});
  p3.Online = true;
  t->b->currentNode()->SetNetMap(testing::Map({p2, p3}));
  ipn::MaskedPrefs mp;
  mp.ExitNodeIDSet = true;
  mp.Prefs.ExitNodeID = vellcfg::StableNodeID("stable9");  // not in the map
  ASSERT_TRUE(t->b->EditPrefs(mp).ok());
  ipnstate::StatusBuilder sb;
  // Asks for the peer table, which the test reads below.
  sb.WantPeers = true;
  t->b->UpdateStatus(sb);
  auto& st = sb.Status();
  ASSERT_TRUE(st.Self);
  EXPECT_TRUE(st.Self->InNetworkMap);
  EXPECT_FALSE(st.Self->Capabilities);
  EXPECT_FALSE(st.ExitNodeStatus);
  ASSERT_EQ(st.Peer.size(), 2u);
  auto& s2 = st.Peer.at(testing::Key(2));
  EXPECT_FALSE(s2->Online);
  EXPECT_EQ(s2->CorvaneIPs, std::vector<netip::Addr>{MustParseAddr("100.64.0.5")});
  EXPECT_TRUE(st.Peer.at(testing::Key(3))->Online);
}

TEST(WhoIs, Lookups) {
  auto t = newTestBackend();
  auto nm = testing::Map({testing::Node(2, "peer.example.net.", {"100.64.0.5"})});
  auto up = std::make_shared<vellcfg::UserProfile>();
  // Zero is a usable user ID: a lookup that took it for "no user" would fail the first check.
  up->ID = vellcfg::UserID(0);
  up->LoginName = "a@example.com";
  nm->UserProfiles[0] = up;  // node 2's user is user 0
  auto nm2 = testing::Map({testing::Node(3, "lonely.example.net.", {"100.64.0.7"})});
  t->b->currentNode()->SetNetMap(nm);

  // The 4-in-6 form must find the peer that is listed under plain 100.64.0.5.
  auto [n, u, ok] = t->b->WhoIs("tcp", netip::AddrPortFrom(MustParseAddr("::ffff:100.64.0.5"), 80));
  EXPECT_TRUE(ok);
  EXPECT_EQ(n.Name(), "peer.example.net.");
  EXPECT_EQ(u.LoginName, "a@example.com");

  auto miss = t->b->WhoIs("", netip::AddrPortFrom(MustParseAddr("100.64.9.9"), 0));
  EXPECT_FALSE(std::get<2>(miss));

  t->b->currentNode()->SetNetMap(nm2);  // no user profiles
  EXPECT_FALSE(std::get<2>(t->b->WhoIs("tcp", netip::AddrPortFrom(MustParseAddr("100.64.0.7"), 1))));
  // A lookup by key succeeds without a user profile and returns an empty one, whereas the lookup
  // by address above fails for the same node.
  auto byKey = t->b->WhoIsNodeKey(testing::Key(3));
  EXPECT_TRUE(std::get<2>(byKey));
  EXPECT_TRUE(std::get<1>(byKey).LoginName.empty());
}

// Each gauge counts the peers now in that state, so a transition takes one off the old gauge and
// adds one to the new. Handshake goes to hs + 1 and back to hs once the session is established.
TEST(PeerState, Transitions) {
  auto t = newTestBackend();
  t->b->currentNode()->SetNetMap(testing::Map({testing::Node(2, "peer.example.net.", {"100.64.0.5"})}));
  auto& m = pkgMetrics();
  using S = wgengine::PeerWireGuardState;
  auto k = testing::Key(2);
  int64_t hs = m.peerWGStateHandshake->Value(), est = m.peerWGStateEstablished->Value(),
          exp = m.peerWGStateExpired->Value();
  TA::peerState(*t->b, k, S::None);  // never reported: nothing
  EXPECT_TRUE(TA::peerStates(*t->b).empty());
  TA::peerState(*t->b, k, S::Handshake);
  EXPECT_EQ(m.peerWGStateHandshake->Value(), hs + 1);
  TA::peerState(*t->b, k, S::Established);
  // The repeated report is deliberate: est must rise by one, not two.
  TA::peerState(*t->b, k, S::Established);
  EXPECT_EQ(m.peerWGStateHandshake->Value(), hs);
  EXPECT_EQ(m.peerWGStateEstablished->Value(), est + 1);
  TA::peerState(*t->b, k, S::Expired);
  EXPECT_EQ(m.peerWGStateExpired->Value(), exp + 1);
  // Reports come in by node key, but the state is stored under the stable node ID.
  EXPECT_EQ(TA::peerStates(*t->b).at(vellcfg::StableNodeID("stable2")).PeerWireGuardState,
            ipn::PeerWireGuardState::Expired);
  // None drops the entry and lowers the gauge of the last state.
  TA::peerState(*t->b, k, S::None);
  EXPECT_EQ(m.peerWGStateExpired->Value(), exp);
  EXPECT_TRUE(TA::peerStates(*t->b).empty());

  // Key 77 belongs to no peer in the map, so the report is logged and not stored.
  TA::peerState(*t->b, testing::Key(77), S::Established);
  EXPECT_TRUE(t->logs.Has("[unexpected] WireGuard session state for unknown peer"));
  EXPECT_TRUE(TA::peerStates(*t->b).empty());
}

TEST(InterceptPorts, ShapesAgreeWithASet) {
  std::mt19937 rng(38);
  for (int iter = 0; iter < 400; iter++) {
    // Sizes run from 0 to 40, each tried at least nine times in 400 rounds, to reach every shape
    // the generator may choose by port count.
    size_t n = iter % 41;
    std::vector<uint16_t> ports;
    std::set<uint16_t> want;
    for (size_t i = 0; i < n; i++) {
      uint16_t p = uint16_t(rng() % 64);  // small range: duplicates happen
      ports.push_back(p);
      want.insert(p);
    }
    // The generator also removes duplicates from the caller's vector in place, which the size
    // check relies on.
    auto f = generateInterceptTCPPortFunc(ports);
    EXPECT_EQ(ports.size(), want.size());
    // Ports 64 to 79 lie outside the generated range and must always be refused.
    for (uint32_t p = 0; p < 80; p++) {
      ASSERT_EQ(f(uint16_t(p)), want.count(uint16_t(p)) == 1) << "n=" << n << " port=" << p;
    }
  }
}

TEST(InterceptPorts, SSHPortFollowsPrefs) {
  auto t = newTestBackend();
  ipn::MaskedPrefs mp;
  mp.RunSSHSet = true;
  mp.Prefs.RunSSH = true;
  ASSERT_TRUE(t->b->EditPrefs(mp).ok());
  EXPECT_TRUE(TA::interceptsTCPPort(*t->b, 22));
  EXPECT_FALSE(TA::interceptsTCPPort(*t->b, 5252));
  // RunSSHSet is still raised from the first edit, so this turns SSH off.
  mp.Prefs.RunSSH = false;
  ASSERT_TRUE(t->b->EditPrefs(mp).ok());
  EXPECT_FALSE(TA::interceptsTCPPort(*t->b, 22));
}

}  // namespace
}  // namespace hollin::ipnlocal

namespace hollin::ipnlocal {
namespace {

using TA = LocalBackendTestAccess;

TEST(Login, InteractiveWithoutControlClientIsNotRunning) {
  // Start is not called, so there is no control client to carry the login.
  auto t = ipnlocaltest::newTestBackend();
  Error err = t->b->StartLoginInteractive(Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not running");
}

// The stored URL is still reused at 166 hours; at 167 hours a new login goes to the control
// client.
TEST(Login, AuthURLReuseWindow) {
  struct Case {
    int hours;
    bool wantNewLogin;
  };
  for (const auto& c : std::vector<Case>{{166, false}, {167, true}}) {
    SCOPED_TRACE(::testing::Message() << c.hours);
    auto t = ipnlocaltest::newTestBackend();
    ASSERT_FALSE(t->b->Start({}));
    auto cc = t->ccFactory->Last();
    // The URL is stamped with the fake clock's time, so the advance below sets its exact age.
    TA::setAuthURL(*t->b, "http://127.0.0.1/a/1", t->fakeClock->Now());
    t->fakeClock->Advance(std::chrono::hours(c.hours));
    size_t before = cc->Logins().size();
    ASSERT_FALSE(t->b->StartLoginInteractive(Background()));
    auto logins = cc->Logins();
    ASSERT_EQ(logins.size(), before + (c.wantNewLogin ? 1 : 0));
    if (c.wantNewLogin) {
      // Tests the one bit, as the login may carry other flags too.
      EXPECT_NE(logins.back() & LoginFlagInteractive, 0);
    }
  }
}

TEST(Profiles, SwitchToCurrentResetsNothingNewProfileResets) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  ASSERT_TRUE(t->b->EditPrefs(wantRunning(true)).ok());
  // The node object's identity shows whether a reset took place: a reset installs a new one.
  auto nb = t->b->currentNode();
  ASSERT_FALSE(t->b->SwitchProfile(t->b->CurrentProfile().ID()));
  EXPECT_EQ(t->b->currentNode(), nb);
  size_t clients = t->ccFactory->Clients().size();
  ASSERT_FALSE(t->b->NewProfile());
  EXPECT_NE(t->b->currentNode(), nb);
  EXPECT_EQ(t->ccFactory->Clients().size(), clients + 1);  // started again
  EXPECT_FALSE(t->b->Prefs().WantRunning());
  EXPECT_FALSE(t->b->DeleteProfile("abcd"));  // unknown: no error
}

TEST(Profiles, ResetAfterShutdownDoesNothing) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  t->b->Shutdown();
  // Taken after Shutdown, so the comparison covers NewProfile alone, which returns no error yet
  // must not replace the node.
  auto nb = t->b->currentNode();
  ASSERT_FALSE(t->b->NewProfile());
  EXPECT_EQ(t->b->currentNode(), nb);
}

}  // namespace
}  // namespace hollin::ipnlocal
