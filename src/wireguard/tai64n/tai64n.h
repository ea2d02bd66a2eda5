// TAI64N timestamps as WireGuard initiations carry them: a 12-byte big-endian label that only
// ever grows, coarsened to 2^24 ns so that the timestamp does not leak a fine clock reading.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/time.h"

namespace hollin::tai64n {

inline constexpr size_t TimestampSize = 12;

class Timestamp {
 public:
  Timestamp() { b_.fill(0); }
  explicit Timestamp(std::span<const uint8_t, TimestampSize> b) {
    for (size_t i = 0; i < TimestampSize; i++) b_[i] = b[i];
  }

  // The timestamp of a wall-clock instant.
  static Timestamp Stamp(const Time& t);

  std::span<const uint8_t, TimestampSize> bytes() const { return b_; }
  // Later timestamps compare greater: big-endian byte order is time order.
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    for (size_t i = 0; i < TimestampSize; i++) {
      if (a.b_[i] != b.b_[i]) return a.b_[i] <=> b.b_[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const Timestamp& a, const Timestamp& b) = default;
  bool After(const Timestamp& o) const { return *this > o; }

  // The instant it stands for, as a date and time for log lines.
  std::string String() const;

 private:
  std::array<uint8_t, TimestampSize> b_;
};

// The current wall-clock time as a timestamp.
Timestamp Now(Clock& clock = DefaultClock());

}  // namespace hollin::tai64n
