// The process's standard logger: where library code that has no log function of its own writes
// (malformed knobs, foundation helpers, policy and proxy discovery lines).
//
// By default each line goes to standard error in one write, stamped with the local date and time
// ("2006/01/02 15:04:05 "). The host points it at its own log file with SetOutput and a
// time-of-day stamp with microseconds (SetFlags(Time | Microseconds)).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/fmt.h"

namespace hollin::stdlog {

// Parts of the stamp in front of every line.
enum Flag : int {
  Date = 1,          // 2006/01/02
  Time = 2,          // 15:04:05
  Microseconds = 4,  // 15:04:05.000000 (implies Time)
  UTC = 32,          // stamp in UTC rather than the local zone
  StdFlags = Date | Time,
};

// Formats a line and writes it, with its stamp and a line end, to the current output.
void VPrintf(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{hollin::detail::MakeFmtArg(args)...};
  VPrintf(format, a);
}

// The standard logger as a log function, for components that take one.
Logf Std();

// Where whole lines (stamp and line end included) go from now on; null restores standard error.
// The sink may be called from any thread at once and must not log through this logger.
void SetOutput(std::function<void(std::string_view line)> sink);
void SetFlags(int flags);
int Flags();

}  // namespace hollin::stdlog
