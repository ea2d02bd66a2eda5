// UPnP against miniupnpd (nftables backend) in a gateway namespace the test makes, reached over
// a veth pair from the test's own namespace. Needs root, network namespaces and nftables, as CI
// has; elsewhere the test is skipped with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "base/net/sock.h"
#include "net/portmapper/env.h"

extern char** environ;

namespace hollin::portmapper {
namespace {

const LAN kLAN{netip::MustParseAddr("192.168.77.1"), netip::MustParseAddr("192.168.77.2"),
               netip::MustParsePrefix("192.168.77.0/24")};

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The gateway namespace: LAN side 192.168.77.1 on a veth to the test's namespace, WAN side a
// veth of its own holding wan (nothing is routed anywhere beyond it), miniupnpd on port 5000.
class Gateway {
 public:
  Gateway(const std::string& wan, bool natpmp) {
    if (!testsupport::InNetns()) {
      why_ = testsupport::NetnsError();
      return;
    }
    ns_ = "hollin-gw-" + std::to_string(getpid());
    dir_ = std::string(std::getenv("HOLLIN_TEST_TMP") ? std::getenv("HOLLIN_TEST_TMP") : "/tmp") + "/" + ns_;
    std::string in = "ip netns exec " + ns_ + " ";
    std::vector<std::string> cmds = {
        "mkdir -p " + dir_,
        "ip link set lo up",
        "ip netns add " + ns_,
        "ip link add veth-c type veth peer name veth-g",
        "ip link set veth-g netns " + ns_,
        "ip addr add 192.168.77.2/24 dev veth-c",
        "ip link set veth-c up",
        in + "ip link set lo up",
        in + "ip addr add 192.168.77.1/24 dev veth-g",
        in + "ip link set veth-g up",
        in + "ip link add wan0 type veth peer name wan1",
        in + "ip link set wan1 up",
        in + "ip addr add " + wan + "/24 dev wan0",
        in + "ip link set wan0 up",
    };
    for (const auto& c : cmds) {
      if (testsupport::Sh(c) != 0) {
        why_ = "failed: " + c;
        return;
      }
    }
    std::ofstream(dir_ + "/rules.nft") << "table inet filter {\n"
                                          "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                                          "  chain miniupnpd { }\n"
                                          "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                                          "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                                          "  chain prerouting_miniupnpd { }\n"
                                          "  chain postrouting_miniupnpd { }\n"
                                          "}\n";
    if (testsupport::Sh(in + "nft -f " + dir_ + "/rules.nft") != 0) {
      why_ = "nftables refused in the gateway namespace";
      return;
    }
    std::ofstream(dir_ + "/miniupnpd.conf")
        << "ext_ifname=wan0\nlistening_ip=veth-g\nhttp_port=5000\nenable_natpmp=" << (natpmp ? "yes" : "no")
        << "\nsecure_mode=no\nsystem_uptime=yes\nipv6_disable=yes\n"
           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
           "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    std::string conf = dir_ + "/miniupnpd.conf", pid = dir_ + "/miniupnpd.pid", log = dir_ + "/miniupnpd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const char* argv[] = {"/usr/sbin/ip", "netns", "exec", ns_.c_str(), "/usr/sbin/miniupnpd", "-d", "-f",
                          conf.c_str(), "-P", pid.c_str(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      why_ = "cannot start miniupnpd";
      return;
    }
    // NAT-PMP opens its socket after HTTP.
    std::string ready = natpmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening on port";
    bool up = Eventually([&] { return Run("cat " + log).find(ready) != std::string::npos; });
    if (!up) why_ = "miniupnpd did not come up: " + Run("cat " + log);
  }
  ~Gateway() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (!ns_.empty()) {
      (void)testsupport::Sh("ip link del veth-c");
      (void)testsupport::Sh("ip netns del " + ns_);
    }
  }
  const std::string& Why() const { return why_; }
  // Renumbers the WAN side while miniupnpd runs.
  bool SetWAN(const std::string& wan) {
    std::string in = "ip netns exec " + ns_ + " ";
    return testsupport::Sh(in + "ip addr flush dev wan0") == 0 &&
           testsupport::Sh(in + "ip addr add " + wan + "/24 dev wan0") == 0;
  }
  std::string List() { return Run("upnpc -u http://192.168.77.1:5000/rootDesc.xml -l"); }

 private:
  std::string ns_, dir_, why_;
  pid_t pid_ = -1;
};

// miniupnpd answers a search after a random delay of up to its MX (2 s), often longer than a
// probe's 250 ms; these probes wait out the MX.
constexpr Duration kMX = std::chrono::milliseconds(2100);
// Just after start miniupnpd may miss a search; the magic socket would simply probe again.
std::pair<portmappertype::ProbeResult, Error> ProbeUntilUPnP(Env& e) {
  std::pair<portmappertype::ProbeResult, Error> r;
  for (int i = 0; i < 5; i++) {
    r = e.c->Probe(Background());
    if (r.second || r.first.UPnP) break;
  }
  return r;
}

#define SKIP_WITHOUT(gw)                                   \
  do {                                                     \
    if (!(gw).Why().empty()) GTEST_SKIP() << (gw).Why(); \
  } while (0)

TEST(Miniupnpd, UPnPMapping) {
  Gateway gw("11.0.0.1", /*natpmp=*/false);
  SKIP_WITHOUT(gw);
  DebugKnobs v;
  v.VerboseLogs = true;
  Env e(kLAN, v, kMX);
  auto [res, err] = ProbeUntilUPnP(e);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.UPnP) << e.Dump();
  EXPECT_FALSE(res.PMP);
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  portmappertype::Mapping m = e.NextEvent();
  EXPECT_EQ(m.Type, "upnp");
  EXPECT_EQ(m.External.Addr().String(), "11.0.0.1");
  std::string list = gw.List();
  EXPECT_NE(list.find(Sprintf("%d->192.168.77.2:41641 'corvane-portmap'", int(m.External.Port()))),
            std::string::npos)
      << list;
  EXPECT_FALSE(e.c->Close());
  list = gw.List();
  EXPECT_EQ(list.find("corvane-portmap"), std::string::npos) << list;
}

TEST(Miniupnpd, NATPMPWhenOn) {
  Gateway gw("11.0.0.1", /*natpmp=*/true);
  SKIP_WITHOUT(gw);
  Env e(kLAN, {}, kMX);
  auto [res, err] = e.c->Probe(Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.PMP) << e.Dump();
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  portmappertype::Mapping m = e.NextEvent();
  EXPECT_EQ(m.Type, "pmp");
  EXPECT_EQ(m.External.Addr().String(), "11.0.0.1");
  std::string list = gw.List();
  EXPECT_NE(list.find(Sprintf("%d->192.168.77.2:41641", int(m.External.Port()))), std::string::npos) << list;
}

TEST(Miniupnpd, PrivateWANReportsUnspecified) {
  // Started public, then given a private WAN address: miniupnpd has no usable external address.
  Gateway gw("11.0.0.1", /*natpmp=*/false);
  SKIP_WITHOUT(gw);
  ASSERT_TRUE(gw.SetWAN("10.99.0.1"));
  DebugKnobs v;
  v.VerboseLogs = true;
  Env e(kLAN, v, kMX);
  EXPECT_TRUE(ProbeUntilUPnP(e).first.UPnP);
  Error err = e.c->CreateMappingForTest(Background());
  EXPECT_TRUE(IsNoMappingError(err)) << err.Message();
  EXPECT_TRUE(e.Logged("UPnP returned unspecified external IP")) << e.Dump();
}

}  // namespace
}  // namespace hollin::portmapper
