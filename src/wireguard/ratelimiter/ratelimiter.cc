#include "wireguard/ratelimiter/ratelimiter.h"

#include <vector>

#include "base/select.h"

namespace hollin::ratelimiter {

void Ratelimiter::Init() {
  Chan<bool> wake(1);
  {
    WriterLock l(mu_);
    if (wake_.has_value()) wake_->Close();
    wake_ = wake;
    table_.clear();
  }
  tasks_.Go("ratelimiter cleanup", [this, wake] { Run(wake); });
}

void Ratelimiter::Close() {
  {
    WriterLock l(mu_);
    if (wake_.has_value()) wake_->Close();
    wake_.reset();
  }
  tasks_.Wait();
}

void Ratelimiter::Run(Chan<bool> wake) {
  // Made on the first wake-up, so that no timer is armed while the table is empty.
  Ticker ticker;
  bool ticking = false;
  for (bool running = true; running;) {
    std::vector<SelectCase> cases;
    cases.push_back(OnRecv(wake, [&](std::optional<bool> v) {
      if (!v.has_value()) {
        running = false;
      } else if (!ticker) {
        ticker = clock_.NewTicker(GarbageCollectTime);
        ticking = true;
      } else {
        ticker.Reset(GarbageCollectTime);
        ticking = true;
      }
    }));
    if (ticking) {
      cases.push_back(OnTick(ticker, [&] {
        if (Cleanup()) {
          ticker.Stop();
          ticking = false;
        }
      }));
    }
    Select(cases);
  }
  if (ticker) ticker.Stop();
}

bool Ratelimiter::Cleanup() {
  WriterLock l(mu_);
  const int64_t now = clock_.Mono();
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& e = *it->second;
    bool idle;
    {
      MutexLock el(e.mu);
      idle = now - e.lastTime > GarbageCollectTime.count();
    }
    it = idle ? table_.erase(it) : std::next(it);
  }
  return table_.empty();
}

bool Ratelimiter::Take(Entry& e) {
  MutexLock el(e.mu);
  const int64_t now = clock_.Mono();
  e.tokens += now - e.lastTime;
  e.lastTime = now;
  if (e.tokens > MaxTokens) e.tokens = MaxTokens;
  if (e.tokens <= PacketCost) return false;
  e.tokens -= PacketCost;
  return true;
}

bool Ratelimiter::Allow(const netip::Addr& ip) {
  Entry* e = nullptr;
  {
    ReaderLock l(mu_);
    auto it = table_.find(ip);
    if (it != table_.end()) e = it->second.get();
    if (e != nullptr) {
      // Buckets are only erased under the write lock, so e stays valid while the read lock is
      // held.
      return Take(*e);
    }
  }
  auto fresh = std::make_unique<Entry>();
  {
    MutexLock el(fresh->mu);
    fresh->tokens = MaxTokens - PacketCost;
    fresh->lastTime = clock_.Mono();
  }
  WriterLock l(mu_);
  // Another message from ip may have made its bucket meanwhile; that one counts.
  auto [it, inserted] = table_.try_emplace(ip, std::move(fresh));
  if (!inserted) return Take(*it->second);
  if (table_.size() == 1 && wake_.has_value()) wake_->TrySend(true);
  return true;
}

std::optional<int64_t> Ratelimiter::TokensFor(const netip::Addr& ip) {
  ReaderLock l(mu_);
  auto it = table_.find(ip);
  if (it == table_.end()) return std::nullopt;
  MutexLock el(it->second->mu);
  return it->second->tokens;
}

}  // namespace hollin::ratelimiter
