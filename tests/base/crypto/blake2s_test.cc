#include "base/crypto/blake2s.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Hex;
using testing::Seq;
using testing::Text;
using testing::ToHex;

struct Case {
  const char* what;
  std::vector<uint8_t> data;
  std::vector<uint8_t> key;
  size_t size;
  const char* want;
};

std::vector<Case> Cases() {
  return {
      // RFC 7693 appendix B.
      {"abc", {'a', 'b', 'c'}, {}, 32,
       "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      // The reference implementation's keyed known answers (key 00..1f).
      {"keyed empty", {}, Seq(32), 32,
       "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {"keyed 00", Seq(1), Seq(32), 32,
       "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {"keyed 0001", Seq(2), Seq(32), 32,
       "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
      {"keyed 00..fe", Seq(255), Seq(32), 32,
       "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
      // Computed with Python's hashlib: short digests and keys, as MAC1 and cookies use them.
      {"keyed 128 abc", {'a', 'b', 'c'}, Seq(32), 16, "61ba5f165c194692e09d12520cc4c74a"},
      {"keyed 128 of 116 bytes", Seq(116), Seq(32), 16, "072e94ffbfc684bd8ab2a1b9dade2fd5"},
      {"one byte digest", {}, {}, 1, "a1"},
      {"one byte key, 20 byte digest", Seq(200), {'k'}, 20,
       "be7fa4e2da15594f3ed0a6d4ac6800d18f4e710e"},
  };
}

TEST(Blake2s, KnownAnswers) {
  for (const Case& c : Cases()) {
    std::vector<uint8_t> out(c.size);
    Blake2sSum(out, c.data, c.key);
    EXPECT_EQ(ToHex(out), c.want) << c.what;
  }
}

// Every way of splitting the input gives the one-shot digest: block boundaries at 64 bytes and
// libb2's buffering of the last block are where incremental hashing goes wrong.
TEST(Blake2s, IncrementalMatchesOneShot) {
  for (const Case& c : Cases()) {
    for (size_t split = 0; split <= c.data.size(); split++) {
      Blake2s h(c.size, c.key);
      h.Update(std::span(c.data).first(split)).Update(std::span(c.data).subspan(split));
      std::vector<uint8_t> out(c.size);
      h.Final(out);
      ASSERT_EQ(ToHex(out), c.want) << c.what << " split at " << split;
    }
  }
  std::vector<uint8_t> big = Seq(1000);
  Blake2s h;
  for (size_t i = 0; i < big.size(); i += 7) {
    h.Update(std::span(big).subspan(i, std::min<size_t>(7, big.size() - i)));
  }
  std::array<uint8_t, 32> out;
  h.Final(out);
  EXPECT_EQ(out, Blake2s256(big));
}

// RFC 7693 appendix E: a digest over digests of every size (16, 20, 28, 32), keyed and unkeyed,
// of inputs of 0 to 1024 bytes.
TEST(Blake2s, RFC7693SelfTest) {
  auto seq = [](size_t len, uint32_t seed) {
    std::vector<uint8_t> out(len);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < len; i++) {
      uint32_t t = a + b;
      a = b;
      b = t;
      out[i] = uint8_t(t >> 24);
    }
    return out;
  };
  Blake2s grand;
  for (size_t outlen : {16, 20, 28, 32}) {
    for (size_t inlen : {0, 3, 64, 65, 255, 1024}) {
      std::vector<uint8_t> in = seq(inlen, uint32_t(inlen)), md(outlen);
      Blake2sSum(md, in);
      grand.Update(md);
      Blake2sSum(md, in, seq(outlen, uint32_t(outlen)));
      grand.Update(md);
    }
  }
  std::array<uint8_t, 32> out;
  grand.Final(out);
  EXPECT_EQ(ToHex(out), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, CopyForksTheState) {
  Blake2s a;
  a.Update(Text("prefix "));
  Blake2s b = a;
  a.Update(Text("one"));
  b.Update(Text("two"));
  std::array<uint8_t, 32> da, db;
  a.Final(da);
  b.Final(db);
  EXPECT_EQ(da, Blake2s256(Text("prefix one")));
  EXPECT_EQ(db, Blake2s256(Text("prefix two")));
}

TEST(Blake2s, NewRefusesBadSizes) {
  const std::vector<uint8_t> key33(33);
  EXPECT_FALSE(Blake2s::New(0).ok());
  EXPECT_FALSE(Blake2s::New(33).ok());
  EXPECT_FALSE(Blake2s::New(32, key33).ok());
  ASSERT_TRUE(Blake2s::New(16, Seq(32)).ok());
  EXPECT_EQ(Blake2s::New(16, Seq(32))->size(), 16u);
}

}  // namespace
}  // namespace hollin::crypto
