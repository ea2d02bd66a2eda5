// JitterRand: the per-thread generator for jitter, shuffles and load spreading (never secrets).
#pragma once

#include <cstdint>

namespace hollin {

// A uniform random bit generator with 8 bytes of state per thread (SplitMix64, seeded from the
// system's random source on a thread's first draw). A thread_local std::mt19937_64 costs 2.5 KB
// in every thread's TLS block, allocated on each thread's first TLS use whether or not that
// thread ever draws.
class JitterRand {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type(0); }
  result_type operator()();
};

}  // namespace hollin
