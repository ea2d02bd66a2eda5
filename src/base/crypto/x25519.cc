/*
 * Wraps libsodium's scalar multiplication for key agreement and for deriving public keys. A new
 * private key is filled by RandomBytes and clamped before it is returned, and a failed agreement
 * wipes the output before the error goes back.
 */
#include "base/crypto/x25519.h"

#include <sodium.h>

#include "base/crypto/random.h"
#include "base/crypto/sodium.h"

namespace hollin::crypto {

static_assert(crypto_scalarmult_BYTES == X25519KeySize);
static_assert(crypto_scalarmult_SCALARBYTES == X25519KeySize);

const Error& ErrX25519LowOrder() {
  static const Error& err = *new Error(NewError("bad input point: low order point"));
  return err;
}

Error X25519(std::span<uint8_t, X25519KeySize> out, std::span<const uint8_t, X25519KeySize> scalar,
             std::span<const uint8_t, X25519KeySize> point) {
  detail::EnsureSodium();
  // libsodium refuses known low-order points up front and checks the output for zero after.
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    Wipe(out);
    return ErrX25519LowOrder();
  }
  return {};
}

void X25519Base(std::span<uint8_t, X25519KeySize> out,
                std::span<const uint8_t, X25519KeySize> scalar) {
  detail::EnsureSodium();
  // The only failure is an all-zero result, which clamping makes impossible.
  if (crypto_scalarmult_base(out.data(), scalar.data()) != 0) {
    Fatal("x25519: base point multiplication failed");
  }
}

X25519PublicKey X25519Base(const X25519PrivateKey& priv) {
  X25519PublicKey pub;
  // The array converts to a fixed-size span, which selects the two-argument overload.
  X25519Base(pub, priv.span());
  return pub;
}

// A first byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f and one of 0x00 becomes
// 0x40. Clamping a second time changes nothing.
void ClampX25519(std::span<uint8_t, X25519KeySize> scalar) {
  scalar[0] &= 248;
  scalar[31] = (scalar[31] & 127) | 64;
}

X25519PrivateKey NewX25519PrivateKey() {
  X25519PrivateKey k;
  RandomBytes(k.mutableSpan());
  ClampX25519(k.mutableSpan());
  return k;
}

}  // namespace hollin::crypto
