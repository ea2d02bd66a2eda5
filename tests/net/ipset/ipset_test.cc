/*
 * Checks the membership function that NewContainsIPFunc builds from a list of prefixes. One test
 * compares it with a plain loop over random prefixes, another pins down IPv4-mapped addresses and
 * the empty list, and the last replays cases printed as JSON lines by a Python script.
 */
#include "net/ipset/ipset.h"

#include "base/json/json.h"
#include "base/record.h"
#include "support/python_cases.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace hollin::ipset {
namespace {

using netip::Addr;
using netip::Prefix;

// Every shape the builder picks (by count and by single addresses against prefixes) answers as
// the plain definition does.
TEST(NewContainsIPFunc, EveryShapeAgreesWithContainment) {
  // The fixed seed makes a failing round repeat exactly.
  std::mt19937 rng(5);
  auto randomAddr = [&](bool v6) {
    std::array<uint8_t, 16> b{};
    // Narrow byte ranges make hits likely: IPv4 addresses come from just 2 * 4 * 4 * 4 = 128
    // values, so probes often equal a listed address.
    b[0] = uint8_t(rng() % 2);
    for (size_t i = 1; i < 16; i++) b[i] = uint8_t(rng() % 4);
    return v6 ? netip::AddrFrom16(b) : netip::AddrFrom4({b[0], b[1], b[2], b[3]});
  };
  for (size_t n : {0, 1, 2, 3, 6, 7, 100}) {
    for (bool singles : {true, false}) {
      for (int round = 0; round < 20; round++) {
        std::vector<Prefix> ps;
        for (size_t i = 0; i < n; i++) {
          Addr a = randomAddr(rng() % 2);
          // The + 1 lets the full length be drawn too: 0 to 32 for IPv4, 0 to 128 for IPv6.
          int bits = singles ? a.BitLen() : int(rng() % (a.BitLen() + 1));
          ps.push_back(*a.Prefix(bits));
        }
        auto f = NewContainsIPFunc(ps);
        for (int probe = 0; probe < 200; probe++) {
          Addr ip = randomAddr(rng() % 2);
          if (probe % 7 == 0) ip = netip::AddrFrom16(ip.As16());  // mapped form of IPv4
          if (probe % 11 == 0 && ip.Is6()) ip = ip.WithZone("eth0");
          bool want = false;
          for (const auto& p : ps) {
            // The reference answer: equality for a single address, Contains for a wider prefix.
            want = want || (p.IsSingleIP() ? p.Addr() == ip : p.Contains(ip));
          }
          ASSERT_EQ(f(ip), want) << n << " " << singles << " " << ip.String();
        }
      }
    }
  }
}

TEST(NewContainsIPFunc, MappedAddressIsNotIPv4) {
  const Prefix one[] = {netip::MustParsePrefix("100.64.0.1/32")};
  auto f = NewContainsIPFunc(one);
  EXPECT_TRUE(f(netip::MustParseAddr("100.64.0.1")));
  EXPECT_FALSE(f(netip::MustParseAddr("::ffff:100.64.0.1")));
  EXPECT_FALSE(NewContainsIPFunc({})(netip::MustParseAddr("100.64.0.1")));
}

}  // namespace
}  // namespace hollin::ipset

namespace hollin::ipset {
namespace {

// One line of the script's output; want[i] is the expected answer for probes[i].
struct ContainsCase {
  std::vector<std::string> prefixes, probes;
  std::vector<int> want;  // 0 or 1
  HOLLIN_RECORD(ContainsCase, "ipset.ContainsCase", HOLLIN_FIELD(prefixes),
                HOLLIN_FIELD(probes), HOLLIN_FIELD(want))
};

TEST(NewContainsIPFunc, AgreesWithPythonIPAddress) {
  bool ok = false;
  auto lines = testsupport::PythonLines("tests/net/ipset/ipaddress_cases.py", &ok);
  ASSERT_TRUE(ok);
  // Guards against a script that prints little or nothing, which would let the loop below pass
  // without checking anything.
  ASSERT_GT(lines.size(), 40u);
  for (const auto& line : lines) {
    ContainsCase c;
    ASSERT_FALSE(json::Unmarshal(line, c)) << line;
    std::vector<netip::Prefix> ps;
    for (const auto& p : c.prefixes) ps.push_back(netip::MustParsePrefix(p));
    auto f = NewContainsIPFunc(ps);
    // Must hold before the loop, which indexes want by positions in probes.
    ASSERT_EQ(c.probes.size(), c.want.size());
    for (size_t i = 0; i < c.probes.size(); i++) {
      EXPECT_EQ(f(netip::MustParseAddr(c.probes[i])), c.want[i] != 0)
          << c.probes[i] << " in " << c.prefixes.size() << " prefixes";
    }
  }
}

}  // namespace
}  // namespace hollin::ipset
