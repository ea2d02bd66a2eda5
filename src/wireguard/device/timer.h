// A one-shot peer timer on the owner's clock: a stopped timer never runs its expiry, and a re-arm
// replaces the previous deadline.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/sync.h"

namespace hollin::device {

class PeerTimer {
 public:
  PeerTimer(Clock& clock, std::function<void()> expire)
      : core_(std::make_shared<Core>(std::move(expire))) {
    // The clock holds the core weakly and a firing expiry holds it strongly, so the timer may be
    // destroyed from inside its own expiry (the last reference to a peer dropped there).
    std::weak_ptr<Core> w = core_;
    core_->t = clock.AfterFunc(hours(1), [w] {
      if (std::shared_ptr<Core> c = w.lock()) c->Fire();
    });
    core_->t.Stop();
  }
  PeerTimer(const PeerTimer&) = delete;
  PeerTimer& operator=(const PeerTimer&) = delete;
  ~PeerTimer() { Del(); }

  void Mod(Duration d) {
    WriterLock l(core_->modifying);
    core_->isPending = true;
    core_->t.Reset(d);
  }
  void Del() {
    WriterLock l(core_->modifying);
    core_->isPending = false;
    core_->t.Stop();
  }
  // Del, and wait for an expiry already running to return. Not from inside this timer's expiry.
  void DelSync() {
    Del();
    MutexLock l(core_->running);
    Del();
  }
  bool IsPending() {
    ReaderLock l(core_->modifying);
    return core_->isPending;
  }

 private:
  struct Core {
    explicit Core(std::function<void()> e) : expire(std::move(e)) {}
    void Fire() {
      MutexLock r(running);
      {
        WriterLock l(modifying);
        if (!isPending) return;
        isPending = false;
      }
      expire();
    }
    const std::function<void()> expire;
    Timer t;
    RWMutex modifying;
    Mutex running;
    bool isPending HOLLIN_GUARDED_BY(modifying) = false;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace hollin::device
