/*
 * Wipes and compares secret bytes by handing the work to libsodium and OpenSSL, with empty spans
 * settled before either library is called.
 */
#include "base/crypto/secret.h"

#include <openssl/crypto.h>
#include <sodium.h>

namespace hollin::crypto {

// Neither libsodium call below needs sodium_init.
void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal, and their data pointers may be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeIsZero(std::span<const uint8_t> b) {
  if (b.empty()) return true;
  return sodium_is_zero(b.data(), b.size()) == 1;
}

}  // namespace hollin::crypto
