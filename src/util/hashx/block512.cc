/*
 * Handles writes that cross a block edge, and the ending or restarting of a stream. Sum finalizes
 * a copy of the hash state so that writing can go on, while Finish finalizes h_ itself.
 */
#include "util/hashx/block512.h"

#include <cstring>

namespace hollin::hashx {

Block512::Block512() = default;

void Block512::HashUintSlow(int bytes, uint64_t n) {
  for (int i = 0; i < bytes; i++) {
    HashUint8(uint8_t(n));
    n >>= 8;
  }
}

void Block512::HashBytesSlow(std::span<const uint8_t> b) {
  size_t n = 0;
  if (nx_ > 0) {
    n = std::min(kBlock - nx_, b.size());
    std::memcpy(x_ + nx_, b.data(), n);
    nx_ += n;
    if (nx_ == kBlock) Flush();
  }
  if (b.size() - n >= kBlock) {
    // Whole blocks bypass the buffer. With 60 bytes buffered and 200 arriving, 4 complete the
    // block, 192 go directly to h_ and 4 stay in x_.
    size_t whole = (b.size() - n) & ~(kBlock - 1);
    h_.Update(b.subspan(n, whole));
    n += whole;
  }
  if (b.size() > n) {
    // nx_ is 0 here unless b fitted entirely into the partly filled buffer above.
    std::memcpy(x_ + nx_, b.data() + n, b.size() - n);
    nx_ += b.size() - n;
  }
}

void Block512::Sum(std::vector<uint8_t>& b) {
  if (nx_ > 0) Flush();
  crypto::Sha256 fork = h_;
  size_t at = b.size();
  b.resize(at + Size());
  fork.Final(std::span<uint8_t>(b.data() + at, Size()));
}

void Block512::Finish(std::span<uint8_t, 32> out) {
  if (nx_ > 0) Flush();
  h_.Final(out);
}

void Block512::Reset() {
  h_ = init_;
  nx_ = 0;
}

}  // namespace hollin::hashx
