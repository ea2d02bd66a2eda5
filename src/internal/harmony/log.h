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
// the close. With a rotation size, a write that brings the file to it moves the file aside to
// path + ".1" (replacing an older copy) and goes on in a new file, so it stays bounded however
// long the run.
class LogFile {
 public:
  // Opens path write-only for appending, creating it with mode 0600 when missing; rotateAt 0:
  // never rotated.
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path, int64_t rotateAt = 0);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // One write call; errors are ignored, and after Close nothing is written.
  void WriteLine(std::string_view line);
  // Flushes to storage and closes; later calls do nothing.
  void SyncAndClose();
  bool Closed() const;
  // Puts the file onto standard error, now and after every rotation. Errors are ignored.
  void RedirectStderr();

 private:
  LogFile(int fd, std::string path, int64_t size, int64_t rotateAt)
      : path_(std::move(path)), rotateAt_(rotateAt), fd_(fd), size_(size) {}
  void RotateLocked() HOLLIN_REQUIRES(mu_);
  const std::string path_;
  const int64_t rotateAt_;
  mutable Mutex mu_;
  int fd_ HOLLIN_GUARDED_BY(mu_);
  int64_t size_ HOLLIN_GUARDED_BY(mu_);
  bool stderr_ HOLLIN_GUARDED_BY(mu_) = false;
};

// Lines the ring holds at most, and bytes.
inline constexpr size_t LogRingSize = 4000;
inline constexpr size_t LogRingBytes = 1 << 20;
// hollin.log is moved aside at a start, and while running, once it has reached this size.
inline constexpr int64_t LogRotateSize = 8388608;
// The longest message of a line; a longer one is cut (at a character boundary) and ends in
// LogTruncatedMarker with the number of bytes left out.
inline constexpr size_t LogMaxLineBytes = 4096;
inline constexpr std::string_view LogTruncatedMarker = "…[truncated %d bytes]";
// BlogLogf's limit per format: a burst of lines, then one more per interval.
inline constexpr Duration LogRateInterval = std::chrono::seconds(5);
inline constexpr int64_t LogRateBurst = 10;

// Writes one line; never fails. Must not be called while bridgeMu is held. The hook sees the
// lines in the ring's order; it runs outside every log lock, and a line the hook itself writes
// (on its thread) reaches the file and the ring but not the hook again.
void vblog(std::string_view format, std::span<const FmtArg> args);
template <class... Args>
void blog(std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{hollin::detail::MakeFmtArg(args)...};
  vblog(format, a);
}
// blog as a log function for the bridge's parts (node, proxy, probes): each format is
// rate-limited (LogRateBurst lines, then one per LogRateInterval), so a line that some outside
// party can repeat at will (a refused request) cannot flood the log.
Logf BlogLogf();
// Whether the calling thread is inside the log hook.
bool InLogHook();

// Every line added since the previous drain, joined; "" when there is none.
std::string drainLogs();

// Renames path to path + ".1" (replacing an older copy) when it exists and has at least limit
// bytes. Errors are ignored.
void rotateLogIfNeeded(const std::string& path, int64_t limit);

// "15:04:05.000" of t at its own offset, the milliseconds truncated.
std::string formatLogStamp(const Time& t);

// The C shims behind the log hook: the hook is one atomic pointer.
extern "C" void qx_set_log_hook(HollinLogHook hook);
extern "C" void qx_emit(int level, const char* line);

// Empties the ring (tests only: nothing in the library clears it).
void ResetLogRingForTest();

}  // namespace hollin::harmony
