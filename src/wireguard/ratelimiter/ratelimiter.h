// A token bucket per source address for handshake messages under load: 20 a second with a burst
// of 5. Idle buckets are swept every second by a cleanup task whose ticker is stopped while the
// table is empty, so an idle limiter wakes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/task.h"

namespace hollin::ratelimiter {

inline constexpr int64_t PacketsPerSecond = 20;
inline constexpr int64_t PacketsBurstable = 5;
inline constexpr int64_t PacketCost = 1'000'000'000 / PacketsPerSecond;
inline constexpr int64_t MaxTokens = PacketCost * PacketsBurstable;
inline constexpr Duration GarbageCollectTime = seconds(1);

class Ratelimiter {
 public:
  explicit Ratelimiter(Clock& clock = DefaultClock()) : clock_(clock) {}
  ~Ratelimiter() { Close(); }
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Empties the table and starts a cleanup task, ending the previous one.
  void Init();
  // Whether a handshake message from ip may be processed now. Addresses are keys exactly as
  // given, zone included.
  bool Allow(const netip::Addr& ip);
  // Ends the cleanup task and waits for it. Allow keeps working, without cleanup.
  void Close();

  // For tests: the credit of ip's bucket, if it has one.
  std::optional<int64_t> TokensFor(const netip::Addr& ip);

 private:
  struct Entry {
    Mutex mu;
    int64_t lastTime HOLLIN_GUARDED_BY(mu) = 0;
    int64_t tokens HOLLIN_GUARDED_BY(mu) = 0;
  };

  // Credits the time since the bucket's last use and charges one message if it can pay.
  bool Take(Entry& e);
  void Run(Chan<bool> wake);
  // Drops idle buckets; whether the table is empty afterwards.
  bool Cleanup();

  Clock& clock_;
  RWMutex mu_;
  // Wakes the cleanup task when the table stops being empty; closed to end it. Capacity 1 and
  // sent to without waiting, so Allow never blocks on the task while holding the lock.
  std::optional<Chan<bool>> wake_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<netip::Addr, std::unique_ptr<Entry>> table_ HOLLIN_GUARDED_BY(mu_);
  WaitGroup tasks_;
};

}  // namespace hollin::ratelimiter
