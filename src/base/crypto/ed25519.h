// Ed25519 signatures (RFC 8032, no prehashing) through libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/secret.h"

namespace hollin::crypto {

inline constexpr size_t Ed25519SeedSize = 32;
inline constexpr size_t Ed25519PublicKeySize = 32;
inline constexpr size_t Ed25519PrivateKeySize = 64;
inline constexpr size_t Ed25519SignatureSize = 64;

// The 64-byte private form: the 32-byte seed followed by the 32-byte public key.
using Ed25519PrivateKey = Secret<Ed25519PrivateKeySize, struct Ed25519PrivateTag>;
using Ed25519PublicKey = std::array<uint8_t, Ed25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, Ed25519SignatureSize>;

Ed25519PrivateKey Ed25519FromSeed(std::span<const uint8_t, Ed25519SeedSize> seed);

// A new key pair from the secure random source.
Ed25519PrivateKey NewEd25519PrivateKey();

// Bytes 32 to 63 of the private key.
Ed25519PublicKey Ed25519Public(const Ed25519PrivateKey& priv);

// Signs with the seed and the public half as stored, like every Ed25519 implementation that keeps
// the 64-byte form: a private key whose halves do not match gives signatures that do not verify.
Ed25519Signature Ed25519Sign(const Ed25519PrivateKey& priv, std::span<const uint8_t> message);

// RFC 8032 verification with libsodium's strict rules: S must be below the group order and
// small-order or non-canonical public keys and R values are refused.
bool Ed25519Verify(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                   std::span<const uint8_t> message,
                   std::span<const uint8_t, Ed25519SignatureSize> sig);

}  // namespace hollin::crypto
