// P-256 keys and ECDSA with SHA-256 through OpenSSL's EVP interface. Points travel in the 65-byte
// uncompressed SEC 1 form (0x04, X, Y); signatures in ASN.1 DER, with helpers for the fixed r||s
// form that JWS uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

struct evp_pkey_st;

namespace hollin::crypto {

inline constexpr size_t P256PointSize = 65;
inline constexpr size_t P256RawSignatureSize = 64;

using P256Point = std::array<uint8_t, P256PointSize>;

// Checks that point is an uncompressed encoding of a point on the curve (not the identity, with
// coordinates below the field prime).
Error P256ValidatePoint(std::span<const uint8_t> point);

namespace detail {
// Shared ownership of an OpenSSL key: copies take a reference.
class PKeyRef {
 public:
  PKeyRef() = default;
  explicit PKeyRef(evp_pkey_st* k) : k_(k) {}  // takes the reference
  PKeyRef(const PKeyRef& o);
  PKeyRef& operator=(const PKeyRef& o);
  PKeyRef(PKeyRef&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
  PKeyRef& operator=(PKeyRef&& o) noexcept;
  ~PKeyRef();
  evp_pkey_st* get() const { return k_; }

 private:
  evp_pkey_st* k_ = nullptr;
};
}  // namespace detail

class P256PublicKey {
 public:
  // Validates like P256ValidatePoint.
  static Result<P256PublicKey> FromBytes(std::span<const uint8_t> point);

  P256Point Bytes() const;
  // Verifies a DER signature over SHA-256(message).
  bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> derSignature) const;
  // For the TLS and X.509 helpers; the key keeps ownership.
  evp_pkey_st* get() const { return key_.get(); }

 private:
  friend class P256PrivateKey;
  explicit P256PublicKey(detail::PKeyRef key) : key_(std::move(key)) {}
  detail::PKeyRef key_;
};

class P256PrivateKey {
 public:
  // A new key from OpenSSL's generator.
  static Result<P256PrivateKey> Generate();
  // SEC 1 ECPrivateKey DER (the body of a PEM "EC PRIVATE KEY" block); other curves are refused.
  static Result<P256PrivateKey> FromSEC1(std::span<const uint8_t> der);
  Result<std::vector<uint8_t>> MarshalSEC1() const;

  P256PublicKey Public() const;
  P256Point PublicBytes() const { return Public().Bytes(); }
  // DER signature over SHA-256(message), with a random nonce.
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> message) const;
  evp_pkey_st* get() const { return key_.get(); }

 private:
  explicit P256PrivateKey(detail::PKeyRef key) : key_(std::move(key)) {}
  detail::PKeyRef key_;
};

// Conversions between the DER form and r||s with each value as 32 big-endian bytes.
Result<std::array<uint8_t, P256RawSignatureSize>> ECDSASignatureToRaw(
    std::span<const uint8_t> der);
Result<std::vector<uint8_t>> ECDSASignatureFromRaw(
    std::span<const uint8_t, P256RawSignatureSize> raw);

}  // namespace hollin::crypto
