// A private network namespace for the whole test program and a kernel TUN device in it, so the
// kernel's own TCP/IP stack can be the peer of code under test and nothing sent leaves the
// machine. Needs root (CI is root); callers report a failure, not a skip, without it.
//
// hollin_test(NETNS ...) does this for a program (tests/support/netns_main.cc); its tests begin
// with HOLLIN_REQUIRE_NETNS().
//
// HOLLIN_NETNS_MAIN (or HOLLIN_USTACK_NETNS_MAIN), defined in exactly one file of a program,
// enters a new network namespace before main, while the process has one thread, so every thread,
// socket and child process of the program sees only that namespace's loopback and TUN device.
//
// Addresses: the kernel side of the TUN is 192.0.2.1/24 and fd00:99::1/64; the far side (what
// the program writes into the TUN as) is 192.0.2.2 and fd00:99::2. The kernel also routes
// 198.51.100.0/24 and fd00:98::/64 into the TUN: destinations nobody owns.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/netip/netip.h"

namespace hollin::testsupport {

inline std::string& NetnsError() {
  static std::string e = "not in a private network namespace";
  return e;
}
inline bool& InNetns() {
  static bool ok = false;
  return ok;
}

#if defined(HOLLIN_NETNS_MAIN) || defined(HOLLIN_USTACK_NETNS_MAIN)
__attribute__((constructor)) inline void EnterPrivateNetns() {
  if (unshare(CLONE_NEWNET) != 0) {
    NetnsError() = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return;
  }
  InNetns() = true;
  NetnsError().clear();
}
#endif

// CI runs as root: there a namespace that could not be made is a failure, never a skip.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// For the start of a test body or SetUp.
#define HOLLIN_REQUIRE_NETNS()                                                                  \
  do {                                                                                          \
    if (!::hollin::testsupport::InNetns()) {                                                    \
      if (::hollin::testsupport::InCI()) FAIL() << ::hollin::testsupport::NetnsError();         \
      GTEST_SKIP() << "needs a private network namespace: " << ::hollin::testsupport::NetnsError(); \
    }                                                                                           \
  } while (0)

inline const netip::Addr kKernel4 = netip::MustParseAddr("192.0.2.1");
inline const netip::Addr kStack4 = netip::MustParseAddr("192.0.2.2");
inline const netip::Addr kKernel6 = netip::MustParseAddr("fd00:99::1");
inline const netip::Addr kStack6 = netip::MustParseAddr("fd00:99::2");
// Routed into the TUN, owned by nobody.
inline const netip::Addr kForeign4 = netip::MustParseAddr("198.51.100.7");
inline const netip::Addr kForeign6 = netip::MustParseAddr("fd00:98::7");
inline constexpr const char* kTunName = "ustk0";

inline int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The TUN device, made once per program and kept open (closing its fd removes it).
class Tun {
 public:
  // The device, or null with the reason in *why.
  static Tun* Get(std::string* why) {
    static Tun* t = [] {
      auto* tun = new Tun();
      tun->Init();
      return tun;
    }();
    if (!t->err_.empty()) {
      *why = t->err_;
      return nullptr;
    }
    return t;
  }
  int fd() const { return fd_; }

 private:
  void Init() {
    if (!InNetns()) {
      err_ = NetnsError();
      return;
    }
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      err_ = std::string("/dev/net/tun: ") + strerror(errno);
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      err_ = std::string("TUNSETIFF: ") + strerror(errno);
      return;
    }
    std::string n = kTunName;
    const std::vector<std::string> cmds = {
        "ip link set lo up",
        "sysctl -w net.ipv6.conf.all.disable_ipv6=0",
        "ip link set " + n + " mtu 1280 txqueuelen 10000 up",
        "ip addr add 192.0.2.1/24 dev " + n,
        "ip -6 addr add fd00:99::1/64 dev " + n + " nodad",
        "ip route add 198.51.100.0/24 dev " + n,
        "ip -6 route add fd00:98::/64 dev " + n,
    };
    for (const auto& c : cmds) {
      if (Sh(c) != 0 && c.rfind("sysctl", 0) != 0) {
        err_ = "failed: " + c;
        return;
      }
    }
  }
  int fd_ = -1;
  std::string err_;
};

}  // namespace hollin::testsupport
