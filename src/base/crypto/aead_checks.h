// Buffer checks shared by the AEAD and box wrappers. A short or overlapping output buffer is a
// bug in the caller, so it stops the process rather than returning an error.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace hollin::crypto::detail {

// dst must hold need bytes and either start exactly at in or not overlap it.
void CheckAEADOutput(std::string_view what, std::span<uint8_t> dst, size_t need,
                     std::span<const uint8_t> in);

}  // namespace hollin::crypto::detail
