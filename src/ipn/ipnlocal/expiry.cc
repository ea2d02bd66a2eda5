#include "ipn/ipnlocal/expiry.h"

#include <utility>

namespace hollin::ipnlocal {

expiryManager::expiryManager(Logf logf, const eventbus::Bus& bus, Clock* clock)
    : logf_(std::move(logf)), clock_(clock), client_(bus.Client("ipnlocal.expiryManager")) {}

void expiryManager::flagExpiredPeers(netmap::NetworkMap& nm, Time now) {
  for (auto& p : nm.Peers) {
    if (!p || p->KeyExpiry.IsZero() || p->Expired || p->KeyExpiry.After(now)) continue;
    auto n = std::make_shared<vellcfg::Node>(*p);
    n->Expired = true;
    p = std::move(n);
  }
}

Time expiryManager::nextPeerExpiry(const netmap::NetworkMap* nm, Time now) {
  if (nm == nullptr) return {};
  Time next;
  auto consider = [&](const Time& t) {
    if (t.IsZero() || !t.After(now)) return;
    if (next.IsZero() || t.Before(next)) next = t;
  };
  if (nm->SelfNode) consider(nm->SelfNode->KeyExpiry);
  for (const auto& p : nm->Peers) {
    if (p) consider(p->KeyExpiry);
  }
  if (next.IsZero()) return next;
  if (next.Before(clock_->Now())) return now.Add(std::chrono::seconds(30));
  return next;
}

void expiryManager::close() { client_.Close(); }

}  // namespace hollin::ipnlocal
