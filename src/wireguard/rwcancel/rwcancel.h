// Reads and writes on a non-blocking descriptor that another task can cancel: waits poll the
// descriptor together with a pipe, and a byte written into the pipe ends every wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace hollin::rwcancel {

// "file already closed": what a cancelled Read or Write returns.
const Error& ErrClosed();

class RWCancel {
 public:
  // Sets fd non-blocking and makes the cancel pipe. The caller keeps owning fd.
  static Result<std::unique_ptr<RWCancel>> New(int fd);
  ~RWCancel();
  RWCancel(const RWCancel&) = delete;
  RWCancel& operator=(const RWCancel&) = delete;

  // Wait without a time limit; true when fd is ready and no cancel came.
  bool ReadyRead();
  bool ReadyWrite();
  Result<size_t> Read(std::span<uint8_t> b);
  Result<size_t> Write(std::span<const uint8_t> b);
  void Cancel();
  void Close();
  int fd() const { return fd_; }

 private:
  RWCancel(int fd, int r, int w) : fd_(fd), closingReader_(r), closingWriter_(w) {}
  bool Ready(short events);

  const int fd_;
  int closingReader_;
  int closingWriter_;
};

// Whether err is, or wraps, EAGAIN or EINTR.
bool RetryAfterError(const Error& err);

}  // namespace hollin::rwcancel
