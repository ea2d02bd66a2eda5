#include "cvtime/rate/rate.h"

#include <algorithm>
#include <cstdint>

namespace hollin::rate {

bool Limiter::AllowAt(mono::Time now) {
  MutexLock l(mu);
  if (now.Before(last)) last = now;
  const int64_t elapsed = now.Sub(last).count();
  // Whole seconds and the rest apart, so a long idle gap loses no precision.
  const double seconds =
      static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  const double t = std::min(burst, tokens + seconds * limit) - 1;
  if (t < 0) return false;
  tokens = t;
  last = now;
  return true;
}

}  // namespace hollin::rate
