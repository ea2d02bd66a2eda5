// SHA-384 (FIPS 180-4), for content digests such as script hashes in a security policy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hollin::crypto {

inline constexpr size_t Sha384Size = 48;

std::array<uint8_t, Sha384Size> Sha384Sum(std::span<const uint8_t> data);

}  // namespace hollin::crypto
