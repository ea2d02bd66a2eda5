// Unicode tables behind IsPrint and SimpleFold (generated into unicode_tables.cc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hollin::detail {

struct Range16 {
  uint16_t lo, hi;
};
struct Range32 {
  uint32_t lo, hi;
};
struct FoldPair {
  uint32_t from, to;
};

// Printable runes (categories L, M, N, P, S), sorted, inclusive ranges.
extern const Range16 kPrint16[];
extern const size_t kPrint16Len;
extern const Range32 kPrint32[];
extern const size_t kPrint32Len;
// Simple case folding orbits: every rune that folds with another maps to the next one of its class.
extern const FoldPair kFoldOrbit[];
extern const size_t kFoldOrbitLen;

}  // namespace hollin::detail
