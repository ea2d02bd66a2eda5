// Which mesh address stands behind a local socket endpoint that the stack glue opened on a
// peer's behalf, so caller-identity lookups can name the peer behind a forwarded connection.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace hollin::proxymap {

class Mapper {
 public:
  explicit Mapper(Clock& clock = DefaultClock()) : clock_(clock) {}

  // Fails, keeping the first entry, when (proto, ap) is already registered.
  Error RegisterIPPortIdentity(std::string_view proto, netip::AddrPort ap, netip::Addr meshIP)
      HOLLIN_EXCLUDES(mu_);
  void UnregisterIPPortIdentity(std::string_view proto, netip::AddrPort ap) HOLLIN_EXCLUDES(mu_);
  // The mesh address behind ap. The entry is registered just after the outgoing socket exists,
  // which can race the far side's lookup, so misses are retried over up to 180 ms.
  std::pair<netip::Addr, bool> WhoIsIPPort(std::string_view proto, netip::AddrPort ap)
      HOLLIN_EXCLUDES(mu_);
  // "no mappings", or "proto/addr:port=>meshIP\n" per entry in no set order.
  std::string String() HOLLIN_EXCLUDES(mu_);

 private:
  struct Key {
    std::string proto;
    netip::AddrPort ap;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string>()(k.proto) * 31 + k.ap.Hash();
    }
  };

  Clock& clock_;
  Mutex mu_;
  std::unordered_map<Key, netip::Addr, KeyHash> m_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::proxymap
