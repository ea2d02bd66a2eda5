// The file-system update store: one CBOR record file per update under BASE/<first two characters
// of the hash text>/<hash text>, and BASE/last_active_ancestor with the 32 raw hash bytes.
// Purged records stay on disk, marked. Only a missing record file (or BASE) reads as not found;
// every other failure is an error that names the file, so a damaged store is never mistaken for
// an empty one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "vka/chonk.h"

namespace hollin::vka {

// What each record file holds (CBOR keys 2, 3, 4).
struct fsHashInfo {
  std::optional<vka::AUM> AUM;
  int64_t CreatedUnix = 0;
  int64_t PurgedUnix = 0;

  Bytes Serialize() const;
  Error Unserialize(std::span<const uint8_t> data);
};

class FS final : public CompactableChonk {
 public:
  FS(std::string base, Clock& clock) : base_(std::move(base)), clock_(clock) {}
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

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

  const std::string& base() const { return base_; }

 private:
  std::pair<std::string, std::string> aumDir(const AUMHash& h) const;
  Result<fsHashInfo> get(const AUMHash& h) HOLLIN_REQUIRES_SHARED(mu_);
  Result<vka::AUM> aumLocked(const AUMHash& h) HOLLIN_REQUIRES_SHARED(mu_);
  // Reads, updates and rewrites one record; adds the directories it changed to dirty.
  Error commit(const AUMHash& h, const std::function<void(fsHashInfo&)>& update,
               std::vector<std::string>& dirty) HOLLIN_REQUIRES(mu_);
  Error scanHashes(const std::function<void(const fsHashInfo&)>& fn) HOLLIN_REQUIRES(mu_);
  Error buildIndexLocked() HOLLIN_REQUIRES(mu_);
  Result<std::vector<vka::AUM>> childAUMsFromIndexLocked(const AUMHash& h)
      HOLLIN_REQUIRES_SHARED(mu_);
  Result<std::vector<vka::AUM>> headsFromIndexLocked() HOLLIN_REQUIRES_SHARED(mu_);
  void invalidateIndexLocked() HOLLIN_REQUIRES(mu_);

  const std::string base_;
  Clock& clock_;
  RWMutex mu_;
  std::optional<std::unordered_set<AUMHash>> aumIndex_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<AUMHash, std::vector<AUMHash>> parentIndex_ HOLLIN_GUARDED_BY(mu_);
};

// Opens (creating it and its parents) the store in dir.
Result<std::unique_ptr<FS>> ChonkDir(const std::string& dir, Clock& clock = DefaultClock());

}  // namespace hollin::vka
