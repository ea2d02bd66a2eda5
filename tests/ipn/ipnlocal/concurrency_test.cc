// Many tasks driving the backend at once while it shuts down; afterwards nothing of the backend
// runs, and events and timers that still arrive reach nothing (run under ASan and TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "health/health.h"
#include "ipn/ipnauth/ipnauth.h"
#include "net/netmon/netmon.h"
#include "road.h"
#include "util/eventbus/eventbus.h"

namespace hollin::ipnlocal {
namespace {

using roadtest::Road;
using TA = LocalBackendTestAccess;

// What the storm's tasks share; each task holds it by value.
struct Storm {
  std::shared_ptr<LocalBackend> b;
  std::shared_ptr<ipnlocaltest::FakeEngine> engine;
  std::shared_ptr<ipnlocaltest::FakePolicyClient> policy;
  std::shared_ptr<ipnlocaltest::FakeControlClientFactory> ccFactory;
  FakeClock* clock = nullptr;
  key::NodePrivate nk;
  eventbus::Publisher<netmon::ChangeDelta> link;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};  // loops finished, over every task
};

netmon::ChangeDelta linkDelta(int i) {
  auto st = std::make_shared<netmon::State>();
  st->HaveV4 = (i % 3) != 0;  // every third change loses connectivity: the client pauses
  netmon::ChangeDelta d;
  d.New = st;
  d.RebindLikelyRequired = (i & 1) != 0;
  d.HasPACOrProxyConfigChanged = (i & 2) != 0;
  return d;
}

ipn::MaskedPrefs edit(int i) {
  ipn::MaskedPrefs mp;
  switch (i % 5) {
    case 0:
      mp.ShieldsUpSet = true;
      mp.Prefs.ShieldsUp = (i & 8) != 0;
      break;
    case 1:
      mp.RunSSHSet = true;
      mp.Prefs.RunSSH = (i & 8) != 0;
      break;
    case 2:
      mp.AdvertiseRoutesSet = true;
      if (i & 8) {
        mp.Prefs.AdvertiseRoutes = std::vector<netip::Prefix>{
            netip::MustParsePrefix("10.9.0.0/16"),
            netip::MustParsePrefix("fd7a:115c:a1e0:b1a:0:7:a01:0/112")};
      }
      break;
    case 3:
      mp.ExitNodeIDSet = true;
      mp.ExitNodeAllowLANAccessSet = true;
      mp.Prefs.ExitNodeID = vellcfg::StableNodeID((i & 8) ? "stable2" : "");
      mp.Prefs.ExitNodeAllowLANAccess = true;
      break;
    default:
      // Off arms the reconnect timer (the policy asks for one), on logs in.
      mp.WantRunningSet = true;
      mp.Prefs.WantRunning = (i & 8) == 0;
      break;
  }
  return mp;
}

wgengine::PeerWireGuardState sessionState(int i) {
  return static_cast<wgengine::PeerWireGuardState>(i & 3);
}

// Runs f(i) for i = 0, 1, ... until the storm stops.
std::thread task(std::shared_ptr<Storm> s, std::function<void(Storm&, int)> f) {
  return std::thread([s, f] {
    for (int i = 0; !s->stop.load(); i++) {
      f(*s, i);
      s->rounds.fetch_add(1);
    }
  });
}

// Stops the storm and joins its tasks on every way out of the test.
struct Tasks {
  std::shared_ptr<Storm> s;
  std::vector<std::thread> ts;
  void Stop() {
    s->stop.store(true);
    for (auto& th : ts) {
      if (th.joinable()) th.join();
    }
  }
  ~Tasks() { Stop(); }
};

// The observable traces of the backend: calls into the fakes, state writes, log lines,
// notifications and tasks started.
struct Traces {
  size_t calls, logs, notes;
  int writes;
  int64_t started;
  bool operator==(const Traces&) const = default;
};

Traces traces(ipnlocaltest::TestBackend& t, roadtest::Watcher& w) {
  return {t.rec->Calls().size(), t.logs.Lines().size(), w.Got().size(), t.store->TotalWrites(),
          t.b ? t.b->taskTracker().StartedTasks() : 0};
}

// The calls and log lines after those counted in b, for a failure's message.
std::string since(ipnlocaltest::TestBackend& t, const Traces& b) {
  std::string out;
  auto calls = t.rec->Calls();
  for (size_t i = b.calls; i < calls.size(); i++) out += "call " + calls[i] + "\n";
  auto lines = t.logs.Lines();
  for (size_t i = b.logs; i < lines.size(); i++) out += "log " + lines[i] + "\n";
  return out;
}

TEST(Concurrency, EverythingAtOnceThenShutdown) {
  Road r;
  ASSERT_TRUE(r.t->b);
  auto& t = *r.t;
  r.InstallTwoPeers();
  t.policy->Set("ReconnectAfter", "1m");
  auto w = std::make_unique<roadtest::Watcher>(
      *t.b, ipn::NotifyWatchEngineUpdates | ipn::NotifyInitialState | ipn::NotifyPeerWireGuardState);
  eventbus::Client pub = t.bus.Client("concurrency-test");

  auto s = std::make_shared<Storm>();
  s->b = t.b;
  s->engine = t.engine;
  s->policy = t.policy;
  s->ccFactory = t.ccFactory;
  s->clock = t.fakeClock.get();
  s->nk = r.nk;
  s->link = eventbus::Publish<netmon::ChangeDelta>(pub);

  Tasks tasks{s, {}};
  auto& ts = tasks.ts;
  for (int k = 0; k < 2; k++) {
    ts.push_back(task(s, [k](Storm& s, int i) {
      (void)s.b->EditPrefsAs(edit(i * 2 + k), ipnauth::Unrestricted());
    }));
  }
  ts.push_back(task(s, [](Storm& s, int i) { s.link.Publish(linkDelta(i)); }));
  ts.push_back(task(s, [](Storm& s, int i) {
    if (i & 1) {
      s.policy->Set("ExitNodeID", (i & 2) ? "auto:any" : "stable3");
      s.policy->Set("AlwaysOn.Enabled", "true");
    } else {
      s.policy->Delete("ExitNodeID");
      s.policy->Delete("AlwaysOn.Enabled");
    }
    s.policy->Changed({"ExitNodeID", "AlwaysOn.Enabled", "AllowedSuggestedExitNodes"});
  }));
  ts.push_back(task(s, [](Storm& s, int i) { s.b->HealthTracker().SetUDP4Unbound((i & 1) != 0); }));
  ts.push_back(task(s, [](Storm& s, int i) {
    auto cc = s.ccFactory->Last();
    if (!cc) return;
    controlclient::Status st;
    st.LoggedIn = true;
    auto nm = roadtest::twoPeerMap(s.nk);
    if (i & 1) nm->Peers.pop_back();
    st.NetMap = nm;
    cc->PushStatus(st);  // each map installed publishes its relay map
  }));
  ts.push_back(task(s, [](Storm& s, int i) {
    wgengine::Status st;
    st.AsOf = s.clock->Now();
    st.LocalAddrs = std::vector<vellcfg::Endpoint>{
        {netip::AddrPortFrom(netip::AddrFrom4({192, 168, 1, uint8_t(i & 7)}), 41641),
         vellcfg::EndpointType::Local}};
    st.DERPs = i & 1;
    ipnstate::PeerStatusLite p;
    p.NodeKey = testing::Key(2);
    p.LastHandshake = s.clock->Now();
    st.Peers.push_back(p);
    s.engine->EmitStatus(st);
  }));
  for (int peer : {2, 3, 9}) {  // 9 is no node's key
    ts.push_back(task(s, [peer](Storm& s, int i) {
      TA::peerState(*s.b, testing::Key(peer), sessionState(i + peer));
    }));
  }
  ts.push_back(task(s, [](Storm& s, int i) {
    ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    s.b->UpdateStatus(sb);
    (void)s.b->WhoIs("tcp", netip::AddrPortFrom(netip::AddrFrom4({100, 64, 0, uint8_t(2 + (i & 1))}), 22));
    (void)s.b->ShouldInterceptTCPPort(22);
    (void)s.b->ShouldHandleViaIP(netip::MustParseAddr("fd7a:115c:a1e0:b1a:0:7:a01:203"));
    (void)s.b->Prefs();
  }));
  // Timers: the reconnect timer, the key-expiry timer, the watchdog's, the engine poll's ticker.
  ts.push_back(task(s, [](Storm& s, int) { s.clock->Advance(std::chrono::seconds(7)); }));

  ASSERT_TRUE(Eventually([&] { return s->rounds.load() >= 3000; }, std::chrono::seconds(60)));
  std::vector<std::thread> closers;
  for (int k = 0; k < 2; k++) closers.emplace_back([b = s->b] { b->Shutdown(); });
  for (auto& c : closers) c.join();
  // Events keep arriving for a while after Shutdown returned.
  const int after = s->rounds.load();
  ASSERT_TRUE(Eventually([&] { return s->rounds.load() >= after + 1000; }, std::chrono::seconds(60)));
  tasks.Stop();

  // A watcher of its own after Shutdown, asking for engine updates (which polls the engine).
  w.reset();
  const int64_t started = t.b->taskTracker().StartedTasks();
  w = std::make_unique<roadtest::Watcher>(*t.b, ipn::NotifyWatchEngineUpdates |
                                                    ipn::NotifyPeerWireGuardState);
  // Its first notification (the session states so far), then its poll task.
  ASSERT_TRUE(Eventually([&] {
    return w->Got().size() == 1 && t.b->taskTracker().StartedTasks() == started + 1;
  }));
  // Nothing the backend started is still running.
  EXPECT_TRUE(Eventually([&] { return t.b->taskTracker().RunningTasks() == 0; }))
      << t.b->taskTracker().RunningTasks() << " tasks left";

  // Events and timers after Shutdown: no call into a fake, no write, no line, no notification,
  // no task. A status the storm pushed just before Shutdown may still be on its way (and is
  // ignored with a line): it lands first.
  for (const auto& cc : t.ccFactory->Clients()) cc->WaitDeliveryUnderWay();
  const Traces before = traces(t, *w);
  for (int i = 0; i < 8; i++) {
    s->link.Publish(linkDelta(i));
    t.b->HealthTracker().SetUDP4Unbound((i & 1) != 0);
    t.policy->Changed({"ExitNodeID", "AlwaysOn.Enabled", "AllowedSuggestedExitNodes"});
    if (auto cc = t.ccFactory->Last()) {
      controlclient::Status st;
      st.LoggedIn = true;
      st.NetMap = roadtest::twoPeerMap(r.nk);
      cc->PushStatus(st);
    }
    TA::peerState(*t.b, testing::Key(2), sessionState(i));
    t.fakeClock->Advance(std::chrono::hours(1));
  }
  // A delivery that reached the backend would have landed before this marker of our own.
  auto seen = std::make_shared<std::atomic<int>>(0);
  eventbus::Client probe = t.bus.Client("concurrency-probe");
  (void)eventbus::SubscribeFunc<netmon::ChangeDelta>(probe, [seen](const netmon::ChangeDelta&) {
    seen->fetch_add(1);
  });
  s->link.Publish(linkDelta(1));
  ASSERT_TRUE(Eventually([&] { return seen->load() == 1; }));
  EXPECT_EQ(traces(t, *w), before) << since(t, before);
  EXPECT_EQ(t.b->taskTracker().RunningTasks(), 0);

  // Gone entirely, the backend is reached by nothing either (ASan sees any use).
  w.reset();
  std::weak_ptr<LocalBackend> wb = t.b;
  s->b.reset();
  t.b.reset();
  ASSERT_TRUE(Eventually([&] { return wb.expired(); }));
  for (int i = 0; i < 4; i++) {
    s->link.Publish(linkDelta(i));
    t.policy->Changed({"ExitNodeID"});
    wgengine::Status st;
    st.AsOf = t.fakeClock->Now();
    t.engine->EmitStatus(st);
    t.fakeClock->Advance(std::chrono::hours(1));
  }
  probe.Close();
  pub.Close();
}

// How many times the backend paused its control client.
int pausesOf(ipnlocaltest::TestBackend& t) {
  int n = 0;
  for (const std::string& c : t.rec->Calls()) n += c == "cc.SetPaused(true)";
  return n;
}

// Holds a backend's mu, to the end of the scope, from a moment when no event is on its way to its
// bus client: the router has routed all it took (it answers for its queue only when idle) and
// the client has handled them. What the start published, it published under mu.
class IdleBackendLock {
 public:
  IdleBackendLock(Mutex& mu, const eventbus::Bus& bus, const eventbus::Client& c)
      HOLLIN_NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    auto idle = [&] {
      return bus.Debugger().PublishQueue().empty() && bus.Debugger().SubscribeQueue(c).empty();
    };
    for (;;) {
      if (!Eventually(idle)) return;
      mu_.Lock();
      if (idle()) break;
      mu_.Unlock();
    }
    held_ = true;
  }
  ~IdleBackendLock() HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mu_.Unlock();
  }
  bool held() const { return held_; }

 private:
  Mutex& mu_;
  bool held_ = false;
};

// A handler of the backend waits for mu while Shutdown closes the backend's bus client, and the
// holder of mu publishes more events than the bus's router holds. The publishes wait for nothing
// of the closing client, the handler runs once mu is free, and Shutdown returns after it: no
// handler of the backend runs later.
TEST(Concurrency, ShutdownWhileAHandlerWaitsForMuAndItsHolderPublishes) {
  Road r;
  ASSERT_TRUE(r.t->b);
  auto& t = *r.t;
  eventbus::Client pub = t.bus.Client("concurrency-test");
  auto link = eventbus::Publish<netmon::ChangeDelta>(pub);
  eventbus::Client backend;
  for (const eventbus::Client& c : t.bus.Debugger().Clients()) {
    if (c.Name() == "ipnlocal.LocalBackend") backend = c;
  }
  ASSERT_TRUE(backend);
  const std::string handler = "eventbus.callback " + eventbus::TypeOf<netmon::ChangeDelta>().String();
  auto handlerRunning = [&] {
    for (const TaskInfo& ti : LiveTasks()) {
      if (ti.name == handler) return true;
    }
    return false;
  };

  int paused = 0;
  std::thread closer;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{closer};
  {
    IdleBackendLock l(TA::mu(*t.b), t.bus, backend);
    ASSERT_TRUE(l.held());
    paused = pausesOf(t);
    link.Publish(linkDelta(0));  // without connectivity: the handler pauses the control client
    ASSERT_TRUE(Eventually(handlerRunning));
    closer = std::thread([b = t.b] { b->Shutdown(); });
    // The backend's client is closing (its queue reads empty), waiting for the handler.
    ASSERT_TRUE(Eventually([&] { return t.bus.Debugger().SubscribeQueue(backend).empty(); }));
    for (int i = 0; i < 40; i++) link.Publish(linkDelta(i * 3));
    EXPECT_FALSE(backend.Done().Closed()) << "the publishes waited until the bus gave up";
  }
  closer.join();
  EXPECT_EQ(pausesOf(t), paused + 1);
  EXPECT_TRUE(backend.Done().Closed());

  // A delivery that reached the backend would have landed before this marker of our own.
  auto seen = std::make_shared<std::atomic<int>>(0);
  eventbus::Client probe = t.bus.Client("concurrency-probe");
  (void)eventbus::SubscribeFunc<netmon::ChangeDelta>(probe, [seen](const netmon::ChangeDelta&) {
    seen->fetch_add(1);
  });
  link.Publish(linkDelta(0));
  ASSERT_TRUE(Eventually([&] { return seen->load() == 1; }));
  EXPECT_EQ(pausesOf(t), paused + 1);
  probe.Close();
  pub.Close();
}

}  // namespace
}  // namespace hollin::ipnlocal
