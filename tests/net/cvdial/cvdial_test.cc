/*
 * Checks which road the Dialer picks for a target and what it does with the connections
 * afterwards. A dial can go into the node's stack through StackHooks, or out on the device's
 * network through the Dialer::Seam hook; the fakes here count arrivals on each road. Connections
 * made by a system dial are tracked, and numTrackedForTest lets the tests tell them from the
 * others and see a link change drop them. Seam and the client metrics are process-wide, so the
 * seam is cleared after use and metrics are compared as differences. The rig supplies the network
 * monitor that SystemDial requires.
 */
#include "net/cvdial/cvdial.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/net/sock.h"
#include "envknob/envknob.h"
#include "net/memnet/memnet.h"
#include "net/netmon/netmontest/netmontest.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::cvdial {
namespace {

using netip::MustParsePrefix;

// Yields -1 when no metric has that name. Values carry over from one test to the next, so callers
// take a reading before and after.
int64_t Counter(std::string_view name) {
  for (auto* m : clientmetric::Metrics())
    if (m->Name() == name) return m->Value();
  return -1;
}

// Records every dial that leaves on the device's network and dials loopback for real.
struct SeamRecorder {
  // Atomic so that tests can read the count without taking mu; addrs needs the lock.
  std::atomic<int> n{0};
  std::vector<std::string> addrs;
  Mutex mu;
  SeamRecorder() {
    // The hook is global and holds this, so recorders must not overlap in time: a second one would
    // replace the first, and whichever ends first would clear the hook for both.
    Dialer::Seam().Dial = [this](const Context& ctx, std::string_view network, std::string_view address) {
      n++;
      {
        MutexLock l(mu);
        addrs.emplace_back(address);
      }
      // Uses the base net::Dialer, not the class under test, so a recorded dial does not come back
      // through the hook.
      return net::Dialer{}.DialContext(ctx, network, address);
    };
  }
  // Without this the global hook would keep pointing at a destroyed recorder.
  ~SeamRecorder() { Dialer::Seam().Dial = nullptr; }
};

// A fake stack: every dial is one end of a memnet pipe, counted per protocol.
struct FakeStack {
  std::atomic<int> tcp{0}, udp{0};
  // useForAll is the answer given for every address. The dial hooks hold this, so they may be
  // called only while the FakeStack exists.
  StackHooks Hooks(bool useForAll) {
    StackHooks h;
    h.UseNetstackForIP = [useForAll](netip::Addr) { return useForAll; };
    h.NetstackDialTCP = [this](const Context&, netip::AddrPort) -> Result<net::ConnPtr> {
      tcp++;
      // Just one end of the pipe is kept. The tests look at the choice of road and send no data.
      return memnet::NewConn("stack-tcp", 1024).first;
    };
    h.NetstackDialUDP = [this](const Context&, netip::AddrPort) -> Result<net::ConnPtr> {
      udp++;
      return memnet::NewConn("stack-udp", 1024).first;
    };
    return h;
  }
};

struct Rig {
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon;
  std::shared_ptr<Dialer> d = std::make_shared<Dialer>();
  Rig() {
    mon = netmontest::Monitor::New(bus);
    mon->SetState(netmontest::StateWith("wlan0", {MustParsePrefix("127.0.0.1/8")}, "wlan0"));
    d->SetNetMon(mon->Get());
  }
  // Teardown runs from user to provider: the dialer stops first, then the monitor it refers to,
  // then the bus the monitor was built on.
  ~Rig() {
    (void)d->Close();
    mon.reset();
    bus.Close();
  }
};

TEST(Dialer, ServiceAddressesAlwaysTakeTheStack) {
  SeamRecorder seam;
  for (std::string addr : {"100.100.100.100:53", "[fd7a:115c:a1e0::53]:53", "[::ffff:100.100.100.100]:80"}) {
    for (std::string network : {"tcp", "udp"}) {
      for (bool hooksSet : {true, false}) {
        Rig r;
        FakeStack st;
        // The hook answers false for every address, so a dial that still reaches the stack was
        // sent there because of the service address itself.
        if (hooksSet) r.d->SetStackHooks(st.Hooks(false));
        r.d->SetRoutes({MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")}, {});
        for (int which = 0; which < 2; which++) {
          auto c = which == 0 ? r.d->UserDial(Background(), network, addr)
                              : r.d->SystemDial(Background(), network, addr);
          std::string what = addr + " " + network + (hooksSet ? " hooks" : " no hooks") +
                             (which == 0 ? " user" : " system");
          if (hooksSet) {
            ASSERT_TRUE(c) << what;
          } else {
            // Without hooks the dial must fail rather than fall back to the device's network,
            // which the final seam count confirms.
            ASSERT_FALSE(c) << what;
            EXPECT_EQ(c.err().Message(), "Dialer not initialized correctly") << what;
          }
        }
        if (hooksSet) {
          // Two because the user dial and the system dial each reach the stack once.
          EXPECT_EQ(network == "udp" ? st.udp.load() : st.tcp.load(), 2);
        }
        // Connections from the stack are not tracked, even when they come from SystemDial.
        EXPECT_EQ(r.d->numTrackedForTest(), 0u);
        auto plan = r.d->UserDialPlan(Background(), network, addr);
        ASSERT_TRUE(plan);
        // The plan reports the node road whether or not hooks are installed, although the dial
        // itself fails without them.
        EXPECT_TRUE(plan->ViaNode);
      }
    }
  }
  EXPECT_EQ(seam.n.load(), 0);
}

// Under the outside-party mark, a target that is or resolves to the node itself is refused with
// the sentinel, before any stack dial; without the mark the same dials go into the stack.
TEST(Dialer, MarkedDialsRefuseTheNode) {
  // A real listener on loopback, the target of the one case that is allowed through.
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  const uint16_t port = net::AddrPortOf(ln->Addr()).Port();
  const auto self = netip::MustParseAddr("100.64.0.7");
  struct Case {
    std::string address;
    bool refused;
  };
  std::vector<Case> cases = {
      {"svc.test:80", true},  // a name left to the dialer, resolving to 100.100.100.100
      {"svc6.test:53", true},
      {"me.test:22", true},  // resolving to the node's own address
      {"100.100.100.100:5252", true},
      {"[::ffff:100.100.100.100]:80", true},
      {"[fd7a:115c:a1e0::53]:80", true},
      {"100.64.0.7:8080", true},
      {"[::ffff:100.64.0.7]:8080", true},
      {"[::ffff:6440:7]:8080", true},
      {"[::ffff:6464:6464]:53", true},
      {"[fd7a:115c:a1e0::53%lo]:80", true},
      {Sprintf("here.test:%d", port), false},
  };
  for (const auto& c : cases) {
    for (bool marked : {true, false}) {
      SCOPED_TRACE(c.address + (marked ? " marked" : " unmarked"));
      SeamRecorder seam;
      Rig r;
      FakeStack st;
      auto hooks = st.Hooks(false);
      // Sends the node's own address into the stack, which makes the unmarked dial to it
      // observable. Service addresses get false here and must go there anyway.
      hooks.UseNetstackForIP = [self](netip::Addr ip) { return ip.Unmap() == self; };
      r.d->SetStackHooks(hooks);
      r.d->SetResolveQuillDNS([self](std::string_view host, std::string_view) {
        if (host == "svc.test") return std::make_pair(netip::MustParseAddr("100.100.100.100"), true);
        if (host == "svc6.test") return std::make_pair(netip::MustParseAddr("fd7a:115c:a1e0::53"), true);
        if (host == "me.test") return std::make_pair(self, true);
        if (host == "here.test") return std::make_pair(netip::MustParseAddr("127.0.0.1"), true);
        // False means the name is not known to this resolver.
        return std::make_pair(netip::Addr(), false);
      });
      Context ctx = Background();
      // The predicate matches just the plain form of the address, so the mapped rows are refused
      // only if the dialer unmaps before asking. It does not list the service addresses; those are
      // refused without its help.
      if (marked) ctx = RefuseNodeTargets(ctx, [self](netip::Addr ip) { return ip == self; });
      EXPECT_EQ(RefusesNodeTargets(ctx), marked);
      auto conn = r.d->UserDial(ctx, "tcp", c.address);
      if (marked && c.refused) {
        ASSERT_FALSE(conn);
        EXPECT_TRUE(Is(conn.err(), ErrNodeTarget())) << conn.err().Message();
        EXPECT_EQ(conn.err().Message(), "cvdial: dial to the node itself refused");
        // A zero count shows that the refusal came before the stack was asked to dial.
        EXPECT_EQ(st.tcp.load(), 0);
      } else {
        ASSERT_TRUE(conn) << conn.err().Message();
        EXPECT_EQ(st.tcp.load(), c.refused ? 1 : 0);
        (void)(*conn)->Close();
      }
      // The permitted loopback target leaves once on the device's network with or without the
      // mark. All other rows must not leave at all.
      EXPECT_EQ(seam.n.load(), !c.refused ? 1 : 0);
    }
  }
}

// A peer's address written as an IPv4-mapped IPv6 literal is the IPv4 peer: every road into the
// dialer takes the stack with the plain address, and nothing leaves on the device's network, even
// under a default route that is not the node's.
TEST(Dialer, MappedPeerAddressStaysInTheTunnel) {
  const auto peer = netip::MustParseAddr("100.64.0.2");
  for (std::string addr : {"[::ffff:100.64.0.2]:443", "[::ffff:6440:2]:443", "100.64.0.2:443", "peer.test:443"}) {
    SCOPED_TRACE(addr);
    SeamRecorder seam;
    Rig r;
    // The second list holds the local routes. With both defaults in it, an address that slipped
    // past the stack check would match and go out through the seam.
    r.d->SetRoutes({}, {MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")});
    std::vector<netip::AddrPort> dialed;
    Mutex mu;
    StackHooks h;
    // As the node's peer lookup matches: the plain address only.
    h.UseNetstackForIP = [peer](netip::Addr ip) { return ip == peer; };
    h.NetstackDialTCP = [&](const Context&, netip::AddrPort ap) -> Result<net::ConnPtr> {
      MutexLock l(mu);
      dialed.push_back(ap);
      return memnet::NewConn("stack-tcp", 1024).first;
    };
    // UDP shares the recorder, so dialed collects both protocols.
    h.NetstackDialUDP = h.NetstackDialTCP;
    r.d->SetStackHooks(h);
    r.d->SetResolveQuillDNS([](std::string_view host, std::string_view) {
      // The resolver hands back the mapped form, so a name has to be unmapped after resolution
      // just like a literal.
      if (host == "peer.test") return std::make_pair(netip::MustParseAddr("::ffff:100.64.0.2"), true);
      return std::make_pair(netip::Addr(), false);
    });
    for (std::string network : {"tcp", "udp"}) {
      auto c = r.d->UserDial(Background(), network, addr);
      ASSERT_TRUE(c) << c.err().Message();
      (void)(*c)->Close();
    }
    // dialPeerAPI does not resolve names, so peer.test is left out; bracketed literals and those
    // starting with 1 go through.
    if (addr.find('[') != std::string::npos || addr[0] == '1') {
      auto c = r.d->dialPeerAPI(Background(), "tcp", addr);
      ASSERT_TRUE(c) << c.err().Message();
      (void)(*c)->Close();
    }
    auto plan = r.d->UserDialPlan(Background(), "tcp", addr);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->ViaNode);
    EXPECT_EQ(plan->Addr, netip::AddrPortFrom(peer, 443));
    MutexLock l(mu);
    ASSERT_FALSE(dialed.empty());
    for (const auto& ap : dialed) EXPECT_EQ(ap, netip::AddrPortFrom(peer, 443));
    EXPECT_EQ(seam.n.load(), 0);
  }
}

TEST(Dialer, RouteTable) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::string target = ln->Addr()->String();
  struct Case {
    const char* name;
    // Passed to SetRoutes in this order. The more specific prefix wins, so a local /32 beats a
    // node /8, and on equal prefixes local wins.
    std::vector<netip::Prefix> node, local;
    // An empty table gives an untracked plain dial, while a table without a match gives a tracked
    // system dial. Both have viaNode false, so it takes the two flags together to tell the roads
    // apart.
    bool tracked, viaNode;
  } cases[] = {
      {"no table: plain dial", {}, {}, false, false},
      {"node route: peer dialer", {MustParsePrefix("127.0.0.0/8")}, {}, false, true},
      {"local route: system dial", {}, {MustParsePrefix("127.0.0.0/8")}, true, false},
      {"both lists: local wins", {MustParsePrefix("127.0.0.0/8")}, {MustParsePrefix("127.0.0.0/8")}, true, false},
      {"longer local under node", {MustParsePrefix("127.0.0.0/8")}, {MustParsePrefix("127.0.0.1/32")}, true, false},
      {"no match: system dial", {MustParsePrefix("10.0.0.0/8")}, {}, true, false},
  };
  for (const auto& c : cases) {
    SeamRecorder seam;
    Rig r;
    r.d->SetRoutes(c.node, c.local);
    auto conn = r.d->UserDial(Background(), "tcp", target);
    ASSERT_TRUE(conn) << c.name << ": " << conn.err().Message();
    EXPECT_EQ(r.d->numTrackedForTest(), c.tracked ? 1u : 0u) << c.name;
    // No stack hooks are set, so even the node route leaves through the seam and reaches the
    // listener.
    EXPECT_EQ(seam.n.load(), 1) << c.name;
    auto plan = r.d->UserDialPlan(Background(), "tcp", target);
    EXPECT_EQ(plan->ViaNode, c.viaNode) << c.name;
    (void)(*conn)->Close();
    // Closing a connection takes it out of the tracking set at once.
    EXPECT_EQ(r.d->numTrackedForTest(), 0u) << c.name;
    if (c.tracked) {
      EXPECT_FALSE((*conn)->Close()) << "a second close is harmless";
    }
  }
}

TEST(Dialer, LinkChangeClosesBrokenTCP) {
  SeamRecorder seam;
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  auto uln = *net::ListenPacket("udp", "127.0.0.1:0");
  struct Case {
    const char* name;
    // A null old state stands for the first report: it closes nothing, even though that row has no
    // default route.
    netmon::StatePtr old, now;
    bool closesTCP;
  } cases[] = {
      {"initial state", nullptr,
       std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {MustParsePrefix("10.0.0.2/24")}, "")), false},
      {"no default route", std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {}, "wlan0")),
       std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {}, "")), true},
      {"default moved", std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {}, "wlan0")),
       std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {}, "rmnet0")), true},
      {"own address vanished",
       std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {MustParsePrefix("127.0.0.1/8")}, "wlan0")),
       std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {MustParsePrefix("127.0.0.2/8")}, "wlan0")),
       true},
      {"unrelated address change",
       std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {MustParsePrefix("10.0.0.2/24")}, "wlan0")),
       std::make_shared<netmon::State>(netmontest::StateWith("wlan0", {MustParsePrefix("10.0.0.3/24")}, "wlan0")),
       false},
  };
  for (const auto& c : cases) {
    Rig r;
    auto tc = r.d->SystemDial(Background(), "tcp", ln->Addr()->String());
    auto uc = r.d->SystemDial(Background(), "udp", uln->LocalAddr()->String());
    ASSERT_TRUE(tc && uc);
    int64_t closes = Counter("cvdial_linkchange_closes");
    int64_t noDef = Counter("cvdial_changedelta_no_default_route");
    auto d = *netmon::ChangeDelta::Make(c.old, c.now, Duration(0), false);
    // Called directly rather than through the bus, so the effects can be checked right away.
    r.d->linkChanged(d);
    EXPECT_EQ(r.d->numTrackedForTest(), c.closesTCP ? 1u : 2u) << c.name;  // UDP always survives
    EXPECT_EQ(Counter("cvdial_linkchange_closes") - closes, c.closesTCP ? 1 : 0) << c.name;
    // Counted for each delta without a default interface, including the initial one that closes
    // nothing.
    EXPECT_EQ(Counter("cvdial_changedelta_no_default_route") - noDef, d.DefaultRouteInterface.empty() ? 1 : 0)
        << c.name;
    // The caller may still close a connection the link change has already closed; that gives no
    // error.
    EXPECT_FALSE((*tc)->Close());
  }
}

TEST(Dialer, ErrorTexts) {
  Dialer d;
  auto c = d.SystemDial(Background(), "tcp", "127.0.0.1:1");
  EXPECT_EQ(c.err().Message(), "SystemDial requires a netmon.Monitor; call SetNetMon first");
  // The network is checked as well as the address: a valid ip:port still fails with udp.
  EXPECT_EQ(d.dialPeerAPI(Background(), "udp", "1.2.3.4:5").err().Message(),
            "peerAPI dial requires tcp; \"udp\" not supported");
  EXPECT_TRUE(d.dialPeerAPI(Background(), "tcp", "host:5").err().Message().starts_with(
      "peerAPI dial requires ip:port, not name resolution: "));
  // Ports must be numbers up to 65535, so a service name such as http is refused as well.
  for (std::string bad : {"1.2.3.4:http", "1.2.3.4:65536"})
    EXPECT_EQ(d.UserDial(Background(), "tcp", bad).err().Message(), "invalid port in address \"" + bad + "\"");
  // This rig has a monitor, so the error comes from the closed dialer and not from the
  // missing-monitor check above.
  Rig r;
  (void)r.d->Close();
  EXPECT_EQ(r.d->SystemDial(Background(), "tcp", "127.0.0.1:1").err().Message(),
            "use of closed network connection");
}

TEST(Dialer, PlainSystemDialLogsAndTracks) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  envknob::Setenv("CVNET_PLAIN_SYSTEM_DIAL", "1");
  Rig r;
  std::vector<std::string> lines;
  Mutex mu;
  r.d->Logf = LineLogf([&](std::string_view l) {
    MutexLock g(mu);
    lines.emplace_back(l);
  });
  std::string a = ln->Addr()->String();
  auto c = r.d->SystemDial(Background(), "tcp", a);
  // Reset before the first assertion, so a failure cannot leave the setting on for later tests.
  envknob::Setenv("CVNET_PLAIN_SYSTEM_DIAL", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(r.d->numTrackedForTest(), 1u);
  MutexLock g(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PLAINDIAL start tcp " + a);
  EXPECT_EQ(lines[1], "PLAINDIAL done tcp " + a + " err=<nil>");
}

TEST(Dialer, QuillDNSNames) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  Rig r;
  std::string seen;
  r.d->SetResolveQuillDNS([&](std::string_view host, std::string_view) {
    seen = host;
    return std::make_pair(netip::MustParseAddr("127.0.0.1"), true);
  });
  auto port = net::AddrPortOf(ln->Addr()).Port();
  auto c = r.d->UserDial(Background(), "tcp", Sprintf("MyPeer.Example.Net.:%d", port));
  ASSERT_TRUE(c);
  // The resolver sees the name in lower case and without the trailing dot, so its own lookup need
  // not handle either.
  EXPECT_EQ(seen, "mypeer.example.net");
}

TEST(Dialer, DeltasArriveOnceWhicheverRoad) {
  eventbus::Bus bus = eventbus::New();
  FakeClock clock;
  auto mon = netmontest::Monitor::New(bus, &clock);
  auto d = std::make_shared<Dialer>();
  d->SetBus(bus);
  d->SetNetMon(mon->Get());
  // Setting the same bus again, after the monitor is in place, is accepted and must not make each
  // delta count twice.
  d->SetBus(bus);
  SeamRecorder seam;
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  auto c = d->SystemDial(Background(), "tcp", ln->Addr()->String());
  ASSERT_TRUE(c);
  int64_t closes = Counter("cvdial_linkchange_closes");
  mon->Change(netmontest::StateWith("wlan0", {}, "rmnet0"));
  // The delta arrives asynchronously, so the test yields until the connection is gone, with a
  // bound so that a lost delta fails instead of hanging.
  for (int i = 0; i < 100000 && d->numTrackedForTest() != 0; i++) std::this_thread::yield();
  EXPECT_EQ(d->numTrackedForTest(), 0u);
  (void)d->Close();
  mon.reset();
  EXPECT_EQ(Counter("cvdial_linkchange_closes") - closes, 1);
  bus.Close();
}

TEST(DialerDeathTest, SecondBusAborts) {
  // The statement runs in a child process, so the abort does not end the test run. Two calls to
  // New give two different buses, unlike the repeated bus in the previous test.
  EXPECT_DEATH(
      {
        Dialer d;
        d.SetBus(eventbus::New());
        d.SetBus(eventbus::New());
      },
      "different eventbus has already been set");
}

}  // namespace
}  // namespace hollin::cvdial
