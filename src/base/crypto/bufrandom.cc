#include "base/crypto/bufrandom.h"

#include <array>
#include <cstring>

#include "base/crypto/random.h"

namespace hollin::crypto {

namespace {

constexpr size_t kBlock = 2048;

struct block {
  std::array<uint8_t, kBlock> b;
  size_t used = kBlock;
};

}  // namespace

void BufferedRandomBytes(std::span<uint8_t> out) {
  if (out.size() >= kBlock) {
    RandomBytes(out);
    return;
  }
  thread_local block blk;
  while (!out.empty()) {
    if (blk.used == kBlock) {
      RandomBytes(blk.b);
      blk.used = 0;
    }
    const size_t n = std::min(out.size(), kBlock - blk.used);
    std::memcpy(out.data(), blk.b.data() + blk.used, n);
    // Wiped once handed out: a stray read of the block gives nothing already used.
    std::memset(blk.b.data() + blk.used, 0, n);
    blk.used += n;
    out = out.subspan(n);
  }
}

}  // namespace hollin::crypto
