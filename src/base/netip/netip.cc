/*
 * Parses, prints, compares and hashes IP addresses, prefixes and address-port pairs, all held as
 * two 64-bit words plus a family tag. IPv4 sits in the words in its mapped form, so the tag z_
 * alone tells it from a mapped IPv6 address. A tag beyond kZ6 also stands for a zone, whose name
 * is looked up in the process-wide ZoneTable that parsing and WithZone fill. Prefix and AddrPort
 * text goes through ParseAddr and Addr::AppendTo, so the address grammar lives in one place. Parse
 * failures come back as errors, while the Must functions stop the process.
 */
#include "base/netip/netip.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "base/netip/internal.h"
#include "base/strconv.h"
#include "base/sync.h"

namespace hollin::netip {

namespace {

__extension__ typedef unsigned __int128 U128;

U128 ToU128(uint64_t hi, uint64_t lo) { return U128(hi) << 64 | lo; }

// The top n of 128 bits set.
U128 Mask6(int n) { return n <= 0 ? U128(0) : ~U128(0) << (128 - n); }

// Spreads the input bits over the word: the shifts fold high bits into low ones and the
// multiplications carry low bits upward. Both multipliers are odd, so each step can be undone and
// two different x never give the same result.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Zones are few and long-lived, so they are kept for the life of the process; readers index the
// chunks without the lock, writers append under it. Parsed text may fill only part of the table:
// the rest stays for the zones the system itself names (interface names), so outside input can
// never make those fail.
class ZoneTable {
 public:
  static constexpr uint32_t kChunkBits = 8;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  static constexpr uint32_t kMaxChunks = detail::kMaxZones / kChunkSize;
  static constexpr uint32_t kFirst = detail::AddrAccess::kZ6 + 1;

  // Gives the same value for the same text each time, which lets Addr equality compare z_ instead
  // of strings. A zone already in the table is found even when count_ has reached limit; 0 means
  // that a new one did not fit.
  uint32_t Intern(std::string_view zone, uint32_t limit) HOLLIN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (auto it = ids_.find(zone); it != ids_.end()) return it->second;
    if (count_ >= limit) return 0;
    uint32_t idx = count_;
    std::string* chunk = chunks_[idx >> kChunkBits].load(std::memory_order_relaxed);
    if (!chunk) {
      chunk = new std::string[kChunkSize];
      chunks_[idx >> kChunkBits].store(chunk, std::memory_order_release);
    }
    std::string& slot = chunk[idx & (kChunkSize - 1)];
    slot.assign(zone);
    count_++;
    uint32_t z = idx + kFirst;
    // The key views the slot, not the caller's text, which may be gone later. Chunks are neither
    // moved nor freed, so the view stays valid.
    ids_.emplace(std::string_view(slot), z);
    return z;
  }

  // z must be a value that Intern returned; another one may index past the chunks or meet a null
  // one. The slot is filled before its z is handed out and not written again, which is why no lock
  // is needed.
  std::string_view Name(uint32_t z) const {
    uint32_t idx = z - kFirst;
    const std::string* chunk = chunks_[idx >> kChunkBits].load(std::memory_order_acquire);
    return chunk[idx & (kChunkSize - 1)];
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string_view, uint32_t> ids_ HOLLIN_GUARDED_BY(mu_);
  uint32_t count_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::atomic<std::string*> chunks_[kMaxChunks] = {};
};

// Never destroyed: addresses held by other static objects may print their zone at exit.
ZoneTable& Zones() {
  static ZoneTable* t = new ZoneTable();
  return *t;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// One lookup per character instead of three range tests keeps the IPv6 loop predictable.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; c++) t[c] = int8_t(c - '0');
  for (int c = 'a'; c <= 'f'; c++) t[c] = int8_t(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; c++) t[c] = int8_t(c - 'A' + 10);
  return t;
}();

// Text is built in a stack buffer and appended once: per-character appends cost more than the
// formatting itself.
char* PutDec8(char* p, unsigned v) {
  // v is at most 255. Once there is a hundreds digit the tens digit is written even when it is 0:
  // 105 gives three characters, 7 gives one.
  if (v >= 100) {
    *p++ = char('0' + v / 100);
    v %= 100;
    *p++ = char('0' + v / 10);
  } else if (v >= 10) {
    *p++ = char('0' + v / 10);
  }
  *p++ = char('0' + v % 10);
  return p;
}

char* PutDec(char* p, unsigned v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* PutHex16(char* p, uint16_t v) {
  if (v >= 0x1000) *p++ = kHexDigits[v >> 12];
  if (v >= 0x100) *p++ = kHexDigits[(v >> 8) & 0xf];
  if (v >= 0x10) *p++ = kHexDigits[(v >> 4) & 0xf];
  *p++ = kHexDigits[v & 0xf];
  return p;
}

char* PutHexPad16(char* p, uint16_t v) {
  *p++ = kHexDigits[v >> 12];
  *p++ = kHexDigits[(v >> 8) & 0xf];
  *p++ = kHexDigits[(v >> 4) & 0xf];
  *p++ = kHexDigits[v & 0xf];
  return p;
}

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): ";
  text += msg;
  if (!at.empty()) {
    text += " (at ";
    text += Quote(at);
    text += ")";
  }
  return NewError(text);
}

// Parses the dotted quad s (a part of in, which error texts name) into out.
Error ParseIPv4Fields(std::string_view in, std::string_view s, uint8_t* out) {
  // out needs room for 4 bytes and may be partly written when an error is returned. A field is
  // stored when the dot after it is reached, the fourth one after the loop.
  int val = 0, pos = 0, digLen = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so 01 fails while 0 and 10 pass.
      if (digLen == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      digLen++;
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a leading dot, a trailing one and two in a row, so the value stored after the loop
      // comes from at least one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      out[pos++] = uint8_t(val);
      val = 0;
      digLen = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  out[3] = uint8_t(val);
  return {};
}

// ip must be IPv6, because the zone value replaces its z_. An empty zone means that the text had
// no % at all, since ParseIPv6 refuses a bare one.
Result<Addr> WithParsedZone(Addr ip, std::string_view in, std::string_view zone) {
  if (zone.empty()) return ip;
  if (zone.size() > detail::kMaxZoneLen) return AddrError(in, "IPv6 zone too long");
  uint32_t z = detail::InternParsedZone(zone);
  if (z == 0) return AddrError(in, "too many distinct IPv6 zones");
  return detail::AddrAccess::Make(detail::AddrAccess::Hi(ip), detail::AddrAccess::Lo(ip), z);
}

Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off at the first % before the groups are read, so dots and colons inside it do
  // not disturb the address.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return AddrError(in, "zone must be a non-empty string");
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // where the "::" stands, as a byte index into ip
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return WithParsedZone(IPv6Unspecified(), in, zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      int d = kHexValue[uint8_t(s[off])];
      if (d < 0) break;
      acc = (acc << 4) + uint32_t(d);
      if (off > 3) return AddrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xffff) return AddrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0)
      return AddrError(in, "each colon-separated field must have at least one digit", s);

    if (off < s.size() && s[off] == '.') {
      // Without a "::" the dotted quad has to fill the last 4 bytes, so exactly 6 groups come
      // before it. With one it may stand earlier, as the bytes are moved to the end below.
      if (ellipsis < 0 && i != 12) {
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address",
                         s);
      }
      if (i + 4 > 16) {
        return AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      if (Error err = ParseIPv4Fields(in, s, ip.data() + i)) return err;
      s = {};
      i += 4;
      break;
    }

    ip[i] = uint8_t(acc >> 8);
    ip[i + 1] = uint8_t(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);

  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    int n = 16 - i;
    // Moves the groups after "::" to the end, from the last byte down because source and target
    // can overlap, then zeroes the gap. For 1::2, i is 4, ellipsis 2 and n 12: bytes 2-3 go to
    // 14-15 and bytes 2-13 become 0.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    std::memset(ip.data() + ellipsis, 0, size_t(n));
  } else if (ellipsis >= 0) {
    return AddrError(in, "the :: must expand to at least one field of zeros", s);
  }
  return WithParsedZone(AddrFrom16(ip), in, zone);
}

// Masks ip to bits, which the caller has checked against its family.
Prefix MaskTo(Addr ip, int bits) {
  // An IPv4 length counts from bit 96 of the mapped form: /8 keeps the top 104 bits, and even /0
  // leaves the 0xffff marker in place.
  int eff = ip.Is4() ? bits + 96 : bits;
  U128 v = ToU128(detail::AddrAccess::Hi(ip), detail::AddrAccess::Lo(ip)) & Mask6(eff);
  return PrefixFrom(
      detail::AddrAccess::Make(uint64_t(v >> 64), uint64_t(v), detail::AddrAccess::Z(ip)), bits);
}

}  // namespace

namespace detail {
uint32_t InternZone(std::string_view zone) { return Zones().Intern(zone, kMaxZones); }
uint32_t InternParsedZone(std::string_view zone) { return Zones().Intern(zone, kMaxParsedZones); }
}  // namespace detail

// ---- Addr ----

std::pair<Addr, bool> AddrFromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return {AddrFrom4({b[0], b[1], b[2], b[3]}), true};
  if (b.size() == 16) {
    return {detail::AddrAccess::Make(detail::LoadBE64(b.data()), detail::LoadBE64(b.data() + 8),
                                     detail::AddrAccess::kZ6),
            true};
  }
  return {Addr(), false};
}

Addr Addr::Unmap() const { return Is4In6() ? Addr(0, lo_, kZ4) : *this; }

std::string_view Addr::Zone() const { return z_ > kZ6 ? Zones().Name(z_) : std::string_view(); }

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  if (zone.empty()) return Addr(hi_, lo_, kZ6);
  uint32_t z = detail::InternZone(zone);
  if (z == 0) Fatal("netip: too many distinct IPv6 zones");
  return Addr(hi_, lo_, z);
}

std::array<uint8_t, 4> Addr::As4() const {
  if (z_ == kZ4 || Is4In6()) return {v4(0), v4(1), v4(2), v4(3)};
  if (z_ == kZ0) Fatal("netip: As4 called on IP zero value");
  Fatal("netip: As4 called on IPv6 address");
}

std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b;
  detail::StoreBE64(b.data(), hi_);
  detail::StoreBE64(b.data() + 8, lo_);
  return b;
}

std::vector<uint8_t> Addr::AsSlice() const {
  if (z_ == kZ0) return {};
  if (z_ == kZ4) {
    auto b = As4();
    return {b.begin(), b.end()};
  }
  auto b = As16();
  return {b.begin(), b.end()};
}

bool Addr::IsLoopback() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.v4(0) == 127;
  if (ip.Is6()) return ip.hi_ == 0 && ip.lo_ == 1;
  return false;
}

bool Addr::IsMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return (ip.v4(0) & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.v6(0) == 0xff;
  return false;
}

bool Addr::IsPrivate() const {
  Addr ip = Unmap();
  if (ip.Is4()) {
    return ip.v4(0) == 10 || (ip.v4(0) == 172 && (ip.v4(1) & 0xf0) == 16) ||
           (ip.v4(0) == 192 && ip.v4(1) == 168);
  }
  if (ip.Is6()) return (ip.v6(0) & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.v4(0) == 169 && ip.v4(1) == 254;
  if (ip.Is6()) return (ip.v6u16(0) & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.v4(0) == 224 && ip.v4(1) == 0 && ip.v4(2) == 0;
  // The mask skips the flags digit and keeps the scope: ff02 and ff12 both match, ff05 does not.
  if (ip.Is6()) return (ip.v6u16(0) & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && (v6u16(0) & 0xff0f) == 0xff01;
}

bool Addr::IsGlobalUnicast() const {
  if (z_ == kZ0) return false;
  Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == AddrFrom4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() &&
         !ip.IsLinkLocalUnicast();
}

bool Addr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

Addr Addr::Next() const {
  if (z_ == kZ0) return {};
  if (z_ == kZ4) return uint32_t(lo_) == 0xffffffffu ? Addr() : Addr(0, lo_ + 1, kZ4);
  U128 v = ToU128(hi_, lo_) + 1;
  if (v == 0) return {};
  return Addr(uint64_t(v >> 64), uint64_t(v), z_);
}

Addr Addr::Prev() const {
  if (z_ == kZ0) return {};
  if (z_ == kZ4) return uint32_t(lo_) == 0 ? Addr() : Addr(0, lo_ - 1, kZ4);
  U128 v = ToU128(hi_, lo_);
  if (v == 0) return {};
  v--;
  return Addr(uint64_t(v >> 64), uint64_t(v), z_);
}

Result<Prefix> Addr::Prefix(int bits) const {
  if (bits < 0) return NewError("negative Prefix bits");
  // The zero value has no family to check bits against, so any length from 0 up gives the zero
  // Prefix.
  if (z_ == kZ0) return netip::Prefix();
  if (z_ == kZ4 && bits > 32) {
    return NewError("prefix length " + std::to_string(bits) + " too large for IPv4");
  }
  if (bits > 128) return NewError("prefix length " + std::to_string(bits) + " too large for IPv6");
  return MaskTo(*this, bits);
}

int Addr::Compare(const Addr& o) const {
  int f1 = BitLen(), f2 = o.BitLen();
  if (f1 != f2) return f1 < f2 ? -1 : 1;
  if (hi_ != o.hi_) return hi_ < o.hi_ ? -1 : 1;
  if (lo_ != o.lo_) return lo_ < o.lo_ ? -1 : 1;
  if (Is6() && z_ != o.z_) {
    // z_ values follow the order in which zones were interned, which would make sorting differ
    // between runs, so the names are compared instead.
    int c = Zone().compare(o.Zone());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

char* Addr::Put4(char* p) const {
  p = PutDec8(p, v4(0));
  *p++ = '.';
  p = PutDec8(p, v4(1));
  *p++ = '.';
  p = PutDec8(p, v4(2));
  *p++ = '.';
  return PutDec8(p, v4(3));
}

char* Addr::Put6(char* p) const {
  // RFC 5952: the longest run of at least two zero groups becomes "::", the first on ties.
  int zeroStart = -1, zeroLen = 1;
  // zeroLen starts at 1 and a run must be strictly longer to replace it, which rules out single
  // groups and lets the first of equal runs win.
  for (int i = 0; i < 8; i++) {
    int j = i;
    while (j < 8 && v6u16(j) == 0) j++;
    if (j - i > zeroLen) {
      zeroStart = i;
      zeroLen = j - i;
    }
    // Group j is known to be nonzero or past the end, so the loop's own i++ may step over it.
    if (j > i) i = j;
  }
  for (int i = 0; i < 8; i++) {
    if (i == zeroStart) {
      *p++ = ':';
      *p++ = ':';
      // Goes on with the group after the run, without another colon. For 2001:db8::1 the run
      // starts at group 2 with length 5, so i becomes 7 and the final 1 follows.
      i += zeroLen;
      if (i >= 8) break;
    } else if (i > 0) {
      *p++ = ':';
    }
    p = PutHex16(p, v6u16(i));
  }
  return p;
}

// Without the zone; buf holds at least kMaxText bytes.
size_t Addr::Put(char* buf) const {
  char* p = buf;
  switch (z_) {
    case kZ0:
      break;
    case kZ4:
      p = Put4(p);
      break;
    default:
      if (Is4In6()) {
        std::memcpy(p, "::ffff:", 7);
        p = Unmap().Put4(p + 7);
      } else {
        p = Put6(p);
      }
  }
  return size_t(p - buf);
}

void Addr::AppendTo(std::string& out) const {
  char buf[kMaxText];
  out.append(buf, Put(buf));
  if (z_ > kZ6) {
    out += '%';
    out += Zone();
  }
}

std::string Addr::String() const {
  if (z_ == kZ0) return "invalid IP";
  char buf[kMaxText];
  std::string s(buf, Put(buf));
  if (z_ > kZ6) {
    s += '%';
    s += Zone();
  }
  return s;
}

std::string Addr::StringExpanded() const {
  if (z_ == kZ0 || z_ == kZ4) return String();
  char buf[kMaxText];
  char* p = buf;
  for (int i = 0; i < 8; i++) {
    if (i > 0) *p++ = ':';
    p = PutHexPad16(p, v6u16(i));
  }
  std::string s(buf, size_t(p - buf));
  if (z_ > kZ6) {
    s += '%';
    s += Zone();
  }
  return s;
}

std::string Addr::MarshalText() const {
  std::string s;
  AppendTo(s);
  return s;
}

// The old value is cleared before parsing, so a failure leaves the zero value behind.
Error Addr::UnmarshalText(std::string_view text) {
  *this = Addr();
  if (text.empty()) return {};
  auto r = ParseAddr(text);
  if (!r) return r.err();
  *this = *r;
  return {};
}

size_t Addr::Hash() const noexcept {
  // Mixes in the same fields that operator== compares. z_ depends on the order of interning, so
  // the hash of an address with a zone can differ from one run to the next and should not be
  // stored.
  return size_t(Mix(lo_ ^ (hi_ * 0x9e3779b97f4a7c15ull) ^ (uint64_t(z_) * 0xc2b2ae3d27d4eb4full)));
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': {
        std::array<uint8_t, 4> b;
        if (Error err = ParseIPv4Fields(s, s, b.data())) return err;
        return AddrFrom4(b);
      }
      case ':':
        return ParseIPv6(s);
      case '%':
        // Most likely an IPv6 address with a zone whose address part is missing.
        return AddrError(s, "missing IPv6 address");
    }
  }
  return AddrError(s, "unable to parse IP");
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  if (!r) Fatal(r.err().Message());
  return *r;
}

// ---- Prefix ----

Prefix PrefixFrom(Addr ip, int bits) {
  Prefix p;
  p.hi_ = ip.hi_;
  p.lo_ = ip.lo_;
  p.z_ = uint8_t(ip.z_ > Addr::kZ6 ? Addr::kZ6 : ip.z_);
  // A valid length gives 1 to 129, which fits a byte, and 0 is left to mean invalid. The address
  // is kept in both cases.
  p.bitsPlusOne_ = (ip.IsValid() && bits >= 0 && bits <= ip.BitLen()) ? uint8_t(bits + 1) : 0;
  return p;
}

Prefix Prefix::Masked() const { return IsValid() ? MaskTo(Addr(), Bits()) : Prefix(); }

bool Prefix::Contains(netip::Addr ip) const {
  if (!IsValid() || ip.z_ > netip::Addr::kZ6 || ip.z_ != z_) return false;
  if (ip.Is4()) {
    // Only the low 32 bits carry the IPv4 address.
    return uint32_t((ip.lo_ ^ lo_) >> ((32 - Bits()) & 63)) == 0;
  }
  return ((ToU128(ip.hi_, ip.lo_) ^ ToU128(hi_, lo_)) & Mask6(Bits())) == 0;
}

bool Prefix::Overlaps(Prefix o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (z_ != o.z_) return false;
  int minBits = std::min(Bits(), o.Bits());
  if (minBits == 0) return true;
  return MaskTo(Addr(), minBits).Addr() == MaskTo(o.Addr(), minBits).Addr();
}

int Prefix::Compare(const Prefix& o) const {
  if (int c = Masked().Addr().Compare(o.Masked().Addr()); c != 0) return c;
  if (Bits() != o.Bits()) return Bits() < o.Bits() ? -1 : 1;
  return Addr().Compare(o.Addr());
}

void Prefix::AppendTo(std::string& out) const {
  if (*this == Prefix()) return;
  if (!IsValid()) {
    out += "invalid Prefix";
    return;
  }
  Addr().AppendTo(out);
  // A slash and up to three digits, as in /128, fill the four bytes exactly.
  char buf[4] = {'/'};
  out.append(buf, size_t(PutDec(buf + 1, unsigned(Bits())) - buf));
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string s;
  s.reserve(20);
  AppendTo(s);
  return s;
}

std::string Prefix::MarshalText() const {
  std::string s;
  AppendTo(s);
  return s;
}

Error Prefix::UnmarshalText(std::string_view text) {
  *this = Prefix();
  if (text.empty()) return {};
  auto r = ParsePrefix(text);
  if (!r) return r.err();
  *this = *r;
  return {};
}

size_t Prefix::Hash() const noexcept {
  return size_t(Mix(lo_ ^ (hi_ * 0x9e3779b97f4a7c15ull) ^
                    ((uint64_t(z_) << 8 | bitsPlusOne_) * 0xc2b2ae3d27d4eb4full)));
}

namespace {
Error PrefixError(std::string_view in, std::string_view msg) {
  std::string text = "netip.ParsePrefix(" + Quote(in) + "): ";
  text += msg;
  return NewError(text);
}
}  // namespace

Result<Prefix> ParsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return PrefixError(s, "no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return PrefixError(s, ip.err().Message());
  if (!ip->Zone().empty()) return PrefixError(s, "IPv6 zones cannot be present in a prefix");

  std::string_view bitsText = s.substr(slash + 1);
  // Decimal digits only: no sign, no leading zeros.
  bool ok = !bitsText.empty() && (bitsText.size() == 1 || bitsText[0] != '0');
  uint64_t bits = 0;
  for (char c : bitsText) {
    // The size test comes before the multiplication, so bits cannot wrap. Numbers too big for an
    // int64 are reported as bad bits, while smaller ones such as /33 on IPv4 reach the range check
    // below.
    if (c < '0' || c > '9' || bits > uint64_t(std::numeric_limits<int64_t>::max()) / 10) {
      ok = false;
      break;
    }
    bits = bits * 10 + uint64_t(c - '0');
  }
  if (!ok || bits > uint64_t(std::numeric_limits<int64_t>::max())) {
    return PrefixError(s, "bad bits after slash: " + Quote(bitsText));
  }
  if (bits > uint64_t(ip->BitLen())) return PrefixError(s, "prefix length out of range");
  return PrefixFrom(*ip, int(bits));
}

Prefix MustParsePrefix(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r) Fatal(r.err().Message());
  return *r;
}

// ---- AddrPort ----

int AddrPort::Compare(const AddrPort& o) const {
  if (int c = Addr().Compare(o.Addr()); c != 0) return c;
  return port_ < o.port_ ? -1 : port_ > o.port_ ? 1 : 0;
}

void AddrPort::AppendTo(std::string& out) const {
  netip::Addr ip = Addr();
  if (!ip.IsValid()) return;
  if (ip.Is6()) out += '[';
  ip.AppendTo(out);
  char buf[8];
  char* p = buf;
  if (ip.Is6()) *p++ = ']';
  *p++ = ':';
  p = PutDec(p, port_);
  out.append(buf, size_t(p - buf));
}

std::string AddrPort::String() const {
  if (!IsValid()) return "invalid AddrPort";
  std::string s;
  s.reserve(Addr().Is4() ? 21 : 47);
  AppendTo(s);
  return s;
}

std::string AddrPort::MarshalText() const {
  std::string s;
  AppendTo(s);
  return s;
}

Error AddrPort::UnmarshalText(std::string_view text) {
  *this = AddrPort();
  if (text.empty()) return {};
  auto r = ParseAddrPort(text);
  if (!r) return r.err();
  *this = *r;
  return {};
}

size_t AddrPort::Hash() const noexcept {
  return size_t(Mix(lo_ ^ (hi_ * 0x9e3779b97f4a7c15ull) ^
                    ((uint64_t(z_) << 16 | port_) * 0xc2b2ae3d27d4eb4full)));
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon splits off the port, since an IPv6 host has colons of its own.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return NewError("not an ip:port");
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (host.empty()) return NewError("no IP");
  if (port.empty()) return NewError("no port");
  bool bracketed = false;
  if (host[0] == '[') {
    if (host.size() < 2 || host.back() != ']') return NewError("missing ]");
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }

  uint32_t portNum = 0;
  for (char c : port) {
    // portNum is at most 0xffff before each step, so the product cannot wrap however many digits
    // follow. Leading zeros pass: 080 is port 80.
    if (c < '0' || c > '9' || (portNum = portNum * 10 + uint32_t(c - '0')) > 0xffff) {
      return NewError("invalid port " + Quote(port) + " parsing " + Quote(s));
    }
  }
  auto ip = ParseAddr(host);
  if (!ip) return ip.err();
  if (bracketed && ip->Is4()) {
    return NewError("invalid ip:port " + Quote(s) +
                    ", square brackets can only be used with IPv6 addresses");
  }
  // Without brackets 1::2:80 could be a bare address or port 80 on 1::2, so it is refused.
  if (!bracketed && ip->Is6()) {
    return NewError("invalid ip:port " + Quote(s) +
                    ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPortFrom(*ip, uint16_t(portNum));
}

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r) Fatal(r.err().Message());
  return *r;
}

}  // namespace hollin::netip
