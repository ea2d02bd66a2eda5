// MonoNanos: the process's cheap monotonic reading, for packet paths, deadlines and timers.
#pragma once

#include <cstdint>
#include <ctime>

namespace hollin {

namespace detail {

struct ClockHoldState {
  int depth = 0;
  int reuse = 0;  // readings that may still repeat the last one
  int64_t mono = 0;
  struct timespec wall = {};
  bool wallRead = false;  // wall was read with mono
};

inline thread_local ClockHoldState t_clockHold;

inline int64_t ReadMonoNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t HeldMonoNanos();
// CLOCK_REALTIME with the monotonic reading taken with it, held like MonoNanos.
void ReadWallAndMono(struct timespec& wall, int64_t& mono);

}  // namespace detail

// Nanoseconds on CLOCK_MONOTONIC (a vDSO call, 20–40 ns; see bench/conc). Never goes back; not
// related to wall-clock time; the same reading the timer thread and timed waits use.
inline int64_t MonoNanos() {
  if (detail::t_clockHold.depth != 0) [[unlikely]] return detail::HeldMonoNanos();
  return detail::ReadMonoNanos();
}

// Open on a thread for a burst of packets: there the real clock's readings repeat one reading for
// up to kReuse further calls, so a packet's half-dozen time stamps cost a fraction of a clock
// read. A reading is at most kReuse calls old, so a loop that waits for the clock to move still
// sees it move; fake clocks are not affected. Holds nest.
class ClockHold {
 public:
  static constexpr int kReuse = 15;

  ClockHold() noexcept {
    if (detail::t_clockHold.depth++ == 0) detail::t_clockHold.reuse = 0;
  }
  ~ClockHold() { --detail::t_clockHold.depth; }
  ClockHold(const ClockHold&) = delete;
  ClockHold& operator=(const ClockHold&) = delete;
};

}  // namespace hollin
