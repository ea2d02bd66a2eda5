#include "cvtime/rate/rate.h"

#include <algorithm>
#include <cstdint>

namespace hollin::rate {

void Limiter::noteDryLocked() {
  int64_t until = std::numeric_limits<int64_t>::min();
  if (tokens < 1 && limit > 0) {
    // When a whole token has accrued since the last grant, less a microsecond for rounding: the
    // locked path decides from then on.
    const double wait = (1 - tokens) / limit * 1e9;
    if (wait < 9e18) until = last.Nanos() + int64_t(wait) - 1000;
  }
  dryFrom_.store(last.Nanos(), std::memory_order_relaxed);
  dryUntil_.store(until, std::memory_order_relaxed);
}

bool Limiter::AllowN(mono::Time now, double n) {
  if (n >= 1 && Dry(now)) return false;
  MutexLock l(mu);
  if (last.IsZero()) {
    tokens = burst;
    last = now;
  }
  if (now.Before(last)) {
    last = now;
    noteDryLocked();
  }
  const int64_t elapsed = now.Sub(last).count();
  // Whole seconds and the rest apart, so a long idle gap loses no precision.
  const double seconds =
      static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  const double t = std::min(burst, tokens + seconds * limit) - n;
  if (t < 0) return false;
  tokens = t;
  last = now;
  noteDryLocked();
  return true;
}

}  // namespace hollin::rate
