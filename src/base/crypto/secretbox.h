// NaCl secretbox (XSalsa20-Poly1305) through libsodium. The output is the 16-byte Poly1305 tag
// followed by the ciphertext, as NaCl defines it.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace hollin::crypto {

inline constexpr size_t SecretboxKeySize = 32;
inline constexpr size_t SecretboxNonceSize = 24;
inline constexpr size_t SecretboxOverhead = 16;

// A box did not open: wrong key, wrong nonce or a modified box. One shared value.
const Error& ErrBoxOpen();

// Writes tag and ciphertext (message.size() + 16 bytes) to dst and returns that part. dst may
// start at message (in place: the message moves up by 16 bytes) or be disjoint from it; anything
// else, or a short dst, is a programming error.
std::span<uint8_t> SecretboxSeal(std::span<uint8_t> dst, std::span<const uint8_t> message,
                                 std::span<const uint8_t, SecretboxNonceSize> nonce,
                                 std::span<const uint8_t, SecretboxKeySize> key);

// Opens box (tag then ciphertext) into dst, which must hold box.size() - 16 bytes. Fails with
// ErrBoxOpen, having written nothing.
Result<std::span<uint8_t>> SecretboxOpen(std::span<uint8_t> dst, std::span<const uint8_t> box,
                                         std::span<const uint8_t, SecretboxNonceSize> nonce,
                                         std::span<const uint8_t, SecretboxKeySize> key);

}  // namespace hollin::crypto
