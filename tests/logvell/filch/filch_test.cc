#include "logvell/filch/filch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/net/errors.h"

namespace hollin::filch {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/filchtestXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string base() const { return path_ + "/corvaned"; }
  std::string file(int n) const { return base() + ".log" + std::to_string(n) + ".txt"; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFileAt(const std::string& p, const std::string& content, time_t mtime) {
  std::ofstream(p) << content;
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Every line readable now, in order; an error line is recorded as "ERR:<text>".
std::vector<std::string> ReadAll(Filch& f) {
  std::vector<std::string> out;
  for (;;) {
    std::string line;
    auto r = f.TryReadLine(line);
    if (!r) {
      if (Is(r.err(), net::ErrEOF())) break;
      out.push_back("ERR:" + r.err().Message());
      continue;
    }
    if (!*r) break;
    out.push_back(line);
  }
  return out;
}

TEST(Filch, RolesAtOpen) {
  struct Row {
    const char* name;
    const char* c1;
    time_t t1;
    const char* c2;
    time_t t2;
    bool secondNewer;  // writes go to the second file; the first is read first
  } rows[] = {
      {"first has lines", "a\n", 200, "", 100, true},
      {"second has lines", "", 100, "b\n", 200, false},
      {"both, first older", "a\n", 100, "b\n", 200, true},
      {"both, second older", "a\n", 200, "b\n", 100, false},
      {"both, equal times", "a\n", 100, "b\n", 100, false},
      {"both empty, first older", "", 100, "", 200, true},
      {"both empty, equal times", "", 100, "", 100, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir d;
    WriteFileAt(d.file(1), r.c1, r.t1);
    WriteFileAt(d.file(2), r.c2, r.t2);
    auto f = Filch::New(d.base());
    ASSERT_TRUE(f.ok()) << f.err().Message();
    ASSERT_TRUE((*f)->Write("w\n").ok());
    std::string newer = ReadFile(d.file(r.secondNewer ? 2 : 1));
    std::string newerWant = std::string(r.secondNewer ? r.c2 : r.c1) + "w\n";
    EXPECT_EQ(newer, newerWant);
    // The older file's lines come first, then the newer's, the new line last.
    std::vector<std::string> want;
    std::string olderC = r.secondNewer ? r.c1 : r.c2;
    if (!olderC.empty()) want.push_back(olderC);
    for (size_t i = 0; i + 1 < newerWant.size(); i += 2) want.push_back(newerWant.substr(i, 2));
    EXPECT_EQ(ReadAll(**f), want);
  }
}

TEST(Filch, MissingFilesAreCreated0600) {
  TempDir d;
  auto f = Filch::New(d.base());
  ASSERT_TRUE(f.ok());
  for (int n : {1, 2}) {
    struct stat st {};
    ASSERT_EQ(stat(d.file(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(Filch, WriteAddsLineFeedUncounted) {
  TempDir d;
  auto f = Filch::New(d.base());
  ASSERT_TRUE(f.ok());
  auto n = (*f)->Write("abc");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  n = (*f)->Write("");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  n = (*f)->Write("x\ny\n");
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(ReadAll(**f), (std::vector<std::string>{"abc\n", "\n", "x\n", "y\n"}));
}

TEST(Filch, TooLongPieceStoresNothing) {
  TempDir d;
  auto f = Filch::New(d.base(), {.MaxLineSize = 8});
  ASSERT_TRUE(f.ok());
  auto n = (*f)->Write("ok\n123456789\nok2\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.err().Message(), "filch: line too long");
  ASSERT_TRUE((*f)->Write("1234567\n").ok());  // exactly the limit
  EXPECT_EQ(ReadAll(**f), (std::vector<std::string>{"1234567\n"}));
}

TEST(Filch, DefaultLimitHoldsTheUploadersLargestRecord) {
  TempDir d;
  auto f = Filch::New(d.base());
  ASSERT_TRUE(f.ok());
  std::string big(256 * 1024 + 100, 'x');
  ASSERT_TRUE((*f)->Write(big).ok());
  auto lines = ReadAll(**f);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], big + "\n");
}

TEST(Filch, WriterAtLimitEmptiesUnreadOlderFile) {
  TempDir d;
  // 100 bytes in total: a newer file over 50 bytes is rotated at the next write.
  auto f = Filch::New(d.base(), {.MaxTotalSize = 100});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write("old-line\n").ok());
  auto line = [](int i) {
    char b[24];
    std::snprintf(b, sizeof b, "w%02d-456789\n", i);
    return std::string(b);
  };
  // 9 + 4 * 11 = 53 bytes: the fifth line rotates; lines 5..9 fill the new newer file to 55, and
  // line 10 rotates again, emptying the older file whose lines were never read.
  for (int i = 1; i <= 10; i++) ASSERT_TRUE((*f)->Write(line(i)).ok());
  std::vector<std::string> want;
  for (int i = 5; i <= 10; i++) want.push_back(line(i));
  EXPECT_EQ(ReadAll(**f), want);
}

TEST(Filch, ReaderAtEndSwapsRoles) {
  TempDir d;
  auto f = Filch::New(d.base());
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write("one\n").ok());
  EXPECT_EQ(ReadAll(**f), (std::vector<std::string>{"one\n"}));
  // "one" was in the newer file; reading it swapped the roles, then the reader's second end
  // emptied the file it had read. Writes go to the file just emptied.
  ASSERT_TRUE((*f)->Write("two\n").ok());
  EXPECT_EQ(ReadFile(d.file(1)) + ReadFile(d.file(2)), "two\n");
}

TEST(Filch, RestartRereadsAndFinalPartialLine) {
  TempDir d;
  {
    auto f = Filch::New(d.base());
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write("a\nb\n").ok());
    std::string line;
    ASSERT_TRUE((*f)->TryReadLine(line).ok());
    EXPECT_EQ(line, "a\n");
    ASSERT_FALSE((*f)->Close());
  }
  // A crash in the middle of a write leaves a final line without its line feed.
  {
    int fd = open((d.file(1)).c_str(), O_WRONLY | O_APPEND);
    int fd2 = open((d.file(2)).c_str(), O_WRONLY | O_APPEND);
    struct stat s1 {}, s2 {};
    fstat(fd, &s1);
    fstat(fd2, &s2);
    int target = s1.st_size > 0 ? fd : fd2;
    ASSERT_EQ(write(target, "par", 3), 3);
    close(fd);
    close(fd2);
  }
  auto f = Filch::New(d.base());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(ReadAll(**f), (std::vector<std::string>{"a\n", "b\n", "par"}));
}

TEST(Filch, Closed) {
  TempDir d;
  auto f = Filch::New(d.base());
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE((*f)->Close());
  auto w = (*f)->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.err().Message(), "filch: buffer is closed");
  std::string line;
  auto r = (*f)->TryReadLine(line);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), net::ErrEOF()));
  EXPECT_FALSE((*f)->Close());
}

TEST(Filch, OpenFailure) {
  auto f = Filch::New("/nonexistent-dir/x/corvaned");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.err().Message().rfind("filch: ", 0), 0u) << f.err().Message();
}

// Standard error is process-wide, so its capture is tested in a child process.
TEST(Filch, StderrCaptureInChild) {
  TempDir d;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = Filch::New(d.base(), {.ReplaceStderr = true, .MaxLineSize = 64});
    if (!f.ok()) _exit(2);
    (void)(*f)->Write("via write\n");
    const char msg[] = "via stderr\n";
    if (write(2, msg, sizeof msg - 1) != sizeof msg - 1) _exit(3);
    std::string longLine(200, 'L');
    longLine += "\n";
    if (write(2, longLine.data(), longLine.size()) != static_cast<ssize_t>(longLine.size())) _exit(3);
    (void)(*f)->Write("after\n");
    if ((*f)->Close()) _exit(4);
    // Standard error is back where it was.
    if (fcntl(2, F_GETFD) < 0) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto f = Filch::New(d.base(), {.MaxLineSize = 64});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(ReadAll(**f), (std::vector<std::string>{"via write\n", "via stderr\n", "ERR:filch: line too long",
                                                     "after\n"}));
}

TEST(Filch, EveryCompleteLineSurvivesSigkill) {
  TempDir d;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    auto f = Filch::New(d.base());
    if (!f.ok()) _exit(2);
    for (int i = 0;; i++) {
      std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x') + "\n";
      if (!(*f)->Write(line).ok()) _exit(3);
      if (i == 2000 && write(ready[1], "r", 1) != 1) _exit(4);
    }
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  auto f = Filch::New(d.base());
  ASSERT_TRUE(f.ok());
  auto lines = ReadAll(**f);
  ASSERT_GT(lines.size(), 2000u);
  for (size_t i = 0; i < lines.size(); i++) {
    std::string want = "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
    // The kernel may cut the write the kill lands in: the last line can be a part without its
    // line feed, never anything else.
    if (i + 1 == lines.size() && !lines[i].ends_with('\n')) {
      EXPECT_EQ(want.rfind(lines[i], 0), 0u) << lines[i];
      continue;
    }
    ASSERT_EQ(lines[i], want) << i;
  }
}

}  // namespace
}  // namespace hollin::filch
