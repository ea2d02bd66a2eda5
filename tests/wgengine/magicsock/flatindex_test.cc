/*
 * Drives flatIndex and std::unordered_map through one seeded run of 20000 random writes, erases
 * and rare clears, and compares size and all keys from 0 to 199 after each step. The closing
 * forEach pass checks that iteration yields as many entries as the map holds, each with the map's
 * value.
 */
#include "wgengine/magicsock/flatindex.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace hollin::magicsock {
namespace {

// Few distinct hashes, so long runs wrap around the table and deletions must shift entries back.
struct clashingHash {
  size_t operator()(int k) const { return size_t(k % 5); }
};

TEST(FlatIndex, RandomAgainstMap) {
  std::mt19937 r(7);
  flatIndex<int, int, clashingHash> idx;
  std::unordered_map<int, int> want;
  for (int step = 0; step < 20000; ++step) {
    const int k = int(r() % 200);
    switch (r() % 3) {
      case 0:
        idx[k] = step;
        want[k] = step;
        break;
      case 1:
        ASSERT_EQ(idx.erase(k), want.erase(k) == 1) << "step " << step;
        break;
      default:
        // Taken in about 1 of 150 steps (1/3 times 1/50), so the table has time to fill between
        // clears.
        if (r() % 50 == 0) {
          idx.clear();
          want.clear();
        }
    }
    ASSERT_EQ(idx.size(), want.size()) << "step " << step;
    for (int q = 0; q < 200; ++q) {
      const int* v = idx.get(q);
      auto it = want.find(q);
      ASSERT_EQ(v != nullptr, it != want.end()) << "step " << step << " key " << q;
      if (v) {
        ASSERT_EQ(*v, it->second);
      }
    }
  }
  size_t seen = 0;
  idx.forEach([&](int k, int v) {
    ++seen;
    EXPECT_EQ(want.at(k), v);
  });
  EXPECT_EQ(seen, want.size());
}

}  // namespace
}  // namespace hollin::magicsock
