/*
 * Holds updates in memory in three maps that change together under one writer lock: updates by
 * hash, their commit times, and an index from parent to children. Readers share the lock; the
 * index serves both child lookups and the search for heads. The update map does not exist until
 * the first commit, and until then lookups of updates find nothing.
 */
#include <cerrno>

#include "vka/chonk.h"

namespace hollin::vka {

// Allocated once and never freed, so the reference stays valid even while other statics are being
// destroyed.
const Error& ErrNotFound() {
  static const Error& err = *new Error(ErrnoErr(ENOENT));
  return err;
}

Result<AUM> Mem::AUM(const AUMHash& hash) {
  ReaderLock l(mu_);
  if (!aums_) return ErrNotFound();
  auto it = aums_->find(hash);
  if (it == aums_->end()) return ErrNotFound();
  return it->second;
}

Result<std::vector<AUM>> Mem::ChildAUMs(const AUMHash& prevHash) {
  ReaderLock l(mu_);
  std::vector<vka::AUM> out;
  auto it = parentIndex_.find(prevHash);
  if (it == parentIndex_.end() || !aums_) return out;
  out.reserve(it->second.size());
  for (const AUMHash& h : it->second) {
    auto a = aums_->find(h);
    if (a != aums_->end()) out.push_back(a->second);
  }
  return out;
}

Error Mem::CommitVerifiedAUMs(std::span<const vka::AUM> updates) {
  WriterLock l(mu_);
  if (!aums_) {
    aums_.emplace();
    aums_->reserve(64);
    commitTimes_.reserve(64);
    parentIndex_.reserve(64);
  }
  for (const vka::AUM& a : updates) {
    const AUMHash h = a.Hash();
    (*aums_)[h] = a;
    // Committing a stored hash again restarts its commit time, but the search below keeps the
    // child from being listed twice.
    commitTimes_[h] = clock_.Now();
    if (auto [parent, ok] = a.Parent(); ok) {
      std::vector<AUMHash>& kids = parentIndex_[parent];
      if (std::find(kids.begin(), kids.end(), h) == kids.end()) kids.push_back(h);
    }
  }
  return {};
}

Result<std::vector<AUM>> Mem::Heads() {
  ReaderLock l(mu_);
  std::vector<vka::AUM> out;
  if (!aums_) return out;
  // A head has no recorded child: with A, its child B and B's child C stored, only C is returned.
  for (const auto& [h, a] : *aums_) {
    auto it = parentIndex_.find(h);
    if (it == parentIndex_.end() || it->second.empty()) out.push_back(a);
  }
  return out;
}

Result<std::optional<AUMHash>> Mem::LastActiveAncestor() {
  ReaderLock l(mu_);
  return lastActiveAncestor_;
}

Error Mem::SetLastActiveAncestor(const AUMHash& hash) {
  WriterLock l(mu_);
  lastActiveAncestor_ = hash;
  return {};
}

Result<std::vector<AUMHash>> Mem::AllAUMs() {
  ReaderLock l(mu_);
  std::vector<AUMHash> out;
  if (!aums_) return out;
  out.reserve(aums_->size());
  for (const auto& [h, a] : *aums_) out.push_back(h);
  return out;
}

Result<Time> Mem::CommitTime(const AUMHash& hash) {
  ReaderLock l(mu_);
  auto it = commitTimes_.find(hash);
  if (it == commitTimes_.end()) return ErrNotFound();
  return it->second;
}

Error Mem::PurgeAUMs(std::span<const AUMHash> hashes) {
  WriterLock l(mu_);
  if (!aums_) return {};
  for (const AUMHash& h : hashes) {
    auto it = aums_->find(h);
    if (it != aums_->end()) {
      // Dropping an emptied list makes a still stored parent a head again. The list under h itself
      // stays, since its children may outlive it.
      if (auto [parent, ok] = it->second.Parent(); ok) {
        auto p = parentIndex_.find(parent);
        if (p != parentIndex_.end()) {
          std::erase(p->second, h);
          if (p->second.empty()) parentIndex_.erase(p);
        }
      }
      aums_->erase(it);
    }
    commitTimes_.erase(h);
  }
  return {};
}

Error Mem::RemoveAll() {
  WriterLock l(mu_);
  aums_.reset();
  commitTimes_ = {};
  parentIndex_ = {};
  lastActiveAncestor_.reset();
  return {};
}

}  // namespace hollin::vka
