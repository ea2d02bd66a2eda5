/*
 * Checks the conversion of a raw address and mask, given as byte strings, into a prefix. Each
 * table row goes through FromStdIPNet and is compared either with the expected text or, where the
 * input must be refused, with a false flag and an empty prefix.
 */
#include "net/netaddr/netaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::netaddr {
namespace {

using B = std::vector<uint8_t>;

// The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes.
B Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(FromStdIPNetTest, AddressesAndMasks) {
  B ones16(16, 0xff);
  B v6mask64 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
  B v6addr = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Fifteen bytes of ones and a zero byte make 120 bits, more than the 32 that an unmapped IPv4
  // address has.
  B mask120(16, 0xff);
  mask120[15] = 0;
  struct Case {
    const char* name;
    B ip, mask;
    const char* want;  // null: fails
  };
  const std::vector<Case> cases = {
      {"v4 /24", {10, 1, 2, 3}, {255, 255, 255, 0}, "10.1.2.3/24"},
      {"v4 /0", {10, 1, 2, 3}, {0, 0, 0, 0}, "10.1.2.3/0"},
      {"v4 /32", {10, 1, 2, 3}, {255, 255, 255, 255}, "10.1.2.3/32"},
      {"v4 /20", {10, 1, 2, 3}, {255, 255, 240, 0}, "10.1.2.3/20"},
      {"mapped address, 4-byte mask", Mapped(192, 168, 0, 1), {255, 255, 0, 0}, "192.168.0.1/16"},
      {"v6 /64", v6addr, v6mask64, "fd7a:115c:a1e0::1/64"},
      {"v6 /128", v6addr, ones16, "fd7a:115c:a1e0::1/128"},
      {"v6 address, 4-byte mask", v6addr, {255, 0, 0, 0}, "fd7a:115c:a1e0::1/8"},
      {"non-contiguous mask", {10, 1, 2, 3}, {255, 0, 255, 0}, nullptr},
      {"one after zeros", {10, 1, 2, 3}, {255, 254, 1, 0}, nullptr},
      {"3-byte address", {10, 1, 2}, {255, 255, 255, 0}, nullptr},
      {"empty address", {}, {255, 255, 255, 0}, nullptr},
      {"5-byte mask", {10, 1, 2, 3}, {255, 255, 255, 0, 0}, nullptr},
      {"empty mask", {10, 1, 2, 3}, {}, nullptr},
      // A mask longer than the unmapped address gives no valid prefix, so no success either.
      {"mapped address, /120 mask", Mapped(192, 168, 0, 1), mask120, nullptr},
      {"v4 address, 16-byte /24 mask", {10, 1, 2, 3},
       {255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "10.1.2.3/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, ok] = FromStdIPNet(c.ip, c.mask);
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(p.String(), c.want);
    } else {
      // A refused input must not leave a half-filled prefix behind.
      EXPECT_EQ(p, netip::Prefix());
    }
  }
}

}  // namespace
}  // namespace hollin::netaddr
