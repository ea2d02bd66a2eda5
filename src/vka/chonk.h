// Update stores: what the authority reads and writes its verified updates through, and the
// in-memory store.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "cvtime/cvtime.h"
#include "vka/aum.h"

namespace hollin::vka {

// The one not-found value of every store: an ENOENT ErrnoError, returned unwrapped so callers
// compare with ==; Is(err, ErrnoErr(ENOENT)) holds too.
const Error& ErrNotFound();

class Chonk {
 public:
  virtual ~Chonk() = default;

  // The stored update, or ErrNotFound().
  virtual Result<vka::AUM> AUM(const AUMHash& hash) = 0;
  // Every stored update whose parent is hash, stored or not; order unspecified.
  virtual Result<std::vector<vka::AUM>> ChildAUMs(const AUMHash& prevHash) = 0;
  // Stores verified updates under their own hashes; the store checks nothing.
  virtual Error CommitVerifiedAUMs(std::span<const vka::AUM> updates) = 0;
  // Every stored update without a stored child.
  virtual Result<std::vector<vka::AUM>> Heads() = 0;
  virtual Result<std::optional<AUMHash>> LastActiveAncestor() = 0;
  virtual Error SetLastActiveAncestor(const AUMHash& hash) = 0;
};

class CompactableChonk : public Chonk {
 public:
  virtual Result<std::vector<AUMHash>> AllAUMs() = 0;
  // When the update was first (FS) or last (Mem) committed, or ErrNotFound().
  virtual Result<Time> CommitTime(const AUMHash& hash) = 0;
  // Purged updates count as not stored from then on.
  virtual Error PurgeAUMs(std::span<const AUMHash> hashes) = 0;
  virtual Error RemoveAll() = 0;
};

class Mem final : public CompactableChonk {
 public:
  explicit Mem(cvtime::DefaultClock clock = {}) : clock_(clock) {}
  Mem(const Mem&) = delete;
  Mem& operator=(const Mem&) = delete;

  Result<vka::AUM> AUM(const AUMHash& hash) override;
  Result<std::vector<vka::AUM>> ChildAUMs(const AUMHash& prevHash) override;
  Error CommitVerifiedAUMs(std::span<const vka::AUM> updates) override;
  Result<std::vector<vka::AUM>> Heads() override;
  Result<std::optional<AUMHash>> LastActiveAncestor() override;
  Error SetLastActiveAncestor(const AUMHash& hash) override;
  Result<std::vector<AUMHash>> AllAUMs() override;
  Result<Time> CommitTime(const AUMHash& hash) override;
  Error PurgeAUMs(std::span<const AUMHash> hashes) override;
  Error RemoveAll() override;

 private:
  RWMutex mu_;
  // Made together by the first commit; absent maps are an empty store.
  std::optional<std::unordered_map<AUMHash, vka::AUM>> aums_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<AUMHash, Time> commitTimes_ HOLLIN_GUARDED_BY(mu_);
  cvtime::DefaultClock clock_;
  // Children in order of first commit.
  std::unordered_map<AUMHash, std::vector<AUMHash>> parentIndex_ HOLLIN_GUARDED_BY(mu_);
  std::optional<AUMHash> lastActiveAncestor_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::vka
