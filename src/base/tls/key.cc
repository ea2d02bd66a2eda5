/*
 * Wraps OpenSSL key handles in value types whose copies share one reference-counted handle, and
 * moves keys between those handles and DER or PEM. Parsing and generation give a fresh handle to
 * Own, while FromEVP raises the count first because its caller keeps a reference. PEM input passes
 * through PemDecode before DER parsing, and output runs from MarshalPKCS8 to PemEncode. OpenSSL
 * failures become Error values by draining the library's error queue into the message.
 */
#include "base/tls/key.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/crypto/openssl_init.h"
#include "base/tls/pem.h"

namespace hollin::tls {

namespace {

// Takes over one reference to k, which EVP_PKEY_free drops when the last copy goes, so a borrowed
// handle needs EVP_PKEY_up_ref before it gets here.
std::shared_ptr<evp_pkey_st> Own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

KeyAlgorithm AlgorithmOf(EVP_PKEY* k) {
  if (!k) return KeyAlgorithm::kUnknown;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_EC: return KeyAlgorithm::kECDSA;
    case EVP_PKEY_ED25519: return KeyAlgorithm::kEd25519;
    case EVP_PKEY_RSA: return KeyAlgorithm::kRSA;
    default: return KeyAlgorithm::kUnknown;
  }
}

}  // namespace

std::string OpenSSLErrors() {
  std::string out;
  unsigned long e;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the loop
  // collects and clears at once; two entries read "first; second".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    // Null for codes without a registered reason, in which case the formatted code in buf is used.
    const char* reason = ERR_reason_error_string(e);
    out += reason ? reason : buf;
  }
  return out;
}

Error OpenSSLError(std::string_view what) {
  std::string detail = OpenSSLErrors();
  std::string msg(what);
  if (!detail.empty()) msg += ": " + detail;
  return NewError(msg);
}

KeyAlgorithm PublicKey::Algorithm() const { return AlgorithmOf(k_.get()); }

PublicKey PublicKey::FromEVP(evp_pkey_st* k) {
  PublicKey p;
  if (k) {
    EVP_PKEY_up_ref(k);
    p.k_ = Own(k);
  }
  return p;
}

Result<std::string> PublicKey::MarshalPKIX() const {
  if (!k_) return NewError("x509: no public key");
  unsigned char* der = nullptr;
  // Given a null der, OpenSSL allocates the buffer itself, hence the copy into s and the
  // OPENSSL_free.
  int n = i2d_PUBKEY(k_.get(), &der);
  if (n <= 0) return OpenSSLError("x509: marshalling public key");
  std::string s(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return s;
}

Result<PublicKey> PublicKey::ParsePKIX(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, long(der.size()));
  if (!k) return OpenSSLError("x509: malformed public key");
  PublicKey out;
  out.k_ = Own(k);
  return out;
}

bool PublicKey::Equal(const PublicKey& o) const {
  // Two empty keys compare equal, and an empty key differs from a real one.
  if (!k_ || !o.k_) return k_ == o.k_;
  // A mismatch of key types gives a negative result, not 0, so only 1 counts as equal.
  return EVP_PKEY_eq(k_.get(), o.k_.get()) == 1;
}

Result<PrivateKey> PrivateKey::GenerateECDSA(Curve c) {
  EVP_PKEY* k = EVP_EC_gen(c == Curve::kP384 ? "P-384" : "P-256");
  if (!k) return OpenSSLError("generating ECDSA key");
  PrivateKey out;
  out.k_ = Own(k);
  return out;
}

Result<PrivateKey> PrivateKey::GenerateEd25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return OpenSSLError("generating Ed25519 key");
  PrivateKey out;
  out.k_ = Own(k);
  return out;
}

Result<PrivateKey> PrivateKey::GenerateRSA(int bits) {
  // The call is variadic and reads the RSA size as a size_t, so the cast must stay; a plain int
  // would be read with the wrong type.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
  if (!k) return OpenSSLError("generating RSA key");
  PrivateKey out;
  out.k_ = Own(k);
  return out;
}

Result<PrivateKey> PrivateKey::ParsePKCS8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  if (!info) return OpenSSLError("x509: failed to parse private key");
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  // The key does not depend on info, so info is released before the check and both outcomes free
  // it.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return OpenSSLError("x509: failed to parse private key");
  PrivateKey out;
  out.k_ = Own(k);
  return out;
}

Result<PrivateKey> PrivateKey::ParsePEM(std::string_view pem) {
  std::string_view rest = pem;
  while (auto d = PemDecode(rest)) {
    rest = d->rest;
    const std::string& t = d->block.Type;
    // Blocks of other types, such as a certificate ahead of the key, are skipped. The first key
    // block decides the result: if it fails to parse, later blocks are not tried.
    if (t == "PRIVATE KEY") return ParsePKCS8(d->block.Bytes);
    if (t == "EC PRIVATE KEY" || t == "RSA PRIVATE KEY") {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(d->block.Bytes.data());
      // These DER forms do not name their own algorithm the way PKCS #8 does, so the PEM label
      // selects it.
      EVP_PKEY* k = d2i_PrivateKey(t == "EC PRIVATE KEY" ? EVP_PKEY_EC : EVP_PKEY_RSA, nullptr, &p,
                                   long(d->block.Bytes.size()));
      if (!k) return OpenSSLError("tls: failed to parse private key");
      PrivateKey out;
      out.k_ = Own(k);
      return out;
    }
  }
  return NewError("tls: failed to find any PEM data in key input");
}

KeyAlgorithm PrivateKey::Algorithm() const { return AlgorithmOf(k_.get()); }

PublicKey PrivateKey::Public() const {
  if (!k_) return {};
  // Round-trip through SubjectPublicKeyInfo so the public object holds no private part.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k_.get(), &der);
  if (n <= 0) {
    // The caller only sees an empty key, so the queue is emptied here; otherwise these entries
    // would turn up in a later, unrelated OpenSSLError.
    ERR_clear_error();
    return {};
  }
  auto pub = PublicKey::ParsePKIX(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return pub.ok() ? *pub : PublicKey();
}

PrivateKey PrivateKey::FromEVP(evp_pkey_st* k) {
  PrivateKey p;
  if (k) {
    EVP_PKEY_up_ref(k);
    p.k_ = Own(k);
  }
  return p;
}

Result<std::string> PrivateKey::MarshalPKCS8() const {
  if (!k_) return NewError("x509: no private key");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k_.get());
  if (!info) return OpenSSLError("x509: marshalling private key");
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return OpenSSLError("x509: marshalling private key");
  std::string s(reinterpret_cast<char*>(der), size_t(n));
  // The buffer holds private key bytes, so it is wiped as it is freed.
  OPENSSL_clear_free(der, size_t(n));
  return s;
}

Result<std::string> PrivateKey::MarshalPEM() const {
  auto der = MarshalPKCS8();
  if (!der.ok()) return der.err();
  return PemEncode("PRIVATE KEY", *der);
}

}  // namespace hollin::tls
