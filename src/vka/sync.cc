/*
 * Works out which AUMs a peer lacks from two short summaries of the chains instead of the chains
 * themselves. GetSyncOffer summarises the local chain as its head plus some ancestors;
 * computeSyncIntersection finds a point both sides share, and MissingAUMs replays forward from
 * there to collect what follows. The string conversions carry an offer to and from text.
 */
#include "vka/authority.h"
#include "vka/internal.h"

namespace hollin::vka {

std::pair<std::string, std::vector<std::string>> FromSyncOffer(const SyncOffer& offer) {
  std::vector<std::string> ancestors;
  ancestors.reserve(offer.Ancestors.size());
  for (const AUMHash& h : offer.Ancestors) ancestors.push_back(h.String());
  return {offer.Head.String(), std::move(ancestors)};
}

Result<SyncOffer> ToSyncOffer(std::string_view head, const std::vector<std::string>& ancestors) {
  SyncOffer out;
  if (Error err = out.Head.UnmarshalText(head)) return Errorf("head.UnmarshalText: %v", err);
  out.Ancestors.resize(ancestors.size());
  for (size_t i = 0; i < ancestors.size(); i++) {
    if (Error err = out.Ancestors[i].UnmarshalText(ancestors[i])) {
      return Errorf("ancestor[%d].UnmarshalText: %v", i, err);
    }
  }
  return out;
}

Result<SyncOffer> Authority::GetSyncOffer(Chonk& store) const {
  const AUMHash oldest = oldestAncestor_.Hash();
  SyncOffer out;
  out.Head = Head();
  AUMHash cursor = out.Head;
  for (int i = 0; i < syncWalkLimit; i++) {
    Result<AUM> a = store.AUM(cursor);
    if (!a) {
      if (a.err() == ErrNotFound()) break;
      return a.err();
    }
    // Tested before the checkpoint line so that oldest, appended after the loop, is listed once.
    // With the chain A (oldest), B, C (checkpoint), D the offer is head D, ancestors C, A.
    if (cursor == oldest) break;
    if (a->MessageKind == AUMKind::Checkpoint) out.Ancestors.push_back(cursor);
    auto [parent, ok] = a->Parent();
    if (!ok) break;  // cannot happen before the oldest ancestor; nothing older to offer
    cursor = parent;
  }
  out.Ancestors.push_back(oldest);
  return out;
}

struct intersection {
  bool upToDate = false;
  std::optional<AUMHash> headIntersection;
  std::optional<AUMHash> ancestorIntersection;
};

Result<intersection> computeSyncIntersection(Chonk& store, const SyncOffer& local,
                                             const SyncOffer& remote) {
  intersection out;
  if (local.Head == remote.Head) {
    out.upToDate = true;
    out.headIntersection = local.Head;
    return out;
  }
  Result<AUM> remoteHead = store.AUM(remote.Head);
  // Holding the remote head is not enough: it may sit on a branch outside the local chain, so the
  // walk back from local.Head must reach it. If it does not, the ancestors are tried.
  if (remoteHead) {
    AUMHash cursor = local.Head;
    for (int i = 0; i < syncWalkLimit; i++) {
      Result<AUM> a = store.AUM(cursor);
      if (!a) {
        if (a.err() == ErrNotFound()) break;
        return a.err();
      }
      if (cursor == remote.Head) {
        out.headIntersection = cursor;
        return out;
      }
      auto [parent, ok] = a->Parent();
      if (!ok) break;
      cursor = parent;
    }
  } else if (remoteHead.err() != ErrNotFound()) {
    return remoteHead.err();
  }
  // An offer from GetSyncOffer lists newer ancestors first, so taking the first hit leaves fewer
  // AUMs to resend.
  for (const AUMHash& ancestor : remote.Ancestors) {
    Result<State> s = computeStateAt(store, scanIterationLimit, ancestor);
    if (!s) {
      if (s.err() == ErrNotFound()) continue;
      return Errorf("computeStateAt: %v", s.err());
    }
    Result<Position> end = fastForward(store, scanIterationLimit, *s,
                                       [&](const AUM&, const State& st) { return *st.LastAUMHash == local.Head; });
    if (!end) return end.err();
    // fastForward can also stop short of local.Head, so the place where it ended is compared
    // again.
    if (*end->state.LastAUMHash == local.Head) {
      out.ancestorIntersection = ancestor;
      return out;
    }
  }
  return NewError("no intersection");
}

Result<std::vector<AUM>> Authority::MissingAUMs(Chonk& store, const SyncOffer& remote) const {
  Result<SyncOffer> local = GetSyncOffer(store);
  if (!local) return Errorf("local syncOffer: %v", local.err());
  Result<intersection> in = computeSyncIntersection(store, *local, remote);
  if (!in) return Errorf("intersection: %v", in.err());
  if (in->upToDate) return std::vector<AUM>{};
  AUMHash at;
  if (in->headIntersection) {
    at = *in->headIntersection;
  } else if (in->ancestorIntersection) {
    at = *in->ancestorIntersection;
  } else {
    Fatal("unreachable");
  }
  Result<State> s = computeStateAt(store, scanIterationLimit, at);
  if (!s) return s.err();
  std::vector<AUM> out;
  Result<Position> end = fastForward(store, scanIterationLimit, *s, [&](const AUM& a, const State& st) {
    // The shared AUM itself is left out, and returning false keeps the replay going to its end. If
    // the chain is A, B, C, D and the shared point is B, out is C, D in that order.
    if (*st.LastAUMHash != at) out.push_back(a);
    return false;
  });
  if (!end) return end.err();
  return out;
}

}  // namespace hollin::vka
