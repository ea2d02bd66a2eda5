// Ordering of version texts of any common shape (1.2.3, 1.2.3-beta4, v2, 20.04): runs of digits
// compare as numbers, everything between them as text.
#pragma once

#include <string_view>

namespace hollin::cmpver {

// -1 when a is the lower version, 0 when they are equal versions, +1 when a is the higher.
//
// Both texts are consumed in pairs of pieces: the leading non-digit runs compare byte by byte (a
// run that is a prefix of the other is lower, so 1.2 < 1.2.0 and 1.2-beta > 1.2), then the leading
// digit runs compare as non-negative numbers (empty is 0, leading zeros do not count: 1.02 == 1.2).
// Digit runs of any length compare exactly, also beyond 64 bits.
int Compare(std::string_view a, std::string_view b);

}  // namespace hollin::cmpver
