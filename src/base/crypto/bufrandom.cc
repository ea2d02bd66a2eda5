#include "base/crypto/bufrandom.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

#include "base/crypto/random.h"

namespace hollin::crypto {

namespace {

constexpr size_t kBlock = 2048;

struct block {
  std::array<uint8_t, kBlock> b;
  size_t used = kBlock;
  uint32_t forks = 0;
};

// A child of fork holds a copy of its parent's blocks: bumped in the child so it draws afresh
// rather than hand out the bytes the parent will hand out too.
std::atomic<uint32_t> forkCount{0};

uint32_t forksSeen() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return forkCount.load(std::memory_order_relaxed);
}

}  // namespace

void BufferedRandomBytes(std::span<uint8_t> out) {
  if (out.size() >= kBlock) {
    RandomBytes(out);
    return;
  }
  thread_local block blk;
  if (const uint32_t f = forksSeen(); f != blk.forks) {
    blk.forks = f;
    blk.used = kBlock;
  }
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
