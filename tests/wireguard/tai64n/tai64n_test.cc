/*
 * Checks how a time becomes a 12-byte big-endian stamp, and that stamps compare in time order once
 * the clock leaves a slot of 2^24 ns.
 */
#include "wireguard/tai64n/tai64n.h"

#include <gtest/gtest.h>

namespace hollin::tai64n {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

TEST(Tai64n, BytesOfAFixedTime) {
  // 2^62 + 10 + 1700000000 seconds; 123456789 ns with the low 24 bits cleared (0x07000000).
  Timestamp t = Timestamp::Stamp(Time::Unix(1700000000, 123456789));
  EXPECT_EQ(Hex(t.bytes()), "400000006553f10a07000000");
  EXPECT_EQ(t.String(), Time::Unix(1700000000, 0x07000000).String());
}

TEST(Tai64n, OrderAndGranularity) {
  FakeClock clock(Time::Unix(1700000000, 0));
  Timestamp a = Now(clock);
  // A slot lasts 16,777,216 ns and the clock starts on a slot's edge, so 16 ms stays inside it and
  // 17 ms is in the next.
  clock.Advance(milliseconds(16));
  EXPECT_EQ(Now(clock), a) << "within one 2^24 ns slot";
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(Now(clock).After(a));
  EXPECT_TRUE(Timestamp::Stamp(Time::Unix(1700000001, 0)).After(Now(clock)));
  EXPECT_TRUE(Now(clock).After(Timestamp()));
}

}  // namespace
}  // namespace hollin::tai64n
