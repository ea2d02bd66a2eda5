// XChaCha20-Poly1305 (ChaCha20-Poly1305 with a 24-byte nonce, safe to draw at random) through
// libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/secret.h"
#include "base/result.h"

namespace hollin::crypto {

inline constexpr size_t XChaCha20Poly1305KeySize = 32;
inline constexpr size_t XChaCha20Poly1305NonceSize = 24;
inline constexpr size_t XChaCha20Poly1305Overhead = 16;

// One key; stateless apart from it, so safe for concurrent use. Buffers follow the rules of
// ChaCha20Poly1305 (exact in place or disjoint); a failed Open gives ErrOpen and zeroes dst.
class XChaCha20Poly1305 {
 public:
  explicit XChaCha20Poly1305(std::span<const uint8_t, XChaCha20Poly1305KeySize> key);

  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst,
                                  std::span<const uint8_t, XChaCha20Poly1305NonceSize> nonce,
                                  std::span<const uint8_t> plaintext,
                                  std::span<const uint8_t> additionalData = {}) const;
  Result<std::span<uint8_t>> Open(std::span<uint8_t> dst,
                                  std::span<const uint8_t, XChaCha20Poly1305NonceSize> nonce,
                                  std::span<const uint8_t> ciphertext,
                                  std::span<const uint8_t> additionalData = {}) const;

 private:
  Secret<XChaCha20Poly1305KeySize> key_;
};

}  // namespace hollin::crypto
