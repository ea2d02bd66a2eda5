// The Unicode simple lower-case mapping (generated into lower_table.cc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hollin::nocasemaps::detail {

// Runes lo..hi (inclusive) map to rune + delta. Sorted, disjoint.
struct LowerRange {
  uint32_t lo, hi;
  int32_t delta;
};
extern const LowerRange kLower[];
extern const size_t kLowerLen;

}  // namespace hollin::nocasemaps::detail
