#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/io/io.h"
#include "base/net/errors.h"
#include "safesocket/safesocket.h"

namespace hollin::safesocket {
namespace {

using namespace std::chrono_literals;

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTest(&clock_);
    SetLoadTimeForTest(clock_.Now());
    SetProcessListHookForTest([this] {
      ++listed_;
      return daemonRunning_.load();
    });
    path_ = ::testing::TempDir() + "safesocket-missing-" + std::to_string(::getpid());
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    SetLoadTimeForTest(std::nullopt);
    SetProcessListHookForTest(nullptr);
  }
  // Runs ConnectContext on a thread, advancing the fake clock by 250 ms whenever it waits;
  // returns the result and how many waits it made.
  std::pair<Result<net::ConnPtr>, int> Connect(const Context& ctx, int maxWaits = 100) {
    std::optional<Result<net::ConnPtr>> res;
    std::atomic<bool> done{false};
    std::thread t([&] {
      res.emplace(ConnectContext(ctx, path_));
      done = true;
    });
    int waits = 0;
    while (!done) {
      if (clock_.NextTimer()) {
        if (++waits > maxWaits) break;
        clock_.Advance(250ms);
      } else {
        std::this_thread::yield();
      }
    }
    t.join();
    return {std::move(*res), waits};
  }

  FakeClock clock_;
  std::atomic<int> listed_{0};
  std::atomic<bool> daemonRunning_{false};
  std::string path_;
};

TEST_F(ConnectTest, StartupWindows) {
  struct Case {
    Duration since;
    bool daemon;
    int waits;
  };
  const std::vector<Case> cases = {
      {1s, false, 4},           // retries until 2 s, then no daemon is running
      {6s, false, 0},           // after 5 s: the first error at once
      {6s, true, 0},            // the process list is not asked then
      {2500ms, true, 11},       // until more than 5 s have passed, while the daemon runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.count());
    SetLoadTimeForTest(clock_.Now().Add(-c.since));
    daemonRunning_ = c.daemon;
    auto [res, waits] = Connect(Background());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(waits, c.waits);
    const auto* oe = As<net::OpError>(res.err());
    ASSERT_NE(oe, nullptr) << res.err().Message();
    EXPECT_EQ(oe->op(), "dial");
    EXPECT_TRUE(Is(res.err(), ErrnoErr(ENOENT)));
  }
}

TEST_F(ConnectTest, CancelledWaitReturnsContextError) {
  SetLoadTimeForTest(clock_.Now());
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<Result<net::ConnPtr>> res;
  std::thread t([&, c = ctx] { res.emplace(ConnectContext(c, path_)); });
  while (!clock_.NextTimer()) std::this_thread::yield();
  cancel();
  t.join();
  ASSERT_FALSE(res->ok());
  EXPECT_EQ(res->err(), ctx.Err());
}

TEST(UnixSocket, RoundTripAndToken) {
  std::string path = ::testing::TempDir() + "safesocket-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  auto ln = ListenUnix(path);
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  std::thread srv([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c.ok());
    auto all = io::ReadAll(**c);
    EXPECT_EQ(all.value_or(""), "hello");
    EXPECT_FALSE(net::WriteString(**c, "bye"));
    (void)(*c)->Close();
  });
  auto c = ConnectContext(Background(), path);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(net::WriteString(**c, "hello"));
  EXPECT_FALSE((*c)->CloseWrite());
  EXPECT_EQ(io::ReadAll(**c).value_or(""), "bye");
  srv.join();
  (void)(*c)->Close();
  (void)(*ln)->Close();
  ::unlink(path.c_str());
  EXPECT_EQ(LocalTCPPortAndToken().err().Message(), "no token on linux");
}

TEST(ProcessList, UpperCaseNameCounts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "CORVANED-test");
    char b = 1;
    (void)::write(fds[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  char b;
  ASSERT_EQ(::read(fds[0], &b, 1), 1);
  EXPECT_TRUE(CorvanedProcessRunning());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace hollin::safesocket
