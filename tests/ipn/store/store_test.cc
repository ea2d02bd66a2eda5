/*
 * Checks the state stores behind New: the file store, the in-memory store chosen by the "mem:"
 * prefix, and the registration of prefixes. The file is a JSON object of base64 values, and the
 * tests compare its exact bytes, its mode and whether it was touched at all. Several tests open a
 * second store on the same path, because that one can know only what reached the disk. The crash
 * test does so after killing a writing child process.
 */
#include "ipn/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ipn/store/mem/mem.h"
#include "paths/paths.h"
#include "support/python_cases.h"

namespace hollin::store {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new directory and removes it afterwards, so no state file carries over.
// HOLLIN_TEST_TMP, when set, chooses the parent directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::Init();
    const char* base = std::getenv("HOLLIN_TEST_TMP");
    fs::path root = base ? base : fs::temp_directory_path();
    fs::create_directories(root);
    std::string tmpl = (root / "store-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl has to be writable and names the real
    // directory only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only builds a name below the test directory; nothing is created.
  std::string Path(std::string_view name = "corvaned.state") { return (dir_ / name).string(); }

  static std::string Slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Spit(const std::string& p, std::string_view data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
  }
  // Turns a value or an error into one string, so a failed read shows up as a plain mismatch and
  // the result is never dereferenced without a value.
  static std::string Text(const Result<Bytes>& r) {
    return r.ok() ? std::string(r->begin(), r->end()) : "ERR " + r.err().Message();
  }

  fs::path dir_;
};

// The logger keeps the pointer, so the vector must outlive it.
Logf Collect(std::vector<std::string>* lines) {
  return LineLogf([lines](std::string_view l) { lines->emplace_back(l); });
}

TEST_F(StoreTest, MissingFileIsCreatedAsEmptyObject) {
  // Neither sub nor dir exists yet, so opening has to create the parents as well as the file.
  auto s = NewFileStore(Discard(), Path("sub/dir/corvaned.state"));
  ASSERT_TRUE(s.ok()) << s.err().Message();
  EXPECT_EQ(Slurp(Path("sub/dir/corvaned.state")), "{}");
  struct stat st;
  ASSERT_EQ(::stat(Path("sub/dir/corvaned.state").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Is((*s)->ReadState("x").err(), ipn::ErrStateNotExist()));
  EXPECT_EQ((*s)->String(), Sprintf("FileStore(%q)", Path("sub/dir/corvaned.state")));
}

TEST_F(StoreTest, FileBytesMatchPython) {
  bool ok = false;
  // The script's lines are a key, a tab and the value in hex, up to a "--" line; after that comes
  // the file text to expect.
  auto lines = testsupport::PythonLines("tests/ipn/store/statefile.py", &ok);
  ASSERT_TRUE(ok);
  auto s = NewFileStore(Discard(), Path());
  ASSERT_TRUE(s.ok());
  size_t i = 0;
  for (; i < lines.size() && lines[i] != "--"; i++) {
    auto tab = lines[i].find('\t');
    auto v = HexDecode(std::string_view(lines[i]).substr(tab + 1));
    ASSERT_TRUE(v.ok());
    ASSERT_FALSE((*s)->WriteState(lines[i].substr(0, tab), *v));
  }
  std::string want;
  // Puts the newlines back between the lines but none after the last, so the file must not end
  // with one.
  for (size_t j = i + 1; j < lines.size(); j++) want += (j > i + 1 ? "\n" : "") + lines[j];
  EXPECT_EQ(Slurp(Path()), want);

  // Reopening reads every value back, the empty one as a present empty value.
  auto again = New(Discard(), Path());
  ASSERT_TRUE(again.ok()) << again.err().Message();
  EXPECT_EQ(Text((*again)->ReadState("_current-profile")), "1a2b");
  EXPECT_EQ(Text((*again)->ReadState("empty")), "");
}

TEST_F(StoreTest, WriteSemantics) {
  auto s = *NewFileStore(Discard(), Path());
  ASSERT_FALSE(s->WriteState("k", ipn::StateBytes("v")));
  // "dg==" is base64 for the single byte v.
  EXPECT_EQ(Slurp(Path()), "{\n  \"k\": \"dg==\"\n}");

  // An unchanged value touches nothing: same inode, same modification time.
  struct stat before, after;
  ASSERT_EQ(::stat(Path().c_str(), &before), 0);
  ASSERT_FALSE(s->WriteState("k", ipn::StateBytes("v")));
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  // The inode tells of a file that was replaced, the two time fields of one rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // Absent and empty compare equal, so deleting an empty value keeps it.
  ASSERT_FALSE(s->WriteState("e", ipn::StateBytes("")));
  ASSERT_FALSE(s->WriteState("e", std::nullopt));
  EXPECT_EQ(Text(s->ReadState("e")), "");
  // Keys are written in sorted order: e comes before k although it was added later.
  EXPECT_EQ(Slurp(Path()), "{\n  \"e\": \"\",\n  \"k\": \"dg==\"\n}");

  // nullopt asks for removal; k holds a byte, so it differs from absent and really goes.
  ASSERT_FALSE(s->WriteState("k", std::nullopt));
  EXPECT_TRUE(Is(s->ReadState("k").err(), ipn::ErrStateNotExist()));

  // A read is a copy: the next write does not change it.
  ASSERT_FALSE(s->WriteState("k", ipn::StateBytes("one")));
  auto held = s->ReadState("k");
  ASSERT_FALSE(s->WriteState("k", ipn::StateBytes("two")));
  EXPECT_EQ(Text(held), "one");
}

TEST_F(StoreTest, FailedWriteKeepsValueInMemory) {
  auto s = *NewFileStore(Discard(), Path());
  ASSERT_FALSE(s->WriteState("a", ipn::StateBytes("1")));
  fs::remove(Path());
  // A directory in place of the file makes the write fail even for root, whom file permissions
  // would not stop.
  fs::create_directory(Path());
  Error err = s->WriteState("b", ipn::StateBytes("2"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("already exists and is not a regular file"));
  EXPECT_EQ(Text(s->ReadState("b")), "2");
  fs::remove(Path());
  // The failed write left b in memory, and each write puts out the whole map, so writing c brings
  // b to disk as well.
  ASSERT_FALSE(s->WriteState("c", ipn::StateBytes("3")));
  auto reopened = *NewFileStore(Discard(), Path());
  EXPECT_EQ(Text(reopened->ReadState("a")), "1");
  EXPECT_EQ(Text(reopened->ReadState("b")), "2");
  EXPECT_EQ(Text(reopened->ReadState("c")), "3");
}

TEST_F(StoreTest, OpeningTable) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string wantErr;                 // empty: opens
  };
  // Exactly the keys data, key and nonce mark a sealed file, which is refused. With one key more,
  // the same names are ordinary state, so those values are valid base64. A bare null opens too and
  // must leave a store that can be written.
  std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"object", "{\"a\": \"YQ==\"}", ""},
      {"null", "null", ""},
      {"sealed", "{\"data\": 1, \"key\": 2, \"nonce\": 3}", "this build does not support TPM integration"},
      {"sealed-with-extra", "{\"data\": \"YQ==\", \"key\": \"YQ==\", \"nonce\": \"YQ==\", \"_machinekey\": \"\"}", ""},
      {"array", "[1]", "failed to unmarshal"},
      {"garbage", "not json", "failed to unmarshal"},
      {"bad-base64", "{\"a\": \"!!\"}", "illegal base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Path(c.name + ".state");
    // For nullopt no file is made, so New meets a missing path.
    if (c.content) Spit(p, *c.content);
    auto s = New(Discard(), p);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(s.ok()) << s.err().Message();
      // Usable afterwards, whatever the file held.
      EXPECT_FALSE((*s)->WriteState("z", ipn::StateBytes("1")));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.err().Message(), ::testing::HasSubstr(c.wantErr));
    }
  }
}

TEST_F(StoreTest, ZeroLengthFileOpensAsEmpty) {
  Spit(Path(), "");
  std::vector<std::string> lines;
  auto s = New(Collect(&lines), Path());
  ASSERT_TRUE(s.ok()) << s.err().Message();
  // Zero bytes are not valid JSON, yet they do not fail like the garbage case: the file is
  // rewritten as an empty object and one warning is logged.
  EXPECT_EQ(Slurp(Path()), "{}");
  EXPECT_THAT(lines, ::testing::ElementsAre(Sprintf(
                         "store.NewFileStore(%q): file empty; treating it like a missing file [warning]",
                         Path())));
}

TEST_F(StoreTest, MemPrefixCreatesNoFile) {
  auto s = New(Discard(), "mem:" + Path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->String(), "mem.Store");
  ASSERT_FALSE((*s)->WriteState("k", ipn::StateBytes("")));
  EXPECT_EQ(Text((*s)->ReadState("k")), "");
  // Here an empty value does go away when deleted, unlike in the file store, where empty and
  // absent compare equal.
  ASSERT_FALSE((*s)->WriteState("k", std::nullopt));
  EXPECT_TRUE(Is((*s)->ReadState("k").err(), ipn::ErrStateNotExist()));
  // Looks for the path both with and without the prefix, in case either was taken as a file name.
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_FALSE(fs::exists("mem:" + Path()));
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run and
// this process's registrations stay as they were.
TEST(StoreDeathTest, Register) {
  EXPECT_DEATH(Register("", &mem::New), "prefix is empty");
  EXPECT_DEATH(Register("mem:", &mem::New), "\"mem:\" already registered");
}

// A writer killed at any point leaves a file that opens with both keys consistent.
TEST_F(StoreTest, CrashSafety) {
  const std::string p = Path();
  // A fixed seed repeats the same targets in each run, though the exact moment of the kill still
  // varies.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; round++) {
    int fds[2];
    // The child sends one byte for each finished pair of writes, which lets the parent count
    // progress before it kills.
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto s = New(Discard(), p);
      if (!s.ok()) ::_exit(2);
      int64_t gen = 0;
      // Continues from b, the key written second. If the last writer died with a = 8 and b = 7,
      // the next pass uses 8 again and b catches up. In the first round b is missing and gen stays
      // 0.
      if (auto b = ipn::ReadStoreInt(**s, "b"); b.ok()) gen = *b;
      for (;;) {
        gen++;
        // The order matters for the check below: a goes first, so it can be ahead of b but never
        // behind.
        if (ipn::PutStoreInt(**s, "a", gen) || ipn::PutStoreInt(**s, "b", gen)) ::_exit(3);
        char c = 1;
        if (::write(fds[1], &c, 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    int target = std::uniform_int_distribution<int>(1, 30)(rng);
    char c;
    // Each read waits for another finished pair. The parent has closed its own write end, so if
    // the child exits early, read returns 0 and the loop ends.
    for (int n = 0; n < target && ::read(fds[0], &c, 1) == 1; n++) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    // The child's loop has no normal end, so an exit status instead of a signal means that one of
    // its steps failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

    auto s = New(Discard(), p);
    ASSERT_TRUE(s.ok()) << s.err().Message();
    auto a = ipn::ReadStoreInt(**s, "a");
    auto b = ipn::ReadStoreInt(**s, "b");
    // target is at least 1, so one full pair was written before the kill and both keys must be
    // present.
    ASSERT_TRUE(a.ok() && b.ok());
    // A kill between the two writes of generation 8 leaves a = 8 and b = 7.
    EXPECT_TRUE(*a == *b || *a == *b + 1) << *a << " " << *b;
  }
}

TEST_F(StoreTest, MkStateDirPermissions) {
  for (const char* name : {"corvane", "other"}) {
    std::string d = Path(name);
    // The mode given to mkdir is reduced by the umask, so chmod then sets exactly 0755 as the
    // starting point.
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ::chmod(d.c_str(), 0755);
    ASSERT_FALSE(paths::MkStateDir(d));
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // Only the directory named corvane is tightened; the other keeps its mode.
    EXPECT_EQ(st.st_mode & 0777, std::string(name) == "corvane" ? 0700u : 0755u) << name;
  }
  Spit(Path("f/corvane"), "");
  fs::create_directories(Path("f"));
  Spit(Path("f/corvane"), "x");
  // A regular file has the directory's name, so the call has to fail.
  Error err = paths::MkStateDir(Path("f/corvane"));
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace hollin::store
