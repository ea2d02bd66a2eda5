#include "base/task.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/mono.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define HOLLIN_HAVE_BACKTRACE 1
#endif
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define HOLLIN_HAVE_DEMANGLE 1
#endif

namespace hollin {

namespace {

// ---- stacks ----

#if defined(HOLLIN_HAVE_BACKTRACE)
// "module(mangled+0x1f) [0x...]" with the name demangled when there is one.
std::string DemangleFrame(const char* sym) {
  std::string s(sym);
#if defined(HOLLIN_HAVE_DEMANGLE)
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && d != nullptr) {
      s = s.substr(0, open + 1) + d + s.substr(plus);
    }
    std::free(d);
  }
#endif
  return s;
}
#endif

__attribute__((noinline)) std::string StackDump(int skip) {
#if defined(HOLLIN_HAVE_BACKTRACE)
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    out += "  #";
    out += std::to_string(i - skip);
    out += ' ';
    out += syms ? DemangleFrame(syms[i]) : std::string("?");
    out += '\n';
  }
  std::free(syms);
  return out;
#else
  (void)skip;
  return {};
#endif
}

// ---- the registry of threads running tasks ----

struct ThreadRecord {
  std::mutex mu;
  std::string name;         // guarded by mu; written only by the owning thread
  int64_t startMono = 0;    // guarded by mu
  bool running = false;     // guarded by mu
  bool dedicated = false;
  int64_t tid = 0;
};

struct Registry {
  std::mutex mu;
  std::unordered_set<ThreadRecord*> threads;  // guarded by mu
};

// Leaked on purpose: pool threads outlive static destruction.
Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

std::atomic<size_t> g_live{0};
thread_local ThreadRecord* t_record = nullptr;

class RecordScope {
 public:
  explicit RecordScope(bool dedicated) {
    rec_.dedicated = dedicated;
    rec_.tid = static_cast<int64_t>(syscall(SYS_gettid));
    t_record = &rec_;
    std::lock_guard<std::mutex> l(Reg().mu);
    Reg().threads.insert(&rec_);
  }
  ~RecordScope() {
    {
      std::lock_guard<std::mutex> l(Reg().mu);
      Reg().threads.erase(&rec_);
    }
    t_record = nullptr;
  }
  ThreadRecord& rec() { return rec_; }

 private:
  ThreadRecord rec_;
};

void SetThreadName(std::string_view name) {
#if defined(__linux__)
  char buf[16];
  const size_t n = std::min<size_t>(name.size(), 15);
  name.copy(buf, n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
#else
  (void)name;
#endif
}

// ---- failures ----

}  // namespace

void WriteTaskFailureToStderr(std::string_view task, std::string_view what,
                              std::string_view stack) {
  std::string msg = "hollin: task \"";
  msg.append(task);
  msg += "\" failed: ";
  msg.append(what);
  msg += '\n';
  msg.append(stack);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
}

namespace {

struct HandlerSlot {
  std::mutex mu;
  std::shared_ptr<const TaskFailureHandler> h;  // guarded by mu; null = default
};

HandlerSlot& Handler() {
  static HandlerSlot* s = new HandlerSlot();
  return *s;
}

__attribute__((noinline)) void ReportFailure(const std::string& task, const char* what) {
  const std::string stack = StackDump(1);
  std::shared_ptr<const TaskFailureHandler> h;
  {
    std::lock_guard<std::mutex> l(Handler().mu);
    h = Handler().h;
  }
  try {
    if (h) {
      (*h)(task, what, stack);
    } else {
      WriteTaskFailureToStderr(task, what, stack);
    }
  } catch (...) {
    WriteTaskFailureToStderr(task, "the task failure handler itself failed", "");
  }
}

__attribute__((noinline)) void RunTask(ThreadRecord& rec, std::string& name,
                                       std::function<void()>& fn) {
  {
    std::lock_guard<std::mutex> l(rec.mu);
    rec.name.swap(name);
    rec.startMono = MonoNanos();
    rec.running = true;
  }
  try {
    fn();
    fn = nullptr;
  } catch (const std::exception& e) {
    ReportFailure(rec.name, e.what());
  } catch (...) {
    ReportFailure(rec.name, "unknown exception");
  }
  try {
    fn = nullptr;  // what the task captured goes before it counts as finished
  } catch (...) {
    ReportFailure(rec.name, "exception while destroying the task");
  }
  {
    std::lock_guard<std::mutex> l(rec.mu);
    rec.running = false;
    rec.name.clear();
  }
  g_live.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- the pool ----

struct Worker {
  std::condition_variable cv;
  std::function<void()> fn;  // guarded by the pool's mu
  std::string name;          // guarded by the pool's mu
  bool has = false;          // guarded by the pool's mu
};

struct Waiting {
  std::string name;
  std::function<void()> fn;
};

struct Pool {
  std::mutex mu;
  std::vector<Worker*> idle;  // guarded by mu; most recently idle last
  // Tasks whose thread the system refused, oldest first; never non-empty while a thread is idle.
  std::deque<Waiting> waiting;  // guarded by mu
  size_t threads = 0;         // guarded by mu
  uint64_t created = 0;       // guarded by mu
  uint64_t refused = 0;       // guarded by mu
  Duration idleTimeout = std::chrono::seconds(10);  // guarded by mu
  int64_t lastTrim = 0;                             // guarded by mu; MonoNanos
};

// Idle threads leaving mean the process has gone quieter: freed heap goes back to the system then,
// at most once per idle timeout (a trim walks every arena under its lock).
bool TrimDue(Pool& p) {
  const int64_t now = MonoNanos();
  if (p.lastTrim != 0 && now - p.lastTrim < p.idleTimeout.count()) return false;
  p.lastTrim = now;
  return true;
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

Pool& ThePool() {
  static Pool* p = new Pool();
  return *p;
}

void WorkerMain(std::string name, std::function<void()> fn) {
  RecordScope scope(false);
  Worker w;
  Pool& p = ThePool();
  for (;;) {
    // A working thread carries its task's name, so a census by thread name tells them apart.
    SetThreadName(name);
    RunTask(scope.rec(), name, fn);
    // Named by state, so a host counting threads can tell parked ones from working ones.
    SetThreadName("hollin-idle");
    std::unique_lock<std::mutex> l(p.mu);
    if (!p.waiting.empty()) {
      fn = std::move(p.waiting.front().fn);
      name = std::move(p.waiting.front().name);
      p.waiting.pop_front();
      continue;
    }
    p.idle.push_back(&w);
    const int64_t idleSince = MonoNanos();
    while (!w.has) {
      const int64_t left = idleSince + p.idleTimeout.count() - MonoNanos();
      if (left <= 0) break;
      w.cv.wait_for(l, std::chrono::nanoseconds(left));
    }
    if (!w.has) {
      p.idle.erase(std::find(p.idle.begin(), p.idle.end(), &w));
      --p.threads;
      const bool trim = TrimDue(p);
      l.unlock();
      if (trim) ReturnFreedMemory();
      return;
    }
    fn = std::move(w.fn);
    name = std::move(w.name);
    w.fn = nullptr;
    w.has = false;
  }
}

}  // namespace

namespace {

std::atomic<bool> g_refuseThreads{false};

// Starts a pool thread for fn; when the system refuses it, name and fn are left as they were.
void StartThread(std::string& name, std::function<void()>& fn) {
  if (g_refuseThreads.load(std::memory_order_relaxed)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  auto task = std::make_shared<Waiting>(Waiting{std::move(name), std::move(fn)});
  try {
    std::thread([task] { WorkerMain(std::move(task->name), std::move(task->fn)); }).detach();
  } catch (const std::system_error&) {
    name = std::move(task->name);
    fn = std::move(task->fn);
    throw;
  }
}

// Hands fn to an idle pool thread, else to a new one. When the system refuses a thread: with
// wait, fn waits for the next pool thread to finish its task; without, the refusal is returned.
Error Spawn(std::string& name, std::function<void()>& fn, bool wait) {
  g_live.fetch_add(1, std::memory_order_acq_rel);
  Pool& p = ThePool();
  auto handToIdle = [&p, &name, &fn] {
    Worker* w = p.idle.back();
    p.idle.pop_back();
    w->fn = std::move(fn);
    w->name = std::move(name);
    w->has = true;
    w->cv.notify_one();  // under the lock: an idle worker may time out and go at any moment
  };
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (!p.idle.empty()) {
      handToIdle();
      return {};
    }
    ++p.threads;
    ++p.created;
  }
  try {
    StartThread(name, fn);
    return {};
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> l(p.mu);
    --p.threads;
    --p.created;
    ++p.refused;
    if (wait) {
      // A thread may have parked since we looked; else the next one to finish takes fn.
      if (!p.idle.empty()) {
        handToIdle();
      } else {
        p.waiting.push_back(Waiting{std::move(name), std::move(fn)});
      }
      return {};
    }
    g_live.fetch_sub(1, std::memory_order_acq_rel);
    return ErrnoErr(e.code().value(), "start thread");
  }
}

}  // namespace

void Go(std::string name, std::function<void()> fn) {
  if (!fn) Fatal("Go with an empty function");
  (void)Spawn(name, fn, true);
}

Error TryGo(std::string name, std::function<void()> fn) {
  if (!fn) Fatal("TryGo with an empty function");
  return Spawn(name, fn, false);
}

void GoDedicated(std::string name, std::function<void()> fn) {
  if (!fn) Fatal("GoDedicated with an empty function");
  // Kept aside so that a refused thread leaves them to run on the pool.
  auto task = std::make_shared<std::pair<std::string, std::function<void()>>>(std::move(name), std::move(fn));
  g_live.fetch_add(1, std::memory_order_acq_rel);
  try {
    if (g_refuseThreads.load(std::memory_order_relaxed)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread([task] {
      SetThreadName(task->first);
      RecordScope scope(true);
      RunTask(scope.rec(), task->first, task->second);
    }).detach();
  } catch (const std::system_error&) {
    g_live.fetch_sub(1, std::memory_order_acq_rel);
    Go(std::move(task->first), std::move(task->second));
  }
}

TaskFailureHandler SetTaskFailureHandler(TaskFailureHandler h) {
  std::shared_ptr<const TaskFailureHandler> next;
  if (h) next = std::make_shared<const TaskFailureHandler>(std::move(h));
  std::shared_ptr<const TaskFailureHandler> prev;
  {
    std::lock_guard<std::mutex> l(Handler().mu);
    prev = std::exchange(Handler().h, std::move(next));
  }
  return prev ? *prev : TaskFailureHandler();
}

size_t LiveTaskCount() { return g_live.load(std::memory_order_acquire); }

std::string_view CurrentTaskName() {
  // Only this thread writes its record's name, so reading it here needs no lock.
  return t_record ? std::string_view(t_record->name) : std::string_view();
}

__attribute__((noinline)) std::string CurrentStack() { return StackDump(2); }

std::vector<TaskInfo> LiveTasks() {
  std::vector<TaskInfo> out;
  const int64_t now = MonoNanos();
  {
    std::lock_guard<std::mutex> l(Reg().mu);
    for (ThreadRecord* r : Reg().threads) {
      std::lock_guard<std::mutex> rl(r->mu);
      if (!r->running) continue;
      out.push_back(TaskInfo{r->name, Duration(now - r->startMono), r->tid, r->dedicated});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const TaskInfo& a, const TaskInfo& b) { return a.running > b.running; });
  return out;
}

std::string DumpTasks() {
  const std::vector<TaskInfo> tasks = LiveTasks();
  std::string out = std::to_string(tasks.size()) + " running tasks\n";
  for (const TaskInfo& t : tasks) {
    out += "  ";
    out += t.name;
    out += "  running ";
    out += FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(t.running));
    out += "  thread ";
    out += std::to_string(t.thread);
    if (t.dedicated) out += " (dedicated)";
    out += '\n';
  }
  return out;
}

TaskPoolStats GetTaskPoolStats() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  return TaskPoolStats{p.threads, p.idle.size(), p.created, p.waiting.size(), p.refused};
}

void RefuseThreadsForTest(bool on) { g_refuseThreads.store(on, std::memory_order_relaxed); }

void SetTaskPoolIdleTimeout(Duration d) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  p.idleTimeout = d;
  for (Worker* w : p.idle) w->cv.notify_one();
}

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::optional<Signal> reached;
  {
    std::lock_guard<std::mutex> l(mu_);
    n_ += n;
    if (n_ < 0) Fatal("WaitGroup: negative counter");
    if (n_ == 0 && zero_) {
      reached = std::move(zero_);
      zero_.reset();
    }
  }
  if (reached) reached->Close();
}

void WaitGroup::Wait() {
  Signal s = Signal::Never();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n_ == 0) return;
    if (!zero_) zero_.emplace();
    s = *zero_;
  }
  s.Wait();
}

Error WaitGroup::Wait(const Context& ctx) {
  Signal s = Signal::Never();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (n_ == 0) return {};
    if (!zero_) zero_.emplace();
    s = *zero_;
  }
  return s.Wait(ctx);
}

namespace {

std::function<void()> CountedBy(WaitGroup* wg, std::function<void()> fn) {
  return [wg, fn = std::move(fn)]() mutable {
    struct DoneAtExit {
      WaitGroup* wg;
      std::function<void()>& fn;
      ~DoneAtExit() {
        fn = nullptr;
        wg->Done();
      }
    } done{wg, fn};
    fn();
  };
}

}  // namespace

void WaitGroup::Go(std::string name, std::function<void()> fn) {
  if (!fn) Fatal("WaitGroup.Go with an empty function");
  Add(1);
  hollin::Go(std::move(name), CountedBy(this, std::move(fn)));
}

Error WaitGroup::TryGo(std::string name, std::function<void()> fn) {
  if (!fn) Fatal("WaitGroup.TryGo with an empty function");
  Add(1);
  Error err = hollin::TryGo(std::move(name), CountedBy(this, std::move(fn)));
  if (err) Done();
  return err;
}

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace hollin
