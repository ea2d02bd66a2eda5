#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/task.h"
#include "net/netmon/internal.h"
#include "net/netmon/netmon.h"
#include "net/netmon/netmontest/netmontest.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::netmon {
namespace {

using netip::MustParsePrefix;

std::string WriteFile(const std::string& name, const std::string& body) {
  std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path) << body;
  return path;
}

const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The host's getter: one "wlan0" /24, as the bridge installs it.
InterfaceList HostList(const std::string& prefix = "192.168.0.2/24") {
  Interface i;
  i.Rec = InterfaceRecord{1, 1500, "wlan0", {}, FlagUp | FlagRunning, {}};
  i.AltAddrs = std::vector<netip::Prefix>{MustParsePrefix(prefix)};
  return {i};
}

class Env : public testing::Test {
 protected:
  void SetUp() override {
    RegisterInterfaceGetter([] { return Result<InterfaceList>(HostList()); });
    GetOSInputs().NetlinkDefaultRoute = [] { return Result<DefaultRouteDetails>(NewError("netlink refused")); };
  }
  void TearDown() override {
    RegisterInterfaceGetter(nullptr);
    GetOSInputs() = OSInputs();
  }
};

TEST_F(Env, HostSnapshotSummary) {
  GetOSInputs().RouteFile = WriteFile(
      "route1", std::string(kRouteHeader) +
                    "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  auto s = GetState("");
  ASSERT_TRUE(s) << s.err().Message();
  EXPECT_EQ((*s)->String(), "interfaces.State{defaultRoute=wlan0 ifs={wlan0:[192.168.0.2/24]} v4=true v6=false}");
}

TEST_F(Env, DefaultRouteFromFile) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"skips own tunnels",
       std::string(kRouteHeader) + "corvane0\t00000000\t01000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "wg0\t00000000\t01000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "rmnet0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "rmnet0"},
      {"short lines skipped", std::string(kRouteHeader) + "eth0 00000000\n" +
                                  "eth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "eth1"},
      {"no default route", std::string(kRouteHeader) + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      // A line longer than the reader's buffer is a read error: the netlink fallback answers.
      {"long line falls back", std::string(kRouteHeader) + std::string(130, 'x') + "\n", ""},
  };
  for (const auto& c : cases) {
    GetOSInputs().RouteFile = WriteFile("route-" + std::to_string(&c - cases), c.body);
    auto s = GetState("");
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ((*s)->DefaultRouteInterface, c.want) << c.name;
  }
  // The fallback is taken for the long line.
  GetOSInputs().RouteFile = WriteFile("route-long", std::string(kRouteHeader) + std::string(130, 'x') + "\n");
  GetOSInputs().NetlinkDefaultRoute = [] { return Result<DefaultRouteDetails>(DefaultRouteDetails{"nl0", "", 3}); };
  EXPECT_EQ(*DefaultRouteInterface(), "nl0");
  // Unreadable file and netlink failing still give a snapshot.
  GetOSInputs().RouteFile = "/nonexistent/route";
  GetOSInputs().NetlinkDefaultRoute = [] { return Result<DefaultRouteDetails>(NewError("refused")); };
  auto s = GetState("");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->DefaultRouteInterface, "");
  EXPECT_TRUE((*s)->HaveV4);
}

StatePtr Snap(std::vector<std::string> prefixes, std::string def = "wlan0", std::string name = "wlan0") {
  std::vector<netip::Prefix> ps;
  for (auto& p : prefixes) ps.push_back(MustParsePrefix(p));
  return std::make_shared<State>(netmontest::StateWith(name, ps, def));
}

TEST(State, EqualAndDiff) {
  auto a = Snap({"192.168.0.2/24"});
  struct Case {
    const char* name;
    StatePtr o, n;
    bool equal;
    std::string diff;
  } cases[] = {
      {"both absent", nullptr, nullptr, true, ""},
      {"old absent", nullptr, a, false, "old=nil"},
      {"new absent", a, nullptr, false, "new=nil"},
      {"same", a, Snap({"192.168.0.2/24"}), true, ""},
      {"address", a, Snap({"192.168.0.9/24"}), false,
       "ips wlan0: [192.168.0.2/24]->[192.168.0.9/24]"},
      {"default route", a, Snap({"192.168.0.2/24"}, "rmnet0"), false, "DefaultRoute: \"wlan0\"->\"rmnet0\""},
      {"renamed", a, Snap({"192.168.0.2/24"}, "wlan0", "eth0"), false,
       "if wlan0: removed; if eth0: added; ips wlan0: [192.168.0.2/24]->[]; ips eth0: added [192.168.0.2/24]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.o.get(), c.n.get()), c.equal) << c.name;
    EXPECT_EQ(InterfaceDiff(c.o.get(), c.n.get()), c.diff) << c.name;
  }
}

TEST(Delta, InitialStateIsMajorWithReasons) {
  auto d = ChangeDelta::Make(nullptr, Snap({"192.168.0.2/24"}), Duration(0), false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsInitialState && d->InterfaceIPsChanged && d->HasPACOrProxyConfigChanged);
  EXPECT_TRUE(d->RebindLikelyRequired);
  EXPECT_TRUE(d->StateDesc().ends_with(
      "rebind-reason=[initial-state,default-if-changed,ips-changed,pac-proxy-changed]"))
      << d->StateDesc();
  EXPECT_FALSE(ChangeDelta::Make(Snap({"192.168.0.2/24"}), nullptr, Duration(0), false));
}

TEST(Delta, MajorOnlyWithViableDefault) {
  struct Case {
    const char* name;
    StatePtr o, n;
    Duration jump;
    bool ipsChanged, major;
  } cases[] = {
      {"address moves", Snap({"192.168.0.2/24"}), Snap({"192.168.0.9/24"}), Duration(0), true, true},
      {"address moves, default elsewhere", Snap({"192.168.0.2/24"}, "rmnet0"),
       Snap({"192.168.0.9/24"}, "rmnet0"), Duration(0), true, false},
      {"jump 600s", Snap({"192.168.0.2/24"}), Snap({"192.168.0.2/24"}), std::chrono::seconds(600), false, true},
      {"jump 599s", Snap({"192.168.0.2/24"}), Snap({"192.168.0.2/24"}), std::chrono::seconds(599), false, false},
      {"link-local only", Snap({"169.254.1.1/16"}), Snap({"169.254.1.2/16"}), Duration(0), false, false},
  };
  for (const auto& c : cases) {
    auto d = ChangeDelta::Make(c.o, c.n, c.jump, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->InterfaceIPsChanged, c.ipsChanged) << c.name;
    EXPECT_EQ(d->RebindLikelyRequired, c.major) << c.name;
  }
  auto d = ChangeDelta::Make(Snap({"192.168.0.2/24"}), Snap({"192.168.0.9/24"}), Duration(0), false);
  EXPECT_TRUE(d->InterfaceIPDisappeared(netip::MustParseAddr("192.168.0.2")));
  EXPECT_FALSE(d->InterfaceIPDisappeared(netip::MustParseAddr("192.168.0.9")));
}

// A watcher that hands out hints from a channel.
class FakeWatcher final : public OSMon {
 public:
  explicit FakeWatcher(Chan<bool> c, std::atomic<int>* receives = nullptr) : c_(c), receives_(receives) {}
  Error Close() override {
    if (closed_.Close()) c_.Close();
    return {};
  }
  Result<Message> Receive() override {
    if (receives_) (*receives_)++;
    if (!c_.Recv()) return NewError("stopped");
    return Message{};
  }
  Chan<bool> c_;
  std::atomic<int>* receives_;
  Signal closed_;
};

struct Rig {
  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  Chan<bool> hints;  // rendezvous: a returned Send means the watcher took the hint
  std::atomic<int> snaps{0};
  std::atomic<int> receives{0};
  Mutex mu;
  StatePtr next = Snap({"192.168.0.2/24"});
  std::unique_ptr<Monitor> m;
  std::vector<std::string> lines;
  Chan<ChangeDelta> deltas = Chan<ChangeDelta>::Unbounded();

  Rig() {
    Options o;
    o.clock = &clock;
    o.NewOSMon = [this](const eventbus::Bus&, const Logf&, Monitor*) -> Result<std::unique_ptr<OSMon>> {
      return std::unique_ptr<OSMon>(new FakeWatcher(hints, &receives));
    };
    o.GetState = [this](std::string_view) -> Result<StatePtr> {
      snaps++;
      MutexLock l(mu);
      return next;
    };
    Logf logf = LineLogf([this](std::string_view l) {
      MutexLock g(mu);
      lines.emplace_back(l);
    });
    m = std::move(*Monitor::New(bus, logf, std::move(o)));
    m->RegisterChangeCallback([this](const ChangeDelta& d) { deltas.Send(d); });
    m->Start();
  }
  ~Rig() {
    (void)m->Close();
    bus.Close();
  }
  void Set(StatePtr s) {
    MutexLock l(mu);
    next = std::move(s);
  }
  bool Logged(const std::string& sub) {
    MutexLock l(mu);
    for (auto& x : lines)
      if (x.find(sub) != std::string::npos) return true;
    return false;
  }
};

// The next value of ch, moving the fake clock on in small steps while waiting (so debounce
// pauses end whenever their timer is armed); nullopt after 20 s of real time (slow under
// emulation, so the bound is in time rather than steps).
template <class T>
std::optional<T> RecvAdvancing(const Chan<T>& ch, FakeClock& c) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; i++) {
    if (auto v = ch.TryRecv()) return v;
    std::this_thread::yield();
    if (i % 64 == 63) c.Advance(std::chrono::milliseconds(100));
  }
  return ch.TryRecv();
}

TEST(Monitor, HintsAreDebounced) {
  Rig r;
  int base = r.snaps.load();  // the first snapshot, taken by New
  for (int i = 0; i < 50; i++) r.hints.Send(true);
  // The 51st Receive has begun only once the 50th hint was offered.
  while (r.receives.load() < 51) std::this_thread::yield();
  // The first hint is taken at once; the rest wait out the pause.
  ASSERT_TRUE(Eventually([&] { return r.snaps.load() - base >= 1; }));
  for (int i = 0; i < 30; i++) {
    r.clock.Advance(std::chrono::milliseconds(100));
    std::this_thread::yield();
  }
  for (int i = 0; i < 5; i++) {
    r.clock.Advance(std::chrono::seconds(1));
    r.m->ProbeLocks();
  }
  EXPECT_LE(r.snaps.load() - base, 2);
}

bool DebounceRunning() {
  for (const auto& t : LiveTasks()) {
    if (t.name == "netmon.debounce") return true;
  }
  return false;
}

// The debounce task runs only while a hint waits or its pause lasts: none once started, one per
// change, gone after the pause; a hint during the pause is taken after it; Close
// during a pause waits for the task.
TEST(Monitor, DebounceTaskRunsOnlyWhileNeeded) {
  Rig r;
  EXPECT_FALSE(DebounceRunning());
  for (int i = 0; i < 3; i++) {
    r.Set(Snap({Sprintf("10.0.%d.1/24", i)}));
    r.hints.Send(true);
    auto d = r.deltas.Recv();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->New->InterfaceIPs.at("wlan0")[0], MustParsePrefix(Sprintf("10.0.%d.1/24", i)));
    ASSERT_TRUE(Eventually([&] {
      r.clock.Advance(std::chrono::milliseconds(100));
      return !DebounceRunning();
    })) << i;
  }
  // A hint in the pause waits it out, then the same task takes it.
  r.Set(Snap({"10.1.0.1/24"}));
  r.hints.Send(true);
  ASSERT_TRUE(r.deltas.Recv());
  r.Set(Snap({"10.1.1.1/24"}));
  r.hints.Send(true);
  auto d = RecvAdvancing(r.deltas, r.clock);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->New->InterfaceIPs.at("wlan0")[0], MustParsePrefix("10.1.1.1/24"));
  // Close in the middle of a fresh task's pause.
  ASSERT_TRUE(Eventually([&] {
    r.clock.Advance(std::chrono::milliseconds(100));
    return !DebounceRunning();
  }));
  r.Set(Snap({"10.2.0.1/24"}));
  r.hints.Send(true);
  ASSERT_TRUE(r.deltas.Recv());
  EXPECT_FALSE(r.m->Close());
  EXPECT_TRUE(Eventually([] { return !DebounceRunning(); }));
}

TEST(Monitor, AddressChangePublishes) {
  Rig r;
  auto sub = eventbus::Subscribe<ChangeDelta>(r.bus.Client("test"));
  r.Set(Snap({"192.168.0.9/24"}));
  r.hints.Send(true);
  auto d = r.deltas.Recv();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->InterfaceIPsChanged);
  EXPECT_TRUE(d->RebindLikelyRequired);
  auto ev = sub.Events().Recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->New->InterfaceIPs.at("wlan0")[0], MustParsePrefix("192.168.0.9/24"));
  EXPECT_EQ(r.m->InterfaceState()->InterfaceIPs.at("wlan0")[0], MustParsePrefix("192.168.0.9/24"));
}

TEST(Monitor, WallClockJump) {
  for (int secs : {30, 599, 600}) {
    Rig r;
    r.clock.Advance(std::chrono::seconds(15));  // a check with no jump
    r.clock.JumpWall(std::chrono::seconds(secs) - std::chrono::seconds(15));
    r.clock.Advance(std::chrono::seconds(15));
    auto d = RecvAdvancing(r.deltas, r.clock);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->TimeJumped()) << secs;
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(d->JumpDuration).count(), secs);
    EXPECT_EQ(d->RebindLikelyRequired, secs >= 600) << secs;
    EXPECT_TRUE(r.Logged(Sprintf("time jump detected (slept %v), probably wake from sleep",
                                 Duration(std::chrono::seconds(secs)))))
        << secs;
  }
}

TEST(Monitor, NoJumpWhenStartedLate) {
  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  Options o;
  o.clock = &clock;
  Chan<bool> hints = Chan<bool>::Unbounded();
  o.NewOSMon = [&](const eventbus::Bus&, const Logf&, Monitor*) -> Result<std::unique_ptr<OSMon>> {
    return std::unique_ptr<OSMon>(new FakeWatcher(hints));
  };
  o.GetState = [](std::string_view) -> Result<StatePtr> { return Snap({"192.168.0.2/24"}, ""); };
  auto m = std::move(*Monitor::New(bus, Discard(), std::move(o)));
  std::atomic<int> calls{0};
  m->RegisterChangeCallback([&](const ChangeDelta&) { calls++; });
  clock.JumpWall(std::chrono::seconds(60));  // created long before it starts
  m->Start();
  clock.Advance(std::chrono::seconds(16));
  clock.Advance(std::chrono::seconds(2));
  (void)m->Close();
  EXPECT_EQ(calls.load(), 0);
  bus.Close();
}

TEST(Monitor, StaticNeverPublishes) {
  RegisterInterfaceGetter([] { return Result<InterfaceList>(HostList()); });
  auto m = Monitor::NewStatic();
  bool called = false;
  auto unreg = m->RegisterChangeCallback([&](const ChangeDelta&) { called = true; });
  m->Start();
  m->InjectEvent();
  EXPECT_FALSE(m->Close());
  unreg();
  unreg();
  EXPECT_FALSE(called);
  ASSERT_TRUE(m->InterfaceState());
  EXPECT_EQ(m->GatewayAndSelfIP().Ok, false);
  RegisterInterfaceGetter(nullptr);
}

TEST(Monitor, SubscriberReadingStateDoesNotDeadlock) {
  Rig r;
  auto c = r.bus.Client("reader");
  Chan<int> seen = Chan<int>::Unbounded();
  auto sub = eventbus::SubscribeFunc<ChangeDelta>(c, [&](const ChangeDelta&) {
    (void)r.m->InterfaceState();
    seen.Send(1);
  });
  for (int i = 0; i < 1000; i++) {
    r.Set(Snap({Sprintf("10.%d.%d.1/24", i / 250, i % 250)}));
    r.m->InjectEvent();
    ASSERT_TRUE(RecvAdvancing(r.deltas, r.clock)) << i;
  }
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(seen.Recv());
  c.Close();
}

TEST(Watcher, PollingHintsEveryTenSeconds) {
  FakeClock clock;
  auto pm = NewPollingMon(Discard(), &clock);
  Chan<bool> got(1);
  WaitGroup wg;
  wg.Go("recv", [&] {
    auto m = pm->Receive();
    got.Send(m.ok());
  });
  while (!clock.NextTimer()) std::this_thread::yield();
  EXPECT_EQ(*clock.NextTimer(), clock.Now().Add(std::chrono::seconds(10)));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(got.Recv(), true);
  wg.Wait();
  (void)pm->Close();
  auto m = pm->Receive();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.err().Message(), "stopped");
}

}  // namespace
}  // namespace hollin::netmon
