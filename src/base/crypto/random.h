// The secure random source: the operating system's generator through libsodium.
#pragma once

#include <cstdint>
#include <span>

namespace hollin::crypto {

// Fills b with random bytes. Never fails: a broken generator stops the process.
void RandomBytes(std::span<uint8_t> b);

uint64_t RandomUint64();

// A uniformly distributed value in [0, upperBound); 0 for an upper bound below 2.
uint32_t RandomUniform(uint32_t upperBound);

}  // namespace hollin::crypto
