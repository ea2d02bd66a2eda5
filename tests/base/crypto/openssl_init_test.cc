#include <openssl/crypto.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/crypto/p256.h"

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

}  // namespace
}  // namespace hollin::crypto
