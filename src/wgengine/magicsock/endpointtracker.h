// The memory of the node's own endpoints: each found endpoint is remembered for 310 s after it
// was last found, at most 6 per IP address, so one that a single probe missed is still offered.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/time.h"
#include "vellcfg/map.h"

namespace hollin::magicsock {

class endpointTracker {
 public:
  static constexpr Duration kRemember = std::chrono::seconds(310);
  static constexpr size_t kPerIP = 6;

  // found, followed by every remembered endpoint not expired whose address and port found lacks.
  std::vector<vellcfg::Endpoint> update(Time now, const std::vector<vellcfg::Endpoint>& found);

 private:
  struct entry {
    vellcfg::Endpoint ep;
    Time until;
    size_t index = 0;
  };
  // A min-heap by until; every move keeps the entry's index.
  using heap = std::vector<std::unique_ptr<entry>>;
  struct addrHash {
    size_t operator()(const netip::Addr& a) const noexcept { return a.Hash(); }
  };

  static void swap(heap& h, size_t i, size_t j);
  static void up(heap& h, size_t i);
  static void down(heap& h, size_t i);
  static void push(heap& h, std::unique_ptr<entry> e);
  static void pop(heap& h);

  Mutex mu_;
  std::unordered_map<netip::Addr, heap, addrHash> byIP_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::magicsock
