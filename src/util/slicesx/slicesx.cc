#include "util/slicesx/slicesx.h"

#include "base/crypto/random.h"

namespace hollin::slicesx::detail {

uint64_t RandomUpTo(uint64_t n) {
  if (n < UINT32_MAX) return crypto::RandomUniform(uint32_t(n + 1));
  if (n == UINT64_MAX) return crypto::RandomUint64();
  // Rejection sampling over the largest multiple of n+1 below 2^64.
  const uint64_t bound = n + 1;
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = crypto::RandomUint64();
    if (v < limit) return v % bound;
  }
}

}  // namespace hollin::slicesx::detail
