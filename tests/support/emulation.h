// Whether this program runs under qemu-user, which translates only part of the kernel's
// interfaces (netlink, SO_MARK, ethtool requests): tests of those return early there.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace hollin::testsupport {

// Another process sees the emulator at /proc/<pid>/exe, while the program itself is answered
// with its own path.
inline bool UnderUserEmulation() {
  static const bool under = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    std::string cmd = "readlink /proc/" + std::to_string(getpid()) + "/exe";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string seen;
    while (fgets(buf, sizeof buf, p) != nullptr) seen += buf;
    pclose(p);
    if (!seen.empty() && seen.back() == '\n') seen.pop_back();
    return !seen.empty() && seen != self;
  }();
  return under;
}

}  // namespace hollin::testsupport
