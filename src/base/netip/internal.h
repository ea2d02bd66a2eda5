// Internal to the package: the zone table and raw access to an Addr's fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/netip/netip.h"

namespace hollin::netip::detail {

// Zones are names of network interfaces: IF_NAMESIZE - 1 bytes at most in parsed text.
inline constexpr size_t kMaxZoneLen = 15;
// Distinct zones the process keeps, and how many of them parsed text may add.
inline constexpr uint32_t kMaxZones = 4096;
inline constexpr uint32_t kMaxParsedZones = 2048;

// The Addr::z_ value of an interned zone (always > kZ6), or 0 when the table is full.
uint32_t InternZone(std::string_view zone);
// The same for zones from parsed text, which stop at kMaxParsedZones.
uint32_t InternParsedZone(std::string_view zone);

// Big-endian 64-bit loads and stores: address bytes move as two words, not sixteen bytes.
inline uint64_t LoadBE64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline void StoreBE64(void* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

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
