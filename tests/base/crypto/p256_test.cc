/*
 * Checks P-256 keys and ECDSA signatures against published values and against keys generated on
 * the spot. One RFC 6979 key serves as a fixed reference: its uncompressed point feeds the
 * validation and verification tests, and its SEC 1 form must survive parsing and marshalling byte
 * for byte. Signatures are DER when signed or verified, with a conversion to and from the raw
 * 64-byte r || s form.
 */
#include "base/crypto/p256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Hex;
using testing::Text;
using testing::ToHex;

// RFC 6979 appendix A.2.5.
const char RFC6979Point[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The same key as SEC 1 DER, written by Python's cryptography.
const char RFC6979SEC1[] =
    "30770201010420c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721a00a06082a8648ce3d"
    "030107a1440342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8"
    "bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

TEST(P256, ValidatePoint) {
  const std::string good = RFC6979Point;
  const std::string prime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  // Changing the last hex digit from 9 to 8 lowers y by one and leaves x alone. A given x has just
  // two valid y values, y and p - y, so this one cannot fit.
  std::string offCurve = good;
  offCurve.back() = '8';  // y + 1 - 2: no longer satisfies the curve equation
  struct Case {
    const char* what;
    std::string hex;
    bool valid;
  };
  // In hex, the point is 2 digits of prefix, 64 of x and 64 of y. So substr(2) drops the prefix,
  // substr(2, 64) is x alone, substr(66) is y, and substr(0, 128) loses the last byte of y.
  const Case cases[] = {
      {"RFC 6979 key", good, true},
      {"off the curve", offCurve, false},
      {"compressed prefix", "02" + good.substr(2), false},
      {"hybrid prefix", "06" + good.substr(2), false},
      {"compressed form", "02" + good.substr(2, 64), false},
      {"truncated", good.substr(0, 128), false},
      {"x equal to the prime", "04" + prime + good.substr(66), false},
      {"all zero", "04" + std::string(128, '0'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // An Error tests true when something went wrong, so !err means the point was accepted.
    // FromBytes must agree with the validator on each input.
    Error err = P256ValidatePoint(Hex(c.hex));
    EXPECT_EQ(!err, c.valid) << c.what << ": " << err.Message();
    EXPECT_EQ(P256PublicKey::FromBytes(Hex(c.hex)).ok(), c.valid) << c.what;
  }
}

TEST(P256, VerifiesRFC6979Signatures) {
  auto pub = P256PublicKey::FromBytes(Hex(RFC6979Point));
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(ToHex(pub->Bytes()), RFC6979Point);
  struct Case {
    const char* msg;
    const char* r;
    const char* s;
  };
  // DER integers are signed, so a value with its top bit set gains a leading zero byte. Both
  // values of the first signature need it, while in the second r (f1...) does and s (01...) does
  // not. The conversion back must strip that byte to return 32 bytes for each half.
  const Case cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const Case& c : cases) {
    auto raw = testing::HexArray<64>(std::string(c.r) + c.s);
    auto der = ECDSASignatureFromRaw(raw);
    ASSERT_TRUE(der.ok());
    EXPECT_TRUE(pub->Verify(Text(c.msg), *der)) << c.msg;
    EXPECT_FALSE(pub->Verify(Text("other"), *der)) << c.msg;
    auto back = ECDSASignatureToRaw(*der);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, raw);
  }
}

TEST(P256, SEC1RoundTrip) {
  auto k = P256PrivateKey::FromSEC1(Hex(RFC6979SEC1));
  ASSERT_TRUE(k.ok()) << k.err().Message();
  EXPECT_EQ(ToHex(k->PublicBytes()), RFC6979Point);
  auto der = k->MarshalSEC1();
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(ToHex(*der), RFC6979SEC1);

  std::vector<uint8_t> trailing = Hex(RFC6979SEC1);
  trailing.push_back(0);
  // One byte after a complete structure is enough to refuse the key.
  EXPECT_FALSE(P256PrivateKey::FromSEC1(trailing).ok());
  std::vector<uint8_t> cut = Hex(RFC6979SEC1);
  // 40 bytes still hold the whole private scalar, which ends at byte 39, but the outer header (30
  // 77) promises 119 bytes of content.
  cut.resize(40);
  EXPECT_FALSE(P256PrivateKey::FromSEC1(cut).ok());
  // A P-384 key, also SEC 1.
  EXPECT_FALSE(P256PrivateKey::FromSEC1(
                   Hex("3081a402010104300000000000000000000000000000000000000000000000000000000000"
                       "00000000000000000000000000000000003039a00706052b81040022a16403620004e86b99"
                       "5e350e4d312a95a6b7d5d8cdcdb4682f588800a1cd6c972e1dcb2a5ac38d90046951b03ccb"
                       "3b179a89fda88b1b485b9f2c1f44b0dd41ce6e3c3a690bbfaabec1e1ff4aefb2461fdda662"
                       "9becbd43cf74c13d8c1a1625612243f0046148"))
                   .ok());
}

TEST(P256, GenerateSignVerify) {
  auto a = P256PrivateKey::Generate();
  auto b = P256PrivateKey::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->PublicBytes(), b->PublicBytes());
  EXPECT_FALSE(P256ValidatePoint(a->PublicBytes()));

  auto sig = a->Sign(Text("message"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(a->Public().Verify(Text("message"), *sig));
  EXPECT_FALSE(b->Public().Verify(Text("message"), *sig));
  EXPECT_FALSE(a->Public().Verify(Text("messagE"), *sig));
  std::vector<uint8_t> bad = *sig;
  // The last DER byte belongs to s, so the encoding keeps its shape and the refusal has to come
  // from the signature check.
  bad[bad.size() - 1] ^= 1;
  EXPECT_FALSE(a->Public().Verify(Text("message"), bad));

  // The public key rebuilt from its bytes verifies too: what a peer holding only the point does.
  auto pub = P256PublicKey::FromBytes(a->PublicBytes());
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(pub->Verify(Text("message"), *sig));

  // Copies share the key.
  P256PrivateKey copy = *a;
  EXPECT_EQ(copy.PublicBytes(), a->PublicBytes());
}

TEST(P256, RawSignatureConversionRefusesGarbage) {
  // A well-formed signature with r = 1 and s = 1, followed by a stray ff byte.
  EXPECT_FALSE(ECDSASignatureToRaw(Hex("3006020101020101ff")).ok());
  EXPECT_FALSE(ECDSASignatureToRaw(Hex("")).ok());
  // r wider than 32 bytes.
  EXPECT_FALSE(
      ECDSASignatureToRaw(Hex("3027022201" + std::string(64, '1') + "0201" + "01")).ok());
}

}  // namespace
}  // namespace hollin::crypto
