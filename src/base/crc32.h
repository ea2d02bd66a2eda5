// CRC-32 with the IEEE 802.3 polynomial (reflected 0xEDB88320), as zlib, Ethernet, PNG and the
// STUN fingerprint use it.
#pragma once

#include <cstdint>
#include <span>

namespace hollin {

// The CRC of data continued from crc, the CRC of the bytes before it (0 for none), so
// CRC32(b, CRC32(a)) is the CRC of a followed by b.
uint32_t CRC32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace hollin
