// Network-lock keys: Ed25519 keys that sign network-lock updates and node keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/secret.h"
#include "base/error.h"
#include "base/record.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::key {

class NLPublic;

// One signature on a network-lock update: the signer's key ID (its 32 public-key bytes) and the
// 64-byte Ed25519 signature. This is the network lock's signature record.
struct AUMSignature {
  Bytes KeyID;
  Bytes Signature;
  friend bool operator==(const AUMSignature&, const AUMSignature&) = default;
  HOLLIN_RECORD(AUMSignature, "vkatype.Signature", HOLLIN_FIELD(KeyID), HOLLIN_FIELD(Signature))
};

// An Ed25519 private key in its 64-byte form: the 32-byte seed, then the 32-byte public key.
// A secret: no operator==, compared only with Equal.
class NLPrivate {
 public:
  static constexpr size_t Size = 64;

  NLPrivate() = default;

  bool IsZero() const { return k_.IsZero(); }
  bool Equal(const NLPrivate& other) const { return k_.Equal(other.k_); }
  friend bool operator==(const NLPrivate&, const NLPrivate&) = delete;

  // Bytes 32 to 63.
  NLPublic Public() const;
  // The same 32 bytes as a new byte string: the network-lock key identifier.
  Bytes KeyID() const;

  // "nlpriv:" + 128 hex digits.
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  // One record: this key's ID and the Ed25519 signature of the 32 hash bytes. Refuses the zero
  // key, whose signatures nothing could verify.
  Result<std::vector<AUMSignature>> SignAUM(std::span<const uint8_t, 32> sigHash) const;
  // The 64-byte Ed25519 signature of a node-key signature's 32 signing-hash bytes.
  Result<Bytes> SignNKS(std::span<const uint8_t, 32> sigHash) const;

  std::span<const uint8_t, Size> Raw64() const { return k_.span(); }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_.span());
  }

 private:
  friend NLPrivate NewNLPrivate();
  friend NLPrivate NLPrivateFromRaw64(std::span<const uint8_t> raw);
  crypto::Secret<Size, struct NLPrivateTag> k_;
};

// An Ed25519 public key. Its bytes are compared in constant time.
class NLPublic {
 public:
  static constexpr size_t Size = 32;

  constexpr NLPublic() = default;

  bool IsZero() const;  // constant-time
  bool Equal(const NLPublic& other) const;  // constant-time
  friend bool operator==(const NLPublic& a, const NLPublic& b) { return a.Equal(b); }

  // "nlpub:" + 64 hex digits. Parsing also takes the "vlpub:" form.
  void AppendText(std::string& out) const;
  void AppendText(Bytes& out) const;
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);
  // "vlpub:" + 64 hex digits: the form shown to users.
  std::string CLIString() const;

  Bytes KeyID() const { return Bytes(k_.begin(), k_.end()); }
  const std::array<uint8_t, Size>& Raw32() const { return k_; }

  template <class H>
  void Hash(H& h) const {
    h.HashBytes(k_);
  }

 private:
  friend class NLPrivate;
  friend NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);
  std::array<uint8_t, Size> k_{};
};

// A new key pair from the secure random source.
NLPrivate NewNLPrivate();

// A key from its 64-byte form; any other size is a programming error. The halves are not checked
// against each other.
NLPrivate NLPrivateFromRaw64(std::span<const uint8_t> raw);

// The first 32 bytes of pub (fewer leave the rest zero), unchecked.
NLPublic NLPublicFromEd25519Unsafe(std::span<const uint8_t> pub);

}  // namespace hollin::key

template <>
struct std::hash<hollin::key::NLPublic> {
  size_t operator()(const hollin::key::NLPublic& k) const noexcept;
};
