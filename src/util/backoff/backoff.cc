#include "util/backoff/backoff.h"

#include <algorithm>
#include <limits>

#include "base/jitter.h"
#include "base/select.h"

namespace hollin::backoff {

namespace {

constexpr int64_t kUnit = 10 * 1000 * 1000;  // 10 ms in nanoseconds

// n² × 10ms, saturating instead of wrapping.
Duration Base(int64_t n) {
  int64_t sq, ns;
  if (__builtin_mul_overflow(n, n, &sq) || __builtin_mul_overflow(sq, kUnit, &ns)) {
    return Duration::max();
  }
  return Duration(ns);
}

// u in [0, 1) with 53 random bits.
double Unit() {
  JitterRand rng;
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

Backoff::Backoff(std::string name, Logf logf, Duration maxBackoff)
    : Clock(&cvtime::StdClock::Get()), maxBackoff(maxBackoff), name(std::move(name)),
      logf(std::move(logf)) {}

void Backoff::BackOff(const Context& ctx, const Error& err) {
  if (!err) {
    n = 0;
    return;
  }
  if (ctx.Err()) return;
  ++n;
  const Duration base = std::min(maxBackoff, Base(n));
  const double scaled = static_cast<double>(base.count()) * (0.5 + Unit());
  // 1.5 × a huge cap would overflow: stay at the largest duration instead.
  const Duration delay = scaled >= 0x1.0p63 ? Duration::max()
                                            : Duration(static_cast<int64_t>(scaled));
  if (delay >= LogLongerThan) {
    logf("%s: [v1] backoff: %d msec", name,
         std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  }
  Timer t = Clock->NewTimer(delay);
  Select({
      OnTimer(t),
      OnDone(ctx, [&] { t.Stop(); }),
  });
}

}  // namespace hollin::backoff
