/*
 * Writes and reads CVMP messages. The Marshal methods put an IP header first and the message after
 * it, ports in big-endian order; the key advertisement gets its buffer from Generate, while the
 * reject notice and the pong fill one the caller provides with at least Len bytes. The methods of
 * Parsed go the other way: they check the payload length before looking at the type byte and
 * return nullopt for a message that does not match.
 */
#include "net/packet/cvmp.h"

#include <algorithm>
#include <cstdio>

#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"

namespace hollin::packet {

std::string String(CorvaneRejectReason r) {
  switch (r) {
    case CorvaneRejectReason::ACL: return "acl";
    case CorvaneRejectReason::Shields: return "shields";
    case CorvaneRejectReason::IPForwardingUnavailable: return "host-ip-forwarding-unavailable";
    case CorvaneRejectReason::HostFirewall: return "host-firewall";
    case CorvaneRejectReason::AppConnectorTransitIPUnknown:
      return "app-connector-transit-ip-unknown";
    default: break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", unsigned(r));
  return buf;
}

size_t CorvaneRejectedHeader::Len() const {
  // The message takes 7 bytes: type, protocol, reason and two 16-bit ports. With a 20-byte IPv4
  // header that makes 27, with a 40-byte IPv6 header 47; the optional flag byte raises them to 28
  // and 48.
  size_t n = IPSrc.Is4() ? 27 : IPSrc.Is6() ? 47 : 7;
  return n + (MaybeBroken ? 1 : 0);
}

Error CorvaneRejectedHeader::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < Len()) return detail::ErrBufferTooSmall();
  if (buf.size() > 65535) return detail::ErrPacketTooLarge();
  size_t at;
  if (Src.Addr().Is4()) {
    IP4Header ip;
    ip.IPProto = ipproto::CVMP;
    ip.Src = IPSrc;
    ip.Dst = IPDst;
    if (Error e = ip.Marshal(buf)) return e;
    at = 20;
  } else if (!Src.Addr().IsValid()) {
    // Allocated once and never freed, so the reference stays valid even during static destruction
    // at exit.
    static const Error& bogus = *new Error(NewError("bogus src IP"));
    return bogus;
  } else {
    IP6Header ip;
    ip.IPProto = ipproto::CVMP;
    ip.Src = IPSrc;
    ip.Dst = IPDst;
    if (Error e = ip.Marshal(buf)) return e;
    at = 40;
  }
  // Len goes by the family of IPSrc, but the header written above by that of Src, so the room is
  // checked again against the actual offset.
  if (buf.size() < at + 7 + (MaybeBroken ? 1 : 0)) return detail::ErrBufferTooSmall();
  uint8_t* p = buf.data() + at;
  p[0] = uint8_t(CVMPType::Reject);
  p[1] = uint8_t(Proto);
  p[2] = uint8_t(Reason);
  // Port 999 is stored as the bytes 03 E7.
  checksum::Store16(p + 3, Src.Port());
  checksum::Store16(p + 5, Dst.Port());
  if (MaybeBroken) p[7] = 1;
  return {};
}

std::string CorvaneRejectedHeader::String() const {
  std::string s = "CVMP-reject-flow{";
  s += Proto.String();
  s += ' ';
  Src.AppendTo(s);
  s += " > ";
  Dst.AppendTo(s);
  s += "}: ";
  s += packet::String(Reason);
  return s;
}

// 11 is the type byte, 8 data bytes and the 16-bit port. Without an IPHeader only these count, and
// Marshal then fails whatever the buffer size.
size_t CVMPPongReply::Len() const { return (IPHeader ? IPHeader->Len() : 0) + 11; }

Error CVMPPongReply::Marshal(std::span<uint8_t> buf) const {
  if (buf.size() < Len()) return detail::ErrBufferTooSmall();
  if (!IPHeader) {
    static const Error& none = *new Error(NewError("pong without an IP header"));
    return none;
  }
  // IPHeader is written as the caller set it up, so its protocol must already be CVMP for
  // AsCVMPPong to accept the packet.
  if (Error e = IPHeader->Marshal(buf)) return e;
  uint8_t* p = buf.data() + IPHeader->Len();
  p[0] = uint8_t(CVMPType::Pong);
  std::copy(Data.begin(), Data.end(), p + 1);
  checksum::Store16(p + 9, PeerAPIPort);
  return {};
}

Result<Bytes> CVMPDiscoKeyAdvertisement::Marshal() const {
  uint8_t msg[33];
  msg[0] = uint8_t(CVMPType::DiscoKeyAdvertisement);
  const auto& k = Key.Raw32();
  std::copy(k.begin(), k.end(), msg + 1);
  // An IPv4 Src with a Dst of another family comes back as the header's wrong-family error through
  // Generate.
  if (Src.Is4()) {
    IP4Header ip;
    ip.IPProto = ipproto::CVMP;
    ip.Src = Src;
    ip.Dst = Dst;
    return Generate(ip, msg);
  }
  IP6Header ip;
  ip.IPProto = ipproto::CVMP;
  ip.Src = Src;
  ip.Dst = Dst;
  return Generate(ip, msg);
}

std::optional<CorvaneRejectedHeader> Parsed::AsCorvaneRejectedHeader() const {
  auto p = Payload();
  if (p.size() < 7 || p[0] != uint8_t(CVMPType::Reject)) return std::nullopt;
  CorvaneRejectedHeader h;
  h.IPSrc = Src.Addr();
  h.IPDst = Dst.Addr();
  // The notice travels against the refused flow, so the packet's destination is the flow's source
  // and the other way round. The ports are already stored in the flow's direction and are not
  // swapped.
  h.Src = netip::AddrPortFrom(Dst.Addr(), checksum::Load16(&p[3]));
  h.Dst = netip::AddrPortFrom(Src.Addr(), checksum::Load16(&p[5]));
  h.Proto = ipproto::Proto(p[1]);
  h.Reason = CorvaneRejectReason(p[2]);
  // A 7-byte message has no flag byte and reads as false; in a longer one only bit 0 counts.
  h.MaybeBroken = p.size() >= 8 && (p[7] & 1) != 0;
  return h;
}

std::optional<CVMPPing> Parsed::AsCVMPPing() const {
  if (IPProto != ipproto::CVMP) return std::nullopt;
  auto p = Payload();
  if (p.size() < 9 || p[0] != uint8_t(CVMPType::Ping)) return std::nullopt;
  CVMPPing ping;
  std::copy(p.begin() + 1, p.begin() + 9, ping.Data.begin());
  return ping;
}

std::optional<CVMPPongReply> Parsed::AsCVMPPong() const {
  if (IPProto != ipproto::CVMP) return std::nullopt;
  auto p = Payload();
  if (p.size() < 9 || p[0] != uint8_t(CVMPType::Pong)) return std::nullopt;
  CVMPPongReply pong;
  std::copy(p.begin() + 1, p.begin() + 9, pong.Data.begin());
  // A pong of 9 or 10 bytes is still accepted and leaves the port at 0.
  if (p.size() >= 11) pong.PeerAPIPort = checksum::Load16(&p[9]);
  return pong;
}

std::optional<CVMPDiscoKeyAdvertisement> Parsed::AsCVMPDiscoAdvertisement() const {
  if (IPProto != ipproto::CVMP) return std::nullopt;
  auto p = Payload();
  // One type byte and a 32-byte key; bytes after them are ignored.
  if (p.size() < 33 || p[0] != uint8_t(CVMPType::DiscoKeyAdvertisement)) return std::nullopt;
  CVMPDiscoKeyAdvertisement a;
  a.Src = Src.Addr();
  a.Dst = Dst.Addr();
  a.Key = key::DiscoPublicFromRaw32(p.subspan(1, 32));
  return a;
}

}  // namespace hollin::packet
