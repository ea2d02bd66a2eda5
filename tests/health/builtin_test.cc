// The built-in warnings derived from sequences of reported facts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "envknob/envknob.h"
#include "health/fixture.h"
#include "health/health.h"
#include "util/usermetric/usermetric.h"
#include "version/version.h"

namespace hollin::health {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using Set = std::set<std::string>;
// Only region 1 is in the map that Healthy() installs, so messages can call it 'Frankfurt'. Region
// 2 has no name there and appears as #2.
const vellcfg::DERPRegionID R1(1), R2(2);

// Recorded() can see only what is listed here. A built-in warning left out of this list could be
// raised by a row without making its comparison fail.
std::vector<const Warnable*> AllBuiltins() {
  return {UpdateAvailableWarnable(), SecurityUpdateAvailableWarnable(), UnstableWarnable(),
          NetworkStatusWarnable(), IPNStateWarnable(), LocalLogWarnable(), LoginStateWarnable(),
          NotInMapPollWarnable(), NoDERPHomeWarnable(), NoDERPConnectionWarnable(),
          DERPTimeoutWarnable(), DERPRegionErrorWarnable(), NoUDP4BindWarnable(),
          MapResponseTimeoutWarnable(), TLSConnectionFailedWarnable(),
          MagicsockReceiveFuncWarnable(), TestWarnable(), ApplyDiskConfigWarnable(),
          WarmingUpWarnable(), IPForwardingWarnable()};
}

// Asks IsUnhealthy() rather than Strings(), so it includes warnings still waiting out their
// visibility delay and those hidden behind a dependency.
Set Recorded(const Tracker& t) {
  Set out;
  for (const Warnable* w : AllBuiltins()) {
    if (t.IsUnhealthy(w)) out.insert(w->Code);
  }
  return out;
}

// Takes the running version from version::Short(), so the expected text follows the version under
// test.
std::string Update(const char* kind, const char* to) {
  return Sprintf("%s from version %s to %s is available. Run `corvane update` or `corvane set "
                 "--auto-update` to update now.",
                 kind, version::Short(), to);
}

const char* kFrankfurtTimedOut =
    "Corvane hasn't heard from the 'Frankfurt' relay server in 2m5s. The server might be "
    "temporarily unavailable, or your Internet connection might be down.";
const char* kNoHome = "Corvane could not connect to any relay server. Check your Internet connection.";

// The two sets are kept apart because a warning can be recorded and still not be shown. A row with
// a code in recorded and nothing in shown pins down exactly that state.
struct Row {
  const char* name;
  std::function<void(Fixture&)> run;
  Set recorded;
  Set shown;  // Strings, compared as a set
};

TEST(BuiltinTest, FactSequences) {
  const Row rows[] = {
      {"healthy node", [](Fixture& f) { f.Healthy(); }, {}, {}},
      {"warming-up raised by Starting",
       [](Fixture& f) {
         // Healthy() leaves the node Running with want-running on, so the row turns it off through
         // Stopped before Starting turns it on again.
         f.Healthy();
         f.t.SetIPNState("Stopped", false);
         f.t.SetIPNState("Starting", true);
       },
       {"warming-up"},
       {"Corvane is starting. Please wait."}},
      {"warming-up cleared by Running",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetIPNState("Stopped", false);
         f.t.SetIPNState("Starting", true);
         // 1 s is well short of the 5 s timer, so it is the Running report that clears the warning
         // here.
         f.clock.Advance(1s);
         f.t.SetIPNState("Running", true);
       },
       {},
       {}},
      {"warming-up cleared by its timer",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetIPNState("Stopped", false);
         f.t.SetIPNState("Starting", true);
         // No report follows the clock move: the timer alone has to clear the warning.
         f.clock.Advance(5s);
       },
       {},
       {}},
      {"map poll ended exactly 10 s ago",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetOutOfPollNetMap();
         // The limit is exclusive: at exactly 10 s out of the poll nothing is raised, and 1 ms
         // more in the next row raises the warning. The call after the clock move makes the
         // tracker evaluate its facts at the new time.
         f.clock.Advance(10s);
         f.t.NoteMapRequestHeard(nullptr);
       },
       {},
       {}},
      {"map poll ended 10.001 s ago",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetOutOfPollNetMap();
         f.clock.Advance(10001ms);
         f.t.NoteMapRequestHeard(nullptr);
       },
       {"not-in-map-poll"},
       {}},
      {"map response 125.4 s ago",
       [](Fixture& f) {
         f.Healthy();
         // This row and the next bracket the limit. 125.4 s raises nothing, while 125.6 s raises
         // the warning and is printed rounded to 126 s, which is 2m6s.
         f.clock.Advance(125400ms);
         f.t.NoteDERPRegionReceivedFrame(R1);
       },
       {},
       {}},
      {"map response 125.6 s ago",
       [](Fixture& f) {
         f.Healthy();
         f.clock.Advance(125600ms);
         // Does two jobs: it triggers the evaluation, and it refreshes the relay's last frame,
         // which would otherwise be over 125 s old and add derp-timed-out to the result.
         f.t.NoteDERPRegionReceivedFrame(R1);
       },
       {"mapresponse-timeout"},
       {"Corvane hasn't received a network map from the coordination server in 2m6s."}},
      {"relay frame exactly 125 s old",
       [](Fixture& f) {
         f.Healthy();
         // This limit is inclusive: a frame aged exactly 125 s already counts as timed out, and
         // the text gives that age as 2m5s. Healthy() leaves the receive functions inside a call,
         // so the periodic self-checks passed on the way add no warning about them.
         f.clock.Advance(125s);
         f.t.NoteMapRequestHeard(nullptr);
       },
       {"derp-timed-out"},
       {kFrankfurtTimedOut}},
      {"no home relay region",
       [](Fixture& f) {
         f.Healthy();
         // With no home region only no-derp-home is recorded; no-derp-connection stays out
         // although no home relay is connected.
         f.t.SetMagicSockDERPHome(vellcfg::DERPRegionID(), false);
         f.clock.Advance(10s);
         f.t.NoteMapRequestHeard(nullptr);
       },
       {"no-derp-home"},
       {kNoHome}},
      {"home relay region not connected, then out of poll: raised again by step 8",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetDERPRegionConnectedState(R1, false);
         f.clock.Advance(6s);
         // The relay warning needs 10 s to show, as the next row proves. It is still hidden 12 s
         // after the first report because its wait started over here, at 6 s. The node is then out
         // of the poll for only 6 s, too short for not-in-map-poll.
         f.t.SetOutOfPollNetMap();
         f.clock.Advance(6s);
         f.t.NoteMapRequestHeard(nullptr);  // 12 s after the first raise, 6 s after the second
       },
       {"no-derp-connection"},
       {}},
      {"home relay region not connected for 10 s",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetDERPRegionConnectedState(R1, false);
         // Time alone makes the warning visible; no further report is needed once it is recorded.
         f.clock.Advance(10s);
       },
       {"no-derp-connection"},
       {"Corvane could not connect to the 'Frankfurt' relay server. Your Internet connection might "
        "be down, or the server might be temporarily unavailable."}},
      {"urgent update with auto-update on",
       [](Fixture& f) {
         f.Healthy();
         // Auto-update silences an ordinary update but not an urgent one. This row and the next
         // differ only in UrgentSecurityUpdate.
         f.t.SetAutoUpdatePrefs(true, opt::NewBool(true));
         vellcfg::ClientVersion v;
         v.LatestVersion = "1.106.0";
         v.UrgentSecurityUpdate = true;
         f.t.SetLatestVersion(v);
       },
       {"security-update-available"},
       {Update("A security update", "1.106.0")}},
      {"normal update with auto-update on",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetAutoUpdatePrefs(true, opt::NewBool(true));
         vellcfg::ClientVersion v;
         v.LatestVersion = "1.106.0";
         f.t.SetLatestVersion(v);
       },
       {},
       {}},
      {"normal update",
       [](Fixture& f) {
         f.Healthy();
         // An unset auto-update choice does not count as on, so the ordinary update is announced
         // here.
         f.t.SetAutoUpdatePrefs(true, opt::Bool());
         vellcfg::ClientVersion v;
         v.LatestVersion = "1.106.0";
         f.t.SetLatestVersion(v);
       },
       {"update-available"},
       {Update("An update", "1.106.0")}},
      {"login error that is a cancellation",
       [](Fixture& f) {
         f.Healthy();
         // The cancellation is wrapped with %w, so it has to be recognized through the error chain
         // and not by comparing the outer error. Its text is then left out of the message, unlike
         // the 401 in the next row.
         f.t.SetAuthRoutineInError(Errorf("login: %w", ErrCanceled()));
       },
       {"login-state"},
       {"You are logged out."}},
      {"login error",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetAuthRoutineInError(NewError("401"));
       },
       {"login-state"},
       {"You are logged out. The last login error was: 401"}},
      {"want-running off leaves later steps as they were",
       [](Fixture& f) {
         f.Healthy();
         // The error is recorded while the node still wants to run. After the Stopped report,
         // evaluation ends at wantrunning-false and does not reach the TLS step, so withdrawing
         // the error does not clear the warning and both texts remain.
         f.t.SetTLSConnectionError("ctl.test", NewError("x509: bad"));
         f.t.NoteMapRequestHeard(nullptr);
         f.t.SetIPNState("Stopped", false);
         f.t.SetTLSConnectionError("ctl.test", {});
         f.t.NoteMapRequestHeard(nullptr);
       },
       {"wantrunning-false", "tls-connection-failed"},
       {"Corvane is stopped.",
        "Corvane could not establish an encrypted connection with '\"ctl.test\"': x509: bad"}},
      {"two relay regions with problems",
       [](Fixture& f) {
         f.Healthy();
         // One warning serves every region, so two problems still give a single record and a
         // single text.
         f.t.SetDERPRegionHealth(R1, "p1");
         f.t.SetDERPRegionHealth(R2, "p2");
       },
       {"derp-region-error"},
       {"The relay server #2 is reporting an issue: p2"}},
      {"relay problem removed",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetDERPRegionHealth(R1, "p1");
         f.t.SetDERPRegionHealth(R1, "");
       },
       {},
       {}},
      {"network down, visible after 5 s; hides what depends on it",
       [](Fixture& f) {
         f.Healthy();
         // Both warnings stay recorded. The relay problem is only kept out of the shown texts
         // while network-status, on which it depends, is recorded.
         f.t.SetAnyInterfaceUp(false);
         f.t.SetDERPRegionHealth(R1, "p1");
         f.clock.Advance(5s);
       },
       {"network-status", "derp-region-error"},
       {"Corvane cannot connect because the network is down. Check your Internet connection."}},
      {"UDP bind and IP forwarding",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetUDP4Unbound(true);
         // The callback returns true to report a problem, not to say that forwarding works.
         f.t.SetIPForwardingCheck([] { return true; });
       },
       {"no-udp4-bind", "ip-forwarding-off"},
       {"Corvane couldn't listen for incoming UDP connections.",
        "Subnet routing is enabled, but IP forwarding is disabled. Check that IP forwarding is "
        "enabled on your machine."}},
      {"local log configuration, at the next evaluation",
       [](Fixture& f) {
         f.Healthy();
         f.t.SetLocalLogConfigHealth(NewError("no"));
         // Storing the log error does not raise the warning by itself; this unrelated report
         // supplies the evaluation.
         f.t.NoteMapRequestHeard(nullptr);
       },
       {"local-log-config-error"},
       {"The local log is misconfigured: no"}},
  };
  // Each row gets its own fixture, so clock, facts and recorded warnings start afresh and rows can
  // be reordered or added freely. Texts are compared as a set because their order is not part of
  // the expectation.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    r.run(f);
    EXPECT_EQ(Recorded(f.t), r.recorded);
    EXPECT_EQ(f.StringSet(), r.shown);
  }
}

TEST(BuiltinTest, FakeHealthError) {
  // The setting belongs to the process and not to a fixture, so both blocks see it, and it is
  // reset at the end to keep it from other tests.
  envknob::Setenv("CV_DEBUG_FAKE_HEALTH_ERROR", "fake boom");
  {
    SCOPED_TRACE("fresh tracker");
    Fixture f;
    f.Healthy();
    EXPECT_EQ(Recorded(f.t), Set{"test-warnable"});
    EXPECT_EQ(f.StringSet(), Set{"fake boom"});
    // Recording it made the tracker a used one.
    f.t.NoteMapRequestHeard(nullptr);
    EXPECT_EQ(Recorded(f.t), Set{});
  }
  {
    SCOPED_TRACE("used tracker");
    Fixture f;
    // Raising and clearing one warning is enough to make the tracker a used one. The fake error is
    // then not raised, although the setting is still in force.
    f.t.SetUDP4Unbound(true);
    f.t.SetUDP4Unbound(false);
    f.Healthy();
    EXPECT_EQ(Recorded(f.t), Set{});
  }
  envknob::Setenv("CV_DEBUG_FAKE_HEALTH_ERROR", "");
}

// Facts reported before the first SetIPNState() are stored but raise nothing, so startup does not
// produce warnings from a half-known picture.
TEST(BuiltinTest, FactsWaitForTheFirstStateReport) {
  Fixture f;
  f.t.SetAnyInterfaceUp(false);
  f.t.SetAuthRoutineInError(NewError("x"));
  EXPECT_EQ(Recorded(f.t), Set{});
  // These 5 s do not count towards the delay of network-status. It is recorded only by the
  // evaluation in the next call, so its wait begins there.
  f.clock.Advance(5s);
  Error err = f.t.OverallError();  // evaluates anyway
  EXPECT_TRUE(f.t.IsUnhealthy(NetworkStatusWarnable()));
  ASSERT_TRUE(err);
  // With no state report yet, the tracker treats the node as stopped. The login error is left out
  // too, since evaluation ends at that point.
  EXPECT_EQ(err.Message(), "Corvane is stopped.");  // network-status is not visible yet
}

TEST(BuiltinTest, ReceiveFuncLiveness) {
  Fixture f;
  // The facts are given one by one instead of through Healthy(), which enters all three receive
  // functions and never leaves them, so none would ever look idle.
  f.t.GotStreamedMapResponse();
  f.t.SetMagicSockDERPHome(R1, true);
  f.t.SetDERPRegionConnectedState(R1, true);
  f.t.SetIPNState("Running", true);
  auto* v4 = f.t.ReceiveFuncStats(ReceiveFunc::IPv4);
  auto* v6 = f.t.ReceiveFuncStats(ReceiveFunc::IPv6);
  auto* derp = f.t.ReceiveFuncStats(ReceiveFunc::DERP);
  v4->Enter();  // blocked in a call for as long as the test runs
  // One finished call within the period is enough to keep IPv6 from being reported at the first
  // self-check.
  v6->Enter();
  v6->Exit();
  // The minute is split as 59 s and 1 s so that the map and relay facts are refreshed just before
  // the self-check at 60 s. Their own timeouts then cannot mix with the receive-function warning.
  f.clock.Advance(59s);
  f.t.GotStreamedMapResponse();
  f.t.NoteDERPRegionReceivedFrame(R1);
  f.clock.Advance(1s);  // self-check: DERP was never called
  EXPECT_EQ(f.StringSet(), Set{"The MagicSock function ReceiveDERP is not running. You might "
                               "experience connectivity issues."});
  // DERP now has a call in the second period and IPv6 has none, so the next self-check should drop
  // the first and name the second.
  derp->Enter();
  derp->Exit();
  f.clock.Advance(59s);
  f.t.GotStreamedMapResponse();
  f.t.NoteDERPRegionReceivedFrame(R1);
  f.clock.Advance(1s);  // IPv6 idle for a whole period; IPv4 still inside its call
  EXPECT_EQ(f.StringSet(), Set{"The MagicSock function ReceiveIPv6 is not running. You might "
                               "experience connectivity issues."});
}

TEST(BuiltinTest, HealthGauge) {
  Fixture f;
  usermetric::Registry reg;
  f.t.SetMetricsRegistry(&reg);
  // Neither the null registry nor the second call with the same one may add a gauge. The text
  // captured in between is compared with the later one to prove it.
  f.t.SetMetricsRegistry(nullptr);
  std::string first;
  reg.WritePrometheus(first);
  f.t.SetMetricsRegistry(&reg);
  f.Healthy();
  f.t.SetUDP4Unbound(true);
  f.t.SetDERPRegionHealth(R1, "p1");
  std::string text;
  reg.WritePrometheus(text);
  EXPECT_EQ(f.t.Strings().size(), 2u);
  EXPECT_NE(text.find("corvaned_health_messages{type=\"warning\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE corvaned_health_messages gauge\n"), std::string::npos) << text;
  // The gauge value is a single digit in both texts, so a change from 0 to 2 keeps the length. A
  // second registration would make the later text longer.
  EXPECT_EQ(first.size(), text.size()) << first << "\n" << text;  // one gauge, registered once
  // A registry that outlives its tracker reads 0.
  f.t = Tracker();
  text.clear();
  reg.WritePrometheus(text);
  EXPECT_NE(text.find("corvaned_health_messages{type=\"warning\"} 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace hollin::health
