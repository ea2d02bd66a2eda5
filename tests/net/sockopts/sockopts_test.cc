/*
 * Checks SetBufferSize on real loopback UDP sockets, on a fake conn with no system socket and on a
 * closed socket, telling its force and portable errors apart. Sizes that took effect are read back
 * with getsockopt instead of being trusted from the result. The tests that need privilege assert
 * root first; the unprivileged case runs this same binary again under setpriv, with a filter that
 * picks only the disabled child test.
 */
#include "net/sockopts/sockopts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace hollin::sockopts {
namespace {

constexpr int kSize = 7 << 20;

nettype::PacketConnPtr Loopback() {
  auto c = net::ListenPacket("udp4", "127.0.0.1:0");
  EXPECT_TRUE(c.ok());
  return FromUDPConn(*c);
}

int GetInt(nettype::PacketConn& pc, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  EXPECT_FALSE(AsSystemConn(pc)->Control([&](int fd) { getsockopt(fd, SOL_SOCKET, opt, &v, &len); }));
  return v;
}

class fakeConn final : public nettype::PacketConn {
 public:
  Error Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t>) override {
    return NewError("no");
  }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort) override {
    return b.size();
  }
};

TEST(SockOpts, ForcedAsRoot) {
  ASSERT_EQ(geteuid(), 0u) << "the forced sizes need root (CI runs as root)";
  auto pc = Loopback();
  for (auto d : {BufferDirection::Read, BufferDirection::Write}) {
    auto r = SetBufferSize(*pc, d, kSize);
    EXPECT_FALSE(r.force) << String(d);
    EXPECT_FALSE(r.portable) << String(d);
  }
  // The kernel doubles what it is given for its bookkeeping.
  EXPECT_GE(GetInt(*pc, SO_RCVBUF), 2 * kSize);
  EXPECT_GE(GetInt(*pc, SO_SNDBUF), 2 * kSize);
}

TEST(SockOpts, OtherSocketsAndClosed) {
  fakeConn f;
  auto r = SetBufferSize(f, BufferDirection::Read, kSize);
  // A conn that has no descriptor to tune is no failure: both errors stay empty.
  EXPECT_FALSE(r.force);
  EXPECT_FALSE(r.portable);

  auto pc = Loopback();
  ASSERT_FALSE(pc->Close());
  r = SetBufferSize(*pc, BufferDirection::Write, kSize);
  // On a closed socket both attempts fail, so both errors are set. ASSERT stops here if force is
  // empty, since the next line reads its message.
  ASSERT_TRUE(r.force);
  EXPECT_NE(r.force.Message().find("invalid argument"), std::string::npos) << r.force.Message();
  EXPECT_TRUE(r.portable);
}

// Run by WithoutNetAdmin in a child that lacks the privilege.
TEST(SockOpts, DISABLED_Child) {
  auto pc = Loopback();
  auto r = SetBufferSize(*pc, BufferDirection::Read, kSize);
  // Only the forced attempt needs the privilege. The portable one succeeds even though the kernel
  // silently caps the size.
  ASSERT_TRUE(r.force);
  EXPECT_NE(r.force.Message().find("operation not permitted"), std::string::npos)
      << r.force.Message();
  EXPECT_FALSE(r.portable);
  // Capped at the system maximum, well below what was asked.
  EXPECT_LT(GetInt(*pc, SO_RCVBUF), 2 * kSize);
}

TEST(SockOpts, WithoutNetAdmin) {
  ASSERT_EQ(geteuid(), 0u) << "dropping the privilege needs root (CI runs as root)";
  std::string rmem;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem;
  ASSERT_LT(std::stol(rmem), 2 * kSize) << "the system maximum already allows the size";
  // Resolved in this process, because inside setpriv the link would name setpriv itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // When root calls execve, it regains what is in the inheritable or the bounding set, so the
  // capability has to leave both.
  const std::string cmd = "/usr/bin/setpriv --inh-caps=-net_admin --bounding-set=-net_admin " +
                          self + " --gtest_also_run_disabled_tests --gtest_filter=SockOpts.DISABLED_Child";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace hollin::sockopts
