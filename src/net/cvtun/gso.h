// Segmentation offload of the user-space stack's packets: converting the stack's options for one
// packet buffer into the WireGuard device's, and cutting such a buffer into wire-sized segments
// after the address mapping, with its partial checksum kept intact across the rewrite.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"
#include "net/packet/packet.h"
#include "wireguard/tun/offload.h"
#include "wireguard/tun/tun.h"

namespace hollin::cvtun {

// The kinds of segmentation a stack packet buffer may ask for. Other covers whatever else a
// stack reports; the device cannot cut it.
enum class StackGSOType : uint8_t { None = 0, TCPv4 = 1, TCPv6 = 2, Other = 3 };

// What the user-space stack says about one packet buffer.
struct StackGSO {
  StackGSOType Type = StackGSOType::None;
  // The transport checksum field holds only the pseudo-header sum; the split completes it.
  bool NeedsCsum = false;
  uint16_t CsumOffset = 0;  // from the start of the transport header
  uint16_t MSS = 0;         // payload bytes per segment
  uint16_t L3HdrLen = 0;    // the network header's length
  uint32_t MaxSize = 0;     // not used by the conversion
};

// The device's segmentation options for pkt; pkt's TCP header gives the header length.
Result<tun::GSOOptions> StackGSOToTunGSO(std::span<const uint8_t> pkt, const StackGSO& gso);

// Complements the transport checksum field of a packet whose checksum is only partial, when the
// field lies inside it: an incremental address rewrite assumes a finished checksum, and a
// partial sum complemented before and after the rewrite comes out as the partial sum of the new
// addresses.
void InvertGSOChecksum(std::span<uint8_t> pkt, const StackGSO& gso);

// Rewrites the addresses of a decoded packet in place (the wrapper's source or destination
// mapping).
using AddrMapFunc = std::function<void(packet::Parsed& p)>;

// The split of one stack packet buffer on its way to the device: decodes pkt, runs mapAddrs on
// it (when set) with the partial checksum protected, converts the options and cuts the packet
// into slab, one record per segment, spacing free bytes before each segment and after the last.
// pkt may lie in slab where the first segment goes. A conversion failure yields no segment;
// ErrTooManySegments may come with the segments that fitted.
tun::Batch SplitStackPacket(std::span<uint8_t> pkt, const StackGSO& gso,
                            const AddrMapFunc& mapAddrs, std::span<uint8_t> slab,
                            std::span<tun::ReadPacket> packets, int spacing);

}  // namespace hollin::cvtun
