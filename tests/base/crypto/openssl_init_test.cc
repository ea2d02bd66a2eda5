#include <malloc.h>
#include <openssl/crypto.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/crypto/p256.h"
#include "base/sanitizer.h"

namespace hollin::crypto {
namespace {

// Pool threads are still alive when the process exits. Were OpenSSL torn down by an exit handler,
// a thread that used it would find it stopped (and its per-thread state could no longer be freed).
TEST(OpenSSL, OutlivesTheExitHandlers) {
  EXPECT_EXIT(
      {
        std::atomic<bool> used{false};
        std::thread([&used] {
          if (!P256PrivateKey::Generate().ok()) _exit(2);
          used = true;
          used.notify_one();
          while (OPENSSL_init_crypto(0, nullptr) == 1) std::this_thread::yield();
          _exit(3);
        }).detach();
        used.wait(false);
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Whether OpenSSL allocates through the runtime's hook.
bool SmallCacheOn() {
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_get_mem_functions(&m, nullptr, nullptr);
  return m != nullptr && m != CRYPTO_malloc;
}

// What the record layer does per record: a small frame allocated and freed, then another.
TEST(OpenSSL, SmallBlocksAreReusedAndStayOrdinaryBlocks) {
  (void)P256PrivateKey::Generate();  // OpenSSL set up
  // Installed before OpenSSL's first allocation; off under the sanitizers, which see every free.
  ASSERT_EQ(SmallCacheOn(), !kSanitized);
  if (kSanitized) return;
  void* a = OPENSSL_malloc(40);
  ASSERT_NE(a, nullptr);
  OPENSSL_free(a);
  void* b = OPENSSL_malloc(24);
  EXPECT_EQ(b, a) << "a freed small block is handed out again";
  // Grown in place or moved, its bytes stay; a block from the list can go to plain free too.
  std::memset(b, 0x5a, 24);
  auto* c = static_cast<unsigned char*>(OPENSSL_realloc(b, 4000));
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 24; i++) ASSERT_EQ(c[i], 0x5a) << i;
  c = static_cast<unsigned char*>(OPENSSL_realloc(c, 16));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[15], 0x5a);
  std::free(c);
  EXPECT_EQ(OPENSSL_malloc(0), nullptr) << "as OpenSSL's own allocator";
  void* big = OPENSSL_malloc(100);
  EXPECT_NE(big, nullptr);
  OPENSSL_free(big);
  EXPECT_EQ(OPENSSL_realloc(OPENSSL_malloc(8), 0), nullptr);
}

#if defined(__GLIBC__)
// Each thread's free list goes with the thread: tasks come and go on pool threads. The figure is
// glibc's.
TEST(OpenSSL, AnEndedThreadKeepsNoSmallBlocks) {
  (void)P256PrivateKey::Generate();
  // Installed before OpenSSL's first allocation; off under the sanitizers, which see every free.
  ASSERT_EQ(SmallCacheOn(), !kSanitized);
  if (kSanitized) return;
  auto churn = [] {
    void* b[64];
    for (auto& p : b) p = OPENSSL_malloc(40);
    for (auto* p : b) OPENSSL_free(p);
  };
  std::thread(churn).join();
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 200; i++) std::thread(churn).join();
  const size_t after = mallinfo2().uordblks;
  // Kept past the threads' end, the lists would hold about 200 × 32 blocks of 64 bytes.
  EXPECT_LT(after > before ? after - before : 0, size_t(64 * 1024));
}
#endif

}  // namespace
}  // namespace hollin::crypto
