// Hand-made IP packets for the glue's tests, with valid checksums unless asked otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/netip/netip.h"

namespace hollin::netstack::testing {

inline uint32_t SumWords(std::span<const uint8_t> b, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) s += uint32_t(b.back()) << 8;
  return s;
}
inline uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

enum : uint8_t { kICMP4 = 1, kTCP = 6, kUDP = 17, kICMP6 = 58 };

struct Pkt {
  Pkt(netip::AddrPort s, netip::AddrPort d, uint8_t proto = 6, uint8_t flags = 0x02, uint8_t icmp = 0)
      : src(s), dst(d), proto(proto), tcpFlags(flags), icmpType(icmp) {}
  netip::AddrPort src, dst;
  uint8_t proto = kTCP;
  uint8_t tcpFlags = 0x02;  // SYN
  uint8_t icmpType = 0;     // for ICMP: 8 / 128 echo request
  uint32_t seq = 1;
  uint32_t ack = 0;
  std::vector<uint8_t> payload;
  bool badChecksum = false;
  bool zeroUDPChecksum = false;
};

inline std::vector<uint8_t> Build(const Pkt& p) {
  const bool v6 = p.src.Addr().Is6();
  std::vector<uint8_t> t;
  if (p.proto == kTCP) {
    t.assign(20, 0);
    t[0] = uint8_t(p.src.Port() >> 8), t[1] = uint8_t(p.src.Port());
    t[2] = uint8_t(p.dst.Port() >> 8), t[3] = uint8_t(p.dst.Port());
    t[4] = uint8_t(p.seq >> 24), t[5] = uint8_t(p.seq >> 16), t[6] = uint8_t(p.seq >> 8), t[7] = uint8_t(p.seq);
    t[8] = uint8_t(p.ack >> 24), t[9] = uint8_t(p.ack >> 16), t[10] = uint8_t(p.ack >> 8), t[11] = uint8_t(p.ack);
    t[12] = 5 << 4;
    t[13] = p.tcpFlags;
    t[14] = 0xff, t[15] = 0xff;
  } else if (p.proto == kUDP) {
    t.assign(8, 0);
    t[0] = uint8_t(p.src.Port() >> 8), t[1] = uint8_t(p.src.Port());
    t[2] = uint8_t(p.dst.Port() >> 8), t[3] = uint8_t(p.dst.Port());
    size_t l = 8 + p.payload.size();
    t[4] = uint8_t(l >> 8), t[5] = uint8_t(l);
  } else {
    t.assign(8, 0);
    t[0] = p.icmpType;
    t[4] = 0x12, t[5] = 0x34, t[7] = 1;
  }
  t.insert(t.end(), p.payload.begin(), p.payload.end());
  std::vector<uint8_t> ip;
  if (v6) {
    ip.assign(40, 0);
    ip[0] = 0x60;
    ip[4] = uint8_t(t.size() >> 8), ip[5] = uint8_t(t.size());
    ip[6] = p.proto;
    ip[7] = 64;
    auto s = p.src.Addr().As16(), d = p.dst.Addr().As16();
    std::memcpy(ip.data() + 8, s.data(), 16);
    std::memcpy(ip.data() + 24, d.data(), 16);
  } else {
    ip.assign(20, 0);
    ip[0] = 0x45;
    size_t l = 20 + t.size();
    ip[2] = uint8_t(l >> 8), ip[3] = uint8_t(l);
    ip[8] = 64;
    ip[9] = p.proto;
    auto s = p.src.Addr().As4(), d = p.dst.Addr().As4();
    std::memcpy(ip.data() + 12, s.data(), 4);
    std::memcpy(ip.data() + 16, d.data(), 4);
    uint16_t c = Fold(SumWords(ip));
    ip[10] = uint8_t(c >> 8), ip[11] = uint8_t(c);
  }
  // Transport checksum: over the pseudo-header except for ICMPv4.
  uint32_t s = 0;
  if (p.proto != kICMP4) {
    s = SumWords(std::span(ip).subspan(v6 ? 8 : 12, v6 ? 32 : 8));
    s += p.proto + uint32_t(t.size());
  }
  uint16_t c = Fold(SumWords(t, s));
  if (p.proto == kUDP && c == 0) c = 0xffff;
  if (p.badChecksum) c ^= 0x5555;
  if (p.zeroUDPChecksum) c = 0;
  size_t off = p.proto == kTCP ? 16 : p.proto == kUDP ? 6 : 2;
  t[off] = uint8_t(c >> 8), t[off + 1] = uint8_t(c);
  ip.insert(ip.end(), t.begin(), t.end());
  return ip;
}

}  // namespace hollin::netstack::testing
