#include "base/jitter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

namespace hollin {
namespace {

// Threads seed their own state: two threads, and the same thread drawing twice, never repeat a
// sequence (a fixed or shared seed would make every node's jitter march in step).
TEST(JitterRand, ThreadsDrawDifferentSequences) {
  auto draw = [] {
    std::vector<uint64_t> v;
    JitterRand r;
    for (int i = 0; i < 4; i++) v.push_back(r());
    return v;
  };
  std::vector<uint64_t> a, b;
  std::thread ta([&] { a = draw(); });
  std::thread tb([&] { b = draw(); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
  const std::vector<uint64_t> c = draw(), d = draw();
  EXPECT_NE(c, d);
}

// Used through the standard distributions: every value of small and wide ranges is reachable
// and none falls outside.
TEST(JitterRand, FeedsUniformDistributions) {
  struct Case {
    int64_t lo, hi;
  } cases[] = {{0, 0}, {0, 1}, {-3, 12}, {1000, 1063}};
  JitterRand r;
  for (const auto& c : cases) {
    std::uniform_int_distribution<int64_t> dist(c.lo, c.hi);
    std::set<int64_t> seen;
    for (int i = 0; i < 20000; i++) {
      const int64_t v = dist(r);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), size_t(c.hi - c.lo + 1)) << c.lo << ".." << c.hi;
  }
  // The high bits carry randomness too (a shift-based unit draw uses only them).
  uint64_t orHigh = 0, andHigh = ~uint64_t(0);
  for (int i = 0; i < 64; i++) {
    const uint64_t v = r() >> 32;
    orHigh |= v;
    andHigh &= v;
  }
  EXPECT_EQ(orHigh, 0xffffffffull);
  EXPECT_EQ(andHigh, 0u);
}

}  // namespace
}  // namespace hollin
