#include "cvtime/rate/rate.h"

#include <algorithm>
#include <cstdint>

namespace hollin::rate {

bool Limiter::AllowN(mono::Time now, double n) {
  MutexLock l(mu);
  if (last.IsZero()) {
    tokens = burst;
    last = now;
  }
  if (now.Before(last)) last = now;
  const int64_t elapsed = now.Sub(last).count();
  // Whole seconds and the rest apart, so a long idle gap loses no precision.
  const double seconds =
      static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  const double t = std::min(burst, tokens + seconds * limit) - n;
  if (t < 0) return false;
  tokens = t;
  last = now;
  return true;
}

}  // namespace hollin::rate
