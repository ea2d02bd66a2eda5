// Tasks: the unit of concurrency. A task is a named function running on an OS thread; it may block
// on I/O, channels, signals and locks as long as it likes.
//
//   Go("magicsock.receiveIPv4", [this] { ReceiveLoop(ctx_); });
//
// Guarantees: Go never blocks: an idle pool thread is reused (the most recently idle one), else a
// new thread is made; there is no cap, so tasks that block each other cannot deadlock the pool;
// threads idle for 10 s exit, and the heap freed by then goes back to the system. A thread
// running a task carries the task's name (its first 15 bytes), a parked one "hollin-idle". When
// the system refuses a new thread, the task waits for one (the next pool thread to finish its
// task takes it, oldest first) and the process carries on; work that an outside party started
// (an accepted connection, a request) may use TryGo instead, so that it fails at once. A C++
// exception escaping a task ends that task only: it goes to the task failure handler with the
// task's name, the exception text and the thread's stack, and the process carries on. Everything
// before Go happens-before the task starts.
//
// Ownership: every task belongs to an object whose Close stops it (cancel its context, close its
// channel) and waits for it (a WaitGroup). Nothing here stops a task from outside. The runtime's
// own bare tasks are process-wide by nature, because nothing that could own them outlives them:
//   - "timer": a callback of a Clock's AfterFunc. The clock serves the whole process; as with any
//     timer, Stop prevents a callback that has not started, and the callback's owner waits for one
//     that has.
//   - "context.AfterFunc": the function registered on a context, run once the context ends; its
//     registrant owns it as above.
//   - "net.lookup": one getaddrinfo call, which cannot be interrupted; the caller stops waiting
//     when its context ends, and the task ends when the C library returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace hollin {

// Runs fn as a task on the shared pool.
void Go(std::string name, std::function<void()> fn);
// As Go, but when the system refuses a new thread fn is dropped without running and the failure
// is returned (an ErrnoErr, EAGAIN as a rule).
[[nodiscard]] Error TryGo(std::string name, std::function<void()> fn);
// Runs fn on a thread of its own named after the task (the first 15 bytes: the kernel's limit),
// for a long-lived loop that should stand out in a debugger or top -H. When the system refuses
// the thread, fn runs as Go would run it.
void GoDedicated(std::string name, std::function<void()> fn);

// Receives failures escaping tasks: the task's name, the exception's what() and a stack dump of
// the task's thread taken where the failure was caught.
using TaskFailureHandler =
    std::function<void(std::string_view task, std::string_view what, std::string_view stack)>;
// Replaces the handler (an empty one restores the default, which writes to stderr); returns the
// previous one (empty if it was the default). The handler runs on the failed task's thread.
TaskFailureHandler SetTaskFailureHandler(TaskFailureHandler h);
// The default handler: writes the failure to stderr in one write. For handlers that add to it.
void WriteTaskFailureToStderr(std::string_view task, std::string_view what, std::string_view stack);

// Tasks started by Go or GoDedicated that have not returned.
size_t LiveTaskCount();
// The calling task's name; empty outside a task.
std::string_view CurrentTaskName();

// A symbolised dump of the calling thread's stack, one frame a line (innermost first). Frames of
// code built with hidden visibility show as module+offset: feed them to addr2line. Empty where the
// C library has no backtrace() (musl).
std::string CurrentStack();

struct TaskInfo {
  std::string name;
  Duration running;  // since the task started
  int64_t thread;    // kernel thread id
  bool dedicated;    // started by GoDedicated
};
// Every running task, oldest first.
std::vector<TaskInfo> LiveTasks();
// LiveTasks as text, one task a line, for debug pages and hang reports.
std::string DumpTasks();

struct TaskPoolStats {
  size_t threads;    // pool threads alive (running a task or idle)
  size_t idle;       // of those, idle
  uint64_t created;  // pool threads made since the process started
  size_t waiting;    // tasks waiting for a thread the system refused
  uint64_t refused;  // thread starts the system refused since the process started
};
TaskPoolStats GetTaskPoolStats();
// How long a pool thread stays idle before exiting (10 s by default). For tests.
void SetTaskPoolIdleTimeout(Duration d);
// For tests: the system refuses (EAGAIN) every new thread while on.
void RefuseThreadsForTest(bool on);

// The CPUs the calling thread may run on (its affinity mask, which a launcher or the system may
// narrow below the machine's), at least 1.
int NumCPU();

// Counts outstanding work and lets an owner wait for it:
//
//   wg_.Go("peer.loop", [this] { Loop(); });   // in Start
//   cancel_(); wg_.Wait();                    // in Close
//
// Guarantees: Wait returns once the count is zero; everything the counted tasks did happens-before
// Wait returns. The count going below zero is a programming error (Fatal). Not copyable: the tasks
// hold its address.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Empty when the count reached zero; ctx.Err() if ctx ended first.
  Error Wait(const Context& ctx);
  // Add(1), then runs fn as a task that calls Done when it returns (or fails). fn and what it
  // captured are destroyed before Done. Like Go, it never fails: without a thread fn waits for one.
  void Go(std::string name, std::function<void()> fn);
  // As Go, but returns TryGo's failure (with the count left as it was) instead of stopping the
  // process.
  [[nodiscard]] Error TryGo(std::string name, std::function<void()> fn);

 private:
  std::mutex mu_;
  int64_t n_ = 0;                // guarded by mu_
  std::optional<Signal> zero_;   // guarded by mu_; made by the first waiter, closed at zero
};

}  // namespace hollin
