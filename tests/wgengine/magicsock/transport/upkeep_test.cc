/*
 * Exercises how the socket looks after its relay connections: when it closes them, which ones it
 * reopens, and what Close waits for. The tests open connections by choosing a home or sending a
 * packet, trigger one event, then read the live regions and the recorded close reasons. Connecting
 * happens in the background, so new connections are awaited with Eventually, while closes made
 * inside a call are often checked straight away. Client pointers tell a reconnected region from
 * one that never closed.
 */
#include <future>

#include "transport.h"

namespace hollin::magicsock::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sending to a region's relay address is what makes the socket connect there. Callers then wait
// for the region to appear. A failed ASSERT leaves only this helper, not the calling test.
void open(Transport& t, int region) {
  std::vector<uint8_t> b(40, 4);
  ASSERT_TRUE(t.conn->sendAddr(DerpAddr(uint16_t(region)), NodeKey(1), b, false, false).first);
}

TEST(Upkeep, SweepClosesIdleNonHomeConnections) {
  Transport t;
  t.Start({1, 2, 3}, 1);
  for (int r : {2, 3}) open(t, r);
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{1, 2, 3}; }));
  // The counter is looked up by name and can already hold counts from earlier tests, so only the
  // difference is checked.
  const int64_t cleaned0 = CatalogueCounter("derp_stale_cleaned")->Value();
  {
    MutexLock l(t.conn->mu);
    // The ages sit around the idle limit: region 2 at 59 s stays and region 3 at 61 s goes. Region
    // 1 is idle for an hour and still stays, because it is the home.
    const Time now = t.clock.Now();
    *t.conn->activeDerps->at(1).lastWrite = now.Add(-std::chrono::hours(1));
    *t.conn->activeDerps->at(2).lastWrite = now.Add(-seconds(59));
    *t.conn->activeDerps->at(3).lastWrite = now.Add(-seconds(61));
  }
  t.conn->cleanStaleDerp();
  EXPECT_EQ(t.Regions(), (std::vector<int>{1, 2}));
  EXPECT_EQ(CatalogueCounter("derp_stale_cleaned")->Value() - cleaned0, 1);
  EXPECT_EQ(t.logs.Count("magicsock: closing connection to derp-3 (idle), age "), 1);
  {
    MutexLock l(t.conn->mu);
    EXPECT_TRUE(t.conn->derpCleanupTimerArmed) << "a non-home connection is left";
  }
  // The timer drives the next sweep: 15 s on, region 2 is 74 s without a write.
  t.clock.Advance(seconds(15));
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{1}; }));
}

// A health tracker that wants running and is in a map poll, so its no-home warning follows the
// home it is told of.
struct trackedHealth {
  trackedHealth() {
    bus = eventbus::New();
    tracker = health::NewTracker(bus, &clock);
    // Both this state and the map response below are set up before the tracker is handed to a
    // socket, so the no-home warning depends on the home alone.
    tracker.SetIPNState("Running", true);
    tracker.GotStreamedMapResponse();
  }
  ~trackedHealth() { bus.Close(); }
  Transport::Config config() {
    Transport::Config c;
    c.health = tracker;
    return c;
  }
  FakeClock clock;
  eventbus::Bus bus;
  health::Tracker tracker;
};

TEST(Upkeep, RelayMapChanges) {
  // Declared before the transport and so destroyed after it: the tracker's bus closes only once
  // the socket has closed.
  trackedHealth h;
  Transport t(h.config());
  t.Start({1, 2}, 1);
  EXPECT_FALSE(h.tracker.IsUnhealthy(health::NoDERPHomeWarnable()));
  open(t, 2);
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{1, 2}; }));
  // Counts over the whole test, so the expected values below are running totals.
  auto reprobes = [&] {
    auto r = t.ReSTUNs();
    return std::count(r.begin(), r.end(), "derp-map-update");
  };
  // This is a new map object with equal contents, so the socket has to compare contents, not
  // pointers, to see that nothing changed.
  t.conn->SetDERPMap(relayMap({1, 2}), true);  // deep-equal
  EXPECT_EQ(reprobes(), 0);
  EXPECT_TRUE(t.CloseReasons().empty());

  // Region 1 (home) is redefined: the home goes, and nothing goes on announcing it.
  auto m = std::make_shared<vellcfg::DERPMap>(*relayMap({1, 2}));
  (*m->Regions)[vellcfg::DERPRegionID(1)]->RegionCode = "moved";
  t.conn->SetDERPMap(m, false);
  // Region 2 is the same in both maps, so its connection survives the change.
  EXPECT_EQ(t.Regions(), (std::vector<int>{2}));
  EXPECT_EQ(t.CloseReasons(), (std::vector<std::string>{"derp-region-redefined"}));
  {
    MutexLock l(t.conn->mu);
    EXPECT_EQ(t.conn->myDerp, 0);
  }
  EXPECT_NE(t.registry.String().find("corvaned_home_derp_region_id: 0"), std::string::npos)
      << t.registry.String();
  EXPECT_TRUE(h.tracker.IsUnhealthy(health::NoDERPHomeWarnable())) << "the tracker still has home 1";

  t.conn->SetDERPMap(nullptr, true);
  EXPECT_TRUE(t.Regions().empty());
  EXPECT_EQ(t.CloseReasons().back(), "derp-disabled");
  // Still zero after two real changes: the first passed false, and the second passed true but left
  // no map to probe.
  EXPECT_EQ(reprobes(), 0) << "no re-probe without a map";
  t.conn->SetDERPMap(relayMap({4}), true);
  EXPECT_TRUE(Eventually([&] { return reprobes() == 1; }));
}

TEST(Upkeep, DebugAddressReplacesEveryMap) {
  KnobScope k("CV_DEBUG_USE_DERP_ADDR", "relay.example");
  Transport t;
  for (auto dm : {relayMap({1}), std::shared_ptr<const vellcfg::DERPMap>()}) {
    t.conn->SetDERPMap(dm, false);
    // The lock lives for one pass of the loop and is released before the next SetDERPMap call.
    MutexLock l(t.conn->mu);
    ASSERT_TRUE(t.conn->derpMap);
    ASSERT_EQ(t.conn->derpMap->RegionIDs(), std::vector<vellcfg::DERPRegionID>{vellcfg::DERPRegionID(999)});
    const auto& node = *t.conn->derpMap->Regions->at(vellcfg::DERPRegionID(999))->Nodes->at(0);
    EXPECT_EQ(node.HostName, "relay.example");
    EXPECT_EQ(node.Name, "999dev");
    EXPECT_EQ(node.DERPPort, 443);
    EXPECT_TRUE(t.conn->derpMap->OmitDefaultRegions);
  }
}

TEST(Upkeep, RebindCheck) {
  Transport t;
  t.Start({1, 2}, 1);
  open(t, 2);
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{1, 2}; }));
  const std::vector<netip::Prefix> lan = {netip::MustParsePrefix("127.0.0.0/8")};

  t.hub.SetPing(Error());
  t.conn->maybeCloseDERPsOnRebind(lan);
  ASSERT_TRUE(Eventually([&] { return t.logs.Count("post-rebind ping of DERP region 2 okay") == 1; }));

  struct Case {
    const char* why;
    std::function<void()> setup;
  } cases[] = {
      {"rebind-ping-fail", [&] { t.hub.SetPing(NewError("timeout")); }},
      {"rebind-default-route-change",
       [&] { t.hub.SetLocalAddr(netip::MustParseAddrPort("10.9.9.9:5")); }},
      {"rebind-no-localaddr", [&] { t.hub.SetLocalAddr(NewError("not connected")); }},
  };
  for (const auto& c : cases) {
    // Ping result and local address are both reset, so that each case fails for its own reason and
    // not for the one before. Region 2 is opened again because the previous case closed it.
    t.hub.SetPing(Error());
    t.hub.SetLocalAddr(netip::MustParseAddrPort("127.0.0.1:5"));
    open(t, 2);
    c.setup();
    // Kept to show below that region 1 has a new client and did not simply stay open.
    auto home = t.ClientOf(1);
    t.conn->maybeCloseDERPsOnRebind(lan);
    // Both close; the home reconnects at once, region 2 does not.
    ASSERT_TRUE(Eventually([&] {
      // Reasons pile up over the cases, but each case has its own text, so exactly two are
      // expected: one for the home and one for region 2.
      auto r = t.CloseReasons();
      return std::count(r.begin(), r.end(), std::string(c.why)) == 2 && t.Regions() == std::vector<int>{1} &&
             t.ClientOf(1) != home;
    })) << c.why;
  }
}

TEST(Upkeep, DebugBreakAndLog) {
  Transport t;
  t.Start({2, 7}, 0);
  // With nothing to break, the call logs a line and still returns no error.
  EXPECT_FALSE(t.conn->DebugBreakDERPConns());
  EXPECT_EQ(t.logs.Count("magicsock: DebugBreakDERPConns: no active DERP connections"), 1);
  // Opened in the order 7, 2, while the log line below lists 2 first.
  open(t, 7);
  open(t, 2);
  {
    MutexLock l(t.conn->mu);
    // The clock stands still from here to the log call, so the ages are exact. Creation 90.35 s
    // ago and a write 90 s ago both print as 2m0s, since 1.5 minutes rounds up, and region 7's
    // write prints as 4s.
    const Time now = t.clock.Now();
    for (auto& [r, ad] : *t.conn->activeDerps) {
      ad.createTime = now.Add(-seconds(90) - milliseconds(350));
      *ad.lastWrite = now.Add(-seconds(90));
    }
    *t.conn->activeDerps->at(7).lastWrite = now.Add(-seconds(4));
    t.logs.Clear();
    t.conn->logActiveDerpLocked();
  }
  EXPECT_EQ(t.logs.Count("magicsock: 2 active derp conns: derp-2=cr2m0s,wr2m0s derp-7=cr2m0s,wr4s"), 1);
  // From here region 7 is the home, so the break that follows closes both connections but only 7
  // comes back.
  ASSERT_TRUE(t.conn->setNearestDERP(7));
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{2, 7}; }));
  auto home = t.ClientOf(7);
  EXPECT_FALSE(t.conn->DebugBreakDERPConns());
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{7} && t.ClientOf(7) != home; }));
  auto r = t.CloseReasons();
  EXPECT_EQ(std::count(r.begin(), r.end(), "debug-break-derp"), 2);
}

// The rounding unit grows with the length: milliseconds below a second, seconds below a minute,
// then minutes. So 350.4 ms gives 350 ms, 59.5 s gives 60 s, and 89 s and 91 s fall to either side
// of 1.5 minutes.
TEST(Upkeep, SimpleDur) {
  struct Case {
    Duration in, want;
  } cases[] = {
      {std::chrono::microseconds(350400), milliseconds(350)},
      {milliseconds(1499), seconds(1)},
      {milliseconds(59500), seconds(60)},
      {seconds(89), std::chrono::minutes(1)},
      {seconds(91), std::chrono::minutes(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(Conn::simpleDur(c.in), c.want) << c.in.count();
}

TEST(Upkeep, KeyChangeAndNetworkDown) {
  Transport t;
  t.Start({1}, 1);
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{1}; }));
  auto first = t.ClientOf(1);
  t.logs.Clear();
  ASSERT_FALSE(t.conn->SetPrivateKey(PrivKey(8)));
  EXPECT_EQ(t.logs.Count("magicsock: SetPrivateKey called (changed)"), 1);
  EXPECT_EQ(t.logs.Count("magicsock: private key changed, reconnecting to home derp-1"), 1);
  // The old connection is closed inside SetPrivateKey, so the reason can be read without waiting.
  EXPECT_EQ(t.CloseReasons(), (std::vector<std::string>{"new-private-key"}));
  // Between the close and the reconnect ClientOf is null, which also differs from first, so both
  // conditions are needed.
  ASSERT_TRUE(Eventually([&] { return t.ClientOf(1) != nullptr && t.ClientOf(1) != first; }));
  EXPECT_EQ(t.ClientOf(1)->self, PrivKey(8).Public());
  t.conn->SetNetworkUp(false);
  EXPECT_EQ(t.CloseReasons().back(), "network-down");
  EXPECT_TRUE(t.Regions().empty());
  // No home is set again here: the socket remembers it while the network is down and reconnects by
  // itself.
  t.conn->SetNetworkUp(true);
  ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{1}; }));
}

// Close waits for the first connect attempt only once a relay connection was made.
TEST(Upkeep, CloseWaitsForTheFirstConnectOnlyWhenOneWasMade) {
  struct Case {
    const char* name;
    std::function<void(Transport&)> setup;
  } cases[] = {
      {"fresh socket", [](Transport&) {}},
      {"key and map, no home", [](Transport& t) { t.Start({1}, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the transport, so the signal still exists while the transport is torn down.
    Signal release;
    Transport t;
    t.hub.HoldConnects(release);
    c.setup(t);
    // Close runs on another thread so that the wait can be bounded. The lambda holds its own
    // reference to the socket.
    auto closed = std::async(std::launch::async, [conn = t.conn] { return conn->Close(); });
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
    // Released in any case, because the future's destructor waits for the thread and would hang if
    // Close were stuck on a held connect.
    release.Close();
    EXPECT_EQ(t.hub.Made(), 0);
  }

  Signal release;
  Transport t;
  t.hub.HoldConnects(release);
  t.Start({1}, 1);
  // The attempt must have begun and be held by the signal before Close is called, or Close could
  // get in first and have nothing to wait for.
  ASSERT_TRUE(Eventually([&] {
    auto cl = t.ClientOf(1);
    return cl && cl->connects.load() == 1;
  }));
  auto closed = std::async(std::launch::async, [conn = t.conn] { return conn->Close(); });
  EXPECT_EQ(closed.wait_for(300ms), std::future_status::timeout)
      << "Close returned while the first connect was still running";
  release.Close();
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
}

// Held by a task; when it goes, notes whether Close had already returned (waiting a little for
// that, which a Close still waiting for the task cannot do).
struct heldByTask {
  heldByTask(Signal closed, std::shared_ptr<std::atomic<int>> out) : closed(std::move(closed)), out(std::move(out)) {}
  // Stores 1 if Close had returned and 0 if the wait ran out. When Close itself waits for this
  // destructor, the signal cannot be set in time, so the result is 0.
  ~heldByTask() { out->store(closed.WaitFor(200ms) ? 1 : 0); }
  Signal closed;
  std::shared_ptr<std::atomic<int>> out;
};

// What a task holds (a relay client with its health tracker and clock) goes before Close returns.
TEST(Upkeep, CloseReleasesWhatItsTasksHold) {
  Signal closeReturned;
  // The value -1 means that the destructor has not run yet.
  auto releasedAfterClose = std::make_shared<std::atomic<int>>(-1);
  Transport t;
  auto held = std::make_shared<heldByTask>(closeReturned, releasedAfterClose);
  // The pointer is moved into the task, which leaves it as the only owner. A copy kept here would
  // put off the destructor until the test ends.
  ASSERT_TRUE(t.conn->goTask("test-holder", [held = std::move(held)] {}));
  EXPECT_FALSE(t.conn->Close());
  closeReturned.Close();
  ASSERT_TRUE(Eventually([&] { return releasedAfterClose->load() != -1; }));
  EXPECT_EQ(releasedAfterClose->load(), 0) << "the task's captures outlived Close";
}

TEST(Upkeep, CloseReturnsTheTasks) {
  // Tasks left from earlier tests are in the baseline. They can end in the meantime, so the final
  // count may be lower but not higher.
  const size_t baseline = LiveTaskCount();
  {
    Transport t;
    t.Start({1, 2}, 1);
    t.Drain();
    open(t, 2);
    ASSERT_TRUE(Eventually([&] { return t.Regions() == std::vector<int>{1, 2}; }));
  }
  EXPECT_TRUE(Eventually([&] { return LiveTaskCount() <= baseline; })) << LiveTaskCount() << " > " << baseline;
}

}  // namespace
}  // namespace hollin::magicsock::testing
