/*
 * Builds whole IPv4, IPv6 and ICMP packets. Generate places the payload behind the space for the
 * header, then calls Marshal, then WriteChecksum on headers that have it. That order matters: the
 * length fields come from the size of the whole buffer, and the ICMPv4 checksum written by Marshal
 * covers the payload. The ICMP headers let the IP header's Marshal write the front and add their
 * own bytes after it.
 */
#include "net/packet/header.h"

#include <algorithm>

#include "base/crypto/random.h"
#include "net/packet/checksum/checksum.h"

namespace hollin::packet {

namespace detail {
Error ErrBufferTooSmall() {
  static const Error& e = *new Error(NewError("buffer too small"));
  return e;
}
Error ErrPacketTooLarge() {
  static const Error& e = *new Error(NewError("packet too large"));
  return e;
}
}  // namespace detail

namespace {

Error ErrWrongFamily() {
  static const Error& e = *new Error(NewError("wrong address family for src/dst IP"));
  return e;
}

// buf is the whole packet, not just the header. Above 65535 the cast to IPv4's 16-bit length field
// would wrap, 65536 becoming 0.
Error CheckSize(std::span<uint8_t> buf, size_t min) {
  if (buf.size() < min) return detail::ErrBufferTooSmall();
  if (buf.size() > 65535) return detail::ErrPacketTooLarge();
  return {};
}

void Put16(uint8_t* p, uint16_t v) { checksum::Store16(p, v); }

}  // namespace

std::string_view String(ICMP4Type t) {
  switch (t) {
    case ICMP4Type::EchoReply: return "EchoReply";
    case ICMP4Type::Unreachable: return "Unreachable";
    case ICMP4Type::EchoRequest: return "EchoRequest";
    case ICMP4Type::TimeExceeded: return "TimeExceeded";
    case ICMP4Type::ParamProblem: return "ParamProblem";
  }
  return "Unknown";
}

std::string_view String(ICMP6Type t) {
  switch (t) {
    case ICMP6Type::Unreachable: return "Unreachable";
    case ICMP6Type::PacketTooBig: return "PacketTooBig";
    case ICMP6Type::TimeExceeded: return "TimeExceeded";
    case ICMP6Type::ParamProblem: return "ParamProblem";
    case ICMP6Type::EchoRequest: return "EchoRequest";
    case ICMP6Type::EchoReply: return "EchoReply";
  }
  return "Unknown";
}

Error IP4Header::Marshal(std::span<uint8_t> buf) const {
  if (Error e = CheckSize(buf, 20)) return e;
  if (!Src.Is4() || !Dst.Is4()) return ErrWrongFamily();
  uint8_t* p = buf.data();
  // Version 4 and a header length of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  p[1] = 0;
  Put16(p + 2, uint16_t(buf.size()));
  Put16(p + 4, IPID);
  Put16(p + 6, 0);
  p[8] = 64;
  p[9] = uint8_t(IPProto);
  // The sum below covers this field too, so it must be 0 until the result is stored.
  Put16(p + 10, 0);
  auto s = Src.As4(), d = Dst.As4();
  std::copy(s.begin(), s.end(), p + 12);
  std::copy(d.begin(), d.end(), p + 16);
  Put16(p + 10, checksum::Checksum(buf.first(20)));
  return {};
}

void IP4Header::ToResponse() {
  std::swap(Src, Dst);
  // 0x1234 becomes 0xEDCB; a second call restores the header.
  IPID = uint16_t(~IPID);
}

Error IP6Header::Marshal(std::span<uint8_t> buf) const {
  if (Error e = CheckSize(buf, 40)) return e;
  uint8_t* p = buf.data();
  p[0] = 0x60;
  // Only the low 20 bits of IPID go out, and the traffic class stays 0: 0x12345 gives the bytes 01
  // 23 45.
  p[1] = uint8_t((IPID >> 16) & 0x0f);
  p[2] = uint8_t(IPID >> 8);
  p[3] = uint8_t(IPID);
  // Unlike IPv4's total length, this excludes the header: a 60-byte buffer gives 20.
  Put16(p + 4, uint16_t(buf.size() - 40));
  p[6] = uint8_t(IPProto);
  p[7] = 64;
  auto s = Src.As16(), d = Dst.As16();
  std::copy(s.begin(), s.end(), p + 8);
  std::copy(d.begin(), d.end(), p + 24);
  return {};
}

void IP6Header::ToResponse() {
  std::swap(Src, Dst);
  IPID = ~IPID & 0x000fffff;
}

Error ICMP4Header::Marshal(std::span<uint8_t> buf) const {
  if (Error e = CheckSize(buf, 24)) return e;
  // Slicing to a plain IP4Header allows the protocol to be set in a const method, whatever the
  // caller left there, and makes the call below run IP4Header's Marshal.
  IP4Header ip = *this;
  ip.IPProto = ipproto::ICMPv4;
  if (Error e = ip.Marshal(buf)) return e;
  buf[20] = uint8_t(Type);
  buf[21] = uint8_t(Code);
  Put16(&buf[22], 0);
  // Over the whole packet: the IPv4 header sums to all ones and so adds nothing.
  Put16(&buf[22], checksum::Checksum(buf));
  return {};
}

// Not virtual: a call through an IP4Header reference swaps the addresses but leaves Type and Code
// alone.
void ICMP4Header::ToResponse() {
  Type = ICMP4Type::EchoReply;
  Code = ICMP4Code::None;
  IP4Header::ToResponse();
}

Error ICMP6Header::Marshal(std::span<uint8_t> buf) const {
  if (Error e = CheckSize(buf, 44)) return e;
  IP6Header ip = *this;
  ip.IPProto = ipproto::ICMPv6;
  if (Error e = ip.Marshal(buf)) return e;
  buf[40] = uint8_t(Type);
  buf[41] = uint8_t(Code);
  // Stays 0 here, so whoever calls Marshal directly must call WriteChecksum once the payload is in
  // place.
  Put16(&buf[42], 0);
  return {};
}

void ICMP6Header::WriteChecksum(std::span<uint8_t> buf) const {
  Put16(&buf[42], 0);
  auto msg = buf.subspan(40);
  // The addresses are read from the marshalled bytes at 8 and 24, so Marshal has to run first. The
  // length counts the ICMPv6 header and payload, without the 40 bytes of IPv6 header.
  uint16_t ph = checksum::PseudoHeaderSum(ipproto::ICMPv6, buf.subspan(8, 16),
                                          buf.subspan(24, 16), uint32_t(msg.size()));
  Put16(&buf[42], checksum::Checksum(msg, ph));
}

void ICMP6Header::ToResponse() {
  Type = ICMP6Type::EchoReply;
  Code = ICMP6Code::None;
  IP6Header::ToResponse();
}

Result<Bytes> Generate(const Header& h, std::span<const uint8_t> payload) {
  const size_t hl = h.Len();
  Bytes buf(hl + payload.size());
  std::copy(payload.begin(), payload.end(), buf.begin() + hl);
  if (Error e = h.Marshal(buf)) return e;
  // HeaderChecksummer is not derived from Header, so this casts across to a sibling base. It gives
  // null for headers such as ICMP4Header, which finish their checksums in Marshal.
  if (auto* c = dynamic_cast<const HeaderChecksummer*>(&h)) c->WriteChecksum(buf);
  return buf;
}

std::pair<Bytes, uint32_t> ICMPEchoPayload(std::span<const uint8_t> payload) {
  Bytes out(4 + payload.size());
  crypto::RandomBytes(std::span(out).first(4));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  // The casts come before the shifts because a byte promoted to int could reach the sign bit when
  // shifted by 24. Bytes 01 02 03 04 give 0x04030201.
  uint32_t idseq = uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 |
                   uint32_t(out[3]) << 24;
  return {std::move(out), idseq};
}

}  // namespace hollin::packet
