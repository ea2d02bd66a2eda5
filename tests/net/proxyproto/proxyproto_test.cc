// PROXY headers against bytes worked out by hand from the protocol's text.
#include <gtest/gtest.h>

#include "net/proxyproto/proxyproto.h"

namespace hollin::proxyproto {
namespace {

using netip::MustParseAddrPort;

TEST(Format, Table) {
  // The length is given because the signature contains a zero byte, at which the string would
  // otherwise end.
  const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);
  struct {
    int version;
    std::string src, dst, want, err;
  } cases[] = {
      {1, "100.64.0.2:1234", "100.64.0.1:80", "PROXY TCP4 100.64.0.2 100.64.0.1 1234 80\r\n", ""},
      {1, "[fd7a::2]:1234", "[fd7a::1]:443", "PROXY TCP6 fd7a::2 fd7a::1 1234 443\r\n", ""},
      // A mapped source counts as IPv4.
      {1, "[::ffff:1.2.3.4]:5", "10.0.0.1:6", "PROXY TCP4 1.2.3.4 10.0.0.1 5 6\r\n", ""},
      {2, "100.64.0.2:1234", "100.64.0.1:80",
       sig + std::string("\x21\x11\x00\x0c" "\x64\x40\x00\x02" "\x64\x40\x00\x01" "\x04\xd2\x00\x50", 16),
       ""},
      {2, "[fd7a::2]:258", "[fd7a::1]:1",
       sig + std::string("\x21\x21\x00\x24", 4) + std::string("\xfd\x7a", 2) + std::string(13, '\0') +
           "\x02" + std::string("\xfd\x7a", 2) + std::string(13, '\0') + "\x01" +
           std::string("\x01\x02\x00\x01", 4),
       ""},
      {1, "100.64.0.2:1", "[fd7a::1]:2", "", "proxyproto: source and destination families differ"},
      {3, "100.64.0.2:1", "100.64.0.1:2", "", "proxyproto: unknown version 3"},
  };
  // A row with err set must fail with exactly that message; the others must match byte for byte.
  // In the version 2 rows the length field counts what follows it: 4 + 4 + 2 + 2 = 12 bytes (0x0c)
  // for IPv4 and 16 + 16 + 2 + 2 = 36 (0x24) for IPv6. Ports are big-endian, so 1234 becomes 04 d2
  // and 258 becomes 01 02.
  for (const auto& c : cases) {
    auto r = Format({c.version, MustParseAddrPort(c.src), MustParseAddrPort(c.dst)});
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.src;
      EXPECT_EQ(r.err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.src << ": " << r.err().Message();
    EXPECT_EQ(*r, c.want) << c.src;
  }
  // An unset source address is refused, and not written out as zeros.
  EXPECT_FALSE(Format({2, {}, MustParseAddrPort("1.2.3.4:5")}).ok());
}

}  // namespace
}  // namespace hollin::proxyproto
