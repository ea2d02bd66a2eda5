#include "base/netip/prefix_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace hollin::netip {
namespace {

// The value of the longest prefix containing ip, the later one among equals, by scanning.
int BruteForce(const std::vector<std::pair<Prefix, int>>& es, Addr ip) {
  int best = -1, bestBits = -1;
  for (const auto& [p, v] : es) {
    if (p.Masked().Contains(ip) && p.Bits() >= bestBits) {
      best = v;
      bestBits = p.Bits();
    }
  }
  return best;
}

Addr RandomAddr(std::mt19937& rng, bool v6, Addr near) {
  auto b = near.As16();
  // Mutate a few trailing bytes so probes land inside and around the prefixes.
  for (int i = 15; i >= 16 - int(rng() % 17); i--) b[size_t(i)] = uint8_t(rng());
  Addr a = AddrFrom16(b);
  return v6 ? a : a.Unmap().Is4() ? a.Unmap() : AddrFrom4({uint8_t(rng()), 0, 0, 1});
}

TEST(PrefixTable, AgreesWithBruteForce) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; round++) {
    std::vector<std::pair<Prefix, int>> es;
    // Now and then enough prefixes for an index several levels deep.
    const int n = 1 + int(rng() % (round % 10 == 0 ? 800 : 40));
    for (int i = 0; i < n; i++) {
      const bool v6 = rng() % 2;
      std::array<uint8_t, 16> b{};
      // Few distinct leading bytes so prefixes overlap and nest.
      b[0] = uint8_t(rng() % 3);
      b[1] = uint8_t(rng() % 3);
      for (size_t j = 2; j < 16; j++) b[j] = uint8_t(rng());
      Addr a = v6 ? AddrFrom16(b) : AddrFrom4({b[0], b[1], b[2], b[3]});
      const int bits = int(rng() % (a.BitLen() + 1));
      // Host bits left in place on purpose: the table ignores them.
      es.push_back({PrefixFrom(a, rng() % 8 == 0 ? 0 : bits), i});
      if (rng() % 10 == 0) es.push_back({es.back().first, i + 1000});  // a duplicate
    }
    PrefixTable<int> t(es);
    std::vector<Prefix> ps;
    for (auto& e : es) ps.push_back(e.first);
    PrefixSet set(ps);
    for (int probe = 0; probe < 300; probe++) {
      const auto& near = es[rng() % es.size()].first.Addr();
      Addr ip = RandomAddr(rng, near.Is6(), near.Is6() ? near : AddrFrom16(near.As16()));
      const int want = BruteForce(es, ip);
      const int* got = t.Lookup(ip);
      ASSERT_EQ(got ? *got : -1, want) << ip.String();
      ASSERT_EQ(set.Contains(ip), want >= 0) << ip.String();
    }
  }
}

TEST(PrefixTable, EdgesAndFamilies) {
  PrefixTable<std::string> t({{MustParsePrefix("0.0.0.0/0"), "all4"},
                              {MustParsePrefix("255.255.255.255/32"), "last"},
                              {MustParsePrefix("fe80::/10"), "ll"},
                              {MustParsePrefix("::ffff:10.0.0.0/104"), "mapped"}});
  EXPECT_EQ(*t.Lookup(MustParseAddr("1.2.3.4")), "all4");
  EXPECT_EQ(*t.Lookup(MustParseAddr("255.255.255.255")), "last");
  EXPECT_EQ(*t.Lookup(MustParseAddr("255.255.255.254")), "all4");
  EXPECT_EQ(*t.Lookup(MustParseAddr("::ffff:10.1.2.3")), "mapped");
  EXPECT_EQ(t.Lookup(MustParseAddr("::ffff:11.1.2.3")), nullptr);
  EXPECT_EQ(*t.Lookup(MustParseAddr("fe80::1")), "ll");
  EXPECT_EQ(t.Lookup(MustParseAddr("fe80::1%eth0")), nullptr);
  EXPECT_EQ(t.Lookup(Addr()), nullptr);
  PrefixSet empty;
  EXPECT_FALSE(empty.Contains(MustParseAddr("1.2.3.4")));
}

}  // namespace
}  // namespace hollin::netip
