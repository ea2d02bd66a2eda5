/*
 * Builds NaCl boxes from two steps: BoxBeforeNM turns a key pair into a shared key, and the
 * secretbox functions seal or open with it. BoxSeal and BoxOpen run both steps per call, while the
 * AfterPrecomputation forms start from a key the caller kept. Nothing is stored between calls.
 */
#include "base/crypto/box.h"

#include <sodium.h>

#include "base/crypto/sodium.h"

namespace hollin::crypto {

static_assert(crypto_box_PUBLICKEYBYTES == BoxPublicKeySize);
static_assert(crypto_box_SECRETKEYBYTES == BoxPrivateKeySize);
static_assert(crypto_box_NONCEBYTES == BoxNonceSize);
static_assert(crypto_box_MACBYTES == BoxOverhead);
static_assert(crypto_box_BEFORENMBYTES == BoxSharedKey::Size);
// Nonces and destination buffers go to the secretbox functions unchanged, so both layers must
// agree on these sizes.
static_assert(BoxNonceSize == SecretboxNonceSize && BoxOverhead == SecretboxOverhead);

// Sealing and opening with a key pair are the precomputation followed by a secretbox, as NaCl
// defines them; the temporary shared key is wiped on return.
std::span<uint8_t> BoxSeal(std::span<uint8_t> dst, std::span<const uint8_t> message,
                           std::span<const uint8_t, BoxNonceSize> nonce,
                           std::span<const uint8_t, BoxPublicKeySize> peersPublicKey,
                           std::span<const uint8_t, BoxPrivateKeySize> privateKey) {
  return SealAfterPrecomputation(dst, message, nonce, BoxBeforeNM(peersPublicKey, privateKey));
}

Result<std::span<uint8_t>> BoxOpen(std::span<uint8_t> dst, std::span<const uint8_t> box,
                                   std::span<const uint8_t, BoxNonceSize> nonce,
                                   std::span<const uint8_t, BoxPublicKeySize> peersPublicKey,
                                   std::span<const uint8_t, BoxPrivateKeySize> privateKey) {
  return OpenAfterPrecomputation(dst, box, nonce, BoxBeforeNM(peersPublicKey, privateKey));
}

BoxSharedKey BoxBeforeNM(std::span<const uint8_t, BoxPublicKeySize> peersPublicKey,
                         std::span<const uint8_t, BoxPrivateKeySize> privateKey) {
  detail::EnsureSodium();
  // crypto_box_beforenm without libsodium's low-order refusal (see box.h).
  Secret<32> dh;
  // A non-zero return does not end the derivation: dh is set to known contents, and the hash below
  // runs on it as usual.
  if (crypto_scalarmult(dh.data(), privateKey.data(), peersPublicKey.data()) != 0) {
    Wipe(dh.mutableSpan());
  }
  static const uint8_t zeros[16] = {};
  BoxSharedKey k;
  // The X25519 output serves as HSalsa20's key and the 16 zero bytes as its input; the null
  // argument selects the standard Salsa20 constants. Changing either would break agreement with
  // other NaCl implementations.
  crypto_core_hsalsa20(k.data(), zeros, dh.data(), nullptr);
  return k;
}

std::span<uint8_t> SealAfterPrecomputation(std::span<uint8_t> dst,
                                           std::span<const uint8_t> message,
                                           std::span<const uint8_t, BoxNonceSize> nonce,
                                           const BoxSharedKey& sharedKey) {
  // Both sides hold the same shared key, so a nonce must not repeat across the two directions
  // either, not just within one.
  return SecretboxSeal(dst, message, nonce, sharedKey.span());
}

Result<std::span<uint8_t>> OpenAfterPrecomputation(std::span<uint8_t> dst,
                                                   std::span<const uint8_t> box,
                                                   std::span<const uint8_t, BoxNonceSize> nonce,
                                                   const BoxSharedKey& sharedKey) {
  return SecretboxOpen(dst, box, nonce, sharedKey.span());
}

}  // namespace hollin::crypto
