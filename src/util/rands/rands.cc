#include "util/rands/rands.h"

#include <vector>

#include "base/crypto/random.h"
#include "base/error.h"
#include "base/strconv.h"

namespace hollin::rands {

namespace {

using u128 = unsigned __int128;

constexpr u128 kMul = u128(0x2360ed051fc65da4ull) << 64 | 0x4385df649fccf645ull;
constexpr u128 kInc = u128(0x5851f42d4c957f2dull) << 64 | 0x14057b7ef767814full;
constexpr uint64_t kCheapMul = 0xda942042e4dd58b5ull;

// The 128-bit PCG with the DXSM output function.
class PCG {
 public:
  PCG(uint64_t hi, uint64_t lo) : state_(u128(hi) << 64 | lo) {}
  uint64_t Uint64() {
    state_ = state_ * kMul + kInc;
    uint64_t hi = uint64_t(state_ >> 64);
    uint64_t lo = uint64_t(state_);
    hi ^= hi >> 32;
    hi *= kCheapMul;
    hi ^= hi >> 48;
    hi *= lo | 1;
    return hi;
  }

 private:
  u128 state_;
};

}  // namespace

int64_t IntN(uint64_t seed, int64_t n) {
  if (n <= 0) Fatal("rands.IntN: n must be at least 1");
  PCG r(seed, seed);
  const uint64_t un = uint64_t(n);
  if ((un & (un - 1)) == 0) return int64_t(r.Uint64() & (un - 1));
  // Lemire's multiply-and-reject: the high half of x*n, redrawn while the low half falls in the
  // biased zone below 2^64 mod n.
  u128 m = u128(r.Uint64()) * un;
  if (uint64_t(m) < un) {
    const uint64_t thresh = (0 - un) % un;
    while (uint64_t(m) < thresh) m = u128(r.Uint64()) * un;
  }
  return int64_t(m >> 64);
}

std::string HexString(int n) {
  if (n <= 0) return {};
  std::vector<uint8_t> b((size_t(n) + 1) / 2);
  crypto::RandomBytes(b);
  std::string s = HexEncode(b);
  s.resize(size_t(n));
  return s;
}

}  // namespace hollin::rands
