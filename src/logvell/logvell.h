// The log uploader. Logger turns each log line into one JSON record (client time, level, the
// client-metric delta text), offers it to the log taps, stores it in a line buffer and has an
// upload task post the buffered records in batches to the log service.
//
//   auto lg = logvell::NewLogger({.Collection = "...", .PrivateID = id, .Buffer = buf, ...});
//   lg->Logf("[v1] magicsock: %s", what);
//   ...
//   lg->Shutdown(ctx);  // a last "logger closing down", then the upload task ends
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/net/io.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "logvell/filch/filch.h"
#include "types/logid/id.h"
#include "util/eventbus/eventbus.h"

namespace hollin::logvell {

// The line buffer between writers and the upload task.
class Buffer {
 public:
  virtual ~Buffer() = default;
  // Appends the next stored line (its line feed included when it has one) to out and returns
  // true; false when nothing is stored now; net::ErrEOF() once the buffer is closed. Only the
  // upload task calls it.
  virtual Result<bool> TryReadLine(std::string& out) = 0;
  // Stores one record (a line ending with a line feed).
  virtual Result<size_t> Write(std::string_view record) = 0;
};
using BufferPtr = std::shared_ptr<Buffer>;

// A queue of at most n records; a full queue fails with "logvell: buffer full" and the next record
// read is preceded by "----------- %d logs dropped ----------".
BufferPtr NewMemoryBuffer(size_t n);
// The file buffer as a Buffer; the caller keeps f to close it after the logger's shutdown.
BufferPtr FilchBuffer(std::shared_ptr<filch::Filch> f);

// A writer that drops everything; an echo writer equal to it is never written.
std::shared_ptr<net::Writer> DiscardWriter();

// The socket-statistics labels of upload traffic.
inline constexpr uint32_t LogvellLogger = 3;
inline constexpr uint32_t NetlogLogger = 10;

struct LoggerConfig {
  std::string Collection;
  logid::PrivateID PrivateID;
  // When non-zero, uploads also name this stream ("copyId").
  logid::PrivateID CopyPrivateID;
  // Scheme and host of the log service; empty: the build's default (empty unless the build names
  // one), and a logger without one drops each batch as if it had been accepted.
  std::string BaseURL;
  // Null: a client over the process's default transport.
  std::shared_ptr<http::Client> HTTPC;
  bool SkipClientTime = false;
  // Null: DefaultClock(). Drives client times, the flush timer and retry waits.
  hollin::Clock* Clock = nullptr;
  // Echo writer for lines up to StderrLevel and for the uploader's own messages; null: the
  // process's standard error.
  std::shared_ptr<net::Writer> Stderr;
  // When set, the logger hears network changes on it.
  eventbus::Bus Bus;
  int StderrLevel = 0;
  // Null: a memory buffer of 256 records.
  BufferPtr Buffer;
  bool CompressLogs = false;
  // Batch and JSON-record limit; <= 0 selects 256 KiB.
  int MaxUploadSize = 0;
  // Source of the "metrics" member of text records.
  std::function<std::string()> MetricsDelta;
  // Delay between a write and the upload task's wake-up; null: 2 s.
  std::function<Duration()> FlushDelayFn;
  bool IncludeProcID = false;
  bool IncludeProcSequence = false;
  bool Disabled = false;
};

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One record per call; returns the input's length and the buffer's error.
  Result<size_t> Write(std::string_view line) HOLLIN_EXCLUDES(writeLock_);
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) {
    (void)Write(Sprintf(format, args...));
  }
  // This logger's lines as a log function.
  hollin::Logf AsLogf();
  Error Flush() { return {}; }
  // Wakes the upload task now.
  void StartFlush();
  void SetSockstatsLabel(uint32_t label) { sockstatsLabel_.store(label, std::memory_order_relaxed); }

  // Writes "logger closing down", lets the upload task finish its batch and stop, and returns
  // once it has; when ctx ends first the running upload is cancelled and its batch dropped. Only
  // the first call does this; later calls return at once. Always succeeds.
  Error Shutdown(const Context& ctx);
  // Shutdown with a context that never ends.
  void Close();

  const logid::PrivateID& PrivateID() const { return privateID_; }
  const std::string& URL() const { return url_; }
  // Upload requests sent so far.
  int32_t HTTPDoCalls() const { return httpDoCalls_.load(std::memory_order_relaxed); }

 private:
  friend std::unique_ptr<Logger> NewLogger(LoggerConfig cfg);
  friend std::unique_ptr<Logger> NewLoggerForTest(LoggerConfig cfg);
  explicit Logger(LoggerConfig& cfg);
  void Start();

  // Write side (record.cc).
  void AppendTextOrJSONLocked(std::string& out, int level, std::string_view text) HOLLIN_REQUIRES(writeLock_);
  Result<size_t> SendLocked(std::string_view record, size_t inputLen) HOLLIN_REQUIRES(writeLock_);
  void TryDrainWake();
  void Echo(std::string_view text);

  // Upload task (upload.cc).
  void UploadTask();
  // Fills drainBuf_ with the next batch; "[" and "]" alone is the empty batch.
  void DrainPending();
  struct Attempt {
    Duration retryAfter{0};
    Error err;
  };
  Attempt Upload(std::string_view body, bool compressed, size_t origLen);
  void OnChangeDelta(bool up);

  std::shared_ptr<net::Writer> stderr_;
  std::atomic<int64_t> stderrLevel_;
  std::shared_ptr<http::Client> httpc_;
  std::string url_;
  bool skipClientTime_;
  BufferPtr buffer_;
  size_t maxUploadSize_;
  Chan<bool> drainWake_{1};
  std::string drainBuf_;
  std::function<Duration()> flushDelayFn_;
  std::atomic<bool> flushPending_{false};
  Timer flushTimer_ HOLLIN_GUARDED_BY(writeLock_);
  bool flushTimerMade_ HOLLIN_GUARDED_BY(writeLock_) = false;
  hollin::Clock* clock_;
  bool compressLogs_;
  Context uploadCtx_;
  CancelFunc uploadCancel_;
  bool explainedRaw_ = false;
  std::function<std::string()> metricsDelta_;
  logid::PrivateID privateID_;
  std::atomic<int32_t> httpDoCalls_{0};
  std::atomic<uint32_t> sockstatsLabel_{0};
  eventbus::Client eventClient_;
  uint32_t procID_ = 0;
  bool includeProcSequence_;
  uint64_t procSequence_ HOLLIN_GUARDED_BY(writeLock_) = 0;
  std::atomic<bool> disabled_{false};
  // Without a destination every batch is dropped as an accepted one would be.
  bool noDestination_ = false;

  Mutex writeLock_;
  std::string writeBuf_ HOLLIN_GUARDED_BY(writeLock_);

  Mutex shutdownStartMu_;
  Signal shutdownStart_;
  Signal shutdownDone_;
  WaitGroup wg_;
};

// Builds the logger and starts its upload task.
std::unique_ptr<Logger> NewLogger(LoggerConfig cfg);

// From now on no logger stores or uploads anything; taps still receive records. Permanent.
void Disable();

// Adds q to the process-wide tap set: every record (its line feed included) is offered to it
// without waiting. The returned function removes this registration only.
std::function<void()> RegisterLogTap(Chan<std::string> q);

// Record pieces shared with the upload task and tests.
namespace detail {
// Appends s as a JSON string (RFC 8259, U+FFFD for invalid UTF-8, no HTML escaping), cut to limit
// bytes with "…+<removed>" before the closing quote when longer.
void AppendTruncatedString(std::string& out, std::string_view s, size_t limit);
// Appends t as RFC 3339 in UTC with nanoseconds, trailing zeros dropped, and "Z".
void AppendRFC3339Nano(std::string& out, const Time& t);
// (level, remaining text) for a line's level marker.
std::pair<int, std::string_view> ParseAndRemoveLogLevel(std::string_view in, std::string& scratch);
}  // namespace detail

}  // namespace hollin::logvell
