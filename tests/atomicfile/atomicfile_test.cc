/*
 * Checks that writing a file replaces it as a whole, with the exact mode asked for, and leaves the
 * old file alone on failure. The fixture gives a test its own directory and helpers to make, read
 * and list files there; temporary files are recognised by their name. Beyond plain results, the
 * tests make a write fail half way in a child process, kill a writer at random moments, and trace
 * the system calls to check that data is synced before the rename.
 */
#include "atomicfile/atomicfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace hollin::atomicfile {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("HOLLIN_TEST_TMP");
    std::string root = base != nullptr ? base : "/tmp";
    // An existing directory makes this fail, which does no harm, so the result is not looked at.
    mkdir(root.c_str(), 0755);
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string tmpl = root + "/atomicfile-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed
    // before the mode changes. chmod then sets the mode exactly, where creation would apply the
    // umask.
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a test can tell a link from the regular file that replaced
    // it.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
  // Entries of the test directory named <base>.tmp<digits>.
  std::vector<std::string> Leftovers(const std::string& base) const {
    std::vector<std::string> out;
    // The base goes into the pattern unescaped, so test file names must not contain regex
    // characters. For "state", "state.tmp123" matches and "state.tmp" does not.
    const std::regex re(base + "\\.tmp[0-9]+");
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::regex_match(e->d_name, re)) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, WritesContentAndExactMode) {
  struct Case {
    std::string name;
    std::string old;  // empty: no file before
    mode_t oldMode;
    std::string data;
    uint32_t mode;
  };
  // The 200000 bytes make the new file far longer than the old one, and 02755 adds the
  // set-group-ID bit, which the comparison under 07777 includes.
  const std::vector<Case> cases = {
      {"new", "", 0, "hello", 0600},
      {"empty data", "", 0, "", 0640},
      {"replace 0644 with 0600", "old content", 0644, "new", 0600},
      {"replace 0600 with 0644", "old", 0600, std::string(200000, 'z'), 0644},
      {"special bits", "", 0, "x", 02755},
  };
  // Under 077 a file created with 0644 would come out as 0600, so a mode passed only at creation
  // would show up here.
  const mode_t oldUmask = umask(077);  // the mode must not depend on the umask
  for (const Case& c : cases) {
    std::string p = P(c.name);
    if (!c.old.empty()) Put(p, c.old, c.oldMode);
    ASSERT_FALSE(WriteFile(p, c.data, c.mode)) << c.name;
    EXPECT_EQ(Read(p), c.data) << c.name;
    EXPECT_TRUE(S_ISREG(Mode(p))) << c.name;
    EXPECT_EQ(Mode(p) & 07777, c.mode) << c.name;
    EXPECT_TRUE(Leftovers(c.name).empty()) << c.name;
  }
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  umask(oldUmask);
}

TEST_F(AtomicFileTest, RefusesNonRegularFiles) {
  ASSERT_EQ(mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sockPath = P("sock");
  // Strictly less, so that the zeroed address keeps a terminating NUL after the copied path.
  ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
  memcpy(sa.sun_path, sockPath.c_str(), sockPath.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The link is refused for what it points to, unlike a link to a regular file, which is replaced.
  ASSERT_EQ(symlink(P("dir").c_str(), P("link-to-dir").c_str()), 0);

  for (const std::string name : {"dir", "fifo", "sock", "link-to-dir"}) {
    Error err = WriteFile(P(name), "x", 0600);
    EXPECT_EQ(err.Message(), P(name) + " already exists and is not a regular file");
    EXPECT_TRUE(Leftovers(name).empty()) << name;
  }
  Error dev = WriteFile("/dev/null", "x", 0600);
  EXPECT_EQ(dev.Message(), "/dev/null already exists and is not a regular file");
  close(s);
}

// A rename acts on the link itself and not on the file it names, which is why the target keeps its
// content.
TEST_F(AtomicFileTest, SymbolicLinks) {
  // A link to a regular file: the link itself is replaced; its target keeps the old content.
  Put(P("target"), "old target");
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  ASSERT_FALSE(WriteFile(P("link"), "new", 0600));
  EXPECT_TRUE(S_ISREG(Mode(P("link"))));
  EXPECT_EQ(Read(P("link")), "new");
  EXPECT_EQ(Read(P("target")), "old target");

  // A dangling link is replaced too.
  ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  ASSERT_FALSE(WriteFile(P("dangling"), "made", 0644));
  EXPECT_TRUE(S_ISREG(Mode(P("dangling"))));
  EXPECT_EQ(Read(P("dangling")), "made");
}

TEST_F(AtomicFileTest, CreationFailures) {
  Error err = WriteFile(P("missing-dir/f"), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrnoErr(ENOENT))) << err.Message();
  // rfind with position 0 tests for a prefix; the digits that follow in the temporary name vary.
  EXPECT_EQ(err.Message().rfind("open " + P("missing-dir/f.tmp"), 0), 0u) << err.Message();

  // Root is not held back by the directory's mode, so the refusal can only be seen as another
  // user.
  if (geteuid() != 0) {
    ASSERT_EQ(mkdir(P("ro").c_str(), 0555), 0);
    err = WriteFile(P("ro/f"), "x", 0600);
    EXPECT_TRUE(Is(err, ErrnoErr(EACCES))) << err.Message();
  }
}

// A write that fails part way (the file size limit stops it) leaves the old file and no
// temporary file. Runs in a child process, which alone gets the limit.
TEST_F(AtomicFileTest, FailedWriteLeavesOldFileAndNoTemp) {
  Put(P("state"), "old state", 0600);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills the process at the size limit; when it is ignored, the write
    // returns EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // At most 4096 of the 100000 bytes fit, so the failure comes after the temporary file has been
    // opened and partly written.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    Error e = WriteFile(P("state"), std::string(100000, 'n'), 0600);
    // _exit keeps the child from running the parent's exit handlers or going on with the tests.
    // Status 0 means that the write failed with EFBIG and that the message names the write step.
    _exit(e && Is(e, ErrnoErr(EFBIG)) && e.Message().rfind("write ", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child did not see EFBIG";
  EXPECT_EQ(Read(P("state")), "old state");
  EXPECT_TRUE(Leftovers("state").empty());
}

// A writer killed at a random moment leaves the old content or the new one, whole.
TEST_F(AtomicFileTest, KilledWriterNeverTearsTheFile) {
  const std::string oldContent(1 << 20, 'o');
  const std::string newContent(1 << 20, 'n');
  // The fixed seed repeats the same delays, though where the kill lands still depends on
  // scheduling.
  std::mt19937 rng(7);
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < 20; round++) {
    Put(P("f"), oldContent);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      (void)!write(ready[1], "r", 1);
      // Writing over and over keeps the child busy until it is killed. After its first full round
      // the file holds the new content, and later rounds replace it with the same.
      for (;;) {
        if (WriteFile(P("f"), newContent, 0644)) _exit(1);
      }
    }
    // With this end closed, a child that dies before writing gives end of file here instead of
    // blocking the read for ever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Waits 0 to 2999 microseconds after the child reports that it is running.
    usleep(rng() % 3000);
    kill(pid, SIGKILL);
    // Once the child is reaped it can no longer change the file, so the read below sees a settled
    // state.
    waitpid(pid, nullptr, 0);
    std::string got = Read(P("f"));
    ASSERT_TRUE(got == oldContent || got == newContent)
        << "torn file of " << got.size() << " bytes in round " << round;
    (got == oldContent ? sawOld : sawNew)++;
    // A killed writer cannot remove its temporary file, so leftovers are expected here and cleared
    // for the next round.
    for (const std::string& t : Leftovers("f")) unlink(P(t).c_str());
  }
  // The counts are recorded but not checked, since timing decides how often each content is seen.
  RecordProperty("old", sawOld);
  RecordProperty("new", sawNew);
}

TEST_F(AtomicFileTest, Rename) {
  Put(P("a"), "A");
  Put(P("b"), "B");
  ASSERT_FALSE(Rename(P("a"), P("b")));
  EXPECT_EQ(Read(P("b")), "A");
  EXPECT_NE(access(P("a").c_str(), F_OK), 0);
  EXPECT_TRUE(Is(Rename(P("a"), P("c")), ErrnoErr(ENOENT)));
}

// Run by SystemCallSequence under strace (disabled, so a normal run leaves it out).
TEST(AtomicFileChild, DISABLED_Write) {
  const char* path = getenv("ATOMICFILE_CHILD_PATH");
  ASSERT_NE(path, nullptr);
  ASSERT_FALSE(WriteFile(path, "new content", 0644));
}

// This program's own path. Under qemu-user /proc/<pid>/exe names the emulator, while the
// emulator answers /proc/self/exe with the program, as the kernel does natively.
std::string SelfExe() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs the disabled test above in a second copy of this program under strace, then reduces the
// trace to the calls that concern the file and compares their order.
TEST_F(AtomicFileTest, SystemCallSequence) {
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace (Debian package strace) is missing";
  std::string self = SelfExe();
  ASSERT_FALSE(self.empty());
  Put(P("seq"), "old");
  std::string trace = P("trace.txt");
  // aarch64 Linux has no rename system call (glibc uses renameat there), so the family is traced.
  // LeakSanitizer cannot run under ptrace; the child's leaks are not what this test is about.
  std::string cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                    "ATOMICFILE_CHILD_PATH='" + P("seq") +
                    "' /usr/bin/strace -qq -o '" + trace +
                    "' -e trace=stat,newfstatat,openat,write,fchmod,fsync,close,rename,renameat,"
                    "renameat2 '" + self +
                    "' --gtest_also_run_disabled_tests --gtest_filter=AtomicFileChild.DISABLED_Write"
                    " > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "strace could not trace the child: " << Read(trace);

  // The calls on the path, its temporary file and the temporary file's descriptor, in order.
  std::vector<std::string> calls;
  std::string fd;
  // rename("old", "new") = 0, renameat(AT_FDCWD, "old", AT_FDCWD, "new") = 0, renameat2(..., 0).
  const std::regex renameRe("^rename(?:at2?)?\\((?:AT_FDCWD, )?\"" + P("seq") +
                            "\\.tmp[0-9]+\", (?:AT_FDCWD, )?\"([^\"]*)\"(?:, 0)?\\) = 0");
  // Captures the flags and the descriptor. The file must be created with 0600, so it is private
  // until the final mode is set.
  const std::regex openRe("openat\\(AT_FDCWD, \"" + P("seq") + "\\.tmp[0-9]+\", ([A-Z_|]+), 0600\\) = ([0-9]+)");
  std::istringstream in(Read(trace));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, openRe)) {
      fd = m[2];
      calls.push_back("openat " + std::string(m[1]));
    } else if (line.find("\"" + P("seq") + "\"") != std::string::npos &&
               (line.rfind("stat", 0) == 0 || line.rfind("newfstatat", 0) == 0)) {
      calls.push_back("stat");
    } else if (!fd.empty() && (line.rfind("write(" + fd + ",", 0) == 0 ||
                               line.rfind("fchmod(" + fd + ",", 0) == 0 ||
                               line.rfind("fsync(" + fd + ")", 0) == 0 ||
                               line.rfind("close(" + fd + ")", 0) == 0)) {
      std::string call = line.substr(0, line.find('('));
      // From "fchmod(5, 0644) = 0" this takes the four characters after the comma and space,
      // "0644".
      if (call == "fchmod") call += " " + line.substr(line.find(", ") + 2, 4);
      calls.push_back(call);
      // The number can be reused for another file after the close, so calls on it no longer count.
      if (call == "close") fd.clear();
    } else if (std::regex_search(line, m, renameRe)) {
      // A rename to another name is listed as "rename?", which makes the comparison fail.
      calls.push_back(m[1] == P("seq") ? "rename" : "rename?");
    }
  }
  // The mode and the sync come before the rename, so the final name never shows a file with the
  // temporary mode or with content not yet synced. The 11 bytes go out in a single write.
  EXPECT_EQ(calls, (std::vector<std::string>{"stat", "openat O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC",
                                             "write", "fchmod 0644", "fsync", "close", "rename"}))
      << Read(trace);
  EXPECT_EQ(Read(P("seq")), "new content");
}

}  // namespace
}  // namespace hollin::atomicfile
