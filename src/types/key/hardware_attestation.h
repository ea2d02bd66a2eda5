// Hardware attestation keys: signing keys that a platform provider holds, and the public half in
// the 65-byte form the control protocol carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/crypto/ed25519.h"
#include "base/crypto/p256.h"
#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::key {

// "key type not supported on this platform": what the constructors return when no platform
// provider is installed. Callers take it as the absence of attestation and recognise it with Is.
const Error& ErrUnsupported();

// The public half of a platform key, of whatever algorithm the platform uses.
using PlatformPublicKey = std::variant<std::monostate, crypto::P256PublicKey, crypto::Ed25519PublicKey>;

// What a signer is told about the digest it signs.
struct SignerOpts {
  // The hash that made the digest: "SHA-256", ...; empty when the message is signed as it is.
  std::string_view hashFunc = "SHA-256";
};

// Fills its argument with random bytes; empty means the system's secure random source.
using RandomSource = std::function<void(std::span<uint8_t>)>;

// A key object held by a platform provider.
class HardwareAttestationKey {
 public:
  virtual ~HardwareAttestationKey() = default;

  // An independent copy of the key object.
  virtual std::unique_ptr<HardwareAttestationKey> Clone() const = 0;
  // Releases the key.
  virtual Error Close() = 0;
  // Whether the object holds no key. Public and Sign are only for objects that hold one.
  virtual bool IsZero() const = 0;
  // The object's own JSON, appended to out; appending nothing makes the enclosing encode fail.
  virtual void MarshalJSON(std::string& out) const = 0;
  virtual PlatformPublicKey Public() const = 0;
  virtual Result<Bytes> Sign(const RandomSource& rand, std::span<const uint8_t> digest,
                             const SignerOpts& opts) const = 0;
  virtual Error UnmarshalJSON(std::string_view raw) = 0;
};

using HardwareAttestationKeyPtr = std::unique_ptr<HardwareAttestationKey>;

// The provider functions platform code installs once at start-up, before any key is asked for.
// Either may be empty. None is installed in this system.
struct HardwareAttestationProvider {
  // An empty key object, to decode stored JSON into.
  std::function<HardwareAttestationKeyPtr()> newEmpty;
  // A freshly generated key.
  std::function<Result<HardwareAttestationKeyPtr>()> newKey;
};
void SetHardwareAttestationProvider(HardwareAttestationProvider p);

// The provider's empty key object, or ErrUnsupported without one.
Result<HardwareAttestationKeyPtr> NewEmptyHardwareAttestationKey();
// What the provider generates, or ErrUnsupported without one.
Result<HardwareAttestationKeyPtr> NewHardwareAttestationKey();

// The uncompressed SEC 1 encoding (0x04, X, Y) of a P-256 public key. The zero value means no
// key; its text form is then empty.
class HardwareAttestationPublic {
 public:
  static constexpr size_t Size = 65;

  constexpr HardwareAttestationPublic() = default;

  bool IsZero() const;
  bool Equal(const HardwareAttestationPublic& other) const;  // constant-time
  friend bool operator==(const HardwareAttestationPublic& a, const HardwareAttestationPublic& b) {
    return a.Equal(b);
  }

  // "hwattestpub:" + 130 hex digits; the empty text for the zero key.
  std::string String() const;
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const { return String(); }
  // The empty text gives the zero key; anything else must be the prefixed form of a valid
  // uncompressed P-256 point. On failure the key is left as it was.
  Error UnmarshalText(std::string_view text);

  const std::array<uint8_t, Size>& Raw65() const { return k_; }

  // An independent copy; absent stays absent.
  static std::unique_ptr<HardwareAttestationPublic> Clone(const HardwareAttestationPublic* k);

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_);
  }

 private:
  friend HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(
      const HardwareAttestationKey* k);
  std::array<uint8_t, Size> k_{};
};

// The public half of a platform key. No key object, or one that holds no key, gives the zero
// key. Providers only hand out P-256 ECDSA keys: anything else stops the process.
HardwareAttestationPublic HardwareAttestationPublicFromPlatformKey(const HardwareAttestationKey* k);

}  // namespace hollin::key

template <>
struct std::hash<hollin::key::HardwareAttestationPublic> {
  size_t operator()(const hollin::key::HardwareAttestationPublic& k) const noexcept;
};
