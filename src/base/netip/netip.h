// IP addresses, prefixes and address-port pairs as small comparable values, with the semantics the
// system's code was written against: an invalid zero value, IPv4 kept apart from its IPv4-mapped
// IPv6 form, zones on IPv6 only, RFC 5952 text.
//
// Zones are interned in a process-wide table that is never freed, so an Addr stays trivially
// copyable and 24 bytes; zone names come from interface names and configuration, a small set.
// Parsed zones are bounded in length (an interface name's) and in number, so text from outside
// cannot grow the table without end.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace hollin::netip {

class Prefix;
class AddrPort;
namespace detail {
struct AddrAccess;
}

class Addr {
 public:
  // The zero value is no address at all: IsValid is false and it prints as "invalid IP".
  constexpr Addr() = default;

  bool IsValid() const { return z_ != kZ0; }
  // 0 for the zero value, 32 for IPv4, 128 for IPv6 (IPv4-mapped included).
  int BitLen() const { return z_ == kZ0 ? 0 : z_ == kZ4 ? 32 : 128; }
  bool Is4() const { return z_ == kZ4; }
  bool Is6() const { return z_ >= kZ6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }
  // A 4-in-6 address as IPv4 (its zone dropped); any other address unchanged.
  Addr Unmap() const;

  // The IPv6 zone, "" when there is none. The view stays valid for the life of the process.
  std::string_view Zone() const;
  // The address with the zone (none for ""); IPv4 and the zero value are returned unchanged.
  // For zones the system names itself (interfaces); text from outside goes through ParseAddr,
  // which refuses long zones and stops adding them well before the table is full. Stops the
  // process only when the table is full.
  Addr WithZone(std::string_view zone) const;

  // The 4 bytes of an IPv4 or 4-in-6 address; other addresses are a programming error.
  std::array<uint8_t, 4> As4() const;
  // The 16 bytes; IPv4 in its mapped form. The zero value gives zeros.
  std::array<uint8_t, 16> As16() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the zero value.
  std::vector<uint8_t> AsSlice() const;

  bool IsLoopback() const;
  bool IsMulticast() const;
  // RFC 1918 and fc00::/7.
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  // Any unicast that is not unspecified, loopback, link-local or limited broadcast; private and
  // unique-local addresses count as global, as in the platform's library.
  bool IsGlobalUnicast() const;
  bool IsUnspecified() const;

  // The next and previous address of the same family and zone; the zero value past either end.
  Addr Next() const;
  Addr Prev() const;

  // The prefix of the given length with the host bits cleared and the zone dropped. The zero value
  // gives the zero Prefix; a negative length or one beyond BitLen is an error.
  Result<netip::Prefix> Prefix(int bits) const;

  // Orders by family (invalid, IPv4, IPv6), then by bytes, then by zone text. -1, 0 or +1.
  int Compare(const Addr& o) const;
  bool Less(const Addr& o) const { return Compare(o) < 0; }

  // Text: dotted decimal, RFC 5952 IPv6 (::ffff:a.b.c.d for 4-in-6), "%zone" appended.
  // The zero value prints as "invalid IP".
  std::string String() const;
  // IPv6 with every group written as four hex digits; IPv4 as String.
  std::string StringExpanded() const;
  // Appends the text form; the zero value appends nothing.
  void AppendTo(std::string& out) const;

  // JSON form: the text, "" for the zero value, which "" also reads back as.
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  size_t Hash() const noexcept;

  friend constexpr bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  friend class netip::Prefix;
  friend class AddrPort;
  friend constexpr Addr AddrFrom4(std::array<uint8_t, 4> b);
  friend constexpr Addr AddrFrom16(std::array<uint8_t, 16> b);
  friend struct detail::AddrAccess;
  friend netip::Prefix PrefixFrom(Addr ip, int bits);
  friend AddrPort AddrPortFrom(Addr ip, uint16_t port);

  // z_ values: the family and, beyond kZ6, the interned zone (index z_ - kZ6 - 1).
  static constexpr uint32_t kZ0 = 0;
  static constexpr uint32_t kZ4 = 1;
  static constexpr uint32_t kZ6 = 2;

  constexpr Addr(uint64_t hi, uint64_t lo, uint32_t z) : hi_(hi), lo_(lo), z_(z) {}
  uint8_t v4(int i) const { return uint8_t(lo_ >> ((3 - i) * 8)); }
  uint8_t v6(int i) const { return uint8_t((i < 8 ? hi_ : lo_) >> ((7 - (i & 7)) * 8)); }
  uint16_t v6u16(int i) const { return uint16_t((i < 4 ? hi_ : lo_) >> ((3 - (i & 3)) * 16)); }
  // "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" and "::ffff:255.255.255.255" fit.
  static constexpr size_t kMaxText = 40;
  char* Put4(char* p) const;
  char* Put6(char* p) const;
  size_t Put(char* buf) const;

  // The 128 bits; IPv4 is held in its mapped form so both families share the arithmetic.
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  uint32_t z_ = kZ0;
};

constexpr Addr AddrFrom4(std::array<uint8_t, 4> b) {
  return Addr(
      0,
      0xffff00000000ull | uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3],
      Addr::kZ4);
}
constexpr Addr AddrFrom16(std::array<uint8_t, 16> b) {
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; i++) hi = hi << 8 | b[i];
  for (int i = 8; i < 16; i++) lo = lo << 8 | b[i];
  return Addr(hi, lo, Addr::kZ6);
}
// 4 bytes give IPv4, 16 give IPv6 (a mapped address stays IPv6); any other length gives the zero
// value and false.
std::pair<Addr, bool> AddrFromSlice(std::span<const uint8_t> b);

constexpr Addr IPv4Unspecified() { return AddrFrom4({0, 0, 0, 0}); }
constexpr Addr IPv6Unspecified() { return AddrFrom16({}); }
constexpr Addr IPv6Loopback() {
  return AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}
constexpr Addr IPv6LinkLocalAllNodes() {
  return AddrFrom16({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}
constexpr Addr IPv6LinkLocalAllRouters() {
  return AddrFrom16({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
}

// Dotted decimal (exactly four fields, no leading zeros) or IPv6 with an optional "%zone".
// Errors read `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view s);
// ParseAddr for texts fixed in the program; a failure stops the process.
Addr MustParseAddr(std::string_view s);

// An IP network: an address and a prefix length. The address may keep bits past the length
// (ParsePrefix("1.2.3.4/24") stays 1.2.3.4/24; Masked clears them). Prefixes have no zone.
class Prefix {
 public:
  constexpr Prefix() = default;

  // The address as given (zone dropped), also for an invalid length.
  netip::Addr Addr() const { return netip::Addr(hi_, lo_, z_); }
  // The length, or -1 when the prefix is invalid.
  int Bits() const { return int(bitsPlusOne_) - 1; }
  bool IsValid() const { return bitsPlusOne_ > 0; }
  // A valid prefix of full length (/32, /128).
  bool IsSingleIP() const { return IsValid() && Bits() == Addr().BitLen(); }
  // The prefix with the host bits cleared; an invalid prefix gives the zero Prefix.
  Prefix Masked() const;

  // False across families (an IPv4 prefix never contains a 4-in-6 address), for an address with
  // a zone and for invalid values.
  bool Contains(netip::Addr ip) const;
  // Whether the two share any address; false for an invalid one or different families.
  bool Overlaps(Prefix o) const;

  // Orders by masked address (family first), then length, then the full address.
  int Compare(const Prefix& o) const;

  // "1.2.3.0/24"; "invalid Prefix" for an invalid one.
  std::string String() const;
  // Appends String, except that the zero Prefix appends nothing.
  void AppendTo(std::string& out) const;
  // JSON form: the text, "" for the zero Prefix.
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  size_t Hash() const noexcept;

  friend constexpr bool operator==(const Prefix&, const Prefix&) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  friend Prefix PrefixFrom(netip::Addr ip, int bits);

  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  uint8_t z_ = 0;            // the family part of Addr::z_ (no zone)
  uint8_t bitsPlusOne_ = 0;  // 0: invalid
};

// The prefix of ip (zone dropped) and bits without masking; invalid when bits is outside
// 0..ip.BitLen() or ip is the zero value.
Prefix PrefixFrom(Addr ip, int bits);
// "addr/bits" with bits in decimal without sign or leading zeros. Zones are rejected. Errors read
// `netip.ParsePrefix("1.2.3.4/33"): prefix length out of range`.
Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);

// An IP address and a port, such as a UDP endpoint.
class AddrPort {
 public:
  constexpr AddrPort() = default;

  netip::Addr Addr() const { return netip::Addr(hi_, lo_, z_); }
  uint16_t Port() const { return port_; }
  // Whether the address is valid (any port, 0 included).
  bool IsValid() const { return z_ != netip::Addr::kZ0; }

  int Compare(const AddrPort& o) const;

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; "invalid AddrPort" when the address is invalid.
  std::string String() const;
  // Appends String, except that an invalid address appends nothing.
  void AppendTo(std::string& out) const;
  // JSON form: the text, "" when the address is invalid.
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  size_t Hash() const noexcept;

  friend constexpr bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  friend AddrPort AddrPortFrom(netip::Addr ip, uint16_t port);

  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  uint32_t z_ = 0;
  uint16_t port_ = 0;
};

inline AddrPort AddrPortFrom(Addr ip, uint16_t port) {
  AddrPort p;
  p.hi_ = ip.hi_;
  p.lo_ = ip.lo_;
  p.z_ = ip.z_;
  p.port_ = port;
  return p;
}
// "a.b.c.d:port" or "[ipv6%zone]:port"; IPv6 needs the brackets and IPv4 must not have them.
Result<AddrPort> ParseAddrPort(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);

static_assert(sizeof(Addr) == 24 && std::is_trivially_copyable_v<Addr>);
static_assert(sizeof(Prefix) == 24 && std::is_trivially_copyable_v<Prefix>);
static_assert(sizeof(AddrPort) == 24 && std::is_trivially_copyable_v<AddrPort>);

}  // namespace hollin::netip

template <>
struct std::hash<hollin::netip::Addr> {
  size_t operator()(const hollin::netip::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<hollin::netip::Prefix> {
  size_t operator()(const hollin::netip::Prefix& p) const noexcept { return p.Hash(); }
};
template <>
struct std::hash<hollin::netip::AddrPort> {
  size_t operator()(const hollin::netip::AddrPort& p) const noexcept { return p.Hash(); }
};
