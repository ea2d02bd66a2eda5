#include "wireguard/conn/conn.h"
#include "base/fmt.h"
#include "net/neterror/neterror.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace hollin::conn {
namespace {

TEST(Conn, PrettyName) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"receiveIPv4", "v4"},
      {"magicsock.(*Conn).receiveIPv6", "v6"},
      {"hollin::magicsock::Conn::receiveDERP", "receiveDERP"},
      {"conn.receive.func1", "receive"},
      {"hollin::conn::receive::2", "receive"},
      {"receiveFrom", "receiveFrom"},
  };
  for (const Case& c : cases) {
    ReceiveFunc f{c.name, nullptr};
    EXPECT_EQ(PrettyName(f), c.want) << c.name;
  }
  ReceiveFunc unnamed{"", nullptr};
  EXPECT_EQ(PrettyName(unnamed).rfind("0x", 0), 0u) << PrettyName(unnamed);
}

TEST(Conn, ErrUDPGSODisabledUnwrapsToRetryErr) {
  const Error retry = NewError("sendmmsg failed");
  Error err = NewErrUDPGSODisabled("127.0.0.1:41641", retry);
  EXPECT_EQ(err.Message(),
            "disabled UDP GSO on 127.0.0.1:41641, NIC(s) may not support checksum offload");
  EXPECT_TRUE(Is(err, retry));
  const ErrUDPGSODisabled* e = As<ErrUDPGSODisabled>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RetryErr, retry);
  EXPECT_FALSE(As<ErrUDPGSODisabled>(NewErrUDPGSODisabled("x", {}))->RetryErr);
  // What the batched sender returns is what the device looks for.
  EXPECT_NE(As<ErrUDPGSODisabled>(Errorf("w: %w", neterror::NewErrUDPGSODisabled("x", {}))), nullptr);
}

TEST(Conn, StdNetEndpointSource) {
  netip::AddrPort dst = netip::AddrPortFrom(netip::AddrFrom4({192, 0, 2, 1}), 41641);
  std::vector<uint8_t> v4(32, 0);
  const int32_t ifidx = 7;
  std::memcpy(&v4[16], &ifidx, 4);
  v4[20] = 10, v4[21] = 1, v4[22] = 2, v4[23] = 3;
  StdNetEndpoint e4(dst, v4);
  EXPECT_EQ(e4.SrcIP(), netip::AddrFrom4({10, 1, 2, 3}));
  EXPECT_EQ(e4.SrcIfidx(), 7);
  EXPECT_EQ(e4.SrcToString(), "10.1.2.3");

  std::vector<uint8_t> v6(40, 0);
  for (int i = 0; i < 16; i++) v6[16 + i] = uint8_t(0x20 + i);
  const int32_t ifidx6 = 3;
  std::memcpy(&v6[32], &ifidx6, 4);
  StdNetEndpoint e6(dst, v6);
  std::array<uint8_t, 16> want;
  for (int i = 0; i < 16; i++) want[i] = uint8_t(0x20 + i);
  EXPECT_EQ(e6.SrcIP(), netip::AddrFrom16(want));
  EXPECT_EQ(e6.SrcIfidx(), 3);

  for (size_t n : {0, 31, 33, 39, 41, 64}) {
    StdNetEndpoint e(dst, std::vector<uint8_t>(n, 1));
    EXPECT_FALSE(e.SrcIP().IsValid()) << n;
    EXPECT_EQ(e.SrcIfidx(), 0) << n;
  }
  e4.ClearSrc();
  EXPECT_FALSE(e4.SrcIP().IsValid());
  EXPECT_EQ(e4.DstToBytes(), std::string("\xc0\x00\x02\x01\xa9\xa2", 6));
  EXPECT_EQ(e4.DstToString(), "192.0.2.1:41641");
  EXPECT_EQ(e4.AsPeerAware(), nullptr);
}

TEST(Conn, ParseStdNetEndpoint) {
  Result<std::shared_ptr<StdNetEndpoint>> e = ParseStdNetEndpoint("[2001:db8::1]:51820");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->DstToString(), "[2001:db8::1]:51820");
  EXPECT_EQ((*e)->DstToBytes().size(), 18u);
  EXPECT_FALSE(ParseStdNetEndpoint("2001:db8::1:51820").ok());
  EXPECT_FALSE(ParseStdNetEndpoint("192.0.2.1").ok());
}

int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

TEST(Conn, ControlFnsOnLoopbackSockets) {
  const std::vector<ControlFn>& fns = ControlFns();
  ASSERT_EQ(fns.size(), 3u);
  const int fd4 = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd4, 0);
  for (const ControlFn& f : fns) EXPECT_FALSE(f("udp4", fd4));
  EXPECT_EQ(GetInt(fd4, IPPROTO_IP, IP_PKTINFO), 1);
  // The kernel reports twice the size set; forcing past the limits needs root (as in CI).
  if (geteuid() == 0) {
    EXPECT_EQ(GetInt(fd4, SOL_SOCKET, SO_RCVBUF), 2 * SocketBufferSize);
  } else {
    EXPECT_GT(GetInt(fd4, SOL_SOCKET, SO_RCVBUF), 0);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd4, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(fns[1]("tcp", fd4).Message().rfind("unhandled network: tcp: ", 0), 0u);
  close(fd4);

  const int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd6, 0);
  for (const ControlFn& f : fns) EXPECT_FALSE(f("udp6", fd6));
  EXPECT_EQ(GetInt(fd6, IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
  EXPECT_EQ(GetInt(fd6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  close(fd6);
  EXPECT_EQ(ControlMessageSize, 64u);
  EXPECT_EQ(FwmarkSockopt, SO_MARK);
  EXPECT_EQ(ErrnoAddrInUse, EADDRINUSE);
}

}  // namespace
}  // namespace hollin::conn
