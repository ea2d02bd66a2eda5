// Internal to the package: the zone table and raw access to an Addr's fields.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/netip/netip.h"

namespace hollin::netip::detail {

// The Addr::z_ value of an interned zone (always > kZ6), or 0 when the table is full.
uint32_t InternZone(std::string_view zone);

struct AddrAccess {
  static constexpr uint32_t kZ0 = Addr::kZ0;
  static constexpr uint32_t kZ4 = Addr::kZ4;
  static constexpr uint32_t kZ6 = Addr::kZ6;
  static uint64_t Hi(const Addr& a) { return a.hi_; }
  static uint64_t Lo(const Addr& a) { return a.lo_; }
  static uint32_t Z(const Addr& a) { return a.z_; }
  static Addr Make(uint64_t hi, uint64_t lo, uint32_t z) { return Addr(hi, lo, z); }
};

}  // namespace hollin::netip::detail
