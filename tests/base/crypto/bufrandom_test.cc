#include "base/crypto/bufrandom.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace hollin::crypto {
namespace {

using Nonce = std::array<uint8_t, 24>;

// Draws of every size, past several refills of the block: the bytes handed out, regrouped into
// 24-byte nonces, never repeat and are never all zero (a block read from the wrong place, or
// handed out after its wipe, fails one or the other).
TEST(BufferedRandom, NoRepeatsAcrossRefills) {
  for (size_t size : {size_t(1), size_t(7), size_t(24), size_t(100), size_t(2047), size_t(2048),
                      size_t(5000)}) {
    std::vector<uint8_t> all;
    while (all.size() < 3 * 2048 + 24) {
      std::vector<uint8_t> b(size);
      BufferedRandomBytes(b);
      all.insert(all.end(), b.begin(), b.end());
    }
    std::set<Nonce> seen;
    for (size_t i = 0; i + 24 <= all.size(); i += 24) {
      Nonce n;
      std::copy(all.begin() + i, all.begin() + i + 24, n.begin());
      EXPECT_NE(n, Nonce{}) << "size " << size << " at " << i;
      EXPECT_TRUE(seen.insert(n).second) << "size " << size << " at " << i;
    }
  }
}

// Threads drawing at once never get the same nonce.
TEST(BufferedRandom, NoRepeatsAcrossThreads) {
  constexpr int kThreads = 4, kEach = 3000;
  auto got = std::make_shared<std::vector<std::vector<Nonce>>>(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([got, t] {
      auto& out = (*got)[t];
      out.resize(kEach);
      for (Nonce& n : out) BufferedRandomBytes(n);
    });
  }
  for (auto& t : ts) t.join();
  std::set<Nonce> seen;
  for (const auto& v : *got) {
    for (const Nonce& n : v) EXPECT_TRUE(seen.insert(n).second);
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

// A forked child starts from its parent's block: its next nonce must not be the parent's next.
TEST(BufferedRandom, ForkedChildDrawsAfresh) {
  Nonce first;
  BufferedRandomBytes(first);  // the block now has bytes left for both sides
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Nonce n;
    BufferedRandomBytes(n);
    _exit(write(fds[1], n.data(), n.size()) == ssize_t(n.size()) ? 0 : 1);
  }
  close(fds[1]);
  Nonce mine, child;
  BufferedRandomBytes(mine);
  ASSERT_EQ(read(fds[0], child.data(), child.size()), ssize_t(child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_NE(mine, child);
}

}  // namespace
}  // namespace hollin::crypto
