/*
 * Converts relay packets between bytes and structs, with multi-byte integers big-endian and no
 * state kept between calls. For an incoming packet, ReadGeneve gives the payload's offset, Open
 * undoes the disco envelope and ReadBind parses a handshake body. For an outgoing one, BindMessage
 * builds the plaintext and Seal wraps it; PutGeneve appends to the caller's buffer, so it runs
 * before the payload is added. The Get functions check no lengths: callers do that first.
 */
#include "support/peerrelay/wire.h"

#include <algorithm>

namespace hollin::testsupport::peerrelay::wire {

std::optional<Geneve> ReadGeneve(std::span<const uint8_t> b) {
  if (b.size() < kGeneveLen || (b[0] >> 6) != 0) return std::nullopt;
  Geneve g;
  // The low six bits count 4-byte words of options: a first byte of 0x02 gives 8 + 2 * 4 = 16.
  g.len = kGeneveLen + size_t(b[0] & 0x3F) * 4;
  if (b.size() < g.len) return std::nullopt;
  // Options are this hop's business; knowing none, a packet that says it needs one understood
  // cannot be handled.
  if ((b[1] & 0x40) != 0) return std::nullopt;
  // optLen is at least 4, so every pass advances, and the two size checks keep off from passing
  // g.len, which keeps the reads inside b.
  for (size_t off = kGeneveLen; off < g.len;) {
    if (g.len - off < 4) return std::nullopt;
    const size_t optLen = 4 + size_t(b[off + 3] & 0x1F) * 4;
    if (g.len - off < optLen || (b[off + 2] & 0x80) != 0) return std::nullopt;
    off += optLen;
  }
  g.control = (b[1] & 0x80) != 0;
  g.proto = uint16_t(b[2] << 8 | b[3]);
  // The VNI has 24 bits: bytes 01 02 03 give 0x010203, or 66051. The last header byte is reserved
  // and not read.
  g.vni = uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | uint32_t(b[6]);
  return g;
}

void PutGeneve(std::vector<uint8_t>& out, bool control, uint16_t proto, uint32_t vni) {
  const uint8_t h[kGeneveLen] = {0,
                                 uint8_t(control ? 0x80 : 0),
                                 uint8_t(proto >> 8),
                                 uint8_t(proto),
                                 uint8_t(vni >> 16),
                                 uint8_t(vni >> 8),
                                 uint8_t(vni),
                                 0};
  out.insert(out.end(), h, h + kGeneveLen);
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t Get32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
uint64_t Get64(std::span<const uint8_t> b) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return uint64_t(Get32(b)) << 32 | Get32(b.subspan(4));
}
void PutKey(std::vector<uint8_t>& b, const key::DiscoPublic& k) {
  b.insert(b.end(), k.Raw32().begin(), k.Raw32().end());
}
key::DiscoPublic GetKey(std::span<const uint8_t> b) {
  std::array<uint8_t, kKeyLen> k;
  std::copy_n(b.begin(), kKeyLen, k.begin());
  return key::DiscoPublicFromRaw32(k);
}
void PutAddrPort(std::vector<uint8_t>& b, const netip::AddrPort& ap) {
  const auto a = ap.Addr().As16();
  b.insert(b.end(), a.begin(), a.end());
  b.push_back(uint8_t(ap.Port() >> 8));
  b.push_back(uint8_t(ap.Port()));
}
netip::AddrPort GetAddrPort(std::span<const uint8_t> b) {
  std::array<uint8_t, 16> a;
  std::copy_n(b.begin(), 16, a.begin());
  return netip::AddrPortFrom(netip::AddrFrom16(a).Unmap(), uint16_t(b[16] << 8 | b[17]));
}

std::optional<BindCommon> ReadBind(std::span<const uint8_t> body) {
  // The fields take 4 + 4 + 32 + 32 = 72 bytes; anything after them is ignored.
  if (body.size() < kBindBody) return std::nullopt;
  BindCommon c;
  c.vni = Get32(body.subspan(0, 4));
  c.generation = Get32(body.subspan(4, 4));
  c.remoteKey = GetKey(body.subspan(8, kKeyLen));
  std::copy_n(body.begin() + 40, 32, c.challenge.begin());
  return c;
}

std::vector<uint8_t> BindMessage(uint8_t type, const BindCommon& c) {
  // ReadBind expects its input without these two bytes.
  std::vector<uint8_t> b = {type, 0};
  Put32(b, c.vni);
  Put32(b, c.generation);
  PutKey(b, c.remoteKey);
  b.insert(b.end(), c.challenge.begin(), c.challenge.end());
  return b;
}

std::optional<std::vector<uint8_t>> Seal(const key::DiscoPrivate& self, const key::DiscoPublic& to,
                                         std::span<const uint8_t> plain) {
  auto shared = self.Shared(to);
  if (!shared.ok()) return std::nullopt;
  auto box = shared->Seal(plain);
  if (!box.ok()) return std::nullopt;
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  // The key goes outside the box because Open needs it to derive the shared key.
  PutKey(out, self.Public());
  out.insert(out.end(), box->begin(), box->end());
  return out;
}

std::optional<std::pair<key::DiscoPublic, std::vector<uint8_t>>> Open(
    const key::DiscoPrivate& self, std::span<const uint8_t> pkt) {
  // The size test comes first because std::equal reads six bytes of pkt.
  if (pkt.size() < kMagic.size() + kKeyLen ||
      !std::equal(kMagic.begin(), kMagic.end(), pkt.begin())) {
    return std::nullopt;
  }
  // This key is only a claim until the box opens with it.
  const key::DiscoPublic sender = GetKey(pkt.subspan(kMagic.size(), kKeyLen));
  auto shared = self.Shared(sender);
  if (!shared.ok()) return std::nullopt;
  auto plain = shared->Open(pkt.subspan(kMagic.size() + kKeyLen));
  if (!plain) return std::nullopt;
  return std::make_pair(sender, std::vector<uint8_t>(plain->begin(), plain->end()));
}

}  // namespace hollin::testsupport::peerrelay::wire
