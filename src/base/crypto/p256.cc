/*
 * Wraps OpenSSL's EVP interface for ECDSA on P-256 with SHA-256. Public keys come in as
 * uncompressed points, and private keys are either generated or parsed from DER. Each key object
 * holds a counted reference to an EVP_PKEY, so copies share one OpenSSL object. Signing and
 * verifying work on DER signatures, and two free functions convert those to and from the fixed
 * 64-byte form, r followed by s. Bad input is reported as an Error or as false, while an algorithm
 * that OpenSSL lacks goes to Fatal.
 */
#include "base/crypto/p256.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/crypto/openssl_init.h"

namespace hollin::crypto {

namespace {

constexpr const char* GroupName = "prime256v1";

// Built on first use and never freed, so tasks that outlive static destruction can still use it.
const EC_GROUP* Group() {
  static EC_GROUP* const g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (g == nullptr) Fatal("p256: OpenSSL has no P-256");
  return g;
}

// Fetched once and kept, which spares each signature and verification a provider lookup.
const EVP_MD* Sha256Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) Fatal("p256: OpenSSL has no SHA-256");
  return md;
}

// One deleter for the OpenSSL handles used here: overload resolution picks the matching free
// function, so a new Owned<T> needs an overload for its T.
struct Free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The DER parser accepts EC keys on other curves too, so a P-384 key gets this far and fails the
// name comparison. The type is tested first because only an EC key has a group to name.
bool IsP256(EVP_PKEY* k) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
      1) {
    return false;
  }
  return std::strcmp(name, GroupName) == 0;
}

}  // namespace

namespace detail {
PKeyRef::PKeyRef(const PKeyRef& o) : k_(o.k_) {
  if (k_ != nullptr) EVP_PKEY_up_ref(k_);
}
// The new reference is taken before the old one is dropped. On self-assignment a count of 1 goes
// to 2 and back to 1; in the reverse order it would reach 0 and free the key still in use.
PKeyRef& PKeyRef::operator=(const PKeyRef& o) {
  if (o.k_ != nullptr) EVP_PKEY_up_ref(o.k_);
  EVP_PKEY_free(k_);
  k_ = o.k_;
  return *this;
}
// The source is left null, which its destructor may pass to EVP_PKEY_free harmlessly. Without the
// self-check, a self-move would free the key and end up null.
PKeyRef& PKeyRef::operator=(PKeyRef&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(k_);
    k_ = o.k_;
    o.k_ = nullptr;
  }
  return *this;
}
PKeyRef::~PKeyRef() { EVP_PKEY_free(k_); }
}  // namespace detail

// The size test comes first, so an empty span is refused before point[0] is read. It also turns
// away the point at infinity, whose encoding is a single zero byte.
Error P256ValidatePoint(std::span<const uint8_t> point) {
  // oct2point also takes compressed and hybrid forms; only the uncompressed one is ours.
  if (point.size() != P256PointSize || point[0] != 0x04) {
    return NewError("p256: not an uncompressed point");
  }
  Owned<EC_POINT> p(EC_POINT_new(Group()));
  if (!p) return NewError("p256: out of memory");
  // Checks the coordinates against the prime and the curve equation.
  if (EC_POINT_oct2point(Group(), p.get(), point.data(), point.size(), nullptr) != 1) {
    return NewError("p256: invalid point");
  }
  return {};
}

Result<P256PublicKey> P256PublicKey::FromBytes(std::span<const uint8_t> point) {
  if (Error err = P256ValidatePoint(point)) return err;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return NewError("p256: cannot make a key");
  // The parameters only borrow the name and the point, so both must outlive the fromdata call,
  // which copies them. The casts are there because the constructors take non-const pointers. A
  // length of 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(GroupName),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return NewError("p256: invalid point");
  }
  return P256PublicKey(detail::PKeyRef(k));
}

P256Point P256PublicKey::Bytes() const {
  P256Point out{};
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                      out.size(), &len) != 1 ||
      len != P256PointSize || out[0] != 0x04) {
    Fatal("p256: cannot encode the public key");
  }
  return out;
}

bool P256PublicKey::Verify(std::span<const uint8_t> message,
                           std::span<const uint8_t> derSignature) const {
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, Sha256Md(), nullptr, key_.get()) != 1) {
    return false;
  }
  // Only 1 means a match: a wrong signature gives 0 and other errors can give a negative value,
  // which a plain truth test would accept.
  return EVP_DigestVerify(md.get(), derSignature.data(), derSignature.size(), message.data(),
                          message.size()) == 1;
}

Result<P256PrivateKey> P256PrivateKey::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) return NewError("p256: key generation failed");
  return P256PrivateKey(detail::PKeyRef(k));
}

Result<P256PrivateKey> P256PrivateKey::FromSEC1(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  // On success p is moved just past the parsed structure, which is how the check below notices
  // leftover bytes.
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(der.size()));
  if (k == nullptr) return NewError("p256: invalid SEC 1 private key");
  // Takes charge of the key before the remaining checks, so their early returns free it.
  detail::PKeyRef ref(k);
  if (p != der.data() + der.size()) return NewError("p256: trailing data after the private key");
  if (!IsP256(k)) return NewError("p256: private key is not on P-256");
  return P256PrivateKey(std::move(ref));
}

Result<std::vector<uint8_t>> P256PrivateKey::MarshalSEC1() const {
  unsigned char* buf = nullptr;
  int len = i2d_PrivateKey(key_.get(), &buf);
  if (len <= 0) return NewError("p256: cannot encode the private key");
  std::vector<uint8_t> out(buf, buf + len);
  // OpenSSL's buffer holds the private key, so it is wiped as well as freed.
  OPENSSL_clear_free(buf, size_t(len));
  return out;
}

// Shares the EVP_PKEY, so the private half stays in memory until the last copy of either key
// object is gone.
P256PublicKey P256PrivateKey::Public() const {
  // The key object carries both halves, and verification only reads the public one.
  return P256PublicKey(key_);
}

Result<std::vector<uint8_t>> P256PrivateKey::Sign(std::span<const uint8_t> message) const {
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, Sha256Md(), nullptr, key_.get()) != 1) {
    return NewError("p256: cannot start signing");
  }
  // A null buffer asks for the largest possible size without signing. For P-256 that is 72 bytes,
  // but DER integers vary in length: when r and s both fill 32 bytes with the top bit clear, the
  // signature takes 70, hence the final resize.
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return NewError("p256: signing failed");
  }
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return NewError("p256: signing failed");
  }
  sig.resize(len);
  return sig;
}

Result<std::array<uint8_t, P256RawSignatureSize>> ECDSASignatureToRaw(
    std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
  if (!sig || p != der.data() + der.size()) return NewError("p256: invalid DER signature");
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  std::array<uint8_t, P256RawSignatureSize> out;
  // Pads on the left with zeros, so r = 5 becomes 31 zero bytes and then 0x05. A value wider than
  // 32 bytes makes the call return -1.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return NewError("p256: signature values too large");
  }
  return out;
}

Result<std::vector<uint8_t>> ECDSASignatureFromRaw(
    std::span<const uint8_t, P256RawSignatureSize> raw) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  Owned<BIGNUM> r(BN_bin2bn(raw.data(), 32, nullptr));
  Owned<BIGNUM> s(BN_bin2bn(raw.data() + 32, 32, nullptr));
  // ECDSA_SIG_set0 takes ownership only when it succeeds, so on failure r and s are still freed by
  // their own pointers.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return NewError("p256: cannot build the signature");
  }
  r.release();  // owned by sig now
  s.release();
  unsigned char* buf = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &buf);
  if (len <= 0) return NewError("p256: cannot encode the signature");
  std::vector<uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

}  // namespace hollin::crypto
