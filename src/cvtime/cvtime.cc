/*
 * Waits, random durations and duration text, built on base's clock, random source and parser.
 */
#include "cvtime/cvtime.h"

#include <random>

#include "base/jitter.h"

namespace hollin::cvtime {

bool Sleep(const Context& ctx, Duration d, Clock* clock) {
  Clock& c = clock != nullptr ? *clock : hollin::DefaultClock();
  // The clock returns ctx's error, which tests true when ctx ended first, hence the negation.
  return !c.Sleep(d, ctx);
}

Duration RandomDurationBetween(Duration min, Duration max) {
  if (max < min) Fatal("cvtime: RandomDurationBetween with max below min");
  if (min == max) return min;
  JitterRand rng;
  // The span may exceed INT64_MAX (min negative): draw it as unsigned.
  const uint64_t span = static_cast<uint64_t>(max.count()) - static_cast<uint64_t>(min.count());
  // Both ends are inclusive, so min -5 and max 5 (span 10) draw 0 to 9, giving -5 to 4.
  std::uniform_int_distribution<uint64_t> dist(0, span - 1);
  return Duration(static_cast<int64_t>(static_cast<uint64_t>(min.count()) + dist(rng)));
}

Error TextDuration::UnmarshalText(std::string_view s) {
  Result<Duration> r = ParseDuration(s);
  if (!r.ok()) return r.err();
  d = *r;
  return {};
}

}  // namespace hollin::cvtime
