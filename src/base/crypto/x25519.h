// X25519 (RFC 7748) through libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/secret.h"
#include "base/error.h"

namespace hollin::crypto {

inline constexpr size_t X25519KeySize = 32;

using X25519PrivateKey = Secret<X25519KeySize, struct X25519PrivateTag>;
using X25519PublicKey = std::array<uint8_t, X25519KeySize>;
using X25519SharedSecret = Secret<X25519KeySize, struct X25519SharedTag>;

// The shared secret failed the all-zero check: the peer's point has low order (or is otherwise
// degenerate) and contributes nothing, so the result must not be used.
const Error& ErrX25519LowOrder();

// out = scalar * point. The scalar is clamped as RFC 7748 prescribes. Fails with
// ErrX25519LowOrder when the output is all zeros, in which case out is zeroed.
Error X25519(std::span<uint8_t, X25519KeySize> out, std::span<const uint8_t, X25519KeySize> scalar,
             std::span<const uint8_t, X25519KeySize> point);

// scalar * the base point (u = 9): the public key of a private key.
void X25519Base(std::span<uint8_t, X25519KeySize> out,
                std::span<const uint8_t, X25519KeySize> scalar);
X25519PublicKey X25519Base(const X25519PrivateKey& priv);

// Clears the low three bits of byte 0 and the top bit of byte 31, and sets bit 6 of byte 31.
void ClampX25519(std::span<uint8_t, X25519KeySize> scalar);

// A new private key: random bytes, clamped.
X25519PrivateKey NewX25519PrivateKey();

}  // namespace hollin::crypto
