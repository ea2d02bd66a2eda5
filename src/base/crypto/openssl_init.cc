#include "base/crypto/openssl_init.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "base/sanitizer.h"

namespace hollin::crypto_internal {

namespace {

// OpenSSL 3.0's record layer allocates a 40-byte packet-writer frame for every record it seals
// (three) or opens (one) and frees it before returning: at a record per tunnel packet that was
// most of the relay path's allocations. Its allocator hook, the one lever outside its code,
// serves blocks of up to kSmall bytes from a free list per thread, kept to kKeep blocks. Every
// block is still an ordinary malloc block, so a free or realloc from anywhere stays correct.
constexpr size_t kSmall = 48;
constexpr int kKeep = 32;

constexpr bool kSmallCacheOn = !hollin::kSanitized;  // reuse would hide frees from the sanitizer

// Constant-initialised and trivially destructible, so a free during thread exit, after the
// reaper below, still finds it (closed).
struct SmallCache {
  void* blocks[kKeep];
  int n;
  bool closed;
  bool reaped;  // the reaper is registered for this thread
};
thread_local SmallCache tCache{};

struct SmallCacheReaper {
  bool armed = false;
  ~SmallCacheReaper() {
    SmallCache& c = tCache;
    c.closed = true;
    while (c.n > 0) std::free(c.blocks[--c.n]);
  }
};
thread_local SmallCacheReaper tReaper;

size_t gSmallUsable = 0;  // malloc_usable_size of a fresh kSmall block

void* SmallMalloc(size_t n, const char*, int) {
  if (n == 0) return nullptr;  // as OpenSSL's own
  if (n <= kSmall) {
    SmallCache& c = tCache;
    if (c.n > 0) return c.blocks[--c.n];
    return std::malloc(kSmall);
  }
  return std::malloc(n);
}

void SmallFree(void* p, const char*, int) {
  if (p == nullptr) return;
  SmallCache& c = tCache;
  if (!c.closed && c.n < kKeep && malloc_usable_size(p) == gSmallUsable) {
    if (!c.reaped) {
      c.reaped = true;
      tReaper.armed = true;  // the first use registers its destructor for this thread
    }
    c.blocks[c.n++] = p;
    return;
  }
  std::free(p);
}

void* SmallRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return SmallMalloc(n, file, line);
  if (n == 0) {
    SmallFree(p, file, line);
    return nullptr;
  }
  return std::realloc(p, n);
}

void InstallSmallCache() {
  if (!kSmallCacheOn) return;
  void* probe = std::malloc(kSmall);
  if (probe == nullptr) return;
  gSmallUsable = malloc_usable_size(probe);
  std::free(probe);
  // Refused when OpenSSL has already allocated (another user of it in the process came first):
  // it then keeps its own allocator.
  (void)CRYPTO_set_mem_functions(SmallMalloc, SmallRealloc, SmallFree);
}

}  // namespace

bool InitOpenSSL() {
  InstallSmallCache();
  // Only the first initialisation decides whether OpenSSL registers its exit handler.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace hollin::crypto_internal
