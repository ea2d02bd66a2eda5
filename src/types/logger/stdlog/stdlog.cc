#include "types/logger/stdlog/stdlog.h"

#include <errno.h>
#include <unistd.h>

#include <memory>

#include "base/clock.h"
#include "base/sync.h"

namespace hollin::stdlog {

namespace {

struct Config {
  int flags = StdFlags;
  std::function<void(std::string_view)> sink;  // null: standard error
};

AtomicCell<Config>& Current() {
  // Never destroyed: lines may be written from other static destructors at exit.
  static auto* c = new AtomicCell<Config>(std::make_shared<const Config>());
  return *c;
}

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendStamp(std::string& out, int flags) {
  if ((flags & (Date | Time | Microseconds)) == 0) return;
  hollin::Time t = DefaultClock().Now();
  t = (flags & UTC) != 0 ? t.UTC() : t.Local();
  if ((flags & Date) != 0) {
    AppendSprintf(out, "%04d/%02d/%02d ", t.Year(), t.Month(), t.Day());
  }
  if ((flags & (Time | Microseconds)) != 0) {
    AppendSprintf(out, "%02d:%02d:%02d", t.Hour(), t.Minute(), t.Second());
    if ((flags & Microseconds) != 0) AppendSprintf(out, ".%06d", t.Nanosecond() / 1000);
    out += ' ';
  }
}

}  // namespace

void VPrintf(std::string_view format, std::span<const FmtArg> args) {
  std::shared_ptr<const Config> c = Current().Load();
  std::string line;
  line.reserve(32 + format.size());
  AppendStamp(line, c->flags);
  VAppendSprintf(line, format, args);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (c->sink) {
    c->sink(line);
  } else {
    WriteStderr(line);
  }
}

Logf Std() {
  return Logf([](std::string_view format, std::span<const FmtArg> args) { VPrintf(format, args); });
}

namespace {

// Replaces the configuration with a changed copy; a concurrent change is not lost.
template <class F>
void Update(F change) {
  for (;;) {
    std::shared_ptr<const Config> cur = Current().Load();
    auto next = std::make_shared<Config>(*cur);
    change(*next);
    if (Current().CompareAndSwap(cur, std::move(next))) return;
  }
}

}  // namespace

void SetOutput(std::function<void(std::string_view line)> sink) {
  Update([&](Config& c) { c.sink = sink; });
}

void SetFlags(int flags) {
  Update([&](Config& c) { c.flags = flags; });
}

int Flags() { return Current().Load()->flags; }

}  // namespace hollin::stdlog
