/*
 * Checks HMAC and HKDF over SHA-256 and BLAKE2s against known answers, then the Noise variant that
 * writes one to three 32-byte outputs. The layers build on each other: HKDF extracts a
 * pseudorandom key with HMAC and expands it with further HMAC calls, so a failure in the HMAC
 * tests will usually show in the HKDF tests too. Where an operation has several entry points,
 * one-shot, incremental or split into steps, they are held to the same expected bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/hkdf.h"
#include "base/crypto/hmac.h"
#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Hex;
using testing::Seq;
using testing::Text;
using testing::ToHex;

// Gives each table entry its own copy of the text. A literal converts to string_view without its
// terminating zero, so that byte is not hashed.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HmacSha256, RFC4231) {
  struct Case {
    const char* name;
    std::vector<uint8_t> key, data;
    const char* want;  // test 5 is truncated to 128 bits
  };
  const Case cases[] = {
      {"1", std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Seq(25, 1), std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", std::vector<uint8_t>(131, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::vector<uint8_t>(131, 0xaa),
       Bytes("This is a test using a larger than block-size key and a larger than block-size data. "
             "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 32> out;
    HmacSha256(out, c.key, c.data);
    // The comparison covers only as many hex digits as the table holds: 32 digits, or 16 bytes,
    // for test 5 and the full 64 for the others.
    EXPECT_EQ(ToHex(out).substr(0, std::string(c.want).size()), c.want) << "test " << c.name;
  }
}

// No published vectors exist for HMAC-BLAKE2s; these come from Python's hmac over hashlib's
// blake2s (block size 64), an independent implementation of the same construction.
TEST(HmacBlake2s, MatchesPythonHmac) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* want;
  };
  // The block size of 64 decides how a key is used: keys of 0 and 20 bytes are padded with zeros,
  // one of 64 fits exactly, and one of 131 is hashed first.
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "65a8b7c5cc9136d424e82c37e2707e74e913c0655b99c75f40edf387453a3260"},
      {std::vector<uint8_t>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "d23d79394f53d536a096e6514447eeaabb05ded01be32c1937da6a8f7103bc4e"},
      {{}, {}, "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
      {Seq(64), Bytes("exactly one block of key"),
       "46b3ef5a0205ee5cd6f010fcd146a5b76e16e2172d4da3d55e3e134c7178afa1"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 32> out;
    HmacBlake2s(out, c.key, c.data);
    EXPECT_EQ(ToHex(out), c.want) << "key of " << c.key.size() << " bytes";

    // Fed in pieces, as HMAC2-style callers do.
    HmacBlake2sHasher h(c.key);
    // One byte per call makes the hasher join its input across calls. For the empty message the
    // loop body does not run, so Final has to work without any Update.
    for (uint8_t b : c.data) h.Update(std::span(&b, 1));
    h.Final(out);
    EXPECT_EQ(ToHex(out), c.want) << "incremental, key of " << c.key.size() << " bytes";
  }
}

TEST(HkdfSha256, RFC5869) {
  struct Case {
    const char* name;
    // The table lists ikm before salt, as the RFC does, while the HKDF functions take salt first.
    // Entries are filled by position, and both fields have the same type, so a swap would still
    // compile.
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  };
  // The lengths make expansion cut its last 32-byte block: 42 is one block plus 10 bytes, and 82
  // is two blocks plus 18. Test 3 covers empty salt and info.
  const Case cases[] = {
      {"1", std::vector<uint8_t>(22, 0x0b), Seq(13), Seq(10, 0xf0), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", Seq(80), Seq(80, 0x60), Seq(80, 0xb0), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3", std::vector<uint8_t>(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto prk = HkdfExtract<Sha256>(c.salt, c.ikm);
    EXPECT_EQ(ToHex(prk.span()), c.prk) << "test " << c.name;
    std::vector<uint8_t> okm(c.length);
    // Extract and expand are run separately first, so a mismatch can be placed in one step or the
    // other before the combined call is tried.
    ASSERT_FALSE(HkdfExpand<Sha256>(okm, prk.span(), c.info));
    EXPECT_EQ(ToHex(okm), c.okm) << "test " << c.name;
    ASSERT_FALSE(Hkdf<Sha256>(okm, c.salt, c.ikm, c.info));
    EXPECT_EQ(ToHex(okm), c.okm) << "test " << c.name << " in one call";
  }
}

TEST(Hkdf, LengthLimit) {
  auto prk = HkdfExtract<Sha256>({}, Text("ikm"));
  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in
  // all, is the most it can produce. One byte more would need block 256.
  std::vector<uint8_t> ok(255 * 32), tooLong(255 * 32 + 1);
  EXPECT_FALSE(HkdfExpand<Sha256>(ok, prk.span(), {}));
  EXPECT_TRUE(Is(HkdfExpand<Sha256>(tooLong, prk.span(), {}), ErrHkdfTooLong()));
  EXPECT_TRUE(Is(HkdfExpand<Blake2s>(tooLong, prk.span(), {}), ErrHkdfTooLong()));
}

// Reference values from Python's cryptography HKDF over BLAKE2s-256.
TEST(HkdfBlake2s, MatchesPythonHkdf) {
  std::vector<uint8_t> okm(42);
  // Salt, input key and info are those of RFC 5869 test 1, so only the hash differs from that
  // case.
  ASSERT_FALSE(Hkdf<Blake2s>(okm, Seq(13), std::vector<uint8_t>(22, 0x0b), Seq(10, 0xf0)));
  EXPECT_EQ(ToHex(okm),
            "1472c31f2ff768c71b19f8803683ee3b13c1a5fb3ea59c0c3bf0d44a4a40dcd4329d9cd85bbe35a1b3e7");
}

// Noise's HKDF is RFC 5869 with HMAC-BLAKE2s and empty info; the outputs are the first blocks.
TEST(NoiseHkdf, OutputsAndAliasing) {
  struct Case {
    std::vector<uint8_t> ikm;
    const char* want;  // three outputs
  };
  const Case cases[] = {
      {std::vector<uint8_t>(32, 0x11),
       "cd98dac39492cacaa22a04f5a6ffbf042fdd64223cf7521689beee8098ecfe1b92415df3040c0dc1476eefff2b9"
       "79c6e5be29ff1caaf7633cb19a6414456480abc18236613204cddf493a81d17cf57b22c24f266722a461547291"
       "517df2259af"},
      {{},
       "7a38c34bf2b8738d7374ca77c44ecb309a11d2b2528304fa86052c365e7226241a17621f346abdc520746a9fb64"
       "d8eb03231d674fc15687537b0780fd9c060fd4eaf02809ac4b930ef63479de62275f1c55656e61f78a3cc653c1"
       "8a2223d6c5f"},
  };
  const std::vector<uint8_t> ck = Seq(32);
  for (const Case& c : cases) {
    // Holds 192 hex digits, 64 per output. Asking for fewer outputs must not change the earlier
    // ones, so the one-output and two-output calls are compared with prefixes of the same string.
    const std::string want = c.want;
    std::array<uint8_t, 32> a, b, d;
    NoiseHkdf(a, ck, c.ikm);
    EXPECT_EQ(ToHex(a), want.substr(0, 64));
    NoiseHkdf(a, b, ck, c.ikm);
    EXPECT_EQ(ToHex(a) + ToHex(b), want.substr(0, 128));
    NoiseHkdf(a, b, d, ck, c.ikm);
    EXPECT_EQ(ToHex(a) + ToHex(b) + ToHex(d), want);

    // The chaining key updated in place, the way handshakes call it.
    std::array<uint8_t, 32> chain;
    // A copy is needed because the next call overwrites its chaining key, while ck serves the
    // remaining cases.
    std::copy(ck.begin(), ck.end(), chain.begin());
    // chain is both the first output and the salt. This works only if the extract step has
    // finished reading the salt before the first output is written; the result must equal that of
    // the two-output call with separate buffers.
    NoiseHkdf(chain, b, chain, c.ikm);
    EXPECT_EQ(ToHex(chain) + ToHex(b), want.substr(0, 128));
  }
}

}  // namespace
}  // namespace hollin::crypto
