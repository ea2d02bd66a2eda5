/*
 * Shrinks a store by marking updates with the reasons to keep them and purging the listed ones
 * that have none. The passes share one Verdict map of bits per hash and must run in the order
 * Compact uses, since later passes read the marks of earlier ones. They also settle which update
 * becomes the oldest on the active chain, moving it back when a kept branch forks off below it.
 */
#include <unordered_set>

#include "vka/authority.h"
#include "vka/internal.h"

namespace hollin::vka {

Error markYoungAUMs(CompactableChonk& store, Verdict& verdict, Duration minAge, Clock& clock) {
  // An update exactly minAge old is not young. With a minimum of 2 hours at 12:00, one committed
  // at 10:00 gets no mark and one from 10:01 does.
  const Time limit = clock.Now().Add(-minAge);
  for (auto& [h, bits] : verdict) {
    Result<Time> t = store.CommitTime(h);
    if (!t) return t.err();
    if (t->After(limit)) bits |= retainStateYoung;
  }
  return {};
}

// Walks back from the head in three stages: a fixed number of updates to keep, then on to a
// suitable checkpoint, then the older rest, marked as candidates. Returns the oldest update to
// keep on this chain.
Result<AUMHash> markActiveChain(Chonk& store, Verdict& verdict, int minChain, const AUMHash& head) {
  Result<AUM> cur = store.AUM(head);
  if (!cur) return cur.err();
  AUMHash curHash = head;
  // With minChain 2 and a chain A, B, C, D ending at head D, this marks D and C and leaves the
  // next stage to start at B. If the history ends earlier, all of it is kept and there are no
  // candidates.
  for (int i = 0; i < minChain; i++) {
    verdict[curHash] |= retainStateActive;
    auto [parent, ok] = cur->Parent();
    if (!ok) return curHash;
    Result<AUM> p = store.AUM(parent);
    if (!p) {
      if (p.err() == ErrNotFound()) return curHash;
      return Errorf("reading active chain (retainStateActive) (%d, %v): %w", i, parent, p.err());
    }
    cur = std::move(*p);
    curHash = parent;
  }
  for (;;) {
    verdict[curHash] |= retainStateActive;
    auto [parent, ok] = cur->Parent();
    // The kept chain must begin at a checkpoint, from which the state can be computed without
    // older updates. A young one is passed over in favour of an older one unless it has no parent.
    if (cur->MessageKind == AUMKind::Checkpoint &&
        (!(verdict[curHash] & retainStateYoung) || !ok)) {
      break;
    }
    Result<AUM> p = store.AUM(parent);
    // Any failed read is an error in this stage, a missing parent included, because no checkpoint
    // to stop at has been found yet.
    if (!p) return Errorf("searching for compaction target (%v): %w", parent, p.err());
    cur = std::move(*p);
    curHash = parent;
  }
  const AUMHash lastActiveAncestor = curHash;
  for (;;) {
    auto [parent, ok] = cur->Parent();
    if (!ok) break;
    verdict[parent] |= retainStateCandidate;
    Result<AUM> p = store.AUM(parent);
    if (!p) {
      if (p.err() == ErrNotFound()) break;
      return Errorf("reading active chain (retainStateCandidate, %v): %w", parent, p.err());
    }
    cur = std::move(*p);
  }
  return lastActiveAncestor;
}

Error markDescendantAUMs(Chonk& store, Verdict& verdict) {
  // Starting points are collected first because the walk inserts into verdict, which must not
  // happen while iterating over it.
  std::vector<AUMHash> scan;
  for (const auto& [h, bits] : verdict) {
    if (bits & retainAUMMask) scan.push_back(h);
  }
  while (!scan.empty()) {
    std::vector<AUMHash> next;
    for (const AUMHash& h : scan) {
      uint8_t& bits = verdict[h];
      // This mark also records the visit, so a branch reachable from several kept updates is
      // walked once.
      if (bits & retainStateDescendant) continue;
      bits |= retainStateDescendant;
      Result<std::vector<AUM>> children = store.ChildAUMs(h);
      if (!children) return children.err();
      for (const AUM& c : *children) next.push_back(c.Hash());
    }
    scan = std::move(next);
  }
  return {};
}

// Follows kept updates back until they meet other kept ones, so that no kept branch loses the
// history that ties it to the chain. Returns the ancestor, possibly an older one than it was
// given.
Result<AUMHash> markAncestorIntersectionAUMs(Chonk& store, Verdict& verdict,
                                             AUMHash candidateAncestor) {
  std::vector<AUMHash> scan;
  for (const auto& [h, bits] : verdict) {
    // The ancestor itself is left out: its parent is a candidate, so starting from it would move
    // the ancestor back every time.
    if ((bits & retainAUMMask) && h != candidateAncestor) scan.push_back(h);
  }
  bool adjusted = false;
  while (!scan.empty()) {
    std::vector<AUMHash> next;
    for (const AUMHash& h : scan) {
      if (verdict[h] & retainStateAncestor) continue;
      verdict[h] |= retainStateAncestor;
      Result<AUM> a = store.AUM(h);
      if (!a) return Errorf("reading %v: %w", h, a.err());
      auto [parent, ok] = a->Parent();
      if (!ok) return NewError("reached genesis AUM without intersecting with candidate ancestor");
      uint8_t& pbits = verdict[parent];
      if (pbits & retainAUMMask) continue;
      if (pbits & retainStateCandidate) {
        // A kept branch forks off here, below the ancestor. For a chain A, B, C with ancestor C
        // and a kept X whose parent is A, the ancestor becomes A, and the loop below marks B so
        // that the line from A to C has no gap.
        candidateAncestor = parent;
        // The parent is still queued below, but this mark makes the next round skip it.
        pbits |= retainStateAncestor;
        AUMHash cur = parent;
        for (;;) {
          Result<std::vector<AUM>> children = store.ChildAUMs(cur);
          if (!children) return Errorf("reading children %v: %w", cur, children.err());
          std::optional<AUMHash> down;
          for (const AUM& c : *children) {
            const AUMHash ch = c.Hash();
            const uint8_t b = verdict[ch];
            if ((b & retainStateCandidate) && !(b & retainStateActive)) {
              down = ch;
              break;
            }
          }
          if (!down) break;
          verdict[*down] |= retainStateAncestor;
          cur = *down;
        }
        adjusted = true;
      }
      next.push_back(parent);
    }
    scan = std::move(next);
  }
  // The fork point need not be a checkpoint, so the search goes on backwards to one, marking what
  // it passes as active.
  if (adjusted) {
    Result<AUM> cur = store.AUM(candidateAncestor);
    if (!cur) return Errorf("searching for compaction target (%v): %w", candidateAncestor, cur.err());
    AUMHash curHash = candidateAncestor;
    for (;;) {
      verdict[curHash] |= retainStateActive;
      if (cur->MessageKind == AUMKind::Checkpoint) {
        candidateAncestor = curHash;
        break;
      }
      auto [parent, ok] = cur->Parent();
      if (!ok) return NewError("reached genesis AUM without finding an appropriate candidateAncestor");
      Result<AUM> p = store.AUM(parent);
      if (!p) return Errorf("searching for compaction target (%v): %w", parent, p.err());
      cur = std::move(*p);
      curHash = parent;
    }
  }
  return candidateAncestor;
}

Result<AUMHash> Compact(CompactableChonk& store, const AUMHash& head, const CompactionOptions& opts,
                        Clock& clock) {
  if (opts.MinChain == 0) return NewError("opts.MinChain must be set");
  if (opts.MinAge == Duration(0)) return NewError("opts.MinAge must be set");
  Result<std::vector<AUMHash>> all = store.AllAUMs();
  if (!all) return Errorf("AllAUMs: %w", all.err());
  Verdict verdict;
  verdict.reserve(all->size());
  // Each listed update starts with no reason to stay.
  for (const AUMHash& h : *all) verdict.emplace(h, 0);
  if (Error err = markYoungAUMs(store, verdict, opts.MinAge, clock)) {
    return Errorf("marking young AUMs: %w", err);
  }
  Result<AUMHash> lastActive = markActiveChain(store, verdict, opts.MinChain, head);
  if (!lastActive) return Errorf("marking active chain: %w", lastActive.err());
  if (Error err = markDescendantAUMs(store, verdict)) {
    return Errorf("marking descendant AUMs: %w", err);
  }
  Result<AUMHash> candidate = markAncestorIntersectionAUMs(store, verdict, *lastActive);
  if (!candidate) return Errorf("marking ancestor intersection: %w", candidate.err());
  // Only what the store listed is purged: the passes also mark hashes the store never held
  // (the unstored parent of the oldest update), which steer the marking and nothing else.
  std::vector<AUMHash> purge;
  for (const AUMHash& h : *all) {
    if (!(verdict[h] & retainAUMMask)) purge.push_back(h);
  }
  // The ancestor is recorded before anything is purged. If purging fails part way, the record
  // still names an update that is kept; the other order could leave it naming a purged one.
  if (Error err = store.SetLastActiveAncestor(*candidate)) return err;
  if (Error err = store.PurgeAUMs(purge)) return err;
  return *candidate;
}

}  // namespace hollin::vka
