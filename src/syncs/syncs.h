// Small synchronisation helpers shared by the node's components: a typed atomic cell, a locked
// map, a wait group that can be waited on in a Select, a counting semaphore, a sharded counter,
// a lock assertion and an already fired signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "syncs/atomic_value.h"
#include "syncs/map.h"
#include "syncs/shard.h"

namespace hollin::syncs {

// A counter whose arrival at zero fires DoneChan, so it can be waited on together with other
// events. It fires once: the count may reach zero only once in its life (a second time, or a
// count below zero, is a programming error). A WaitGroupChan whose count is never raised never
// fires.
class WaitGroupChan {
 public:
  WaitGroupChan() = default;
  WaitGroupChan(const WaitGroupChan&) = delete;
  WaitGroupChan& operator=(const WaitGroupChan&) = delete;

  void Add(int64_t delta) {
    const int64_t now = n.fetch_add(delta) + delta;
    if (now < 0) Fatal("syncs: negative WaitGroupChan count");
    if (now == 0 && !done.Close()) Fatal("syncs: WaitGroupChan reached zero twice");
  }
  void Decr() { Add(-1); }
  void Wait() const { done.Wait(); }
  const Signal& DoneChan() const { return done; }

 private:
  std::atomic<int64_t> n{0};
  Signal done;
};

inline std::shared_ptr<WaitGroupChan> NewWaitGroupChan() {
  return std::make_shared<WaitGroupChan>();
}

// base's counting semaphore: TryAcquire takes a slot without waiting, Release gives one back (a
// Release without a matching acquisition stops the process rather than block for ever).
using Semaphore = hollin::Semaphore;

inline Semaphore NewSemaphore(int64_t n) { return Semaphore(n); }

// Stops the process with "mutex is not locked" when nobody holds mu; returns when anybody does
// (it cannot tell who). For the top of methods whose caller must hold the lock.
template <class M>
void AssertLocked(const M& mu) {
  // The mutex's own record of its holders: a try-lock of a mutex the caller holds is undefined.
  if (!mu.Held()) Fatal("mutex is not locked");
}

// A signal that has already fired, for operations that must hand back a completion signal but
// have nothing to wait for.
const Signal& ClosedChan();

}  // namespace hollin::syncs
