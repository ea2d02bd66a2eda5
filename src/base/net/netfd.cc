#include "base/net/netfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/clock.h"
#include "base/net/errors.h"

namespace hollin::net {

Result<std::unique_ptr<NetFD>> NetFD::Make(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    return ErrnoErr(e, "fcntl");
  }
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    int e = errno;
    ::close(fd);
    return ErrnoErr(e, "eventfd");
  }
  return std::unique_ptr<NetFD>(new NetFD(fd, efd));
}

NetFD::~NetFD() {
  Close();
}

Error NetFD::CheckOpen() {
  MutexLock l(mu_);
  return closed_ ? ErrClosed() : Error();
}

bool NetFD::Closed() {
  MutexLock l(mu_);
  return closed_;
}

void NetFD::DrainLocked() {
  if (!signaled_ || closed_) return;
  uint64_t v;
  while (::read(efd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
  signaled_ = false;
}

Error NetFD::WaitReady(Dir d) {
  const short events = d == kRead ? POLLIN : POLLOUT;
  for (;;) {
    Time dl;
    {
      MutexLock l(mu_);
      if (closed_) return ErrClosed();
      dl = deadline_[d];
      pending_[d] = false;
      if (!pending_[1 - d]) DrainLocked();
      inPoll_[d] = true;
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (!dl.IsZero()) {
      Duration left = dl.Sub(RealClock::Get().Now());
      if (left <= Duration::zero()) {
        MutexLock l(mu_);
        inPoll_[d] = false;
        return ErrDeadlineExceeded();
      }
      int64_t ns = left.count();
      ts.tv_sec = time_t(ns / 1000000000);
      ts.tv_nsec = long(ns % 1000000000);
      tsp = &ts;
    }
    pollfd pfd[2] = {{fd_, events, 0}, {efd_, POLLIN, 0}};
    int rc = ppoll(pfd, 2, tsp, nullptr);
    int err = errno;
    {
      MutexLock l(mu_);
      inPoll_[d] = false;
      pending_[d] = false;
      if (!pending_[1 - d]) DrainLocked();
      if (closed_) return ErrClosed();
    }
    if (rc < 0 && err != EINTR) return ErrnoErr(err, "poll");
    if (rc > 0 && (pfd[0].revents & (events | POLLERR | POLLHUP | POLLNVAL))) return {};
    // Woken for a deadline change, timed out, or interrupted: check again.
  }
}

void NetFD::SetDeadline(Dir d, Time t) {
  MutexLock l(mu_);
  deadline_[d] = t;
  if (closed_ || !inPoll_[d]) return;  // a later wait reads the new deadline itself
  pending_[d] = true;
  if (!signaled_) {
    uint64_t one = 1;
    while (::write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    signaled_ = true;
  }
}

bool NetFD::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return false;
    closed_ = true;
    uint64_t one = 1;
    while (::write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    signaled_ = true;
  }
  // Wait for the operations in flight; they see closed_ as soon as poll returns.
  for (Dir d : {kRead, kWrite}) {
    MutexLock l(dirMu_[d]);
  }
  MutexLock l(mu_);
  if (!fdClosed_) {
    fdClosed_ = true;
    ::close(fd_);
    ::close(efd_);
  }
  return true;
}

}  // namespace hollin::net
