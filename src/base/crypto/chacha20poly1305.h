// ChaCha20-Poly1305 (RFC 8439) from OpenSSL's provider, built for packet paths: the key is set up
// once per object, and each packet only sets its nonce on an already keyed context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/crypto/secret.h"
#include "base/result.h"

namespace hollin::crypto {

inline constexpr size_t ChaCha20Poly1305KeySize = 32;
inline constexpr size_t ChaCha20Poly1305NonceSize = 12;
inline constexpr size_t ChaCha20Poly1305Overhead = 16;  // the Poly1305 tag

using ChaCha20Poly1305Nonce = std::array<uint8_t, ChaCha20Poly1305NonceSize>;

// The tag did not verify: wrong key, wrong nonce, wrong additional data or a modified message.
// One shared value, so a flood of forged packets costs no allocation.
const Error& ErrOpen();

// The nonce of a message counter: four zero bytes, then the counter in little-endian order.
ChaCha20Poly1305Nonce NonceFromCounter(uint64_t counter);
void PutNonceFromCounter(std::span<uint8_t, ChaCha20Poly1305NonceSize> nonce, uint64_t counter);

// One key. Safe for concurrent use: each call takes one of a few keyed contexts for itself (made
// on first need and then kept), so several threads sealing under one key do not serialise and
// steady-state calls allocate nothing.
class ChaCha20Poly1305 {
 public:
  static Result<ChaCha20Poly1305> New(std::span<const uint8_t, ChaCha20Poly1305KeySize> key);

  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  ~ChaCha20Poly1305();

  // Writes the ciphertext followed by the 16-byte tag to dst, which must hold plaintext.size() + 16
  // bytes, and returns that part of dst. dst may start at plaintext (sealing in place) but must
  // not otherwise overlap it; a short or overlapping dst is a programming error.
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst,
                                  std::span<const uint8_t, ChaCha20Poly1305NonceSize> nonce,
                                  std::span<const uint8_t> plaintext,
                                  std::span<const uint8_t> additionalData = {}) const;

  // Authenticates and decrypts ciphertext (message then tag) into dst, which must hold
  // ciphertext.size() - 16 bytes; in place allowed as for Seal. Fails with ErrOpen, and then the
  // bytes written to dst are zeroed again.
  Result<std::span<uint8_t>> Open(std::span<uint8_t> dst,
                                  std::span<const uint8_t, ChaCha20Poly1305NonceSize> nonce,
                                  std::span<const uint8_t> ciphertext,
                                  std::span<const uint8_t> additionalData = {}) const;

 private:
  struct Impl;
  explicit ChaCha20Poly1305(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollin::crypto
