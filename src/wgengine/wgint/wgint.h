// A read-only view of one WireGuard device peer's counters, for the engine's status: each read is
// one atomic load of the device peer's own counter, with none of its locks taken.
#pragma once

#include <cstdint>
#include <memory>

#include "base/time.h"
#include "wireguard/device/device.h"

namespace hollin::wgint {

class Peer {
 public:
  Peer() = default;
  explicit Peer(std::shared_ptr<device::Peer> p) : p_(std::move(p)) {}

  bool Valid() const { return p_ != nullptr; }
  uint64_t TxBytes() const { return p_->txBytes.load(std::memory_order_relaxed); }
  uint64_t RxBytes() const { return p_->rxBytes.load(std::memory_order_relaxed); }
  // The zero time when no handshake has completed.
  Time LastHandshake() const {
    const int64_t ns = p_->lastHandshakeNano.load(std::memory_order_relaxed);
    return ns == 0 ? Time() : Time::UnixNano(ns);
  }

 private:
  std::shared_ptr<device::Peer> p_;
};

}  // namespace hollin::wgint
