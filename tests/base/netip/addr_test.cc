/*
 * Checks the behaviour of IP address values: parsing, formatting, zones, classification, stepping,
 * prefixes and ordering. Most tests loop over a table of rows and build the address from text with
 * MustParseAddr or ParseAddr, so a parser fault can show up in tests that are about something
 * else. Rows that use an empty string stand for the zero value, which is neither IPv4 nor IPv6.
 * Zone names live in a table shared by the whole process. The thread test and the limit test both
 * add to it, and the limit test does so in a child process so that the parent's table stays
 * usable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/netip/netip.h"

namespace hollin::netip {
namespace {

// Runs each input through the parser and then through three ways of producing text, which must
// agree. The canonical text must also parse back to an equal value. Input spelling is not kept:
// "FD7A:115C:00A1::" comes out as "fd7a:115c:a1::", lower case and without leading zeros.
TEST(Addr, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string want;  // String()
    int bitLen;
    bool is4In6;
    std::string zone;
  };
  std::vector<Case> cases = {
      {"0.0.0.0", "0.0.0.0", 32, false, ""},
      {"192.168.140.255", "192.168.140.255", 32, false, ""},
      {"::", "::", 128, false, ""},
      {"::1", "::1", 128, false, ""},
      {"0:0:0:0:0:0:0:0", "::", 128, false, ""},
      {"1:0:0:0:0:0:0:0", "1::", 128, false, ""},
      {"0:0:0:0:0:0:0:1", "::1", 128, false, ""},
      {"fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", "fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", 128,
       false, ""},
      {"FD7A:115C:00A1::", "fd7a:115c:a1::", 128, false, ""},
      // The first of two equally long zero runs is compressed.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128, false, ""},
      // The longest run wins even when it comes later.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128, false, ""},
      // A single zero group is never compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128, false, ""},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128, false, ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128, false, ""},
      {"::1.2.3.4", "::102:304", 128, false, ""},
      {"::ffff:192.168.140.255", "::ffff:192.168.140.255", 128, true, ""},
      {"::ffff:c0a8:8cff", "::ffff:192.168.140.255", 128, true, ""},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304", 128, false, ""},
      {"fe80::1%eth0", "fe80::1%eth0", 128, false, "eth0"},
      {"fe80::1%eth%0", "fe80::1%eth%0", 128, false, "eth%0"},
      {"::%lo", "::%lo", 128, false, "lo"},
      {"::ffff:1.2.3.4%eth1", "::ffff:1.2.3.4%eth1", 128, true, "eth1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseAddr(c.in);
    // The fatal form is needed, since the checks below read the value through r and there is none
    // after a failed parse.
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->String(), c.want);
    EXPECT_EQ(r->BitLen(), c.bitLen);
    EXPECT_EQ(r->Is4(), c.bitLen == 32);
    EXPECT_EQ(r->Is6(), c.bitLen == 128);
    EXPECT_EQ(r->Is4In6(), c.is4In6);
    EXPECT_EQ(r->Zone(), c.zone);
    EXPECT_EQ(r->MarshalText(), c.want);
    // Starting from a non-empty string shows that AppendTo keeps what is already there instead of
    // overwriting it.
    std::string appended = "x";
    r->AppendTo(appended);
    EXPECT_EQ(appended, "x" + c.want);
    // The canonical text reads back as the same value.
    auto again = ParseAddr(c.want);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);
  }
}

// Pins the full error text, since callers see it as written. Where a message ends in (at "..."),
// the quoted part is the tail of the input at the point of failure: "1..2.3" reports ".2.3",
// because the first field was read and the second is empty.
TEST(Addr, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
      {"01.1.1.1", R"(ParseAddr("01.1.1.1"): IPv4 field has octet with leading zero)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"fe80::1%0123456789abcdef", R"(ParseAddr("fe80::1%0123456789abcdef"): IPv6 zone too long)"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {":1",
       R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:",
       R"(ParseAddr("1:2:3:4:5:6:7:"): colon must be followed by more characters (at ":"))"},
      {"fe80:1?", R"(ParseAddr("fe80:1?"): unexpected character, want colon (at "?"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"::ffff:1.2.3.04", R"(ParseAddr("::ffff:1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("::1:2:3:4:5:6:7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.in);
    // The streamed r->String() is evaluated only when the assertion fails, which is when the parse
    // succeeded and a value exists.
    ASSERT_FALSE(r.ok()) << c.in << " parsed as " << r->String();
    EXPECT_EQ(r.err().Message(), c.want);
    // Starts from a valid address so that the IsValid check below can tell a reset from a value
    // that was never set.
    Addr a = MustParseAddr("1.2.3.4");
    // UnmarshalText gives a result that tests true on failure. Empty text is a success that yields
    // the zero value, as ZeroValue checks, so the empty row is swapped for "x" to keep this a
    // failing read.
    EXPECT_TRUE(a.UnmarshalText(c.in.empty() ? "x" : c.in));
    EXPECT_FALSE(a.IsValid()) << "a failed read leaves the zero value";
  }
}

// The zero value has two text forms: String gives "invalid IP" for people to read, while
// MarshalText gives an empty string, which UnmarshalText turns back into the zero value.
// Operations on it stay at zero rather than failing.
TEST(Addr, ZeroValue) {
  Addr z;
  EXPECT_FALSE(z.IsValid());
  EXPECT_EQ(z.BitLen(), 0);
  EXPECT_EQ(z.String(), "invalid IP");
  EXPECT_EQ(z.StringExpanded(), "invalid IP");
  EXPECT_EQ(z.MarshalText(), "");
  EXPECT_TRUE(z.AsSlice().empty());
  EXPECT_EQ(z.WithZone("eth0"), z);
  EXPECT_FALSE(z.Next().IsValid());
  EXPECT_FALSE(z.Prev().IsValid());

  // Begins with a real address, so the comparison below proves that reading empty text clears the
  // old value.
  Addr a = MustParseAddr("::1");
  EXPECT_FALSE(a.UnmarshalText(""));
  EXPECT_EQ(a, Addr());
}

TEST(Addr, StringExpanded) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"fe80::abc%eth0", "fe80:0000:0000:0000:0000:0000:0000:0abc%eth0"},
      {"::ffff:1.2.3.4", "0000:0000:0000:0000:0000:ffff:0102:0304"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MustParseAddr(in).StringExpanded(), want) << in;
}

TEST(Addr, FamiliesAndBytes) {
  Addr v4 = AddrFrom4({1, 2, 3, 4});
  // Ten zero bytes, then 0xff 0xff, then the four IPv4 bytes: the layout of ::ffff:1.2.3.4.
  std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  Addr v4in6 = AddrFrom16(mapped);

  EXPECT_EQ(v4, MustParseAddr("1.2.3.4"));
  EXPECT_EQ(v4.As16(), mapped);
  EXPECT_EQ(v4.AsSlice(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(v4in6.Is4In6());
  EXPECT_NE(v4in6, v4) << "IPv4 and its mapped form are different addresses";
  EXPECT_EQ(v4in6.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4in6.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(v4in6.AsSlice().size(), 16u);
  EXPECT_EQ(MustParseAddr("::ffff:1.2.3.4%eth0").Unmap(), v4) << "unmapping drops the zone";

  // The slice length picks the family: 4 bytes make IPv4 and 16 make IPv6. Sixteen mapped bytes
  // stay IPv6 and aren't unmapped. Three bytes give false together with the zero value.
  auto [s4, ok4] = AddrFromSlice(std::vector<uint8_t>{10, 0, 0, 1});
  EXPECT_TRUE(ok4);
  EXPECT_EQ(s4, MustParseAddr("10.0.0.1"));
  auto [s16, ok16] = AddrFromSlice(mapped);
  EXPECT_TRUE(ok16);
  EXPECT_EQ(s16, v4in6);
  auto [bad, okBad] = AddrFromSlice(std::vector<uint8_t>{1, 2, 3});
  EXPECT_FALSE(okBad);
  EXPECT_FALSE(bad.IsValid());

  EXPECT_EQ(IPv6Loopback(), MustParseAddr("::1"));
  EXPECT_EQ(IPv6LinkLocalAllNodes(), MustParseAddr("ff02::1"));
  EXPECT_EQ(IPv6LinkLocalAllRouters(), MustParseAddr("ff02::2"));
  EXPECT_NE(IPv4Unspecified(), IPv6Unspecified());
}

// Each statement runs in a child process that has to die, and its error output is matched against
// the pattern. As4 accepts IPv4 and mapped addresses, but ::1 is neither.
TEST(AddrDeathTest, ProgrammingErrors) {
  EXPECT_DEATH(MustParseAddr("1.2.3"), "IPv4 address too short");
  EXPECT_DEATH(MustParseAddr("::1").As4(), "As4 called on IPv6 address");
}

// The zone is part of an address's identity: fe80::1 and fe80::1%eth0 are unequal, and so are two
// different zones. An empty name removes the zone.
TEST(Addr, Zones) {
  Addr plain = MustParseAddr("fe80::1");
  Addr zoned = plain.WithZone("eth0");
  EXPECT_EQ(zoned, MustParseAddr("fe80::1%eth0"));
  EXPECT_NE(zoned, plain);
  EXPECT_NE(zoned, plain.WithZone("eth1"));
  EXPECT_EQ(zoned.WithZone(""), plain);
  EXPECT_EQ(zoned.Zone(), "eth0");
  EXPECT_EQ(MustParseAddr("1.2.3.4").WithZone("eth0").Zone(), "") << "IPv4 takes no zone";
  // Two equal addresses built by different routes, WithZone and parsing, must hash alike or hashed
  // containers would miss one of them.
  EXPECT_EQ(zoned.Hash(), MustParseAddr("fe80::1%eth0").Hash());
}

TEST(Addr, ZonesFromManyThreads) {
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock. The main thread reads them only after
  // joining all the threads.
  std::vector<int> failures(4);
  for (int t = 0; t < 4; t++) {
    // The index t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; i++) {
        // Threads share half of their names so that lookups race with insertions.
        std::string zone = "z" + std::to_string(i % 2 ? i : i * 10 + t);
        auto a = ParseAddr("fe80::1%" + zone);
        if (!a.ok() || a->Zone() != zone || a->String() != "fe80::1%" + zone) failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Zones from outside text cannot fill the process's table: past its share, parsing refuses the
// address, and the zones the system names itself still work. In a child process, since the table
// lives as long as the process.
TEST(Addr, ParsedZonesAreBounded) {
  EXPECT_EXIT(
      {
        EXPECT_TRUE(ParseAddr("fe80::1%" + std::string(15, 'z')).ok());
        int refused = 0;
        for (int i = 0; i < 3000; i++) {
          auto a = ParseAddr("fe80::1%p" + std::to_string(i));
          if (!a.ok()) {
            refused++;
            if (a.err().Message() != R"(ParseAddr("fe80::1%p)" + std::to_string(i) +
                                          R"("): too many distinct IPv6 zones)") {
              std::_Exit(2);
            }
          }
        }
        if (refused < 900 || refused >= 3000) std::_Exit(3);
        // A zone already known still parses; interface names still intern.
        if (!ParseAddr("fe80::1%p1").ok()) std::_Exit(4);
        for (int i = 0; i < 1000; i++) {
          if (MustParseAddr("fe80::1").WithZone("if" + std::to_string(i)).Zone() != "if" + std::to_string(i)) {
            std::_Exit(5);
          }
        }
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Addr, Predicates) {
  struct Case {
    std::string in;  // "" for the zero value
    bool loopback, multicast, priv, llUnicast, llMulticast, ifMulticast, global, unspecified;
  };
  std::vector<Case> cases = {
      {"", false, false, false, false, false, false, false, false},
      {"0.0.0.0", false, false, false, false, false, false, false, true},
      {"::", false, false, false, false, false, false, false, true},
      {"127.0.0.1", true, false, false, false, false, false, false, false},
      {"127.255.0.1", true, false, false, false, false, false, false, false},
      {"::1", true, false, false, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false, false, false},
      {"224.0.0.1", false, true, false, false, true, false, false, false},
      {"239.0.0.1", false, true, false, false, false, false, false, false},
      {"ff02::1", false, true, false, false, true, false, false, false},
      {"ff01::1", false, true, false, false, false, true, false, false},
      {"ff05::2", false, true, false, false, false, false, false, false},
      {"169.254.1.1", false, false, false, true, false, false, false, false},
      {"fe80::1", false, false, false, true, false, false, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false, false, false},
      {"febf::1", false, false, false, true, false, false, false, false},
      {"fec0::1", false, false, false, false, false, false, true, false},
      {"10.1.2.3", false, false, true, false, false, false, true, false},
      {"172.16.0.1", false, false, true, false, false, false, true, false},
      {"172.31.255.255", false, false, true, false, false, false, true, false},
      {"172.32.0.1", false, false, false, false, false, false, true, false},
      {"192.168.1.1", false, false, true, false, false, false, true, false},
      {"192.169.1.1", false, false, false, false, false, false, true, false},
      {"::ffff:10.0.0.1", false, false, true, false, false, false, true, false},
      {"fc00::1", false, false, true, false, false, false, true, false},
      {"fd7a:115c:a1e0::1", false, false, true, false, false, false, true, false},
      {"fe00::1", false, false, false, false, false, false, true, false},
      {"8.8.8.8", false, false, false, false, false, false, true, false},
      {"100.64.0.1", false, false, false, false, false, false, true, false},
      {"2001:db8::1", false, false, false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = c.in.empty() ? Addr() : MustParseAddr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.llUnicast);
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.llMulticast);
    EXPECT_EQ(a.IsInterfaceLocalMulticast(), c.ifMulticast);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
  }
}

TEST(Addr, NextPrev) {
  struct Case {
    std::string in, next, prev;  // "" for the zero value
  };
  std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.5", "1.2.3.3"},
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"255.255.255.255", "", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"::", "::1", ""},
      {"::ffff", "::1:0", "::fffe"},
      {"::1:0", "::1:1", "::ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
      // A mapped address is IPv6: it steps past the IPv4 space instead of wrapping.
      {"::ffff:255.255.255.255", "::1:0:0:0", "::ffff:255.255.255.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = MustParseAddr(c.in);
    EXPECT_EQ(a.Next(), c.next.empty() ? Addr() : MustParseAddr(c.next));
    EXPECT_EQ(a.Prev(), c.prev.empty() ? Addr() : MustParseAddr(c.prev));
  }
}

// Host bits are cleared and the zone is dropped: 2001:db8::ff cut to 124 bits keeps the top half
// of its last byte and gives f0. Lengths for a mapped address count from the start of all 128
// bits, so 24 leaves only zeros and yields ::/24, while 120 keeps the first three IPv4 bytes.
TEST(Addr, PrefixOfLength) {
  struct Case {
    std::string in;  // "" for the zero value
    int bits;
    std::string want;  // the prefix text, or the error text
    // Whether the call succeeds, which isn't the same as getting a valid prefix: the zero address
    // succeeds and returns a prefix that prints as "invalid Prefix".
    bool ok;
  };
  std::vector<Case> cases = {
      {"1.2.3.4", 24, "1.2.3.0/24", true},
      {"1.2.3.4", 0, "0.0.0.0/0", true},
      {"1.2.3.4", 32, "1.2.3.4/32", true},
      {"1.2.3.4", 33, "prefix length 33 too large for IPv4", false},
      {"1.2.3.4", -1, "negative Prefix bits", false},
      {"fe80::1:2%eth0", 64, "fe80::/64", true},
      {"2001:db8::ff", 124, "2001:db8::f0/124", true},
      {"::ffff:1.2.3.4", 120, "::ffff:1.2.3.0/120", true},
      {"::ffff:1.2.3.4", 24, "::/24", true},
      {"2001:db8::1", 129, "prefix length 129 too large for IPv6", false},
      {"", 8, "invalid Prefix", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + "/" + std::to_string(c.bits));
    Addr a = c.in.empty() ? Addr() : MustParseAddr(c.in);
    auto p = a.Prefix(c.bits);
    ASSERT_EQ(p.ok(), c.ok);
    EXPECT_EQ(p.ok() ? p->String() : p.err().Message(), c.want);
  }
}

// Every element is ordered before every later one.
TEST(Addr, Ordering) {
  std::vector<Addr> sorted = {
      Addr(),
      MustParseAddr("0.0.0.0"),
      MustParseAddr("1.2.3.4"),
      MustParseAddr("1.2.3.5"),
      MustParseAddr("255.255.255.255"),
      MustParseAddr("::"),
      MustParseAddr("::1"),
      MustParseAddr("::ffff:0.0.0.0"),
      MustParseAddr("fe80::1"),
      MustParseAddr("fe80::1%a"),
      MustParseAddr("fe80::1%b"),
      MustParseAddr("fe80::2"),
      MustParseAddr("ff02::1"),
  };
  // Checks every pair in both directions, not just neighbours, so an ordering that isn't
  // transitive would be caught. Compare must return exactly -1, 0 or 1.
  for (size_t i = 0; i < sorted.size(); i++) {
    EXPECT_EQ(sorted[i].Compare(sorted[i]), 0);
    for (size_t j = i + 1; j < sorted.size(); j++) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      EXPECT_EQ(sorted[i].Compare(sorted[j]), -1);
      EXPECT_EQ(sorted[j].Compare(sorted[i]), 1);
      EXPECT_TRUE(sorted[i] < sorted[j]);
      EXPECT_TRUE(sorted[i].Less(sorted[j]));
      EXPECT_NE(sorted[i], sorted[j]);
    }
  }
  // Starts in reverse order, so the sort has to move elements to pass.
  std::vector<Addr> shuffled(sorted.rbegin(), sorted.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);

  // All elements are distinct, so the set must keep every one, including the three forms of
  // fe80::1 that differ only by zone.
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_EQ(set.count(MustParseAddr("fe80::1%b")), 1u);
  EXPECT_EQ(set.count(MustParseAddr("fe80::1%c")), 0u);
}

}  // namespace
}  // namespace hollin::netip
