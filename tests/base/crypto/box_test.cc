/*
 * Exercises authenticated encryption at two levels: boxes keyed by one side's X25519 private key
 * and the other's public key, and secretboxes keyed directly by 32 bytes. Keys are random, so the
 * expectations are relations between calls rather than fixed ciphertexts. Sealed data is a 16-byte
 * tag followed by ciphertext as long as the message.
 */
#include "base/crypto/box.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto/random.h"
#include "base/crypto/secretbox.h"
#include "base/crypto/x25519.h"
#include "test_util.h"

namespace hollin::crypto {
namespace {

using testing::HexArray;
using testing::Seq;
using testing::Text;

struct KeyPair {
  // Members are initialised in declaration order and pub is computed from priv, so priv has to
  // stay first.
  X25519PrivateKey priv = NewX25519PrivateKey();
  X25519PublicKey pub = X25519Base(priv);
};

std::array<uint8_t, 24> RandomNonce() {
  std::array<uint8_t, 24> n;
  RandomBytes(n);
  return n;
}

TEST(Box, SealOpenBetweenTwoKeyPairs) {
  KeyPair alice, bob, eve;
  const auto nonce = RandomNonce();
  const std::vector<uint8_t> msg = Seq(200, 1);
  std::vector<uint8_t> box(msg.size() + BoxOverhead);
  EXPECT_EQ(BoxSeal(box, msg, nonce, bob.pub, alice.priv.span()).size(), box.size());

  std::vector<uint8_t> out(msg.size());
  auto opened = BoxOpen(out, box, nonce, alice.pub, bob.priv.span());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(out, msg);

  // Only the intended pair opens it.
  EXPECT_TRUE(Is(BoxOpen(out, box, nonce, alice.pub, eve.priv.span()).err(), ErrBoxOpen()));
  // Right receiver, wrong claimed sender: the shared key differs, so the tag check fails. A
  // successful open therefore also ties the box to the sender's key.
  EXPECT_TRUE(Is(BoxOpen(out, box, nonce, eve.pub, bob.priv.span()).err(), ErrBoxOpen()));
}

TEST(Box, PrecomputedKeyMatchesAndIsSymmetric) {
  KeyPair alice, bob;
  BoxSharedKey ab = BoxBeforeNM(bob.pub, alice.priv.span());
  BoxSharedKey ba = BoxBeforeNM(alice.pub, bob.priv.span());
  EXPECT_TRUE(ab == ba);
  EXPECT_FALSE(ab.IsZero());

  const auto nonce = RandomNonce();
  const std::vector<uint8_t> msg = Seq(33, 5);
  std::vector<uint8_t> direct(msg.size() + 16), pre(msg.size() + 16);
  BoxSeal(direct, msg, nonce, bob.pub, alice.priv.span());
  SealAfterPrecomputation(pre, msg, nonce, ab);
  // Sealing is deterministic for a given key, nonce and message, so the two paths can be compared
  // byte for byte only because they share the nonce.
  EXPECT_EQ(direct, pre);

  std::vector<uint8_t> out(msg.size());
  ASSERT_TRUE(OpenAfterPrecomputation(out, direct, nonce, ba).ok());
  EXPECT_EQ(out, msg);
}

// A low-order peer key is accepted, as NaCl does, and yields the one key of an all-zero X25519
// output whatever the private key.
TEST(Box, LowOrderPeerKeyGivesTheZeroSecretKey) {
  KeyPair a, b;
  const auto zero = HexArray<32>("0000000000000000000000000000000000000000000000000000000000000000");
  const auto order8 =
      HexArray<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  // Clamping makes X25519 scalars multiples of 8, which cancels a point whose order divides 8. Two
  // unrelated private keys show that they have no influence.
  BoxSharedKey k1 = BoxBeforeNM(zero, a.priv.span());
  BoxSharedKey k2 = BoxBeforeNM(order8, b.priv.span());
  EXPECT_TRUE(k1 == k2);
  EXPECT_FALSE(k1 == BoxBeforeNM(b.pub, a.priv.span()));
}

TEST(Secretbox, TamperingFails) {
  std::array<uint8_t, 32> key;
  RandomBytes(key);
  const auto nonce = RandomNonce();
  const std::vector<uint8_t> msg = Seq(64, 0);
  std::vector<uint8_t> sealed(msg.size() + SecretboxOverhead);
  SecretboxSeal(sealed, msg, nonce, key);

  struct Case {
    const char* what;
    std::function<void(std::array<uint8_t, 32>&, std::array<uint8_t, 24>&, std::vector<uint8_t>&)>
        change;
  };
  const Case cases[] = {
      {"tag byte", [](auto&, auto&, auto& b) { b[0] ^= 1; }},
      {"ciphertext byte", [](auto&, auto&, auto& b) { b[20] ^= 0x10; }},
      {"last byte", [](auto&, auto&, auto& b) { b.back() ^= 1; }},
      {"truncated", [](auto&, auto&, auto& b) { b.pop_back(); }},
      {"only part of a tag", [](auto&, auto&, auto& b) { b.resize(10); }},
      {"empty", [](auto&, auto&, auto& b) { b.clear(); }},
      {"wrong key", [](auto& k, auto&, auto&) { k[0] ^= 1; }},
      {"wrong nonce", [](auto&, auto& n, auto&) { n[23] ^= 1; }},
  };
  for (const Case& c : cases) {
    auto k = key;
    auto n = nonce;
    auto b = sealed;
    c.change(k, n, b);
    // Sized for the plaintext: 80 sealed bytes give 64, the truncated 79 give 63. Boxes shorter
    // than a tag get 0, since the unsigned subtraction would wrap. The 0x55 fill exposes any write
    // made before authentication fails.
    std::vector<uint8_t> out(b.size() >= 16 ? b.size() - 16 : 0, 0x55);
    EXPECT_TRUE(Is(SecretboxOpen(out, b, n, k).err(), ErrBoxOpen())) << c.what;
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x55)) << c.what << ": output written";
  }
}

// The in-place layout: the box (tag first) starts where the message did.
TEST(Secretbox, InPlace) {
  std::array<uint8_t, 32> key;
  RandomBytes(key);
  const auto nonce = RandomNonce();
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    const std::vector<uint8_t> msg = Seq(n, 11);
    std::vector<uint8_t> separate(n + 16);
    SecretboxSeal(separate, msg, nonce, key);

    std::vector<uint8_t> buf = msg;
    buf.resize(n + 16);
    // The buffer is grown before the span is taken, as resizing may move the storage. Input and
    // output overlap: with n = 17, message byte 0 ends up encrypted at index 16, where message
    // byte 16 still waits to be read.
    SecretboxSeal(buf, std::span(buf).first(n), nonce, key);
    EXPECT_EQ(buf, separate) << n;
    auto opened = SecretboxOpen(buf, buf, nonce, key);
    ASSERT_TRUE(opened.ok()) << n;
    EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), msg) << n;
  }
}

}  // namespace
}  // namespace hollin::crypto
