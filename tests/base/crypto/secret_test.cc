/*
 * Exercises the fixed-size secret holder, the constant-time comparisons and the random source. The
 * secret tests cover comparison, independent copies and wiping on destruction, while the random
 * tests check ranges and variety, as exact outputs cannot be predicted.
 */
#include "base/crypto/secret.h"

#include <gtest/gtest.h>

#include <new>
#include <set>

#include "base/crypto/random.h"
#include "test_util.h"

namespace hollin::crypto {
namespace {

TEST(Secret, EqualityAndZero) {
  std::array<uint8_t, 16> bytes{};
  Secret<16> zero;
  EXPECT_TRUE(zero.IsZero());
  // Only the last byte is set, so a zero check that stops early would miss it.
  bytes[15] = 1;
  Secret<16> one(bytes);
  EXPECT_FALSE(one.IsZero());
  EXPECT_FALSE(one == zero);
  Secret<16> copy = one;
  EXPECT_TRUE(copy == one);
  copy.mutableSpan()[0] ^= 0x80;
  EXPECT_FALSE(copy == one);
}

TEST(Secret, WipedWhenDestroyed) {
  // The object lives in a buffer that outlasts it, so its bytes can be inspected after the
  // explicit destructor call.
  alignas(Secret<32>) unsigned char storage[sizeof(Secret<32>)];
  std::array<uint8_t, 32> bytes;
  bytes.fill(0xa5);
  auto* s = new (storage) Secret<32>(bytes);
  ASSERT_EQ(s->data()[0], 0xa5);
  s->~Secret<32>();
  for (unsigned char c : storage) ASSERT_EQ(c, 0);
}

TEST(ConstantTime, Helpers) {
  const std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  EXPECT_FALSE(ConstantTimeEqual(a, d));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_TRUE(ConstantTimeIsZero(std::vector<uint8_t>(5)));
  EXPECT_FALSE(ConstantTimeIsZero(c));
}

TEST(Random, FillsAndVaries) {
  std::array<uint8_t, 64> x{}, y{};
  RandomBytes(x);
  RandomBytes(y);
  EXPECT_NE(x, y);
  EXPECT_NE(x, (std::array<uint8_t, 64>{}));
  std::set<uint64_t> seen;
  for (int i = 0; i < 100; i++) seen.insert(RandomUint64());
  EXPECT_GT(seen.size(), 95u);
  for (int i = 0; i < 1000; i++) ASSERT_LT(RandomUniform(334), 334u);
  EXPECT_EQ(RandomUniform(1), 0u);
  // A bound of zero has no valid result below it; zero is returned.
  EXPECT_EQ(RandomUniform(0), 0u);
}

}  // namespace
}  // namespace hollin::crypto
