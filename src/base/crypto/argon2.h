// Argon2i (RFC 9106, version 0x13) through libargon2, which, unlike libsodium, lets the caller
// choose the parallelism and the salt length.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace hollin::crypto {

struct Argon2Params {
  uint32_t timeCost = 3;         // passes over memory, at least 1
  uint32_t memoryKiB = 32 * 1024;  // at least 8 KiB per lane
  uint32_t parallelism = 4;      // lanes, computed on as many threads
};

// Derives out.size() bytes (at least 4) from password and salt (at least 8 bytes). secret and
// associatedData are the optional inputs K and X of the RFC. Invalid parameters fail with
// libargon2's message.
Error Argon2i(std::span<uint8_t> out, std::span<const uint8_t> password,
              std::span<const uint8_t> salt, const Argon2Params& params,
              std::span<const uint8_t> secret = {}, std::span<const uint8_t> associatedData = {});

}  // namespace hollin::crypto
