/*
 * Converts 8-bit protocol numbers to and from text and JSON. One table serves both directions:
 * writing takes the first entry with a given number, while reading accepts any entry, so several
 * names may share a number. JSON output is a bare number, and JSON input goes through the text
 * reader for numbers and strings alike.
 */
#include "types/ipproto/ipproto.h"

#include <array>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/strconv.h"

namespace hollin::ipproto {
namespace {

struct Name {
  std::string_view text;
  uint8_t num;
};

// Written names first: a number's first entry is what MarshalText writes.
constexpr std::array<Name, 17> kNames{{
    {"icmp", 1},   {"igmp", 2},      {"ipv4", 4},   {"tcp", 6},      {"egp", 8},
    {"igp", 9},    {"udp", 17},      {"dccp", 33},  {"gre", 47},     {"esp", 50},
    {"ah", 51},    {"ipv6-icmp", 58}, {"sctp", 132}, {"icmpv4", 1},   {"ip-in-ip", 4},
    {"icmpv6", 58}, {"cvmp", 99},
}};

}  // namespace

std::string Proto::String() const {
  switch (n_) {
    case 0: return "Unknown";
    case 1: return "ICMPv4";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 33: return "DCCP";
    case 47: return "GRE";
    case 58: return "ICMPv6";
    case 99: return "CVMP";
    case 132: return "SCTP";
    case 255: return "Frag";
    default: return Sprintf("IPProto-%d", int(n_));
  }
}

std::string Proto::MarshalText() const {
  // CVMP keeps its number: older readers know no name for it.
  if (n_ != 99) {
    // The scan stops at the first match: 58 gives "ipv6-icmp", not "icmpv6", while 0 has no entry
    // and ends up as "0".
    for (const Name& n : kNames) {
      if (n.num == n_) return std::string(n.text);
    }
  }
  return std::to_string(n_);
}

Error Proto::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    n_ = 0;
    return {};
  }
  if (auto r = ParseUint(text, 10, 8); r.ok()) {
    n_ = static_cast<uint8_t>(*r);
    return {};
  }
  std::string lower = ToLowerASCII(text);
  // The table is in lower case, so "TCP" is compared as "tcp" and gives 6.
  for (const Name& n : kNames) {
    if (n.text == lower) {
      n_ = n.num;
      return {};
    }
  }
  return Errorf("proto name %q not known; use protocol number 0-255", text);
}

void Proto::MarshalJSON(std::string& out) const { out.append(std::to_string(n_)); }

Error Proto::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) {
    n_ = 0;
    return {};
  }
  if (raw == "null") return {};
  if (raw.front() == '"') {
    auto s = json::Unmarshal<std::string>(raw);
    if (!s.ok()) return s.err();
    return UnmarshalText(*s);
  }
  // A leading minus reaches UnmarshalText too, so -1 fails with its message naming the 0-255
  // range.
  if (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) return UnmarshalText(raw);
  return Errorf("ipproto: cannot read %s as a protocol", raw);
}

}  // namespace hollin::ipproto
