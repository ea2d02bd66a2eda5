// Points in time and durations, with the system's text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hollin {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Duration texts: "1h30m", "300ms", "1.5µs", "5.0004s", "0s", "-2m3s".
std::string FormatDuration(Duration d);
// Accepts what FormatDuration writes and more: "1.5h", "1h2m3s4ms", "+5s", units ns us µs μs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// A wall-clock instant with nanoseconds, an optional monotonic reading (for measuring elapsed time
// independently of wall-clock steps) and the UTC offset it is shown in. The default value is the
// zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;

  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixNano(int64_t ns);
  static Time UnixMilli(int64_t ms);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixNano() const;  // meaningful for years 1678..2262
  int64_t UnixMilli() const;
  int32_t Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point Sys() const;

  // The same instant shown at another offset (seconds east of UTC) with a zone name ("" = numeric;
  // at offset 0 an empty name means UTC). The name is copied into process-lifetime storage. Like
  // Local and UTC it drops the monotonic reading: it is a wall-clock view.
  Time In(int32_t offsetSec, std::string_view zoneName = {}) const;
  Time UTC() const { return In(0, "UTC"); }
  Time Local() const;  // this process's local zone
  int32_t Offset() const { return offset_; }
  Time StripMono() const { Time t = *this; t.mono_ = 0; return t; }
  bool HasMono() const { return mono_ != 0; }

  // Keeps the monotonic reading (moved by d), saturates at the ends of the range.
  Time Add(Duration d) const;
  // Uses monotonic readings when both have one.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return Compare(u) < 0; }
  bool After(const Time& u) const { return Compare(u) > 0; }
  // Instant comparison (ignores offset); monotonic readings when both have one.
  int Compare(const Time& u) const;
  // Rounding down / to the nearest (halfway up) multiple of d since the zero time; d <= 0 leaves
  // the time as it is. Both drop the monotonic reading.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  // Equal instants, whatever their offsets; like Compare, by monotonic readings when both have one.
  bool Equal(const Time& u) const { return Compare(u) == 0; }
  // Equality of the whole value (instant and offset, not the monotonic reading), for records.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

  // Civil fields at the time's offset.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  // RFC 3339 with nanoseconds, trailing zeros dropped: "2006-01-02T15:04:05.999999999Z07:00".
  std::string FormatRFC3339Nano() const;
  // RFC 3339 without fractional seconds.
  std::string FormatRFC3339() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" (what %v of a Time prints); with " m=+1.234" when the
  // value holds a monotonic reading.
  std::string String() const;
  // The instant in this process's local zone as "2006-01-02 15:04:05.000" (milliseconds, no zone);
  // for log stamps.
  std::string FormatLocalStamp() const;

  // Accepts fractional seconds of any length (digits past nanoseconds are dropped), "T" or "t",
  // and "Z", "z" or a numeric offset. Errors quote the input.
  // A numeric offset gives a time without a zone name (String shows the offset in its place).
  static Result<Time> ParseRFC3339(std::string_view s);

  // JSON: an RFC 3339 text with nanoseconds.
  std::string MarshalText() const { return FormatRFC3339Nano(); }
  Error UnmarshalText(std::string_view s);

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z as Unix seconds

 private:
  friend class RealClock;
  friend class FakeClock;
  friend struct TimeTestPeer;  // tests build times with monotonic readings
  int64_t sec_ = kZeroSec;  // Unix seconds
  int32_t nsec_ = 0;        // 0..999999999
  int32_t offset_ = 0;      // seconds east of UTC
  std::string_view zone_;   // static zone name or empty; "UTC" for the zero time prints as Z
  int64_t mono_ = 0;        // monotonic nanoseconds since process start + 1, 0 = none
};

}  // namespace hollin
