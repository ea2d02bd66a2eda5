// The node's verified view of the network lock: the active chain's head, its oldest stored
// ancestor and the state at the head. A value without a lock; its owner serialises calls.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "types/key/node.h"
#include "vka/aum.h"
#include "vka/chonk.h"
#include "vka/sig.h"

namespace hollin::vka {

// Anything that signs an update's signature hash, such as a network-lock private key.
using Signer =
    std::function<Result<std::vector<vkatype::Signature>>(const vkatype::AUMSigHash& sigHash)>;
inline Signer SignerOf(const key::NLPrivate& k) {
  return [&k](const vkatype::AUMSigHash& h) { return k.SignAUM(h); };
}

struct CompactionOptions {
  int MinChain = 0;
  Duration MinAge{0};
};

struct SyncOffer {
  AUMHash Head;
  std::vector<AUMHash> Ancestors;  // checkpoints newest first, then the oldest ancestor
  friend bool operator==(const SyncOffer&, const SyncOffer&) = default;
};

std::pair<std::string, std::vector<std::string>> FromSyncOffer(const SyncOffer& offer);
Result<SyncOffer> ToSyncOffer(std::string_view head, const std::vector<std::string>& ancestors);

class Authority {
 public:
  static Result<Authority> Open(Chonk& store);
  // genesis receives the signed genesis even when bootstrapping it fails.
  static Result<Authority> Create(Chonk& store, const State& state, const Signer& signer,
                                  AUM* genesis = nullptr);
  static Result<Authority> Bootstrap(Chonk& store, const AUM& genesis);

  AUMHash Head() const { return *state_.LastAUMHash; }
  const AUM& HeadAUM() const { return head_; }
  const AUM& OldestAncestor() const { return oldestAncestor_; }
  Authority Clone() const { return *this; }

  // A new authority with the updates verified, committed and the head moved; this one is
  // unchanged. The batch is all or nothing.
  Result<Authority> InformIdempotent(Chonk& store, std::span<const AUM> updates) const;
  Error Inform(Chonk& store, std::span<const AUM> updates);

  Result<std::optional<RotationDetails>> NodeKeyAuthorizedWithDetails(
      const key::NodePublic& nodeKey, std::span<const uint8_t> nodeKeySignature) const;
  Error NodeKeyAuthorized(const key::NodePublic& nodeKey,
                          std::span<const uint8_t> nodeKeySignature) const;
  bool KeyTrusted(std::span<const uint8_t> keyID) const;
  std::vector<Key> Keys() const;
  std::pair<uint64_t, uint64_t> StateIDs() const { return {state_.StateID1, state_.StateID2}; }
  bool ValidDisablement(std::span<const uint8_t> secret) const;

  // Compacts the store behind the head and moves the oldest ancestor. now comes from clock.
  Error Compact(CompactableChonk& store, const CompactionOptions& opts,
                Clock& clock = DefaultClock());

  Result<AUMHash> findParentForRewrite(Chonk& store, const std::vector<vkatype::KeyID>& removeKeys,
                                       std::span<const uint8_t> ourKey) const;
  // An unsigned checkpoint forking at forkFrom (zero: found automatically) without removeKeys.
  // The update is set in out whenever one was built, even if it fails validation.
  Error MakeRetroactiveRevocation(Chonk& store, const std::vector<vkatype::KeyID>& removeKeys,
                                  std::span<const uint8_t> ourKey, const AUMHash& forkFrom,
                                  AUM& out) const;

  Result<SyncOffer> GetSyncOffer(Chonk& store) const;
  Result<std::vector<AUM>> MissingAUMs(Chonk& store, const SyncOffer& remote) const;

  const vka::State& state() const { return state_; }

 private:
  Authority(AUM head, AUM oldest, vka::State state)
      : head_(std::move(head)), oldestAncestor_(std::move(oldest)), state_(std::move(state)) {}

  AUM head_;
  AUM oldestAncestor_;
  vka::State state_;
};

// The store compaction: records the new last active ancestor, purges what is not retained and
// returns the ancestor.
Result<AUMHash> Compact(CompactableChonk& store, const AUMHash& head, const CompactionOptions& opts,
                        Clock& clock = DefaultClock());

}  // namespace hollin::vka
