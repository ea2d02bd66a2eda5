// Our binding request against coturn's STUN service on loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "base/net/sock.h"
#include "net/stun/stun.h"

extern char** environ;

namespace hollin::stun {
namespace {

class Coturn {
 public:
  Coturn() {
    // A port that was free a moment ago on both loopbacks (the server listens on both).
    for (int tries = 0; tries < 20 && port_ == 0; tries++) {
      auto probe = net::ListenPacket("udp4", "127.0.0.1:0");
      if (!probe.ok()) return;
      uint16_t port = (*probe)->LocalAddrPort().Port();
      auto probe6 = net::ListenPacket("udp6", "[::1]:" + std::to_string(port));
      if (probe6.ok()) {
        port_ = port;
        (void)(*probe6)->Close();
      }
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
  bool ok() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST(Coturn, AnswersWithOurTxIDAndAddress) {
  Coturn srv;
  ASSERT_TRUE(srv.ok()) << "cannot start turnserver";
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto c = net::ListenPacket(std::string(host) == "::1" ? "udp6" : "udp4",
                               std::string(host) == "::1" ? "[::1]:0" : "127.0.0.1:0");
    ASSERT_TRUE(c.ok()) << c.err().Message();
    netip::AddrPort to = netip::AddrPortFrom(netip::MustParseAddr(host), srv.port());
    TxID tx = NewTxID();
    auto req = Request(tx);
    Response r;
    // The server is ready once it answers; ask until it does.
    for (int i = 0; i < 100 && (r.err || !r.addr.IsValid()); i++) {
      ASSERT_TRUE((*c)->WriteToUDPAddrPort(req, to).ok());
      (void)(*c)->SetReadDeadline(DefaultClock().Now().Add(std::chrono::milliseconds(100)));
      uint8_t buf[1500];
      auto got = (*c)->ReadFromUDPAddrPort(buf);
      if (!got.ok()) continue;
      r = ParseResponse(std::span<const uint8_t>(buf, got->n));
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.tx, tx);
    EXPECT_EQ(r.addr, (*c)->LocalAddrPort());
    (void)(*c)->Close();
  }
}

}  // namespace
}  // namespace hollin::stun
