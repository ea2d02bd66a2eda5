/*
 * Checks address ranges: how they split into the fewest prefixes, how they are parsed and refused,
 * what they contain and how a prefix becomes a range. Fixed cases compare the split with lists
 * written out in full, and a seeded random test checks it by its properties, turning each piece
 * back into a range with RangeOfPrefix. A valid range includes both ends, which belong to one
 * family and stand in order. When the ends break that rule, RangeFrom returns an invalid value
 * while ParseRange returns an error.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/netip/range.h"

namespace hollin::netip {
namespace {

// Keeps the order of the prefixes, since the tests compare order as well as content, and makes a
// mismatch print as readable text.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(Range, Prefixes) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"100.64.0.1-100.64.0.4", {"100.64.0.1/32", "100.64.0.2/31", "100.64.0.4/32"}},
      {"1.2.3.4-1.2.3.4", {"1.2.3.4/32"}},
      {"10.0.0.0-10.0.1.255", {"10.0.0.0/23"}},
      {"10.0.0.255-10.0.2.0", {"10.0.0.255/32", "10.0.1.0/24", "10.0.2.0/32"}},
      {"0.0.0.0-255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.254-255.255.255.255", {"255.255.255.254/31"}},
      {"0.0.0.0-127.255.255.254",
       {"0.0.0.0/2", "64.0.0.0/3", "96.0.0.0/4", "112.0.0.0/5", "120.0.0.0/6", "124.0.0.0/7",
        "126.0.0.0/8", "127.0.0.0/9", "127.128.0.0/10", "127.192.0.0/11", "127.224.0.0/12",
        "127.240.0.0/13", "127.248.0.0/14", "127.252.0.0/15", "127.254.0.0/16",
        "127.255.0.0/17", "127.255.128.0/18", "127.255.192.0/19", "127.255.224.0/20",
        "127.255.240.0/21", "127.255.248.0/22", "127.255.252.0/23", "127.255.254.0/24",
        "127.255.255.0/25", "127.255.255.128/26", "127.255.255.192/27", "127.255.255.224/28",
        "127.255.255.240/29", "127.255.255.248/30", "127.255.255.252/31", "127.255.255.254/32"}},
      {"::1-::4", {"::1/128", "::2/127", "::4/128"}},
      {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"::ffff:1.2.3.0-::ffff:1.2.3.255", {"::ffff:1.2.3.0/120"}},
      {"2001:db8::ffff:ffff:ffff:ffff-2001:db8:0:1::", {"2001:db8::ffff:ffff:ffff:ffff/128",
                                                        "2001:db8:0:1::/128"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRange(c.in);
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_TRUE(r->IsValid());
    // Holds only because the inputs are already written in canonical form.
    EXPECT_EQ(r->String(), c.in);
    EXPECT_EQ(Texts(r->Prefixes()), c.want);
  }
}

// Random ranges: the prefixes are masked, in order, contiguous and cover exactly the range.
TEST(Range, PrefixesCoverExactly) {
  // The fixed seed gives the same ranges in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; i++) {
    bool v6 = i % 2;
    Addr a, b;
    if (v6) {
      // Share the upper bytes so that the ranges are not just /0 and /1 pieces.
      std::array<uint8_t, 16> x{0x20, 0x01, 0x0d, 0xb8}, y = x;
      // Bytes 0 to 9 are the same in both ends, so the ends differ in their low 48 bits at most.
      for (int k = 10; k < 16; k++) x[k] = uint8_t(rng()), y[k] = uint8_t(rng());
      a = AddrFrom16(x), b = AddrFrom16(y);
    } else {
      // The shift leaves 24 - i % 24 random bits to flip in y, so the size of the range varies: up
      // to 24 low bits differ when i is 0, and only two when i is 22.
      uint32_t x = uint32_t(rng()), y = x ^ uint32_t(rng() >> (40 + i % 24));
      a = AddrFrom4({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
      b = AddrFrom4({uint8_t(y >> 24), uint8_t(y >> 16), uint8_t(y >> 8), uint8_t(y)});
    }
    // The ends come out in either order, and RangeFrom makes an invalid range of reversed ones.
    if (b < a) std::swap(a, b);
    Range r = RangeFrom(a, b);
    SCOPED_TRACE(r.String());
    auto ps = r.Prefixes();
    ASSERT_FALSE(ps.empty());
    // Holds the address where the next piece has to begin. Moving it to the address after each
    // piece rules out gaps and overlaps, and the check after the loop pins down the far end.
    Addr next = a;
    for (const auto& p : ps) {
      EXPECT_EQ(p, p.Masked());
      Range pr = RangeOfPrefix(p);
      ASSERT_EQ(pr.From(), next) << p.String();
      next = pr.To().Next();
      // Minimal: a prefix one bit shorter would leave the range or cover the previous one.
      if (p.Bits() > 0) {
        Range wider = RangeOfPrefix(PrefixFrom(p.Addr(), p.Bits() - 1));
        EXPECT_TRUE(wider.From() < a || b < wider.To()) << p.String();
      }
    }
    EXPECT_EQ(RangeOfPrefix(ps.back()).To(), b);
  }
}

TEST(Range, ParseErrors) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", R"(netip.ParseRange("1.2.3.4"): no '-')"},
      {"1.2.3.9-1.2.3.4", R"(netip.ParseRange("1.2.3.9-1.2.3.4"): start is after end)"},
      {"1.2.3.4-::1", R"(netip.ParseRange("1.2.3.4-::1"): start and end are of different families)"},
      {"1.2.3.4-::ffff:1.2.3.5",
       R"(netip.ParseRange("1.2.3.4-::ffff:1.2.3.5"): start and end are of different families)"},
      {"1.2.3.4-5", R"(netip.ParseRange("1.2.3.4-5"): ParseAddr("5"): unable to parse IP)"},
      {"1.2.3.4-1.2.3.5-1.2.3.6",
       R"(netip.ParseRange("1.2.3.4-1.2.3.5-1.2.3.6"): ParseAddr("1.2.3.5-1.2.3.6"): unexpected character (at "-1.2.3.6"))"},
      {"fe80::1%eth0-fe80::2",
       R"(netip.ParseRange("fe80::1%eth0-fe80::2"): IPv6 zones cannot be present in a range)"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseRange(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.err().Message(), want);
  }
}

TEST(Range, ContainsAndValidity) {
  Range r = *ParseRange("1.2.3.4-1.2.3.9");
  struct Case {
    std::string ip;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"1.2.3.4", true},
                                         {"1.2.3.6", true},
                                         {"1.2.3.9", true},
                                         {"1.2.3.3", false},
                                         {"1.2.3.10", false},
                                         {"::ffff:1.2.3.5", false}}) {
    EXPECT_EQ(r.Contains(MustParseAddr(c.ip)), c.want) << c.ip;
  }
  Range r6 = *ParseRange("fe80::1-fe80::9");
  EXPECT_TRUE(r6.Contains(MustParseAddr("fe80::1")));
  // A zone keeps an address out even when it otherwise equals one of the ends.
  EXPECT_FALSE(r6.Contains(MustParseAddr("fe80::1%eth0")));
  EXPECT_FALSE(r6.Contains(MustParseAddr("fe80::9%eth0")));

  EXPECT_FALSE(RangeFrom(MustParseAddr("1.2.3.9"), MustParseAddr("1.2.3.4")).IsValid());
  EXPECT_FALSE(RangeFrom(MustParseAddr("1.2.3.4"), MustParseAddr("::ffff:1.2.3.9")).IsValid());
  EXPECT_FALSE(RangeFrom(Addr(), Addr()).IsValid());
  EXPECT_TRUE(RangeFrom(MustParseAddr("fe80::1%a"), MustParseAddr("fe80::1%b")).IsValid())
      << "zones are dropped";
  Range invalid = RangeFrom(MustParseAddr("1.2.3.9"), MustParseAddr("1.2.3.4"));
  EXPECT_TRUE(invalid.Prefixes().empty());
  EXPECT_FALSE(invalid.Contains(MustParseAddr("1.2.3.5")));
  EXPECT_EQ(invalid.String(), "invalid Range");

  EXPECT_EQ(Range().MarshalText(), "");
  // Starts as a copy of r, so that the reset to the zero Range by empty text can be seen.
  Range back = r;
  EXPECT_FALSE(back.UnmarshalText(""));
  EXPECT_EQ(back, Range());
  EXPECT_FALSE(back.UnmarshalText(r.MarshalText()));
  EXPECT_EQ(back, r);
}

TEST(Range, OfPrefix) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4/24", "1.2.3.0-1.2.3.255"},
      {"0.0.0.0/0", "0.0.0.0-255.255.255.255"},
      {"1.2.3.4/32", "1.2.3.4-1.2.3.4"},
      {"::/0", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/64", "2001:db8::-2001:db8::ffff:ffff:ffff:ffff"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RangeOfPrefix(MustParsePrefix(in)).String(), want) << in;
  }
  EXPECT_EQ(RangeOfPrefix(Prefix()), Range());
}

}  // namespace
}  // namespace hollin::netip
