#include "ipn/ipnlocal/expiry.h"

#include <utility>

#include "control/controlclient/controlclient.h"
#include "types/key/node.h"

namespace hollin::ipnlocal {
namespace {

// A delta-adjusted time before this is a broken clock.
const Time& epoch() {
  static const Time t = Time::Unix(1673373066, 0);
  return t;
}

}  // namespace

expiryManager::expiryManager(Logf logf, const eventbus::Bus& bus, Clock* clock)
    : logf_(std::move(logf)), clock_(clock), client_(bus.Client("ipnlocal.expiryManager")) {
  (void)eventbus::SubscribeFunc<controlclient::ControlTime>(
      client_, [this](const controlclient::ControlTime& ct) { onControlTime(ct.Value); });
}

void expiryManager::onControlTime(Time serverTime) {
  Duration d = serverTime.Sub(clock_->Now());
  Duration abs = d < Duration::zero() ? -d : d;
  if (abs <= std::chrono::seconds(60)) {
    clockDelta_.store(0);
    return;
  }
  logf_("[v1] netmap: flagExpiredPeers: setting clock delta to %v", d);
  clockDelta_.store(d.count());
}

void expiryManager::flagExpiredPeers(netmap::NetworkMap& nm, Time localNow) {
  const Time now = localNow.Add(clockDelta());
  if (now.Before(epoch())) {
    logf_("netmap: flagExpiredPeers: [unexpected] delta-adjusted current time is before hardcoded "
          "epoch; skipping");
    return;
  }
  for (auto& p : nm.Peers) {
    if (!p) continue;
    if (p->KeyExpiry.IsZero() || p->KeyExpiry.After(now)) {
      if (!previouslyExpired_.empty()) previouslyExpired_.erase(p->StableID.String());
      continue;
    }
    if (p->Expired) continue;
    if (previouslyExpired_.insert(p->StableID.String()).second) {
      logf_("[v1] netmap: flagExpiredPeers: clearing expired peer %v", p->StableID);
    }
    auto n = std::make_shared<vellcfg::Node>(*p);
    n->Expired = true;
    n->Endpoints.reset();
    n->HomeDERP = {};
    n->Key = key::NodePublicWithBadOldPrefix(n->Key);
    p = std::move(n);
  }
}

Time expiryManager::nextPeerExpiry(const netmap::NetworkMap* nm, Time localNow) {
  if (nm == nullptr) return {};
  const Time now = localNow.Add(clockDelta());
  if (now.Before(epoch())) {
    logf_("netmap: nextPeerExpiry: [unexpected] delta-adjusted current time is before hardcoded "
          "epoch; skipping");
    return {};
  }
  Time next;
  for (const auto& p : nm->Peers) {
    if (!p || p->KeyExpiry.IsZero() || p->Expired || p->KeyExpiry.Before(now)) continue;
    if (next.IsZero() || p->KeyExpiry.Before(next)) next = p->KeyExpiry;
  }
  if (nm->SelfNode) {
    const Time& e = nm->SelfNode->KeyExpiry;
    if (!e.IsZero() && !e.Before(now) && (next.IsZero() || e.Before(next))) next = e;
  }
  if (next.IsZero() || !next.Before(localNow)) return next;
  logf_("netmap: nextPeerExpiry: skipping nextExpiry %q before local time %q due to clock skew",
        next.UTC().FormatRFC3339(), localNow.UTC().FormatRFC3339());
  return localNow.Add(std::chrono::seconds(30));
}

void expiryManager::close() { client_.Close(); }

}  // namespace hollin::ipnlocal
