// SHA-256 through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace hollin::crypto {

inline constexpr size_t Sha256Size = 32;

std::array<uint8_t, Sha256Size> Sha256Sum(std::span<const uint8_t> data);

// Incremental hashing. Copying forks the running hash.
class Sha256 {
 public:
  static constexpr size_t BlockSize = 64;
  static constexpr size_t DigestSize = Sha256Size;

  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  ~Sha256();

  Sha256& Update(std::span<const uint8_t> data);
  // Writes the digest (out.size() must be 32). The hasher is finished afterwards.
  void Final(std::span<uint8_t> out);

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace hollin::crypto
