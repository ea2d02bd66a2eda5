/*
 * Checks X25519 against the RFC 7748 vectors, the public key derivation, the refusal of low-order
 * points and the clamping of private keys. X25519 writes the shared value into its first argument
 * and returns an Error that tests false on success, hence the ASSERT_FALSE around good calls.
 */
#include "base/crypto/x25519.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::HexArray;
using testing::ToHex;

// The scalars are passed as printed, not clamped: the first begins with a5, whose low three bits
// are 5, so X25519 has to clear such bits itself to reach the expected result.
TEST(X25519, RFC7748Vectors) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* want;
  };
  const Case cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The point has its top bit set, which must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: both directions of the exchange give the same secret.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 32> out;
    ASSERT_FALSE(X25519(out, HexArray<32>(c.scalar), HexArray<32>(c.point))) << c.scalar;
    EXPECT_EQ(ToHex(out), c.want) << c.scalar;
  }
}

// These are the two key pairs of the section 6.1 exchange: each public key here is the point
// paired with the other side's scalar in the test above.
TEST(X25519, BaseMultiplicationGivesRFC7748PublicKeys) {
  struct Case {
    const char* priv;
    const char* pub;
  };
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const Case& c : cases) {
    X25519PrivateKey priv(HexArray<32>(c.priv));
    EXPECT_EQ(ToHex(X25519Base(priv)), c.pub);
  }
}

// Section 5.2's iteration: k, u = X25519(k, u), k, starting from the base point. Catches faults
// that single vectors miss, such as a wrong reduction in rare carries.
TEST(X25519, RFC7748Iterated) {
  // Coordinates are little-endian, so a first byte of 9 with zeros after it is the base point's u
  // = 9.
  std::array<uint8_t, 32> k{9}, u{9}, r;
  for (int i = 1; i <= 1000; i++) {
    ASSERT_FALSE(X25519(r, k, u));
    // u must take the old k before k is overwritten. The result goes to a separate r so that both
    // inputs stay intact during the call.
    u = k;
    k = r;
    // The value after one round tells a plainly broken multiplication from a fault that needs many
    // rounds to appear.
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// The order of these points divides 8 and a clamped scalar is a multiple of 8, so the result is
// zero whatever the private key. A shared secret of that kind would not depend on the key, so the
// call must report an error.
TEST(X25519, RefusesLowOrderPoints) {
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, i.e. 0
  };
  X25519PrivateKey priv = NewX25519PrivateKey();
  for (const char* p : points) {
    std::array<uint8_t, 32> out;
    // A non-zero fill proves that the failing call itself clears the output.
    out.fill(0xaa);
    Error err = X25519(out, priv.span(), HexArray<32>(p));
    EXPECT_TRUE(Is(err, ErrX25519LowOrder())) << p;
    EXPECT_EQ(out, (std::array<uint8_t, 32>{})) << "output not zeroed for " << p;
  }
}

TEST(X25519, NewKeysAreClampedAndAgree) {
  X25519PrivateKey a = NewX25519PrivateKey(), b = NewX25519PrivateKey();
  EXPECT_FALSE(a == b);
  for (const X25519PrivateKey* k : {&a, &b}) {
    // Clamping clears the low three bits of the first byte; in the last byte it clears the top bit
    // and sets the one below, so the two read 01.
    EXPECT_EQ(k->data()[0] & 7, 0);
    EXPECT_EQ(k->data()[31] & 0xc0, 0x40);
  }
  std::array<uint8_t, 32> ab, ba;
  ASSERT_FALSE(X25519(ab, a.span(), X25519Base(b)));
  ASSERT_FALSE(X25519(ba, b.span(), X25519Base(a)));
  EXPECT_EQ(ab, ba);
}

TEST(X25519, ClampMatchesRFC7748Decoding) {
  std::array<uint8_t, 32> s;
  // All ones show the bits that are cleared (ff becomes f8 and 7f); all zeros show the bit that is
  // set (00 becomes 40).
  s.fill(0xff);
  ClampX25519(s);
  EXPECT_EQ(s[0], 0xf8);
  EXPECT_EQ(s[31], 0x7f);
  s.fill(0);
  ClampX25519(s);
  EXPECT_EQ(s[31], 0x40);
}

}  // namespace
}  // namespace hollin::crypto
