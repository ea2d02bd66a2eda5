#include "wgengine/magicsock/endpointtracker.h"

#include <algorithm>

namespace hollin::magicsock {

void endpointTracker::swap(heap& h, size_t i, size_t j) {
  std::swap(h[i], h[j]);
  h[i]->index = i;
  h[j]->index = j;
}

void endpointTracker::up(heap& h, size_t i) {
  while (i > 0) {
    const size_t p = (i - 1) / 2;
    if (!h[i]->until.Before(h[p]->until)) return;
    swap(h, i, p);
    i = p;
  }
}

void endpointTracker::down(heap& h, size_t i) {
  for (;;) {
    size_t m = i;
    for (size_t c : {2 * i + 1, 2 * i + 2}) {
      if (c < h.size() && h[c]->until.Before(h[m]->until)) m = c;
    }
    if (m == i) return;
    swap(h, i, m);
    i = m;
  }
}

void endpointTracker::push(heap& h, std::unique_ptr<entry> e) {
  e->index = h.size();
  h.push_back(std::move(e));
  up(h, h.size() - 1);
}

void endpointTracker::pop(heap& h) {
  swap(h, 0, h.size() - 1);
  h.pop_back();
  if (!h.empty()) down(h, 0);
}

std::vector<vellcfg::Endpoint> endpointTracker::update(Time now, const std::vector<vellcfg::Endpoint>& found) {
  const Time until = now.Add(kRemember);
  MutexLock l(mu_);
  std::vector<bool> known(found.size(), false);
  // Extend first, so what was found again survives the expiry below.
  for (size_t i = 0; i < found.size(); i++) {
    auto it = byIP_.find(found[i].Addr.Addr());
    if (it == byIP_.end()) continue;
    for (auto& e : it->second) {
      if (e->ep == found[i]) {
        e->until = until;
        const size_t at = e->index;
        down(it->second, at);
        up(it->second, at);
        known[i] = true;
        break;
      }
    }
  }
  for (auto it = byIP_.begin(); it != byIP_.end();) {
    heap& h = it->second;
    while (!h.empty() && h[0]->until.Before(now)) pop(h);
    it = h.empty() ? byIP_.erase(it) : std::next(it);
  }
  for (size_t i = 0; i < found.size(); i++) {
    if (known[i]) continue;
    heap& h = byIP_[found[i].Addr.Addr()];
    // The same endpoint twice in one list is remembered once.
    if (std::any_of(h.begin(), h.end(), [&](const auto& e) { return e->ep == found[i]; })) continue;
    push(h, std::make_unique<entry>(entry{found[i], until, 0}));
    while (h.size() > kPerIP) pop(h);
  }
  std::vector<vellcfg::Endpoint> out = found;
  for (const auto& [ip, h] : byIP_) {
    for (const auto& e : h) {
      if (e->until.Before(now)) continue;
      const bool have = std::any_of(found.begin(), found.end(),
                                    [&](const vellcfg::Endpoint& f) { return f.Addr == e->ep.Addr; });
      if (!have) out.push_back(e->ep);
    }
  }
  return out;
}

}  // namespace hollin::magicsock
