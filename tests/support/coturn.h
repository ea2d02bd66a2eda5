// A STUN-only coturn on a free port of 127.0.0.1 and ::1, as an outside judge of our STUN.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>

#include "base/net/sock.h"

extern char** environ;

namespace hollin::testsupport {

class Coturn {
 public:
  // avoid: the port of a server started just before, which may not have bound it yet.
  explicit Coturn(uint16_t avoid = 0) {
    // A port that was free a moment ago on both loopbacks (the server listens on both).
    for (int tries = 0; tries < 20 && port_ == 0; tries++) {
      auto probe = net::ListenPacket("udp4", "127.0.0.1:0");
      if (!probe.ok()) return;
      uint16_t port = (*probe)->LocalAddrPort().Port();
      auto probe6 = net::ListenPacket("udp6", "[::1]:" + std::to_string(port));
      if (probe6.ok() && port != avoid) port_ = port;
      if (probe6.ok()) (void)(*probe6)->Close();
      (void)(*probe)->Close();
    }
    if (port_ == 0) return;
    std::string p = std::to_string(port_);
    const char* argv[] = {"/usr/bin/turnserver", "-n", "--stun-only", "--no-cli", "-L", "127.0.0.1", "-L", "::1",
                          "-p", p.c_str(), "--log-file", "stdout", "--no-tls", "--no-dtls", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool ok() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace hollin::testsupport
