// HMAC (RFC 2104) over any of our hashers: HMAC-BLAKE2s-256 as WireGuard and Noise use it (block
// size 64) and HMAC-SHA-256. One generic construction, so both behave the same.
#pragma once

#include <cstdint>
#include <span>

#include "base/crypto/blake2s.h"
#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"

namespace hollin::crypto {

// H: default-constructible hasher with BlockSize, DigestSize, Update and Final.
template <class H>
class Hmac {
 public:
  static constexpr size_t Size = H::DigestSize;

  explicit Hmac(std::span<const uint8_t> key) {
    uint8_t pad[H::BlockSize] = {};
    if (key.size() > H::BlockSize) {
      H h;
      h.Update(key);
      h.Final(std::span<uint8_t>(pad, Size));
    } else {
      for (size_t i = 0; i < key.size(); i++) pad[i] = key[i];
    }
    for (uint8_t& b : pad) b ^= 0x36;
    inner_.Update(pad);
    for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
    outer_.Update(pad);
    Wipe(pad);
  }

  Hmac& Update(std::span<const uint8_t> data) {
    inner_.Update(data);
    return *this;
  }

  // The hasher is finished afterwards.
  void Final(std::span<uint8_t, Size> out) {
    uint8_t digest[Size];
    inner_.Final(digest);
    outer_.Update(digest);
    outer_.Final(out);
    Wipe(digest);
  }

 private:
  H inner_;
  H outer_;
};

using HmacBlake2sHasher = Hmac<Blake2s>;
using HmacSha256Hasher = Hmac<Sha256>;

template <class H>
void HmacSum(std::span<uint8_t, H::DigestSize> out, std::span<const uint8_t> key,
             std::span<const uint8_t> data) {
  Hmac<H>(key).Update(data).Final(out);
}

inline void HmacBlake2s(std::span<uint8_t, 32> out, std::span<const uint8_t> key,
                        std::span<const uint8_t> data) {
  HmacSum<Blake2s>(out, key, data);
}

inline void HmacSha256(std::span<uint8_t, 32> out, std::span<const uint8_t> key,
                       std::span<const uint8_t> data) {
  HmacSum<Sha256>(out, key, data);
}

}  // namespace hollin::crypto
