// Last words before a programming-error abort: work that must happen on this thread when Fatal
// stops the process inside a scope, such as discarding a cache a half-done change would poison.
#pragma once

#include <functional>

namespace hollin {

// While it lives, a Fatal on the constructing thread runs fn after writing its message and
// before aborting: innermost hook first, each at most once (a hook that faults itself is not run
// again). Scoped: destroy in reverse order of construction, on the same thread.
class FatalHook {
 public:
  explicit FatalHook(std::function<void()> fn);
  ~FatalHook();
  FatalHook(const FatalHook&) = delete;
  FatalHook& operator=(const FatalHook&) = delete;

  // Runs and pops this thread's hooks, innermost first; Fatal calls it.
  static void RunAll();

 private:
  std::function<void()> fn_;
  FatalHook* prev_;
};

}  // namespace hollin
