/*
 * Builds the two prefixed loggers and the debug switch on first use, as function-local statics
 * that all callers share from then on.
 */
#include "util/syspolicy/internal/loggerx/loggerx.h"

#include "types/logger/stdlog/stdlog.h"

namespace hollin::loggerx {

const Logf& Standard() {
  static const Logf l = WithPrefix(stdlog::Std(), "syspolicy: ");
  return l;
}

const Logf& Verbose() {
  static const Logf l = WithPrefix(stdlog::Std(), "syspolicy: [v2] ");
  return l;
}

std::atomic<bool>& DebugLogging() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace hollin::loggerx
