// The permissive Ed25519 verifier on its own, without the libsodium fast path in front of it, so
// that tests can drive its arithmetic with ordinary signatures.
#pragma once

#include <cstdint>
#include <span>

namespace hollin::crypto::detail {

// cofactored: the ZIP 215 check; otherwise the cofactorless one with R compared as bytes.
bool Ed25519VerifyPermissive(std::span<const uint8_t, 32> pub, std::span<const uint8_t> message,
                             std::span<const uint8_t, 64> sig, bool cofactored);

}  // namespace hollin::crypto::detail
