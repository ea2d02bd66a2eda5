// Backoff paces a retry loop: after each failed attempt the loop calls BackOff with the error,
// which waits for a growing, randomised delay; a call without error (or Reset) starts over.
//
//   backoff::Backoff bo = backoff::NewBackoff("mapRoutine", logf, 30s);
//   for (;;) {
//     Error err = PollOnce(ctx);
//     bo.BackOff(ctx, err);
//     if (ctx.Err()) return;
//   }
//
// A Backoff belongs to one retry loop and is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/time.h"
#include "cvtime/cvtime.h"

namespace hollin::backoff {

class Backoff {
 public:
  Backoff(std::string name, Logf logf, Duration maxBackoff);

  // No error: resets the failure count and returns at once. An error: counts a failure (unless
  // ctx has already ended, when it returns at once) and waits min(maxBackoff, n² × 10ms) times a
  // random factor in [0.5, 1.5), or until ctx ends.
  void BackOff(const Context& ctx, const Error& err);
  void Reset() { n = 0; }

  // Makes the timer of each wait; the system clock unless a test sets another.
  hollin::Clock* Clock;
  // Only delays at least this long are logged; zero logs every delay.
  Duration LogLongerThan{0};

 private:
  int64_t n = 0;  // consecutive failures so far
  Duration maxBackoff;
  std::string name;
  Logf logf;
};

inline Backoff NewBackoff(std::string name, Logf logf, Duration maxBackoff) {
  return Backoff(std::move(name), std::move(logf), maxBackoff);
}

}  // namespace hollin::backoff
