// The fixed 8-byte Geneve header (RFC 8926, no options) in front of datagrams on peer-relay
// paths.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace hollin::packet {

inline constexpr uint16_t GeneveProtocolDisco = 0x7A11;
inline constexpr uint16_t GeneveProtocolWireGuard = 0x7A12;
inline constexpr size_t GeneveFixedHeaderLength = 8;

// A 24-bit virtual network identifier that keeps "unset" apart from 0: the top byte marks it set.
class VirtualNetworkID {
 public:
  void Set(uint32_t v) { v_ = 0xFF000000u | (v & 0x00FFFFFFu); }
  uint32_t Get() const { return v_ & 0x00FFFFFFu; }
  bool IsSet() const { return (v_ & 0xFF000000u) != 0; }
  friend bool operator==(VirtualNetworkID, VirtualNetworkID) = default;

 private:
  uint32_t v_ = 0;
};

struct GeneveHeader {
  uint8_t Version = 0;  // 0..3 on the wire
  uint16_t Protocol = 0;
  VirtualNetworkID VNI;
  bool Control = false;

  // Writes the first 8 bytes of b and leaves the rest alone.
  Error Encode(std::span<uint8_t> b) const;
  // Reads the first 8 bytes; options, reserved bits and byte 7 are not checked.
  Error Decode(std::span<const uint8_t> b);
  friend bool operator==(const GeneveHeader&, const GeneveHeader&) = default;
};

// The platform's short-buffer error.
Error ErrShortBuffer();

}  // namespace hollin::packet
