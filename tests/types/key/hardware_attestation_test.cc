// The attestation key interface, its provider hook and the 65-byte public form.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto/p256.h"
#include "base/json/json.h"
#include "types/key/key.h"

namespace hollin::key {
namespace {

// A platform key held in memory; Public and Sign stop the process when the object holds none,
// as a real provider's empty object would.
class MemoryKey final : public HardwareAttestationKey {
 public:
  // A null pointer is allowed and makes the empty object, the state that Close also leads to.
  explicit MemoryKey(std::shared_ptr<crypto::P256PrivateKey> k) : k_(std::move(k)) {}
  // The copy shares the P-256 key through the shared_ptr and does not duplicate the key material.
  std::unique_ptr<HardwareAttestationKey> Clone() const override {
    return std::make_unique<MemoryKey>(k_);
  }
  // Drops only this object's reference. The key itself lives on while a clone still holds it, and
  // a second Close does no harm.
  Error Close() override {
    k_.reset();
    return {};
  }
  bool IsZero() const override { return k_ == nullptr; }
  void MarshalJSON(std::string& out) const override { out += IsZero() ? "null" : "\"memory\""; }
  // Callers must check IsZero first; an empty object ends the process here and does not return an
  // error.
  PlatformPublicKey Public() const override {
    if (!k_) Fatal("MemoryKey.Public without a key");
    return k_->Public();
  }
  // Expects a digest that is already computed. The random source and the options are ignored, and
  // a signing error is passed on to the caller.
  Result<Bytes> Sign(const RandomSource&, std::span<const uint8_t> digest,
                     const SignerOpts&) const override {
    if (!k_) Fatal("MemoryKey.Sign without a key");
    Result<std::vector<uint8_t>> sig = k_->Sign(digest);
    if (!sig.ok()) return sig.err();
    return *sig;
  }
  Error UnmarshalJSON(std::string_view) override { return {}; }

 private:
  std::shared_ptr<crypto::P256PrivateKey> k_;
};

// Reports an Ed25519 public key: not what attestation uses.
class EdKey final : public HardwareAttestationKey {
 public:
  std::unique_ptr<HardwareAttestationKey> Clone() const override {
    return std::make_unique<EdKey>();
  }
  Error Close() override { return {}; }
  // Must be false: an object that claims to be zero is turned into the zero public key before its
  // key type is looked at, and the death test below would then never reach the stop.
  bool IsZero() const override { return false; }
  void MarshalJSON(std::string& out) const override { out += "{}"; }
  // An empty Ed25519 key is enough, because only the type held in the variant matters.
  PlatformPublicKey Public() const override { return crypto::Ed25519PublicKey{}; }
  Result<Bytes> Sign(const RandomSource&, std::span<const uint8_t>,
                     const SignerOpts&) const override {
    return NewError("unused");
  }
  Error UnmarshalJSON(std::string_view) override { return {}; }
};

// Stops the process on failure, so callers can use the pointer without a check. It is shared so
// that clones can hold the same key.
std::shared_ptr<crypto::P256PrivateKey> NewP256() {
  Result<crypto::P256PrivateKey> k = crypto::P256PrivateKey::Generate();
  if (!k.ok()) Fatal("P-256 generation failed: " + k.err().Message());
  return std::make_shared<crypto::P256PrivateKey>(std::move(*k));
}

// Leaves no provider behind for other tests.
class AttestationTest : public ::testing::Test {
 protected:
  // The provider is process-wide state, so each test has to set its own. TearDown also runs when
  // an ASSERT has left the test early.
  void TearDown() override { SetHardwareAttestationProvider({}); }
};

// Relies on no provider being installed, which TearDown ensures after the other tests of this
// fixture. Both the empty and the fresh constructor must refuse.
TEST_F(AttestationTest, WithoutAProviderThereIsNoKey) {
  Result<HardwareAttestationKeyPtr> empty = NewEmptyHardwareAttestationKey();
  Result<HardwareAttestationKeyPtr> fresh = NewHardwareAttestationKey();
  ASSERT_FALSE(empty.ok());
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(empty.err().Message(), "key type not supported on this platform");
  EXPECT_TRUE(Is(empty.err(), ErrUnsupported()));
  EXPECT_TRUE(Is(fresh.err(), ErrUnsupported()));
  // Recognised by identity, not by its text.
  EXPECT_FALSE(Is(NewError("key type not supported on this platform"), ErrUnsupported()));
}

TEST_F(AttestationTest, ProviderKeysAndTheirPublicForm) {
  // The two hooks match the two ways to get an object: newEmpty gives one without a key, newKey
  // one with a freshly generated key.
  SetHardwareAttestationProvider({
      .newEmpty = [] { return HardwareAttestationKeyPtr(std::make_unique<MemoryKey>(nullptr)); },
      .newKey = []() -> Result<HardwareAttestationKeyPtr> {
        return HardwareAttestationKeyPtr(std::make_unique<MemoryKey>(NewP256()));
      },
  });
  Result<HardwareAttestationKeyPtr> empty = NewEmptyHardwareAttestationKey();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->IsZero());
  // MemoryKey::Public would end the process on this object, so getting a result at all shows that
  // IsZero was consulted first.
  EXPECT_TRUE(HardwareAttestationPublicFromPlatformKey(empty->get()).IsZero())
      << "an object without a key has no public half, and Public is never asked";

  Result<HardwareAttestationKeyPtr> k = NewHardwareAttestationKey();
  ASSERT_TRUE(k.ok());
  HardwareAttestationPublic pub = HardwareAttestationPublicFromPlatformKey(k->get());
  ASSERT_FALSE(pub.IsZero());
  // std::get throws if the variant holds anything but a P-256 key. The expected value is the
  // uncompressed point: the byte 0x04, then X and Y of 32 bytes each, 65 in all.
  crypto::P256Point want = std::get<crypto::P256PublicKey>((*k)->Public()).Bytes();
  EXPECT_EQ(pub.Raw65(), want);
  EXPECT_EQ(pub.Raw65()[0], 0x04);

  // The text form parses back to the same key, and the JSON is that text.
  HardwareAttestationPublic back;
  // An Error converts to true when it is set, so ASSERT_FALSE means that parsing succeeded.
  ASSERT_FALSE(back.UnmarshalText(pub.String()));
  EXPECT_EQ(back, pub);
  EXPECT_TRUE(back.Equal(pub));
  EXPECT_EQ(*json::Marshal(pub), "\"" + pub.String() + "\"");
  EXPECT_EQ(pub.String().substr(0, 12), "hwattestpub:");
  // The prefix takes 12 characters and each of the 65 bytes two hex digits, which makes 142.
  EXPECT_EQ(pub.String().size(), 12u + 130u);

  // A clone is independent of the original.
  HardwareAttestationKeyPtr clone = (*k)->Clone();
  // Closed before the clone is used, so the clone must be keeping the key alive through its own
  // reference.
  ASSERT_FALSE((*k)->Close());
  EXPECT_TRUE((*k)->IsZero());
  EXPECT_EQ(HardwareAttestationPublicFromPlatformKey(clone.get()), pub);

  // The temporary clone lives until the end of the full expression, so the raw pointer is valid
  // during the call. A newly generated key must give a different public form.
  EXPECT_NE(HardwareAttestationPublicFromPlatformKey(MemoryKey(NewP256()).Clone().get()), pub);
}

TEST_F(AttestationTest, NoKeyObjectGivesTheZeroKey) {
  EXPECT_TRUE(HardwareAttestationPublicFromPlatformKey(nullptr).IsZero());
}

TEST(AttestationDeathTest, NonECDSAKeysStop) {
  EdKey ed;
  // EXPECT_DEATH runs the call in a child process and matches the text against its stderr, so this
  // process survives the stop.
  EXPECT_DEATH(HardwareAttestationPublicFromPlatformKey(&ed), "hardware attestation key is not ECDSA");
}

TEST(AttestationPublic, CloneKeepsAbsence) {
  // Null in gives null out, so an absent key stays distinct from a present one that is zero.
  EXPECT_EQ(HardwareAttestationPublic::Clone(nullptr), nullptr);
  HardwareAttestationPublic k;
  ASSERT_FALSE(k.UnmarshalText(
      "hwattestpub:046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"));
  std::unique_ptr<HardwareAttestationPublic> c = HardwareAttestationPublic::Clone(&k);
  ASSERT_NE(c, nullptr);
  // The clone must be a separate object with equal contents, not a second pointer to k.
  EXPECT_NE(c.get(), &k);
  EXPECT_EQ(*c, k);
  EXPECT_NE(k, HardwareAttestationPublic());
}

}  // namespace
}  // namespace hollin::key
