// Inclusive address ranges "a-b" of one family, as packet-filter rules write them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"

namespace hollin::netip {

class Range {
 public:
  constexpr Range() = default;

  Addr From() const { return from_; }
  Addr To() const { return to_; }
  // Both ends valid and of one family (4-in-6 counts as IPv6), From <= To.
  bool IsValid() const;
  // False for an invalid range and for an address with a zone.
  bool Contains(Addr ip) const;
  // The fewest prefixes that cover exactly the range, in address order; none for an invalid one.
  std::vector<Prefix> Prefixes() const;
  void AppendPrefixes(std::vector<Prefix>& out) const;

  // "1.2.3.4-1.2.3.9"; "invalid Range" when it is not valid.
  std::string String() const;
  // JSON form: the text, "" for the zero Range.
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);

  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  friend Range RangeFrom(Addr from, Addr to);
  Addr from_;
  Addr to_;
};

// The range from..to with the zones dropped; check IsValid.
Range RangeFrom(Addr from, Addr to);
// The addresses p covers (host bits ignored); the zero Range for an invalid prefix.
Range RangeOfPrefix(Prefix p);
// "from-to". Zones are rejected. Errors read `netip.ParseRange("1.2.3.9-1.2.3.4"): start is after
// end`.
Result<Range> ParseRange(std::string_view s);

}  // namespace hollin::netip
