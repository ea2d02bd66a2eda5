// Headers of the few packets the node writes itself, and Generate, which builds a packet from a
// header and a payload with valid checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/strconv.h"
#include "types/ipproto/ipproto.h"

namespace hollin::packet {

// A header that writes itself into the front of a buffer holding the whole packet.
class Header {
 public:
  virtual ~Header() = default;
  virtual size_t Len() const = 0;
  virtual Error Marshal(std::span<uint8_t> buf) const = 0;
};

// A header whose checksum covers the payload too, written once the payload is in place.
class HeaderChecksummer {
 public:
  virtual ~HeaderChecksummer() = default;
  virtual void WriteChecksum(std::span<uint8_t> buf) const = 0;
};

enum class ICMP4Type : uint8_t {
  EchoReply = 0,
  Unreachable = 3,
  EchoRequest = 8,
  TimeExceeded = 11,
  ParamProblem = 12,
};
enum class ICMP4Code : uint8_t { None = 0 };
enum class ICMP6Type : uint8_t {
  Unreachable = 1,
  PacketTooBig = 2,
  TimeExceeded = 3,
  ParamProblem = 4,
  EchoRequest = 128,
  EchoReply = 129,
};
enum class ICMP6Code : uint8_t { None = 0 };

std::string_view String(ICMP4Type t);
std::string_view String(ICMP6Type t);

struct IP4Header : Header {
  ipproto::Proto IPProto;
  uint16_t IPID = 0;
  netip::Addr Src;
  netip::Addr Dst;

  size_t Len() const override { return 20; }
  Error Marshal(std::span<uint8_t> buf) const override;
  // Swaps the addresses and complements the ID, for an answer to this packet.
  void ToResponse();
};

struct IP6Header : Header {
  ipproto::Proto IPProto;
  // The low 20 bits are the flow label.
  uint32_t IPID = 0;
  netip::Addr Src;
  netip::Addr Dst;

  size_t Len() const override { return 40; }
  Error Marshal(std::span<uint8_t> buf) const override;
  void ToResponse();
};

struct ICMP4Header : IP4Header {
  ICMP4Type Type = ICMP4Type::EchoReply;
  ICMP4Code Code = ICMP4Code::None;

  size_t Len() const override { return 24; }
  Error Marshal(std::span<uint8_t> buf) const override;
  // Turns an echo request's header into its reply's.
  void ToResponse();
};

struct ICMP6Header : IP6Header, HeaderChecksummer {
  ICMP6Type Type = ICMP6Type::EchoReply;
  ICMP6Code Code = ICMP6Code::None;

  size_t Len() const override { return 44; }
  Error Marshal(std::span<uint8_t> buf) const override;
  void WriteChecksum(std::span<uint8_t> buf) const override;
  void ToResponse();
};

// The header followed by the payload, checksums written. A header that fails to marshal yields
// its error and no packet.
Result<Bytes> Generate(const Header& h, std::span<const uint8_t> payload);

// 4 random bytes (an echo identifier and sequence number) followed by payload, and those bytes
// as the little-endian number EchoIDSeq reads back from the reply.
std::pair<Bytes, uint32_t> ICMPEchoPayload(std::span<const uint8_t> payload = {});

namespace detail {
Error ErrBufferTooSmall();
Error ErrPacketTooLarge();
}  // namespace detail

}  // namespace hollin::packet
