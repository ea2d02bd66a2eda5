// Private and public keys for certificates and TLS (ECDSA, Ed25519, RSA), with their DER and PEM
// forms.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct evp_pkey_st;

namespace hollin::tls {

enum class KeyAlgorithm { kUnknown, kECDSA, kEd25519, kRSA };
enum class Curve { kP256, kP384 };

class PublicKey {
 public:
  PublicKey() = default;
  explicit operator bool() const { return k_ != nullptr; }
  KeyAlgorithm Algorithm() const;
  // SubjectPublicKeyInfo DER.
  Result<std::string> MarshalPKIX() const;
  static Result<PublicKey> ParsePKIX(std::string_view der);
  bool Equal(const PublicKey& o) const;
  evp_pkey_st* get() const { return k_.get(); }
  // Takes a reference to k.
  static PublicKey FromEVP(evp_pkey_st* k);

 private:
  std::shared_ptr<evp_pkey_st> k_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  explicit operator bool() const { return k_ != nullptr; }

  static Result<PrivateKey> GenerateECDSA(Curve c = Curve::kP256);
  static Result<PrivateKey> GenerateEd25519();
  static Result<PrivateKey> GenerateRSA(int bits = 2048);

  // PKCS #8 DER.
  static Result<PrivateKey> ParsePKCS8(std::string_view der);
  // The first key in PEM text: "PRIVATE KEY" (PKCS #8), "EC PRIVATE KEY" or "RSA PRIVATE KEY".
  static Result<PrivateKey> ParsePEM(std::string_view pem);

  KeyAlgorithm Algorithm() const;
  PublicKey Public() const;
  Result<std::string> MarshalPKCS8() const;
  // "PRIVATE KEY" PEM of the PKCS #8 form.
  Result<std::string> MarshalPEM() const;
  evp_pkey_st* get() const { return k_.get(); }
  // Takes a reference to k.
  static PrivateKey FromEVP(evp_pkey_st* k);

 private:
  std::shared_ptr<evp_pkey_st> k_;
};

// The OpenSSL error queue as text (and cleared), after what, for wrapping library failures.
std::string OpenSSLErrors();
Error OpenSSLError(std::string_view what);

}  // namespace hollin::tls
