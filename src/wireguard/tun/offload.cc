#include "wireguard/tun/offload.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "net/packet/checksum/checksum.h"

namespace hollin::tun {
namespace {

constexpr int IPv4HeaderMin = 20;
constexpr int IPv6HeaderMin = 40;
constexpr int TCPHeaderMin = 20;
constexpr int UDPHeaderLen = 8;
constexpr uint8_t ProtoTCP = 6;
constexpr uint8_t ProtoUDP = 17;
constexpr uint8_t TCPFlagFIN = 0x01;
constexpr uint8_t TCPFlagPSH = 0x08;

using checksum::Load16;
using checksum::Store16;

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, uint16_t(v >> 16));
  Store16(p + 2, uint16_t(v));
}

Batch Fail(Error err) { return {0, std::move(err)}; }

Batch CopyOne(std::span<const uint8_t> in, const GSOOptions& o, std::span<uint8_t> out,
              std::span<ReadPacket> packets, int spacing) {
  if (out.size() - 2 * size_t(spacing) < in.size()) return Fail(ErrTooManySegments());
  uint8_t* dst = out.data() + spacing;
  std::memmove(dst, in.data(), in.size());
  packets[0] = {spacing, int64_t(in.size())};
  if (o.NeedsCsum) {
    uint8_t* field = dst + o.CsumStart + o.CsumOffset;
    const uint16_t partial = Load16(field);
    Store16(field, 0);
    Store16(field, uint16_t(~Checksum({dst + o.CsumStart, in.size() - o.CsumStart}, partial)));
  }
  return {1, {}};
}

}  // namespace

std::string GSOTypeString(GSOType t) {
  switch (t) {
    case GSOType::None:
      return "GSONone";
    case GSOType::TCPv4:
      return "GSOTCPv4";
    case GSOType::TCPv6:
      return "GSOTCPv6";
    case GSOType::UDPL4:
      return "GSOUDPL4";
  }
  return "unknown";
}

const Error& ErrTooManySegments() {
  static const Error& err = *new Error(NewError("too many segments"));
  return err;
}

uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial) {
  return checksum::Sum(b, initial);
}

uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src,
                              std::span<const uint8_t> dst, uint16_t totalLen) {
  if ((src.size() != 4 && src.size() != 16) || dst.size() != src.size()) Fatal("bad addr length");
  return checksum::PseudoHeaderSum(protocol, src, dst, totalLen);
}

Batch GSOSplit(std::span<const uint8_t> in, const GSOOptions& o, std::span<uint8_t> out,
               std::span<ReadPacket> packets, int spacing) {
  if (spacing < 0) return Fail(NewError("spacing must be nonnegative"));
  if (o.GSOType != GSOType::None && o.GSOSize == 0) {
    return Fail(Errorf("invalid GSOType (%v) with zero GSOSize", GSOTypeString(o.GSOType)));
  }
  if (packets.empty() || size_t(spacing) > out.size() / 2) return Fail(ErrTooManySegments());
  const size_t n = in.size();
  const size_t csumEnd = size_t(o.CsumStart) + o.CsumOffset + 1;
  if (n <= csumEnd) {
    return Fail(Errorf("end of checksum offset (%d) exceeds packet length (%d)", csumEnd, n));
  }
  if (n < o.HdrLen) return Fail(Errorf("length of packet (%d) < GSO HdrLen (%d)", n, o.HdrLen));
  const size_t payload = n - o.HdrLen;
  if (o.GSOType == GSOType::None || payload < o.GSOSize) return CopyOne(in, o, out, packets, spacing);
  if (o.HdrLen < o.CsumStart) {
    return Fail(Errorf("GSO HdrLen (%d) < GSO CsumStart (%d)", o.HdrLen, o.CsumStart));
  }

  const int version = in[0] >> 4;
  const bool tcp = o.GSOType == GSOType::TCPv4 || o.GSOType == GSOType::TCPv6;
  if (version == 4) {
    if (o.GSOType != GSOType::TCPv4 && o.GSOType != GSOType::UDPL4) {
      return Fail(Errorf("ip header version: %d, GSO type: %s", version, GSOTypeString(o.GSOType)));
    }
    if (n < size_t(IPv4HeaderMin)) {
      return Fail(Errorf("length of packet (%d) < minimum ipv4 header size (%d)", n, IPv4HeaderMin));
    }
  } else if (version == 6) {
    if (o.GSOType != GSOType::TCPv6 && o.GSOType != GSOType::UDPL4) {
      return Fail(Errorf("ip header version: %d, GSO type: %s", version, GSOTypeString(o.GSOType)));
    }
    if (n < size_t(IPv6HeaderMin)) {
      return Fail(Errorf("length of packet (%d) < minimum ipv6 header size (%d)", n, IPv6HeaderMin));
    }
  } else {
    return Fail(Errorf("invalid ip header version: %d", version));
  }

  const size_t segments = (payload + o.GSOSize - 1) / o.GSOSize;
  const size_t stride = size_t(spacing) + o.HdrLen + o.GSOSize;
  size_t count = segments;
  if (packets.size() < segments ||
      out.size() < size_t(spacing) * (segments + 1) + size_t(o.HdrLen) * segments + payload) {
    count = std::min({packets.size(), segments, (out.size() - size_t(spacing)) / stride});
  }

  uint32_t firstSeq = 0;
  uint8_t proto = ProtoUDP;
  if (tcp) {
    if (n < size_t(o.CsumStart) + TCPHeaderMin) {
      return Fail(Errorf("length of packet (%d) < GSO CsumStart (%d) + minimum TCP header size (%d)",
                         n, o.CsumStart, TCPHeaderMin));
    }
    firstSeq = Load32(in.data() + o.CsumStart + 4);
    proto = ProtoTCP;
  }
  if (version == 4 && o.HdrLen < IPv4HeaderMin) {
    return Fail(Errorf("IPv4 header exceeds GSO header length %d", o.HdrLen));
  }
  if (version == 6 && o.HdrLen < IPv6HeaderMin) {
    return Fail(Errorf("IPv6 header exceeds GSO header length %d", o.HdrLen));
  }
  if (tcp && o.HdrLen < o.CsumStart + TCPHeaderMin) {
    return Fail(Errorf("TCP header at offset %d exceeds GSO header length %d", o.CsumStart, o.HdrLen));
  }
  if (!tcp && o.HdrLen < o.CsumStart + UDPHeaderLen) {
    return Fail(Errorf("UDP header at offset %d exceeds GSO header length %d", o.CsumStart, o.HdrLen));
  }
  if (size_t(o.CsumStart) + o.CsumOffset + 2 > o.HdrLen) {
    return Fail(Errorf("checksum field at offset %d exceeds GSO header length %d",
                       o.CsumStart + o.CsumOffset, o.HdrLen));
  }

  // The addresses, copied first: the input may be overwritten by the time segment 0 is made.
  const size_t addrLen = version == 4 ? 4 : 16;
  const size_t addrAt = version == 4 ? 12 : 8;
  uint8_t src[16], dst[16];
  std::memcpy(src, in.data() + addrAt, addrLen);
  std::memcpy(dst, in.data() + addrAt + addrLen, addrLen);

  for (size_t i = count; i-- > 0;) {
    const size_t from = o.HdrLen + i * o.GSOSize;
    const size_t to = std::min(from + o.GSOSize, n);
    const size_t len = o.HdrLen + (to - from);
    const size_t at = size_t(spacing) + i * stride;
    uint8_t* seg = out.data() + at;
    packets[i] = {int64_t(at), int64_t(len)};
    std::memmove(seg + o.HdrLen, in.data() + from, to - from);
    std::memmove(seg, in.data(), o.HdrLen);

    if (version == 4) {
      if (i > 0) Store16(seg + 4, uint16_t(Load16(seg + 4) + i));
      Store16(seg + 10, 0);
      Store16(seg + 2, uint16_t(len));
      Store16(seg + 10, uint16_t(~Checksum({seg, o.CsumStart}, 0)));
    } else {
      Store16(seg + 4, uint16_t(len - o.CsumStart));
    }
    uint8_t* th = seg + o.CsumStart;
    if (tcp) {
      Store32(th + 4, firstSeq + uint32_t(i * o.GSOSize));
      if (i != segments - 1) th[13] &= uint8_t(~(TCPFlagFIN | TCPFlagPSH));
    } else {
      Store16(th + 4, uint16_t(len - o.CsumStart));
    }
    uint8_t* field = th + o.CsumOffset;
    Store16(field, 0);
    const uint16_t pseudo = PseudoHeaderChecksum(proto, {src, addrLen}, {dst, addrLen},
                                                 uint16_t(len - o.CsumStart));
    const uint16_t sum = uint16_t(~Checksum({th, len - o.CsumStart}, pseudo));
    // In UDP a zero checksum means "none" (and is not allowed over IPv6): send its other form.
    Store16(field, !tcp && sum == 0 ? 0xffff : sum);
  }
  if (count < segments) return {int(count), ErrTooManySegments()};
  return {int(count), {}};
}

}  // namespace hollin::tun
