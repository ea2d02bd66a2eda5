/*
 * Seals and opens messages under one key, held in a Secret that wipes it on destruction. The
 * constructor initialises libsodium, which is why Seal and Open do not do so themselves. Both have
 * CheckAEADOutput examine the buffers before the library call and return the front part of dst
 * that holds the result.
 */
#include "base/crypto/xchacha20poly1305.h"

#include <sodium.h>

#include "base/crypto/aead_checks.h"
#include "base/crypto/sodium.h"

namespace hollin::crypto {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == XChaCha20Poly1305KeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == XChaCha20Poly1305NonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == XChaCha20Poly1305Overhead);

XChaCha20Poly1305::XChaCha20Poly1305(std::span<const uint8_t, XChaCha20Poly1305KeySize> key)
    : key_(key) {
  detail::EnsureSodium();
}

Result<std::span<uint8_t>> XChaCha20Poly1305::Seal(
    std::span<uint8_t> dst, std::span<const uint8_t, XChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> additionalData) const {
  // This sum could wrap for an enormous plaintext, but need is not used until the size test below
  // has passed.
  const size_t need = plaintext.size() + XChaCha20Poly1305Overhead;
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    Fatal("xchacha20poly1305: message too large");
  }
  detail::CheckAEADOutput("xchacha20poly1305", dst, need, plaintext);
  unsigned long long len = 0;
  // The null argument is the secret nonce, which this construction does not use. The tag is
  // appended to the ciphertext, which accounts for the 16 extra bytes in need.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(dst.data(), &len, plaintext.data(),
                                                 plaintext.size(), additionalData.data(),
                                                 additionalData.size(), nullptr, nonce.data(),
                                                 key_.data()) != 0) {
    return NewError("xchacha20poly1305: sealing failed");
  }
  return dst.first(need);
}

Result<std::span<uint8_t>> XChaCha20Poly1305::Open(
    std::span<uint8_t> dst, std::span<const uint8_t, XChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> ciphertext, std::span<const uint8_t> additionalData) const {
  // Subtracting the tag size from a shorter input would wrap. Exactly 16 bytes is the sealed form
  // of an empty message and gives n = 0.
  if (ciphertext.size() < XChaCha20Poly1305Overhead) return ErrOpen();
  const size_t n = ciphertext.size() - XChaCha20Poly1305Overhead;
  detail::CheckAEADOutput("xchacha20poly1305", dst, n, ciphertext);
  unsigned long long len = 0;
  // libsodium checks the tag before it writes any plaintext.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(dst.data(), &len, nullptr, ciphertext.data(),
                                                 ciphertext.size(), additionalData.data(),
                                                 additionalData.size(), nonce.data(),
                                                 key_.data()) != 0) {
    // A wrong key, nonce or additional data gives the same error as a modified ciphertext.
    return ErrOpen();
  }
  return dst.first(n);
}

}  // namespace hollin::crypto
