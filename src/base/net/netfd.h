// A non-blocking socket descriptor with blocking-style waits: poll on the socket and on a wake
// eventfd, so that Close and deadline changes reach a thread that is already waiting (a plain
// close does not wake a thread blocked on a socket on Linux).
//
// Each direction (read: recv, accept; write: send, connect) is used by one operation at a time:
// the operation holds DirMu(dir) for its whole duration. Close marks the descriptor closed, wakes
// waiters, waits for the operations in flight to leave and only then closes the descriptor, so a
// number is never reused under a running operation.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace hollin::net {

class NetFD {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  // Takes ownership of fd and makes it non-blocking.
  static Result<std::unique_ptr<NetFD>> Make(int fd);
  ~NetFD();
  NetFD(const NetFD&) = delete;
  NetFD& operator=(const NetFD&) = delete;

  int fd() const { return fd_; }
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
  NetFD(int fd, int efd) : fd_(fd), efd_(efd) {}
  void DrainLocked() HOLLIN_REQUIRES(mu_);

  int fd_;
  int efd_;
  Mutex dirMu_[2];
  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  bool fdClosed_ HOLLIN_GUARDED_BY(mu_) = false;
  Time deadline_[2] HOLLIN_GUARDED_BY(mu_);
  // A waiter of that direction is inside poll; a wake for it is outstanding.
  bool inPoll_[2] HOLLIN_GUARDED_BY(mu_) = {false, false};
  bool pending_[2] HOLLIN_GUARDED_BY(mu_) = {false, false};
  bool signaled_ HOLLIN_GUARDED_BY(mu_) = false;  // the eventfd is readable
};

}  // namespace hollin::net
