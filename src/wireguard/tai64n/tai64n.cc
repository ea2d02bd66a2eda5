#include "wireguard/tai64n/tai64n.h"

namespace hollin::tai64n {
namespace {

constexpr uint64_t Base = (uint64_t(1) << 62) + 10;  // TAI64 label of the Unix epoch
constexpr uint32_t Whitener = (1u << 24) - 1;

}  // namespace

Timestamp Timestamp::Stamp(const Time& t) {
  std::array<uint8_t, TimestampSize> b;
  const uint64_t secs = Base + uint64_t(t.Unix());
  const uint32_t nano = uint32_t(t.Nanosecond()) & ~Whitener;
  for (int i = 0; i < 8; i++) b[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) b[8 + i] = uint8_t(nano >> (24 - 8 * i));
  return Timestamp(b);
}

std::string Timestamp::String() const {
  uint64_t secs = 0;
  uint32_t nano = 0;
  for (int i = 0; i < 8; i++) secs = secs << 8 | b_[i];
  for (int i = 8; i < 12; i++) nano = nano << 8 | b_[i];
  return Time::Unix(int64_t(secs - Base), int64_t(nano)).String();
}

Timestamp Now(Clock& clock) { return Timestamp::Stamp(clock.Now()); }

}  // namespace hollin::tai64n
