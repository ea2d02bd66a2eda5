// The ephemeral logout's 5 s bound, who-is without the backend lock, the status's routes warning,
// the profile operations (dial plan, unknown deletion, ResetAuth), the side requests' errors, the
// host checks in user space, the SSH port under CV_DISABLE_SSH_SERVER and the preference-edit
// metrics, on the shared fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/eventually.h"
#include "envknob/envknob.h"

#include "fixture.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"

namespace hollin::ipnlocal {

// Drives a local backend built on fakes and checks what its operations leave behind: errors, log
// lines, control clients, stored state and metrics. The access struct reaches private state,
// mainly to sign a profile in without a control server. The tables build a new backend for each
// row, so no row sees another's profiles or preferences. The SSH knob and the package metrics
// belong to the process and outlast a row, so the knob is cleared before each row and the metrics
// are compared as differences. Tests of waiting move a fake clock by hand.
struct backendTablesTestAccess {
  // Hands out the backend's own cell, not a copy of the plan, so a Store by a test is what the
  // backend sees next. Fetch it again after an operation rather than keeping it, so that the check
  // holds whether the cell was emptied or replaced.
  static std::shared_ptr<dialPlanCell> dialPlan(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.dialPlan;
  }
  static void setLastSuggested(LocalBackend& base, vellcfg::StableNodeID id) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.lastSuggestedExitNode = std::move(id);
  }
  // Gives the current profile a logged-in identity and a node key.
  static void logIn(LocalBackend& base, int user, std::string login, std::string controlURL = "") {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    // Starts from fresh preferences, so whatever the current profile held before is replaced as a
    // whole. Call this before any edit a test wants to keep.
    ipn::Prefs p = ipn::NewPrefs();
    p.ControlURL = std::move(controlURL);
    persist::Persist ps;
    ps.PrivateNodeKey = key::NewNode();
    // The number makes the identity: user 1 becomes node "n1" with user ID 1. Two profiles in one
    // test need different numbers and login names to stand for different accounts.
    ps.NodeID = vellcfg::StableNodeID("n" + std::to_string(user));
    ps.UserProfile.ID = vellcfg::UserID(user);
    ps.UserProfile.LoginName = std::move(login);
    p.Persist = Box<persist::Persist>(std::move(ps));
    (void)b.pm->SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(std::move(p))), {});
  }
};

namespace {

using ipnlocaltest::newTestBackend;
using ipnlocaltest::TestBackend;
using ipnlocaltest::TestBackendOptions;
using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;
using BA = backendTablesTestAccess;
using namespace std::chrono_literals;

// A control client whose logout waits for its context, like one whose server never answers.
class stuckLogoutClient final : public controlclient::Client {
 public:
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 7; }
  void Login(controlclient::LoginFlags) override {}
  // Closes the signal first, so a test can tell that the logout has begun, then blocks until the
  // caller's context ends. It returns only through that context, so the caller's time limit is the
  // one thing that can free it.
  Error Logout(const Context& ctx) override {
    entered.Close();
    ctx.Done().Wait();
    return ctx.Err();
  }
  void SetDiscoPublicKey(const key::DiscoPublic&) override {}
  void SetHostinfo(const vellcfg::Hostinfo*) override {}
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const vellcfg::NetInfo*) override {}
  void SetPaused(bool) override {}
  void SetVKAHead(std::string) override {}
  void Shutdown() override { shutDown.store(true); }
  void UpdateEndpoints(const std::vector<vellcfg::Endpoint>&) override {}

  Signal entered;
  // Atomic because Shutdown runs on the test's second thread, and the test reads the flag even if
  // that thread has not finished in time.
  std::atomic<bool> shutDown{false};
};

TEST(Shutdown, BlockedEphemeralLogoutAbandonedAtFiveSeconds) {
  TestBackendOptions o;
  o.loginFlags = LoginFlagOSNeutralProfiles | LoginFlagEphemeral;
  auto t = newTestBackend(o);
  auto client = std::make_shared<stuckLogoutClient>();
  // Has to come before Start, which would otherwise get its client from the default fake factory.
  t->b->SetControlClientGetterForTesting(
      [client](controlclient::Options) -> Result<std::shared_ptr<controlclient::Client>> {
        return std::shared_ptr<controlclient::Client>(client);
      });
  ASSERT_FALSE(t->b->Start({}));
  BA::logIn(*t->b, 1, "amy@example.com");

  auto b = t->b;
  // The future's destructor waits for the thread. From here on the checks are EXPECT and the
  // outcomes are kept in variables, because an early return would skip the clock advances and
  // leave that destructor waiting for a logout that cannot end.
  auto done = std::async(std::launch::async, [b] { b->Shutdown(); });
  // The clock may move only once the logout is under way. Advanced earlier, it could pass before
  // the limit is set, and the five seconds would then count from a later start.
  EXPECT_TRUE(client->entered.WaitFor(10s));
  t->fakeClock->Advance(4999ms);
  // Real time, unlike the limit itself: 100 ms gives a shutdown that ended too early the chance to
  // show. At 4999 ms it must still be held, and the next 1 ms makes exactly 5000.
  const bool heldBefore = done.wait_for(100ms) == std::future_status::timeout;
  t->fakeClock->Advance(1ms);
  const bool endedAt5s = done.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(heldBefore);
  EXPECT_TRUE(endedAt5s);
  EXPECT_TRUE(t->logs.Has("failed to log out ephemeral node on shutdown after 5s"))
      << ::testing::PrintToString(t->logs.Lines());
  EXPECT_TRUE(client->shutDown.load());  // the rest of the shutdown still ran
}

// ---- who-is ----

std::shared_ptr<netmap::NetworkMap> whoisMap() {
  auto nm = testing::Map({testing::Node(2, "peer.example.net.", {"100.64.0.5"})});
  auto up = std::make_shared<vellcfg::UserProfile>();
  up->ID = vellcfg::UserID(0);
  up->LoginName = "a@example.com";
  // The key has to equal the profile's own ID, 0. The who-is lookups expect this login name for
  // the peer at 100.64.0.5.
  nm->UserProfiles[0] = up;
  return nm;
}

// The proxy map is the registry's own; it reads the default clock when the registry is made.
struct whoisBackend {
  // Declared before the backend so that it is destroyed after it, since the proxy map goes on
  // using this clock.
  FakeClock proxyClock;
  std::unique_ptr<TestBackend> t;
  whoisBackend() {
    {
      // The inner block limits the replaced default clock to the construction of the backend. Code
      // that asks for the default clock later gets the usual one.
      ScopedDefaultClock scoped(proxyClock);
      t = newTestBackend();
    }
    t->b->currentNode()->SetNetMap(whoisMap());
  }
};

TEST(WhoIs, PortZeroNeverAsksTheProxyMap) {
  struct Case {
    const char* name;
    const char* ap;
    bool mapped;  // the proxy map names the peer for ap
    bool wantFound;
  };
  const Case cases[] = {
      {"port 0, mapped: the map is not asked", "127.0.0.1:0", true, false},
      {"port 0, a peer's own address", "100.64.0.5:0", false, true},
      {"a mapped port", "127.0.0.1:4000", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    whoisBackend w;
    const auto ap = MustParseAddrPort(c.ap);
    if (c.mapped) {
      ASSERT_FALSE(w.t->sys->ProxyMapper().RegisterIPPortIdentity("tcp", ap, MustParseAddr("100.64.0.5")));
    }
    auto [n, u, ok] = w.t->b->WhoIs("tcp", ap);
    EXPECT_EQ(ok, c.wantFound);
    if (ok) {
      EXPECT_EQ(u.LoginName, "a@example.com");
    }
    // A lookup that retried would leave a timer on the proxy map's clock. None may be left,
    // neither where the answer came at once nor where port 0 was refused.
    EXPECT_FALSE(w.proxyClock.NextTimer().has_value());  // no retry was waiting
  }
}

// Holds a lookup in its retry sleep and edits the preferences meanwhile. If the lookup kept the
// backend lock while sleeping, the edit could not finish, as the fake clock stands still until the
// edit has been checked.
TEST(WhoIs, WaitingInTheRetriesLeavesEditPrefsFree) {
  whoisBackend w;
  auto b = w.t->b;
  const Time start = w.proxyClock.Now();
  auto who = std::async(std::launch::async, [b] {
    return std::get<2>(b->WhoIs("tcp", MustParseAddrPort("127.0.0.1:5000")));
  });
  // The lookup sleeps on the proxy map's clock between its retries.
  EXPECT_TRUE(Eventually([&] { return w.proxyClock.NextTimer().has_value(); }));

  // Runs on its own thread so that a blocked edit shows up as a timeout, not as a hung test.
  auto edit = std::async(std::launch::async, [b] {
    ipn::MaskedPrefs mp;
    mp.HostnameSet = true;
    mp.Prefs.Hostname = "edited";
    return b->EditPrefs(mp).ok();
  });
  const bool editDone = edit.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(editDone);
  // Steps the clock from timer to timer until the lookup gives up. This runs even when the edit
  // was blocked, because both threads must end before their futures can be destroyed.
  EXPECT_TRUE(Eventually([&] {
    if (who.wait_for(0s) == std::future_status::ready) return true;
    w.proxyClock.AdvanceToNext();
    return false;
  }));
  // Nothing was registered for port 5000, so the lookup fails after its last retry.
  EXPECT_FALSE(who.get());
  // Every retry of the one protocol asked: 10 + 20 + 50 + 100 ms.
  EXPECT_EQ(w.proxyClock.Now().Sub(start), Duration(180ms));
  // get() would wait for an edit that never finished, so it is called only when the edit was seen
  // to end.
  if (editDone) {
    EXPECT_TRUE(edit.get());
  }
  EXPECT_EQ(b->Prefs().Hostname(), "edited");
}

// ---- status ----

TEST(Status, RoutesWarning) {
  const std::string warning = "Some peers are advertising routes but --accept-routes is false";
  struct Case {
    const char* name;
    bool peerRoutes;
    bool routeAll;
    bool want;
  };
  const Case cases[] = {
      {"a peer routes, routes not accepted", true, false, true},
      {"a peer routes, routes accepted", true, true, false},
      {"no peer routes", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    // The route is passed here in every row, and only PrimaryRoutes below changes. The last row
    // thus shows that the warning depends on the primary routes, not on this argument.
    auto p2 = testing::Node(2, "peer.example.net.", {"100.64.0.5"}, {"10.0.0.0/24"});
    if (c.peerRoutes) p2.PrimaryRoutes = std::vector<netip::Prefix>{MustParsePrefix("10.0.0.0/24")};
    t->b->currentNode()->SetNetMap(testing::Map({p2, testing::Node(3, "other.example.net.", {"100.64.0.6"})}));
    ipn::MaskedPrefs mp;
    // The mask bit is set even when the value is false, so each row states its choice and does not
    // lean on the default.
    mp.RouteAllSet = true;
    mp.Prefs.RouteAll = c.routeAll;
    ASSERT_TRUE(t->b->EditPrefs(mp).ok());
    ipnstate::StatusBuilder sb;
    t->b->UpdateStatus(sb);
    const auto h = sb.Status().Health.value_or(std::vector<std::string>{});
    // Counts the entries instead of searching for one, so a warning listed twice fails too.
    EXPECT_EQ(std::count(h.begin(), h.end(), warning), c.want ? 1 : 0);
  }
}

// ---- profiles ----

TEST(Profiles, DialPlanKeptForTheSameControlURL) {
  struct Case {
    const char* name;
    std::string secondURL;  // the other profile's control URL; empty: the default
    bool wantKept;
  };
  const Case cases[] = {
      {"same control URL", "", true},
      {"another control URL", "https://control.other.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    ASSERT_FALSE(t->b->Start({}));
    BA::logIn(*t->b, 1, "amy@example.com");
    const ipn::ProfileID first = t->b->CurrentProfile().ID();
    ASSERT_FALSE(first.empty());
    // Moves to a new, empty profile, and the login that follows fills that one. The first profile
    // stays stored and can be switched back to.
    ASSERT_FALSE(t->b->NewProfile());
    BA::logIn(*t->b, 2, "bob@example.com", c.secondURL);
    ASSERT_NE(t->b->CurrentProfile().ID(), first);
    // The control client stores what the server sends in the planner it was given.
    auto cc = t->ccFactory->Last();
    ASSERT_TRUE(cc->opts.DialPlan);
    vellcfg::ControlDialPlan plan;
    // One blank candidate is enough, as the test asks only whether a plan is present, not what it
    // says.
    plan.Candidates = std::vector<vellcfg::ControlIPCandidate>(1);
    cc->opts.DialPlan->Store(plan);
    // The first profile uses the default control URL. In the first row the second profile does
    // too, so the plan survives the switch. In the second row the URLs differ, so the cell is
    // emptied and the reset is logged.
    ASSERT_FALSE(t->b->SwitchProfile(first));
    EXPECT_EQ(t->b->CurrentProfile().ID(), first);
    EXPECT_EQ(BA::dialPlan(*t->b)->Load().has_value(), c.wantKept);
    EXPECT_EQ(t->logs.Has("resetDialPlan: did reset"), !c.wantKept);
  }
}

TEST(Profiles, DeleteUnknownChangesNothing) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  BA::logIn(*t->b, 1, "amy@example.com");
  auto nb = t->b->currentNode();
  const size_t clients = t->ccFactory->Clients().size();
  const auto before = t->b->ListProfiles();
  // An unknown ID is not an error. The checks below make sure it is no hidden restart either: a
  // restart would bring a new node object or one more control client.
  EXPECT_FALSE(t->b->DeleteProfile("abcd"));
  EXPECT_EQ(t->b->currentNode(), nb);
  EXPECT_EQ(t->ccFactory->Clients().size(), clients);
  EXPECT_EQ(t->b->ListProfiles().size(), before.size());
}

TEST(Profiles, ResetAuthForgetsEverythingAndStartsAgain) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));
  BA::logIn(*t->b, 1, "amy@example.com");
  ASSERT_FALSE(t->b->NewProfile());
  BA::logIn(*t->b, 2, "bob@example.com");
  ASSERT_EQ(t->b->ListProfiles().size(), 2u);
  // Even a plan without candidates counts as present, since Load then returns a value. Without
  // this Store, the later check for an empty cell would pass with nothing having been reset.
  BA::dialPlan(*t->b)->Store(vellcfg::ControlDialPlan{});
  auto nb = t->b->currentNode();
  auto oldCC = t->ccFactory->Last();
  const size_t clients = t->ccFactory->Clients().size();

  EXPECT_FALSE(t->b->ResetAuth());
  EXPECT_TRUE(t->b->ListProfiles().empty());
  EXPECT_FALSE(BA::dialPlan(*t->b)->Load().has_value());
  EXPECT_NE(t->b->currentNode(), nb);
  EXPECT_EQ(t->ccFactory->Clients().size(), clients + 1);  // started again
  // The old client may be shut down after ResetAuth has returned, so this waits. The flag on the
  // next line means something only once the shutdown has been called, so the order of the two
  // checks matters.
  EXPECT_TRUE(Eventually([&] { return oldCC->shutdownCalled.load(); }));
  EXPECT_FALSE(oldCC->shutdownUnderLock.load());
}

// ---- side requests and host checks ----

// The real automatic client, never started: side requests reach it without a server.
ipnlocal::ControlClientFactory autoClientFactory() {
  return [](controlclient::Options o) -> Result<std::shared_ptr<controlclient::Client>> {
    o.SkipStartForTests = true;
    // Fills in an address only when the caller gave none, so a URL from the preferences is kept.
    if (o.ServerURL.empty()) o.ServerURL = "http://127.0.0.1:9";  // never dialled: not started
    auto c = controlclient::Auto::New(std::move(o));
    if (!c.ok()) return c.err();
    return std::shared_ptr<controlclient::Client>(*c);
  };
}

// Each row meets the conditions of the checks before the one it aims at. The third has a good
// client, name and value but no key, and so gets "no nodekey"; the fourth has a key and a value,
// which leaves only the name to complain about.
TEST(SideRequests, SetDNSErrors) {
  struct Case {
    const char* name;
    bool autoClient;  // started with an automatic control client
    bool nodeKey;
    const char* dnsName;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"before the first start", false, false, "_acme-challenge.self", "v", "not connected"},
      {"a control client of another kind", false, true, "_acme-challenge.self", "v", "not connected"},
      {"no node key", true, false, "_acme-challenge.self", "v", "no nodekey"},
      {"no name", true, true, "", "v", "missing 'name'"},
      {"no value", true, true, "_acme-challenge.self", "", "missing 'value'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    if (c.autoClient) t->b->SetControlClientGetterForTesting(autoClientFactory());
    // The first row skips Start, so there is no control client at all. The second starts with the
    // default fake, which exists but is of the wrong kind, and both end in the same message.
    if (c.autoClient || c.nodeKey) {
      Error start = t->b->Start({});
      ASSERT_FALSE(start) << start.Message();
    }
    if (c.nodeKey) BA::logIn(*t->b, 1, "amy@example.com");
    Error err = t->b->SetDNS(Background(), c.dnsName, c.value);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(SideRequests, ExpiryAndAttrsWithoutAutomaticClient) {
  auto t = newTestBackend();
  ASSERT_FALSE(t->b->Start({}));  // the fake client is not the automatic kind
  // The messages differ from SetDNS, which answers "not connected" in the same situation. Code
  // that compares these strings must keep the two apart.
  Error e1 = t->b->SetExpirySooner(Background(), t->fakeClock->Now());
  Error e2 = t->b->SetDeviceAttrs(Background(), vellcfg::AttrUpdate{});
  ASSERT_TRUE(e1);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e1.Message(), "not running");
  EXPECT_EQ(e2.Message(), "not running");
}

// The rows follow the order of the checks. User-space routing is refused even though a TUN device
// is present, and the missing monitor is reported only once a TUN device has been found.
TEST(HostChecks, UDPGROForwarding) {
  struct Case {
    const char* name;
    bool userSpace;
    bool withTun;
    const char* wantSet;
  };
  const Case cases[] = {
      {"user-space routing", true, true, "UDP GRO forwarding cannot be enabled in userspace mode"},
      {"no TUN device", false, false, "[unexpected] unable to retrieve tun device configuration"},
      {"no network monitor", false, true, "[unexpected] unable to retrieve corvane netmon configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBackendOptions o;
    o.withTun = c.withTun;
    auto t = newTestBackend(o);
    ASSERT_TRUE(t->b);
    // Set after the backend was built, so the call has to look at the current value and not at one
    // remembered from construction.
    if (c.userSpace) t->sys->NetstackRouter.Set(true);
    Error err = t->b->SetUDPGROForwarding();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.wantSet);
    if (c.userSpace) {
      // In user space the two checks report no problem, although turning the setting on is an
      // error.
      EXPECT_FALSE(t->b->CheckIPForwarding());
      EXPECT_FALSE(t->b->CheckUDPGROForwarding());
    }
  }
}

TEST(SideRequests, OperatorAndDevStateStore) {
  auto t = newTestBackend();
  EXPECT_EQ(t->b->OperatorUserID(), "");
  ipn::MaskedPrefs mp;
  mp.OperatorUserSet = true;
  mp.Prefs.OperatorUser = "root";
  ASSERT_TRUE(t->b->EditPrefs(mp).ok());
  EXPECT_EQ(t->b->OperatorUserName().first, "root");
  // The stored preference is a name, and the ID is looked up from it: "root" gives "0". The host
  // running the test therefore needs an account of that name.
  EXPECT_EQ(t->b->OperatorUserID(), "0");

  EXPECT_FALSE(t->b->SetDevStateStore("dev-key", "secret-value"));
  // Reads from the inner store, so the value is shown to have been written through and not just
  // held in a layer above. The log check below keeps the value itself out of the log lines.
  auto got = t->store->inner().ReadState("dev-key");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(got->begin(), got->end()), "secret-value");
  EXPECT_FALSE(t->logs.Has("secret-value"));
  EXPECT_FALSE(t->b->TryFlushLogs());  // nothing installs a flush function
}

// ---- the SSH port and the knob that disables the server ----

class SSHKnob : public ::testing::Test {
 protected:
  // The environment belongs to the whole process. Clearing it here also covers a row that ended
  // early on a failed assertion, so later tests do not inherit the knob.
  void TearDown() override { envknob::Setenv("CV_DISABLE_SSH_SERVER", ""); }
};

TEST_F(SSHKnob, DisabledServerLeavesPort22Alone) {
  struct Case {
    const char* name;
    bool onBeforeKnob;  // RunSSH was turned on before the knob was set
    bool knob;
    bool wantEditErr;
    bool wantPort22;
  };
  const Case cases[] = {
      {"no knob", false, false, false, true},
      {"knob set, RunSSH asked for", false, true, true, false},
      {"knob set after RunSSH was on, then another edit", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second and third rows set the knob, so each row clears it before its backend is built.
    envknob::Setenv("CV_DISABLE_SSH_SERVER", "");
    auto t = newTestBackend();
    ipn::MaskedPrefs ssh;
    ssh.RunSSHSet = true;
    ssh.Prefs.RunSSH = true;
    // RunSSH has to go on before the knob is set, because the knob makes that edit fail.
    if (c.onBeforeKnob) {
      ASSERT_TRUE(t->b->EditPrefs(ssh).ok());
    }
    if (c.knob) envknob::Setenv("CV_DISABLE_SSH_SERVER", "true");
    ipn::MaskedPrefs mp = ssh;
    // Changes only the host name, leaving RunSSH on in the stored preferences. The edit must
    // succeed, yet port 22 must not be taken: the knob is honoured when the port is decided, not
    // just when RunSSH is asked for.
    if (c.onBeforeKnob) {
      mp = ipn::MaskedPrefs{};
      mp.HostnameSet = true;
      mp.Prefs.Hostname = "other";
    }
    auto r = t->b->EditPrefs(mp);
    EXPECT_EQ(!r.ok(), c.wantEditErr);
    if (!r.ok()) {
      EXPECT_NE(r.err().Message().find("Corvane SSH server administratively disabled"), std::string::npos);
    }
    EXPECT_EQ(LocalBackendTestAccess::interceptsTCPPort(*t->b, 22), c.wantPort22);
    EXPECT_EQ(t->b->ShouldRunSSH(), c.wantPort22);
  }
}

// ---- preference-edit metrics ----

TEST(EditPrefs, MetricCounts) {
  enum Edit { kRunOn, kRunOnAgain, kRunOff, kExitPeer, kExitSuggested, kExitWireGuardOnly, kExitUnknown, kExitIP };
  struct Case {
    const char* name;
    Edit edit;
    int64_t runOn, runOff, exit, suggested, wgOnly;
  };
  const Case cases[] = {
      {"WantRunning off to on", kRunOn, 1, 0, 0, 0, 0},
      {"WantRunning on again", kRunOnAgain, 0, 0, 0, 0, 0},
      {"WantRunning on to off", kRunOff, 0, 1, 0, 0, 0},
      {"an exit node in the map", kExitPeer, 0, 0, 1, 0, 0},
      {"the last suggested exit node", kExitSuggested, 0, 0, 1, 1, 0},
      {"a WireGuard-only exit node", kExitWireGuardOnly, 0, 0, 1, 0, 1},
      {"an exit node not in the map", kExitUnknown, 0, 0, 0, 0, 0},
      {"an exit node by address, not resolved yet", kExitIP, 0, 0, 0, 0, 0},
  };
  // These counters are shared by the process and keep their values from row to row, so only their
  // growth across one edit is compared.
  auto& m = pkgMetrics();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = newTestBackend();
    // The number gives the stable ID used below: node 2 is "stable2" and node 3 is "stable3". No
    // node has "stable9", which makes it the unknown one.
    auto exit2 = testing::Node(2, "exit.example.net.", {"100.64.0.5"}, {"0.0.0.0/0", "::/0"});
    auto exit3 = testing::Node(3, "wg.example.net.", {"100.64.0.6"}, {"0.0.0.0/0", "::/0"});
    exit3.IsWireGuardOnly = true;
    t->b->currentNode()->SetNetMap(testing::Map({exit2, exit3}));
    ipn::MaskedPrefs mp;
    // These two rows need WantRunning on beforehand. This edit counts as off to on, but it runs
    // before the starting values are read, so "on again" still expects 0.
    if (c.edit == kRunOnAgain || c.edit == kRunOff) {
      ipn::MaskedPrefs on;
      on.WantRunningSet = true;
      on.Prefs.WantRunning = true;
      ASSERT_TRUE(t->b->EditPrefs(on).ok());
    }
    // Names the same node that the edit will choose. The edit then raises both the general and the
    // suggested counter, whereas kExitPeer makes the same edit without a suggestion and raises
    // only the first.
    if (c.edit == kExitSuggested) BA::setLastSuggested(*t->b, vellcfg::StableNodeID("stable2"));
    switch (c.edit) {
      case kRunOn:
      case kRunOnAgain:
        mp.WantRunningSet = true;
        mp.Prefs.WantRunning = true;
        break;
      case kRunOff:
        mp.WantRunningSet = true;
        mp.Prefs.WantRunning = false;
        break;
      case kExitPeer:
      case kExitSuggested:
        mp.ExitNodeIDSet = true;
        mp.Prefs.ExitNodeID = vellcfg::StableNodeID("stable2");
        break;
      case kExitWireGuardOnly:
        mp.ExitNodeIDSet = true;
        mp.Prefs.ExitNodeID = vellcfg::StableNodeID("stable3");
        break;
      case kExitUnknown:
        mp.ExitNodeIDSet = true;
        mp.Prefs.ExitNodeID = vellcfg::StableNodeID("stable9");
        break;
      case kExitIP:
        mp.ExitNodeIPSet = true;
        // This is the address of exit2, which is in the map, and still nothing is counted, because
        // the edit gives an address and no node ID.
        mp.Prefs.ExitNodeIP = MustParseAddr("100.64.0.5");
        break;
    }
    // Read last before the edit under test, so that no setup step falls into the difference.
    const int64_t on0 = m.prefsWantRunningEnabled->Value(), off0 = m.prefsWantRunningDisabled->Value(),
                  ex0 = m.prefsExitNodeEnabled->Value(), su0 = m.prefsExitNodeEnabledSuggested->Value(),
                  wg0 = m.prefsExitNodeEnabledWireguardOnly->Value();
    ASSERT_TRUE(t->b->EditPrefs(mp).ok());
    EXPECT_EQ(m.prefsWantRunningEnabled->Value() - on0, c.runOn);
    EXPECT_EQ(m.prefsWantRunningDisabled->Value() - off0, c.runOff);
    EXPECT_EQ(m.prefsExitNodeEnabled->Value() - ex0, c.exit);
    EXPECT_EQ(m.prefsExitNodeEnabledSuggested->Value() - su0, c.suggested);
    EXPECT_EQ(m.prefsExitNodeEnabledWireguardOnly->Value() - wg0, c.wgOnly);
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
