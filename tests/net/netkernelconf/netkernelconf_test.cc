// The UDP GRO forwarding check and setting against the kernel: a veth pair (whose ends have
// tx-udp-segmentation on) stands for the TUN device and the default-route interface; a TUN device
// (segmentation off) for a TUN without offloads. ethtool -k is the oracle. qemu-user does not
// translate ethtool requests: under emulation the tests return early (they run natively).
#include <gtest/gtest.h>

#include <cstdio>

#include "net/netkernelconf/netkernelconf.h"
#include "support/emulation.h"
#include "support/netns_tun.h"

namespace hollin::netkernelconf {
namespace {

using testsupport::Sh;

// What ethtool -k says of a feature: "on" or "off".
std::string Ethtool(const std::string& ifName, const std::string& feature) {
  std::string out;
  FILE* p = popen(("/usr/sbin/ethtool -k " + ifName).c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    std::string l = buf;
    if (l.rfind(feature + ": ", 0) == 0) out = l.substr(feature.size() + 2, l.find_first_of(" \n", feature.size() + 2) - feature.size() - 2);
  }
  pclose(p);
  return out;
}

class GRO : public testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    static bool once = Sh("ip link add v0 type veth peer name v1") == 0 && Sh("ip tuntap add t0 mode tun") == 0 &&
                       Sh("ethtool -K v1 rx-udp-gro-forwarding off rx-gro-list off") == 0;
    ASSERT_TRUE(once) << "setting up v0/v1/t0 failed";
  }
};

TEST_F(GRO, FeaturesMatchEthtool) {
  if (testsupport::UnderUserEmulation()) return;
  for (std::string ifName : {"v0", "v1", "t0"}) {
    auto f = Features(ifName);
    ASSERT_TRUE(f) << f.err().Message();
    for (std::string name : {"tx-udp-segmentation", "rx-udp-gro-forwarding", "rx-gro-list"}) {
      ASSERT_TRUE(f->count(name)) << ifName << " " << name;
      EXPECT_EQ((*f)[name] ? "on" : "off", Ethtool(ifName, name)) << ifName << " " << name;
    }
  }
  auto missing = Features("nosuch0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.err().Message(), "ioctl: no such device");
}

TEST_F(GRO, CheckAndSet) {
  if (testsupport::UnderUserEmulation()) return;
  // A TUN without segmentation offload needs nothing, even with an unreadable default interface.
  auto none = CheckUDPGROForwarding("t0", "nosuch0");
  EXPECT_FALSE(none.warning);
  EXPECT_FALSE(none.err);
  Error refused = SetUDPGROForwarding("t0", "v1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "Not enabling UDP GRO forwarding as UDP segmentation is disabled for Corvane interface");

  auto bad = CheckUDPGROForwarding("nosuch0", "v1");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(),
            "couldn't check system's UDP GRO forwarding configuration, failed to retrieve TUN device features: ioctl: "
            "no such device");

  ASSERT_EQ(Ethtool("v1", "rx-udp-gro-forwarding"), "off");
  auto off = CheckUDPGROForwarding("v0", "v1");
  EXPECT_FALSE(off.err);
  ASSERT_TRUE(off.warning);
  EXPECT_EQ(off.warning.Message(),
            "UDP GRO forwarding is suboptimally configured on v1, UDP forwarding throughput capability will increase "
            "with a configuration change.");

  Error set = SetUDPGROForwarding("v0", "v1");
  ASSERT_FALSE(set) << set.Message();
  EXPECT_EQ(Ethtool("v1", "rx-udp-gro-forwarding"), "on");
  EXPECT_EQ(Ethtool("v1", "rx-gro-list"), "off");
  auto on = CheckUDPGROForwarding("v0", "v1");
  EXPECT_FALSE(on.warning);
  EXPECT_FALSE(on.err);

  // GRO lists on spoil it again.
  ASSERT_EQ(Sh("ethtool -K v1 rx-gro-list on"), 0);
  EXPECT_TRUE(CheckUDPGROForwarding("v0", "v1").warning);
  ASSERT_EQ(Sh("ethtool -K v1 rx-gro-list off rx-udp-gro-forwarding off"), 0);
}

}  // namespace
}  // namespace hollin::netkernelconf
