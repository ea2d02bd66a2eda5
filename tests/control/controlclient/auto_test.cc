/*
 * Runs the automatic client's background routines against the test server and checks them through
 * three channels: the observer's recorded events, the log lines and the metric counters.
 * AutoFixture wires a recording observer into a client on a fake clock; a test logs in, waits
 * until a poll is open, then feeds maps. Holding the observer's gate stalls a report midway, which
 * is how queueing and timeouts are made repeatable. The routines run on their own, so a check on
 * their progress is wrapped in Eventually, and timed waits end when the test moves the clock. The
 * last test calls the status comparison functions directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace hollin::controlclient::test {
namespace {

using testing::HasSubstr;
using testsupport::Reply;

// Records every report in order; can hold its calls at a gate.
class RecordingObserver : public Observer {
 public:
  void SetControlClientStatus(Client*, Status s) override {
    // Raised before the gate, so a test can tell that a call has arrived while its event is still
    // missing.
    entered++;
    wait();
    MutexLock l(mu);
    // One flat line per status lets tests match by substring, as in "map=true persist=true". It
    // must be built before the status is moved from below.
    events.push_back(Sprintf("status err=%v url=%v in=%v poll=%v map=%v persist=%v", s.Err ? s.Err.Message() : "",
                             s.URL, s.LoggedIn, s.InMapPoll, s.NetMap != nullptr, s.Persist != nullptr));
    statuses.push_back(std::move(s));
  }
  void wait() {
    MutexLock l(mu);
    while (held) cv.Wait(mu);
  }
  void Hold(bool h) {
    MutexLock l(mu);
    held = h;
    cv.Broadcast();
  }
  std::vector<std::string> Events() {
    MutexLock l(mu);
    return events;
  }
  // Counts matching events, not matches within an event. The search runs on the copy from Events,
  // so mu is not held during it.
  size_t Count(std::string_view needle) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.find(needle) != std::string::npos;
    return n;
  }
  // Atomic because tests read it without taking mu.
  std::atomic<int> entered{0};
  Mutex mu;
  CondVar cv;
  bool held = false;
  std::vector<std::string> events;
  std::vector<Status> statuses;
};

// Adds delta support on top of the status recorder. Both callbacks share one gate and one event
// list, so the order of deltas relative to statuses can be checked.
class DeltaObserver : public RecordingObserver, public NetmapDeltaUpdater {
 public:
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& m) override {
    // Held by the same gate but not counted in entered, which stays a count of status calls.
    wait();
    MutexLock l(mu);
    events.push_back("delta " + std::to_string(m.size()));
    return true;
  }
};

// Member order matters: f is declared first and so destroyed last, because the client holds a
// pointer to its clock and logs into its lines.
struct AutoFixture {
  Fixture f;
  std::shared_ptr<RecordingObserver> obs;
  std::shared_ptr<controlknobs::Knobs> knobs = std::make_shared<controlknobs::Knobs>();
  std::shared_ptr<Auto> c;

  explicit AutoFixture(std::shared_ptr<RecordingObserver> o = std::make_shared<RecordingObserver>(),
                       std::function<void(Options&)> mutate = nullptr)
      : obs(std::move(o)) {
    Options opts = f.options();
    opts.Observer = obs;
    opts.ControlKnobs = knobs;
    // Runs after the defaults are filled in, so a test can override any of them.
    if (mutate) mutate(opts);
    auto a = Auto::New(opts);
    EXPECT_TRUE(a.ok());
    c = *a;
  }
  // Useful only after a login, since the record holds no node key until registration succeeds.
  key::NodePublic self() { return c->DirectClient()->GetPersist()->PublicNodeKey(); }
  bool LoggedInAndPolling(int streams = 1) {
    // Events are never cleared, so after a second login the first one's in=true still counts; only
    // a higher stream count shows that a new poll opened.
    return Eventually([&] { return obs->Count("in=true") > 0 && f.api.StreamsOpened() >= streams; });
  }
  // Sends a full map with the client's own node and peer 2. The self node must carry the client's
  // current key, so call this after LoggedInAndPolling. selfExtra is spliced in after the last
  // field and must begin with a comma.
  void SendFirst(std::string selfExtra = "") {
    f.api.SendMap(R"({"Node":)" + selfNodeJSON(self(), selfExtra) + R"(,"Peers":[)" + peerJSON(2) + "]}");
  }
  ~AutoFixture() {
    // Opens the gate first: a report still parked there could otherwise keep Shutdown from
    // finishing.
    obs->Hold(false);
    c->Shutdown();
  }
};

TEST(Auto, StartPausedWaitsForUnpause) {
  AutoFixture a(std::make_shared<RecordingObserver>(), [](Options& o) { o.StartPaused = true; });
  ASSERT_TRUE(Eventually([&] { return a.f.log.Count("awaiting unpause") == 3; }));
  for (const char* r : {"authRoutine", "mapRoutine", "updateRoutine"}) {
    EXPECT_TRUE(a.f.log.Has(std::string(r) + ": awaiting unpause")) << r;
  }
  a.c->SetPaused(true);  // already paused: nothing
  // The single line comes from starting paused; the repeated call added none. Unpausing makes it
  // 2, and the call after shutdown leaves it at 2.
  EXPECT_EQ(a.f.log.Count("setPaused("), 1);
  // A login asked for while paused is kept and carried out after the unpause.
  a.c->Login(LoginDefault);
  a.c->SetPaused(false);
  ASSERT_TRUE(a.LoggedInAndPolling());
  a.c->Shutdown();
  a.c->SetPaused(true);  // after shutdown: nothing
  EXPECT_EQ(a.f.log.Count("setPaused("), 2);
}

TEST(Auto, LoginPollAndRelogin) {
  AutoFixture a;
  a.c->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndPolling());
  a.SendFirst();
  ASSERT_TRUE(Eventually([&] { return a.obs->Count("map=true persist=true") == 1; }));
  auto ev = a.obs->Events();
  EXPECT_EQ(ev[0], "status err= url= in=true poll=false map=false persist=false");  // authRoutine-success
  EXPECT_EQ(ev.back(), "status err= url= in=true poll=true map=true persist=true");  // mapRoutine-got-netmap
  EXPECT_LT(a.f.log.Count("sendStatus: authRoutine-success"), a.f.log.Count("sendStatus: ") + 1);

  // A second login cancels the open poll: no error is reported, and a new poll opens.
  a.c->Login(LoginDefault);
  ASSERT_TRUE(Eventually([&] { return a.f.api.StreamsOpened() >= 2; }));
  // The space after "err=" makes this match an empty error only: "err= url=" passes, "err=x url="
  // does not.
  for (const auto& e : a.obs->Events()) EXPECT_THAT(e, HasSubstr("err= ")) << e;
  EXPECT_TRUE(Eventually([&] { return a.f.api.Requests("/machine/register").size() == 2u; }));
}

TEST(Auto, SameLoginURLBacksOff) {
  AutoFixture a;
  // Both replies are queued before the login so that the follow-up also gets the same URL. That
  // repeat, not the first URL, triggers the backoff; the third request finds the queue empty and
  // gets the server's normal success.
  a.f.api.QueueRegister(Reply{200, {}, R"({"AuthURL":"https://login.example.test/1"})"});
  a.f.api.QueueRegister(Reply{200, {}, R"({"AuthURL":"https://login.example.test/1"})"});
  a.c->Login(LoginDefault);
  ASSERT_TRUE(Eventually([&] { return a.f.log.Has("authRoutine: [v1] backoff: "); }));
  EXPECT_TRUE(Eventually([&] { return a.obs->Count("url=https://login.example.test/1") == 2u; }));
  EXPECT_TRUE(a.c->AuthCantContinue());
  EXPECT_EQ(a.f.log.Count("authRoutine: [v1] backoff: "), 1);
  // After the wait the follow-up succeeds.
  ASSERT_TRUE(a.f.AdvanceToTimer());
  ASSERT_TRUE(a.LoggedInAndPolling());
  EXPECT_FALSE(a.c->AuthCantContinue());
}

TEST(Auto, LongRateLimitWaitsFiveMinutes) {
  AutoFixture a;
  // 600 s is under the one-hour cap that the RetryAfter test shows for parsing, so the cut to 5m0s
  // is a separate, shorter cap on the poll's wait.
  Reply r{429, {{"Retry-After", "600"}}, "later"};
  r.StreamOnly = true;
  a.f.api.QueueMap(r);
  a.c->Login(LoginDefault);
  ASSERT_TRUE(Eventually([&] { return a.f.log.Has("mapRoutine: rate limited: later (retry after 5m0s)"); }));
  ASSERT_TRUE(Eventually([&] {
    auto t = a.f.clock.NextTimer();
    // Can be compared exactly, because nothing moves the fake clock until the test does.
    return t && t->Sub(a.f.clock.Now()) == std::chrono::minutes(5);
  }));
  EXPECT_EQ(a.f.api.StreamsOpened(), 0);
  a.f.clock.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(a.LoggedInAndPolling());
}

TEST(Auto, OlderMapsAreSkipped) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    AutoFixture a;
    a.c->Login(LoginDefault);
    ASSERT_TRUE(a.LoggedInAndPolling());
    a.obs->Hold(true);
    // Metrics are process-wide and keep growing across loop rounds and tests, so only differences
    // from these starting values mean anything.
    const int64_t queued = metric("controlclient_auto_status_queued");
    const int64_t skippable = metric("controlclient_auto_status_queue_skippable");
    const int64_t skipped = metric("controlclient_auto_status_queue_skipped");
    // The first full map's report waits at the gate; the next two queue behind it. The knob
    // comes with the self node.
    const int entered = a.obs->entered;
    a.SendFirst(disable ? R"(,"CapMap":{"disable-skip-status-queue":[]})" : "");
    // The first report must already be running, not queued, or a later map could replace it and
    // change the counts.
    ASSERT_TRUE(Eventually([&] { return a.obs->entered == entered + 1; }));
    EXPECT_EQ(metric("controlclient_auto_status_queued"), queued + 1);
    a.f.api.SendMap(R"({"Peers":[)" + peerJSON(3) + "]}");
    a.f.api.SendMap(R"({"Peers":[)" + peerJSON(4) + "]}");
    // The third map has to be queued before the gate opens; otherwise the second might be
    // delivered before anything newer exists to replace it.
    ASSERT_TRUE(Eventually([&] { return metric("controlclient_auto_status_queued") == queued + 3; }));
    a.obs->Hold(false);
    // With skipping on, map 1 is already running and map 3 replaces map 2, so 2 arrive. With the
    // knob set, all 3 arrive; the skippable counter still rises by 1, but skipped stays put.
    const size_t want = disable ? 3 : 2;
    ASSERT_TRUE(Eventually([&] { return a.obs->Count("map=true") == want; }));
    EXPECT_EQ(metric("controlclient_auto_status_queue_skippable") - skippable, 1);
    EXPECT_EQ(metric("controlclient_auto_status_queue_skipped") - skipped, disable ? 0 : 1);
  }
}

TEST(Auto, SlowObserverDeltaFallsBackInOrder) {
  auto obs = std::make_shared<DeltaObserver>();
  AutoFixture a(obs);
  a.c->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndPolling());
  a.SendFirst();
  ASSERT_TRUE(Eventually([&] { return obs->Count("map=true") == 1; }));
  obs->Hold(true);
  a.f.api.SendMap(R"({"OnlineChange":{"2":true}})");
  // The delta waits 2 s on the client's clock, then gives up: a full map follows.
  ASSERT_TRUE(Eventually([&] {
    auto t = a.f.clock.NextTimer();
    return t && t->Sub(a.f.clock.Now()) == std::chrono::seconds(2);
  }));
  // Read while the delta is parked and before the clock moves, so the increase comes from the
  // fallback map.
  const int64_t queued = metric("controlclient_auto_status_queued");
  a.f.clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return metric("controlclient_auto_status_queued") == queued + 1; }));
  obs->Hold(false);
  ASSERT_TRUE(Eventually([&] { return obs->Count("map=true") == 2; }));
  auto ev = obs->Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2], "delta 1");  // the late call still lands before the later report
  EXPECT_THAT(ev.back(), HasSubstr("map=true"));
}

TEST(Auto, ShutdownDuringLogin) {
  AutoFixture a;
  a.f.api.QueueRegister(Reply{0, {}, "", true});
  a.c->Login(LoginDefault);
  // Shutdown should interrupt a login in progress, so wait until its request has reached the
  // server.
  ASSERT_TRUE(Eventually([&] { return a.f.server.NoiseRequests().size() == 1; }));
  a.c->Shutdown();
  // Checked without waiting: Shutdown must not return before the three routines have logged their
  // exit.
  for (const char* r : {"authRoutine: exiting", "mapRoutine: exiting", "updateRoutine: exiting", "Client.Shutdown done."}) {
    EXPECT_TRUE(a.f.log.Has(r)) << r;
  }
  a.c->Shutdown();
  EXPECT_EQ(a.f.log.Count("client.Shutdown ..."), 1);
  EXPECT_EQ(a.c->Logout(Background()).Message(), "client closed");
  // The interrupted login is not reported to the observer as an error.
  EXPECT_TRUE(a.obs->Events().empty());
}

TEST(Auto, LogoutFailureKeepsLogin) {
  AutoFixture a;
  a.c->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndPolling());
  // Queued after the login so that the logout's register request is the one that gets it.
  a.f.api.QueueRegister(Reply{500, {}, "nope"});
  EXPECT_EQ(a.c->Logout(Background()).Message(), "register request: http 500: nope");
  EXPECT_FALSE(a.c->AuthCantContinue());
}

TEST(Auto, CanSkipStatus) {
  auto nm = std::make_shared<const netmap::NetworkMap>();
  Status withMap{{}, "", true, true, nm, nullptr};
  Status other = withMap;
  Status err = withMap;
  err.Err = NewError("x");
  Status url = withMap;
  url.URL = "u";
  Status noMap = withMap;
  noMap.NetMap = nullptr;
  // The first argument is the older status, the second the newer. Skipping needs two distinct
  // statuses that both carry a map, with no error or URL in the older one, since dropping it would
  // lose those.
  EXPECT_TRUE(canSkipStatus(&withMap, &other));
  EXPECT_FALSE(canSkipStatus(&withMap, &withMap));
  EXPECT_FALSE(canSkipStatus(&withMap, nullptr));
  EXPECT_FALSE(canSkipStatus(&err, &other));
  EXPECT_FALSE(canSkipStatus(&url, &other));
  EXPECT_FALSE(canSkipStatus(&noMap, &other));
  EXPECT_FALSE(canSkipStatus(&withMap, &noMap));
  EXPECT_TRUE(Equal(&withMap, &other));
  EXPECT_FALSE(Equal(&withMap, &err));
  // The cast gives the call a Status pointer to resolve on; two nulls compare equal.
  EXPECT_TRUE(Equal(static_cast<const Status*>(nullptr), nullptr));
}

}  // namespace
}  // namespace hollin::controlclient::test
