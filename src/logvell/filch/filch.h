// A bounded, durable first-in-first-out store of text lines in two files, <base>.log1.txt and
// <base>.log2.txt. Writers append to the newer file; the one reader takes lines from the start of
// the older one, and when that is used up the two swap roles. What was not read when the process
// stopped is read again at the next start. It can also capture the process's standard error into
// the same files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace hollin::filch {

struct BufferOptions {
  // Point descriptor 2 at the newer file, so standard-error output is stored too.
  bool ReplaceStderr = false;
  // Longest accepted line, its line feed included; <= 0 selects DefaultMaxLineSize.
  int MaxLineSize = 0;
  // Bytes allowed in both files together; <= 0 selects 50 MiB.
  int64_t MaxTotalSize = 0;
};

// Room for the uploader's largest record (256 KiB) and its metadata.
inline constexpr int DefaultMaxLineSize = 256 * 1024 + 4 * 1024;
inline constexpr int64_t DefaultMaxTotalSize = 50 << 20;

// "filch: line too long".
const Error& ErrLineTooLong();

class Filch {
 public:
  // Opens or creates both files (mode 0600) and decides which is newer.
  static Result<std::unique_ptr<Filch>> New(std::string_view basePath, BufferOptions opts = {});
  ~Filch();
  Filch(const Filch&) = delete;
  Filch& operator=(const Filch&) = delete;

  // Appends data as one or more lines (a line feed is added when missing and not counted). A
  // line longer than the limit stores nothing and fails with "filch: line too long".
  Result<size_t> Write(std::span<const uint8_t> data) HOLLIN_EXCLUDES(mu_);
  Result<size_t> Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  // Appends the next line (with its line feed when it has one) to out and returns true; false
  // when nothing is stored now; net::ErrEOF() once closed. A line longer than the limit is
  // consumed and reported as "filch: line too long". The bytes are copied under the lock, so a
  // writer's rotation never pulls them from under the caller.
  Result<bool> TryReadLine(std::string& out) HOLLIN_EXCLUDES(mu_);

  // Restores standard error and closes both files; a second call does nothing.
  Error Close() HOLLIN_EXCLUDES(mu_);

  // The descriptor standard error had before capture, or -1.
  int OrigStderr() const { return origStderr_; }

 private:
  Filch() = default;
  Error RotateLocked() HOLLIN_REQUIRES(mu_);
  void StatAndUpdateBytesLocked() HOLLIN_REQUIRES(mu_);
  Result<bool> FinishRead(std::string& out, size_t from, size_t to, bool tooLong) HOLLIN_REQUIRES(mu_);

  int origStderr_ = -1;
  size_t maxLineSize_ = 0;
  int64_t maxFileSize_ = 0;

  Mutex mu_;
  int newer_ HOLLIN_GUARDED_BY(mu_) = -1;
  int older_ HOLLIN_GUARDED_BY(mu_) = -1;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  int64_t newlyWrittenBytes_ HOLLIN_GUARDED_BY(mu_) = 0;
  int64_t newlyFilchedBytes_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::string wrBuf_ HOLLIN_GUARDED_BY(mu_);
  size_t wrBufMaxLen_ HOLLIN_GUARDED_BY(mu_) = 0;
  // rdBuf_'s size is the buffer's capacity; [rdIdx_, rdLen_) is read but not yet returned.
  std::vector<char> rdBuf_ HOLLIN_GUARDED_BY(mu_);
  size_t rdIdx_ HOLLIN_GUARDED_BY(mu_) = 0;
  size_t rdLen_ HOLLIN_GUARDED_BY(mu_) = 0;
  size_t rdBufMaxLen_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::atomic<int64_t> writeCalls_{0};
};

}  // namespace hollin::filch
