/*
 * Raises and clears warnings on a tracker with a fake clock and checks what is recorded, what is
 * shown and which change events are published. A raised warning is recorded at once, but it is
 * shown and announced only after its delay and while nothing it depends on is recorded. Tests move
 * the clock by hand and then either collect events with Take() or query the tracker directly.
 * Later tests cover the absent tracker, timers that outlive the bus or the tracker, and the
 * process-wide registries, whose entries stay in place between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "health/fixture.h"

namespace hollin::health {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The text includes argument n, so a test can tell from an event which raise it came from: N("2")
// gives "slow 2".
const Warnable slow{
    .Code = "test-slow",
    .Text = [](const Args& a) { return "slow " + (a.count("n") ? a.at("n") : std::string()); },
    .Severity = "medium",
    .TimeToVisible = 10s,
};
const Warnable quick{.Code = "test-quick", .Text = StaticMessage("quick"), .Severity = "low"};
// Dependencies are held by address, so slow has to be an object that lives as long as this one.
const Warnable dependent{
    .Code = "test-dependent",
    .Text = StaticMessage("dependent"),
    .Severity = "low",
    .DependsOn = {&slow},
};
// The flags sort in the opposite order to the codes and to the order in which the test raises
// them, so a missing sort shows up in the result.
const Warnable flagged{.Code = "test-flagged", .Text = StaticMessage("f"), .MapDebugFlag = "b-flag"};
const Warnable flagged2{.Code = "test-flagged2", .Text = StaticMessage("f2"), .MapDebugFlag = "a-flag"};

Args N(const char* n) { return {{"n", n}}; }

TEST(TrackerTest, VisibilityDelay) {
  {
    SCOPED_TRACE("cleared before visible");
    Fixture f;
    f.t.SetUnhealthy(&slow, N("1"));
    f.clock.Advance(3s);
    f.t.SetHealthy(&slow);
    // 20 s goes well past the 10 s delay, so a timer left over from the raise would fire here. A
    // warning that was never visible publishes neither its start nor its end.
    f.clock.Advance(20s);
    EXPECT_TRUE(f.Take().empty());
  }
  {
    SCOPED_TRACE("left raised");
    Fixture f;
    const Time start = f.clock.Now();
    f.t.SetUnhealthy(&slow, N("1"));
    // One nanosecond short of the delay, the warning is recorded but neither published nor shown.
    f.clock.Advance(10s - 1ns);
    EXPECT_TRUE(f.Take().empty());
    EXPECT_TRUE(f.t.IsUnhealthy(&slow));
    EXPECT_TRUE(f.t.Strings().empty());
    f.clock.Advance(1ns);
    auto got = f.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].WarnableChanged);
    EXPECT_EQ(got[0].Warnable, &slow);
    ASSERT_TRUE(got[0].UnhealthyState);
    EXPECT_EQ(got[0].UnhealthyState->Text, "slow 1");
    // BrokenSince is the time of the raise, not the moment 10 s later when the warning became
    // visible.
    EXPECT_TRUE(got[0].UnhealthyState->BrokenSince->Equal(start));
    // Becoming visible is announced once; leaving the warning raised publishes nothing more.
    f.clock.Advance(60s);
    EXPECT_TRUE(f.Take().empty());
    EXPECT_THAT(f.t.Strings(), ElementsAre("slow 1"));

    // Visible now: the same arguments publish nothing, others publish with the first start time.
    f.t.SetUnhealthy(&slow, N("1"));
    EXPECT_TRUE(f.Take().empty());
    f.t.SetUnhealthy(&slow, N("2"));
    got = f.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].UnhealthyState->Text, "slow 2");
    EXPECT_TRUE(got[0].UnhealthyState->BrokenSince->Equal(start));

    f.t.SetHealthy(&slow);
    got = f.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Warnable, &slow);
    // An event without UnhealthyState means the warning has ended. Clearing it a second time
    // changes nothing and stays silent.
    EXPECT_FALSE(got[0].UnhealthyState);
    f.t.SetHealthy(&slow);
    EXPECT_TRUE(f.Take().empty());
  }
}

// A newer filing of a warning's visibility timer supersedes the older one.
TEST(TrackerTest, VisibilityTimerRefiled) {
  {
    SCOPED_TRACE("re-raised with other arguments while pending");
    Fixture f;
    f.t.SetUnhealthy(&slow, N("1"));
    f.clock.Advance(4s);
    f.t.SetUnhealthy(&slow, N("2"));
    // 4 s plus 6 s makes 10 s from the first raise: new arguments replace the text but do not
    // restart the wait.
    f.clock.Advance(6s - 1ns);
    EXPECT_TRUE(f.Take().empty());
    f.clock.Advance(1ns);
    auto got = f.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].UnhealthyState->Text, "slow 2");
    // Long enough for a second timer, counted from the re-raise and due at 14 s, to show itself as
    // a duplicate event.
    f.clock.Advance(60s);
    EXPECT_TRUE(f.Take().empty());
  }
  {
    SCOPED_TRACE("re-raised, cleared and raised again");
    Fixture f;
    f.t.SetUnhealthy(&slow, N("1"));
    f.clock.Advance(2s);
    f.t.SetUnhealthy(&slow, N("2"));
    f.clock.Advance(1s);
    // Unlike new arguments, clearing does restart the wait. The raise at 4 s becomes visible at 14
    // s, and the timers filed by the earlier raises, due at 10 s, must publish nothing.
    f.t.SetHealthy(&slow);
    f.clock.Advance(1s);
    const Time second = f.clock.Now();
    f.t.SetUnhealthy(&slow, N("3"));
    f.clock.Advance(10s - 1ns);
    EXPECT_TRUE(f.Take().empty());
    f.clock.Advance(1ns);
    auto got = f.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].UnhealthyState->Text, "slow 3");
    EXPECT_TRUE(got[0].UnhealthyState->BrokenSince->Equal(second));
    f.clock.Advance(60s);
    EXPECT_TRUE(f.Take().empty());
  }
}

TEST(TrackerTest, RecordedDependencyHidesDependents) {
  Fixture f;
  f.t.SetUnhealthy(&dependent);
  f.t.SetUnhealthy(&slow, N("1"));  // recorded, not yet visible
  EXPECT_TRUE(f.t.IsUnhealthy(&dependent));
  EXPECT_TRUE(f.t.Strings().empty());
  EXPECT_TRUE(f.t.CurrentState().Warnings.empty());
  // The dependent warning stayed recorded all along, so it reappears without being raised again.
  f.t.SetHealthy(&slow);
  EXPECT_THAT(f.t.Strings(), ElementsAre("dependent"));
  EXPECT_EQ(f.t.CurrentState().Warnings.count("test-dependent"), 1u);
}

TEST(TrackerTest, StringsAndOverallError) {
  Fixture f;
  f.Healthy();
  EXPECT_TRUE(f.t.OverallError().ok());
  f.t.SetUnhealthy(&quick);
  f.t.SetUnhealthy(&dependent);
  vellcfg::DisplayMessage zed, alpha;
  zed.Title = "Zed";
  zed.Text = "last";
  alpha.Title = "Alpha";
  alpha.PrimaryAction = vellcfg::DisplayMessageAction{"https://x.test/", "Fix"};
  // The keys run against the alphabet on purpose: Alpha has key 2 but comes first, so the order
  // follows the message and not the key.
  f.t.SetControlHealth({{"1", zed}, {"2", alpha}});
  auto s = f.t.Strings();
  ASSERT_EQ(s.size(), 4u);
  // Tracker warnings come before control messages, but their order among themselves is not fixed.
  // The same holds for the joined error below, which may start with either line.
  EXPECT_THAT(std::vector<std::string>(s.begin(), s.begin() + 2),
              UnorderedElementsAre("quick", "dependent"));
  EXPECT_EQ(s[2], "Alpha. Fix: https://x.test/");
  EXPECT_EQ(s[3], "Zed: last");
  f.t.SetControlHealth({});
  Error err = f.t.OverallError();
  ASSERT_TRUE(err);
  const std::string m = err.Message();
  EXPECT_TRUE(m == "dependent\nquick" || m == "quick\ndependent") << m;
}

TEST(TrackerTest, AppendWarnableDebugFlagsSortsOnlyWhatItAppends) {
  Fixture f;
  f.t.SetUnhealthy(&flagged);
  f.t.SetUnhealthy(&flagged2);
  f.t.SetUnhealthy(&quick);
  // The caller's entries keep their place and order, and only the appended part is sorted. quick
  // has no flag and adds nothing.
  EXPECT_THAT(f.t.AppendWarnableDebugFlags({"z", "c"}), ElementsAre("z", "c", "a-flag", "b-flag"));
}

TEST(TrackerTest, LastNoiseDialWasRecent) {
  Fixture f;
  EXPECT_FALSE(f.t.LastNoiseDialWasRecent());
  // Each call also marks a new dial. The call at 119 s finds the first one recent and becomes the
  // new reference, so the last call measures 120 s and not 239 s. Exactly two minutes is no longer
  // recent.
  f.clock.Advance(119s);
  EXPECT_TRUE(f.t.LastNoiseDialWasRecent());
  f.clock.Advance(120s);
  EXPECT_FALSE(f.t.LastNoiseDialWasRecent());
}

TEST(TrackerTest, LegacyErrors) {
  Fixture f;
  f.t.SetIPNState("Running", true);
  f.t.GotStreamedMapResponse();
  f.t.SetRouterHealth(NewError("route add failed"));
  EXPECT_EQ(f.t.RouterHealth().Message(), "route add failed");
  EXPECT_TRUE(f.t.IsUnhealthy(SubsystemWarnable("router")));
  // Contains is used because few facts are reported here, so other warnings may stand beside this
  // one.
  EXPECT_THAT(f.t.Strings(), ::testing::Contains("route add failed"));
  // A second error of the same presence only replaces the text.
  f.t.SetRouterHealth(NewError("other"));
  EXPECT_EQ(f.t.RouterHealth().Message(), "other");
  // RouterHealth() returns the newest error, while the shown warning keeps the text it was raised
  // with. Only a change between error and no error touches the warning.
  EXPECT_THAT(f.t.Strings(), ::testing::Contains("route add failed"));
  f.t.SetRouterHealth({});
  EXPECT_FALSE(f.t.IsUnhealthy(SubsystemWarnable("router")));
  f.t.SetDNSHealth(NewError("dns down"));
  f.t.SetVKAHealth(NewError("lock"));
  EXPECT_TRUE(f.t.IsUnhealthy(SubsystemWarnable("dns")));
  EXPECT_TRUE(f.t.IsUnhealthy(SubsystemWarnable("vellnet-lock")));
}

// A default-constructed Tracker has no state behind it. Setters do nothing, queries give zero
// values, and flags come back as passed in. ReceiveFuncStats() returns null, so its callers have
// to check before using it.
TEST(TrackerTest, AbsentTrackerGivesZeroResults) {
  Tracker t;
  t.SetUnhealthy(&quick);
  t.SetHealthy(&quick);
  EXPECT_FALSE(t.IsUnhealthy(&quick));
  t.SetRouterHealth(NewError("x"));
  EXPECT_TRUE(t.RouterHealth().ok());
  t.SetIPNState("Running", true);
  t.GotStreamedMapResponse();
  t.SetOutOfPollNetMap();
  EXPECT_FALSE(t.GetInPollNetMap());
  t.NoteDERPRegionReceivedFrame(vellcfg::DERPRegionID(1));
  EXPECT_TRUE(t.GetDERPRegionReceivedTime(vellcfg::DERPRegionID(1)).IsZero());
  t.SetTLSConnectionError("x", NewError("y"));
  EXPECT_FALSE(t.LastNoiseDialWasRecent());
  EXPECT_THAT(t.AppendWarnableDebugFlags({"b", "a"}), ElementsAre("b", "a"));
  EXPECT_TRUE(t.Strings().empty());
  EXPECT_TRUE(t.OverallError().ok());
  EXPECT_TRUE(t.CurrentState().Warnings.empty());
  EXPECT_EQ(t.ReceiveFuncStats(ReceiveFunc::IPv4), nullptr);
  t.ProbeLocks();
}

TEST(TrackerTest, AbsentTrackerWarnsUnderCI) {
  // The environment is shared by the whole process, so the old value is kept and put back after
  // the capture.
  const std::string prev = envknob::Getenv("CI");
  envknob::Setenv("CI", "true");
  ::testing::internal::CaptureStderr();
  Tracker().SetHealthy(&quick);
  (void)Tracker().ReceiveFuncStats(ReceiveFunc::IPv4);  // the one call that stays silent
  const std::string err = ::testing::internal::GetCapturedStderr();
  envknob::Setenv("CI", prev);
  EXPECT_EQ(err.rfind("## WARNING: (non-fatal) nil health.Tracker (being strict in CI):\n", 0), 0u)
      << err;
  // Starting at position 1 skips the warning matched above, so any hit means that a second one was
  // printed.
  EXPECT_EQ(err.find("## WARNING", 1), std::string::npos) << err;
}

TEST(TrackerTest, TimersStopWhenTheBusCloses) {
  Fixture f;
  f.t.SetUnhealthy(&slow, N("1"));
  EXPECT_EQ(f.clock.PendingTimers(), 2u);  // the self-check and the visibility timer
  f.bus.Close();
  // The timers are stopped some time after Close() returns, so the test polls instead of checking
  // at once.
  EXPECT_TRUE(testing::Eventually([&] { return f.clock.PendingTimers() == 0; }));
  f.clock.Advance(120s);
  // With the visibility timer gone the warning still shows, so Strings() goes by the elapsed time
  // and does not need the timer to have fired.
  EXPECT_TRUE(f.t.Strings().size() == 1);  // still answers
}

TEST(TrackerTest, TimerAfterTheTrackerIsGoneDoesNothing) {
  Fixture f;
  f.t.SetIPNState("Starting", true);  // arms the untracked 5 s warming-up timer
  ASSERT_TRUE(f.t.IsUnhealthy(WarmingUpWarnable()));
  f.t = Tracker();
  // Dropping the tracker stops its self-check but not the warming-up timer, which still fires and
  // must cope with a tracker that no longer exists.
  EXPECT_EQ(f.clock.PendingTimers(), 1u);
  f.clock.Advance(5s);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(TrackerTest, ReceiveFuncNames) {
  EXPECT_EQ(String(ReceiveFunc::IPv4), "ReceiveIPv4");
  EXPECT_EQ(String(ReceiveFunc::DERP), "ReceiveDERP");
  // A value outside the enumeration prints as its number.
  EXPECT_EQ(String(static_cast<ReceiveFunc>(3)), "ReceiveFunc(3)");
  Fixture f;
  EXPECT_EQ(f.t.ReceiveFuncStats(ReceiveFunc::IPv6)->Name(), "ReceiveIPv6");
}

TEST(TrackerDeathTest, Misuse) {
  // In this style the child process runs the binary again from the start instead of continuing
  // from a fork, which matters once threads exist. The child therefore repeats the first
  // Register() below before it reaches the duplicate.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewTracker(eventbus::Bus()), "no eventbus set");
  Register(Warnable{.Code = "x"});
  EXPECT_DEATH(Register(Warnable{.Code = "x"}), "health: a Warnable with code \"x\" was already registered");
  // Built-in codes are not in the registry.
  Register(Warnable{.Code = "network-status"});
  EXPECT_DEATH(SubsystemWarnable("x"), "health: no Warnable for Subsystem \"x\"");
}

TEST(TrackerTest, DebugHandlers) {
  // The lookup has to come before the registration, because the handler table belongs to the
  // process and keeps its entries.
  EXPECT_EQ(DebugHandler("dnsfwd"), nullptr);
  auto h = http::NotFoundHandler();
  RegisterDebugHandler("dnsfwd", h);
  EXPECT_EQ(DebugHandler("dnsfwd"), h);
}

}  // namespace
}  // namespace hollin::health
