// MonoNanos: the process's cheap monotonic reading, for packet paths, deadlines and timers.
#pragma once

#include <cstdint>
#include <ctime>

namespace hollin {

// Nanoseconds on CLOCK_MONOTONIC (a vDSO call, about 20 ns; see bench/conc). Never goes back; not
// related to wall-clock time; the same reading the timer thread and timed waits use.
inline int64_t MonoNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace hollin
