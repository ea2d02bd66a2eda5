#include "net/packet/packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/error.h"

namespace hollin::packet {

namespace {

inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline netip::Addr Addr4(const uint8_t* p) { return netip::AddrFrom4({p[0], p[1], p[2], p[3]}); }

inline netip::Addr Addr16(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, 16);
  return netip::AddrFrom16(a);
}

}  // namespace

void Parsed::Decode(std::span<uint8_t> b) {
  b_ = b;
  subofs_ = dataofs_ = length_ = 0;
  IPVersion = 0;
  IPProto = ipproto::Unknown;
  Src = netip::AddrPort();
  Dst = netip::AddrPort();
  TCPFlags = 0;
  CaptureMeta = {};
  if (b.empty()) return;
  switch (b[0] >> 4) {
    case 4:
      decode4();
      break;
    case 6:
      decode6();
      break;
    default:
      break;
  }
}

void Parsed::decode4() {
  const uint8_t* p = b_.data();
  const size_t n = b_.size();
  if (n < 20) return;
  IPVersion = 4;
  IPProto = ipproto::Proto(p[9]);
  length_ = BE16(p + 2);
  if (n < length_) {
    IPProto = ipproto::Unknown;
    return;
  }
  const netip::Addr src = Addr4(p + 12), dst = Addr4(p + 16);
  const size_t h = size_t(p[0] & 0x0f) * 4;
  // An IHL below 5 would make header bytes read as ports and flags.
  if (h < 20 || length_ < h) {
    IPProto = ipproto::Unknown;
    Src = netip::AddrPortFrom(src, 0);
    Dst = netip::AddrPortFrom(dst, 0);
    return;
  }
  subofs_ = h;
  const uint16_t frag = BE16(p + 6);
  const uint16_t offset = frag & 0x1fff;
  if (offset != 0) {
    // Offsets count 8-byte units: one below 10 starts inside the first 80 transport bytes,
    // where it could overwrite a header the first fragment was judged by.
    IPProto = offset < 10 ? ipproto::Unknown : ipproto::Fragment;
    Src = netip::AddrPortFrom(src, 0);
    Dst = netip::AddrPortFrom(dst, 0);
    return;
  }
  decodeTransport(src, dst, (frag & 0x2000) != 0);
}

void Parsed::decode6() {
  const uint8_t* p = b_.data();
  const size_t n = b_.size();
  if (n < 40) return;
  IPVersion = 6;
  IPProto = ipproto::Proto(p[6]);
  length_ = size_t(BE16(p + 4)) + 40;
  if (n < length_) {
    IPProto = ipproto::Unknown;
    return;
  }
  const netip::Addr src = Addr16(p + 8), dst = Addr16(p + 24);
  subofs_ = 40;
  if (IPProto == 44) {  // one Fragment header, nothing else is walked
    uint16_t offset = 0;
    if (n < 48) {
      IPProto = ipproto::Unknown;
    } else {
      offset = BE16(p + 42) >> 3;
      subofs_ = 48;
      IPProto = offset == 0 ? ipproto::Proto(p[40])
                : offset < 10 ? ipproto::Unknown
                              : ipproto::Fragment;
    }
    if (n < 48 || offset != 0) {
      Src = netip::AddrPortFrom(src, 0);
      Dst = netip::AddrPortFrom(dst, 0);
      return;
    }
  }
  decodeTransport(src, dst, false);
}

void Parsed::decodeTransport(netip::Addr src, netip::Addr dst, bool moreFragments) {
  const uint8_t* t = b_.data() + subofs_;
  const size_t s = b_.size() - subofs_;
  const bool v4 = IPVersion == 4;
  uint16_t sport = 0, dport = 0;
  decodeProto(t, s, v4, moreFragments, sport, dport);
  Src = netip::AddrPortFrom(src, sport);
  Dst = netip::AddrPortFrom(dst, dport);
}

void Parsed::decodeProto(const uint8_t* t, size_t s, bool v4, bool moreFragments,
                         uint16_t& sport, uint16_t& dport) {
  auto ports = [&] {
    sport = BE16(t);
    dport = BE16(t + 2);
  };
  switch (uint8_t(IPProto)) {
    case ipproto::ICMPv4:
    case ipproto::ICMPv6:
      if ((IPProto == ipproto::ICMPv4) != v4) return;  // the other family's ICMP: opaque
      if (s < 4) {
        IPProto = ipproto::Unknown;
        return;
      }
      dataofs_ = subofs_ + 4;
      return;
    case ipproto::IGMP:
      if (v4 && s < 8) IPProto = ipproto::Unknown;
      return;
    case ipproto::TCP:
      if (s < 20) {
        IPProto = ipproto::Unknown;
        return;
      }
      ports();
      TCPFlags = t[13];
      dataofs_ = subofs_ + size_t(t[12] >> 4) * 4;
      return;
    case ipproto::UDP:
      if (s < 8) {
        IPProto = ipproto::Unknown;
        return;
      }
      ports();
      dataofs_ = subofs_ + 8;
      return;
    case ipproto::CVMP:
      if (moreFragments || s < 7) {
        IPProto = ipproto::Unknown;
        return;
      }
      dataofs_ = subofs_;
      return;
    case ipproto::SCTP:
      if (s < 12) {
        IPProto = ipproto::Unknown;
        return;
      }
      ports();
      return;
    case ipproto::Fragment:
      IPProto = ipproto::Unknown;
      return;
    default:
      return;
  }
}

std::span<uint8_t> Parsed::Transport() const {
  if (subofs_ > b_.size()) return {};
  return b_.subspan(subofs_);
}

std::span<uint8_t> Parsed::Payload() const {
  if (dataofs_ > length_ || length_ > b_.size()) return {};
  return b_.subspan(dataofs_, length_ - dataofs_);
}

bool Parsed::isICMP(uint8_t v4type, uint8_t v6type) const {
  if (b_.size() < subofs_ + 8) return false;
  const uint8_t type = b_[subofs_], code = b_[subofs_ + 1];
  if (IPProto == ipproto::ICMPv4) return type == v4type && code == 0;
  if (IPProto == ipproto::ICMPv6) return type == v6type && code == 0;
  return false;
}

bool Parsed::IsEchoRequest() const { return isICMP(8, 128); }
bool Parsed::IsEchoResponse() const { return isICMP(0, 129); }

bool Parsed::IsError() const {
  if (b_.size() < subofs_ + 8) return false;
  const uint8_t type = b_[subofs_];
  if (IPProto == ipproto::ICMPv4) return type == 3 || type == 11 || type == 12;
  if (IPProto == ipproto::ICMPv6) return type >= 1 && type <= 4;
  return false;
}

uint32_t Parsed::EchoIDSeq() const {
  size_t at;
  if (IPProto == ipproto::ICMPv4) {
    at = 24;
  } else if (IPProto == ipproto::ICMPv6) {
    at = 44;
  } else {
    return 0;
  }
  if (b_.size() < at + 4) return 0;
  const uint8_t* p = b_.data() + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

packet::IP4Header Parsed::IP4Header() const {
  if (IPVersion != 4) Fatal("IP4Header called on non-IPv4 Parsed");
  packet::IP4Header h;
  h.IPProto = IPProto;
  h.IPID = BE16(b_.data() + 4);
  h.Src = Src.Addr();
  h.Dst = Dst.Addr();
  return h;
}

packet::IP6Header Parsed::IP6Header() const {
  if (IPVersion != 6) Fatal("IP6Header called on non-IPv6 Parsed");
  packet::IP6Header h;
  h.IPProto = IPProto;
  const uint8_t* p = b_.data();
  h.IPID = (uint32_t(p[1] & 0x0f) << 16) | uint32_t(p[2]) << 8 | p[3];
  h.Src = Src.Addr();
  h.Dst = Dst.Addr();
  return h;
}

packet::ICMP4Header Parsed::ICMP4Header() const {
  packet::ICMP4Header h;
  static_cast<packet::IP4Header&>(h) = IP4Header();
  h.Type = ICMP4Type(b_[subofs_]);
  h.Code = ICMP4Code(b_[subofs_ + 1]);
  return h;
}

packet::ICMP6Header Parsed::ICMP6Header() const {
  packet::ICMP6Header h;
  static_cast<packet::IP6Header&>(h) = IP6Header();
  h.Type = ICMP6Type(b_[subofs_]);
  h.Code = ICMP6Code(b_[subofs_ + 1]);
  return h;
}

std::string Parsed::String() const {
  if (IPVersion != 4 && IPVersion != 6) return "Unknown{???}";
  std::string s;
  s.reserve(119);
  s += IPProto.String();
  s += '{';
  Src.AppendTo(s);
  s += " > ";
  Dst.AppendTo(s);
  s += '}';
  return s;
}

std::string Hexdump(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t o = 0; o < b.size(); o += 16) {
    if (o > 0) out += '\n';
    char off[24];
    std::snprintf(off, sizeof off, "  %04zx  ", o);
    out += off;
    const size_t n = std::min<size_t>(16, b.size() - o);
    for (size_t i = 0; i < 16; i++) {
      if (i == 8) out += ' ';
      if (i < n) {
        out += kHex[b[o + i] >> 4];
        out += kHex[b[o + i] & 0xf];
        out += ' ';
      } else {
        out += "   ";
      }
    }
    out += ' ';
    for (size_t i = 0; i < n; i++) {
      const uint8_t c = b[o + i];
      out += (c >= 0x20 && c <= 0x7f) ? char(c) : '.';
    }
  }
  return out;
}

}  // namespace hollin::packet
