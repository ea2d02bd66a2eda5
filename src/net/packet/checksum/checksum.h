// The Internet checksum (RFC 1071) and its incremental update (RFC 1624), the one implementation
// every packet writer and rewriter in the node uses.
//
// A "sum" here is the folded 16-bit ones' complement sum of big-endian words, not yet
// complemented; the value stored in a header is ~sum. Sums chain: the result of one call is the
// `initial` of the next, so a pseudo-header sum can seed the sum over a transport part. Chaining
// at an odd byte boundary is only correct when the earlier part has even length.
//
// The checksum itself is inline so that the packet codec can use it without a link-time
// dependency; the address rewrites below it work on decoded packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/error.h"
#include "base/netip/netip.h"

namespace hollin::packet {
class Parsed;
}

namespace hollin::checksum {

namespace detail {

inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

inline uint64_t AddCarry(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s + (s < a);
}

// Folds a 64-bit ones' complement accumulator into 16 bits.
inline uint16_t Fold(uint64_t a) {
  a = (a & 0xffffffff) + (a >> 32);
  a = (a & 0xffffffff) + (a >> 32);
  a = (a & 0xffff) + (a >> 16);
  a = (a & 0xffff) + (a >> 16);
  return static_cast<uint16_t>(a);
}

inline bool LittleEndian() {
  const uint16_t one = 1;
  uint8_t b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// A host-order word of W's width from p, at any alignment.
template <class W>
inline W LoadHost(const uint8_t* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Sums b in host byte order (the ones' complement sum is byte-order independent up to a final
// swap, RFC 1071 section 2(B)); the result is in host order. Four carry chains, each word loaded
// on its own: a copy of the block to the stack cost a third more. A word shifted by a multiple of
// 16 bits folds to the same sum, so the tail's pieces need no placing, except an odd last byte:
// the first of its 16-bit word.
inline uint16_t SumHost(const uint8_t* p, size_t n) {
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  while (n >= 32) {
    a0 = AddCarry(a0, LoadHost<uint64_t>(p));
    a1 = AddCarry(a1, LoadHost<uint64_t>(p + 8));
    a2 = AddCarry(a2, LoadHost<uint64_t>(p + 16));
    a3 = AddCarry(a3, LoadHost<uint64_t>(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    a0 = AddCarry(a0, LoadHost<uint64_t>(p));
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    a1 = AddCarry(a1, LoadHost<uint32_t>(p));
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    a2 = AddCarry(a2, LoadHost<uint16_t>(p));
    p += 2;
    n -= 2;
  }
  if (n > 0) a3 = AddCarry(a3, LittleEndian() ? uint64_t{p[0]} : uint64_t{p[0]} << 8);
  return Fold(AddCarry(AddCarry(a0, a1), AddCarry(a2, a3)));
}

}  // namespace detail

// The folded ones' complement sum of b read as big-endian 16-bit words (an odd last byte is
// padded with zero), added to initial.
inline uint16_t Sum(std::span<const uint8_t> b, uint16_t initial = 0) {
  uint16_t s = detail::SumHost(b.data(), b.size());
  if (detail::LittleEndian()) s = detail::Swap16(s);
  return detail::Fold(uint64_t{s} + initial);
}

// Ones' complement addition of two sums.
inline uint16_t Combine(uint16_t a, uint16_t b) { return detail::Fold(uint64_t{a} + b); }

// The sum over the TCP/UDP/ICMPv6 pseudo-header: source and destination address (4 bytes each
// for IPv4, 16 for IPv6), the protocol number and the transport length (RFC 793, RFC 768,
// RFC 8200 section 8.1). IPv6's 32-bit length and the zero padding give the same sum as IPv4's
// layout, so one function serves both families.
inline uint16_t PseudoHeaderSum(uint8_t proto, std::span<const uint8_t> src,
                                std::span<const uint8_t> dst, uint32_t length) {
  uint64_t s = Sum(src, Sum(dst));
  s += proto;
  s += length >> 16;
  s += length & 0xffff;
  return detail::Fold(s);
}

// The value to store in a checksum field for a part whose sum (pseudo-header included) is sum.
inline uint16_t Finish(uint16_t sum) { return static_cast<uint16_t>(~sum); }

// The full Internet checksum of b, ready to store (the IPv4 header checksum, ICMPv4).
inline uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial = 0) {
  return Finish(Sum(b, initial));
}

// A part that carries its checksum verifies when its sum (with the pseudo-header sum as initial,
// where one applies) is all ones.
inline bool Verify(std::span<const uint8_t> b, uint16_t initial = 0) {
  return Sum(b, initial) == 0xffff;
}

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Updates the 2-byte big-endian checksum field at field after the covered bytes old were
// replaced by new_ (RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m')). old and new_ have the same even
// length; anything else is a programming error.
inline void UpdateField(std::span<uint8_t> field, std::span<const uint8_t> old,
                        std::span<const uint8_t> new_) {
  if (old.size() != new_.size()) Fatal("old and new must be the same length");
  if (old.size() % 2 != 0) Fatal("old and new must be of even length");
  uint64_t a = static_cast<uint16_t>(~Load16(field.data()));
  for (size_t i = 0; i < old.size(); i += 2) {
    a += static_cast<uint16_t>(~Load16(&old[i]));
    a += Load16(&new_[i]);
  }
  Store16(field.data(), Finish(detail::Fold(a)));
}

// The same update over 16-bit-aligned addresses that skips unchanged words, so an unchanged
// address leaves the field exactly as it was (in ones' complement, +0 and -0 differ in bits).
inline void UpdateFieldSkipEqual(std::span<uint8_t> field, std::span<const uint8_t> old,
                                 std::span<const uint8_t> new_) {
  if (old.size() != new_.size()) Fatal("old and new must be the same length");
  if (old.size() % 2 != 0) Fatal("old and new must be of even length");
  uint16_t x = static_cast<uint16_t>(~Load16(field.data()));
  for (size_t i = 0; i < old.size(); i += 2) {
    uint16_t o = Load16(&old[i]), n = Load16(&new_[i]);
    if (o == n) continue;
    uint16_t t = detail::Fold(uint64_t{static_cast<uint16_t>(~o)} + n);
    x = detail::Fold(uint64_t{x} + t);
  }
  Store16(field.data(), static_cast<uint16_t>(~x));
}

// Rewrite the source or destination address of a decoded packet in place, keeping its port,
// record the old endpoint in its capture metadata, and update the IP header and transport
// checksums incrementally. The address must be of the packet's family (a programming error
// otherwise). An IPv4 UDP datagram sent without a checksum (0) keeps none.
void UpdateSrcAddr(packet::Parsed& q, netip::Addr src);
void UpdateDstAddr(packet::Parsed& q, netip::Addr dst);

}  // namespace hollin::checksum
