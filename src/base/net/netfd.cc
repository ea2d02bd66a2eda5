#include "base/net/netfd.h"

#include "base/net/openfds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "base/clock.h"
#include "base/net/errors.h"

namespace hollin::net {

namespace {
struct openFDs {
  Mutex mu;
  std::set<int> fds HOLLIN_GUARDED_BY(mu);
};
openFDs& registry() {
  static openFDs* r = new openFDs;  // never destroyed: sockets may close during exit
  return *r;
}
}  // namespace

void ForEachOpenNetFD(const std::function<void(int fd)>& fn) {
  auto& r = registry();
  MutexLock l(r.mu);
  for (int fd : r.fds) fn(fd);
}

// Lets a timer on a clock other than the real one wake a wait; the wait detaches it before it
// returns, so a late timer finds nothing to wake.
struct NetFD::Waker {
  Mutex mu;
  NetFD* fd HOLLIN_GUARDED_BY(mu) = nullptr;
  Dir dir = kRead;
};

Result<std::unique_ptr<NetFD>> NetFD::Make(int fd, Clock* clock) {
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
  {
    auto& r = registry();
    MutexLock l(r.mu);
    r.fds.insert(fd);
  }
  return std::unique_ptr<NetFD>(new NetFD(fd, efd, clock ? clock : &DefaultClock()));
}

NetFD::~NetFD() {
  Close();
}

Error NetFD::CheckOpen() {
  MutexLock l(mu_);
  return closed_ ? ErrClosed() : Error();
}

Error NetFD::Acquire() {
  MutexLock l(mu_);
  if (closed_) return ErrClosed();
  refs_++;
  return {};
}

void NetFD::Release() {
  MutexLock l(mu_);
  if (--refs_ == 0 && closed_) refsGone_.Broadcast();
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
  // The real clock's deadlines are poll timeouts; any other clock wakes the poll with a timer.
  const bool real = clock_ == &RealClock::Get();
  std::shared_ptr<Waker> waker;
  Timer timer;
  auto detach = [&] {
    if (!waker) return;
    timer.Stop();
    MutexLock l(waker->mu);
    waker->fd = nullptr;
  };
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
      Duration left = dl.Sub(clock_->Now());
      if (left <= Duration::zero()) {
        {
          MutexLock l(mu_);
          inPoll_[d] = false;
        }
        detach();
        return ErrDeadlineExceeded();
      }
      if (real) {
        int64_t ns = left.count();
        ts.tv_sec = time_t(ns / 1000000000);
        ts.tv_nsec = long(ns % 1000000000);
        tsp = &ts;
      } else {
        if (!waker) {
          waker = std::make_shared<Waker>();
          waker->dir = d;
          MutexLock l(waker->mu);
          waker->fd = this;
        }
        auto wake = [waker] {
          MutexLock l(waker->mu);
          if (!waker->fd) return;
          MutexLock fl(waker->fd->mu_);
          waker->fd->WakeLocked(waker->dir);
        };
        if (!AfterFuncAt(*clock_, dl, wake, &timer)) {
          // Passed while arming: the loop's next turn reports it.
          MutexLock l(mu_);
          inPoll_[d] = false;
          continue;
        }
      }
    }
    pollfd pfd[2] = {{fd_, events, 0}, {efd_, POLLIN, 0}};
    int rc = ppoll(pfd, 2, tsp, nullptr);
    int err = errno;
    {
      MutexLock l(mu_);
      inPoll_[d] = false;
      pending_[d] = false;
      if (!pending_[1 - d]) DrainLocked();
      if (closed_) {
        l.Unlock();
        detach();
        return ErrClosed();
      }
    }
    if (rc < 0 && err != EINTR) {
      detach();
      return ErrnoErr(err, "poll");
    }
    if (rc > 0 && (pfd[0].revents & (events | POLLERR | POLLHUP | POLLNVAL))) {
      detach();
      return {};
    }
    // Woken for a deadline change, timed out, or interrupted: check again.
  }
}

void NetFD::SetDeadline(Dir d, Time t) {
  MutexLock l(mu_);
  deadline_[d] = t;
  WakeLocked(d);
}

void NetFD::WakeLocked(Dir d) {
  if (closed_ || !inPoll_[d]) return;  // a later wait reads the deadline itself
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
  while (refs_ > 0) refsGone_.Wait(mu_);
  if (!fdClosed_) {
    fdClosed_ = true;
    auto& r = registry();
    MutexLock rl(r.mu);
    r.fds.erase(fd_);
    ::close(fd_);
    ::close(efd_);
  }
  return true;
}

}  // namespace hollin::net
