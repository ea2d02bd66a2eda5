// NaCl box (Curve25519, XSalsa20, Poly1305) through libsodium. A box is the 16-byte tag followed
// by the ciphertext; buffers follow the secretbox rules (exact in place or disjoint).
#pragma once

#include <cstdint>
#include <span>

#include "base/crypto/secret.h"
#include "base/crypto/secretbox.h"
#include "base/result.h"

namespace hollin::crypto {

inline constexpr size_t BoxPublicKeySize = 32;
inline constexpr size_t BoxPrivateKeySize = 32;
inline constexpr size_t BoxNonceSize = 24;
inline constexpr size_t BoxOverhead = 16;

// The precomputed key of one private key and one peer public key (X25519, then HSalsa20). Both
// sides of a pair derive the same value; sealing with it is a secretbox.
using BoxSharedKey = Secret<32, struct BoxSharedKeyTag>;

// As in NaCl, and unlike libsodium's own box functions, a low-order peer key is not refused: the
// shared key is then the one derived from an all-zero X25519 output, which anyone can compute.
// Keys come from the network; refusing them here would turn a bad peer key into a failure path
// that every caller must handle, while accepting one only exposes traffic with that same peer.

// Seals message from privateKey to peersPublicKey.
std::span<uint8_t> BoxSeal(std::span<uint8_t> dst, std::span<const uint8_t> message,
                                   std::span<const uint8_t, BoxNonceSize> nonce,
                                   std::span<const uint8_t, BoxPublicKeySize> peersPublicKey,
                                   std::span<const uint8_t, BoxPrivateKeySize> privateKey);

// Opens a box sealed by the holder of peersPublicKey to privateKey. Fails with ErrBoxOpen.
Result<std::span<uint8_t>> BoxOpen(std::span<uint8_t> dst, std::span<const uint8_t> box,
                                   std::span<const uint8_t, BoxNonceSize> nonce,
                                   std::span<const uint8_t, BoxPublicKeySize> peersPublicKey,
                                   std::span<const uint8_t, BoxPrivateKeySize> privateKey);

// The shared key of the pair, for sealing many boxes without an X25519 each.
BoxSharedKey BoxBeforeNM(std::span<const uint8_t, BoxPublicKeySize> peersPublicKey,
                                 std::span<const uint8_t, BoxPrivateKeySize> privateKey);

std::span<uint8_t> SealAfterPrecomputation(std::span<uint8_t> dst,
                                           std::span<const uint8_t> message,
                                           std::span<const uint8_t, BoxNonceSize> nonce,
                                           const BoxSharedKey& sharedKey);

// Fails with ErrBoxOpen.
Result<std::span<uint8_t>> OpenAfterPrecomputation(std::span<uint8_t> dst,
                                                   std::span<const uint8_t> box,
                                                   std::span<const uint8_t, BoxNonceSize> nonce,
                                                   const BoxSharedKey& sharedKey);

}  // namespace hollin::crypto
