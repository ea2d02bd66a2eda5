/*
 * Hashes a whole buffer in one OpenSSL call and sends failures to Fatal.
 */
#include "base/crypto/sha384.h"

#include <openssl/evp.h>

#include "base/crypto/openssl_init.h"
#include "base/error.h"

namespace hollin::crypto {

std::array<uint8_t, Sha384Size> Sha384Sum(std::span<const uint8_t> data) {
  // The static is initialised once, even when several threads make the first call together, and
  // later calls reuse it.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  if (md == nullptr) Fatal("sha384: OpenSSL has no SHA-384");
  std::array<uint8_t, Sha384Size> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) Fatal("sha384: hashing failed");
  return out;
}

}  // namespace hollin::crypto
