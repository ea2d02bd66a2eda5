/*
 * Checks Block512 against a one-shot SHA-256 of the same bytes. The first test feeds random typed
 * writes to the hasher while building the equivalent byte vector by hand; the second walks one
 * hasher through Sum, further writes, Finish and Reset.
 */
#include "util/hashx/block512.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"

namespace hollin::hashx {
namespace {

std::vector<uint8_t> Sha(const std::vector<uint8_t>& b) {
  auto d = crypto::Sha256Sum(b);
  return {d.begin(), d.end()};
}

// Random mixes of integer and byte writes, with sizes chosen to straddle block boundaries, must
// hash exactly like the plain byte stream.
TEST(Block512Test, DigestIsSha256OfThePlainStream) {
  // The fixed seed makes the draws repeat on every run, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(1);
  for (int round = 0; round < 300; round++) {
    Block512 h;
    std::vector<uint8_t> want;
    const int ops = int(rng() % 40);
    for (int i = 0; i < ops; i++) {
      uint64_t v = rng();
      switch (rng() % 5) {
        case 0:
          h.HashUint8(uint8_t(v));
          want.push_back(uint8_t(v));
          break;
        case 1:
          h.HashUint32(uint32_t(v));
          // Integers count as little-endian bytes: 0x01020304 is appended as 04 03 02 01.
          for (int k = 0; k < 4; k++) want.push_back(uint8_t(v >> (8 * k)));
          break;
        case 2:
          h.HashUint64(v);
          for (int k = 0; k < 8; k++) want.push_back(uint8_t(v >> (8 * k)));
          break;
        default: {
          // Includes 0 for empty writes, and lengths one below, at and one above the 64-byte
          // block.
          static const size_t sizes[] = {0, 1, 7, 63, 64, 65, 127, 128, 200, 1000};
          std::vector<uint8_t> b(sizes[rng() % 10]);
          for (auto& x : b) x = uint8_t(rng());
          if (rng() % 2) {
            h.HashBytes(b);
          } else {
            EXPECT_EQ(h.Write(b), b.size());
          }
          want.insert(want.end(), b.begin(), b.end());
        }
      }
    }
    // Sum must append rather than overwrite, so one existing byte plus the 32-byte digest gives
    // 33.
    std::vector<uint8_t> got = {0xaa};
    h.Sum(got);
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1, got.end()), Sha(want)) << "round " << round;
  }
}

TEST(Block512Test, SumContinuesFinishEndsResetRestarts) {
  Block512 h;
  h.HashString("abc");
  std::vector<uint8_t> s1;
  h.Sum(s1);
  EXPECT_EQ(s1, Sha({'a', 'b', 'c'}));
  // Sum left the stream open, so the digest from Finish must cover all of "abcdef".
  h.HashString("def");
  std::array<uint8_t, 32> fin;
  h.Finish(fin);
  EXPECT_EQ(std::vector<uint8_t>(fin.begin(), fin.end()), Sha({'a', 'b', 'c', 'd', 'e', 'f'}));
  h.Reset();
  std::vector<uint8_t> empty;
  h.Sum(empty);
  EXPECT_EQ(empty, Sha({}));
  EXPECT_EQ(Block512::Size(), 32u);
  EXPECT_EQ(Block512::BlockSize(), 64u);
}

}  // namespace
}  // namespace hollin::hashx
