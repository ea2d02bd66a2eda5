/*
 * Runs WalkShallow over prepared directories and checks what its callback sees, when the walk
 * stops and which errno its errors match; JoinClean gets a plain table. The fixture gives each of
 * its tests a fresh temporary directory in dir_, which P and Touch turn into paths and files, and
 * removes it afterwards. The tests do not rely on entry order: they collect entries by name or
 * sort them before comparing. OpenFDs supplies the descriptor counts that show the directory is
 * closed again.
 */
#include "util/dirwalk/dirwalk.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace hollin::dirwalk {
namespace {

class DirWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("HOLLIN_TEST_TMP");
    std::string root = base != nullptr ? base : "/tmp";
    mkdir(root.c_str(), 0755);
    std::string tmpl = root + "/dirwalk-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer rather
    // than c_str().
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string P(const std::string& n) const { return dir_ + "/" + n; }
  void Touch(const std::string& n, const std::string& content = "") const {
    std::ofstream(P(n)) << content;
  }

  std::string dir_;
};

// The count includes "." and ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything.
int OpenFDs() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

TEST_F(DirWalkTest, EmptyDirectory) {
  int calls = 0;
  Error err = WalkShallow(dir_, [&](std::string_view, const DirEntry&) -> Error {
    calls++;
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 0);
}

TEST_F(DirWalkTest, EntryTypes) {
  Touch("file", "12345");
  ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(P("sub").c_str(), P("link-to-dir").c_str()), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock = P("sock");
  // The terminating NUL is not copied; it comes from the zero initialisation of sa.
  memcpy(sa.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  struct Got {
    FileMode type;
    bool isDir;
    FileMode infoType;
    int64_t size;
  };
  std::map<std::string, Got> got;
  Error err = WalkShallow(dir_, [&](std::string_view name, const DirEntry& de) -> Error {
    EXPECT_EQ(name, de.Name());
    Result<FileInfo> fi = de.Info();
    EXPECT_TRUE(fi.ok()) << name;
    // Masking out ModePerm leaves the type bits, comparable with Type(). A failed Info() is
    // recorded as size -1, which no real entry has.
    got[de.Name()] = {de.Type(), de.IsDir(), fi.ok() ? fi->mode & ~ModePerm : 0,
                      fi.ok() ? fi->size : -1};
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got["file"].type, 0u);
  EXPECT_EQ(got["file"].size, 5);
  EXPECT_EQ(got["sub"].type, ModeDir);
  EXPECT_TRUE(got["sub"].isDir);
  EXPECT_EQ(got["fifo"].type, ModeNamedPipe);
  EXPECT_EQ(got["sock"].type, ModeSocket);
  // A link to a directory is a link, not a directory, and its status is the link's own.
  EXPECT_EQ(got["link-to-dir"].type, ModeSymlink);
  EXPECT_FALSE(got["link-to-dir"].isDir);
  EXPECT_EQ(got["link-to-dir"].infoType, ModeSymlink);
  close(s);
}

TEST(DirWalkDevTest, CharacterDeviceCarriesOnlyItsOwnMark) {
  // Stays 1 if the walk never meets "null", so a missing entry fails the check below.
  FileMode nullType = 1;
  Error err = WalkShallow("/dev", [&](std::string_view name, const DirEntry& de) -> Error {
    if (name == "null") nullType = de.Type();
    return {};
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(nullType, ModeCharDevice);
}

TEST_F(DirWalkTest, CallbackErrorStopsTheWalkAndClosesTheDirectory) {
  for (int i = 0; i < 10; i++) Touch("f" + std::to_string(i));
  const Error stop = NewError("enough");
  const int before = OpenFDs();
  int calls = 0;
  Error err = WalkShallow(dir_, [&](std::string_view, const DirEntry&) -> Error {
    EXPECT_EQ(OpenFDs(), before + 1);
    // The third of ten entries returns the error, so a walk that went on would push calls past 3.
    return ++calls == 3 ? stop : Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(OpenFDs(), before);
}

TEST_F(DirWalkTest, ManyEntriesAcrossReads) {
  // 400 names of 60 bytes need about 32 KB of records: several 8192-byte reads.
  std::vector<std::string> want;
  for (int i = 0; i < 400; i++) {
    // 55 letters plus five digits make 60 bytes. Starting at 10000 keeps the digit count fixed, so
    // want is built already sorted.
    std::string n = std::string(55, 'n') + std::to_string(10000 + i);
    Touch(n);
    want.push_back(n);
  }
  std::vector<std::string> got;
  Error err = WalkShallow(dir_, [&](std::string_view name, const DirEntry&) -> Error {
    got.emplace_back(name);
    return {};
  });
  ASSERT_FALSE(err);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(DirWalkTest, OpenErrors) {
  struct Case {
    std::string path;
    int errnum;
  };
  Touch("plain");
  // The embedded NUL needs the explicit length 3; a plain literal would end after "a". An empty
  // path is expected to give EINVAL, not the ENOENT of a missing one.
  const std::vector<Case> cases = {
      {P("missing"), ENOENT},
      {"", EINVAL},
      {std::string("a\0b", 3), EINVAL},
      {P("plain"), ENOTDIR},
  };
  for (const Case& c : cases) {
    Error err = WalkShallow(c.path, [](std::string_view, const DirEntry&) -> Error { return {}; });
    EXPECT_TRUE(Is(err, ErrnoErr(c.errnum))) << c.path << ": " << err.Message();
  }
}

TEST_F(DirWalkTest, PathLongerThanTheScratchBuffer) {
  // Longer than the 8192-byte path buffer (and than the kernel's limit): the walk builds it in a
  // larger buffer and reports the kernel's refusal.
  std::string longPath = dir_;
  while (longPath.size() < 9000) longPath += "/.";
  // Each "/." still names the same directory, so length is the only reason to fail.
  Error err = WalkShallow(longPath, [](std::string_view, const DirEntry&) -> Error { return {}; });
  EXPECT_TRUE(Is(err, ErrnoErr(ENAMETOOLONG))) << err.Message();
}

TEST(JoinCleanTest, Table) {
  struct Case {
    std::string dir, name, want;
  };
  // Cleaning is purely textual: "/a/b" with "../../../c" climbs to the root, drops the surplus
  // "..", and gives "/c", while a relative ".." with nothing to cancel is kept.
  const std::vector<Case> cases = {
      {"/tmp", "x", "/tmp/x"},   {"/tmp/", "x", "/tmp/x"},     {"a//b/", "c", "a/b/c"},
      {"a/./b", "..", "a"},      {"/", "..", "/"},             {"..", "x", "../x"},
      {".", "x", "x"},           {"/a/b", "../../../c", "/c"}, {"", "x", "x"},
      {"a", "", "a"},            {"", "", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinClean(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

}  // namespace
}  // namespace hollin::dirwalk
