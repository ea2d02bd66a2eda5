#include "wireguard/rwcancel/rwcancel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace hollin::rwcancel {

const Error& ErrClosed() {
  static const Error& e = *new Error(NewError("file already closed"));
  return e;
}

Result<std::unique_ptr<RWCancel>> RWCancel::New(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ErrnoErr(errno, "fcntl");
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return ErrnoErr(errno, "pipe2");
  return std::unique_ptr<RWCancel>(new RWCancel(fd, p[0], p[1]));
}

RWCancel::~RWCancel() { Close(); }

bool RWCancel::Ready(short events) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {closingReader_, events, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    return fds[1].revents == 0 && fds[0].revents != 0;
  }
}

bool RWCancel::ReadyRead() { return Ready(POLLIN); }
bool RWCancel::ReadyWrite() { return Ready(POLLOUT); }

Result<size_t> RWCancel::Read(std::span<uint8_t> b) {
  for (;;) {
    const ssize_t n = ::read(fd_, b.data(), b.size());
    if (n >= 0) return size_t(n);
    if (errno != EAGAIN && errno != EINTR) return ErrnoErr(errno, "read");
    if (!ReadyRead()) return ErrClosed();
  }
}

Result<size_t> RWCancel::Write(std::span<const uint8_t> b) {
  for (;;) {
    const ssize_t n = ::write(fd_, b.data(), b.size());
    if (n >= 0) return size_t(n);
    if (errno != EAGAIN && errno != EINTR) return ErrnoErr(errno, "write");
    if (!ReadyWrite()) return ErrClosed();
  }
}

void RWCancel::Cancel() {
  const uint8_t zero = 0;
  (void)!::write(closingWriter_, &zero, 1);
}

void RWCancel::Close() {
  if (closingReader_ >= 0) ::close(closingReader_);
  if (closingWriter_ >= 0) ::close(closingWriter_);
  closingReader_ = closingWriter_ = -1;
}

bool RetryAfterError(const Error& err) {
  return Is(err, ErrnoErr(EAGAIN)) || Is(err, ErrnoErr(EINTR));
}

}  // namespace hollin::rwcancel
