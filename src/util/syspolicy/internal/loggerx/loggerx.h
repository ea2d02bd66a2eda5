// The policy layer's log lines: "syspolicy: " on every line, "syspolicy: [v2] " on verbose ones
// unless the debug switch is on.
#pragma once

#include <atomic>

#include "base/fmt.h"

namespace hollin::loggerx {

const Logf& Standard();
const Logf& Verbose();
std::atomic<bool>& DebugLogging();

template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  Standard()(format, args...);
}
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Standard()(format, args...);
}
template <class... Args>
void Verbosef(std::string_view format, const Args&... args) {
  (DebugLogging().load(std::memory_order_relaxed) ? Standard() : Verbose())(format, args...);
}

}  // namespace hollin::loggerx
