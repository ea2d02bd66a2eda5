/*
 * Computes SHA-256 either in one call or incrementally, over a context that each hasher owns. Both
 * ways share one fetched algorithm object, and an OpenSSL failure goes to Fatal, so callers get no
 * error to check.
 */
#include "base/crypto/sha256.h"

#include <openssl/evp.h>

#include "base/crypto/openssl_init.h"
#include "base/error.h"

namespace hollin::crypto {

namespace {

// A fetch searches OpenSSL's providers, so its result is kept in a static and reused instead of
// being looked up for each hash.
const EVP_MD* Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) Fatal("sha256: OpenSSL has no SHA-256");
  return md;
}

// OpenSSL fails here only when it cannot allocate.
EVP_MD_CTX* NewCtx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) Fatal("sha256: out of memory");
  return ctx;
}

}  // namespace

std::array<uint8_t, Sha256Size> Sha256Sum(std::span<const uint8_t> data) {
  std::array<uint8_t, Sha256Size> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Md(), nullptr) != 1) {
    Fatal("sha256: hashing failed");
  }
  return out;
}

Sha256::Sha256() : ctx_(NewCtx()) {
  if (EVP_DigestInit_ex(ctx_, Md(), nullptr) != 1) Fatal("sha256: init failed");
}

// EVP_MD_CTX_copy_ex needs an allocated destination, hence NewCtx first; each object then frees
// its own context.
Sha256::Sha256(const Sha256& other) : ctx_(NewCtx()) {
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) Fatal("sha256: copy failed");
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) Fatal("sha256: copy failed");
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::Update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    Fatal("sha256: update failed");
  }
  return *this;
}

void Sha256::Final(std::span<uint8_t> out) {
  // EVP_DigestFinal_ex is not told the size of out, so a shorter span would be overrun.
  if (out.size() != Sha256Size) Fatal("sha256: output must be 32 bytes");
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) Fatal("sha256: final failed");
}

}  // namespace hollin::crypto
