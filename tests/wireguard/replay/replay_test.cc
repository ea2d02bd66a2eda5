#include "wireguard/replay/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace hollin::replay {
namespace {

constexpr uint64_t RejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

TEST(Replay, Cases) {
  Filter f;
  struct Step {
    uint64_t counter;
    bool want;
  };
  const Step steps[] = {
      {0, true}, {1, true}, {2, true}, {1, false}, {0, false}, {10000, true},
      {1871, false},  // 8,129 behind: too old
      {1872, true}, {1872, false}, {9999, true}, {10000, false},
      {RejectAfterMessages, false}, {RejectAfterMessages - 1, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(f.ValidateCounter(s.counter, RejectAfterMessages), s.want) << s.counter;
  }
}

TEST(Replay, LargeJumpClearsEverything) {
  Filter f;
  for (uint64_t c = 0; c < 8192; c++) ASSERT_TRUE(f.ValidateCounter(c, RejectAfterMessages));
  // 8192 * 2 is a whole ring further on: each block is the same slot again, now cleared.
  const uint64_t far = 8192 * 2 + 100;
  ASSERT_TRUE(f.ValidateCounter(far, RejectAfterMessages));
  for (uint64_t c = far - Filter::WindowSize; c < far; c++) {
    ASSERT_TRUE(f.ValidateCounter(c, RejectAfterMessages)) << c;
  }
}

TEST(Replay, ResetForgets) {
  Filter f;
  ASSERT_TRUE(f.ValidateCounter(5, 100));
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(5, 100));
}

// The window as sets and arithmetic, to check the ring against.
struct Reference {
  std::set<uint64_t> seen;
  uint64_t last = 0;
  bool Validate(uint64_t c, uint64_t limit) {
    if (c >= limit) return false;
    if (c <= last && last - c > Filter::WindowSize) return false;
    if (!seen.insert(c).second) return false;
    last = std::max(last, c);
    return true;
  }
};

TEST(Replay, MatchesBruteForceReference) {
  std::mt19937_64 rng(22);
  for (int round = 0; round < 200; round++) {
    Filter f;
    Reference ref;
    const uint64_t limit = round % 4 == 0 ? 20000 : RejectAfterMessages;
    uint64_t at = 0;
    for (int i = 0; i < 2000; i++) {
      const int kind = int(rng() % 10);
      uint64_t c;
      if (kind < 4) {
        c = at + rng() % 70;  // mostly forward
      } else if (kind < 7) {
        c = at - std::min<uint64_t>(at, rng() % 8200);  // around the window's edge
      } else if (kind < 8) {
        c = at + rng() % 20000;  // jumps, some beyond the whole ring
      } else if (kind < 9) {
        c = limit - 1 - rng() % 3;  // at the limit
        if (round % 4 != 0) c = at + 1;
      } else {
        c = at;  // exact repeats
      }
      at = std::max(at, c);
      ASSERT_EQ(f.ValidateCounter(c, limit), ref.Validate(c, limit))
          << "round " << round << " step " << i << " counter " << c;
    }
  }
}

}  // namespace
}  // namespace hollin::replay
