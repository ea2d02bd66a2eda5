/*
 * Turns the stack's segmentation request into the device's options and cuts the packet
 * accordingly. The address mapping runs first, between two checksum inversions; only then does the
 * conversion read the TCP header for its length, and tun::GSOSplit makes the segments.
 */
#include "net/cvtun/gso.h"

#include "base/fmt.h"

namespace hollin::cvtun {
namespace {

constexpr size_t kGSOTCPHeaderMin = 20;

const char* StackGSOTypeName(StackGSOType t) {
  switch (t) {
    case StackGSOType::None:
      return "none";
    case StackGSOType::TCPv4:
      return "TCPv4";
    case StackGSOType::TCPv6:
      return "TCPv6";
    case StackGSOType::Other:
      break;
  }
  return "other";
}

}  // namespace

Result<tun::GSOOptions> StackGSOToTunGSO(std::span<const uint8_t> pkt, const StackGSO& gso) {
  tun::GSOOptions o;
  o.CsumStart = gso.L3HdrLen;
  o.CsumOffset = gso.CsumOffset;
  o.NeedsCsum = gso.NeedsCsum;
  switch (gso.Type) {
    case StackGSOType::None:
      o.GSOSize = gso.MSS;
      return o;
    case StackGSOType::TCPv4:
      o.GSOType = tun::GSOType::TCPv4;
      break;
    case StackGSOType::TCPv6:
      o.GSOType = tun::GSOType::TCPv6;
      break;
    default:
      return Errorf("unsupported stack GSO type %d (%s)", int(gso.Type), StackGSOTypeName(gso.Type));
  }
  if (pkt.size() < size_t(gso.L3HdrLen) + kGSOTCPHeaderMin) {
    return Errorf("TCP GSO packet too short: %d bytes after a %d-byte network header", pkt.size(),
                  gso.L3HdrLen);
  }
  // The high four bits of TCP byte 12 give the header length in 32-bit words: after a 20-byte
  // network header, a value of 8 gives 20 + 4 * 8 = 52.
  o.HdrLen = uint16_t(gso.L3HdrLen + 4 * (pkt[gso.L3HdrLen + 12] >> 4));
  // Without an MSS there is no size to cut by, so only a bare header passes, and it leaves with no
  // segmentation type.
  if (gso.MSS == 0) {
    if (pkt.size() != o.HdrLen) {
      return Errorf("TCP GSO with zero MSS and a %d-byte payload",
                    pkt.size() > o.HdrLen ? pkt.size() - o.HdrLen : 0);
    }
    o.GSOType = tun::GSOType::None;
    return o;
  }
  o.GSOSize = gso.MSS;
  return o;
}

void InvertGSOChecksum(std::span<uint8_t> pkt, const StackGSO& gso) {
  if (!gso.NeedsCsum) return;
  const size_t at = size_t(gso.L3HdrLen) + gso.CsumOffset;
  // Both bytes of the field must lie inside the packet; otherwise nothing is touched.
  if (at + 2 > pkt.size()) return;
  pkt[at] = uint8_t(~pkt[at]);
  pkt[at + 1] = uint8_t(~pkt[at + 1]);
}

tun::Batch SplitStackPacket(std::span<uint8_t> pkt, const StackGSO& gso,
                            const AddrMapFunc& mapAddrs, std::span<uint8_t> slab,
                            std::span<tun::ReadPacket> packets, int spacing) {
  if (mapAddrs) {
    packet::Parsed p;
    p.Decode(pkt);
    InvertGSOChecksum(pkt, gso);
    mapAddrs(p);
    InvertGSOChecksum(pkt, gso);
  }
  Result<tun::GSOOptions> o = StackGSOToTunGSO(pkt, gso);
  if (!o.ok()) return {0, o.err()};
  return tun::GSOSplit(pkt, *o, slab, packets, spacing);
}

}  // namespace hollin::cvtun
