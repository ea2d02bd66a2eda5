#include "internal/harmony/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>

#include "base/clock.h"
#include "internal/harmony/state.h"

namespace hollin::harmony {

// ---- log file ----

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoErr(errno, "open " + path);
  return std::shared_ptr<LogFile>(new LogFile(fd));
}

LogFile::~LogFile() {
  MutexLock l(mu_);
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::WriteLine(std::string_view line) {
  MutexLock l(mu_);
  if (fd_ < 0) return;
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void LogFile::SyncAndClose() {
  MutexLock l(mu_);
  if (fd_ < 0) return;
  (void)::fsync(fd_);
  (void)::close(fd_);
  fd_ = -1;
}

bool LogFile::Closed() const {
  MutexLock l(mu_);
  return fd_ < 0;
}

// ---- hook ----

namespace {

std::atomic<HollinLogHook> logHook{nullptr};

}  // namespace

extern "C" void qx_set_log_hook(HollinLogHook hook) {
  logHook.store(hook, std::memory_order_release);
}

extern "C" void qx_emit(int level, const char* line) {
  HollinLogHook h = logHook.load(std::memory_order_acquire);
  if (h != nullptr) h(level, line);
}

// ---- ring ----

namespace {

// The three sinks of every line. One lock takes each line to the file, the hook and the ring in
// turn, so all three see the lines in the same order.
struct LogSinks {
  Mutex logMu;
  std::deque<std::string> logRing HOLLIN_GUARDED_BY(logMu);
  size_t logCursor HOLLIN_GUARDED_BY(logMu) = 0;
};

LogSinks& sinks() {
  static auto* s = new LogSinks();  // lines may be logged during exit
  return *s;
}

void ringAppendLocked(LogSinks& r, std::string line) HOLLIN_REQUIRES(r.logMu) {
  r.logRing.push_back(std::move(line));
  size_t dropped = 0;
  while (r.logRing.size() > LogRingSize) {
    r.logRing.pop_front();
    dropped++;
  }
  r.logCursor = dropped > r.logCursor ? 0 : r.logCursor - dropped;
}

}  // namespace

std::string drainLogs() {
  LogSinks& r = sinks();
  MutexLock l(r.logMu);
  if (r.logCursor >= r.logRing.size()) return {};
  size_t n = 0;
  for (size_t i = r.logCursor; i < r.logRing.size(); i++) n += r.logRing[i].size();
  std::string out;
  out.reserve(n);
  for (size_t i = r.logCursor; i < r.logRing.size(); i++) out += r.logRing[i];
  r.logCursor = r.logRing.size();
  return out;
}

void ResetLogRingForTest() {
  LogSinks& r = sinks();
  MutexLock l(r.logMu);
  r.logRing.clear();
  r.logCursor = 0;
}

// ---- writer ----

std::string formatLogStamp(const Time& t) {
  return Sprintf("%02d:%02d:%02d.%03d", t.Hour(), t.Minute(), t.Second(),
                 t.Nanosecond() / 1000000);
}

void vblog(std::string_view format, std::span<const FmtArg> args) {
  std::shared_ptr<LogFile> f;
  {
    bridgeGlobals& g = globals();
    MutexLock l(g.bridgeMu);
    f = g.logFile;
  }
  std::string line = formatLogStamp(DefaultClock().Now().Local());
  line += ' ';
  VAppendSprintf(line, format, args);
  // Lines reach the app and the hook as C strings, which end at a NUL: the structured-record
  // marker some lines carry ("[v\0JSON]") would cut off the rest of a drain. It shows as "\0".
  if (line.find('\0') != std::string::npos) {
    std::string shown;
    shown.reserve(line.size() + 8);
    for (char c : line) {
      if (c == '\0') shown += "\\0";
      else shown += c;
    }
    line = std::move(shown);
  }
  line += '\n';
  LogSinks& sk = sinks();
  MutexLock l(sk.logMu);
  // The file stays open until this write ends: a stop that detached it meanwhile closes it only
  // afterwards, and one that closed it first makes the write a no-op.
  if (f) f->WriteLine(line);
  // The hook runs under the lock too, so it sees the lines in the ring's order; a hook that
  // logged through the bridge would wait on itself.
  qx_emit(0, line.c_str());
  ringAppendLocked(sk, std::move(line));
}

Logf BlogLogf() {
  return Logf([](std::string_view format, std::span<const FmtArg> args) { vblog(format, args); });
}

// ---- files ----

void rotateLogIfNeeded(const std::string& path, int64_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (static_cast<int64_t>(st.st_size) < limit) return;
  (void)::rename(path.c_str(), (path + ".1").c_str());
}

void redirectStderr(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::dup2(fd, STDERR_FILENO);
  (void)::close(fd);
}

}  // namespace hollin::harmony
