// Limiter: a token bucket on monotonic time, for rate-limiting log lines and other cheap events.
//
//   rate::Limiter dropLog = rate::NewLimiter(0.2, 10);   // 0.2 per second, burst 10
//   if (dropLog.Allow()) logf("dropped ...");
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "cvtime/mono/mono.h"

namespace hollin::rate {

// Tokens added per second.
using Limit = double;

// The bucket starts full: a new limiter grants burst requests at once, then one every 1/limit
// seconds. A refused request changes nothing, so tokens keep accruing from the last grant.
class Limiter {
 public:
  Limiter(Limit limit, double burst) : limit(limit), burst(burst) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one token at mono::Now(); reports whether there was one.
  bool Allow() { return AllowAt(mono::Now()); }
  // Allow at a given time (for callers that have the time already, and for tests).
  bool AllowAt(mono::Time now) HOLLIN_EXCLUDES(mu) { return AllowN(now, 1); }
  // Takes n tokens at once, or none when fewer are there. A limiter that has granted nothing yet
  // is full at any time, so clocks that start near zero (a FakeClock's) see a full bucket too.
  bool AllowN(mono::Time now, double n) HOLLIN_EXCLUDES(mu);
  // True when AllowAt(now) would surely refuse: no token is due yet. Takes nothing and no lock;
  // false is no promise of a grant.
  bool Dry(mono::Time now) const {
    return now.Nanos() < dryUntil_.load(std::memory_order_relaxed) &&
           now.Nanos() >= dryFrom_.load(std::memory_order_relaxed);
  }

 private:
  const Limit limit;
  const double burst;
  Mutex mu;
  double tokens HOLLIN_GUARDED_BY(mu) = 0;  // left after the last grant
  // the last grant, or the latest time seen when time ran backwards
  mono::Time last HOLLIN_GUARDED_BY(mu);
  // From last to this time (nanoseconds) no token is due: a request then is refused without the
  // lock, as a log limiter on a packet path refuses nearly every packet.
  std::atomic<int64_t> dryFrom_{0};
  std::atomic<int64_t> dryUntil_{std::numeric_limits<int64_t>::min()};
  void noteDryLocked() HOLLIN_REQUIRES(mu);
};

inline Limiter NewLimiter(Limit limit, double burst) { return Limiter(limit, burst); }

}  // namespace hollin::rate
