// The bridge log: every bridge and node line goes, stamped with the local time of day, to the
// bridge log file, to the C log hook and to an in-memory ring that the application drains.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include <hollin/hollin.h>

namespace hollin::harmony {

// An open log file. Writes and Close exclude each other, so a line is never written to a
// descriptor that a stop has closed (and the system may have handed out again). Writes are one
// short appending write call each, so taking them one at a time costs little and cannot starve
// the close.
class LogFile {
 public:
  // Opens path write-only for appending, creating it with mode 0600 when missing.
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // One write call; errors are ignored, and after Close nothing is written.
  void WriteLine(std::string_view line);
  // Flushes to storage and closes; later calls do nothing.
  void SyncAndClose();
  bool Closed() const;

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  mutable Mutex mu_;
  int fd_ HOLLIN_GUARDED_BY(mu_);
};

// Lines the ring holds at most.
inline constexpr size_t LogRingSize = 4000;
// hollin.log is moved aside at a start once it has reached this size.
inline constexpr int64_t LogRotateSize = 8388608;

// Writes one line; never fails. Must not be called while bridgeMu is held.
void vblog(std::string_view format, std::span<const FmtArg> args);
template <class... Args>
void blog(std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{hollin::detail::MakeFmtArg(args)...};
  vblog(format, a);
}
// blog as a log function.
Logf BlogLogf();

// Every line added since the previous drain, joined; "" when there is none.
std::string drainLogs();

// Renames path to path + ".1" (replacing an older copy) when it exists and has at least limit
// bytes. Errors are ignored.
void rotateLogIfNeeded(const std::string& path, int64_t limit);
// Opens path once more and duplicates it onto standard error. Errors are ignored.
void redirectStderr(const std::string& path);

// "15:04:05.000" of t at its own offset, the milliseconds truncated.
std::string formatLogStamp(const Time& t);

// The C shims behind the log hook: the hook is one atomic pointer.
extern "C" void qx_set_log_hook(HollinLogHook hook);
extern "C" void qx_emit(int level, const char* line);

// Empties the ring (tests only: nothing in the library clears it).
void ResetLogRingForTest();

}  // namespace hollin::harmony
