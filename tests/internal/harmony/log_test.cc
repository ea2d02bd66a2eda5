#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/task.h"
#include "internal/harmony/bridge_fixture.h"
#include <hollin/hollin.h>

namespace hollin::harmony {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size() - 1;
    out.push_back(text.substr(i, j + 1 - i));
    i = j + 1;
  }
  return out;
}

std::string Message(const std::string& line) { return line.substr(13, line.size() - 14); }

TEST(LogStamp, TimeOfDayWithTruncatedMilliseconds) {
  struct Case {
    int64_t sec;
    int64_t nsec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {9 * 3600 + 5 * 60 + 3, 7900000, "09:05:03.007"},
      {23 * 3600 + 59 * 60 + 59, 999999999, "23:59:59.999"},
      {0, 0, "00:00:00.000"},
      {12 * 3600, 1000000, "12:00:00.001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogStamp(Time::Unix(c.sec, c.nsec).UTC()), c.want);
  }
}

class LogTest : public BridgeTest {};

TEST_F(LogTest, LineFormatAndHook) {
  static std::vector<std::string>* hooked = new std::vector<std::string>();
  static std::mutex hookMu;
  hooked->clear();
  qx_set_log_hook([](int level, const char* line) {
    std::lock_guard<std::mutex> l(hookMu);
    hooked->push_back(std::to_string(level) + ":" + line);
  });
  blog("plain %s %d %v %q", "text", 42, std::vector<int>{1, 2}, "q\"x");
  blog("err %v and %w", NewError("e1"), NewError("e2"));
  std::string drained = drainLogs();
  std::vector<std::string> lines = Lines(drained);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d .*\n)")));
  EXPECT_EQ(Message(lines[0]), R"(plain text 42 [1 2] "q\"x")");
  EXPECT_EQ(Message(lines[1]), "err e1 and e2");
  {
    std::lock_guard<std::mutex> l(hookMu);
    ASSERT_EQ(hooked->size(), 2u);
    EXPECT_EQ((*hooked)[0], "0:" + lines[0]);
    EXPECT_EQ((*hooked)[1], "0:" + lines[1]);
  }
  EXPECT_EQ(drainLogs(), "");
  qx_set_log_hook(nullptr);
  blog("unhooked");
  std::lock_guard<std::mutex> l(hookMu);
  EXPECT_EQ(hooked->size(), 2u);
}

// The drain and the hook are C strings: a NUL inside a line (the structured-record marker) must
// neither cut that line nor hide the lines after it.
TEST_F(LogTest, ANulInALineNeitherCutsItNorTheDrain) {
  static std::vector<std::string>* hooked = new std::vector<std::string>();
  hooked->clear();
  qx_set_log_hook([](int, const char* line) { hooked->push_back(line); });
  static constexpr char kRecord[] = "[v\0JSON]1{\"a\":1}";
  blog("Start: %s", std::string(kRecord, sizeof kRecord - 1));
  blog("=== after ===");
  qx_set_log_hook(nullptr);
  char* p = HollinLogsDrain();
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines = Lines(p);
  std::free(p);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), R"(Start: [v\0JSON]1{"a":1})");
  EXPECT_EQ(Message(lines[1]), "=== after ===");
  ASSERT_EQ(hooked->size(), 2u);
  EXPECT_EQ((*hooked)[0], lines[0]);
}

TEST_F(LogTest, RingKeepsTheLast4000LinesAndItsCursor) {
  for (int i = 0; i < 10; i++) blog("a%d", i);
  ASSERT_EQ(Lines(drainLogs()).size(), 10u);  // cursor at 10
  for (int i = 10; i < 4000; i++) blog("a%d", i);
  blog("a4000");  // drops a0: the cursor moves to 9
  std::vector<std::string> lines = Lines(drainLogs());
  ASSERT_EQ(lines.size(), 3991u);
  EXPECT_EQ(Message(lines.front()), "a10");
  EXPECT_EQ(Message(lines.back()), "a4000");
  EXPECT_EQ(drainLogs(), "");

  // With nothing drained, each new line drops the oldest undrained one.
  for (int i = 0; i < 4100; i++) blog("b%d", i);
  lines = Lines(drainLogs());
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_EQ(Message(lines.front()), "b100");
  EXPECT_EQ(Message(lines.back()), "b4099");
}

TEST_F(LogTest, RotationAtExactlyTheLimit) {
  struct Case {
    int64_t size;
    bool rotated;
  };
  for (const Case& c : std::vector<Case>{{LogRotateSize - 1, false}, {LogRotateSize, true},
                                         {LogRotateSize + 1, true}}) {
    std::string path = dir_ + "/r.log";
    { std::ofstream(path + ".1") << "older"; }
    { std::ofstream(path) << ""; }
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    rotateLogIfNeeded(path, LogRotateSize);
    struct stat st;
    if (c.rotated) {
      EXPECT_NE(stat(path.c_str(), &st), 0) << c.size;
      ASSERT_EQ(stat((path + ".1").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
    } else {
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(ReadFile(path + ".1"), "older");
    }
    std::filesystem::remove(path);
  }
  rotateLogIfNeeded(dir_ + "/missing.log", LogRotateSize);  // no file: nothing happens
}

TEST_F(LogTest, StartRotatesAFullLogAndAppendsOtherwise) {
  std::string path = dir_ + "/hollin.log";
  { std::ofstream(path) << "keep\n"; }
  ASSERT_FALSE(startBridge(Config()));
  stopBridge();
  WaitBridgeTasksForTest();
  EXPECT_EQ(ReadFile(path).rfind("keep\n", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));

  ASSERT_EQ(truncate(path.c_str(), LogRotateSize), 0);
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), static_cast<uintmax_t>(LogRotateSize));
  std::string fresh = ReadFile(path);
  EXPECT_NE(fresh.find("=== 启动网桥(第 2 次)"), std::string::npos);
  EXPECT_LT(fresh.size(), 100000u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, WritesAfterCloseAreDropped) {
  auto f = LogFile::Open(dir_ + "/f.log");
  ASSERT_TRUE(f.ok());
  (*f)->WriteLine("one\n");
  (*f)->SyncAndClose();
  (*f)->WriteLine("two\n");
  (*f)->SyncAndClose();
  EXPECT_TRUE((*f)->Closed());
  EXPECT_EQ(ReadFile(dir_ + "/f.log"), "one\n");
  EXPECT_FALSE(LogFile::Open(dir_ + "/no/such/dir.log").ok());
}

// Lines written at once from several threads reach the file, the hook and the ring in one order.
TEST_F(LogTest, ConcurrentLinesReachEverySinkInOneOrder) {
  static std::vector<std::string>* hooked = new std::vector<std::string>();
  static std::mutex hookMu;
  hooked->clear();
  ASSERT_FALSE(startBridge(Config()));
  (void)drainLogs();
  qx_set_log_hook([](int, const char* line) {
    std::lock_guard<std::mutex> l(hookMu);
    hooked->push_back(line);
  });
  constexpr int kThreads = 8, kLines = 250;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; i++) blog("order %d.%d", t, i);
    });
  }
  for (std::thread& w : writers) w.join();
  qx_set_log_hook(nullptr);
  std::string ring = drainLogs();
  stopBridge();
  WaitBridgeTasksForTest();

  auto ours = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.find(" order ") == 12) out.push_back(l);
    }
    return out;
  };
  std::vector<std::string> fromRing = ours(Lines(ring));
  std::vector<std::string> fromFile = ours(Lines(ReadFile(dir_ + "/hollin.log")));
  std::vector<std::string> fromHook;
  {
    std::lock_guard<std::mutex> l(hookMu);
    fromHook = ours(*hooked);
  }
  ASSERT_EQ(fromRing.size(), size_t{kThreads * kLines});
  EXPECT_TRUE(fromHook == fromRing);
  EXPECT_TRUE(fromFile == fromRing);
}

// A writer that read the log file before a stop must not write into whatever file the system
// opens next under the closed descriptor's number.
TEST_F(LogTest, LinesNeverReachADescriptorReusedAfterStop) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) blog("background line");
  });
  std::string other = dir_ + "/other";
  for (int i = 0; i < 200; i++) {
    ASSERT_FALSE(startBridge(Config()));
    stopBridge();
    int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::this_thread::yield();
    ::close(fd);
    WaitBridgeTasksForTest();
  }
  done = true;
  writer.join();
  EXPECT_EQ(ReadFile(other), "");
}

// Standard error moves onto the log file for good, so this runs in a child process.
TEST_F(LogTest, StandardErrorAndTheStandardLoggerGoToTheLogFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start, with a fixture of its own: it finds the
  // parent's directory in the environment.
  const char* inherited = getenv("HOLLIN_STDERR_TEST_DIR");
  std::string d = inherited != nullptr ? inherited : dir_;
  setenv("HOLLIN_STDERR_TEST_DIR", d.c_str(), 1);
  std::string path = d + "/hollin.log";
  EXPECT_EXIT(
      {
        if (d != dir_) std::filesystem::remove_all(dir_);
        Error err = startBridge(R"({"statedir":")" + d + R"(","proxylisten":"127.0.0.1:0"})");
        if (err) _exit(3);
        ::write(STDERR_FILENO, "raw stderr line\n", 16);
        stdlog::Printf("standard logger line");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("HOLLIN_STDERR_TEST_DIR");
  std::string file = ReadFile(path);
  EXPECT_NE(file.find("raw stderr line\n"), std::string::npos) << file;
  EXPECT_TRUE(std::regex_search(file, std::regex(R"(\n\d\d:\d\d:\d\d\.\d{6} standard logger line\n)")))
      << file;
  EXPECT_NE(file.find("=== 启动网桥(第 1 次)"), std::string::npos);
}

TEST_F(LogTest, StandardLoggerLinesReachOnlyTheFile) {
  ASSERT_FALSE(startBridge(Config()));
  stdlog::Printf("library says %d", 5);
  EXPECT_EQ(Drained().find("library says"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ + "/hollin.log").find(" library says 5\n"), std::string::npos);
}

// The hook runs outside the log's locks: it may drain, ask the status, log, even stop, and lines
// keep flowing from other threads meanwhile.
TEST_F(LogTest, AHookMayCallBackIntoTheLibrary) {
  static std::atomic<int> calls{0};
  static std::atomic<bool> stopOnce{false};
  calls = 0;
  stopOnce = false;
  ASSERT_FALSE(startBridge(Config()));
  HollinSetLogHook([](int, const char* line) {
    calls++;
    HollinFree(HollinLogsDrain());
    HollinFree(HollinStatus());
    blog("from the hook: %d", int(std::strlen(line)));
    if (std::strstr(line, "please stop") != nullptr && !stopOnce.exchange(true)) HollinStop();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([] {
      for (int i = 0; i < 100; i++) blog("writer line %d", i);
    });
  }
  blog("please stop");
  for (std::thread& w : writers) w.join();
  HollinSetLogHook(nullptr);
  EXPECT_GE(calls.load(), 401);
  EXPECT_TRUE(Eventually([] { return !Status().Started; }));
  WaitBridgeTasksForTest();
  // The hook's own lines reached the ring, not the hook again.
  std::string ring = Drained();
  EXPECT_NE(ring.find(" from the hook: "), std::string::npos);
}

// A hook that takes its time does not reorder lines: the hook still sees the ring's order.
TEST_F(LogTest, HookOrderMatchesTheRingWithASlowHook) {
  static std::vector<std::string>* hooked = new std::vector<std::string>();
  static std::mutex hookMu;
  hooked->clear();
  qx_set_log_hook([](int, const char* line) {
    std::this_thread::yield();
    std::lock_guard<std::mutex> l(hookMu);
    hooked->push_back(line);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; t++) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; i++) blog("slow %d.%d", t, i);
    });
  }
  for (std::thread& w : writers) w.join();
  qx_set_log_hook(nullptr);
  std::vector<std::string> ring = Lines(drainLogs());
  std::lock_guard<std::mutex> l(hookMu);
  EXPECT_TRUE(*hooked == ring);
}

TEST_F(LogTest, LongLinesAreCutWithAMarker) {
  struct Case {
    std::string msg;
    size_t keptBytes;
  };
  // "é" is two bytes: a cut inside it moves back to its start.
  std::string accents;
  while (accents.size() < LogMaxLineBytes + 100) accents += "é";
  const std::vector<Case> cases = {
      {std::string(LogMaxLineBytes, 'x'), LogMaxLineBytes},
      {std::string(60000, 'h'), LogMaxLineBytes},
      {"a" + accents, LogMaxLineBytes - 1},
  };
  for (const Case& c : cases) {
    blog("%s", c.msg);
    std::vector<std::string> lines = Lines(drainLogs());
    ASSERT_EQ(lines.size(), 1u);
    std::string m = Message(lines[0]);
    if (c.keptBytes == c.msg.size()) {
      EXPECT_EQ(m, c.msg);
      continue;
    }
    EXPECT_EQ(m, c.msg.substr(0, c.keptBytes) + Sprintf(LogTruncatedMarker, c.msg.size() - c.keptBytes));
  }
}

// Lines of uneven lengths wrap around the ring's buffer at every offset; each drained line must
// come back whole and in order, across drains taken while the ring wraps.
TEST_F(LogTest, RingIsBoundedInBytes) {
  auto msg = [](int i) { return Sprintf("%d %s", i, std::string(1000 + (i * 37) % 2900, 'a' + i % 26)); };
  int next = 0;  // the first line not drained yet
  for (int round = 0; round < 3; round++) {
    const int upTo = next + 700 + round * 300;
    for (int i = next; i < upTo; i++) blog("%s", msg(i));
    std::string drained = drainLogs();
    EXPECT_LE(drained.size(), LogRingBytes);
    EXPECT_GT(drained.size(), LogRingBytes - 4000);
    std::vector<std::string> lines = Lines(drained);
    ASSERT_FALSE(lines.empty());
    const int first = upTo - int(lines.size());
    ASSERT_GE(first, next);
    for (size_t k = 0; k < lines.size(); k++) ASSERT_EQ(Message(lines[k]), msg(first + int(k))) << k;
    next = upTo;
  }
  blog("short");
  EXPECT_EQ(Message(Lines(drainLogs()).at(0)), "short");
}

// The file is rotated while running at the same size a start rotates it at; standard error
// follows the new file.
TEST_F(LogTest, RunningLogRotatesAtTheLimit) {
  std::string path = dir_ + "/hollin.log";
  ASSERT_FALSE(startBridge(Config()));
  blog("before the rotation");
  ASSERT_EQ(truncate(path.c_str(), LogRotateSize - 10), 0);
  blog("the line that reaches the limit");
  blog("after the rotation");
  ::write(STDERR_FILENO, "stderr after\n", 13);
  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_GE(std::filesystem::file_size(path + ".1"), static_cast<uintmax_t>(LogRotateSize));
  std::string fresh = ReadFile(path);
  // The bridge's own tasks log too, so the line that crosses the limit may be one of theirs: the
  // test's line is in one file or the other, whole.
  const bool inOld = ReadFile(path + ".1").find("the line that reaches the limit") != std::string::npos;
  const bool inNew = fresh.find("the line that reaches the limit") != std::string::npos;
  EXPECT_NE(inOld, inNew);
  EXPECT_NE(fresh.find(" after the rotation\n"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("stderr after\n"), std::string::npos) << fresh;
  EXPECT_LT(fresh.size(), 1000u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file stays within twice the limit however much is written (a chatty run, shortened).
TEST_F(LogTest, FileAndItsPreviousCopyStayBounded) {
  std::string path = dir_ + "/small.log";
  auto f = LogFile::Open(path, 4096);
  ASSERT_TRUE(f.ok());
  const std::string line(100, 'c');
  for (int i = 0; i < 1000; i++) (*f)->WriteLine(line + "\n");
  (*f)->SyncAndClose();
  EXPECT_LT(std::filesystem::file_size(path), 4096u + 101);
  EXPECT_LT(std::filesystem::file_size(path + ".1"), 4096u + 101);
  EXPECT_GE(std::filesystem::file_size(path + ".1"), 4096u);
}

// A line any outside party can repeat at will (one per refused request) is rate-limited by format.
TEST_F(LogTest, BlogLogfLimitsEachFormat) {
  Logf logf = BlogLogf();
  for (int i = 0; i < 500; i++) logf("proxy dial %s: refused", "host.test:443");
  logf("another format %d", 1);
  std::string drained = drainLogs();
  size_t n = 0;
  for (const std::string& l : Lines(drained)) {
    if (l.find("proxy dial host.test:443: refused") != std::string::npos) n++;
  }
  EXPECT_EQ(n, size_t(LogRateBurst));
  EXPECT_NE(drained.find("[RATELIMIT] format(\"proxy dial %s: refused\")"), std::string::npos) << drained;
  EXPECT_NE(drained.find(" another format 1\n"), std::string::npos);
}

}  // namespace
}  // namespace hollin::harmony
