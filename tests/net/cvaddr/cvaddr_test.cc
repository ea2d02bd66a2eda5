/*
 * Checks the address and prefix helpers against tables of literal inputs and expected results. The
 * small parsers at the top turn text into values, and each test walks its table or asserts
 * directly, so a failure points at one input. The cases sit on the edges where behavior changes:
 * first and last address of a range, IPv4-mapped IPv6 forms, default-constructed values and
 * prefixes whose length is out of range. The tests share no state and can run in any order.
 */
#include "net/cvaddr/cvaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::cvaddr {
namespace {

using netip::Addr;
using netip::Prefix;

Addr A(const char* s) { return netip::MustParseAddr(s); }
Prefix P(const char* s) { return netip::MustParsePrefix(s); }

// Keeps the order of the texts, which matters because the results are compared element by element.
std::vector<Prefix> Ps(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) out.push_back(P(t));
  return out;
}

TEST(RangesTest, Values) {
  EXPECT_EQ(CGNATRange().String(), "100.64.0.0/10");
  EXPECT_EQ(ChromeOSVMRange().String(), "100.115.92.0/23");
  EXPECT_EQ(CorvaneULARange().String(), "fd7a:115c:a1e0::/48");
  EXPECT_EQ(CorvaneViaRange().String(), "fd7a:115c:a1e0:b1a::/64");
  // RFC 5952 never shortens a single zero group.
  EXPECT_EQ(Corvane4To6Range().String(), "fd7a:115c:a1e0:ab12:4843:cd96:6200:0/104");
  EXPECT_EQ(CorvaneServiceIP().String(), "100.100.100.100");
  EXPECT_EQ(CorvaneServiceIPv6().String(), "fd7a:115c:a1e0::53");
  EXPECT_EQ(ExitRoutes(), Ps({"0.0.0.0/0", "::/0"}));
}

TEST(IsCorvaneIPTest, Membership) {
  struct Case {
    const char* ip;
    bool overlay;  // IsCorvaneIP
    bool v4;       // IsCorvaneIPv4
  };
  const std::vector<Case> cases = {
      {"100.64.0.1", true, true},
      {"100.64.0.0", true, true},
      {"100.127.255.255", true, true},
      {"100.63.255.255", false, false},
      {"100.128.0.0", false, false},
      {"100.115.91.255", true, true},
      {"100.115.92.0", false, false},
      {"100.115.92.5", false, false},
      {"100.115.93.255", false, false},
      {"100.115.94.0", true, true},
      {"100.100.100.100", true, true},
      {"10.0.0.1", false, false},
      {"fd7a:115c:a1e0::1", true, false},
      {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true, false},
      {"fd7a:115c:a1e1::1", false, false},
      {"::ffff:100.64.0.1", true, false},
      {"::ffff:100.115.92.5", false, false},
      {"fe80::1%eth0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsCorvaneIP(A(c.ip)), c.overlay);
    EXPECT_EQ(IsCorvaneIPv4(A(c.ip)), c.v4);
  }
  // A default-constructed address belongs to no range, so callers need not test validity first.
  EXPECT_FALSE(IsCorvaneIP(Addr()));
}

TEST(Corvane6to4Test, LastThreeBytes) {
  struct Case {
    const char* ip;
    const char* want;  // null: not such an address
  };
  // The /104 prefix fixes the first 13 bytes, and the last three follow a leading octet of 100. In
  // 6264:102 the byte 0x62 still belongs to the prefix and 0x64, 0x01, 0x02 give 100.100.1.2. In
  // 6300:1 the 13th byte is 0x63, so the address is outside. The result is not held to the CGNAT
  // range: 62ff:ffff gives 100.255.255.255.
  const std::vector<Case> cases = {
      {"fd7a:115c:a1e0:ab12:4843:cd96:6264:102", "100.100.1.2"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:62ff:ffff", "100.255.255.255"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:6300:1", nullptr},
      {"fd7a:115c:a1e0::1", nullptr},
      {"100.100.1.2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto [v4, ok] = Corvane6to4(A(c.ip));
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(v4, A(c.want));
    } else {
      // On a mismatch the address half of the pair is invalid, not merely unspecified.
      EXPECT_FALSE(v4.IsValid());
    }
  }
  EXPECT_FALSE(Corvane6to4(Addr()).second);
}

TEST(ExitRouteTest, ContainsAndWithout) {
  struct Case {
    const char* name;
    std::vector<Prefix> in;
    bool one;   // ContainsExitRoute
    bool both;  // ContainsExitRoutes
    // The surviving prefixes in input order. Invalid entries are dropped only when an exit route
    // is present; otherwise the list comes back unchanged.
    std::vector<Prefix> without;
  };
  const std::vector<Case> cases = {
      {"v4 only", Ps({"0.0.0.0/0"}), true, false, {}},
      {"both", Ps({"::/0", "10.0.0.0/8", "0.0.0.0/0"}), true, true, Ps({"10.0.0.0/8"})},
      {"none", Ps({"10.0.0.0/8", "fd00::/8"}), false, false, Ps({"10.0.0.0/8", "fd00::/8"})},
      {"subnet and v6 default", Ps({"10.0.0.0/8", "::/0"}), true, false, Ps({"10.0.0.0/8"})},
      // Not the exact default routes: a zero-length prefix with host bits set.
      {"unmasked zero length", Ps({"1.2.3.4/0", "::1/0"}), true, false, {}},
      {"invalid dropped with exit routes", {Prefix(), P("::/0"), P("1.0.0.0/8")}, true, false,
       Ps({"1.0.0.0/8"})},
      {"invalid kept without exit routes", {Prefix(), P("1.0.0.0/8")}, false, false,
       {Prefix(), P("1.0.0.0/8")}},
      {"empty", {}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContainsExitRoute(c.in), c.one);
    EXPECT_EQ(ContainsExitRoutes(c.in), c.both);
    EXPECT_EQ(WithoutExitRoute(c.in), c.without);
  }
  EXPECT_TRUE(IsExitRoute(P("::/0")));
  EXPECT_FALSE(IsExitRoute(P("::/1")));
  EXPECT_FALSE(IsExitRoute(Prefix()));
}

TEST(SortPrefixesTest, FamilyThenLengthThenAddress) {
  struct Case {
    std::vector<Prefix> in;
    std::vector<Prefix> want;
  };
  const std::vector<Case> cases = {
      {Ps({"10.0.0.0/8", "1.2.3.0/24", "::/0", "10.0.0.0/7"}),
       Ps({"10.0.0.0/7", "10.0.0.0/8", "1.2.3.0/24", "::/0"})},
      {Ps({"fd00::/8", "1.0.0.0/8", "0.0.0.0/0", "::/0", "2.0.0.0/8"}),
       Ps({"0.0.0.0/0", "1.0.0.0/8", "2.0.0.0/8", "::/0", "fd00::/8"})},
      {{P("::1/128"), Prefix(), netip::PrefixFrom(A("1.2.3.4"), 40), P("1.2.3.4/32")},
       {Prefix(), netip::PrefixFrom(A("1.2.3.4"), 40), P("1.2.3.4/32"), P("::1/128")}},
  };
  for (const Case& c : cases) {
    // SortPrefixes works in place, and the table entry is const, so it gets a copy.
    std::vector<Prefix> got = c.in;
    SortPrefixes(got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ViaTest, MapAndUnmap) {
  auto p = MapVia(7, P("10.1.0.0/16"));
  ASSERT_TRUE(p.ok()) << p.err().Message();
  EXPECT_EQ(p->String(), "fd7a:115c:a1e0:b1a:0:7:a01:0/112");
  EXPECT_TRUE(IsViaPrefix(*p));
  EXPECT_EQ(UnmapVia(A("fd7a:115c:a1e0:b1a:0:7:a01:203")), A("10.1.2.3"));
  EXPECT_EQ(UnmapVia(p->Addr()), A("10.1.0.0"));

  struct Case {
    uint32_t site;
    const char* in;
    const char* want;
  };
  // The site ID fills two groups: 65536 is 0x10000 and prints as 1:0, while 0xffffffff shows that
  // the whole 32-bit range is accepted.
  const std::vector<Case> cases = {
      {0, "192.168.1.0/24", "fd7a:115c:a1e0:b1a::c0a8:100/120"},
      {0xffffffffu, "0.0.0.0/0", "fd7a:115c:a1e0:b1a:ffff:ffff::/96"},
      {1, "10.1.2.3/16", "fd7a:115c:a1e0:b1a:0:1:a01:203/112"},  // not masked
      {65536, "10.0.0.1/32", "fd7a:115c:a1e0:b1a:1:0:a00:1/128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = MapVia(c.site, P(c.in));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->String(), c.want);
    EXPECT_EQ(UnmapVia(r->Addr()), P(c.in).Addr());
  }

  // One error covers every refusal, including an IPv4-mapped prefix and an IPv4 address with
  // length 33.
  for (Prefix bad : {P("fd00::/8"), P("::ffff:10.0.0.0/104"), Prefix(),
                     netip::PrefixFrom(A("10.0.0.0"), 33)}) {
    SCOPED_TRACE(bad.String());
    auto r = MapVia(7, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "want IPv4 CIDR with a site ID");
  }

  // Addresses outside the via range pass through unchanged, so UnmapVia can be applied without
  // checking first.
  EXPECT_EQ(UnmapVia(A("fd7a:115c:a1e0:b1b::1")), A("fd7a:115c:a1e0:b1b::1"));
  EXPECT_EQ(UnmapVia(A("10.0.0.1")), A("10.0.0.1"));
  EXPECT_TRUE(IsViaPrefix(P("fd7a:115c:a1e0:b1a::/32")));  // the length is not looked at
  EXPECT_FALSE(IsViaPrefix(P("fd7a:115c:a1e0:b1b::/64")));
}

TEST(PrefixListTest, FirstAddrsContainsAndFilters) {
  struct Case {
    const char* name;
    std::vector<Prefix> in;
    Addr v4, v6;
  };
  const std::vector<Case> cases = {
      {"both", Ps({"192.168.1.1/32", "fd7a:115c:a1e0::5/128", "100.64.0.9/32", "100.64.0.10/32"}),
       A("100.64.0.9"), A("fd7a:115c:a1e0::5")},
      {"none", Ps({"10.0.0.1/32", "fd00::1/128"}), Addr(), Addr()},
      {"chromeos range skipped", Ps({"100.115.92.1/32", "100.101.0.1/32"}), A("100.101.0.1"),
       Addr()},
      {"mapped counts as IPv4", Ps({"::ffff:100.64.0.1/128"}), A("100.64.0.1"), Addr()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v4, v6] = FirstCorvaneAddrs(c.in);
    EXPECT_EQ(v4, c.v4);
    EXPECT_EQ(v6, c.v6);
  }

  auto ps = Ps({"10.0.0.0/8", "fd00::/8", "100.64.0.0/10"});
  EXPECT_TRUE(PrefixesContainsIP(ps, A("10.9.9.9")));
  EXPECT_TRUE(PrefixesContainsIP(ps, A("fd00::1")));
  EXPECT_FALSE(PrefixesContainsIP(ps, A("11.0.0.1")));
  EXPECT_FALSE(PrefixesContainsIP(ps, A("::ffff:10.0.0.1")));
  // The next calls reuse ps, so they also rely on the filter leaving its input alone.
  EXPECT_EQ(FilterPrefixesCopy(ps, PrefixIs4), Ps({"10.0.0.0/8", "100.64.0.0/10"}));
  EXPECT_EQ(FilterPrefixesCopy(ps, PrefixIs6), Ps({"fd00::/8"}));
  EXPECT_TRUE(FilterPrefixesCopy(ps, [](Prefix) { return false; }).empty());
}

}  // namespace
}  // namespace hollin::cvaddr
