/*
 * Checks on a real temporary directory how MkStateDir sets permissions, and which default socket
 * and state paths come back. Each test gets a directory of its own, removed afterwards. Init
 * changes state that outlasts a test: the first check of MkStateDir needs it not to have run yet,
 * so that test stands ahead of Defaults, which calls Init as well.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace hollin::paths {
namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("HOLLIN_TEST_TMP");
    fs::path r = base ? base : fs::temp_directory_path();
    fs::create_directories(r);
    std::string t = (r / "paths-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in t itself, so dir_ is taken from t only afterwards.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static unsigned Mode(const fs::path& p) {
    struct stat st;
    // A path that stat fails on gives 0, which matches none of the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  fs::path dir_;
};

TEST_F(PathsTest, MkStateDir) {
  // Before Init the permission rule does nothing.
  fs::path c = dir_ / "corvane";
  ASSERT_EQ(::mkdir(c.c_str(), 0755), 0);
  ::chmod(c.c_str(), 0755);
  ASSERT_FALSE(MkStateDir(c.string()));
  EXPECT_EQ(Mode(c), 0755u);

  Init();
  ASSERT_FALSE(MkStateDir(c.string()));
  EXPECT_EQ(Mode(c), 0700u);
  fs::path other = dir_ / "cvnet";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ::chmod(other.c_str(), 0755);
  // Even after Init, an existing directory of this name keeps its 0755, while the one named
  // corvane was tightened to 0700.
  ASSERT_FALSE(MkStateDir(other.string()));
  EXPECT_EQ(Mode(other), 0755u);

  // New levels are 0700 whatever the umask.
  fs::path deep = dir_ / "a" / "b";
  ASSERT_FALSE(MkStateDir(deep.string()));
  EXPECT_EQ(Mode(dir_ / "a"), 0700u);
  EXPECT_EQ(Mode(deep), 0700u);

  fs::path file = dir_ / "x" / "corvane";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  Error err = MkStateDir(file.string());
  ASSERT_TRUE(err);
}

TEST_F(PathsTest, Defaults) {
  Init();
  std::string sock = DefaultCorvanedSocket();
  EXPECT_TRUE(sock == "/var/run/corvane/corvaned.sock" || sock == "corvaned.sock") << sock;
  std::string state = DefaultCorvanedStateFile();
  if (::getuid() == 0) {
    EXPECT_EQ(state, "/var/lib/corvane/corvaned.state");
  } else {
    EXPECT_TRUE(state.ends_with("corvane/corvaned.state")) << state;
  }
}

}  // namespace
}  // namespace hollin::paths
