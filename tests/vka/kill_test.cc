// A committer killed at varied points, mid-batch too: a fresh store reads every acknowledged
// update, a cut batch leaves whole or absent records, and the index still builds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vka/fs.h"
#include "fixture.h"

namespace hollin::vka {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr int BatchSize = 8;

// Runs in the child: commits batches of a chain and writes one byte per committed batch.
[[noreturn]] void Writer(const std::string& base, const std::vector<AUM>& chain, int fd) {
  auto st = ChonkDir(base);
  if (!st) _exit(2);
  for (size_t i = 0; i < chain.size(); i += BatchSize) {
    const size_t n = std::min<size_t>(BatchSize, chain.size() - i);
    if ((*st)->CommitVerifiedAUMs(std::span(chain).subspan(i, n))) _exit(3);
    const char ack = 1;
    if (::write(fd, &ack, 1) != 1) _exit(4);
  }
  ::pause();
  _exit(0);
}

TEST(FSKill, AcknowledgedBatchesSurvive) {
  const key::NLPrivate k = key::NewNLPrivate();
  std::vector<AUM> chain{Genesis({KeyOf(k)})};
  for (uint64_t i = 1; i < 12 * BatchSize; i++) {
    AUM a = Child(chain.back(), AUMKind::UpdateKey);
    a.KeyID = k.KeyID();
    a.Votes = i;
    Sign(a, k);
    chain.push_back(a);
  }
  const fs::path dir = TempDir("kill");
  // Kill after 0, 1, ... acknowledged batches; the child is then inside the next batch or
  // between batches, wherever the scheduler left it.
  for (int killAfter : {0, 1, 2, 3, 5, 8, 11}) {
    const std::string base = (dir / std::to_string(killAfter)).string();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      Writer(base, chain, p[1]);
    }
    ::close(p[1]);
    int acked = 0;
    char b;
    while (acked < killAfter && ::read(p[0], &b, 1) == 1) acked++;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Acknowledgements the child wrote before it died count too.
    while (::read(p[0], &b, 1) == 1) acked++;
    ::close(p[0]);

    auto st = ChonkDir(base).value();
    const size_t committed = static_cast<size_t>(acked) * BatchSize;
    for (size_t i = 0; i < std::min(committed, chain.size()); i++) {
      EXPECT_EQ(st->AUM(chain[i].Hash()).value(), chain[i]) << killAfter << " update " << i;
    }
    // Anything after is whole or absent.
    for (size_t i = committed; i < chain.size(); i++) {
      Result<AUM> r = st->AUM(chain[i].Hash());
      if (!r) {
        EXPECT_EQ(r.err(), ErrNotFound()) << killAfter << " update " << i << ": " << r.err().Message();
      } else {
        EXPECT_EQ(*r, chain[i]);
      }
    }
    Result<std::vector<AUM>> heads = st->Heads();
    ASSERT_TRUE(heads) << heads.err().Message();
    if (committed > 0) {
      EXPECT_EQ(heads->size(), 1u);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hollin::vka
