#include "wireguard/ratelimiter/ratelimiter.h"

#include <vector>


namespace hollin::ratelimiter {

void Ratelimiter::Init() {
  StopCleanup();
  {
    WriterLock l(mu_);
    table_.clear();
  }
  MutexLock t(timerMu_);
  open_ = true;
}

void Ratelimiter::Close() { StopCleanup(); }

void Ratelimiter::StopCleanup() {
  MutexLock t(timerMu_);
  open_ = false;
  if (armed_ && timer_.Stop()) armed_ = false;
  while (armed_) timerCv_.Wait(timerMu_);
}

void Ratelimiter::ArmLocked() {
  if (!open_ || armed_) return;
  armed_ = true;
  timer_ = clock_.AfterFunc(GarbageCollectTime, [this] { Sweep(); });
}

void Ratelimiter::Sweep() {
  WriterLock l(mu_);
  CleanupLocked();
  MutexLock t(timerMu_);
  armed_ = false;
  if (!table_.empty()) ArmLocked();
  if (!armed_) timerCv_.Broadcast();
}

void Ratelimiter::CleanupLocked() {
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
  if (table_.size() == 1) {
    MutexLock t(timerMu_);
    ArmLocked();
  }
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
