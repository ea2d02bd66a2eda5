/*
 * Buffers log lines on disk in two files that swap roles: writes append to newer_, reads consume
 * older_. When older_ is used up, or newer_ passes half the total limit, RotateLocked empties
 * older_ and exchanges the two, so a writer that outruns the reader costs the oldest lines.
 * Descriptor 2 can be pointed at newer_; bytes then arrive that Write never sees, and they are
 * counted by comparing file sizes. One mutex per buffer covers writing, reading and closing.
 */
#include "logvell/filch/filch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "base/net/errors.h"

namespace hollin::filch {

const Error& ErrLineTooLong() {
  static const Error& e = *new Error(NewError("filch: line too long"));
  return e;
}

namespace {

const Error& ErrClosed() {
  static const Error& e = *new Error(NewError("filch: buffer is closed"));
  return e;
}

// Re-pointing descriptor 2 is process-wide, so every buffer shares this lock.
Mutex& StderrMu() {
  static Mutex* mu = new Mutex;
  return *mu;
}

Result<struct stat> Stat(int fd, std::string_view op) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return ErrnoErr(errno, op);
  return st;
}

bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

Result<std::unique_ptr<Filch>> Filch::New(std::string_view basePath, BufferOptions opts) {
  std::string path1 = std::string(basePath) + ".log1.txt";
  std::string path2 = std::string(basePath) + ".log2.txt";
  auto fail = [](int fd1, int fd2, const Error& cause) -> Error {
    if (fd1 >= 0) close(fd1);
    if (fd2 >= 0) close(fd2);
    return NewError("filch: " + cause.Message());
  };
  constexpr int kFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
  int fd1 = open(path1.c_str(), kFlags, 0600);
  if (fd1 < 0) return fail(-1, -1, ErrnoErr(errno, "open " + path1));
  int fd2 = open(path2.c_str(), kFlags, 0600);
  if (fd2 < 0) return fail(fd1, -1, ErrnoErr(errno, "open " + path2));
  auto st1 = Stat(fd1, "stat " + path1);
  if (!st1) return fail(fd1, fd2, st1.err());
  auto st2 = Stat(fd2, "stat " + path2);
  if (!st2) return fail(fd1, fd2, st2.err());

  bool secondNewer;
  // If just one file has data it becomes the older, so its lines are read before new ones.
  // Otherwise the later modification time marks the newer file, and a tie picks file 1.
  if (st1->st_size > 0 && st2->st_size == 0) {
    secondNewer = true;
  } else if (st1->st_size == 0 && st2->st_size > 0) {
    secondNewer = false;
  } else {
    secondNewer = Before(st1->st_mtim, st2->st_mtim);
  }

  std::unique_ptr<Filch> f(new Filch);
  f->maxLineSize_ = static_cast<size_t>(opts.MaxLineSize > 0 ? opts.MaxLineSize : DefaultMaxLineSize);
  f->maxFileSize_ = (opts.MaxTotalSize > 0 ? opts.MaxTotalSize : DefaultMaxTotalSize) / 2;
  MutexLock lk(f->mu_);
  f->newer_ = secondNewer ? fd2 : fd1;
  f->older_ = secondNewer ? fd1 : fd2;
  f->newlyWrittenBytes_ = secondNewer ? st2->st_size : st1->st_size;
  if (opts.ReplaceStderr) {
    int orig = dup(2);
    if (orig < 0) return fail(fd1, fd2, ErrnoErr(errno, "dup"));
    if (dup3(f->newer_, 2, 0) < 0) {
      int e = errno;
      close(orig);
      return fail(fd1, fd2, ErrnoErr(e, "dup3"));
    }
    f->origStderr_ = orig;
  }
  return f;
}

Filch::~Filch() { (void)Close(); }

void Filch::StatAndUpdateBytesLocked() {
  struct stat st {};
  if (fstat(newer_, &st) != 0) return;
  // What the file holds beyond both counters came in through descriptor 2: at size 1000 with 600
  // written and 100 already filched, 300 is added, making newlyFilchedBytes_ 400.
  int64_t filched = st.st_size - (newlyWrittenBytes_ + newlyFilchedBytes_);
  if (filched > 0) newlyFilchedBytes_ += filched;
}

Result<size_t> Filch::Write(std::span<const uint8_t> data) {
  MutexLock lk(mu_);
  if (closed_) return ErrClosed();
  struct CountCall {
    std::atomic<int64_t>& n;
    ~CountCall() { n.fetch_add(1, std::memory_order_relaxed); }
  } count{writeCalls_};

  // The call counter rises only when a call ends, so calls 1, 101, 201 and so on measure the file
  // even while the counters are below the limit.
  if (newlyWrittenBytes_ + newlyFilchedBytes_ > maxFileSize_ ||
      writeCalls_.load(std::memory_order_relaxed) % 100 == 0) {
    StatAndUpdateBytesLocked();
    if (newlyWrittenBytes_ + newlyFilchedBytes_ > maxFileSize_) {
      if (Error err = RotateLocked()) return err;
    }
  }

  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  bool added = false;
  // After this, bytes may view wrBuf_, which must stay untouched until the write loop ends.
  // Rotation can replace wrBuf_, so it has to come first.
  if (bytes.empty() || bytes.back() != '\n') {
    wrBuf_.assign(bytes);
    wrBuf_.push_back('\n');
    wrBufMaxLen_ = std::max(wrBufMaxLen_, wrBuf_.size());
    bytes = wrBuf_;
    added = true;
  }
  // No line can exceed the limit unless the whole block does, so smaller blocks skip the scan. The
  // length includes the newline, and one long line rejects the block before any byte is written.
  if (bytes.size() > maxLineSize_) {
    for (size_t start = 0; start < bytes.size();) {
      size_t nl = bytes.find('\n', start);
      size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
      if (end - start > maxLineSize_) return ErrLineTooLong();
      start = end;
    }
  }

  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(newer_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      newlyWrittenBytes_ += static_cast<int64_t>(done);
      return ErrnoErr(e, "write");
    }
    done += static_cast<size_t>(n);
  }
  newlyWrittenBytes_ += static_cast<int64_t>(done);
  // The added newline isn't reported: writing "abc" puts 4 bytes in the file and returns 3.
  return added ? done - 1 : done;
}

Error Filch::RotateLocked() {
  auto st = Stat(older_, "stat");
  if (!st) return st.err();
  if (st->st_size > 0) {
    if (ftruncate(older_, 0) != 0) return ErrnoErr(errno, "truncate");
    if (lseek(older_, 0, SEEK_SET) < 0) return ErrnoErr(errno, "seek");
  }
  rdIdx_ = rdLen_ = 0;
  std::swap(newer_, older_);
  newlyWrittenBytes_ = newlyFilchedBytes_ = 0;
  {
    // Taken while mu_ is held, as in Close; the two locks must keep this order to avoid a
    // deadlock.
    MutexLock slk(StderrMu());
    if (origStderr_ >= 0 && dup3(newer_, 2, 0) < 0) return ErrnoErr(errno, "dup3");
    auto ost = Stat(older_, "stat");
    if (!ost) return ost.err();
  }
  // Earlier appends may have left the offset at the end, and reading must start at the first byte.
  if (lseek(older_, 0, SEEK_SET) < 0) return ErrnoErr(errno, "seek");

  // Scratch buffers that stayed far below their size since the last rotation give memory back.
  if (wrBufMaxLen_ < wrBuf_.capacity() / 4) {
    std::string fresh;
    fresh.reserve(wrBufMaxLen_);
    wrBuf_.swap(fresh);
  }
  wrBufMaxLen_ = wrBufMaxLen_ / 4 * 3;
  if (rdBufMaxLen_ < rdBuf_.size() / 4) {
    std::vector<char> fresh(rdBufMaxLen_);
    rdBuf_.swap(fresh);
  }
  // The recorded maximum loses about a quarter per rotation, so an old peak doesn't hold memory
  // for good: 4096 becomes 3072, then 2304.
  rdBufMaxLen_ = rdBufMaxLen_ / 4 * 3;
  return {};
}

Result<bool> Filch::FinishRead(std::string& out, size_t from, size_t to, bool tooLong) {
  // Moved past the line before the check, so an overlong line is consumed and the next call goes
  // on behind it.
  rdIdx_ = to;
  if (tooLong || to - from > maxLineSize_) return ErrLineTooLong();
  out.append(rdBuf_.data() + from, to - from);
  return true;
}

Result<bool> Filch::TryReadLine(std::string& out) {
  MutexLock lk(mu_);
  if (closed_) return net::ErrEOF();
  bool tooLong = false;
  for (;;) {
    const char* base = rdBuf_.data();
    if (rdIdx_ < rdLen_) {
      const void* nl = std::memchr(base + rdIdx_, '\n', rdLen_ - rdIdx_);
      if (nl != nullptr) {
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        return FinishRead(out, rdIdx_, end, tooLong);
      }
    }
    // A full buffer must gain room here, since a read of zero bytes would return 0 and look like
    // the end of the file. On the first call both sizes are 0, which takes the last branch and
    // allocates 4096; the next growth gives 8193.
    if (rdLen_ == rdBuf_.size()) {
      size_t unread = rdLen_ - rdIdx_;
      if (unread > maxLineSize_) {
        rdIdx_ = rdLen_ = 0;
        // Remembers the dropped part, so that the rest of the line, up to its newline, ends in an
        // error instead of passing as a short line.
        tooLong = true;
      } else if (unread < rdBuf_.size() / 10) {
        std::memmove(rdBuf_.data(), rdBuf_.data() + rdIdx_, unread);
        rdIdx_ = 0;
        rdLen_ = unread;
      } else {
        rdBuf_.resize(std::max<size_t>(2 * rdBuf_.size() + 1, 4096));
        rdBufMaxLen_ = std::max(rdBufMaxLen_, rdBuf_.size());
      }
    }
    ssize_t n = ::read(older_, rdBuf_.data() + rdLen_, rdBuf_.size() - rdLen_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr(errno, "read");
    }
    if (n == 0) {
      if (rdLen_ > rdIdx_) return FinishRead(out, rdIdx_, rdLen_, tooLong);
      // The used-up file is emptied and becomes the write file; false is returned only if the
      // other one holds nothing either.
      if (Error err = RotateLocked()) return err;
      auto st = Stat(older_, "stat");
      if (!st) return st.err();
      if (st->st_size == 0) {
        if (tooLong) return ErrLineTooLong();
        return false;
      }
      continue;
    }
    rdLen_ += static_cast<size_t>(n);
  }
}

Error Filch::Close() {
  MutexLock lk(mu_);
  if (closed_) return {};
  closed_ = true;
  std::vector<Error> errs;
  // Each step runs even if an earlier one failed, so no descriptor is skipped, and the errors are
  // returned together.
  if (origStderr_ >= 0) {
    MutexLock slk(StderrMu());
    if (dup3(origStderr_, 2, 0) < 0) errs.push_back(ErrnoErr(errno, "dup3"));
    if (close(origStderr_) != 0) errs.push_back(ErrnoErr(errno, "close"));
    origStderr_ = -1;
  }
  if (close(newer_) != 0) errs.push_back(ErrnoErr(errno, "close"));
  if (close(older_) != 0) errs.push_back(ErrnoErr(errno, "close"));
  newer_ = older_ = -1;
  return Join(std::move(errs));
}

}  // namespace hollin::filch
