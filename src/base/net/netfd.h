// A non-blocking socket descriptor with blocking-style waits: poll on the socket and on a wake
// eventfd, so that Close and deadline changes reach a thread that is already waiting (a plain
// close does not wake a thread blocked on a socket on Linux).
//
// Every operation that uses the descriptor number holds a Ref for its whole duration, and each
// direction (read: recv, accept; write: send, connect) is used by one operation at a time (it holds
// DirMu(dir) too). Close marks the descriptor closed, wakes waiters, waits for every Ref to go and
// only then closes the descriptor, so a number is never reused under a running operation; a Ref
// taken after Close has begun fails with ErrClosed().
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace hollin::net {

class NetFD {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd and makes it non-blocking. Deadlines are times on `clock` (by default
  // the process's clock when the descriptor is made), and waits end when that clock reaches them:
  // on a FakeClock, when Advance passes them.
  static Result<std::unique_ptr<NetFD>> Make(int fd, Clock* clock = nullptr);
  ~NetFD();
  NetFD(const NetFD&) = delete;
  NetFD& operator=(const NetFD&) = delete;

  // Keeps the descriptor number valid while it lives; err() is ErrClosed() when Close had begun.
  class Ref {
   public:
    explicit Ref(NetFD& fd) : fd_(fd), err_(fd.Acquire()) {}
    ~Ref() {
      if (!err_) fd_.Release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    const Error& err() const { return err_; }
    int fd() const { return fd_.fd_; }

   private:
    NetFD& fd_;
    Error err_;
  };

  // The number, for code that owns the descriptor alone (before it is shared) or holds a Ref.
  int fd() const { return fd_; }
  // The clock deadlines are measured on.
  Clock* clock() const { return clock_; }
  Mutex& DirMu(Dir d) HOLLIN_RETURN_CAPABILITY(dirMu_[d]) { return dirMu_[d]; }

  // ErrClosed() once Close has begun.
  Error CheckOpen() HOLLIN_EXCLUDES(mu_);
  // Waits until the socket may be ready for d (the caller retries its call), the deadline of d
  // passes (ErrDeadlineExceeded()) or the descriptor is closed (ErrClosed()).
  Error WaitReady(Dir d) HOLLIN_EXCLUDES(mu_);
  // Zero clears; applies to a wait in progress too.
  void SetDeadline(Dir d, Time t) HOLLIN_EXCLUDES(mu_);
  // Returns false when already closed.
  bool Close() HOLLIN_EXCLUDES(mu_);
  bool Closed() HOLLIN_EXCLUDES(mu_);

 private:
  NetFD(int fd, int efd, Clock* clock) : fd_(fd), efd_(efd), clock_(clock) {}
  struct Waker;
  void WakeLocked(Dir d) HOLLIN_REQUIRES(mu_);
  void DrainLocked() HOLLIN_REQUIRES(mu_);
  Error Acquire() HOLLIN_EXCLUDES(mu_);
  void Release() HOLLIN_EXCLUDES(mu_);

  int fd_;
  int efd_;
  Clock* const clock_;
  Mutex dirMu_[2];
  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  bool fdClosed_ HOLLIN_GUARDED_BY(mu_) = false;
  int refs_ HOLLIN_GUARDED_BY(mu_) = 0;
  CondVar refsGone_;
  Time deadline_[2] HOLLIN_GUARDED_BY(mu_);
  // A waiter of that direction is inside poll; a wake for it is outstanding.
  bool inPoll_[2] HOLLIN_GUARDED_BY(mu_) = {false, false};
  bool pending_[2] HOLLIN_GUARDED_BY(mu_) = {false, false};
  bool signaled_ HOLLIN_GUARDED_BY(mu_) = false;  // the eventfd is readable
};

}  // namespace hollin::net
