// CheckIPForwarding reads the switches sysctl -w sets: the namespace has its own net.* sysctls,
// and its interfaces "wlan0" and "eth1.5" (a dot in the name, which the dotted sysctl form turns
// into a slash).
#include <gtest/gtest.h>

#include "net/netmon/netmontest/netmontest.h"
#include "net/netutil/netutil.h"
#include "support/netns_tun.h"

namespace hollin::netutil {
namespace {

using testsupport::Sh;

TEST(Forwarding, AgainstSysctl) {
  HOLLIN_REQUIRE_NETNS();
  ASSERT_EQ(Sh("ip tuntap add wlan0 mode tun"), 0);
  ASSERT_EQ(Sh("ip tuntap add eth1.5 mode tun"), 0);
  auto st = netmontest::StateWith("wlan0", {netip::MustParsePrefix("192.168.0.2/24")}, "wlan0");
  st.Interface["eth1.5"] = st.Interface.at("wlan0");
  if (st.Interface["eth1.5"].Rec) st.Interface["eth1.5"].Rec->Name = "eth1.5";
  st.InterfaceIPs["eth1.5"] = {netip::MustParsePrefix("10.5.0.2/24")};
  const std::vector<netip::Prefix> v4 = {netip::MustParsePrefix("10.0.0.0/8")};
  const std::vector<netip::Prefix> v6 = {netip::MustParsePrefix("fd00::/64")};

  struct Case {
    std::string sysctls;  // sysctl -w arguments
    std::vector<netip::Prefix> routes;
    std::string warning, err;
  } cases[] = {
      {"net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0", v4,
       "IP forwarding is disabled, subnet routing/exit nodes will not work.", ""},
      {"net.ipv4.conf.eth1/5.forwarding=1", v4,
       "Traffic received on wlan0 won't be forwarded (net.ipv4.conf.wlan0.forwarding disabled)\n"
       "Subnet routes and exit nodes may not work correctly.",
       ""},
      {"net.ipv4.conf.eth1/5.forwarding=0 net.ipv4.conf.wlan0.forwarding=1", v4,
       "Traffic received on eth1.5 won't be forwarded (net.ipv4.conf.eth1/5.forwarding disabled)\n"
       "Subnet routes and exit nodes may not work correctly.",
       ""},
      {"net.ipv4.ip_forward=1", v6, "", "IPv6 forwarding is disabled, subnet routing/exit nodes may not work."},
      {"net.ipv6.conf.all.forwarding=1", v6, "", ""},
      {"net.ipv4.ip_forward=1", v4, "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Sh("sysctl -w " + c.sysctls), 0) << c.sysctls;
    auto [warn, err] = CheckIPForwarding(c.routes, &st);
    EXPECT_EQ(warn ? warn.Message() : "", c.warning) << c.sysctls;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.sysctls;
  }
}

}  // namespace
}  // namespace hollin::netutil
