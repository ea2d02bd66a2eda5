/*
 * Checks Argon2i from three sides: a published vector, the effect of changing one input at a time,
 * and the refusal of bad parameters. The function fills a tag whose size the caller picks and
 * returns an Error that tests true on failure, so ASSERT_FALSE around a call means it succeeded.
 */
#include "base/crypto/argon2.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::ToHex;

// RFC 9106 section 5.2: Argon2i with a secret and associated data.
TEST(Argon2i, RFC9106Vector) {
  const std::vector<uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  std::vector<uint8_t> tag(32);
  // Argon2 needs at least 8 KiB per lane, so 32 KiB is the least that four lanes allow.
  Argon2Params p{.timeCost = 3, .memoryKiB = 32, .parallelism = 4};
  ASSERT_FALSE(Argon2i(tag, password, salt, p, secret, ad));
  EXPECT_EQ(ToHex(tag), "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8");
}

TEST(Argon2i, EveryInputMatters) {
  const std::vector<uint8_t> password(10, 'p'), salt(16, 's');
  const Argon2Params base{.timeCost = 1, .memoryKiB = 64, .parallelism = 2};
  std::vector<uint8_t> ref(32);
  ASSERT_FALSE(Argon2i(ref, password, salt, base));
  struct Case {
    const char* what;
    std::vector<uint8_t> password, salt, secret;
    Argon2Params params;
  };
  const Case cases[] = {
      {"password", std::vector<uint8_t>(10, 'q'), salt, {}, base},
      {"salt", password, std::vector<uint8_t>(16, 't'), {}, base},
      {"secret", password, salt, {1}, base},
      {"time", password, salt, {}, {.timeCost = 2, .memoryKiB = 64, .parallelism = 2}},
      {"memory", password, salt, {}, {.timeCost = 1, .memoryKiB = 128, .parallelism = 2}},
      {"parallelism", password, salt, {}, {.timeCost = 1, .memoryKiB = 64, .parallelism = 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(32);
    // Success is asserted first, because a failed call could leave out at its initial zeros, which
    // would differ from ref and pass the check below.
    ASSERT_FALSE(Argon2i(out, c.password, c.salt, c.params, c.secret)) << c.what;
    EXPECT_NE(out, ref) << c.what << " did not change the output";
  }
}

TEST(Argon2i, RefusesInvalidParameters) {
  const std::vector<uint8_t> password(8, 'p'), salt(16, 's'), shortSalt(7, 's');
  std::vector<uint8_t> out(32), tiny(3);
  const Argon2Params ok{.timeCost = 1, .memoryKiB = 64, .parallelism = 1};
  EXPECT_TRUE(Argon2i(out, password, shortSalt, ok));
  EXPECT_TRUE(Argon2i(tiny, password, salt, ok));
  EXPECT_TRUE(Argon2i(out, password, salt, {.timeCost = 0, .memoryKiB = 64, .parallelism = 1}));
  EXPECT_TRUE(Argon2i(out, password, salt, {.timeCost = 1, .memoryKiB = 64, .parallelism = 0}));
  // One lane needs 8 KiB, so 4 KiB is too little. This Error is kept so that its message prefix
  // can be checked as well.
  Error err = Argon2i(out, password, salt, {.timeCost = 1, .memoryKiB = 4, .parallelism = 1});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("argon2: "), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace hollin::crypto
