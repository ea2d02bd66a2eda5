/*
 * Checks SHA-256 against published digests, both in one call and fed in pieces, and checks that a
 * hash in progress can be copied. Streaming must give the same digest wherever the input is cut.
 */
#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::Text;
using testing::ToHex;

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Sha256Sum(Text(c.in))), c.want) << c.in;
    // The 56-byte input is cut at 0, 5, ... 55. With its padding it needs 65 bytes, so it spills
    // into a second block.
    for (size_t split = 0; split <= c.in.size(); split += 5) {
      Sha256 h;
      h.Update(Text(c.in).first(split)).Update(Text(c.in).subspan(split));
      std::array<uint8_t, 32> out;
      h.Final(out);
      EXPECT_EQ(ToHex(out), c.want) << c.in << " split at " << split;
    }
  }
}

TEST(Sha256, CopyForksTheState) {
  Sha256 a;
  a.Update(Text("ab"));
  // The copy must carry on from "ab" without disturbing the original, which still finishes as
  // "ab".
  Sha256 b = a;
  b.Update(Text("c"));
  std::array<uint8_t, 32> da, db;
  a.Final(da);
  b.Final(db);
  EXPECT_EQ(da, Sha256Sum(Text("ab")));
  EXPECT_EQ(ToHex(db), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace hollin::crypto
