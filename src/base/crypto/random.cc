/*
 * Each function initialises libsodium on demand before drawing from its generator, so callers need
 * no set-up order and may start with any of them.
 */
#include "base/crypto/random.h"

#include <sodium.h>

#include "base/crypto/sodium.h"

namespace hollin::crypto {

void RandomBytes(std::span<uint8_t> b) {
  detail::EnsureSodium();
  if (!b.empty()) randombytes_buf(b.data(), b.size());
}

uint64_t RandomUint64() {
  uint64_t v;
  detail::EnsureSodium();
  randombytes_buf(&v, sizeof v);
  return v;
}

uint32_t RandomUniform(uint32_t upperBound) {
  detail::EnsureSodium();
  return randombytes_uniform(upperBound);
}

}  // namespace hollin::crypto
