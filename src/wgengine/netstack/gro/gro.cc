/*
 * Checks the checksums of inbound IP packets and merges consecutive TCP segments or UDP datagrams
 * of a flow into larger packets for a dispatcher. Enqueue copies and verifies a packet, then
 * either appends its payload to the flow's open item or stores it as a new item. items_ holds
 * packets in arrival order, while open_ holds indices of those that may still grow. Flush rewrites
 * the headers of merged items, dispatches everything and puts the object back in a mutex-guarded
 * pool. The dispatcher must be set before Enqueue, and the object belongs to one caller from
 * NewGRO until Flush.
 */
#include "wgengine/netstack/gro/gro.h"

#include <cstring>

#include "base/sync.h"
#include "net/packet/checksum/checksum.h"

namespace hollin::gro {
namespace {

using checksum::Load16;
using checksum::Store16;

constexpr uint8_t kGroTCP = 6;
constexpr uint8_t kGroUDP = 17;
constexpr size_t kGroMaxPacket = 65535;
constexpr uint8_t kGroFlagACK = 0x10;
constexpr uint8_t kGroFlagPSH = 0x08;

uint32_t GroLoad32(const uint8_t* p) { return uint32_t(Load16(p)) << 16 | Load16(p + 2); }

// Source and destination lie side by side: bytes 12 to 19 in IPv4, 8 to 39 in IPv6. GroPseudo
// splits the span in half.
std::span<const uint8_t> GroAddrs(std::span<const uint8_t> b, int version) {
  return version == 4 ? b.subspan(12, 8) : b.subspan(8, 32);
}

// The pseudo-header sum for a transport part of length len.
uint16_t GroPseudo(std::span<const uint8_t> b, int version, uint8_t proto, size_t len) {
  std::span<const uint8_t> a = GroAddrs(b, version);
  const size_t half = a.size() / 2;
  return checksum::PseudoHeaderSum(proto, a.first(half), a.subspan(half), uint32_t(len));
}

// The sum of part without the 2-byte field at off (even), seeded with initial.
uint16_t GroSumWithout(std::span<const uint8_t> part, size_t off, uint16_t initial) {
  return checksum::Sum(part.subspan(off + 2), checksum::Sum(part.first(off), initial));
}

// The field at off holds the one value a sender computing the checksum afresh stores there, so
// a segment cut from a merged packet comes out with the same bytes.
bool GroCanonical(std::span<const uint8_t> part, size_t off, uint16_t initial) {
  // Stricter than verification: one's complement arithmetic has two forms of zero, 0x0000 and
  // 0xffff, so a field can verify and still differ from what a recomputation writes.
  return Load16(part.data() + off) == checksum::Finish(GroSumWithout(part, off, initial));
}

bool GroEqual(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

Mutex& GroPoolMu() {
  static Mutex& mu = *new Mutex;
  return mu;
}
// Callers hold GroPoolMu. The vector is allocated once and never destroyed, so static destruction
// at exit cannot pull it from under a late Flush.
std::vector<GRO*>& GroPool() {
  static std::vector<GRO*>& pool = *new std::vector<GRO*>;
  return pool;
}

}  // namespace

std::optional<PacketBuffer> RXChecksumOffload(packet::Parsed& p) {
  const std::span<const uint8_t> b = p.Buffer();
  PacketBuffer out;
  size_t tOff = 0, tEnd = b.size();
  bool fragment = false;
  if (p.IPVersion == 4) {
    if (b.size() < 20) return std::nullopt;
    const size_t ihl = size_t(b[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > b.size()) return std::nullopt;
    if (!checksum::Verify(b.first(ihl))) return std::nullopt;
    out.NetworkProtocol = kNetworkIPv4;
    fragment = (b[6] & 0x20) != 0;
    tOff = ihl;
    tEnd = std::min<size_t>(Load16(&b[2]), b.size());
  } else if (p.IPVersion == 6) {
    if (b.size() < 40) return std::nullopt;
    out.NetworkProtocol = kNetworkIPv6;
    tEnd = 40 + size_t(Load16(&b[4]));
    if (p.IPProto == ipproto::TCP || p.IPProto == ipproto::UDP || p.IPProto == ipproto::ICMPv6) {
      // The decoder steps over one fragment header itself.
      tOff = p.TransportOffset();
      fragment = b[6] == 44 && b.size() >= 48 && (b[43] & 1) != 0;
    } else {
      tOff = 40;
      uint8_t nh = b[6];
      size_t off = 40;
      bool walked = false;
      // Each pass needs 8 readable bytes and advances at least 8, so the walk ends. Type 51 counts
      // its length in 4-byte units less 2, the others in 8-byte units less 1: a length byte of 4
      // gives 24 bytes for type 51, and 0 gives 8 for the rest. off may pass the end here and is
      // checked after the loop.
      for (;;) {
        if (nh == 0 || nh == 43 || nh == 60 || nh == 51) {
          if (off + 8 > b.size()) break;
          const size_t len =
              nh == 51 ? (size_t(b[off + 1]) + 2) * 4 : (size_t(b[off + 1]) + 1) * 8;
          nh = b[off];
          off += len;
          walked = true;
        } else if (nh == 44) {
          if (off + 8 > b.size()) break;
          // Only an atomic fragment leads on to its transport header.
          if ((Load16(&b[off + 2]) >> 3) != 0 || (b[off + 3] & 1) != 0) break;
          nh = b[off];
          off += 8;
          walked = true;
        } else {
          break;
        }
      }
      if (walked && (nh == kGroTCP || nh == kGroUDP)) {
        if (off > tEnd || tEnd > b.size()) return std::nullopt;
        tOff = off;
        // The changed protocol makes the transport check below apply. GroShape still refuses to
        // merge such a packet, since its first next-header byte is not TCP or UDP.
        p.IPProto = ipproto::Proto(nh);
      }
    }
  }
  // A transport checksum covers the whole datagram, so one fragment cannot be verified alone.
  if (!fragment && (p.IPProto == ipproto::TCP || p.IPProto == ipproto::UDP)) {
    // Catches an IPv6 payload length that runs past the buffer and an IPv4 total length shorter
    // than its header.
    if (tEnd > b.size() || tOff > tEnd) return std::nullopt;
    const std::span<const uint8_t> t = b.subspan(tOff, tEnd - tOff);
    const bool tcp = p.IPProto == ipproto::TCP;
    // These minimums also cover the fixed header offsets GroShape reads later.
    if (t.size() < (tcp ? 20u : 8u)) return std::nullopt;
    // IPv4 lets a UDP sender leave the checksum out.
    const bool none = !tcp && p.IPVersion == 4 && Load16(&t[6]) == 0;
    if (!none && !checksum::Verify(t, GroPseudo(b, p.IPVersion, p.IPProto, t.size()))) {
      return std::nullopt;
    }
  }
  // Bytes after the IP length are copied too, though the checksum skipped them. GroShape compares
  // that length with the buffer size, so such a packet travels alone.
  out.Data.assign(b.begin(), b.end());
  out.ChecksumValidated = true;
  return out;
}

GRO* NewGRO() {
  {
    MutexLock l(GroPoolMu());
    if (!GroPool().empty()) {
      GRO* g = GroPool().back();
      GroPool().pop_back();
      return g;
    }
  }
  return new GRO();
}

bool GRO::sameFlow(const Item& it, const packet::Parsed& p) const {
  return it.version == p.IPVersion && it.proto == p.IPProto && it.src == p.Src && it.dst == p.Dst;
}

// A flow has at most one open entry, because Enqueue closes the old one before adding another. The
// item itself stays in items_, which keeps the other indices valid.
void GRO::closeFlow(const packet::Parsed& p) {
  for (size_t i = 0; i < open_.size(); i++) {
    if (sameFlow(items_[open_[i]], p)) {
      open_.erase(open_.begin() + long(i));
      return;
    }
  }
}

namespace {

// The shape of a packet that may merge, or none: a whole unfragmented TCP data segment with
// only ACK (and PSH) set, or a UDP datagram with a checksum, with every checksum in the one form
// a split rewrites.
bool GroShape(const PacketBuffer& pb, const packet::Parsed& p, size_t& ipLen, size_t& hdrLen,
              size_t& payload) {
  const std::span<const uint8_t> b = pb.Data;
  const bool tcp = p.IPProto == ipproto::TCP;
  if (!tcp && p.IPProto != ipproto::UDP) return false;
  if (p.IPVersion == 4) {
    ipLen = size_t(b[0] & 0x0f) * 4;
    if (Load16(&b[2]) != b.size()) return false;
    if ((Load16(&b[6]) & 0x3fff) != 0) return false;  // MF or an offset
    if (!GroCanonical(b.first(ipLen), 10, 0)) return false;
  } else if (p.IPVersion == 6) {
    ipLen = 40;
    if (b[6] != (tcp ? kGroTCP : kGroUDP) || 40 + size_t(Load16(&b[4])) != b.size()) return false;
  } else {
    return false;
  }
  const std::span<const uint8_t> t = b.subspan(ipLen);
  const uint16_t pseudo = GroPseudo(b, p.IPVersion, p.IPProto, t.size());
  size_t thLen;
  if (tcp) {
    thLen = size_t(t[12] >> 4) * 4;
    if (thLen < 20 || thLen > t.size()) return false;
    if (t[13] != kGroFlagACK && t[13] != (kGroFlagACK | kGroFlagPSH)) return false;
    if (!GroCanonical(t, 16, pseudo)) return false;
  } else {
    thLen = 8;
    if (Load16(&t[4]) != t.size() || Load16(&t[6]) == 0) return false;
    if (!GroCanonical(t, 6, pseudo)) return false;
  }
  hdrLen = ipLen + thLen;
  payload = b.size() - hdrLen;
  // Packets without payload, such as bare acknowledgements, stay single, so gsoSize is never 0 for
  // an open item.
  return payload > 0;
}

}  // namespace

// Every test comes before the first change, so a false return leaves the item as it was.
bool GRO::tryMerge(Item& it, const PacketBuffer& pkt, const Item& shape) {
  const std::span<const uint8_t> a = it.pkt.Data, b = pkt.Data;
  if (shape.ipLen != it.ipLen || shape.hdrLen != it.hdrLen) return false;
  const size_t payload = b.size() - shape.hdrLen;
  // Segments are cut at gsoSize, so only the last may be shorter: after a first payload of 1000,
  // one of 400 fits and one of 1200 does not.
  if (payload > it.gsoSize || it.pkt.Data.size() + payload > kGroMaxPacket) return false;
  if (it.version == 4) {
    if (!GroEqual(a, b, 0, 2) || !GroEqual(a, b, 6, 10) || !GroEqual(a, b, 12, it.ipLen)) {
      return false;
    }
    // The cast lets the ID wrap: with firstID 65535 and one segment held, the next must carry 0.
    if (Load16(&b[4]) != uint16_t(it.firstID + it.segments)) return false;
  } else if (!GroEqual(a, b, 0, 4) || !GroEqual(a, b, 6, 40)) {
    return false;
  }
  const size_t th = it.ipLen;
  if (it.proto == ipproto::TCP) {
    // Ports, acknowledgement, data offset, window, urgent pointer and options.
    if (!GroEqual(a, b, th, th + 4) || !GroEqual(a, b, th + 8, th + 13) ||
        !GroEqual(a, b, th + 14, th + 16) || !GroEqual(a, b, th + 18, it.hdrLen)) {
      return false;
    }
    if (GroLoad32(&b[th + 4]) != it.nextSeq) return false;
  } else if (!GroEqual(a, b, th, th + 4)) {
    return false;
  }
  // The insert may reallocate the item's buffer, so span a must not be used from here on.
  it.pkt.Data.insert(it.pkt.Data.end(), b.begin() + long(shape.hdrLen), b.end());
  it.segments++;
  it.nextSeq += uint32_t(payload);
  it.lastFlags = shape.lastFlags;
  return true;
}

void GRO::Enqueue(packet::Parsed& p) {
  if (!dispatcher_) return;
  std::optional<PacketBuffer> pb = RXChecksumOffload(p);
  if (!pb) return;
  maybeEnqueued_ = true;
  Item shape;
  shape.version = p.IPVersion;
  shape.proto = p.IPProto;
  shape.src = p.Src;
  shape.dst = p.Dst;
  size_t payload = 0;
  shape.coalescable = GroShape(*pb, p, shape.ipLen, shape.hdrLen, payload);
  if (shape.coalescable && shape.proto == ipproto::TCP) {
    shape.lastFlags = pb->Data[shape.ipLen + 13];
  }
  for (size_t i = 0; shape.coalescable && i < open_.size(); i++) {
    Item& it = items_[open_[i]];
    if (!sameFlow(it, p)) continue;
    if (tryMerge(it, *pb, shape)) {
      // A short segment or a push ends the run.
      if (payload < it.gsoSize || (it.lastFlags & kGroFlagPSH) != 0) {
        open_.erase(open_.begin() + long(i));
      }
      return;
    }
    break;
  }
  // Closing the flow even for a packet that cannot merge keeps order. With data A, a bare ACK B
  // and data C, C would otherwise join A and be delivered ahead of B.
  closeFlow(p);
  if (shape.coalescable) {
    const std::span<const uint8_t> b = pb->Data;
    shape.gsoSize = uint16_t(payload);
    if (p.IPVersion == 4) shape.firstID = Load16(&b[4]);
    if (shape.proto == ipproto::TCP) shape.nextSeq = GroLoad32(&b[shape.ipLen + 4]) + uint32_t(payload);
    // The index is taken before the push_back below, so it names the slot this item is about to
    // fill.
    if ((shape.lastFlags & kGroFlagPSH) == 0) open_.push_back(items_.size());
  }
  shape.pkt = std::move(*pb);
  items_.push_back(std::move(shape));
}

// A lone packet goes out unchanged. A merged one still has its first segment's lengths and
// checksums, so they are rewritten, lengths first because the sums cover them. Three 1000-byte
// segments behind 40 header bytes leave as 3040 bytes with gsoSize 1000.
void GRO::deliver(Item& it) {
  if (it.segments > 1) {
    std::vector<uint8_t>& b = it.pkt.Data;
    const size_t tLen = b.size() - it.ipLen;
    if (it.version == 4) {
      Store16(&b[2], uint16_t(b.size()));
      Store16(&b[10], 0);
      Store16(&b[10], checksum::Checksum(std::span(b).first(it.ipLen)));
    } else {
      Store16(&b[4], uint16_t(tLen));
    }
    uint8_t* t = b.data() + it.ipLen;
    const bool tcp = it.proto == ipproto::TCP;
    const size_t field = tcp ? 16 : 6;
    if (tcp) {
      t[13] = it.lastFlags;
    } else {
      Store16(t + 4, uint16_t(tLen));
    }
    Store16(t + field, 0);
    const uint16_t pseudo = GroPseudo(b, it.version, it.proto, tLen);
    uint16_t sum = checksum::Checksum({t, tLen}, pseudo);
    if (!tcp && sum == 0) sum = 0xffff;  // 0 would say the datagram has no checksum
    Store16(t + field, sum);
    it.pkt.GSO = tun::GSOOptions{
        tcp ? (it.version == 4 ? tun::GSOType::TCPv4 : tun::GSOType::TCPv6) : tun::GSOType::UDPL4,
        uint16_t(it.hdrLen), uint16_t(it.ipLen), uint16_t(field), it.gsoSize, false};
  }
  dispatcher_(std::move(it.pkt));
}

// The state is cleared before the push, since another thread may take the object as soon as the
// lock is released. The dispatcher runs without the pool lock held.
void GRO::Flush() {
  if (dispatcher_ && maybeEnqueued_) {
    for (Item& it : items_) deliver(it);
  }
  items_.clear();
  open_.clear();
  dispatcher_ = nullptr;
  maybeEnqueued_ = false;
  MutexLock l(GroPoolMu());
  GroPool().push_back(this);
}

}  // namespace hollin::gro
