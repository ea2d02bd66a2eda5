// A one-way bounded byte queue whose reads and writes block, honour deadlines and wake when the
// other side acts or closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/errors.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"

namespace hollin::memnet {

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // Make pipes with std::make_shared: deadline timers hold weak references to them.
  Pipe(std::string name, size_t maxBuf);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  const std::string& name() const { return name_; }

  // Waits for bytes; returns queued bytes even after Close, then ErrEOF(). A passed read deadline
  // gives net::ErrDeadlineExceeded(). An empty p returns 0 at once.
  Result<size_t> Read(std::span<uint8_t> p) HOLLIN_EXCLUDES(mu_);
  // Queues all of p, waiting for room. On a closed pipe or a passed deadline it fails, with the
  // count already queued carried in the error (net::Written).
  Result<size_t> Write(std::span<const uint8_t> p) HOLLIN_EXCLUDES(mu_);
  // Marks the pipe closed, cancels both deadline timers and wakes every waiter. Always succeeds.
  Error Close() HOLLIN_EXCLUDES(mu_);
  // Zero clears the deadline; a past one wakes waiters now. Never fails.
  Error SetReadDeadline(Time t) HOLLIN_EXCLUDES(mu_);
  Error SetWriteDeadline(Time t) HOLLIN_EXCLUDES(mu_);

 private:
  enum class Attempt { kBytes, kWaited, kError };
  size_t RoomLocked() const HOLLIN_REQUIRES(mu_) { return maxBuf_ - size_; }
  void AppendLocked(std::span<const uint8_t> p) HOLLIN_REQUIRES(mu_);
  size_t TakeLocked(std::span<uint8_t> p) HOLLIN_REQUIRES(mu_);
  void SetDeadlineLocked(Time t, Time& slot, Timer& timer) HOLLIN_REQUIRES(mu_);
  static bool PassedLocked(const Time& deadline);

  const std::string name_;
  const size_t maxBuf_;
  Mutex mu_;
  // Readers and writers wait apart, and every wake-up reaches all of its kind: with one shared
  // variable and one woken waiter, the wake-up could land on a waiter of the wrong kind.
  CondVar readable_;
  CondVar writable_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  // Unread bytes in a ring that grows on demand up to maxBuf_.
  std::vector<uint8_t> ring_ HOLLIN_GUARDED_BY(mu_);
  size_t head_ HOLLIN_GUARDED_BY(mu_) = 0;
  size_t size_ HOLLIN_GUARDED_BY(mu_) = 0;
  Time readTimeout_ HOLLIN_GUARDED_BY(mu_);
  Time writeTimeout_ HOLLIN_GUARDED_BY(mu_);
  Timer readTimer_ HOLLIN_GUARDED_BY(mu_);
  Timer writeTimer_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::memnet
