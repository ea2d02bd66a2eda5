/*
 * Finds the active chain of updates in a store, computes the key state at a point on it, and
 * verifies single updates against a state. computeActiveChain walks back from every head to the
 * oldest stored ancestors, settles on one, rebuilds the state there and then moves forward,
 * resolving each fork with pickNextIndex. Both forward walks share fastForwardWithAdvancer and
 * differ in how they choose a child and when they stop. maxIter bounds the walks in either
 * direction. aumVerify stands apart from the walks, which apply stored updates without checking
 * signatures again.
 */
#include <algorithm>

#include "vka/internal.h"

namespace hollin::vka {

AUM pickNextAUM(const State& state, const std::vector<vka::AUM>& candidates) {
  return candidates[pickNextIndex(state, candidates)];
}

// The choice depends on the state and the updates, not on their order in the list, which matters
// because a store may return children in any order. The list must not be empty: that ends the
// program.
size_t pickNextIndex(const State& state, const std::vector<vka::AUM>& candidates) {
  if (candidates.empty()) Fatal("pickNextAUM called with empty candidate set");
  if (candidates.size() == 1) return 0;
  // Weights and hashes are worked out once per candidate, so the comparison below does not
  // recompute them.
  struct Rank {
    uint64_t weight;
    bool notRemove;
    AUMHash hash;
    size_t index;
  };
  std::vector<Rank> ranks;
  ranks.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); i++) {
    ranks.push_back({candidates[i].Weight(state),
                     candidates[i].MessageKind != AUMKind::RemoveKey, candidates[i].Hash(), i});
  }
  // Weight first; at equal weight a remove-key wins over any other kind; then the lower hash.
  const Rank& best = *std::min_element(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
    // For weights 3, 5 and 5 where the third is a remove-key, the first drops out on weight and
    // index 2 wins. The hash is needed only if that still leaves a tie.
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.notRemove != b.notRemove) return !a.notRemove;
    return a.hash < b.hash;
  });
  return best.index;
}

Error advanceByPrimary(std::vector<vka::AUM>& children, const State& current,
                       std::optional<vka::AUM>& next, State& nextState) {
  // An empty next is how the caller learns that the chain has ended; it is not an error.
  next.reset();
  if (children.empty()) {
    nextState = current;
    return {};
  }
  // The winner is moved out of the list, so the caller must not use children afterwards.
  vka::AUM n = std::move(children[pickNextIndex(current, children)]);
  Result<State> s = current.applyVerifiedAUM(n);
  if (!s) {
    nextState = State{};
    return Errorf("advancing state: %v", s.err());
  }
  next = std::move(n);
  nextState = std::move(*s);
  return {};
}

// Returns an update together with the state just after it. The start state must name its last
// update, and that update must be in the store.
Result<Position> fastForwardWithAdvancer(Chonk& store, int maxIter, const State& start,
                                         const Advancer& advancer, const StopTest& done) {
  if (!start.LastAUMHash) return NewError("invalid initial state");
  Result<vka::AUM> first = store.AUM(*start.LastAUMHash);
  if (!first) return Errorf("reading next (%v): %v", *start.LastAUMHash, first.err());
  Position cur{std::move(*first), start};
  // The last pass is spent noticing the end: a chain with 3 updates after the start needs a
  // maxIter of at least 4.
  for (int i = 0; i < maxIter; i++) {
    // Tested before moving, so the start itself can be the answer. An empty test means running to
    // the end of the chain.
    if (done && done(cur.aum, cur.state)) return cur;
    // Every state here was reached by applying cur.aum, so it names its hash.
    const AUMHash h = *cur.state.LastAUMHash;
    Result<std::vector<vka::AUM>> children = store.ChildAUMs(h);
    if (!children) return Errorf("getting children of %X: %v", h, children.err());
    std::optional<vka::AUM> next;
    State nextState;
    if (Error err = advancer(*children, cur.state, next, nextState)) {
      return Errorf("advance %X: %v", h, err);
    }
    if (!next) return cur;
    cur.aum = std::move(*next);
    cur.state = std::move(nextState);
  }
  return Errorf("iteration limit exceeded (%d)", maxIter);
}

Result<Position> fastForward(Chonk& store, int maxIter, const State& start, const StopTest& done) {
  return fastForwardWithAdvancer(store, maxIter, start, advanceByPrimary, done);
}

// Works in two phases: back from the wanted update to one whose state can be known by itself, then
// forward again over exactly the same updates. Recording the path keeps the second phase on the
// right branch even where the fork rules would choose another.
Result<State> computeStateAt(Chonk& store, int maxIter, const AUMHash& wanted) {
  Result<vka::AUM> top = store.AUM(wanted);
  if (!top) return top.err();
  std::unordered_set<AUMHash> path;
  State start;
  vka::AUM cur = std::move(*top);
  AUMHash curHash = wanted;
  for (int count = 0;; count++) {
    if (count > maxIter) return Errorf("iteration limit exceeded (%d)", maxIter);
    path.insert(curHash);
    // A checkpoint carries a complete state, so nothing older has to be read.
    if (cur.MessageKind == AUMKind::Checkpoint && cur.State) {
      start = cur.State->Clone();
      // generateCheckpoint clears this hash in the snapshot; the forward walk cannot start without
      // it.
      start.LastAUMHash = curHash;
      break;
    }
    if (auto [parent, ok] = cur.Parent(); ok) {
      Result<vka::AUM> p = store.AUM(parent);
      // A missing parent is an error here, unlike in computeChainCandidates, because the state
      // cannot be derived without it.
      if (!p) return Errorf("reading parent (%v): %v", parent, p.err());
      cur = std::move(*p);
      curHash = parent;
      continue;
    }
    // With no parent and no snapshot, the chain has to begin from an empty state, which is allowed
    // for these two kinds alone.
    if (cur.MessageKind == AUMKind::AddKey || cur.MessageKind == AUMKind::NoOp) {
      Result<State> s = State{}.applyVerifiedAUM(cur);
      if (!s) return Errorf("applying genesis (%+v): %v", cur, s.err());
      start = std::move(*s);
      break;
    }
    return Errorf("invalid genesis update: %+v", cur);
  }
  Result<Position> end = fastForwardWithAdvancer(
      store, maxIter, start,
      [&](std::vector<vka::AUM>& children, const State& current, std::optional<vka::AUM>& next,
          State& nextState) -> Error {
        for (vka::AUM& c : children) {
          // Path hashes form a single line, so siblings on other branches are passed over.
          if (!path.contains(c.Hash())) continue;
          Result<State> s = current.applyVerifiedAUM(c);
          if (!s) return Errorf("advancing state: %v", s.err());
          next = std::move(c);
          nextState = std::move(*s);
          return {};
        }
        return NewError("no candidate matching path");
      },
      [&](const vka::AUM&, const State& s) { return *s.LastAUMHash == wanted; });
  if (!end) return end.err();
  // The advancer above either moves or fails, so the stop test should be what ended the walk; this
  // confirms it.
  if (end->state.LastAUMHash != wanted) return NewError("unexpected fastForward outcome");
  return std::move(end->state);
}

Result<std::vector<chain>> computeChainCandidates(Chonk& store,
                                                  const std::optional<AUMHash>& lastKnownOldest,
                                                  int maxIter) {
  Result<std::vector<vka::AUM>> heads = store.Heads();
  if (!heads) return Errorf("reading heads: %v", heads.err());
  struct Cand {
    chain c;
    AUMHash oldestHash;
  };
  std::vector<Cand> cands;
  cands.reserve(heads->size());
  for (vka::AUM& h : *heads) {
    const AUMHash hash = h.Hash();
    // Each candidate begins as a chain of one update, its head, and grows backwards.
    Cand c{chain{h, h, State{}, false}, hash};
    cands.push_back(std::move(c));
  }
  // At this point oldestHash is still the head's hash. Sorting by it makes the result independent
  // of the order in which the store lists heads.
  std::sort(cands.begin(), cands.end(),
            [](const Cand& a, const Cand& b) { return a.oldestHash < b.oldestHash; });
  if (maxIter <= 0) return Errorf("iteration limit exceeded (%d)", maxIter);
  // Each pass moves every candidate back by at most one update, and a pass that moves none ends
  // the loop. A longest chain of 4 updates takes 3 moving passes and a final idle one, so maxIter
  // must be at least 4.
  for (int pass = 1;; pass++) {
    bool progress = false;
    for (Cand& c : cands) {
      auto [parent, ok] = c.c.Oldest.Parent();
      if (!ok) continue;
      Result<vka::AUM> p = store.AUM(parent);
      if (!p) {
        // The history stops here in this store, so the current Oldest stands.
        if (p.err() == ErrNotFound()) continue;
        return Errorf("reading parent %s: %v", parent, p.err());
      }
      c.c.Oldest = std::move(*p);
      c.oldestHash = parent;
      // The flag stays set while the walk goes on to older updates.
      if (lastKnownOldest && *lastKnownOldest == parent) c.c.chainsThroughActive = true;
      progress = true;
    }
    if (!progress) break;
    if (pass >= maxIter) return Errorf("iteration limit exceeded (%d)", maxIter);
  }
  std::vector<chain> out;
  out.reserve(cands.size());
  for (Cand& c : cands) out.push_back(std::move(c.c));
  return out;
}

Result<AUMHash> computeActiveAncestor(const std::vector<chain>& chains) {
  // Distinct oldest hashes in candidate order, each with the flag of its last chain.
  std::vector<std::pair<AUMHash, bool>> table;
  for (const chain& c : chains) {
    const AUMHash h = c.Oldest.Hash();
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == h; });
    if (it == table.end()) {
      table.emplace_back(h, c.chainsThroughActive);
    } else {
      it->second = c.chainsThroughActive;
    }
  }
  // Heads that fork from one common oldest update share a single entry, so no earlier knowledge is
  // needed. The flag matters only when the store holds separate histories.
  if (table.size() == 1) return table[0].first;
  for (const auto& [h, flag] : table) {
    if (flag) return h;
  }
  return NewError("multiple distinct chains");
}

Result<chain> computeActiveChain(Chonk& store, const std::optional<AUMHash>& lastKnownOldest,
                                 int maxIter) {
  Result<std::vector<chain>> cands = computeChainCandidates(store, lastKnownOldest, maxIter);
  if (!cands) return Errorf("computing candidates: %v", cands.err());
  if (cands->empty()) return NewError("no chain candidates in AUM storage");
  Result<AUMHash> ancestor = computeActiveAncestor(*cands);
  if (!ancestor) return Errorf("computing ancestor: %v", ancestor.err());
  Result<vka::AUM> oldest = store.AUM(*ancestor);
  if (!oldest) return oldest.err();
  // The ancestor is the oldest stored update of its chain, so it has to be a checkpoint or a valid
  // first update; otherwise this fails on the absent parent.
  Result<State> s = computeStateAt(store, maxIter, *ancestor);
  if (!s) return Errorf("bootstrapping state: %v", s.err());
  // Having no stop test, this runs until an update has no children. The head is therefore the
  // winner of the forks on the way, whichever candidate led to the ancestor.
  Result<Position> end = fastForward(store, maxIter, *s, nullptr);
  if (!end) return Errorf("fast forward: %v", end.err());
  return chain{std::move(*oldest), std::move(end->aum), std::move(end->state), false};
}

Error checkParent(const vka::AUM& aum, const State& state) {
  auto [parent, ok] = aum.Parent();
  if (!ok) return NewError("aum has no parent");
  if (!state.LastAUMHash) {
    return NewError("cannot check update parent hash against a state with no previous AUM");
  }
  if (parent != *state.LastAUMHash) {
    return Errorf("aum with parent %x cannot be applied to a state with parent %x", parent,
                  *state.LastAUMHash);
  }
  return {};
}

// The state must be the one before the update, holding the signers' keys. A genesis update skips
// just the parent check; its signatures are still verified against the given state.
Error aumVerify(const vka::AUM& aum, const State& state, bool isGenesisAUM) {
  if (Error err = aum.StaticValidate()) return Errorf("invalid: %v", err);
  if (!isGenesisAUM) {
    if (Error err = checkParent(aum, state)) return err;
  }
  if (aum.Signatures.empty()) return NewError("unsigned AUM");
  const vkatype::AUMSigHash sigHash = aum.SigHash();
  // One unknown key or bad signature rejects the whole update, even if the others verify.
  for (size_t i = 0; i < aum.Signatures.size(); i++) {
    Result<Key> k = state.GetKey(aum.Signatures[i].KeyID);
    if (!k) return Errorf("bad keyID on signature %d: %v", i, k.err());
    if (Error err = signatureVerify(aum.Signatures[i], sigHash, *k)) {
      return Errorf("signature %d: %v", i, err);
    }
  }
  // Every update needs a signature by a key in the state, so a state without keys could accept no
  // further update. The check compares IDs because a request naming some other key would not empty
  // the list.
  if (aum.MessageKind == AUMKind::RemoveKey && state.Keys.size() == 1) {
    Result<vkatype::KeyID> id = state.Keys[0].ID();
    if (id && aum.KeyID && *id == *aum.KeyID) {
      return NewError("cannot remove the last key in the state");
    }
  }
  return {};
}

}  // namespace hollin::vka
