// mono::Time: a cheap monotonic timestamp in nanoseconds for packet paths and rate limiters.
//
// Values count nanoseconds on a process-local scale that starts at 2^55 (over 416 days) when the
// package is first used, so 0 can mean "unset" and never comes from Now. Differences are exact
// monotonic intervals; WallTime estimates the wall-clock time of a value from the base recorded
// at start.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mono.h"
#include "base/time.h"

namespace hollin::mono {

namespace detail {
// The process-wide base: the monotonic reading and the wall time (local zone) taken together on
// first use.
struct Base {
  int64_t mono0;       // MonoNanos() at the base
  hollin::Time wall0;  // W0, without a monotonic reading
};
const Base& GetBase();
inline constexpr int64_t kOffset = int64_t(1) << 55;  // M0: what Now reads at the base
}  // namespace detail

class Time {
 public:
  // The unset time.
  constexpr Time() = default;
  constexpr explicit Time(int64_t n) : ns(n) {}

  constexpr int64_t Nanos() const { return ns; }

  constexpr Time Add(Duration d) const { return Time(ns + d.count()); }
  constexpr Duration Sub(Time u) const { return Duration(ns - u.ns); }
  constexpr bool Before(Time u) const { return ns < u.ns; }
  constexpr bool After(Time u) const { return ns > u.ns; }
  constexpr bool IsZero() const { return ns == 0; }
  friend constexpr auto operator<=>(Time, Time) = default;

  // Atomic read and write of a Time shared between tasks (sequentially consistent).
  Time LoadAtomic() const { return Time(__atomic_load_n(&ns, __ATOMIC_SEQ_CST)); }
  void StoreAtomic(Time t) { __atomic_store_n(&ns, t.ns, __ATOMIC_SEQ_CST); }

  // The estimated wall time: the zero time for 0, else W0 + (t - M0) in the local zone.
  hollin::Time WallTime() const;
  // "mono.Time(ns=%d, estimated wall=%v)".
  std::string String() const;
  // JSON: WallTime as an RFC 3339 text with nanoseconds; the unset time is
  // "0001-01-01T00:00:00Z". Reading maps the zero wall time (and null) to 0.
  void MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);

 private:
  int64_t ns = 0;
};

// The current monotonic time; never 0.
inline Time Now() {
  const detail::Base& b = detail::GetBase();
  return Time(MonoNanos() - b.mono0 + detail::kOffset);
}
inline Duration Since(Time t) { return Now().Sub(t); }

}  // namespace hollin::mono
