// IP protocol numbers, with the names packet-filter rules and port-range texts use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hollin::ipproto {

// An 8-bit IP protocol number. In JSON it is a number; reading also takes a name or a number
// inside a JSON string.
class Proto {
 public:
  static constexpr std::string_view hollinTypeName = "ipproto.Proto";

  constexpr Proto() = default;
  constexpr explicit Proto(uint8_t n) : n_(n) {}
  // The number, also for switch statements over the constants below.
  constexpr operator uint8_t() const { return n_; }

  bool IsZero() const { return n_ == 0; }

  // The display name: "TCP", "ICMPv4", "IPProto-50" for numbers without one.
  std::string String() const;
  // The name written in texts ("tcp", "ipv6-icmp"), or the decimal number.
  std::string MarshalText() const;
  // "" gives 0; a decimal number 0..255 gives itself; otherwise a written or accepted name, in any
  // letter case. On failure the value is left as it was.
  Error UnmarshalText(std::string_view text);

  void MarshalJSON(std::string& out) const;
  // A number, or a JSON string read by UnmarshalText. null leaves the value as it was.
  Error UnmarshalJSON(std::string_view raw);

  friend constexpr bool operator==(Proto, Proto) = default;

  template <class H>
  void Hash(H& h) const {
    h.HashUint8(n_);
  }

 private:
  uint8_t n_ = 0;
};

inline constexpr Proto Unknown{0};
inline constexpr Proto ICMPv4{1};
inline constexpr Proto IGMP{2};
inline constexpr Proto TCP{6};
inline constexpr Proto UDP{17};
inline constexpr Proto DCCP{33};
inline constexpr Proto GRE{47};
inline constexpr Proto ICMPv6{58};
// The node-to-node in-band message protocol.
inline constexpr Proto CVMP{99};
inline constexpr Proto SCTP{132};
// An IPv4 fragment after the first, whose transport header is elsewhere.
inline constexpr Proto Fragment{255};

}  // namespace hollin::ipproto
