// Splitting segmentation-offloaded super-packets into wire-sized IP packets, and the
// ones'-complement checksum helpers of the TUN layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "wireguard/tun/tun.h"

namespace hollin::tun {

enum class GSOType : int {
  None = 0,
  TCPv4 = 1,
  TCPv6 = 2,
  UDPL4 = 3,
};
std::string GSOTypeString(GSOType t);

struct GSOOptions {
  tun::GSOType GSOType = tun::GSOType::None;
  uint16_t HdrLen = 0;      // IP and transport headers at the front
  uint16_t CsumStart = 0;   // the transport header's offset, which is also the IP header length
  uint16_t CsumOffset = 0;  // the transport checksum field's offset from CsumStart
  uint16_t GSOSize = 0;     // payload bytes per segment
  bool NeedsCsum = false;   // an unsplit packet's transport checksum is still to be completed
};

// Not every segment fitted in the slab or the records; the ones counted are valid.
const Error& ErrTooManySegments();

// Cuts in into segments laid out in out, spacing free bytes before each and after the last,
// rewriting lengths, IDs, sequence numbers, flags and checksums. Segments are written from the
// last to the first, so in may sit in out where the first segment goes. A count above 0 may come
// with ErrTooManySegments. Allocates nothing.
Batch GSOSplit(std::span<const uint8_t> in, const GSOOptions& options, std::span<uint8_t> out,
               std::span<ReadPacket> packets, int spacing);

// The RFC 1071 sum of b as big-endian words (an odd last byte is a high byte) plus initial,
// folded to 16 bits and not complemented.
uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial);
// The same sum over the TCP/UDP pseudo-header; addresses are 4 or 16 bytes each.
uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src,
                              std::span<const uint8_t> dst, uint16_t totalLen);

}  // namespace hollin::tun
