/*
 * Makes Ed25519 keys, signs and verifies through libsodium. Private keys carry their public half,
 * which ties the functions together: Ed25519FromSeed lays out both halves, Ed25519Public copies
 * the second one out, and Ed25519Sign passes the whole to the library.
 */
#include "base/crypto/ed25519.h"

#include <sodium.h>

#include "base/crypto/random.h"
#include "base/crypto/sodium.h"
#include "base/error.h"

namespace hollin::crypto {

static_assert(crypto_sign_SEEDBYTES == Ed25519SeedSize);
static_assert(crypto_sign_PUBLICKEYBYTES == Ed25519PublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == Ed25519PrivateKeySize);
static_assert(crypto_sign_BYTES == Ed25519SignatureSize);

Ed25519PrivateKey Ed25519FromSeed(std::span<const uint8_t, Ed25519SeedSize> seed) {
  detail::EnsureSodium();
  Ed25519PrivateKey priv;
  // Required by the call but not returned, since priv holds the same bytes.
  uint8_t pub[Ed25519PublicKeySize];
  // libsodium's secret key is exactly seed || public key.
  if (crypto_sign_seed_keypair(pub, priv.data(), seed.data()) != 0) {
    Fatal("ed25519: key derivation failed");
  }
  return priv;
}

Ed25519PrivateKey NewEd25519PrivateKey() {
  Secret<Ed25519SeedSize> seed;
  RandomBytes(seed.mutableSpan());
  return Ed25519FromSeed(seed.span());
}

Ed25519PublicKey Ed25519Public(const Ed25519PrivateKey& priv) {
  Ed25519PublicKey pub;
  // Copies bytes 32 to 63 without any curve arithmetic, so the result is right only if the two
  // halves of priv belong together.
  for (size_t i = 0; i < Ed25519PublicKeySize; i++) pub[i] = priv.data()[Ed25519SeedSize + i];
  return pub;
}

Ed25519Signature Ed25519Sign(const Ed25519PrivateKey& priv, std::span<const uint8_t> message) {
  detail::EnsureSodium();
  Ed25519Signature sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), priv.data()) !=
      0) {
    Fatal("ed25519: signing failed");
  }
  return sig;
}

bool Ed25519VerifyStrict(std::span<const uint8_t, Ed25519PublicKeySize> pub,
                         std::span<const uint8_t> message,
                         std::span<const uint8_t, Ed25519SignatureSize> sig) {
  detail::EnsureSodium();
  // Malformed input and a mismatched signature both give false, so callers cannot tell them apart.
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pub.data()) == 0;
}

}  // namespace hollin::crypto
