// Seeded and cryptographic random numbers.
#pragma once

#include <cstdint>
#include <string>

namespace hollin::rands {

// A number in [0, n) that depends only on seed and n (n at least 1): the first unbiased draw of a
// PCG-DXSM generator whose 128-bit state halves are both seed. The same seed picks the same
// fallback relay region on every start.
int64_t IntN(uint64_t seed, int64_t n);

// n lower-case hexadecimal characters from ceil(n/2) bytes of the cryptographic random source.
std::string HexString(int n);

}  // namespace hollin::rands
