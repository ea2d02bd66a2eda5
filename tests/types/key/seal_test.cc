// Sealing and opening with node keys (NaCl box) and discovery shared keys (secretbox).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "key_test_util.h"
#include "types/key/key.h"

namespace hollin::key {
namespace {

using testing::Seq;
using testing::Text;

// Both sealers behind one shape, so every framing rule is checked for each.
struct Sealer {
  // Shown through SCOPED_TRACE, so a failure inside the shared loops tells which sealer it came
  // from.
  const char* name;
  std::function<Result<Bytes>(std::span<const uint8_t>)> seal;
  std::function<std::optional<Bytes>(std::span<const uint8_t>)> open;
  // Opens with a key that did not take part.
  std::function<std::optional<Bytes>(std::span<const uint8_t>)> openWrongKey;
};

class SealTest : public ::testing::Test {
 protected:
  // A new fixture object is built for each test, so no test sees another's keys. The third key of
  // each kind is the outsider.
  NodePrivate a = NewNode(), b = NewNode(), c = NewNode();
  DiscoPrivate da = NewDisco(), db = NewDisco(), dc = NewDisco();
  // Members are initialized in the order they are declared, so the private keys above must stay
  // ahead of the shared keys derived from them.
  DiscoShared ab = *da.Shared(db.Public());
  DiscoShared ba = *db.Shared(da.Public());
  // Has db in common with the real pair but a different partner, so it must not open what ab
  // sealed.
  DiscoShared cb = *dc.Shared(db.Public());

  // The lambdas capture this, so the returned sealers must not outlive the fixture.
  std::vector<Sealer> Sealers() {
    return {
        {"node box", [this](auto m) { return a.SealTo(b.Public(), m); },
         [this](auto m) { return b.OpenFrom(a.Public(), m); },
         [this](auto m) { return b.OpenFrom(c.Public(), m); }},
        {"disco secretbox", [this](auto m) { return ab.Seal(m); },
         [this](auto m) { return ba.Open(m); }, [this](auto m) { return cb.Open(m); }},
        {"disco secretbox in place",
         [this](auto m) -> Result<Bytes> {
           // In-place sealing gets one buffer laid out by the caller: 24 bytes of nonce, the
           // message, then 16 bytes of room for the tag. A 100-byte message needs 140 bytes.
           Bytes buf(24);
           crypto::RandomBytes(buf);
           buf.insert(buf.end(), m.begin(), m.end());
           buf.resize(buf.size() + 16);
           if (Error err = ab.SealInPlace(buf)) return err;
           return buf;
         },
         [this](auto m) { return ba.Open(m); }, [this](auto m) { return cb.Open(m); }},
    };
  }
};

TEST_F(SealTest, RoundTripsWithFreshNonces) {
  for (const Sealer& s : Sealers()) {
    SCOPED_TRACE(s.name);
    // Zero is included because an empty message still seals to 40 bytes and must open as a present
    // but empty value, unlike a failure.
    for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(1400)}) {
      Bytes msg = Seq(n, 3);
      Result<Bytes> x = s.seal(msg), y = s.seal(msg);
      ASSERT_TRUE(x.ok() && y.ok());
      EXPECT_EQ(x->size(), n + 40) << "24-byte nonce and 16-byte tag";
      EXPECT_NE(*x, *y) << "a fresh nonce each time";
      // The nonces are compared on their own, since two outputs could also differ elsewhere while
      // the nonce was reused.
      EXPECT_NE(Bytes(x->begin(), x->begin() + 24), Bytes(y->begin(), y->begin() + 24));
      std::optional<Bytes> px = s.open(*x), py = s.open(*y);
      ASSERT_TRUE(px.has_value() && py.has_value());
      EXPECT_EQ(*px, msg);
      EXPECT_EQ(*py, msg);
      EXPECT_FALSE(s.openWrongKey(*x).has_value());
    }
  }
}

TEST_F(SealTest, ShortAndTamperedMessagesDoNotOpen) {
  for (const Sealer& s : Sealers()) {
    SCOPED_TRACE(s.name);
    // 11 bytes of text seal to 51: the nonce at 0 to 23, the tag at 24 to 39 and the ciphertext at
    // 40 to 50.
    Result<Bytes> sealed = s.seal(Text("hello, peer"));
    ASSERT_TRUE(sealed.ok());
    EXPECT_FALSE(s.open(Bytes{}).has_value());
    EXPECT_FALSE(s.open(Seq(23)).has_value()) << "shorter than a nonce";
    EXPECT_FALSE(s.open(Bytes(sealed->begin(), sealed->begin() + 24)).has_value())
        << "nonce only";
    // 39 bytes is one below the smallest possible sealed message, which is a nonce and a tag
    // around nothing.
    EXPECT_FALSE(s.open(Bytes(sealed->begin(), sealed->begin() + 39)).has_value())
        << "short of a tag";
    EXPECT_FALSE(s.open(Bytes(sealed->begin(), sealed->end() - 1)).has_value()) << "truncated";
    // One flipped bit anywhere: nonce, tag or ciphertext.
    for (size_t i : {size_t(0), size_t(23), size_t(24), size_t(39), sealed->size() - 1}) {
      // Copied anew for each offset, so exactly one bit differs from the sealed original.
      Bytes t = *sealed;
      t[i] ^= 0x01;
      EXPECT_FALSE(s.open(t).has_value()) << "bit flipped at " << i;
    }
    // The untouched message still opens, so the failures above come from the changes and not from
    // a bad seal.
    EXPECT_TRUE(s.open(*sealed).has_value());
  }
}

TEST_F(SealTest, SharedKeysAgreeAcrossThePair) {
  EXPECT_TRUE(ab.Equal(ba));
  EXPECT_FALSE(ab.Equal(cb));
  EXPECT_FALSE(ab.IsZero());
  // A message sealed by one side opens on the other, both ways.
  std::optional<Bytes> back = ab.Open(*ba.Seal(Text("pong")));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(AsText(*back)), "pong");
}

TEST_F(SealTest, ZeroKeysAreRefused) {
  NodePublic zeroPub;
  NodePrivate zeroPriv;
  // Either half being zero is enough for a refusal: here the recipient's public key, next the
  // sender's private key.
  EXPECT_EQ(a.SealTo(zeroPub, Text("x")).err().Message(), "can't seal with zero keys");
  EXPECT_EQ(zeroPriv.SealTo(b.Public(), Text("x")).err().Message(), "can't seal with zero keys");
  EXPECT_EQ(DiscoShared().Seal(Text("x")).err().Message(), "can't seal with zero key");
  // 41 bytes fit a one-byte message, 24 + 1 + 16, so only the zero key can be the reason for the
  // refusal.
  Bytes room(41);
  EXPECT_EQ(DiscoShared().SealInPlace(room).Message(), "can't seal with zero key");
  // One byte less than the 40 that nonce and tag need, this time with a real key so that the
  // length check is what answers.
  Bytes tooShort(39);
  EXPECT_EQ(ab.SealInPlace(tooShort).Message(), "disco seal: buffer too short");

  Bytes sealed = *a.SealTo(b.Public(), Text("x"));
  Error refused;
  EXPECT_FALSE(b.OpenFrom(zeroPub, sealed, &refused).has_value());
  EXPECT_EQ(refused.Message(), "can't open with zero keys");
  // Cleared between calls, so a message left from the previous one cannot satisfy the next check.
  refused = {};
  EXPECT_FALSE(zeroPriv.OpenFrom(a.Public(), sealed, &refused).has_value());
  EXPECT_EQ(refused.Message(), "can't open with zero keys");
  // The report pointer is optional; without it the caller sees only an empty result.
  EXPECT_FALSE(zeroPriv.OpenFrom(a.Public(), sealed).has_value()) << "no report asked for";

  Bytes dsealed = *ab.Seal(Text("x"));
  refused = {};
  EXPECT_FALSE(DiscoShared().Open(dsealed, &refused).has_value());
  EXPECT_EQ(refused.Message(), "can't open with zero key");

  // A refusal is not confused with an ordinary failure to open.
  refused = {};
  // Both keys are real and only the 10-byte input is bad, so nothing opens and the report stays
  // unset. Callers can thus tell unusable keys from a message that does not open.
  EXPECT_FALSE(b.OpenFrom(a.Public(), Seq(10), &refused).has_value());
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace hollin::key
