#include "base/crypto/openssl_init.h"

#include <openssl/crypto.h>

namespace hollin::crypto_internal {

bool InitOpenSSL() {
  // Only the first initialisation decides whether OpenSSL registers its exit handler.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace hollin::crypto_internal
