// Generation, derivation and signing through the key types, against RFC 7748 and RFC 8032.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/secretbox.h"
#include "key_test_util.h"
#include "types/key/key.h"

namespace hollin::key {
namespace {

using testing::Hex;
using testing::Seq;
using testing::Text;
using testing::Unhex;

// Clamping is the X25519 rule for private scalars. Clearing the low three bits makes the scalar a
// multiple of 8, which removes small-order components, and byte 31 ends up between 0x40 and 0x7F.
// A random 0xC5 there, for example, becomes 0x45.
template <class Priv>
void CheckClamped(const Priv& k, const char* name) {
  std::span<const uint8_t, 32> b = k.Raw32();
  EXPECT_EQ(b[0] & 0x07, 0) << name << ": low three bits of byte 0";
  EXPECT_EQ(b[31] & 0x80, 0) << name << ": top bit of byte 31";
  EXPECT_EQ(b[31] & 0x40, 0x40) << name << ": bit 6 of byte 31";
}

TEST(KeyGeneration, NewKeysAreClampedAndDistinct) {
  // Clamping fixes five bits, so an unclamped random key would still pass one round in 32 on
  // average; 64 rounds make it practically certain that missing clamping shows.
  for (int i = 0; i < 64; i++) {
    NodePrivate n = NewNode();
    CheckClamped(n, "NewNode");
    CheckClamped(NewDisco(), "NewDisco");
    MachinePrivate m = NewMachine();
    Bytes mb = m.UntypedBytes();
    EXPECT_EQ(mb[0] & 0x07, 0) << "NewMachine";
    // The mask covers the top two bits at once: bit 7 must be clear and bit 6 set.
    EXPECT_EQ(mb[31] & 0xC0, 0x40) << "NewMachine";
    EXPECT_FALSE(n.IsZero());
  }
  EXPECT_FALSE(NewNode().Equal(NewNode()));
  EXPECT_FALSE(NewNLPrivate().Equal(NewNLPrivate()));
}

TEST(KeyGeneration, NLPrivateHoldsSeedThenPublicKey) {
  NLPrivate k = NewNLPrivate();
  ASSERT_FALSE(k.IsZero());
  // The second half is the public key of the first.
  std::span<const uint8_t, 64> raw = k.Raw64();
  // Derives the pair again from the first 32 bytes alone, so the checks below do not depend on the
  // second half that the key stores.
  crypto::Ed25519PrivateKey fromSeed = crypto::Ed25519FromSeed(raw.first<32>());
  crypto::Ed25519PublicKey pub = crypto::Ed25519Public(fromSeed);
  EXPECT_EQ(k.Public().Raw32(), pub);
  // The key ID is the raw public key itself, not a hash of it, and the private and public types
  // must agree on it.
  EXPECT_EQ(k.KeyID(), Bytes(pub.begin(), pub.end()));
  EXPECT_EQ(k.Public().KeyID(), k.KeyID());
}

// RFC 7748 section 6.1: Alice's and Bob's key pairs and their shared secret.
const char* AlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* AlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* BobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* BobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
// HSalsa20 of the RFC's shared secret 4a5d9d5b...161742: NaCl's precomputed box key for the pair
// (the "firstkey" of NaCl's own box tests).
const char* AliceBobBoxKey = "1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389";

// Alice's private key is not clamped as written: its first byte 0x77 has the low three bits set
// and its last byte 0x2a has bit 6 clear. The expected public key therefore comes out only if
// clamping is applied on the way. Each type is checked, since each has its own import and
// Public().
TEST(KeyRFC7748, PublicKeysOfEveryCurve25519Type) {
  struct Case {
    const char* priv;
    const char* pub;
  };
  for (const Case& c : {Case{AlicePriv, AlicePub}, Case{BobPriv, BobPub}}) {
    EXPECT_EQ(NodePrivateFromRaw32(Unhex(c.priv)).Public().UntypedHexString(), c.pub);
    EXPECT_EQ(Hex(MachinePrivateFromRaw32(Unhex(c.priv)).Public().Raw32()), c.pub);
    EXPECT_EQ(Hex(DiscoPrivateFromRaw32(Unhex(c.priv)).Public().Raw32()), c.pub);

    // Through the text forms too, as keys arrive from the state file.
    NodePrivate fromText;
    // UnmarshalText returns an Error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(fromText.UnmarshalText(std::string("privkey:") + c.priv));
    EXPECT_EQ(fromText.Public().String(), std::string("nodekey:") + c.pub);
  }
}

TEST(KeyRFC7748, DiscoSharedIsNaClsPrecomputedKey) {
  DiscoPrivate alice = DiscoPrivateFromRaw32(Unhex(AlicePriv));
  DiscoPrivate bob = DiscoPrivateFromRaw32(Unhex(BobPriv));
  // Each side combines its own private key with the other's public key; both must arrive at the
  // same shared key, or neither could open what the other sealed.
  Result<DiscoShared> ab = alice.Shared(DiscoPublicFromRaw32(Unhex(BobPub)));
  Result<DiscoShared> ba = bob.Shared(DiscoPublicFromRaw32(Unhex(AlicePub)));
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_TRUE(ab->Equal(*ba));

  // What the shared key seals opens under the known key with a plain secretbox.
  const std::string msg = "ping";
  Result<Bytes> sealed = ab->Seal(Text(msg));
  ASSERT_TRUE(sealed.ok());
  std::span<const uint8_t> s(*sealed);
  Bytes key = Unhex(AliceBobBoxKey);
  // SecretboxOpen writes the plaintext here, so the buffer has the exact length of the message,
  // without the nonce or the tag.
  Bytes out(msg.size());
  // The sealed form is a 24-byte nonce followed by the box. For "ping" that is 24 + 16 bytes of
  // tag + 4 of text = 44, so the box passed here is the last 20 bytes.
  auto opened = crypto::SecretboxOpen(out, s.subspan(24), s.first<24>(),
                                      std::span<const uint8_t, 32>(key.data(), 32));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(AsText(out)), msg);
}

TEST(KeyRFC7748, NodeBoxKnownAnswer) {
  // Alice seals to Bob under a fixed nonce (computed independently with PyNaCl); Bob opens it.
  const std::string sealedHex =
      "69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37"
      "15b7f7a69bb96a7782ae34192e595a9f43fb0536118dc0c07fed2e8cb87b13d67f3b9fe27a4d3212";
  NodePrivate bob = NodePrivateFromRaw32(Unhex(BobPriv));
  // The first 24 bytes of the input are the nonce. The other 40 are the 16-byte tag and the 24
  // characters of the message.
  std::optional<Bytes> msg = bob.OpenFrom(NodePublicFromRaw32(Unhex(AlicePub)), Unhex(sealedHex));
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(std::string(AsText(*msg)), "sealed from alice to bob");

  // And the discovery framing of the same pair.
  const std::string discoHex =
      "69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37"
      "02c39d3b1e300d191848bc8392c3e9f854f717391bc990cf63e5";
  Result<DiscoShared> shared =
      DiscoPrivateFromRaw32(Unhex(BobPriv)).Shared(DiscoPublicFromRaw32(Unhex(AlicePub)));
  ASSERT_TRUE(shared.ok());
  // Same key pair and same nonce, but here the shared key is computed once by Shared() and then
  // used to open; the 26 bytes after the nonce are the tag and 10 characters.
  std::optional<Bytes> ping = shared->Open(Unhex(discoHex));
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::string(AsText(*ping)), "disco ping");
}

// RFC 8032 section 7.1, tests 1 and 2: secret key (seed) and public key. The signatures are of the
// 32 bytes 00..1f, the length of every signing hash the network lock hands over; Ed25519 is
// deterministic, so they are known answers (computed independently with PyNaCl). The RFC's own
// signatures cover messages of other lengths; the pairs are checked against our verifier.
struct Ed25519Case {
  const char* seed;
  const char* pub;
  const char* sigOfSeq32;
  const char* rfcMessage;
  const char* rfcSignature;
};
const Ed25519Case RFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "00c1db988bb12fd7351a6054ae3fac90fab7e4fc56b1651c7181f5f55f896f66"
     "3933d3a90605d9058e9d0ac45950ee2d3c9c9b14857415587179fe0ccac35f09",
     "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     "ed19931f49cf7559f1474199dfbcce36cef99ed8c2faf414550fa01c8699bc99"
     "ca097b6e4764712829214b328f593b8f1db93ef2965b838d9770663b36882105",
     "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(KeyRFC8032, SigningThroughNLPrivate) {
  const Bytes hash = Seq(32);
  // A view into hash with a fixed size of 32, as the signing calls take it; hash has to outlive
  // it.
  std::span<const uint8_t, 32> h(hash.data(), 32);
  for (const Ed25519Case& c : RFC8032) {
    SCOPED_TRACE(c.pub);
    NLPrivate k;
    // The text form is the seed followed by the public key, 64 bytes in hex, in the same order as
    // the raw key.
    ASSERT_FALSE(k.UnmarshalText(std::string("nlpriv:") + c.seed + c.pub));
    EXPECT_EQ(k.Public().CLIString(), std::string("vlpub:") + c.pub);
    EXPECT_EQ(Hex(k.KeyID()), c.pub);

    // Both signing calls must give the same 64 bytes for the same hash, which shows that neither
    // adds a prefix or hashes the input again. SignAUM differs only in wrapping the signature
    // together with the ID of the key.
    Result<Bytes> nks = k.SignNKS(h);
    ASSERT_TRUE(nks.ok());
    EXPECT_EQ(Hex(*nks), c.sigOfSeq32);

    Result<std::vector<AUMSignature>> aum = k.SignAUM(h);
    ASSERT_TRUE(aum.ok());
    ASSERT_EQ(aum->size(), 1u);
    EXPECT_EQ((*aum)[0].KeyID, k.KeyID());
    EXPECT_EQ(Hex((*aum)[0].Signature), c.sigOfSeq32);

    // The RFC's pair verifies under the public key the type hands out.
    Bytes rfcSig = Unhex(c.rfcSignature);
    EXPECT_TRUE(crypto::Ed25519Verify(k.Public().Raw32(), Unhex(c.rfcMessage),
                                      std::span<const uint8_t, 64>(rfcSig.data(), 64)));
  }
}

TEST(KeyRFC8032, SignaturesOfNewKeysVerify) {
  NLPrivate k = NewNLPrivate();
  Bytes hash = Seq(32, 0x55);
  std::span<const uint8_t, 32> h(hash.data(), 32);
  Result<std::vector<AUMSignature>> aum = k.SignAUM(h);
  ASSERT_TRUE(aum.ok());
  ASSERT_EQ(aum->size(), 1u);
  EXPECT_EQ((*aum)[0].KeyID, k.KeyID());
  Bytes sig = (*aum)[0].Signature;
  // Checked with ASSERT because the fixed-size span below requires exactly 64 bytes; building it
  // over a shorter vector would be undefined behaviour.
  ASSERT_EQ(sig.size(), 64u);
  std::span<const uint8_t, 64> s(sig.data(), 64);
  EXPECT_TRUE(crypto::Ed25519Verify(k.Public().Raw32(), hash, s));
  // Changes a single bit of the signed hash. The same signature must now fail, so a verifier that
  // accepts everything would be noticed.
  hash[0] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(k.Public().Raw32(), hash, s));
}

TEST(KeyZero, SigningWithTheZeroKeyIsRefused) {
  Bytes hash = Seq(32);
  std::span<const uint8_t, 32> h(hash.data(), 32);
  EXPECT_EQ(NLPrivate().SignAUM(h).err().Message(), "can't sign with zero key");
  EXPECT_EQ(NLPrivate().SignNKS(h).err().Message(), "can't sign with zero key");
  // Unlike the Curve25519 types, a zero NLPrivate may be asked for its public key and answers with
  // a zero one.
  EXPECT_TRUE(NLPrivate().Public().IsZero());
}

TEST(KeyZero, SharedWithAZeroKeyIsRefused) {
  DiscoPrivate priv = NewDisco();
  DiscoPublic pub = NewDisco().Public();
  // The zero key is tried on each side in turn, first as the public and then as the private one.
  // The last check uses the same two real keys together, so the refusals can only come from the
  // zero key.
  EXPECT_EQ(priv.Shared(DiscoPublic()).err().Message(), "can't compute shared secret with zero keys");
  EXPECT_EQ(DiscoPrivate().Shared(pub).err().Message(), "can't compute shared secret with zero keys");
  EXPECT_TRUE(priv.Shared(pub).ok());
}

TEST(KeyZeroDeathTest, PublicOfAZeroPrivateKeyStops) {
  // Deriving from a zero key ends the process instead of returning an error, so callers have to
  // test IsZero() first when a key may be unset.
  EXPECT_DEATH(NodePrivate().Public(), "can't take the public key of a zero NodePrivate");
  EXPECT_DEATH(MachinePrivate().Public(), "can't take the public key of a zero MachinePrivate");
  EXPECT_DEATH(DiscoPrivate().Public(), "can't take the public key of a zero DiscoPrivate");
}

TEST(KeyCompare, SecretsCompareByEqualOnly) {
  // Checked at compile time: giving one of these secret types an operator== stops the build, so
  // comparisons have to go through Equal(). Public keys keep the ordinary operator.
  static_assert(!std::equality_comparable<NodePrivate>);
  static_assert(!std::equality_comparable<MachinePrivate>);
  static_assert(!std::equality_comparable<DiscoPrivate>);
  static_assert(!std::equality_comparable<DiscoShared>);
  static_assert(!std::equality_comparable<NLPrivate>);
  static_assert(!std::equality_comparable<DERPMesh>);
  static_assert(std::equality_comparable<NodePublic> && std::equality_comparable<NLPublic>);

  NodePrivate a = NodePrivateFromRaw32(Seq(32, 1));
  NodePrivate b = NodePrivateFromRaw32(Seq(32, 1));
  Bytes other = Seq(32, 1);
  // A comparison that stops before byte 31, or that ignores its top bit as X25519 does for public
  // keys, would wrongly call the two equal.
  other[31] ^= 0x80;  // differs only in the last byte
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Equal(NodePrivateFromRaw32(other)));
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(NodePrivate().IsZero());

  // Only the last byte is set, so an IsZero() that looks at just the beginning of the key would
  // give the wrong answer.
  Bytes lastOnly(32, 0);
  lastOnly[31] = 1;
  EXPECT_FALSE(NodePrivateFromRaw32(lastOnly).IsZero());
  EXPECT_FALSE(DERPMeshFromRaw32(lastOnly).IsZero());
  EXPECT_TRUE(DERPMesh().IsZero());
  Bytes nl(64, 0);
  // Byte 63 lies in the public half, so the zero test has to cover all 64 bytes and not the seed
  // alone.
  nl[63] = 1;
  EXPECT_FALSE(NLPrivateFromRaw64(nl).IsZero());
}

}  // namespace
}  // namespace hollin::key
