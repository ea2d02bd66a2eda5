// Shared by the runtime tests that wait for another task to reach a state.
#pragma once

#include <thread>

namespace hollin {

// Spins (yielding) until cond holds: for waiting until another task is parked in a queue.
template <class F>
void Eventually(F cond) {
  while (!cond()) std::this_thread::yield();
}

}  // namespace hollin
