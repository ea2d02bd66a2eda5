// Block512: a buffered writer in front of SHA-256 that batches small writes (integers, short
// texts) into 64-byte blocks, so hashing a value graph costs one call into the hash per block
// instead of one per field. The digest is always SHA-256 of the plain byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/sha256.h"

namespace hollin::hashx {

class Block512 {
 public:
  static constexpr size_t kBlock = 64;

  Block512();
  Block512(const Block512&) = delete;
  Block512& operator=(const Block512&) = delete;

  // Integers, little-endian.
  void HashUint8(uint8_t n) {
    if (nx_ == kBlock) Flush();
    x_[nx_++] = n;
  }
  void HashUint32(uint32_t n) {
    if (nx_ <= kBlock - 4) {
      for (int i = 0; i < 4; i++) x_[nx_ + i] = uint8_t(n >> (8 * i));
      nx_ += 4;
    } else {
      HashUintSlow(4, n);
    }
  }
  void HashUint64(uint64_t n) {
    if (nx_ <= kBlock - 8) {
      for (int i = 0; i < 8; i++) x_[nx_ + i] = uint8_t(n >> (8 * i));
      nx_ += 8;
    } else {
      HashUintSlow(8, n);
    }
  }
  // The bytes as they are, without a length.
  void HashBytes(std::span<const uint8_t> b) {
    if (b.size() <= kBlock - nx_) {
      // Short pieces (texts, addresses) go straight into the buffer.
      if (!b.empty()) std::memcpy(x_ + nx_, b.data(), b.size());
      nx_ += b.size();
      return;
    }
    HashBytesSlow(b);
  }
  void HashString(std::string_view s) {
    HashBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  size_t Write(std::span<const uint8_t> b) {
    HashBytes(b);
    return b.size();
  }

  // Appends the digest of everything written so far to b; writing may go on afterwards.
  void Sum(std::vector<uint8_t>& b);
  // Writes the digest to out and ends the stream: Reset before writing again. Cheaper than Sum.
  void Finish(std::span<uint8_t, 32> out);
  // Starts a new, empty stream.
  void Reset();

  static constexpr size_t Size() { return crypto::Sha256::DigestSize; }
  static constexpr size_t BlockSize() { return crypto::Sha256::BlockSize; }

 private:
  void Flush() {
    h_.Update(std::span<const uint8_t>(x_, nx_));
    nx_ = 0;
  }
  void HashUintSlow(int bytes, uint64_t n);
  void HashBytesSlow(std::span<const uint8_t> b);

  crypto::Sha256 h_;
  crypto::Sha256 init_;  // a fresh state, copied over h_ by Reset
  uint8_t x_[kBlock];
  size_t nx_ = 0;  // bytes buffered in x_: handed to h_ when the next byte needs room
};

}  // namespace hollin::hashx
