// A token bucket per source address for handshake messages under load: 20 a second with a burst
// of 5. Idle buckets are swept every second by a timer that is armed only while the table is not
// empty, so an idle limiter wakes nothing and holds no thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/clock.h"
#include "base/netip/netip.h"
#include "base/sync.h"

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

  // Empties the table and enables the cleanup, ending a previous one.
  void Init();
  // Whether a handshake message from ip may be processed now. Addresses are keys exactly as
  // given, zone included.
  bool Allow(const netip::Addr& ip);
  // Ends the cleanup and waits for a sweep in progress. Allow keeps working, without cleanup.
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
  // The timer's callback: drops idle buckets and re-arms while any are left.
  void Sweep();
  void CleanupLocked() HOLLIN_REQUIRES(mu_);
  void ArmLocked() HOLLIN_REQUIRES(timerMu_);
  void StopCleanup();

  Clock& clock_;
  RWMutex mu_;
  std::unordered_map<netip::Addr, std::unique_ptr<Entry>> table_ HOLLIN_GUARDED_BY(mu_);
  // Taken after mu_ when both are held.
  Mutex timerMu_;
  CondVar timerCv_;                              // a sweep finished
  bool open_ HOLLIN_GUARDED_BY(timerMu_) = false;   // between Init and Close
  bool armed_ HOLLIN_GUARDED_BY(timerMu_) = false;  // a sweep is pending or running
  Timer timer_ HOLLIN_GUARDED_BY(timerMu_);
};

}  // namespace hollin::ratelimiter
