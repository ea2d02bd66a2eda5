#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/ed25519_permissive.h"
#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Hex;
using testing::HexArray;
using testing::Text;
using testing::ToHex;

struct Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector RFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

// The three rule sets under test, for tables that expect a verdict from each.
struct Verifier {
  const char* name;
  bool (*verify)(std::span<const uint8_t, 32>, std::span<const uint8_t>,
                 std::span<const uint8_t, 64>);
};
bool PermissiveOnly(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t, 64> sig) {
  return detail::Ed25519VerifyPermissive(pub, msg, sig, false);
}
bool PermissiveOnlyCofactored(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg,
                              std::span<const uint8_t, 64> sig) {
  return detail::Ed25519VerifyPermissive(pub, msg, sig, true);
}
// The public verifiers put libsodium in front of our own arithmetic; the last two run that
// arithmetic alone, so honest signatures exercise it too.
const Verifier Verifiers[] = {
    {"RFC 8032", Ed25519Verify},
    {"ZIP 215", Ed25519VerifyZIP215},
    {"strict", Ed25519VerifyStrict},
    {"permissive arithmetic, cofactorless", PermissiveOnly},
    {"permissive arithmetic, cofactored", PermissiveOnlyCofactored},
};

TEST(Ed25519, RFC8032Vectors) {
  for (const Vector& v : RFC8032) {
    Ed25519PrivateKey priv = Ed25519FromSeed(HexArray<32>(v.seed));
    // The 64-byte form is seed then public key.
    EXPECT_EQ(ToHex(priv.span()), std::string(v.seed) + v.pub);
    EXPECT_EQ(ToHex(Ed25519Public(priv)), v.pub);
    Ed25519Signature sig = Ed25519Sign(priv, Hex(v.msg));
    EXPECT_EQ(ToHex(sig), v.sig) << v.seed;
    for (const Verifier& ver : Verifiers) {
      EXPECT_TRUE(ver.verify(HexArray<32>(v.pub), Hex(v.msg), HexArray<64>(v.sig)))
          << ver.name << ": " << v.seed;
    }
  }
}

TEST(Ed25519, AllRulesRefuse) {
  const Vector& v = RFC8032[2];
  const auto pub = HexArray<32>(v.pub);
  const auto sig = HexArray<64>(v.sig);
  const std::vector<uint8_t> msg = Hex(v.msg);
  struct Case {
    const char* what;
    std::array<uint8_t, 32> pub;
    std::vector<uint8_t> msg;
    std::array<uint8_t, 64> sig;
  };
  auto flip = [](auto a, size_t i, uint8_t bit) {
    a[i] ^= bit;
    return a;
  };
  // S + L: the same scalar modulo the group order, but not the canonical encoding.
  auto sPlusL = sig;
  {
    const auto l = HexArray<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
      unsigned t = sPlusL[32 + i] + l[i] + carry;
      sPlusL[32 + i] = uint8_t(t);
      carry = t >> 8;
    }
  }
  const Case cases[] = {
      {"other message", pub, Hex("af83"), sig},
      {"empty message", pub, {}, sig},
      {"flipped R", pub, msg, flip(sig, 0, 1)},
      {"flipped S", pub, msg, flip(sig, 40, 1)},
      {"top bit of S", pub, msg, flip(sig, 63, 0x80)},
      {"non-canonical S", pub, msg, sPlusL},
      {"other key", HexArray<32>(RFC8032[0].pub), msg, sig},
      {"flipped key", flip(pub, 5, 4), msg, sig},
      // No curve point has y = 2.
      {"key off the curve",
       HexArray<32>("0200000000000000000000000000000000000000000000000000000000000000"), msg, sig},
  };
  for (const Case& c : cases) {
    for (const Verifier& ver : Verifiers) {
      EXPECT_FALSE(ver.verify(c.pub, c.msg, c.sig)) << ver.name << ": " << c.what;
    }
  }
}

// Random keys and messages: every rule set accepts honest signatures and refuses a changed bit.
// This drives the point arithmetic of the permissive verifiers through many values.
TEST(Ed25519, RandomSignaturesAgree) {
  for (int i = 0; i < 64; i++) {
    Ed25519PrivateKey priv = NewEd25519PrivateKey();
    std::vector<uint8_t> msg(size_t(i) * 3);
    for (size_t j = 0; j < msg.size(); j++) msg[j] = uint8_t(i * 31 + j);
    Ed25519Signature sig = Ed25519Sign(priv, msg);
    Ed25519Signature bad = sig;
    bad[size_t(i) % 64] ^= uint8_t(1 << (i % 8));
    for (const Verifier& ver : Verifiers) {
      ASSERT_TRUE(ver.verify(Ed25519Public(priv), msg, sig)) << ver.name << " #" << i;
      ASSERT_FALSE(ver.verify(Ed25519Public(priv), msg, bad)) << ver.name << " #" << i;
    }
  }
}

// Crafted signatures on small-order points and non-canonical encodings, where the rule sets part
// ways. S is zero throughout, so [S]B is the identity and only the small-order parts remain.
TEST(Ed25519, EdgeCasesSplitTheRules) {
  const char* identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const char* identityNonCanonical = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const char* identityNegZero = "0100000000000000000000000000000000000000000000000000000000000080";
  const char* order2 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const std::string zero(64, '0');
  struct Case {
    const char* what;
    const char* pub;
    std::string r;
    std::string msg;
    bool rfc8032, zip215, strict;
  };
  const Case cases[] = {
      // With A the identity, R = identity and S = 0 verify for any message.
      {"identity key", identity, identity, "any", true, true, false},
      {"identity key, y = p + 1", identityNonCanonical, identity, "any", true, true, false},
      {"identity key, negative zero x", identityNegZero, identity, "any", true, true, false},
      // A non-canonical R only passes where R is decoded rather than compared.
      {"R with y = p + 1", identity, identityNonCanonical, "any", false, true, false},
      // A of order 2: [k]A is the identity for even k and A for odd k; the cofactored check
      // ignores that part either way. These two messages give an odd and an even k.
      {"order-2 key, odd k", order2, identity, "even or odd 0", false, true, false},
      {"order-2 key, even k", order2, identity, "even or odd 2", true, true, false},
  };
  for (const Case& c : cases) {
    auto sig = HexArray<64>(c.r + zero);
    auto pub = HexArray<32>(c.pub);
    EXPECT_EQ(Ed25519Verify(pub, Text(c.msg), sig), c.rfc8032) << c.what;
    EXPECT_EQ(Ed25519VerifyZIP215(pub, Text(c.msg), sig), c.zip215) << c.what;
    EXPECT_EQ(Ed25519VerifyStrict(pub, Text(c.msg), sig), c.strict) << c.what;
  }
}

// ZIP 215's own test set: every combination of the 8 small-order points and the 6 non-canonical
// encodings of small-order points, as A and as R, with S = 0, must verify.
TEST(Ed25519, ZIP215SmallOrderCombinations) {
  const char* encodings[] = {
      // canonical
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      // non-canonical: sign bit on x = 0, and y = p, p + 1 with either sign bit
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  const std::string zero(64, '0');
  const std::vector<uint8_t> msg = Hex("5a49503231350a");
  for (const char* a : encodings) {
    for (const char* r : encodings) {
      auto sig = HexArray<64>(std::string(r) + zero);
      EXPECT_TRUE(Ed25519VerifyZIP215(HexArray<32>(a), msg, sig)) << "A " << a << " R " << r;
      EXPECT_FALSE(Ed25519VerifyStrict(HexArray<32>(a), msg, sig)) << "A " << a << " R " << r;
    }
  }
}

TEST(Ed25519, NewKeysSignAndVerify) {
  Ed25519PrivateKey a = NewEd25519PrivateKey(), b = NewEd25519PrivateKey();
  EXPECT_FALSE(a == b);
  const std::vector<uint8_t> msg(32, 0x42);
  EXPECT_TRUE(Ed25519Verify(Ed25519Public(a), msg, Ed25519Sign(a, msg)));
  EXPECT_FALSE(Ed25519Verify(Ed25519Public(b), msg, Ed25519Sign(a, msg)));
  // A private key whose public half was replaced signs for neither key.
  Ed25519PrivateKey mixed = a;
  for (int i = 0; i < 32; i++) mixed.data()[32 + i] = b.data()[32 + i];
  EXPECT_FALSE(Ed25519Verify(Ed25519Public(a), msg, Ed25519Sign(mixed, msg)));
  EXPECT_FALSE(Ed25519Verify(Ed25519Public(b), msg, Ed25519Sign(mixed, msg)));
  // The public half is derived from the seed, so rebuilding from the seed gives the same key.
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; i++) seed[i] = a.data()[i];
  EXPECT_TRUE(Ed25519FromSeed(seed) == a);
}

}  // namespace
}  // namespace hollin::crypto
