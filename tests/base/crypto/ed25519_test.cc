#include "base/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Hex;
using testing::HexArray;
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

TEST(Ed25519, RFC8032Vectors) {
  for (const Vector& v : RFC8032) {
    Ed25519PrivateKey priv = Ed25519FromSeed(HexArray<32>(v.seed));
    // The 64-byte form is seed then public key.
    EXPECT_EQ(ToHex(priv.span()), std::string(v.seed) + v.pub);
    EXPECT_EQ(ToHex(Ed25519Public(priv)), v.pub);
    Ed25519Signature sig = Ed25519Sign(priv, Hex(v.msg));
    EXPECT_EQ(ToHex(sig), v.sig) << v.seed;
    EXPECT_TRUE(Ed25519Verify(HexArray<32>(v.pub), Hex(v.msg), HexArray<64>(v.sig))) << v.seed;
  }
}

TEST(Ed25519, VerifyRefuses) {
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
      {"non-canonical S", pub, msg, sPlusL},
      {"other key", HexArray<32>(RFC8032[0].pub), msg, sig},
      {"flipped key", flip(pub, 5, 4), msg, sig},
      // The identity as public key would accept many forgeries.
      {"small-order key", HexArray<32>("0100000000000000000000000000000000000000000000000000000000000000"),
       msg, sig},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Ed25519Verify(c.pub, c.msg, c.sig)) << c.what;
  }
}

TEST(Ed25519, NewKeysSignAndVerify) {
  Ed25519PrivateKey a = NewEd25519PrivateKey(), b = NewEd25519PrivateKey();
  EXPECT_FALSE(a == b);
  const std::vector<uint8_t> msg(32, 0x42);
  EXPECT_TRUE(Ed25519Verify(Ed25519Public(a), msg, Ed25519Sign(a, msg)));
  EXPECT_FALSE(Ed25519Verify(Ed25519Public(b), msg, Ed25519Sign(a, msg)));
  // The public half is derived from the seed, so rebuilding from the seed gives the same key.
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; i++) seed[i] = a.data()[i];
  EXPECT_TRUE(Ed25519FromSeed(seed) == a);
}

}  // namespace
}  // namespace hollin::crypto
