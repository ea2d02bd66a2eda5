/*
 * Tests Compare() with one table, running each pair both ways round so that swapping the arguments
 * must flip the sign. Digit runs compare as numbers and the text between them by its bytes.
 */
#include "util/cmpver/cmpver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::cmpver {
namespace {

TEST(CompareTest, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  // A missing number counts as 0, so "a" equals "a0". Yet "1.2" sorts before "1.2.0", because the
  // second dot is text that the shorter version lacks.
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.10", "1.2.9", 1},
      {"1.02", "1.2", 0},
      {"1.2", "1.2.0", -1},
      {"1.2", "1.2a", -1},
      {"1.2-beta", "1.2", 1},
      {"a", "a0", 0},
      {"Va", "va", -1},
      {"", "", 0},
      {"", "0", 0},
      {"", "a", -1},
      {"1.9", "1.10", -1},
      {"v1.104.4", "v1.104.4", 0},
      {"1.104.4-t2c8f1e7a3", "1.104.4", 1},
      {"1.2.3-beta4", "1.2.3-beta10", -1},
      {"1.2.3-beta", "1.2.3-alpha", 1},
      {"20.04", "18.10", 1},
      {"1.44.0", "1.44", 1},
      {"1.2\u00e9", "1.2e", 1},  // U+00E9 is a non-digit, compared by its bytes
      {"1\u00e92", "1\u00e93", -1},
      // Digit runs longer than 64 bits still compare as numbers.
      {"1.99999999999999999999", "1.100000000000000000000", -1},
      {"1.000000000000000000000000018446744073709551616", "1.18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace hollin::cmpver
