#include "internal/harmony/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/clock.h"
#include "internal/harmony/state.h"
#include "types/logger/logger.h"

namespace hollin::harmony {

// ---- log file ----

namespace {

int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path, int64_t rotateAt) {
  int fd = openLog(path);
  if (fd < 0) return ErrnoErr(errno, "open " + path);
  struct stat st;
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return std::shared_ptr<LogFile>(new LogFile(fd, path, size, rotateAt));
}

void LogFile::RotateLocked() {
  // The size the file has, so bytes others wrote (standard error) count too.
  struct stat st;
  if (::fstat(fd_, &st) == 0) size_ = static_cast<int64_t>(st.st_size);
  if (size_ < rotateAt_) return;
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) return;
  int fd = openLog(path_);
  // Without a new file the lines go on into the moved one, until the next try.
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  if (stderr_) (void)::dup2(fd_, STDERR_FILENO);
}

void LogFile::RedirectStderr() {
  MutexLock l(mu_);
  if (fd_ < 0) return;
  if (::dup2(fd_, STDERR_FILENO) >= 0) stderr_ = true;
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
  if (n > 0) size_ += n;
  if (rotateAt_ > 0) RotateLocked();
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

// The last lines, oldest first, in one buffer allocated once. A string per line, allocated by
// whichever thread logged it and kept until evicted, would pin pages in every malloc arena the
// node's threads ever used, so the process would stay as large as the most threads it ran.
class LineRing {
 public:
  // Keeps line, evicting the oldest lines as needed. line fits: lines are capped far below.
  void Append(std::string_view line) {
    if (!bytes_) {
      bytes_ = std::make_unique<char[]>(LogRingBytes);
      lines_ = std::make_unique<Line[]>(LogRingSize);
    }
    while (count_ == LogRingSize || LogRingBytes - used_ < line.size()) {
      const Line& old = lines_[head_];
      start_ = (start_ + old.len) % LogRingBytes;
      used_ -= old.len;
      head_ = (head_ + 1) % LogRingSize;
      count_--;
      firstSeq_++;
    }
    const size_t at = (start_ + used_) % LogRingBytes;
    copyIn(at, line);
    lines_[(head_ + count_) % LogRingSize] = Line{at, line.size()};
    count_++;
    used_ += line.size();
  }

  // Every line numbered from seq on (or the oldest kept, if later), joined.
  std::string From(uint64_t seq) const {
    if (seq < firstSeq_) seq = firstSeq_;
    if (seq >= EndSeq()) return {};
    const size_t at = lines_[(head_ + (seq - firstSeq_)) % LogRingSize].off;
    const size_t n = used_ - (at + LogRingBytes - start_) % LogRingBytes;
    std::string out(n, '\0');
    const size_t first = std::min(n, LogRingBytes - at);
    std::memcpy(out.data(), bytes_.get() + at, first);
    std::memcpy(out.data() + first, bytes_.get(), n - first);
    return out;
  }

  // The number the next line gets.
  uint64_t EndSeq() const { return firstSeq_ + count_; }

  void Clear() {
    head_ = count_ = start_ = used_ = 0;
    firstSeq_ = 0;
  }

 private:
  struct Line {
    size_t off, len;
  };
  void copyIn(size_t at, std::string_view line) {
    const size_t first = std::min(line.size(), LogRingBytes - at);
    std::memcpy(bytes_.get() + at, line.data(), first);
    std::memcpy(bytes_.get(), line.data() + first, line.size() - first);
  }
  std::unique_ptr<char[]> bytes_;
  std::unique_ptr<Line[]> lines_;
  size_t head_ = 0, count_ = 0;  // lines_: the oldest line's index, and how many
  size_t start_ = 0, used_ = 0;  // bytes_: where the oldest line starts, and how many it holds
  uint64_t firstSeq_ = 0;        // the oldest line's number
};

// A message's line: the stamp, the message cut to its cap with the marker, and the line feed.
static_assert(32 + LogMaxLineBytes + 64 < LogRingBytes);

// The three sinks of every line. logMu takes each line to the file and the ring, and numbers the
// lines bound for the hook; the hook then runs outside it, in that order (hookTurn), so it may call
// back into the library.
struct LogSinks {
  Mutex logMu;
  LineRing ring HOLLIN_GUARDED_BY(logMu);
  uint64_t drainedTo HOLLIN_GUARDED_BY(logMu) = 0;  // the first line the next drain returns
  uint64_t nextHookSeq HOLLIN_GUARDED_BY(logMu) = 0;
  Mutex hookMu;
  CondVar hookCv;
  uint64_t hookTurn HOLLIN_GUARDED_BY(hookMu) = 0;
};

LogSinks& sinks() {
  static auto* s = new LogSinks();  // lines may be logged during exit
  return *s;
}

thread_local bool inHook = false;

// Cuts line (without its line feed) to the longest message allowed, at a UTF-8 boundary.
void capLine(std::string& line, size_t stampLen) {
  const size_t limit = stampLen + LogMaxLineBytes;
  if (line.size() <= limit) return;
  size_t cut = limit;
  while (cut > stampLen && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
  const size_t left = line.size() - cut;
  line.resize(cut);
  line += Sprintf(LogTruncatedMarker, left);
}

}  // namespace

bool InLogHook() { return inHook; }

std::string drainLogs() {
  LogSinks& r = sinks();
  MutexLock l(r.logMu);
  std::string out = r.ring.From(r.drainedTo);
  r.drainedTo = r.ring.EndSeq();
  return out;
}

void ResetLogRingForTest() {
  LogSinks& r = sinks();
  MutexLock l(r.logMu);
  r.ring.Clear();
  r.drainedTo = 0;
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
  const size_t stampLen = line.size();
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
  capLine(line, stampLen);
  line += '\n';
  LogSinks& sk = sinks();
  // A line the hook writes itself does not go to the hook again: it would wait for its own turn.
  const bool toHook = !inHook && logHook.load(std::memory_order_acquire) != nullptr;
  uint64_t seq = 0;
  {
    MutexLock l(sk.logMu);
    // The file stays open until this write ends: a stop that detached it meanwhile closes it only
    // afterwards, and one that closed it first makes the write a no-op.
    if (f) f->WriteLine(line);
    sk.ring.Append(line);
    if (toHook) seq = sk.nextHookSeq++;
  }
  if (!toHook) return;
  MutexLock hl(sk.hookMu);
  while (sk.hookTurn != seq) sk.hookCv.Wait(hl);
  hl.Unlock();
  inHook = true;
  qx_emit(0, line.c_str());
  inHook = false;
  hl.Lock();
  sk.hookTurn++;
  sk.hookCv.Broadcast();
}

Logf BlogLogf() {
  return logger::RateLimitedFn(
      Logf([](std::string_view format, std::span<const FmtArg> args) { vblog(format, args); }),
      LogRateInterval, LogRateBurst, 100);
}

// ---- files ----

void rotateLogIfNeeded(const std::string& path, int64_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (static_cast<int64_t>(st.st_size) < limit) return;
  (void)::rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace hollin::harmony
