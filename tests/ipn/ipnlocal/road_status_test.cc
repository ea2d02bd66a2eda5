// Control-client statuses on the map road: which are ignored, which reach the watchers, and what
// key expiry, the no-logs knob and the expiry timer do to the state.
#include "base/io/io.h"
#include "envknob/envknob.h"
#include "local_services.h"
#include "road.h"
#include "util/vizerror/vizerror.h"

namespace hollin::ipnlocal {
namespace {

using namespace roadtest;
using ipn::State;
using TA = LocalBackendTestAccess;

// Log lines equal to line (not containing it).
int countIf(const std::vector<ipn::Notify>& ns, const std::function<bool(const ipn::Notify&)>& f) {
  return int(std::count_if(ns.begin(), ns.end(), f));
}

// The self node is copied, changed and then swapped in, so the node object that twoPeerMap built
// is not altered. The expiry should come from the test clock, as both callers do, because a
// wall-clock time would have no fixed relation to the backend's now.
std::shared_ptr<netmap::NetworkMap> mapWithSelfExpiry(const key::NodePrivate& nk, Time expiry) {
  auto nm = twoPeerMap(nk);
  auto self = std::make_shared<vellcfg::Node>(*nm->SelfNode);
  self->KeyExpiry = expiry;
  nm->SelfNode = self;
  return nm;
}

// Calls a status applied to the data plane makes; host-information re-sends run on their own tasks
// at any time and are left out.
int statusWork(const std::vector<std::string>& calls) {
  // Matches by prefix, so a recorded call counts whatever arguments follow its name. No listed
  // prefix begins another, so one call adds at most 1 to the total.
  int n = 0;
  for (const auto& call : calls) {
    for (std::string_view c : {"engine.Reconfig", "engine.SetSelfNode", "engine.SetFilter",
                               "magic.SetNetworkMap", "magic.SetDERPMap", "engine.SetPeerRoutes"}) {
      n += std::string_view(call).starts_with(c);
    }
  }
  return n;
}

// Sets an environment knob for the lifetime of the object. The destructor writes an empty value
// instead of bringing back an earlier one, so two scopes for the same name do not nest.
struct KnobScope {
  std::string name;
  KnobScope(std::string n, std::string_view v) : name(std::move(n)) { envknob::Setenv(name, v); }
  ~KnobScope() { envknob::Setenv(name, ""); }
};

// Runs each row on a fresh Road: optional map, optional setup, then one status. Notifications and
// recorded calls from before the status are thrown away, so the check callbacks see what came
// after it.
TEST(StatusHandling, Table) {
  const std::string noLogs =
      "vellnet requires logging to be enabled. Remove --no-logs-no-support from corvaned command "
      "line.";
  // One row of the table. status is a function and not a value because the map needs the node key
  // and clock of the Road built for that row. A count of 0 in logLines asserts that the line is
  // absent.
  struct Case {
    const char* name;
    bool installFirst;                          // a two-peer map is installed before the status
    std::function<void(Road&)> setup;           // after that, before the status
    std::function<controlclient::Status(Road&)> status;
    bool fromOldClient;
    std::vector<std::pair<std::string, int>> logLines;  // exact line, times
    // State, notifications since the status, engine calls since the status; state before.
    std::function<void(Road&, const std::vector<ipn::Notify>&, const std::vector<std::string>&,
                       State)>
        check;
  } cases[] = {
      {"a status from a client that is no longer current",
       true, nullptr,
       [](Road& r) {
         controlclient::Status st;
         st.LoggedIn = true;
         st.URL = "https://login.example.com/a/1";
         auto nm = twoPeerMap(r.nk);
         // The stale map has one peer and the installed one has two, so the size check below tells
         // whether this map was applied.
         nm->Peers.pop_back();
         st.NetMap = nm;
         return st;
       },
       true,
       {{"Ignoring SetControlClientStatus from old client", 1}},
       [](Road& r, const auto& ns, const auto& calls, State before) {
         EXPECT_EQ(r.b().State(), before);
         EXPECT_EQ(r.b().currentNode()->NetMap()->Peers.size(), 2u);
         // The streamed message is evaluated when the expectation fails, that is when ns has an
         // element, so ns[0] is not read from an empty vector.
         EXPECT_TRUE(ns.empty()) << ns[0].String();
         EXPECT_EQ(statusWork(calls), 0);
       }},
      {"end of stream",
       true, nullptr,
       [](Road&) {
         controlclient::Status st;
         // End of stream is logged with the [v1] prefix. The zero count for the unprefixed text
         // works because whole lines are compared; a substring match would find it inside the
         // prefixed line.
         st.Err = io::ErrEOF();
         return st;
       },
       false,
       {{"[v1] Received error: EOF", 1}, {"Received error: EOF", 0}},
       [](Road& r, const auto& ns, const auto& calls, State before) {
         EXPECT_EQ(r.b().State(), before);
         EXPECT_TRUE(ns.empty()) << ns[0].String();
         EXPECT_EQ(statusWork(calls), 0);
       }},
      {"a user-visible error, wrapped",
       true, nullptr,
       [](Road&) {
         controlclient::Status st;
         // %w keeps the user-visible error inside the outer one. The log line shows the whole
         // chain, with "map poll: " in front, while the notification carries just the inner text.
         st.Err = Errorf("map poll: %w", vizerror::New("this node is not approved yet"));
         return st;
       },
       false,
       {{"Received error: map poll: this node is not approved yet", 1}},
       [](Road& r, const auto& ns, const auto& calls, State before) {
         EXPECT_EQ(r.b().State(), before);
         ASSERT_EQ(ns.size(), 1u);
         EXPECT_EQ(ns[0].ErrMessage, "this node is not approved yet");
         EXPECT_FALSE(ns[0].Prefs);
         EXPECT_FALSE(ns[0].State);
         EXPECT_EQ(statusWork(calls), 0);
       }},
      {"a plain error reaches nobody",
       true, nullptr,
       [](Road&) {
         controlclient::Status st;
         // Nothing in this chain is a vizerror, so the text goes to the log and no watcher is
         // told. Compare the case above, where wrapping one produces a notification.
         st.Err = Errorf("dial tcp: connection refused");
         return st;
       },
       false,
       {{"Received error: dial tcp: connection refused", 1}},
       [](Road& r, const auto& ns, const auto&, State before) {
         EXPECT_EQ(r.b().State(), before);
         EXPECT_TRUE(ns.empty()) << ns[0].String();
       }},
      {"logged in with no login in progress and nothing blocked",
       false, nullptr,
       [](Road& r) {
         controlclient::Status st;
         st.LoggedIn = true;
         st.NetMap = twoPeerMap(r.nk);
         return st;
       },
       false,
       {{"blockEngineUpdates(false)", 0}},
       [](Road& r, const auto& ns, const auto& calls, State) {
         // The map moves the state to Starting although no login was pending. LoginFinished and
         // the unblocking log line belong to a login in progress or a blocked engine, and this row
         // has neither.
         EXPECT_EQ(r.b().State(), State::Starting);
         EXPECT_EQ(countIf(ns, [](const ipn::Notify& n) { return n.LoginFinished.has_value(); }),
                   0);
         EXPECT_TRUE(has(calls, "engine.SetSelfNode"));
       }},
      {"the self key expired",
       false, nullptr,
       [](Road& r) {
         controlclient::Status st;
         st.LoggedIn = true;
         // One hour before the test clock's now, so the key is already expired when the status
         // arrives and no timer has to fire.
         st.NetMap = mapWithSelfExpiry(r.nk, r.t->clock()->Now().Add(-std::chrono::hours(1)));
         return st;
       },
       false, {},
       [](Road& r, const auto&, const auto&, State) {
         EXPECT_EQ(r.b().State(), State::NeedsLogin);
       }},
      {"an extended key unblocks the engine, and LoginFinished follows",
       true,
       [](Road& r) {
         // These flags are set after the first map is installed, so the backend holds a good map
         // but counts its key as expired and its engine as blocked. The status below has to undo
         // both.
         TA::setKeyExpired(r.b(), true);
         TA::setBlocked(r.b(), true);
       },
       [](Road& r) {
         controlclient::Status st;
         st.LoggedIn = true;
         st.NetMap = mapWithSelfExpiry(r.nk, r.t->clock()->Now().Add(std::chrono::hours(24)));
         return st;
       },
       false,
       // Once for the extension, once more for the login.
       {{"blockEngineUpdates(false)", 2}},
       [](Road& r, const auto& ns, const auto&, State) {
         EXPECT_EQ(countIf(ns, [](const ipn::Notify& n) { return n.LoginFinished.has_value(); }),
                   1);
         EXPECT_EQ(r.b().State(), State::Starting);
       }},
      {"no logs with the audit-log capability",
       false,
       nullptr,
       [](Road& r) {
         controlclient::Status st;
         st.LoggedIn = true;
         auto nm = twoPeerMap(r.nk);
         nm->AllCaps.insert("data-plane-audit-logs");
         st.NetMap = nm;
         return st;
       },
       false, {},
       [noLogs](Road& r, const auto& ns, const auto& calls, State before) {
         // The map is installed, but the state machine and the engine's self node are skipped.
         EXPECT_EQ(r.b().currentNode()->NetMap()->Peers.size(), 2u);
         // The map is stored but the state stays as it was. A maintainer who moves the logging
         // check earlier would break the peer count above; moving it later would let SetSelfNode
         // or a state change through.
         EXPECT_EQ(r.b().State(), before);
         EXPECT_FALSE(r.b().Prefs().AsStruct()->WantRunning);
         EXPECT_FALSE(has(calls, "engine.SetSelfNode"));
         int withText = 0;
         for (const auto& n : ns) {
           // An unset ErrMessage compares unequal to the text, so other notifications are skipped
           // here. The one that carries the error must also carry the prefs with WantRunning off,
           // so a watcher gets the reason and the change together.
           if (n.ErrMessage != noLogs) continue;
           ++withText;
           ASSERT_TRUE(n.Prefs);
           EXPECT_FALSE(n.Prefs->WantRunning);
         }
         EXPECT_EQ(withText, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Road, so the knob is set while the backend is built and is reset after
    // the backend is destroyed.
    std::optional<KnobScope> knob;
    // The knob depends on how the case name begins. Renaming that row would run it without the
    // knob.
    if (std::string_view(c.name).starts_with("no logs")) {
      knob.emplace("CV_NO_LOGS_NO_SUPPORT", "true");
    }
    Road r;
    ASSERT_TRUE(r.cc);
    if (c.installFirst) r.InstallTwoPeers();
    if (c.setup) c.setup(r);
    // The watcher starts after the setup and is drained once, which discards its initial
    // notifications. Clearing the recorder next does the same for engine and socket calls made by
    // the install.
    Watcher w(r.b(), ipn::NotifyPeerChanges);
    (void)w.Drain();
    r.t->rec->Clear();
    const State before = r.b().State();

    controlclient::Status st = c.status(r);
    if (c.fromOldClient) {
      // This client was never attached to the backend. Passing its address with an otherwise good
      // status makes the sender's identity the sole ground for ignoring it.
      ipnlocaltest::FakeControlClient old({}, r.t->rec);
      r.b().SetControlClientStatus(&old, st);
    } else {
      r.cc->PushStatus(st);
      // The logs and calls are read right after this without polling, so Flush has to come before
      // them.
      r.cc->Flush();
    }
    for (const auto& [line, times] : c.logLines) EXPECT_EQ(lines(*r.t, line), times) << line;
    auto calls = r.t->rec->Calls();
    // Tasks the install started (host information, health) may still notify meanwhile; the
    // cases are about what a status itself sends.
    c.check(r, Only(w.Drain(), [](const ipn::Notify& n) {
              // A notification is kept if it has at least one of these five fields. A row that
              // needs to see another kind, such as a peer change, must have its field added here.
              return n.ErrMessage || n.State || n.Prefs || n.LoginFinished || n.BrowseToURL;
            }),
            calls, before);
  }
}

// The expiry timer re-applies the map 10 s after the next peer key runs out, and the peer is then
// flagged expired; a newer status with nothing expiring leaves no timer behind.
TEST(StatusHandling, ExpiryTimer) {
  // The expiry is fixed when this is called, 60 s after the fake clock's now, and not when the map
  // is installed. The last block relies on that by advancing the clock in between.
  auto expiringMap = [](Road& r) {
    auto nm = twoPeerMap(r.nk);
    auto p = std::make_shared<vellcfg::Node>(*nm->Peers[0]);
    p->KeyExpiry = r.t->clock()->Now().Add(std::chrono::seconds(60));
    nm->Peers[0] = p;
    return nm;
  };
  // Tolerates a missing map or another peer count by returning false, so it can be polled while a
  // map is being replaced. It looks at the first peer, the one expiringMap changes.
  auto peerExpired = [](Road& r) {
    auto nm = r.b().currentNode()->NetMap();
    return nm && nm->Peers.size() == 2 && nm->Peers[0]->Expired;
  };
  // The logged duration is the timer's full delay: 60 s to the key's expiry plus the 10 s margin,
  // or 1m10s.
  const std::string fired = "setClientStatus: netmap expiry timer triggered after 1m10s";
  auto firedCount = [&](Road& r) { return r.t->logs.Count(fired); };

  {
    SCOPED_TRACE("fires at expiry + 10 s");
    Road r;
    ASSERT_TRUE(r.cc && r.t->fakeClock);
    r.Install(expiringMap(r));
    EXPECT_FALSE(peerExpired(r));
    // At 69 s the key has been expired for 9 s, yet the peer is not flagged. The flag comes from
    // applying the map again and not from comparing the clock on each read.
    r.t->fakeClock->Advance(std::chrono::seconds(69));
    r.cc->Flush();
    EXPECT_EQ(firedCount(r), 0);
    EXPECT_FALSE(peerExpired(r));
    r.t->fakeClock->Advance(std::chrono::seconds(1));
    // The clock now stands at 70 s. The result is polled because the timer's work need not be
    // finished when Advance returns.
    EXPECT_TRUE(Eventually([&] { return firedCount(r) == 1; }));
    EXPECT_TRUE(Eventually([&] { return peerExpired(r); }));
    // The flagged peer no longer expires, so nothing is armed again for it.
    r.t->fakeClock->Advance(std::chrono::minutes(10));
    EXPECT_EQ(firedCount(r), 1);
  }
  {
    SCOPED_TRACE("a delta before the timer survives it");
    Road r;
    ASSERT_TRUE(r.cc && r.t->fakeClock);
    r.Install(expiringMap(r));
    const vellcfg::NodeID second = r.b().currentNode()->NetMap()->Peers[1]->ID;
    // Marks the second peer online by a delta, which changes the current map without a new status.
    // If the timer applied the map as the status first delivered it, this change would be lost.
    ASSERT_TRUE(r.b().UpdateNetmapDelta({netmap::NodeMutationOnline{second, true}}));
    r.t->fakeClock->Advance(std::chrono::seconds(70));
    EXPECT_TRUE(Eventually([&] { return peerExpired(r); }));
    auto nm = r.b().currentNode()->NetMap();
    ASSERT_EQ(nm->Peers.size(), 2u);
    EXPECT_EQ(nm->Peers[1]->ID, second);
    EXPECT_TRUE(nm->Peers[1]->Online.value_or(false));
  }
  {
    SCOPED_TRACE("a newer status replaces the timer");
    Road r;
    ASSERT_TRUE(r.cc && r.t->fakeClock);
    r.Install(expiringMap(r));
    r.t->fakeClock->Advance(std::chrono::seconds(30));
    // At 30 s the old timer has 40 s left. The new map has no expiring peer, so after five more
    // minutes a count of 0 shows that the old timer was dropped and not merely delayed.
    r.InstallTwoPeers();
    r.t->fakeClock->Advance(std::chrono::minutes(5));
    r.cc->Flush();
    EXPECT_EQ(firedCount(r), 0);
  }
  {
    SCOPED_TRACE("a map that arrives after the peer expired flags it at once");
    Road r;
    ASSERT_TRUE(r.cc && r.t->fakeClock);
    // Built at time 0 with expiry at 60 s and installed at 120 s, so the key is 60 s past. The
    // flag is checked without polling because installing the map sets it directly, with no timer
    // involved.
    auto nm = expiringMap(r);
    r.t->fakeClock->Advance(std::chrono::minutes(2));
    r.Install(nm);
    EXPECT_TRUE(peerExpired(r));
    EXPECT_EQ(firedCount(r), 0);
  }
}

// A map cached by the last run is applied at start without a control client: its relay map goes
// to the magic socket and its home region is preset as the nearest relay; a live map afterwards
// does not preset it again.
TEST(StatusHandling, CachedMapAtStart) {
  // The directory, store and node key live outside start, so both backends below share them. The
  // second one can then find the map that the first one cached.
  localservices::TempDir root;
  auto store = std::make_shared<ipnlocaltest::CountingStore>();
  key::NodePrivate nk = key::NewNode();
  auto start = [&] {
    ipnlocaltest::TestBackendOptions o;
    o.store = store;
    auto t = ipnlocaltest::newTestBackend(o);
    EXPECT_TRUE(t->b) << t->err.Message();
    // On failure this returns a backend whose b is null, so callers must check it. The lambda
    // returns a value, which rules out the fatal ASSERT macros here.
    if (!t->b) return t;
    // The directory and the prefs must be in place before Start, because Start is where the cached
    // map is read.
    t->b->SetVarRoot(root.path);
    mapRoadTestAccess::setPrefs(*t->b, runningPrefs(nk));
    EXPECT_FALSE(t->b->Start({}));
    return t;
  };
  auto nm = twoPeerMap(nk);
  auto self = std::make_shared<vellcfg::Node>(*nm->SelfNode);
  self->User = vellcfg::UserID(10);
  // The capability is put both on the self node and in the map's combined set, so the two agree as
  // the backend looks for permission to cache.
  self->CapMap["cache-network-maps"] = {};
  nm->AllCaps.insert("cache-network-maps");
  nm->SelfNode = self;
  auto dm = std::make_shared<vellcfg::DERPMap>();
  vellcfg::DERPRegion region;
  // The region's own ID and its key in the map must match. The same number 3 is stored as the home
  // region further down and expected back after the second start.
  region.RegionID = vellcfg::DERPRegionID(3);
  region.RegionCode = "r3";
  dm->Regions = vellcfg::DERPRegionMap{{vellcfg::DERPRegionID(3), region}};
  nm->DERPMap = dm;
  controlclient::Status st;
  st.LoggedIn = true;
  st.NetMap = nm;
  {
    auto t = start();
    ASSERT_TRUE(t->b);
    // The cache records the home region the magic socket last reported.
    t->b->currentNode()->homeDERP().store(3);
    auto cc = t->ccFactory->Last();
    cc->PushStatus(st);
    cc->Flush();
    // The first run had no cached map, so its live map leaves the nearest relay alone. The block
    // ends here to destroy this backend before another opens the same directory.
    EXPECT_FALSE(has(t->rec->Calls(), "magic.MaybeSetNearestDERP"));
  }
  auto t = start();
  ASSERT_TRUE(t->b);
  // No status has been pushed to this second backend yet, so the map, its two peers and the relay
  // calls below can come only from the disk cache.
  EXPECT_TRUE(t->logs.Has("loaded netmap from disk cache; 2 peers"));
  auto calls = t->rec->Calls();
  EXPECT_EQ(count(calls, "magic.MaybeSetNearestDERP"), 1);
  EXPECT_TRUE(has(calls, "magic.SetDERPMap"));
  auto installed = t->b->currentNode()->NetMap();
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->Cached);
  EXPECT_EQ(installed->SelfNode->HomeDERP.Int(), 3);
  EXPECT_EQ(installed->Peers.size(), 2u);

  auto cc = t->ccFactory->Last();
  cc->PushStatus(st);
  cc->Flush();
  // The recorder was not cleared, so the 1 is still the call made at start. A preset by the live
  // map would make it 2.
  EXPECT_EQ(count(t->rec->Calls(), "magic.MaybeSetNearestDERP"), 1);
}

}  // namespace
}  // namespace hollin::ipnlocal
