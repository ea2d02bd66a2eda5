#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sanitizer.h"
#include "base/signal.h"
#include "eventually.h"
#include "support/emulation.h"

namespace hollin {
namespace {

using namespace std::chrono_literals;

struct Failure {
  std::string task, what, stack;
};

// Captures task failures for one test and restores the previous handler after it.
class FailureCapture {
 public:
  FailureCapture()
      : prev_(SetTaskFailureHandler([this](std::string_view t, std::string_view w,
                                            std::string_view s) {
          failures_.Send(Failure{std::string(t), std::string(w), std::string(s)});
        })) {}
  ~FailureCapture() { SetTaskFailureHandler(prev_); }
  Failure Next() { return *failures_.Recv(); }

 private:
  Chan<Failure> failures_ = Chan<Failure>::Unbounded();
  TaskFailureHandler prev_;
};

TEST(TaskTest, FailureIsReportedAndEndsOnlyThatTask) {
  FailureCapture capture;
  struct Case {
    std::string name;
    bool dedicated;
    std::function<void()> fn;
    std::string wantWhat;
  };
  const std::vector<Case> cases = {
      {"pool.thrower", false, [] { throw std::runtime_error("boom"); }, "boom"},
      {"pool.odd", false, [] { throw 42; }, "unknown exception"},
      {"dedicated.thrower", true, [] { throw std::logic_error("bad state"); }, "bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dedicated) {
      GoDedicated(c.name, c.fn);
    } else {
      Go(c.name, c.fn);
    }
    Failure f = capture.Next();
    EXPECT_EQ(f.task, c.name);
    EXPECT_EQ(f.what, c.wantWhat);
    EXPECT_NE(f.stack.find("#0 "), std::string::npos) << f.stack;
    EXPECT_NE(f.stack.find("#1 "), std::string::npos) << f.stack;
  }
  // The process and the pool carry on.
  Signal ran;
  Go("after", [&] { ran.Close(); });
  ran.Wait();
}

TEST(TaskTest, DefaultFailureHandlerWritesToStderr) {
  Signal reported;
  TaskFailureHandler prev = SetTaskFailureHandler(
      [&](std::string_view t, std::string_view w, std::string_view s) {
        WriteTaskFailureToStderr(t, w, s);
        reported.Close();
      });
  testing::internal::CaptureStderr();
  Go("noisy", [] { throw std::runtime_error("written out"); });
  reported.Wait();
  const std::string err = testing::internal::GetCapturedStderr();
  SetTaskFailureHandler(prev);
  EXPECT_NE(err.find("task \"noisy\" failed: written out\n  #0 "), std::string::npos) << err;
}

TEST(TaskTest, PoolReusesIdleThreads) {
  // Warm up: at least one pool thread exists and is idle.
  Signal warm;
  Go("warm", [&] { warm.Close(); });
  warm.Wait();
  EXPECT_TRUE(Eventually([] { return GetTaskPoolStats().idle >= 1; }));
  const uint64_t created = GetTaskPoolStats().created;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(Eventually([] { return GetTaskPoolStats().idle >= 1; }));
    Chan<std::thread::id> id(1);
    Go("short", [&] { id.Send(std::this_thread::get_id()); });
    threads.insert(*id.Recv());
  }
  EXPECT_EQ(GetTaskPoolStats().created, created) << "no thread made while one was idle";
  EXPECT_LE(threads.size(), GetTaskPoolStats().threads);
}

// A host outside the library counts parked pool threads by their name; a working one carries its
// task's name (the kernel keeps 15 bytes).
TEST(TaskTest, ParkedPoolThreadsAreNamedSo) {
  auto named = [](const std::string& want) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == want) n++;
    }
    return n;
  };
  WaitGroup ran;
  ran.Go("parks", [] {});
  ran.Wait();
  EXPECT_TRUE(Eventually([&] {
    const TaskPoolStats st = GetTaskPoolStats();
    return st.idle >= 1 && named("hollin-idle") == st.idle;
  }));
  Signal gate, inside;
  WaitGroup wg;
  wg.Go("pool.works.on.a.long.name", [&] {
    inside.Close();
    gate.Wait();
  });
  inside.Wait();
  EXPECT_EQ(named("pool.works.on.a"), 1u) << "a working pool thread is named after its task";
  gate.Close();
  wg.Wait();
}

TEST(TaskTest, PoolGrowsForBlockedTasks) {
  // Tasks that wait for each other need as many threads as there are tasks.
  constexpr int kTasks = 64;
  Signal gate;
  WaitGroup started, done;
  started.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    done.Go("blocked", [&] {
      started.Done();
      gate.Wait();
    });
  }
  started.Wait();
  EXPECT_GE(LiveTaskCount(), static_cast<size_t>(kTasks));
  EXPECT_GE(GetTaskPoolStats().threads, static_cast<size_t>(kTasks));
  gate.Close();
  done.Wait();
}

// When the system refuses a thread the process goes on: Go, WaitGroup::Go and GoDedicated leave
// the task waiting for the next pool thread to finish its own, and TryGo reports the refusal.
TEST(TaskTest, RefusedThreadsMakeTasksWaitInsteadOfAborting) {
  // Every pool thread busy, so each start below needs a new one. A thread still on its way back
  // from an earlier test's task is neither busy nor idle, and would park after the loop below.
  ASSERT_TRUE(Eventually([] {
    const TaskPoolStats st = GetTaskPoolStats();
    return st.threads == st.idle;
  }));
  Signal gate;
  WaitGroup blockers;
  do {
    blockers.Go("blocker", [&] { gate.Wait(); });
  } while (GetTaskPoolStats().idle > 0);
  RefuseThreadsForTest(true);
  const TaskPoolStats before = GetTaskPoolStats();
  std::atomic<int> ran{0};
  WaitGroup wg;
  Go("waits.go", [&] { ran++; });
  wg.Go("waits.wg", [&] { ran++; });
  GoDedicated("waits.dedicated", [&] { ran++; });
  Error refused = TryGo("refused", [&] { ran += 100; });
  const TaskPoolStats st = GetTaskPoolStats();
  EXPECT_TRUE(refused);
  EXPECT_EQ(st.waiting, 3u);
  EXPECT_EQ(st.refused - before.refused, 4u);
  EXPECT_EQ(ran.load(), 0);
  // The blockers' threads, once free, run what waited; still no new thread is allowed.
  gate.Close();
  blockers.Wait();
  wg.Wait();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 3; }));
  EXPECT_EQ(GetTaskPoolStats().waiting, 0u);
  RefuseThreadsForTest(false);
}

TEST(TaskTest, IdleThreadsExit) {
  Signal ran;
  Go("one", [&] { ran.Close(); });
  ran.Wait();
  SetTaskPoolIdleTimeout(1ms);
  EXPECT_TRUE(Eventually([] { return GetTaskPoolStats().idle == 0; }));
  SetTaskPoolIdleTimeout(30s);
  Signal again;
  Go("again", [&] { again.Close(); });  // a new thread is made
  again.Wait();
}

TEST(TaskTest, DedicatedTaskIsNamedAndListed) {
  const std::string name = "magicsock.receiveDERP";  // longer than the kernel keeps
  Signal gate;
  Chan<std::string> seen(2);
  WaitGroup wg;
  wg.Add(1);
  GoDedicated(name, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.Send(std::string(buf));
    seen.Send(std::string(CurrentTaskName()));
    gate.Wait();
    wg.Done();
  });
  EXPECT_EQ(seen.Recv(), name.substr(0, 15));
  EXPECT_EQ(seen.Recv(), name);

  bool listed = false;
  for (const TaskInfo& t : LiveTasks()) {
    if (t.name == name) {
      listed = true;
      EXPECT_TRUE(t.dedicated);
      EXPECT_GE(t.running, 0ns);
      EXPECT_GT(t.thread, 0);
    }
  }
  EXPECT_TRUE(listed);
  const std::string dump = DumpTasks();
  EXPECT_NE(dump.find(name), std::string::npos) << dump;
  EXPECT_NE(dump.find("(dedicated)"), std::string::npos) << dump;
  gate.Close();
  wg.Wait();
  EXPECT_EQ(CurrentTaskName(), "");
}

TEST(TaskTest, CurrentStackShowsFrames) {
  const std::string s = CurrentStack();
  EXPECT_NE(s.find("#0 "), std::string::npos) << s;
  EXPECT_NE(s.find("#2 "), std::string::npos) << s;
}

TEST(WaitGroupTest, WaitsForTasksAndTheirCaptures) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  constexpr int kTasks = 20;
  std::atomic<int> ran{0}, destroyed{0};
  struct Tracker {
    explicit Tracker(std::atomic<int>* d) : destroyed(d) {}
    ~Tracker() { ++*destroyed; }
    std::atomic<int>* destroyed;
  };
  for (int i = 0; i < kTasks; ++i) {
    auto tracker = std::make_shared<Tracker>(&destroyed);
    wg.Go("worker", [&ran, tracker] { ++ran; });
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_EQ(destroyed.load(), kTasks) << "captures are gone before Done";

  // A failing task still counts down.
  FailureCapture capture;
  wg.Go("thrower", [] { throw std::runtime_error("x"); });
  wg.Wait();
  EXPECT_EQ(capture.Next().task, "thrower");
}

TEST(WaitGroupTest, WaitWithContext) {
  WaitGroup wg;
  Signal gate;
  wg.Go("blocked", [&] { gate.Wait(); });
  CancelContext cc = WithCancel(Background());
  Chan<Error> result(1);
  WaitGroup waiter;
  waiter.Go("waiter", [&] { result.Send(wg.Wait(cc.ctx)); });
  cc.cancel();
  EXPECT_EQ(result.Recv(), ErrCanceled());
  waiter.Wait();
  gate.Close();
  EXPECT_FALSE(wg.Wait(WithCancel(Background()).ctx));

  // Reusable once back at zero.
  Signal gate2;
  wg.Go("again", [&] { gate2.Wait(); });
  gate2.Close();
  wg.Wait();
}

TEST(WaitGroupTest, NegativeCountIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative");
}


// A sanitizer reserves terabytes of address space, so an address-space limit cannot run there.
#if !HOLLIN_SANITIZED
// Runs in the death test's child: returns the exit code.
int RefusedThreadChild() {
  // Room for a few thread stacks beyond what the process maps now.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  struct rlimit rl;
  rl.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
  rl.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &rl) != 0) return 10;
  Signal release;
  Error err;
  int started = 0;
  while (!err && started < 10000) {
    err = TryGo("blocked", [release] { release.Wait(); });
    if (!err) started++;
  }
  if (started == 0 || !Is(err, ErrnoErr(EAGAIN))) return 11;
  WaitGroup wg;
  if (!wg.TryGo("refused", [] {})) return 12;
  wg.Wait();  // the refused task is not counted
  // Go and WaitGroup::Go do not stop the process: their tasks wait for a thread to come free.
  Signal waited;
  Go("waits", [waited]() mutable { waited.Close(); });
  WaitGroup counted;
  counted.Go("waits.counted", [] {});
  if (GetTaskPoolStats().waiting == 0) return 13;
  release.Close();
  waited.Wait();
  counted.Wait();
  // The pool goes on: a freed thread takes new work.
  Signal ran;
  while (TryGo("after", [ran]() mutable { ran.Close(); })) {
  }
  ran.Wait();
  return 0;
}

using testsupport::UnderUserEmulation;

TEST(TryGoTest, RefusedThreadFailsTheTaskNotTheProcess) {
  // Under qemu-user the address-space limit does not bound the guest's threads (the emulator
  // maps their stacks itself), so none is ever refused; the native runs check this.
  if (UnderUserEmulation()) return;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(RefusedThreadChild()), ::testing::ExitedWithCode(0), "");
}
#endif

// The count follows the calling thread's affinity mask, not the machine's CPUs.
TEST(NumCPU, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(NumCPU(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(NumCPU(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace hollin
