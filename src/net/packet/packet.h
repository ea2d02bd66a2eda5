// Decoding of the IP packets that cross the engine. A Parsed is a view of the caller's bytes plus
// a few offsets: decoding reads fixed offsets and never copies or allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <optional>

#include "base/netip/netip.h"
#include "net/packet/cvmp.h"
#include "net/packet/header.h"
#include "types/ipproto/ipproto.h"

namespace hollin::packet {

// The raw flags byte of a TCP header.
using TCPFlag = uint8_t;
inline constexpr TCPFlag TCPFin = 0x01;
inline constexpr TCPFlag TCPSyn = 0x02;
inline constexpr TCPFlag TCPRst = 0x04;
inline constexpr TCPFlag TCPPsh = 0x08;
inline constexpr TCPFlag TCPAck = 0x10;
inline constexpr TCPFlag TCPUrg = 0x20;
inline constexpr TCPFlag TCPECE = 0x40;
inline constexpr TCPFlag TCPCWR = 0x80;
inline constexpr TCPFlag TCPSynAck = TCPSyn | TCPAck;

// What the TUN wrapper's address mapping did to a packet, for packet capture.
struct CaptureMeta {
  bool DidSNAT = false;
  netip::AddrPort OriginalSrc;
  bool DidDNAT = false;
  netip::AddrPort OriginalDst;
};

class Parsed {
 public:
  // Decodes b in place; b must stay unchanged (except through the rewrites) while the record is
  // in use. Failure shows as IPVersion 0, IPProto 0 or IPProto Fragment. Every field the packet
  // does not set is cleared, so a pooled record never shows a previous packet's values.
  void Decode(std::span<uint8_t> b);

  // "TCP{100.64.0.1:999 > 100.64.0.2:22}", "Unknown{???}" when not IP.
  std::string String() const;

  std::span<uint8_t> Buffer() const { return b_; }
  // From the transport header to the end of the buffer.
  std::span<uint8_t> Transport() const;
  // The transport payload up to the stated IP length; bytes beyond that length never count.
  std::span<uint8_t> Payload() const;
  // Offset of the transport header.
  size_t TransportOffset() const { return subofs_; }
  // Total length the IP header states.
  size_t StatedLength() const { return length_; }

  bool IsTCPSyn() const { return (TCPFlags & TCPSynAck) == TCPSyn; }
  bool IsEchoRequest() const;
  bool IsEchoResponse() const;
  // An ICMP error message (unreachable, time exceeded, parameter problem; v6 also too big).
  bool IsError() const;
  // The echo identifier and sequence of the node's own echo packets, little-endian; 0 when
  // absent.
  uint32_t EchoIDSeq() const;

  // The packet's headers as records; asking a record of the other family is a programming
  // error. The ICMP forms read type and code at the transport offset: ask them after
  // IsEchoRequest.
  packet::IP4Header IP4Header() const;
  packet::IP6Header IP6Header() const;
  packet::ICMP4Header ICMP4Header() const;
  packet::ICMP6Header ICMP6Header() const;

  // CVMP readers over Payload; callers ask them of protocol-99 packets.
  std::optional<CorvaneRejectedHeader> AsCorvaneRejectedHeader() const;
  std::optional<CVMPPing> AsCVMPPing() const;
  std::optional<CVMPPongReply> AsCVMPPong() const;
  std::optional<CVMPDiscoKeyAdvertisement> AsCVMPDiscoAdvertisement() const;

  uint8_t IPVersion = 0;
  ipproto::Proto IPProto;
  netip::AddrPort Src;
  netip::AddrPort Dst;
  TCPFlag TCPFlags = 0;
  packet::CaptureMeta CaptureMeta;

 private:
  void decode4();
  void decode6();
  // Sets Src and Dst once, with ports where the protocol has them: reading back a just-written
  // Src to add its port stalls store forwarding.
  void decodeTransport(netip::Addr src, netip::Addr dst, bool moreFragments);
  void decodeProto(const uint8_t* t, size_t s, bool v4, bool moreFragments, uint16_t& sport,
                   uint16_t& dport);
  bool isICMP(uint8_t v4type0, uint8_t v6type0) const;

  std::span<uint8_t> b_;
  size_t subofs_ = 0;
  size_t dataofs_ = 0;
  size_t length_ = 0;
};

// A hex dump of b, 16 bytes a line: offset, hex with a gap after 8 bytes, printable text.
std::string Hexdump(std::span<const uint8_t> b);

}  // namespace hollin::packet
