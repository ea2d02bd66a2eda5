// The OS watchers, the default route, the home-router guess and the socket policy against the
// kernel, in a private network namespace with a TUN device named like the phone's interface.
#include <unistd.h>

#include "support/emulation.h"
#include "support/netns_tun.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>

#include "base/net/sock.h"
#include "envknob/envknob.h"
#include "net/netmon/internal.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"

namespace hollin::netmon {
namespace {

using testsupport::Sh;

std::string Out(const std::string& cmd) {
  std::string s;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return s;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) s += buf;
  pclose(p);
  return s;
}

class Netns : public testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    static bool once = [] {
      return Sh("ip link set lo up") == 0 && Sh("ip tuntap add wlan0 mode tun") == 0 &&
             Sh("ip link set wlan0 up") == 0 && Sh("ip addr add 192.168.7.2/24 dev wlan0") == 0 &&
             Sh("ip route add default via 192.168.7.1 dev wlan0") == 0;
    }();
    ASSERT_TRUE(once) << "setting up wlan0 failed";
  }
};

using testsupport::UnderUserEmulation;

TEST_F(Netns, DefaultRouteAndHomeRouter) {
  std::string j = Out("ip -j route show default");
  ASSERT_NE(j.find("\"dev\":\"wlan0\""), std::string::npos) << j;
  auto dr = DefaultRoute();
  ASSERT_TRUE(dr) << dr.err().Message();
  EXPECT_EQ(dr->InterfaceName, "wlan0");
  // The netlink dump agrees with the route file.
  auto nl = detail::DefaultRouteFromNetlink();
  ASSERT_TRUE(nl) << nl.err().Message();
  EXPECT_EQ(nl->InterfaceName, "wlan0");
  EXPECT_GT(nl->InterfaceIndex, 0);
  auto hr = LikelyHomeRouterIP();
  ASSERT_TRUE(hr.Ok);
  EXPECT_EQ(hr.Gateway.String(), "192.168.7.1");
  EXPECT_EQ(hr.Self.String(), "192.168.7.2");
  auto st = GetState("");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->DefaultRouteInterface, "wlan0");
  EXPECT_TRUE((*st)->HaveV4);
}

// Reads hints until pred accepts one, at most n of them.
template <class F>
bool ReceiveUntil(OSMon& m, F pred, int n = 200) {
  for (int i = 0; i < n; i++) {
    auto msg = m.Receive();
    if (!msg) return false;
    if (pred(*msg)) return true;
  }
  return false;
}

TEST_F(Netns, NetlinkHints) {
  // qemu-user translates only part of the netlink notifications this reads; the native runs
  // check it.
  if (UnderUserEmulation()) return;
  eventbus::Bus bus = eventbus::New();
  auto c = bus.Client("test");
  auto rules = eventbus::Subscribe<RuleDeleted>(c);
  auto m = NewNetlinkMon(bus, Discard());
  ASSERT_TRUE(m) << m.err().Message();
  OSMon& om = **m;

  ASSERT_EQ(Sh("ip addr add 10.9.0.1/24 dev wlan0"), 0);
  EXPECT_TRUE(ReceiveUntil(om, [](const Message& x) {
    return x.kind == Message::kNewAddr && !x.Delete && x.Addr.String() == "10.9.0.1" && !x.Ignore();
  }));
  ASSERT_EQ(Sh("ip addr del 10.9.0.1/24 dev wlan0"), 0);
  EXPECT_TRUE(ReceiveUntil(om, [](const Message& x) { return x.kind == Message::kNewAddr && x.Delete; }));

  // An overlay address is announced but ignored.
  ASSERT_EQ(Sh("ip addr add 100.101.102.103/32 dev wlan0"), 0);
  EXPECT_TRUE(ReceiveUntil(om, [](const Message& x) { return x.kind == Message::kNewAddr && x.Ignore(); }));
  Sh("ip addr del 100.101.102.103/32 dev wlan0");

  struct Route {
    std::string add;
    bool ignored;
  } routes[] = {
      {"ip route add 10.20.0.0/16 dev wlan0", false},
      {"ip route add 10.21.0.0/16 dev wlan0 table 52", true},
      {"ip route add local 10.22.0.1 dev wlan0 table 255", false},
  };
  for (const auto& r : routes) {
    ASSERT_EQ(Sh(r.add), 0) << r.add;
    EXPECT_TRUE(ReceiveUntil(om, [&](const Message& x) { return x.kind == Message::kNewRoute && x.Ignore() == r.ignored; }))
        << r.add;
  }

  ASSERT_EQ(Sh("ip rule add table 52 prio 100"), 0);
  ASSERT_EQ(Sh("ip rule del table 52 prio 100"), 0);
  int ignored = 0;  // the new rule, then the deleted one
  EXPECT_TRUE(ReceiveUntil(om, [&](const Message& x) { return x.kind == Message::kIgnore && ++ignored == 2; }));
  auto ev = rules.Events().Recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Table, 52);
  EXPECT_EQ(ev->Priority, 100u);

  // Close wakes a Receive that is blocked.
  Signal done;
  WaitGroup wg;
  wg.Go("receive", [&] {
    auto r = om.Receive();
    EXPECT_FALSE(r);
    done.Close();
  });
  EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(50)));
  (void)om.Close();
  wg.Wait();
  c.Close();
  bus.Close();
}

TEST_F(Netns, MonitorDeltaOnAddressAdd) {
  // qemu-user translates only part of the netlink notifications this reads; the native runs
  // check it.
  if (UnderUserEmulation()) return;
  eventbus::Bus bus = eventbus::New();
  auto c = bus.Client("test");
  auto sub = eventbus::Subscribe<ChangeDelta>(c);
  auto m = Monitor::New(bus, Discard());
  ASSERT_TRUE(m) << m.err().Message();
  (*m)->Start();
  ASSERT_EQ(Sh("ip addr add 192.168.8.2/24 dev wlan0"), 0);
  auto d = sub.Events().Recv();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->InterfaceIPsChanged) << d->StateDesc();
  EXPECT_TRUE(d->RebindLikelyRequired);
  EXPECT_TRUE((*m)->InterfaceState()->HasIP(netip::MustParseAddr("192.168.8.2")));
  (void)(*m)->Close();
  Sh("ip addr del 192.168.8.2/24 dev wlan0");
  c.Close();
  bus.Close();
}

TEST_F(Netns, SocketPolicy) {
  // qemu-user does not carry socket marks (SO_MARK) through to the host; the native runs check it.
  if (UnderUserEmulation()) return;
  auto ln = *net::Listen("tcp", "0.0.0.0:0");
  uint16_t port = net::AddrPortOf(ln->Addr()).Port();
  ASSERT_EQ(Sh("ip addr add 192.168.9.1/24 dev lo"), 0);
  struct Case {
    std::string addr;
    uint32_t mark;
  } cases[] = {{Sprintf("192.168.9.1:%d", port), netns::kBypassMark}, {Sprintf("127.0.0.1:%d", port), 0}};
  for (const auto& c : cases) {
    uint32_t got = 1;
    net::Dialer d;
    d.Control = [&](std::string_view network, std::string_view address, int fd) -> Error {
      Error e = netns::ControlC(network, address, fd);
      socklen_t n = sizeof got;
      getsockopt(fd, SOL_SOCKET, SO_MARK, &got, &n);
      return e;
    };
    auto conn = d.Dial("tcp", c.addr);
    ASSERT_TRUE(conn) << c.addr << ": " << conn.err().Message();
    EXPECT_EQ(got, c.mark) << c.addr;
    (void)(*conn)->Close();
  }
  // A non-root user is forgiven a policy that fails.
  netns::GetOSInputs().Getuid = [] { return 1000u; };
  EXPECT_FALSE(netns::ControlC("tcp", "192.168.9.1:1", -1));
  netns::GetOSInputs().Getuid = nullptr;
  EXPECT_TRUE(netns::ControlC("tcp", "192.168.9.1:1", -1));
  Sh("ip addr del 192.168.9.1/24 dev lo");
}

}  // namespace
}  // namespace hollin::netmon
