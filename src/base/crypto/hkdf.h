// HKDF (RFC 5869) over HMAC-BLAKE2s and HMAC-SHA-256, and the Noise form that WireGuard and the
// control protocol use: up to three 32-byte outputs, empty info.
#pragma once

#include <cstdint>
#include <span>

#include "base/crypto/hmac.h"
#include "base/crypto/secret.h"
#include "base/error.h"

namespace hollin::crypto {

// Asked for more than 255 hash lengths of output.
const Error& ErrHkdfTooLong();

template <class H>
using HkdfPRK = Secret<H::DigestSize, struct HkdfPRKTag>;

// PRK = HMAC(salt, ikm). An empty salt acts as HashLen zero bytes, as the RFC says, because HMAC
// pads short keys with zeros anyway.
template <class H>
HkdfPRK<H> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  HkdfPRK<H> prk;
  HmacSum<H>(prk.mutableSpan(), salt, ikm);
  return prk;
}

// Fills out from prk and info. Fails with ErrHkdfTooLong beyond 255 * HashLen bytes.
template <class H>
Error HkdfExpand(std::span<uint8_t> out, std::span<const uint8_t> prk,
                 std::span<const uint8_t> info) {
  constexpr size_t n = H::DigestSize;
  if (out.size() > 255 * n) return ErrHkdfTooLong();
  uint8_t t[n];
  size_t done = 0;
  const Hmac<H> keyed(prk);  // copied per block instead of re-deriving the pads
  for (uint8_t counter = 1; done < out.size(); counter++) {
    Hmac<H> mac = keyed;
    if (counter > 1) mac.Update(t);
    mac.Update(info);
    mac.Update(std::span<const uint8_t>(&counter, 1));
    mac.Final(t);
    size_t take = out.size() - done < n ? out.size() - done : n;
    for (size_t i = 0; i < take; i++) out[done + i] = t[i];
    done += take;
  }
  Wipe(t);
  return {};
}

// Extract then expand.
template <class H>
Error Hkdf(std::span<uint8_t> out, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
           std::span<const uint8_t> info) {
  HkdfPRK<H> prk = HkdfExtract<H>(salt, ikm);
  return HkdfExpand<H>(out, prk.span(), info);
}

// Noise's HKDF(chainingKey, inputKeyMaterial) over HMAC-BLAKE2s: the first one, two or three
// 32-byte blocks of HKDF with salt = chainingKey and empty info. Outputs may share memory with
// the inputs (updating the chaining key in place is the usual call).
void NoiseHkdf(std::span<uint8_t, 32> out1, std::span<const uint8_t> chainingKey,
               std::span<const uint8_t> inputKeyMaterial);
void NoiseHkdf(std::span<uint8_t, 32> out1, std::span<uint8_t, 32> out2,
               std::span<const uint8_t> chainingKey, std::span<const uint8_t> inputKeyMaterial);
void NoiseHkdf(std::span<uint8_t, 32> out1, std::span<uint8_t, 32> out2,
               std::span<uint8_t, 32> out3, std::span<const uint8_t> chainingKey,
               std::span<const uint8_t> inputKeyMaterial);

}  // namespace hollin::crypto
