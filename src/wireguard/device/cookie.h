// MAC1, MAC2 and cookie replies: the receiver side (one checker per device) and the sender side
// (one generator per peer). A handshake message is its whole bytes; MAC1 sits at length - 32 and
// MAC2 in the last 16 bytes; "source" is the endpoint's DstToBytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/crypto/secret.h"
#include "base/sync.h"
#include "wireguard/device/noise_types.h"

namespace hollin::device {

inline constexpr int64_t CookieRefreshTimeNanos = 120'000'000'000;

class CookieChecker {
 public:
  explicit CookieChecker(Clock& clock = DefaultClock(), RandomFunc random = {})
      : clock_(clock), random_(std::move(random)) {}

  // Derives the keys from the device's public key; the cookie secret counts as expired.
  void Init(const NoisePublicKey& pk);
  bool CheckMAC1(std::span<const uint8_t> msg);
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src);
  // The reply to msg for receiver (msg's Sender), drawing a fresh secret when the old one expired.
  Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                         std::span<const uint8_t> src);

 private:
  bool SecretFreshLocked() const HOLLIN_REQUIRES_SHARED(mu_);

  Clock& clock_;
  const RandomFunc random_;
  RWMutex mu_;
  std::array<uint8_t, 32> mac1Key_ HOLLIN_GUARDED_BY(mu_){};
  crypto::Secret<32> secret_ HOLLIN_GUARDED_BY(mu_);
  std::optional<int64_t> secretSet_ HOLLIN_GUARDED_BY(mu_);  // Mono(); none until first reply
  crypto::Secret<32> encryptionKey_ HOLLIN_GUARDED_BY(mu_);
};

class CookieGenerator {
 public:
  explicit CookieGenerator(Clock& clock = DefaultClock()) : clock_(clock) {}

  // Derives the keys from the peer's public key and forgets any cookie.
  void Init(const NoisePublicKey& pk);
  // Fills in MAC1 and, while a cookie is fresh, MAC2.
  void AddMacs(std::span<uint8_t> msg);
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  Clock& clock_;
  Mutex mu_;
  std::array<uint8_t, 32> mac1Key_ HOLLIN_GUARDED_BY(mu_){};
  crypto::Secret<16> cookie_ HOLLIN_GUARDED_BY(mu_);
  std::optional<int64_t> cookieSet_ HOLLIN_GUARDED_BY(mu_);  // Mono(); none without a cookie
  std::optional<std::array<uint8_t, 16>> lastMAC1_ HOLLIN_GUARDED_BY(mu_);
  crypto::Secret<32> encryptionKey_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::device
