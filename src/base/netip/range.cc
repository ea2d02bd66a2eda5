/*
 * Converts address ranges, both ends included, to and from text and prefixes. Block arithmetic is
 * done on 128-bit integers, with Bits and FromBits translating at the edges. RangeFrom checks
 * nothing, so the methods that use a range test IsValid first, while ParseRange rejects bad ends
 * before building one.
 */
#include "base/netip/range.h"

#include <bit>

#include "base/netip/internal.h"
#include "base/strconv.h"

namespace hollin::netip {

namespace {

__extension__ typedef unsigned __int128 U128;
using detail::AddrAccess;

// The address's bits within its family: 32 for IPv4, 128 for IPv6.
U128 Bits(Addr a) {
  if (a.Is4()) return uint32_t(AddrAccess::Lo(a));
  return U128(AddrAccess::Hi(a)) << 64 | AddrAccess::Lo(a);
}

Addr FromBits(U128 v, bool is4) {
  // IPv4 is stored in IPv4-mapped form, with 0xffff above its 32 bits; the cast in Bits drops that
  // again.
  if (is4) return AddrAccess::Make(0, 0xffff00000000ull | uint64_t(v), AddrAccess::kZ4);
  return AddrAccess::Make(uint64_t(v >> 64), uint64_t(v), AddrAccess::kZ6);
}

int TrailingZeros(U128 v) {
  uint64_t lo = uint64_t(v);
  if (lo != 0) return std::countr_zero(lo);
  return 64 + std::countr_zero(uint64_t(v >> 64));  // 128 for zero
}

// 2^k - 1 for k in 0..128.
U128 LowOnes(int k) { return k >= 128 ? ~U128(0) : (U128(1) << k) - 1; }

Error RangeError(std::string_view in, std::string_view msg) {
  std::string text = "netip.ParseRange(" + Quote(in) + "): ";
  text += msg;
  return NewError(text);
}

}  // namespace

bool Range::IsValid() const {
  return from_.IsValid() && from_.BitLen() == to_.BitLen() && !to_.Less(from_);
}

bool Range::Contains(Addr ip) const {
  return IsValid() && ip.Zone().empty() && from_.Compare(ip) <= 0 && ip.Compare(to_) <= 0;
}

void Range::AppendPrefixes(std::vector<Prefix>& out) const {
  if (!IsValid()) return;
  bool is4 = from_.Is4();
  int bitLen = from_.BitLen();
  U128 a = Bits(from_), b = Bits(to_);
  for (;;) {
    // The largest aligned block that starts at a and ends within the range.
    int k = std::min(TrailingZeros(a), bitLen);
    while (k > 0 && LowOnes(k) > b - a) k--;
    out.push_back(PrefixFrom(FromBits(a, is4), bitLen - k));
    U128 last = a + LowOnes(k);
    // Tested before stepping on, since after the highest IPv6 address last + 1 would wrap to 0 and
    // the loop would start over.
    if (last >= b) return;
    a = last + 1;
  }
}

std::vector<Prefix> Range::Prefixes() const {
  std::vector<Prefix> out;
  AppendPrefixes(out);
  return out;
}

std::string Range::String() const {
  if (!IsValid()) return "invalid Range";
  std::string s;
  from_.AppendTo(s);
  s += '-';
  to_.AppendTo(s);
  return s;
}

std::string Range::MarshalText() const {
  // The zero Range becomes empty text, which UnmarshalText reads back as the zero Range. Other
  // invalid ranges give text that ParseRange refuses.
  if (*this == Range()) return {};
  return String();
}

Error Range::UnmarshalText(std::string_view text) {
  *this = Range();
  if (text.empty()) return {};
  auto r = ParseRange(text);
  if (!r) return r.err();
  *this = *r;
  return {};
}

Range RangeFrom(Addr from, Addr to) {
  Range r;
  r.from_ = from.WithZone("");
  r.to_ = to.WithZone("");
  return r;
}

Range RangeOfPrefix(Prefix p) {
  if (!p.IsValid()) return {};
  Addr first = p.Masked().Addr();
  bool is4 = first.Is4();
  return RangeFrom(first, FromBits(Bits(first) | LowOnes(first.BitLen() - p.Bits()), is4));
}

Result<Range> ParseRange(std::string_view s) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return RangeError(s, "no '-'");
  auto from = ParseAddr(s.substr(0, dash));
  if (!from) return RangeError(s, from.err().Message());
  auto to = ParseAddr(s.substr(dash + 1));
  if (!to) return RangeError(s, to.err().Message());
  // Has to come before RangeFrom, which would silently drop the zones.
  if (!from->Zone().empty() || !to->Zone().empty()) {
    return RangeError(s, "IPv6 zones cannot be present in a range");
  }
  if (from->BitLen() != to->BitLen())
    return RangeError(s, "start and end are of different families");
  if (to->Less(*from)) return RangeError(s, "start is after end");
  return RangeFrom(*from, *to);
}

}  // namespace hollin::netip
