/*
 * Produces a 64-bit random sequence per thread by adding a fixed step to thread-local state and
 * mixing the bits of the sum.
 */
#include "base/jitter.h"

#include <random>

namespace hollin {

namespace {
thread_local uint64_t t_jitterState = 0;  // 0: not seeded yet on this thread
}  // namespace

uint64_t JitterRand::operator()() {
  uint64_t s = t_jitterState;
  if (s == 0) {
    std::random_device rd;
    s = uint64_t(rd()) << 32 | rd();
  }
  s += 0x9e3779b97f4a7c15ull;
  // Zero means unseeded, so a sum of 0 is stored as 1.
  t_jitterState = s == 0 ? 1 : s;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace hollin
