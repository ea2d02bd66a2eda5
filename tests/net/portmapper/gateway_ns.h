// A home gateway in a network namespace of its own, reached from the test's namespace over a veth
// pair: LAN side 192.168.77.1, the test's side 192.168.77.2. It runs miniupnpd (nftables backend,
// UPnP on port 5000, NAT-PMP/PCP on 5351 when asked) or the scripted NAT-PMP/PCP gateway on 5351.
// Needs root, network namespaces and nftables, as CI has; elsewhere Why() says what is missing.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "support/netns_tun.h"
#include "support/pxpgateway/pxp_gateway.h"

extern char** environ;

namespace hollin::portmapper {

inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The gateway namespace: WAN side a veth of its own holding wan (nothing is routed anywhere
// beyond it).
class Gateway {
 public:
  enum class Daemon { MiniUPnPD, MiniUPnPDWithNATPMP, ScriptedPxP };

  Gateway(const std::string& wan, bool natpmp)
      : Gateway(wan, natpmp ? Daemon::MiniUPnPDWithNATPMP : Daemon::MiniUPnPD) {}
  Gateway(const std::string& wan, Daemon daemon) {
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
    if (daemon == Daemon::ScriptedPxP) {
      startScripted();
      return;
    }
    const bool natpmp = daemon == Daemon::MiniUPnPDWithNATPMP;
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
    pxp_.reset();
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
  // Makes the gateway the test namespace's default route, as a home network's DHCP would.
  bool RouteDefault() { return testsupport::Sh("ip route replace default via 192.168.77.1 dev veth-c") == 0; }
  // The scripted gateway, or null.
  testsupport::PxPGateway* Scripted() { return pxp_.get(); }

 private:
  // The script starts from a thread that has entered the gateway namespace: a child takes its
  // namespaces from the thread that spawns it, and the rest of the program stays where it is.
  void startScripted() {
    std::thread([this] {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        why_ = "cannot enter the gateway namespace";
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      pxp_ = testsupport::PxPGateway::Start("192.168.77.1", 5351);
      if (!pxp_) why_ = "the scripted gateway did not start";
    }).join();
  }

  std::string ns_, dir_, why_;
  pid_t pid_ = -1;
  std::unique_ptr<testsupport::PxPGateway> pxp_;
};


// CI runs as root with every gateway installed: there a missing one fails, never skips.
#define SKIP_WITHOUT(gw)                                            \
  do {                                                              \
    if (!(gw).Why().empty()) {                                      \
      const char* ci = std::getenv("CI");                           \
      if (ci != nullptr && *ci != '\0') FAIL() << (gw).Why();       \
      GTEST_SKIP() << (gw).Why();                                   \
    }                                                               \
  } while (0)

}  // namespace hollin::portmapper
