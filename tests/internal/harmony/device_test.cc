#include "internal/harmony/device.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/net/resolver.h"
#include "internal/harmony/harness.h"

namespace hollin::harmony {
namespace {

// The bridge's deviceIPv4 as the getter sees it, with a record of what was stored and logged.
struct FakeDeviceIP {
  std::string value;
  std::vector<std::string> stored;
  std::vector<std::string> logged;

  DeviceIPv4Access Access() {
    return {[this] { return value; }, [this](const std::string& ip) {
              value = ip;
              stored.push_back(ip);
            }};
  }
  Logf Log() {
    return LineLogf([this](std::string_view l) { logged.emplace_back(l); });
  }
};

void ExpectWlan0(const std::vector<DeviceInterface>& got, const std::string& prefix) {
  ASSERT_EQ(got.size(), 1u);
  const DeviceInterface& d = got[0];
  ASSERT_TRUE(d.Interface.has_value());
  EXPECT_EQ(d.Interface->Index, 1);
  EXPECT_EQ(d.Interface->MTU, 1500);
  EXPECT_EQ(d.Interface->Name, "wlan0");
  EXPECT_EQ(d.Interface->Flags, 33u);
  EXPECT_TRUE(d.Interface->HardwareAddr.empty());
  ASSERT_EQ(d.AltAddrs.size(), 1u);
  EXPECT_EQ(d.AltAddrs[0].String(), prefix);
  EXPECT_EQ(d.Desc, "");
}

// A probe list whose only working entry is loopback; used where no probe may be made.
const std::vector<std::string> kLoopbackProbe = {"127.0.0.1:9"};

TEST(DeviceInterfaces, ConfiguredAddress) {
  struct Case {
    std::string deviceIP;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7/24"},
      {"::ffff:192.0.2.7", "192.0.2.7/24"},
      {"fe80::1", "192.168.0.2/24"},
      {"fd7a::1", "192.168.0.2/24"},
      {"not an address", "192.168.0.2/24"},
  };
  for (const auto& c : cases) {
    FakeDeviceIP ip;
    ip.value = c.deviceIP;
    SCOPED_TRACE(c.deviceIP);
    ExpectWlan0(deviceInterfaces(ip.Access(), kLoopbackProbe, ip.Log()), c.prefix);
    // A configured address, even an unusable one, is never probed past.
    EXPECT_TRUE(ip.stored.empty());
    EXPECT_TRUE(ip.logged.empty());
    EXPECT_EQ(ip.value, c.deviceIP);
  }
}

TEST(DeviceInterfaces, ProbedOnceThenRemembered) {
  FakeDeviceIP ip;
  // No port: cannot connect. IPv6: connects with an IPv6 local address. Then loopback.
  std::vector<std::string> probes = {"", "127.0.0.1", "[::1]:9", "127.0.0.1:9"};
  ExpectWlan0(deviceInterfaces(ip.Access(), probes, ip.Log()), "127.0.0.1/24");
  EXPECT_EQ(ip.stored, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ip.logged, std::vector<std::string>{"UDP 探测到本机 IPv4: 127.0.0.1"});
  ExpectWlan0(deviceInterfaces(ip.Access(), probes, ip.Log()), "127.0.0.1/24");
  EXPECT_EQ(ip.stored.size(), 1u);
  EXPECT_EQ(ip.logged.size(), 1u);
}

TEST(DeviceInterfaces, NothingFound) {
  FakeDeviceIP ip;
  ExpectWlan0(deviceInterfaces(ip.Access(), {"127.0.0.1", "[::1]:9"}, ip.Log()), "192.168.0.2/24");
  ExpectWlan0(deviceInterfaces(ip.Access(), {}, ip.Log()), "192.168.0.2/24");
  EXPECT_TRUE(ip.stored.empty());
  EXPECT_TRUE(ip.logged.empty());
  EXPECT_EQ(ip.value, "");
}

TEST(DetectLocalIPv4, Order) {
  EXPECT_EQ(detectLocalIPv4({}), std::nullopt);
  EXPECT_EQ(detectLocalIPv4({"[::1]:53"}), std::nullopt);
  auto got = detectLocalIPv4({"[::1]:53", "127.0.0.1:53", "127.0.0.2:53"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->String(), "127.0.0.1");
  EXPECT_TRUE(got->Is4());
}

// The bridge's getter lands in the network monitor's slot: its snapshot holds exactly the host's
// "wlan0" with the device address as a /24.
TEST(DeviceInterfaces, RegisteredInTheMonitorsSlot) {
  registerInterfaceGetter();
  auto l = netmon::GetInterfaceList();
  ASSERT_TRUE(l.ok()) << l.err().Message();
  ASSERT_EQ(l->size(), 1u);
  const netmon::Interface& i = (*l)[0];
  ASSERT_TRUE(i.Rec.has_value());
  EXPECT_EQ(i.Rec->Name, "wlan0");
  EXPECT_TRUE(i.IsUp());
  ASSERT_EQ(i.Addrs().size(), 1u);
  EXPECT_EQ(i.Addrs()[0].Bits(), 24);
  auto st = netmon::GetState("");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->Interface.size(), 1u);
  EXPECT_TRUE((*st)->HaveV4);
  netmon::RegisterInterfaceGetter(nullptr);
}

class ResolverOverride : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = net::DefaultResolver(); }
  void TearDown() override { net::SetDefaultResolver(prev_); }
  std::shared_ptr<const net::Resolver> prev_;
};

TEST_F(ResolverOverride, EveryQueryGoesToTheFixedServer) {
  harmonytest::Responder dns;
  ASSERT_TRUE(dns.ok());
  installResolver(dns.Addr());
  auto r = net::DefaultResolver();
  ASSERT_NE(r, prev_);
  EXPECT_TRUE(r->PreferGo);
  ASSERT_TRUE(r->Dial);
  // Whatever server and network a query names, the socket is UDP to the fixed server. Connecting
  // a UDP socket sends nothing.
  auto c = r->Dial(Background(), "tcp", "192.0.2.53:53");
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ((*c)->RemoteAddr()->String(), dns.Addr());
  EXPECT_EQ((*c)->RemoteAddr()->Network(), "udp");
  (void)(*c)->Close();

  auto addrs = r->LookupNetIP(Background(), "ip4", "v4.test");
  ASSERT_TRUE(addrs.ok()) << addrs.err().Message();
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].String(), "100.64.0.7");
  EXPECT_EQ(dns.Queries(), std::vector<std::string>{"v4.test 1"});
}

TEST_F(ResolverOverride, EmptyServerLeavesTheResolver) {
  installResolver("");
  EXPECT_EQ(net::DefaultResolver(), prev_);
}

}  // namespace
}  // namespace hollin::harmony
