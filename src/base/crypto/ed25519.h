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

// Implementations agree on honest signatures but not on crafted edge cases (small-order points,
// non-canonical encodings), and nodes that must reach the same verdict on the same records need
// the same rules. Three rule sets, each named for what it accepts:

// RFC 8032 verification as most implementations do it: S must be below the group order; the
// public key may be any encoding of a curve point (a y coordinate of p or more is reduced, and
// small-order keys are not refused); the check is cofactorless, [S]B = R + [k]A, comparing the
// computed R with the signature's R byte for byte (so only its canonical encoding matches).
bool Ed25519Verify(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                   std::span<const uint8_t> message,
                   std::span<const uint8_t, Ed25519SignatureSize> sig);

// ZIP 215: as above for S and the public key, and R may be any encoding of a curve point too; the
// check is cofactored, [8][S]B = [8]R + [8][k]A. Every valid RFC 8032 signature passes, and the
// verdict does not depend on implementation choices, which is why consensus data uses it.
bool Ed25519VerifyZIP215(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                         std::span<const uint8_t> message,
                         std::span<const uint8_t, Ed25519SignatureSize> sig);

// libsodium's strict rules: additionally refuses small-order and non-canonical public keys and R
// values.
bool Ed25519VerifyStrict(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                         std::span<const uint8_t> message,
                         std::span<const uint8_t, Ed25519SignatureSize> sig);

}  // namespace hollin::crypto
