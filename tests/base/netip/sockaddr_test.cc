/*
 * Checks the conversion of address-port pairs to socket address structures and back. A table
 * covers the choice of family, with inet_ntop and ntohs as a second reading of the bytes that does
 * not rest on the code under test. Structures that are too short or of another family must be
 * refused, and zones must turn into interface indexes and back. The last test hands the structures
 * to bind and getsockname, so that the kernel judges them. Where the loopback interface named lo
 * or IPv6 is missing, the tests that need it are skipped.
 */
#include "base/netip/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace hollin::netip {
namespace {

AddrPort AP(std::string_view s) { return MustParseAddrPort(s); }

// The buffer has room for the longest IPv6 text and its terminator. It starts zeroed, so a family
// that inet_ntop rejects gives an empty string and a failed comparison.
std::string InetText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, addr, buf, sizeof buf);
  return buf;
}

// The requested family decides the form. AF_UNSPEC follows the address, AF_INET6 maps an IPv4
// address, and AF_INET unwraps a mapped one. An address such as 2001:db8::1 has no IPv4 form, so
// asking for AF_INET is an error.
TEST(Sockaddr, ToAndFrom) {
  struct Case {
    std::string ap;
    int family;            // requested
    int wantFamily;        // 0: an error
    std::string wantText;  // the address as inet_ntop prints it
    std::string back;      // what reading the sockaddr gives
  };
  std::vector<Case> cases = {
      {"1.2.3.4:80", AF_UNSPEC, AF_INET, "1.2.3.4", "1.2.3.4:80"},
      {"1.2.3.4:80", AF_INET, AF_INET, "1.2.3.4", "1.2.3.4:80"},
      // A dual-stack IPv6 socket takes IPv4 peers in mapped form and reports them that way.
      {"1.2.3.4:80", AF_INET6, AF_INET6, "::ffff:1.2.3.4", "[::ffff:1.2.3.4]:80"},
      {"[::ffff:1.2.3.4]:53", AF_UNSPEC, AF_INET6, "::ffff:1.2.3.4", "[::ffff:1.2.3.4]:53"},
      {"[::ffff:1.2.3.4]:53", AF_INET, AF_INET, "1.2.3.4", "1.2.3.4:53"},
      {"[2001:db8::1]:65535", AF_UNSPEC, AF_INET6, "2001:db8::1", "[2001:db8::1]:65535"},
      {"[2001:db8::1]:443", AF_INET, 0, "", ""},
      {"[::1]:1", AF_UNIX, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ap + " family " + std::to_string(c.family));
    // Not cleared beforehand, so whatever the checks read, the zero scope id included, has to be
    // written by ToSockaddr.
    sockaddr_storage ss;
    auto len = ToSockaddr(AP(c.ap), c.family, &ss);
    if (c.wantFamily == 0) {
      EXPECT_FALSE(len.ok());
      continue;
    }
    ASSERT_TRUE(len.ok()) << len.err().Message();
    // Must hold before the casts below, because the family says which structure the storage
    // contains.
    ASSERT_EQ(ss.ss_family, c.wantFamily);
    if (c.wantFamily == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      // The length is that of the concrete structure and not of sockaddr_storage; it is also what
      // AddrPortFromSockaddr is given further down.
      EXPECT_EQ(*len, socklen_t(sizeof(sockaddr_in)));
      EXPECT_EQ(InetText(AF_INET, &in->sin_addr), c.wantText);
      // The port is stored in network byte order. Port 80 is 0x0050, which a little-endian machine
      // would read as 20480 without ntohs.
      EXPECT_EQ(ntohs(in->sin_port), AP(c.ap).Port());
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      EXPECT_EQ(*len, socklen_t(sizeof(sockaddr_in6)));
      EXPECT_EQ(InetText(AF_INET6, &in6->sin6_addr), c.wantText);
      EXPECT_EQ(ntohs(in6->sin6_port), AP(c.ap).Port());
      EXPECT_EQ(in6->sin6_scope_id, 0u);
    }
    EXPECT_EQ(AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&ss), *len).String(), c.back);
  }
  EXPECT_FALSE(ToSockaddrIn(AddrPort()).ok());
  EXPECT_FALSE(ToSockaddrIn6(AddrPort()).ok());
}

// The reader has to compare the length with what the family needs before it touches the fields:
// one byte less than a sockaddr_in is already too short.
TEST(Sockaddr, ShortOrForeign) {
  sockaddr_storage ss;
  ASSERT_TRUE(ToSockaddr(AP("1.2.3.4:80"), AF_INET, &ss).ok());
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  EXPECT_FALSE(AddrPortFromSockaddr(sa, sizeof(sockaddr_in) - 1).IsValid());
  EXPECT_FALSE(AddrPortFromSockaddr(nullptr, sizeof ss).IsValid());
  ASSERT_TRUE(ToSockaddr(AP("[::1]:80"), AF_INET6, &ss).ok());
  // sa still points at ss, which now holds an IPv6 address. A length of sockaddr_in would cut that
  // address off in the middle.
  EXPECT_FALSE(AddrPortFromSockaddr(sa, sizeof(sockaddr_in)).IsValid());

  sockaddr_un un;
  std::memset(&un, 0, sizeof un);
  // The length is ample here, so it is the family alone that makes the result invalid.
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof un).IsValid());
}

TEST(Sockaddr, ZonesAndScopeIDs) {
  // The index is looked up and not assumed to be 1; 0 means that there is no such interface.
  unsigned lo = if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "no loopback interface named lo";

  auto sa = ToSockaddrIn6(AP("[fe80::1%lo]:80"));
  ASSERT_TRUE(sa.ok());
  EXPECT_EQ(sa->sin6_scope_id, lo);
  EXPECT_EQ(AddrPortFromSockaddrIn6(*sa), AP("[fe80::1%lo]:80"));

  // An index no interface has: the zone is its number, both ways.
  uint32_t unused = 0;
  struct if_nameindex* list = if_nameindex();
  ASSERT_NE(list, nullptr);
  // The list ends with an entry whose index is 0, so the loop needs no count.
  for (auto* p = list; p->if_index != 0; p++) unused = std::max(unused, uint32_t(p->if_index));
  if_freenameindex(list);
  // Goes well past the highest index in use, which leaves room for interfaces that appear while
  // the test runs.
  unused += 1000;
  std::string num = std::to_string(unused);
  sa->sin6_scope_id = unused;
  AddrPort fromNum = AddrPortFromSockaddrIn6(*sa);
  EXPECT_EQ(fromNum.Addr().Zone(), num);
  EXPECT_EQ(ZoneIndex(fromNum.Addr()), unused);

  // A numeric zone that happens to be an existing index names that interface.
  EXPECT_EQ(ZoneIndex(MustParseAddr("fe80::1%" + std::to_string(lo))), lo);
  // A name that no interface has and a missing zone both give 0, so the two cannot be told apart
  // by the result.
  EXPECT_EQ(ZoneIndex(MustParseAddr("fe80::1%nosuchif0")), 0u);
  EXPECT_EQ(ZoneIndex(MustParseAddr("fe80::1")), 0u);
  // Index 0 takes the zone away, and an IPv4 address, which cannot carry a zone, comes back
  // unchanged.
  EXPECT_EQ(WithZoneIndex(MustParseAddr("fe80::1"), lo), MustParseAddr("fe80::1%lo"));
  EXPECT_EQ(WithZoneIndex(MustParseAddr("fe80::1%lo"), 0), MustParseAddr("fe80::1"));
  EXPECT_EQ(WithZoneIndex(MustParseAddr("1.2.3.4"), lo), MustParseAddr("1.2.3.4"));
}

// The kernel reads and writes these forms: bind to loopback with an ephemeral port and read the
// bound address back.
TEST(Sockaddr, KernelRoundTrip) {
  // IPv4 comes first, because a skip for missing IPv6 ends the whole test and not just this pass
  // of the loop.
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Addr ip = MustParseAddr(host);
    int fd = socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
      if (ip.Is6()) GTEST_SKIP() << "no IPv6";
      FAIL() << "socket: " << std::strerror(errno);
    }
    sockaddr_storage ss;
    auto len = ToSockaddr(AddrPortFrom(ip, 0), AF_UNSPEC, &ss);
    ASSERT_TRUE(len.ok());
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) {
      // Closed by hand before the skip or the failure, since both return from the test at once.
      close(fd);
      if (ip.Is6()) GTEST_SKIP() << "no IPv6 loopback";
      FAIL() << "bind: " << std::strerror(errno);
    }
    sockaddr_storage got;
    // getsockname reads this as the size of the buffer and replaces it with the size of the
    // address, so it has to be set before the call.
    socklen_t gotLen = sizeof got;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen), 0);
    close(fd);
    AddrPort bound = AddrPortFromSockaddr(reinterpret_cast<sockaddr*>(&got), gotLen);
    EXPECT_EQ(bound.Addr(), ip);
    // Port 0 was asked for, so the exact number is the kernel's choice and only zero would be
    // wrong.
    EXPECT_NE(bound.Port(), 0);
  }
}

}  // namespace
}  // namespace hollin::netip
