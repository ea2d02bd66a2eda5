// Shared by the tests that wait for another task (or the kernel) to reach a state.
#pragma once

#include <chrono>
#include <thread>

namespace hollin {

// Waits until cond holds: spins (yielding) at first, then checks every millisecond. Gives up and
// returns false after `bound`, so a behaviour that broke fails its test instead of hanging it.
template <class F>
[[nodiscard]] bool Eventually(F cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (int i = 0;; i++) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    if (i < 1000) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace hollin
