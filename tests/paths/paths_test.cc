#include "paths/paths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "envknob/envknob.h"

namespace hollin::paths {
namespace {

TEST(Paths, RootGetsTheSystemStatePath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CI runs as root)";
  // /var/lib is writable by root, so the distribution's path is taken.
  EXPECT_EQ(DefaultCorvanedStateFile(), "/var/lib/corvane/corvaned.state");
}

// An unprivileged process that cannot write the system path gets the data-home directory.
TEST(Paths, UnprivilegedGetsDataHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user (CI runs as root)";
  struct Row {
    const char* xdg;
    const char* home;
    const char* want;
  } rows[] = {
      {"/xdg/data", "/home/u", "/xdg/data/corvane/corvaned.state"},
      {"", "/home/u", "/home/u/.local/share/corvane/corvaned.state"},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      envknob::Setenv("XDG_DATA_HOME", r.xdg);
      envknob::Setenv("HOME", r.home);
      _exit(DefaultCorvanedStateFile() == r.want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << r.want;
  }
}

}  // namespace
}  // namespace hollin::paths
