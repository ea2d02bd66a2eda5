// The framing shared by every sealed message: 24-byte random nonce, then the box.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/crypto/box.h"
#include "base/strconv.h"

namespace hollin::key::detail {

// Nonce followed by the secretbox of cleartext under the precomputed key.
Bytes SealWith(const crypto::BoxSharedKey& shared, std::span<const uint8_t> cleartext);

// The cleartext of nonce || box, or none when it is too short or not authentic.
std::optional<Bytes> OpenWith(const crypto::BoxSharedKey& shared, std::span<const uint8_t> sealed);

}  // namespace hollin::key::detail
