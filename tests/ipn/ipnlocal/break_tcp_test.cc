// The "break-tcp-conns" debug action: the runtime's connections end, while its listeners and the
// host application's own sockets keep working.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/net/sock.h"
#include "base/sync.h"
#include "ipn/ipnlocal/break_tcp.h"

namespace hollin::ipnlocal {
namespace {

// Builds TCP connections both through the runtime and with plain system calls, runs the break
// action, and tells from its log lines and from real reads and writes which ones were ended. The
// action takes just a log function, so the captured lines are the only record of which descriptors
// it closed.
struct Lines {
  Mutex mu;
  std::vector<std::string> got;
  // The returned function keeps a pointer to this object, which must outlive each use of it.
  Logf logf() {
    return [this](std::string_view format, std::span<const FmtArg> args) {
      MutexLock l(mu);
      got.push_back(VSprintf(format, args));
    };
  }
  int Count(std::string_view sub) {
    MutexLock l(mu);
    int n = 0;
    for (const auto& s : got) n += s.find(sub) != std::string::npos;
    return n;
  }
};

// A connected pair of plain sockets on loopback, made without the runtime.
struct RawPair {
  // -1 marks a socket that was not opened. The constructor returns early on failure, the
  // destructor skips what is missing, and the test checks server to learn whether the setup
  // worked.
  int ln = -1, client = -1, server = -1;
  RawPair() {
    ln = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port is left at 0, so the system picks a free one, and getsockname writes it back into
    // the address that the client connects to.
    if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 1) != 0 ||
        ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so one thread can connect first
    // and accept afterwards.
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server = ::accept(ln, nullptr, nullptr);
  }
  ~RawPair() {
    for (int fd : {ln, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(BreakTCP, RuntimeConnectionsEndOthersKeepWorking) {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  const std::string addr = (*ln)->AddrPort().String();
  auto c = net::Dial("tcp", addr);
  ASSERT_TRUE(c.ok()) << c.err().Message();
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s.ok());
  RawPair raw;
  ASSERT_GE(raw.server, 0);

  Lines lines;
  EXPECT_FALSE(breakTCPConnsLinux(lines.logf()));
  // At least two, since both ends of the runtime's connection live in this process.
  EXPECT_GE(lines.Count("debug: closed TCP fd "), 2);
  for (int fd : {raw.ln, raw.client, raw.server}) {
    // The colon ends the number, so descriptor 7 does not match a line about 70.
    EXPECT_EQ(lines.Count(Sprintf("debug: closed TCP fd %d:", fd)), 0) << fd;
  }

  // The runtime's connection reads the end of the stream.
  uint8_t buf[8];
  auto n = (*c)->Read(buf);
  // An error and a read of zero bytes both count as the end.
  EXPECT_TRUE(!n.ok() || *n == 0);

  // The host application's connection still carries bytes.
  ASSERT_EQ(::write(raw.client, "x", 1), 1);
  char got = 0;
  ASSERT_EQ(::read(raw.server, &got, 1), 1);
  EXPECT_EQ(got, 'x');

  // The runtime's listener still accepts.
  auto c2 = net::Dial("tcp", addr);
  ASSERT_TRUE(c2.ok());
  auto s2 = (*ln)->Accept();
  ASSERT_TRUE(s2.ok());
  ASSERT_TRUE((*c2)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("y"), 1)).ok());
  auto m = (*s2)->Read(buf);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 1u);

  // Leaves no runtime connection open for NothingToBreak, which expects to find none in the
  // process.
  for (auto* conn : {&*c, &*s, &*c2, &*s2}) (void)(*conn)->Close();
  (void)(*ln)->Close();
}

TEST(BreakTCP, NothingToBreak) {
  Lines lines;
  EXPECT_FALSE(breakTCPConnsLinux(lines.logf()));
  EXPECT_EQ(lines.Count("debug: no TCP connections found"), 1);
  EXPECT_EQ(lines.Count("debug: closed TCP fd"), 0);
}

}  // namespace
}  // namespace hollin::ipnlocal
