#include "base/crypto/sodium.h"

#include <sodium.h>

#include "base/error.h"

namespace hollin::crypto::detail {

void EnsureSodium() {
  // A function-local static gives the once-only, thread-safe initialisation; afterwards each call
  // costs one guard check.
  static const bool ok = sodium_init() >= 0;
  if (!ok) Fatal("crypto: libsodium failed to initialise");
}

}  // namespace hollin::crypto::detail
