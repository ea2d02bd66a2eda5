#include "util/rands/rands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace hollin::rands {
namespace {

TEST(IntNTest, KnownValues) {
  // Computed independently from the generator's definition (128-bit PCG, DXSM output).
  struct Case {
    uint64_t seed;
    int64_t n;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {0, 10, 2},
      {1, 10, 9},
      {42, 7, 4},
      {123456789, 1000, 223},
      {UINT64_MAX, 3, 1},
      {5, 16, 10},  // a power of two: the output masked
      {99, 1, 0},
      {7, (int64_t(1) << 62) + 5, 4427446930136057204},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntN(c.seed, c.n), c.want) << c.seed << " " << c.n;
  }
}

TEST(IntNTest, DependsOnlyOnSeedAndN) {
  for (uint64_t seed = 0; seed < 200; seed++) {
    int64_t v = IntN(seed, 37);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 37);
    EXPECT_EQ(IntN(seed, 37), v);
  }
  // Different seeds do pick different values.
  std::set<int64_t> seen;
  for (uint64_t seed = 0; seed < 200; seed++) seen.insert(IntN(seed, 37));
  EXPECT_GT(seen.size(), 30u);
}

TEST(HexStringTest, LengthAndAlphabet) {
  for (int n : {0, 1, 5, 16, 33}) {
    std::string s = HexString(n);
    EXPECT_EQ(s.size(), size_t(n));
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_NE(HexString(16), HexString(16));
}

}  // namespace
}  // namespace hollin::rands
