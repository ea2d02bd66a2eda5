// A STUN-only coturn on a free port of 127.0.0.1 and ::1, as an outside judge of our STUN.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/net/sock.h"
#include "support/child_process.h"

extern char** environ;

namespace hollin::testsupport {

class Coturn {
 public:
  // avoid: the port of a server started just before. The constructor returns once the server
  // answers a binding request on both loopbacks; a server that exits (its port taken between the
  // probe and its bind) or stays silent is replaced by one on another port.
  explicit Coturn(uint16_t avoid = 0) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; attempt++) {
      const uint16_t port = freePort(avoid);
      if (port == 0) return;
      const pid_t pid = spawn(port);
      if (pid <= 0) return;
      if (waitReady(pid, port)) {
        pid_ = pid;
        port_ = port;
      } else {
        stop(pid);
      }
    }
  }
  ~Coturn() { stop(pid_); }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool ok() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  // A port that was free a moment ago on both loopbacks (the server listens on both).
  static uint16_t freePort(uint16_t avoid) {
    for (int tries = 0; tries < 20; tries++) {
      auto probe = net::ListenPacket("udp4", "127.0.0.1:0");
      if (!probe.ok()) return 0;
      const uint16_t port = (*probe)->LocalAddrPort().Port();
      auto probe6 = net::ListenPacket("udp6", "[::1]:" + std::to_string(port));
      const bool free = probe6.ok() && port != avoid;
      if (probe6.ok()) (void)(*probe6)->Close();
      (void)(*probe)->Close();
      if (free) return port;
    }
    return 0;
  }

  static pid_t spawn(uint16_t port) {
    const std::string p = std::to_string(port);
    const char* argv[] = {"/usr/bin/turnserver", "-n", "--stun-only", "--no-cli", "-L", "127.0.0.1", "-L", "::1",
                          "-p", p.c_str(), "--log-file", "stdout", "--no-tls", "--no-dtls", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }

  // Whether a STUN binding request (RFC 5389: type 1, length 0, the magic cookie, a transaction
  // ID) to port on each loopback gets an answer within 20 s, while the server keeps running and
  // holds the port itself.
  static bool waitReady(pid_t pid, uint16_t port) {
    const uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'h', 'o', 'l', 'l', 'i', 'n', 'r', 'e', 'a', 'd', 'y', '!'};
    for (const int family : {AF_INET, AF_INET6}) {
      const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      timeval tv{0, 100 * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_storage ss{};
      socklen_t len;
      if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sa;
      } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        sa->sin6_addr = in6addr_loopback;
        len = sizeof *sa;
      }
      bool answered = false;
      for (int i = 0; i < 200 && !answered; i++) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
          close(fd);
          return false;
        }
        (void)sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&ss), len);
        uint8_t buf[512];
        answered = recv(fd, buf, sizeof buf, 0) >= 20;
      }
      close(fd);
      if (!answered) return false;
    }
    // The answers came from this server, not from another socket that took the port.
    return HoldsPort(pid, port, true);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace hollin::testsupport
