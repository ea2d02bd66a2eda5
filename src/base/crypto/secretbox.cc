/*
 * Seals and opens authenticated boxes through libsodium's easy interface. Both directions work out
 * the output length first, pass it with dst to CheckAEADOutput, make sure the library is
 * initialised, and return just the front part of dst that has that length.
 */
#include "base/crypto/secretbox.h"

#include <sodium.h>

#include "base/crypto/aead_checks.h"
#include "base/crypto/sodium.h"

namespace hollin::crypto {

// The header states the sizes as its own constants, so the build stops here if one differs from
// the library's.
static_assert(crypto_secretbox_KEYBYTES == SecretboxKeySize);
static_assert(crypto_secretbox_NONCEBYTES == SecretboxNonceSize);
static_assert(crypto_secretbox_MACBYTES == SecretboxOverhead);

const Error& ErrBoxOpen() {
  static const Error& err = *new Error(NewError("nacl: message authentication failed"));
  return err;
}

std::span<uint8_t> SecretboxSeal(std::span<uint8_t> dst, std::span<const uint8_t> message,
                                 std::span<const uint8_t, SecretboxNonceSize> nonce,
                                 std::span<const uint8_t, SecretboxKeySize> key) {
  const size_t need = message.size() + SecretboxOverhead;
  detail::CheckAEADOutput("secretbox", dst, need, message);
  detail::EnsureSodium();
  // The easy interface copes with the in-place layout (output 16 bytes ahead of the input).
  if (crypto_secretbox_easy(dst.data(), message.data(), message.size(), nonce.data(),
                            key.data()) != 0) {
    Fatal("secretbox: sealing failed");
  }
  return dst.first(need);
}

Result<std::span<uint8_t>> SecretboxOpen(std::span<uint8_t> dst, std::span<const uint8_t> box,
                                         std::span<const uint8_t, SecretboxNonceSize> nonce,
                                         std::span<const uint8_t, SecretboxKeySize> key) {
  // Without this test the subtraction below would wrap for a box shorter than its tag. A box of
  // exactly 16 bytes passes and opens to an empty message.
  if (box.size() < SecretboxOverhead) return ErrBoxOpen();
  const size_t n = box.size() - SecretboxOverhead;
  detail::CheckAEADOutput("secretbox", dst, n, box);
  detail::EnsureSodium();
  if (crypto_secretbox_open_easy(dst.data(), box.data(), box.size(), nonce.data(), key.data()) !=
      0) {
    return ErrBoxOpen();
  }
  return dst.first(n);
}

}  // namespace hollin::crypto
