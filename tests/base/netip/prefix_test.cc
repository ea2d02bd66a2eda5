/*
 * Checks parsing, printing, masking, containment, overlap and ordering of address prefixes, and
 * parsing and ordering of address-port pairs. Cases are built from text with the Must parsers, so
 * the tables read like the strings a user would write. Accepted text goes through String,
 * MarshalText and UnmarshalText and must come back as an equal value, while refused text must
 * leave the target of UnmarshalText at its zero value. The ordering tests compare the pairs of a
 * sorted list and then put that list in a hash set, which ties ordering, equality and hashing
 * together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/netip/netip.h"

namespace hollin::netip {
namespace {

Prefix P(std::string_view s) { return MustParsePrefix(s); }
Addr A(std::string_view s) { return MustParseAddr(s); }

TEST(Prefix, Parse) {
  struct Case {
    std::string in;
    std::string want;  // String(), or the error text
    // Empty marks an input that must be refused. A prefix that parses has a non-empty masked text,
    // so no separate flag is needed.
    std::string masked;
  };
  std::vector<Case> cases = {
      {"1.2.3.4/24", "1.2.3.4/24", "1.2.3.0/24"},
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/1", "255.255.255.255/1", "128.0.0.0/1"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"::/0", "::/0", "::/0"},
      {"2001:db8::1/64", "2001:db8::1/64", "2001:db8::/64"},
      {"2001:DB8::1/128", "2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"::ffff:1.2.3.4/32", "::ffff:1.2.3.4/32", "::/32"},
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)", ""},
      {"::1/129", R"(netip.ParsePrefix("::1/129"): prefix length out of range)", ""},
      {"1.2.3.4/9223372036854775807",
       R"(netip.ParsePrefix("1.2.3.4/9223372036854775807"): prefix length out of range)", ""},
      {"1.2.3.4/99999999999999999999",
       R"(netip.ParsePrefix("1.2.3.4/99999999999999999999"): bad bits after slash: "99999999999999999999")",
       ""},
      {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')", ""},
      {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")", ""},
      {"1.2.3.4/024", R"(netip.ParsePrefix("1.2.3.4/024"): bad bits after slash: "024")", ""},
      {"1.2.3.4/+24", R"(netip.ParsePrefix("1.2.3.4/+24"): bad bits after slash: "+24")", ""},
      {"1.2.3.4/-1", R"(netip.ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")", ""},
      {"1.2.3.4/2a", R"(netip.ParsePrefix("1.2.3.4/2a"): bad bits after slash: "2a")", ""},
      {"fe80::1%eth0/64",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)", ""},
      {"1.2.3/24", R"(netip.ParsePrefix("1.2.3/24"): ParseAddr("1.2.3"): IPv4 address too short)",
       ""},
      {"/24", R"(netip.ParsePrefix("/24"): ParseAddr(""): unable to parse IP)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParsePrefix(c.in);
    if (c.masked.empty()) {
      // ASSERT and not EXPECT, because the next line reads the error, which is there only when the
      // parse failed.
      ASSERT_FALSE(r.ok()) << r->String();
      EXPECT_EQ(r.err().Message(), c.want);
      // Start from a non-zero prefix, so that the comparison below shows a failed UnmarshalText
      // resetting its target and not merely leaving it alone.
      Prefix p = P("1.0.0.0/8");
      // The returned error tests true when it is set, so EXPECT_TRUE here means that the text was
      // refused.
      EXPECT_TRUE(p.UnmarshalText(c.in));
      EXPECT_EQ(p, Prefix());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->String(), c.want);
    EXPECT_EQ(r->MarshalText(), c.want);
    EXPECT_EQ(r->Masked().String(), c.masked);
    // Masking twice changes nothing more, since the first pass has already cleared the host bits.
    EXPECT_EQ(r->Masked().Masked(), r->Masked());
    Prefix back;
    // Reads the canonical text and not the input: 2001:DB8::1/128 comes back from its lower-case
    // spelling and must still give the same value.
    EXPECT_FALSE(back.UnmarshalText(c.want));
    EXPECT_EQ(back, *r);
  }
}

// PrefixFrom reports bad arguments through the value it returns: a length that does not fit the
// address gives a prefix that keeps its address, answers -1 for Bits() and fails IsValid().
TEST(Prefix, FromAndValidity) {
  Prefix p = PrefixFrom(A("fe80::1%eth0"), 64);
  EXPECT_TRUE(p.IsValid());
  EXPECT_EQ(p.Addr(), A("fe80::1")) << "the zone is dropped";
  EXPECT_EQ(p.Bits(), 64);

  // An IPv4 address has 32 bits, so 33 is the first length that does not fit. The mapped address
  // further down takes 128, because it counts as IPv6.
  Prefix tooLong = PrefixFrom(A("1.2.3.4"), 33);
  EXPECT_FALSE(tooLong.IsValid());
  EXPECT_EQ(tooLong.Bits(), -1);
  EXPECT_EQ(tooLong.Addr(), A("1.2.3.4"));
  EXPECT_EQ(tooLong.String(), "invalid Prefix");
  EXPECT_EQ(tooLong.MarshalText(), "invalid Prefix");
  // There is nothing to mask in an invalid prefix: the result is the zero Prefix, without the
  // address that tooLong still holds.
  EXPECT_EQ(tooLong.Masked(), Prefix());
  EXPECT_FALSE(PrefixFrom(A("1.2.3.4"), -1).IsValid());
  // Length 0 suits an address of either family, so what makes this one invalid is the zero Addr.
  EXPECT_FALSE(PrefixFrom(Addr(), 0).IsValid());
  EXPECT_TRUE(PrefixFrom(A("::ffff:1.2.3.4"), 128).IsValid());

  // The zero Prefix and tooLong print alike but marshal differently. The zero value becomes empty
  // text, which UnmarshalText reads back without an error, whereas tooLong becomes the words
  // "invalid Prefix".
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_EQ(Prefix().MarshalText(), "");
  Prefix back = P("1.0.0.0/8");
  EXPECT_FALSE(back.UnmarshalText(""));
  EXPECT_EQ(back, Prefix());

  struct Single {
    Prefix p;
    bool want;
  };
  for (const auto& [pfx, want] : std::vector<Single>{{P("1.2.3.4/32"), true},
                                                     {P("::1/128"), true},
                                                     {P("::ffff:1.2.3.4/128"), true},
                                                     {P("1.2.3.4/31"), false},
                                                     {P("::ffff:1.2.3.4/32"), false},
                                                     {Prefix(), false}}) {
    EXPECT_EQ(pfx.IsSingleIP(), want) << pfx.String();
  }
}

TEST(Prefix, Contains) {
  struct Case {
    Prefix p;
    Addr ip;
    bool want;
  };
  // The last three cases keep the call total: a zero prefix, a prefix with a bad length and a zero
  // address all answer false.
  std::vector<Case> cases = {
      {P("10.0.0.0/8"), A("10.1.2.3"), true},
      {P("10.0.0.0/8"), A("10.255.255.255"), true},
      {P("10.0.0.0/8"), A("11.0.0.0"), false},
      {P("10.0.0.0/8"), A("9.255.255.255"), false},
      {P("1.2.3.4/24"), A("1.2.3.200"), true},  // host bits of the prefix do not matter
      {P("1.2.3.4/32"), A("1.2.3.4"), true},
      {P("1.2.3.4/32"), A("1.2.3.5"), false},
      {P("0.0.0.0/0"), A("255.255.255.255"), true},
      {P("0.0.0.0/0"), A("::ffff:1.2.3.4"), false},  // no match across families
      {P("::/0"), A("1.2.3.4"), false},
      {P("::/0"), A("::ffff:1.2.3.4"), true},
      {P("::ffff:0.0.0.0/96"), A("1.2.3.4"), false},
      {P("fe80::/10"), A("fe80::1"), true},
      {P("fe80::/10"), A("febf::1"), true},
      {P("fe80::/10"), A("fec0::1"), false},
      {P("fe80::/10"), A("fe80::1%eth0"), false},  // an address with a zone is in no prefix
      {P("2001:db8::/32"), A("2001:db8:ffff::1"), true},
      {P("2001:db8::/32"), A("2001:db9::"), false},
      {P("2001:db8::1/128"), A("2001:db8::1"), true},
      {P("2001:db8::/127"), A("2001:db8::1"), true},
      {P("2001:db8::/127"), A("2001:db8::2"), false},
      {Prefix(), A("1.2.3.4"), false},
      {PrefixFrom(A("1.2.3.4"), 33), A("1.2.3.4"), false},
      {P("10.0.0.0/8"), Addr(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Contains(c.ip), c.want) << c.p.String() << " " << c.ip.String();
  }
}

TEST(Prefix, Overlaps) {
  struct Case {
    Prefix a, b;
    bool want;
  };
  std::vector<Case> cases = {
      {P("10.0.0.0/8"), P("10.1.0.0/16"), true},
      {P("10.0.0.0/8"), P("10.0.0.0/8"), true},
      {P("10.0.0.0/8"), P("11.0.0.0/8"), false},
      {P("10.0.0.0/8"), P("10.0.0.0/7"), true},
      {P("11.0.0.0/8"), P("10.0.0.0/7"), true},
      {P("12.0.0.0/8"), P("10.0.0.0/7"), false},
      {P("0.0.0.0/0"), P("1.2.3.4/32"), true},
      {P("0.0.0.0/0"), P("::/0"), false},
      {P("1.2.3.4/24"), P("1.2.3.0/30"), true},  // unmasked inputs
      {P("1.2.3.4/32"), P("1.2.3.5/32"), false},
      {P("2001:db8::/32"), P("2001:db8:1::/48"), true},
      {P("2001:db8::/32"), P("2001:db9::/32"), false},
      {P("::ffff:0.0.0.0/96"), P("1.2.3.4/32"), false},
      {P("1.2.3.0/24"), Prefix(), false},
      {Prefix(), Prefix(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.String() + " " + c.b.String());
    // Asked both ways round, since the answer must not depend on which side holds the shorter
    // prefix.
    EXPECT_EQ(c.a.Overlaps(c.b), c.want);
    EXPECT_EQ(c.b.Overlaps(c.a), c.want);
  }
}

TEST(Prefix, Ordering) {
  std::vector<Prefix> sorted = {
      Prefix(),          P("0.0.0.0/0"),  P("1.2.3.0/24"),   P("1.2.3.4/24"),
      P("1.2.3.4/32"),   P("10.0.0.0/7"), P("10.0.0.0/8"),   P("10.1.0.0/16"),
      P("::/0"),         P("::1/128"),    P("2001:db8::/32"), P("2001:db8::/48"),
  };
  for (size_t i = 0; i < sorted.size(); i++) {
    EXPECT_EQ(sorted[i].Compare(sorted[i]), 0);
    // Goes over all later entries and not just the neighbour, so that an order that is not
    // transitive shows up. The results must be exactly -1 and 1, not just negative and positive.
    for (size_t j = i + 1; j < sorted.size(); j++) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      EXPECT_EQ(sorted[i].Compare(sorted[j]), -1);
      EXPECT_EQ(sorted[j].Compare(sorted[i]), 1);
      EXPECT_TRUE(sorted[i] < sorted[j]);
    }
  }
  std::unordered_set<Prefix> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_EQ(set.count(P("1.2.3.4/24")), 1u);
  EXPECT_EQ(set.count(P("1.2.3.5/24")), 0u);
}

// The port is a decimal number from 0 to 65535. Leading zeros are accepted, so 080 reads as 80 and
// prints without the zero, whereas a prefix length such as 024 is refused.
TEST(AddrPort, Parse) {
  struct Case {
    std::string in;
    std::string want;  // String(), or the error text
    bool ok;
    // Address and port are stated apart from the text, so the parser is measured against
    // AddrPortFrom and not only against its own printing.
    std::string addr;
    uint16_t port;
  };
  // Without brackets ::1:80 is also a complete IPv6 address, so nothing marks where the port
  // begins. That is why brackets are required around IPv6; around IPv4 they are refused.
  std::vector<Case> cases = {
      {"1.2.3.4:80", "1.2.3.4:80", true, "1.2.3.4", 80},
      {"1.2.3.4:0", "1.2.3.4:0", true, "1.2.3.4", 0},
      {"1.2.3.4:65535", "1.2.3.4:65535", true, "1.2.3.4", 65535},
      {"1.2.3.4:080", "1.2.3.4:80", true, "1.2.3.4", 80},
      {"[::1]:80", "[::1]:80", true, "::1", 80},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443", true, "2001:db8::1", 443},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80", true, "fe80::1%eth0", 80},
      {"[::ffff:1.2.3.4]:53", "[::ffff:1.2.3.4]:53", true, "::ffff:1.2.3.4", 53},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")", false, "", 0},
      {"1.2.3.4:-1", R"(invalid port "-1" parsing "1.2.3.4:-1")", false, "", 0},
      {"1.2.3.4:http", R"(invalid port "http" parsing "1.2.3.4:http")", false, "", 0},
      {"1.2.3.4", "not an ip:port", false, "", 0},
      {":80", "no IP", false, "", 0},
      {"1.2.3.4:", "no port", false, "", 0},
      {"[::1:80", "missing ]", false, "", 0},
      {"::1:80",
       R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)", false,
       "", 0},
      {"[1.2.3.4]:80",
       R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)",
       false, "", 0},
      {"1.2.3:80", R"(ParseAddr("1.2.3"): IPv4 address too short)", false, "", 0},
      {"[]:80", R"(ParseAddr(""): unable to parse IP)", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseAddrPort(c.in);
    // The message reads whichever side exists: the value after an unexpected success, the error
    // after an unexpected failure.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->String() : r.err().Message());
    if (!c.ok) {
      EXPECT_EQ(r.err().Message(), c.want);
      AddrPort ap = MustParseAddrPort("1.1.1.1:1");
      EXPECT_TRUE(ap.UnmarshalText(c.in));
      EXPECT_EQ(ap, AddrPort());
      continue;
    }
    EXPECT_EQ(r->String(), c.want);
    EXPECT_EQ(r->MarshalText(), c.want);
    EXPECT_EQ(r->Addr(), A(c.addr));
    EXPECT_EQ(r->Port(), c.port);
    EXPECT_EQ(*r, AddrPortFrom(A(c.addr), c.port));
    AddrPort back;
    EXPECT_FALSE(back.UnmarshalText(c.want));
    EXPECT_EQ(back, *r);
  }
}

// Validity rests on the address alone: the zero Addr with port 80 is invalid, and :: with port 0
// is valid. The invalid pair prints as words but marshals to empty text, in spite of its port.
TEST(AddrPort, ZeroAndOrdering) {
  AddrPort invalid = AddrPortFrom(Addr(), 80);
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.String(), "invalid AddrPort");
  EXPECT_EQ(invalid.MarshalText(), "");
  EXPECT_TRUE(AddrPortFrom(A("::"), 0).IsValid());

  // The address decides before the port, and ports compare as numbers: 80 comes before 443, which
  // text order would reverse. The same address with a zone follows the one without, although its
  // port is lower here.
  std::vector<AddrPort> sorted = {
      AddrPort(),
      MustParseAddrPort("1.2.3.4:80"),
      MustParseAddrPort("1.2.3.4:443"),
      MustParseAddrPort("1.2.3.5:1"),
      MustParseAddrPort("[::1]:1"),
      MustParseAddrPort("[fe80::1]:9"),
      MustParseAddrPort("[fe80::1%eth0]:1"),
  };
  for (size_t i = 0; i < sorted.size(); i++) {
    for (size_t j = i + 1; j < sorted.size(); j++) {
      EXPECT_TRUE(sorted[i] < sorted[j]) << sorted[i].String() << " vs " << sorted[j].String();
      EXPECT_EQ(sorted[j].Compare(sorted[i]), 1);
    }
  }
  // The two fe80::1 entries must both survive, so the zone has a part in equality.
  std::unordered_set<AddrPort> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_EQ(set.count(MustParseAddrPort("[fe80::1%eth0]:1")), 1u);
}

}  // namespace
}  // namespace hollin::netip
