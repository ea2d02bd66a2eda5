// The sliding window of received transport counters of one keypair: a counter is accepted once,
// and only while it is at most WindowSize behind the greatest counter seen. Not locked: one
// receive task owns each keypair's filter.
#pragma once

#include <array>
#include <cstdint>

namespace hollin::replay {

class Filter {
 public:
  static constexpr uint64_t BlockBits = 64;
  static constexpr uint64_t RingBlocks = 128;  // 1 KiB of bits
  static constexpr uint64_t WindowSize = (RingBlocks - 1) * BlockBits;  // 8,128

  Filter() { ring_.fill(0); }

  // Forgets every counter.
  void Reset() {
    last_ = 0;
    ring_[0] = 0;
  }

  // Whether counter is new, below limit and inside the window; marks it seen when it is.
  bool ValidateCounter(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    const uint64_t block = counter / BlockBits;
    if (counter > last_) {
      const uint64_t current = last_ / BlockBits;
      uint64_t diff = block - current;
      if (diff > RingBlocks) diff = RingBlocks;
      for (uint64_t i = current + 1; i <= current + diff; i++) ring_[i % RingBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > WindowSize) {
      return false;
    }
    const uint64_t bit = uint64_t(1) << (counter % BlockBits);
    uint64_t& word = ring_[block % RingBlocks];
    const bool seen = (word & bit) != 0;
    word |= bit;
    return !seen;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, RingBlocks> ring_;
};

}  // namespace hollin::replay
