/*
 * Builds an authority from a store, advances it with new updates, and answers questions about keys
 * and node signatures from the state at its head. Create signs a genesis and passes it to
 * Bootstrap, which stores it and ends in Open, where the active chain is computed. Inform wraps
 * InformIdempotent, which works on a copy, and takes over the result only on success. The store
 * holds the updates, while the object keeps the head, the oldest ancestor and the state, so the
 * same store has to be passed to later calls.
 */
#include "vka/authority.h"

#include <unordered_map>

#include "vka/internal.h"

namespace hollin::vka {

// The computed state must have LastAUMHash set, because Head() dereferences it without a check.
Result<Authority> Authority::Open(Chonk& store) {
  Result<std::optional<AUMHash>> last = store.LastActiveAncestor();
  if (!last) return Errorf("reading last ancestor: %v", last.err());
  Result<chain> c = computeActiveChain(store, *last, scanIterationLimit);
  if (!c) return Errorf("active chain: %v", c.err());
  return Authority(std::move(c->Head), std::move(c->Oldest), std::move(c->state));
}

Result<Authority> Authority::Bootstrap(Chonk& store, const AUM& genesis) {
  Result<std::vector<AUM>> heads = store.Heads();
  if (!heads) return Errorf("reading heads: %v", heads.err());
  if (!heads->empty()) return NewError("vellchonk is not empty");
  if (genesis.MessageKind != AUMKind::Checkpoint) {
    return Errorf("bootstrap AUMs must be checkpoint messages, got %v", genesis.MessageKind);
  }
  if (!genesis.State) return NewError("bootstrap AUM is missing state");
  // A genesis has no earlier state, so it is checked against the state it carries itself.
  if (Error err = aumVerify(genesis, *genesis.State, true)) {
    return Errorf("invalid bootstrap: %v", err);
  }
  // Committed before it is recorded as the ancestor, so the store does not point to an update it
  // lacks.
  if (Error err = store.CommitVerifiedAUMs(std::span(&genesis, 1))) {
    return Errorf("commit: %v", err);
  }
  if (Error err = store.SetLastActiveAncestor(genesis.Hash())) {
    return Errorf("set ancestor: %v", err);
  }
  return Open(store);
}

Result<Authority> Authority::Create(Chonk& store, const State& state, const Signer& signer,
                                    AUM* genesisOut) {
  AUM genesis;
  genesis.MessageKind = AUMKind::Checkpoint;
  genesis.State = state;
  // Validated before signing, so the signer is not asked to sign a malformed state. SigHash
  // ignores signatures, so adding them afterwards keeps the signed digest valid.
  if (Error err = genesis.StaticValidate()) return Errorf("invalid state: %v", err);
  Result<std::vector<vkatype::Signature>> sigs = signer(genesis.SigHash());
  if (!sigs) return Errorf("signing failed: %v", sigs.err());
  genesis.Signatures.insert(genesis.Signatures.end(), sigs->begin(), sigs->end());
  if (genesisOut != nullptr) *genesisOut = genesis;
  return Bootstrap(store, genesis);
}

Result<Authority> Authority::InformIdempotent(Chonk& store, std::span<const AUM> updates) const {
  if (updates.empty()) return NewError("inform called with empty slice");
  // Maps an update's hash to the state after it. For head H and a batch A on H, B on A, it ends up
  // holding H, A and B; a second update on A would start from the same entry and form a fork.
  std::unordered_map<AUMHash, vka::State> stateAt;
  stateAt.emplace(Head(), state_);
  std::vector<AUM> toCommit;
  bool isHeadChain = true;
  AUMHash prev = Head();
  for (size_t i = 0; i < updates.size(); i++) {
    const AUM& u = updates[i];
    const AUMHash hash = u.Hash();
    // A stored update is skipped, and the fast path is given up with it: for a new A followed by a
    // stored B, prev would stay at A while updates.back() is B, pairing a head with the wrong
    // state.
    if (store.AUM(hash)) {
      isHeadChain = false;
      continue;
    }
    auto [parent, ok] = u.Parent();
    // Comes after the stored check, so a batch may still include a genesis that the store already
    // has.
    if (!ok) return Errorf("update %d: missing parent", i);
    auto it = stateAt.find(parent);
    if (it == stateAt.end()) {
      // Parents must precede their children in the batch. New updates are not in the store yet and
      // are known only through stateAt.
      Result<vka::State> s = computeStateAt(store, scanIterationLimit, parent);
      if (!s) return Errorf("update %d computing state: %v", i, s.err());
      it = stateAt.emplace(parent, std::move(*s)).first;
    }
    if (Error err = aumVerify(u, it->second, false)) return Errorf("update %d invalid: %v", i, err);
    // The next state is complete before the insertion below, which may rehash the table and
    // invalidate the iterator.
    Result<vka::State> next = it->second.applyVerifiedAUM(u);
    if (!next) return Errorf("update %d cannot be applied: %v", i, next.err());
    stateAt.insert_or_assign(hash, std::move(*next));
    if (parent != prev) isHeadChain = false;
    prev = hash;
    toCommit.push_back(u);
  }
  // Nothing is written until the whole batch has passed, so an invalid update leaves the store as
  // it was.
  if (Error err = store.CommitVerifiedAUMs(toCommit)) return Errorf("commit: %v", err);
  // The updates extend the old head in one line, so the last one is the new head and its state is
  // at hand. Otherwise the active chain has to be worked out from the store, and the head may stay
  // where it was.
  if (isHeadChain) {
    return Authority(updates.back(), oldestAncestor_, stateAt.at(prev));
  }
  Result<chain> c = computeActiveChain(store, oldestAncestor_.Hash(), scanIterationLimit);
  if (!c) return Errorf("recomputing active chain: %v", c.err());
  return Authority(std::move(c->Head), std::move(c->Oldest), std::move(c->state));
}

// If computing the chain fails after the commit, this value keeps its old head although the
// updates are stored. Informing again skips them and computes the chain anew.
Error Authority::Inform(Chonk& store, std::span<const AUM> updates) {
  Result<Authority> next = InformIdempotent(store, updates);
  if (!next) return next.err();
  *this = std::move(*next);
  return {};
}

Result<std::optional<RotationDetails>> Authority::NodeKeyAuthorizedWithDetails(
    const key::NodePublic& nodeKey, std::span<const uint8_t> nodeKeySignature) const {
  NodeKeySignature sig;
  if (Error err = sig.Unserialize(nodeKeySignature)) return Errorf("unserialize: %v", err);
  // Refused before any key lookup, so a trusted key behind a bare credential makes no difference.
  if (sig.SigKind == SigKind::Credential) {
    return NewError("credential signatures cannot authorize nodes on their own");
  }
  Result<vkatype::KeyID> id = sig.authorizingKeyID();
  if (!id) return id.err();
  // Looked up in the state at the head, so a signature stops authorizing its node once the signing
  // key has been removed.
  Result<Key> k = state_.GetKey(*id);
  if (!k) return Errorf("key: %v", k.err());
  if (Error err = sig.verifySignature(nodeKey, *k)) return err;
  return sig.rotationDetails();
}

Error Authority::NodeKeyAuthorized(const key::NodePublic& nodeKey,
                                   std::span<const uint8_t> nodeKeySignature) const {
  Result<std::optional<RotationDetails>> r = NodeKeyAuthorizedWithDetails(nodeKey, nodeKeySignature);
  return r ? Error() : r.err();
}

bool Authority::KeyTrusted(std::span<const uint8_t> keyID) const {
  return static_cast<bool>(state_.GetKey(keyID));
}

std::vector<Key> Authority::Keys() const { return state_.Keys; }

bool Authority::ValidDisablement(std::span<const uint8_t> secret) const {
  return state_.checkDisablement(secret);
}

Error Authority::Compact(CompactableChonk& store, const CompactionOptions& opts, Clock& clock) {
  // The qualification picks the free function, which this member's name would otherwise hide. Head
  // and state stay as they are; the oldest ancestor is replaced only once its update has been read
  // back.
  Result<AUMHash> ancestor = vka::Compact(store, Head(), opts, clock);
  if (!ancestor) return ancestor.err();
  Result<AUM> a = store.AUM(*ancestor);
  if (!a) return a.err();
  oldestAncestor_ = std::move(*a);
  return {};
}

// Walks from the head towards the oldest ancestor and returns the newest update at which ourKey is
// trusted and none of removeKeys is. Reaching the oldest ancestor, or an update without a parent,
// ends the search with that one, even if the condition does not hold there.
Result<AUMHash> Authority::findParentForRewrite(Chonk& store,
                                                const std::vector<vkatype::KeyID>& removeKeys,
                                                std::span<const uint8_t> ourKey) const {
  const AUMHash oldest = oldestAncestor_.Hash();
  AUMHash cursor = Head();
  for (;;) {
    if (cursor == oldest) return cursor;
    Result<AUM> a = store.AUM(cursor);
    if (!a) return Errorf("reading AUM %v: %w", cursor, a.err());
    Result<vka::State> s = computeStateAt(store, scanIterationLimit, cursor);
    if (!s) return Errorf("computing state for %v: %w", cursor, s.err());
    bool anyRemoveTrusted = false;
    for (const vkatype::KeyID& k : removeKeys) {
      if (s->GetKey(k)) anyRemoveTrusted = true;
    }
    // InformIdempotent verifies an update against the state at its parent, hence the need for
    // ourKey to be trusted at this point.
    if (!anyRemoveTrusted && s->GetKey(ourKey)) return cursor;
    auto [parent, ok] = a->Parent();
    if (!ok) return cursor;
    cursor = parent;
  }
}

Error Authority::MakeRetroactiveRevocation(Chonk& store,
                                           const std::vector<vkatype::KeyID>& removeKeys,
                                           std::span<const uint8_t> ourKey,
                                           const AUMHash& forkFrom, AUM& out) const {
  AUMHash parent = forkFrom;
  // An explicit fork point is used as given, without checking that a listed key is trusted.
  if (forkFrom.IsZero()) {
    bool anyTrusted = false;
    for (const vkatype::KeyID& k : removeKeys) {
      if (KeyTrusted(k)) anyTrusted = true;
    }
    if (!anyTrusted) return NewError("no provided key is currently trusted");
    Result<AUMHash> p = findParentForRewrite(store, removeKeys, ourKey);
    if (!p) return Errorf("finding parent: %v", p.err());
    parent = *p;
  }
  // Starts from the state at the head, not at the fork point, so keys added since the fork remain
  // unless they are listed.
  vka::State s = state_.Clone();
  for (const vkatype::KeyID& remove : removeKeys) {
    for (size_t i = 0; i < s.Keys.size(); i++) {
      Result<vkatype::KeyID> id = s.Keys[i].ID();
      if (!id) return Errorf("computing keyID: %v", id.err());
      // Leaves the loop right after erasing, since the indexes have shifted. Removing B and X from
      // A, B, C leaves A, C; the unknown X is ignored.
      if (*id == remove) {
        s.Keys.erase(s.Keys.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  if (s.Keys.empty()) return NewError("cannot revoke all trusted keys");
  // The copied value names the current head, which is not on the new fork. The checkpoint's own
  // hash cannot stand here either, as that hash covers this state.
  s.LastAUMHash.reset();
  out = AUM{};
  out.MessageKind = AUMKind::Checkpoint;
  out.PrevAUMHash = Bytes(parent.b.begin(), parent.b.end());
  out.State = std::move(s);
  return out.StaticValidate();
}

}  // namespace hollin::vka
