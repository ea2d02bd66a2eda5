// Tracker counts the background tasks a component starts and runs callbacks whenever one ends;
// ScrubbedTaskDump gives task diagnostics with addresses replaced by stable pseudonyms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "util/set/set.h"

namespace hollin::tasks {

struct TrackerTestAccess;

// Ready in its zero value. Tracked tasks keep the tracker's state alive, so a tracker may go
// before its tasks end; what the tasks themselves use is their owner's business.
class Tracker {
 public:
  Tracker() : s(std::make_shared<State>()) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Counts f as started and running and runs it on a new task. When f ends, by returning or by
  // failing (the failure then goes on to the task failure handler), the count drops and every
  // registered callback is started on a task of its own.
  void Spawn(std::function<void()> f) { Spawn("tasks.Tracker", std::move(f)); }
  void Spawn(std::string name, std::function<void()> f);

  // Registers f to be started after every tracked task that ends while it is registered; the
  // returned function removes the registration.
  std::function<void()> AddDoneCallback(std::function<void()> f);

  // Tasks started through this tracker that have not ended.
  int64_t RunningTasks() const { return s->running.load(); }
  // Tasks ever started through this tracker.
  int64_t StartedTasks() const { return s->started.load(); }

 private:
  friend struct TrackerTestAccess;

  struct State {
    std::atomic<int64_t> started{0};
    std::atomic<int64_t> running{0};
    Mutex mu;
    set::HandleSet<std::function<void()>> onDone HOLLIN_GUARDED_BY(mu);
  };
  static void ended(State& s);

  const std::shared_ptr<State> s;
};

// Task diagnostics as text with every hexadecimal address scrubbed (see Scrub): with all, every
// running task (name, age, thread) and the calling task's stack; else the calling task's stack.
// Stacks of other tasks are not available to the runtime. At most 1 MiB.
std::string ScrubbedTaskDump(bool all);

// Replaces, in place, every "0x" and the hexadecimal digits after it by a pseudonym of the same
// length: "v<n>%<address mod 8>" cut or padded with "_", numbered from 1 in order of first
// appearance, so equal addresses read the same and alignment modulo 8 survives. "0x0" stays; an
// address that does not parse (no digits, over 64 bits) becomes "?" and "_"s.
void Scrub(std::string& dump);

}  // namespace hollin::tasks
