/*
 * Runs functions as counted tasks, starts the registered callbacks when one ends, and renders
 * stack dumps with their addresses replaced. Spawn raises the counters and hands the function to
 * Go; ended lowers the running count and launches the callbacks. ScrubbedTaskDump gathers the
 * text, bounds it and passes it through Scrub.
 */
#include "util/tasks/tasks.h"

#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/task.h"

namespace hollin::tasks {

void Tracker::Spawn(std::string name, std::function<void()> f) {
  // Counted before Go, so the task shows as running by the time Spawn returns and ended cannot
  // lower the count first.
  s->started.fetch_add(1);
  s->running.fetch_add(1);
  Go(std::move(name), [st = s, f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      // Releases what f captured before the count drops and the callbacks start.
      f = nullptr;
      ended(*st);
      throw;
    }
    f = nullptr;
    ended(*st);
  });
}

void Tracker::ended(State& st) {
  st.running.fetch_sub(1);
  std::vector<std::function<void()>> cbs;
  {
    MutexLock l(st.mu);
    cbs.reserve(static_cast<size_t>(st.onDone.Len()));
    // Copied, so a callback deleted after this point is still started for this task.
    for (const auto& [h, cb] : st.onDone) cbs.push_back(cb);
  }
  // Started once the lock is let go: Go may have to make a thread.
  for (std::function<void()>& cb : cbs) Go("tasks.doneCallback", std::move(cb));
}

std::function<void()> Tracker::AddDoneCallback(std::function<void()> f) {
  set::Handle h;
  {
    MutexLock l(s->mu);
    h = s->onDone.Add(std::move(f));
  }
  return [st = s, h] {
    MutexLock l(st->mu);
    st->onDone.Delete(h);
  };
}

namespace {

constexpr size_t kMaxDump = 1 << 20;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Parses hexadecimal digits; false when there are none or they exceed 64 bits.
bool ParseHex(std::string_view digits, uint64_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    // A nonzero top nibble would be lost in the shift: 16 significant digits fit, a 17th fails,
    // and leading zeros cost nothing.
    if (v >> 60) return false;
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

void Scrub(std::string& dump) {
  std::unordered_map<std::string, std::string> seen;
  size_t i = 0;
  while ((i = dump.find("0x", i)) != std::string::npos) {
    size_t end = i + 2;
    while (end < dump.size() && IsHex(dump[end])) ++end;
    const size_t len = end - i;
    std::string addr = dump.substr(i, len);
    if (addr != "0x0") {
      auto it = seen.find(addr);
      std::string repl;
      uint64_t v;
      if (it != seen.end()) {
        repl = it->second;
      } else if (ParseHex(std::string_view(addr).substr(2), v)) {
        // If 0xc000012345 comes first, its remainder is 5 and it becomes v1%5 followed by eight
        // underscores.
        repl = Sprintf("v%d%%%d", seen.size() + 1, v % 8);
        seen.emplace(std::move(addr), repl);
      } else {
        repl = "?";
      }
      std::memset(&dump[i], '_', len);
      std::memcpy(&dump[i], repl.data(), std::min(repl.size(), len));
    }
    i = end;
  }
}

std::string ScrubbedTaskDump(bool all) {
  std::string dump;
  const std::string_view name = CurrentTaskName();
  if (all) dump = DumpTasks();
  dump += "current task ";
  dump += name.empty() ? std::string_view("(not a task)") : name;
  dump += ":\n";
  dump += CurrentStack();
  // The dump is taken whole; only its length is bounded.
  if (dump.size() > kMaxDump) dump.resize(kMaxDump);
  // Scrub keeps the length, so the bound still holds.
  Scrub(dump);
  return dump;
}

}  // namespace hollin::tasks
