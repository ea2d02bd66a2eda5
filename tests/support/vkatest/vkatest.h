// Test fixture for the network lock: signed chains on any store, a store wrapper that counts
// calls and injects read errors, and the sync exchange between two authorities. Header-only, so
// any test directory (tests/ is on every test's include path) can use it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "vka/authority.h"
#include "vka/chonk.h"
#include "vka/sig.h"

namespace hollin::vkatest {

using vka::AUM;
using vka::AUMHash;
using vka::AUMKind;

inline vka::Key KeyOf(const key::NLPrivate& p, uint64_t votes = 1) {
  vka::Key k;
  k.Kind = vka::KeyKind::Key25519;
  k.Votes = votes;
  k.Public = p.KeyID();
  return k;
}

inline void Sign(AUM& a, const key::NLPrivate& p) {
  std::vector<vkatype::Signature> s = p.SignAUM(a.SigHash()).value();
  a.Signatures.push_back(s[0]);
}

// An unsigned update of kind whose parent is parent.
inline AUM Child(const AUM& parent, AUMKind kind) {
  AUM a;
  a.MessageKind = kind;
  const AUMHash h = parent.Hash();
  a.PrevAUMHash = Bytes(h.b.begin(), h.b.end());
  return a;
}

// A lock of n keys (votes 1) with one disablement value per secret, and builders of signed
// updates of every kind on it.
// A node-key signature made directly by a lock key; with wrapping set, one that key may rotate.
inline vka::NodeKeySignature SignDirect(const key::NLPrivate& signer, const key::NodePublic& node,
                                        const Bytes& wrapping = {}) {
  vka::NodeKeySignature s;
  s.SigKind = vka::SigKind::Direct;
  s.Pubkey = node.MarshalBinary();
  s.KeyID = signer.KeyID();
  s.WrappingPubkey = wrapping;
  s.Signature = signer.SignNKS(s.SigHash()).value();
  return s;
}

// A rotation of nested to node, signed by the wrapping key nested names.
inline vka::NodeKeySignature SignRotation(const key::NLPrivate& wrapper, const key::NodePublic& node,
                                          vka::NodeKeySignature nested) {
  vka::NodeKeySignature s;
  s.SigKind = vka::SigKind::Rotation;
  s.Pubkey = node.MarshalBinary();
  s.Nested = std::move(nested);
  s.Signature = wrapper.SignNKS(s.SigHash()).value();
  return s;
}

struct Lock {
  std::vector<key::NLPrivate> keys;
  AUM genesis;

  explicit Lock(size_t n = 2, std::vector<std::string> secrets = {"secret"}, uint64_t id1 = 1,
                uint64_t id2 = 2) {
    vka::State s;
    for (size_t i = 0; i < n; i++) {
      keys.push_back(key::NewNLPrivate());
      s.Keys.push_back(KeyOf(keys.back()));
    }
    for (const std::string& secret : secrets) {
      const auto v = vka::DisablementValue(AsBytes(secret));
      s.DisablementValues.emplace_back(v.begin(), v.end());
    }
    s.StateID1 = id1;
    s.StateID2 = id2;
    genesis.MessageKind = AUMKind::Checkpoint;
    genesis.State = s;
    Sign(genesis, keys[0]);
  }

  static AUM Signed(AUM a, std::initializer_list<const key::NLPrivate*> signers) {
    for (const key::NLPrivate* k : signers) Sign(a, *k);
    return a;
  }
  AUM NoOp(const AUM& parent, const key::NLPrivate& by) const {
    return Signed(Child(parent, AUMKind::NoOp), {&by});
  }
  AUM AddKey(const AUM& parent, const vka::Key& k, const key::NLPrivate& by) const {
    AUM a = Child(parent, AUMKind::AddKey);
    a.Key = k;
    return Signed(a, {&by});
  }
  AUM RemoveKey(const AUM& parent, const vkatype::KeyID& id, const key::NLPrivate& by) const {
    AUM a = Child(parent, AUMKind::RemoveKey);
    a.KeyID = id;
    return Signed(a, {&by});
  }
  AUM UpdateVotes(const AUM& parent, const vkatype::KeyID& id, uint64_t votes,
                  const key::NLPrivate& by) const {
    AUM a = Child(parent, AUMKind::UpdateKey);
    a.KeyID = id;
    a.Votes = votes;
    return Signed(a, {&by});
  }
  AUM Checkpoint(const AUM& parent, vka::State s, const key::NLPrivate& by) const {
    AUM a = Child(parent, AUMKind::Checkpoint);
    s.LastAUMHash.reset();
    a.State = std::move(s);
    return Signed(a, {&by});
  }
  // n signed no-ops after parent, as one run.
  std::vector<AUM> Run(const AUM& parent, size_t n, const key::NLPrivate& by) const {
    std::vector<AUM> out;
    const AUM* prev = &parent;
    for (size_t i = 0; i < n; i++) {
      out.push_back(NoOp(*prev, by));
      prev = &out.back();
    }
    return out;
  }
};

// Commits each batch at the clock's time, advancing it by step after each.
inline Error CommitAt(vka::Chonk& st, FakeClock& clock, std::span<const AUM> batch, Duration step) {
  Error err = st.CommitVerifiedAUMs(batch);
  clock.Advance(step);
  return err;
}

// Counts calls and fails reads of one chosen hash.
class CountingStore final : public vka::CompactableChonk {
 public:
  explicit CountingStore(vka::CompactableChonk& inner) : in_(inner) {}
  Result<vka::AUM> AUM(const AUMHash& h) override {
    reads++;
    if (failRead && *failRead == h) return NewError("injected read error");
    return in_.AUM(h);
  }
  Result<std::vector<vka::AUM>> ChildAUMs(const AUMHash& h) override {
    children++;
    return in_.ChildAUMs(h);
  }
  Error CommitVerifiedAUMs(std::span<const vka::AUM> u) override {
    commits++;
    return in_.CommitVerifiedAUMs(u);
  }
  Result<std::vector<vka::AUM>> Heads() override {
    heads++;
    return in_.Heads();
  }
  Result<std::optional<AUMHash>> LastActiveAncestor() override { return in_.LastActiveAncestor(); }
  Error SetLastActiveAncestor(const AUMHash& h) override { return in_.SetLastActiveAncestor(h); }
  Result<std::vector<AUMHash>> AllAUMs() override { return in_.AllAUMs(); }
  Result<Time> CommitTime(const AUMHash& h) override { return in_.CommitTime(h); }
  Error PurgeAUMs(std::span<const AUMHash> h) override { return in_.PurgeAUMs(h); }
  Error RemoveAll() override { return in_.RemoveAll(); }

  int reads = 0, children = 0, heads = 0, commits = 0;
  std::optional<AUMHash> failRead;

 private:
  vka::CompactableChonk& in_;
};

// One round of the backend's exchange between two authorities on their own stores: offers each
// way, then each side informed of what the other lacks.
inline Error SyncRound(vka::Authority& a, vka::Chonk& as, vka::Authority& b, vka::Chonk& bs) {
  Result<vka::SyncOffer> ao = a.GetSyncOffer(as);
  if (!ao) return ao.err();
  Result<vka::SyncOffer> bo = b.GetSyncOffer(bs);
  if (!bo) return bo.err();
  if (ao->Head == bo->Head) return {};
  Result<std::vector<AUM>> forB = a.MissingAUMs(as, *bo);
  if (!forB) return forB.err();
  Result<std::vector<AUM>> forA = b.MissingAUMs(bs, *ao);
  if (!forA) return forA.err();
  if (!forA->empty()) {
    if (Error err = a.Inform(as, *forA)) return err;
  }
  if (!forB->empty()) {
    if (Error err = b.Inform(bs, *forB)) return err;
  }
  return {};
}

}  // namespace hollin::vkatest
