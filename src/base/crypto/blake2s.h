// BLAKE2s (RFC 7693), keyed and unkeyed, with any digest size from 1 to 32 bytes. The one place
// that picks the implementation: libb2, which is as fast as OpenSSL's EVP for the short inputs of
// handshakes and MACs (EVP wins only from about 1 KiB; bench/crypto) and, unlike OpenSSL 3.0,
// offers every size.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace hollin::crypto {

class Blake2s {
 public:
  static constexpr size_t BlockSize = 64;
  static constexpr size_t MaxSize = 32;
  static constexpr size_t MaxKeySize = 32;
  static constexpr size_t DigestSize = 32;  // of a default-constructed hasher

  // Unkeyed BLAKE2s-256.
  Blake2s();
  // size from 1 to 32, key up to 32 bytes (empty: unkeyed); anything else is a programming
  // error. New checks instead.
  explicit Blake2s(size_t size, std::span<const uint8_t> key = {});
  static Result<Blake2s> New(size_t size, std::span<const uint8_t> key = {});

  Blake2s(const Blake2s&) = default;  // forks the running hash
  Blake2s& operator=(const Blake2s&) = default;
  ~Blake2s();

  Blake2s& Update(std::span<const uint8_t> data);
  // Writes the digest; out.size() must equal size(). The hasher is finished afterwards.
  void Final(std::span<uint8_t> out);
  size_t size() const { return size_; }

 private:
  alignas(8) unsigned char state_[184];  // libb2's blake2s_state
  size_t size_;
};

// One-shot forms. out.size() is the digest size; sizes follow the Blake2s constructor.
std::array<uint8_t, 32> Blake2s256(std::span<const uint8_t> data);
void Blake2sSum(std::span<uint8_t> out, std::span<const uint8_t> data,
                std::span<const uint8_t> key = {});

}  // namespace hollin::crypto
