/*
 * Replays staged operations against the peer maps and derives the two published tables from them.
 * The setters of a Mutation only queue; Commit hands the queue to RouteManager::commit, which
 * applies it in order under mu_ and keeps byPrefix_ in step with the stored views and extras.
 * Changed prefixes gather in a dirty set for applyDirty, while new preferences or settings make
 * rebuildAll recompute everything. Both pick a prefix's peer through desiredFor and end in
 * publish, after which commit compares allowed lists from before and after.
 */
#include "net/routemanager/routemanager.h"

#include <algorithm>

#include "base/error.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::routemanager {

namespace {

constexpr uint8_t kSelf = 1, kRoute = 2, kExtra = 4;

bool IsExit(netip::Prefix p) { return p.Bits() == 0; }

// 1: a single CGNAT address; 2: a single overlay IPv6 address; 0: anything else.
int Classify(netip::Prefix p) {
  if (!p.IsSingleIP()) return 0;
  if (p.Addr().Is4() && cvaddr::CGNATRange().Contains(p.Addr())) return 1;
  if (p.Addr().Is6() && cvaddr::CorvaneULARange().Contains(p.Addr())) return 2;
  return 0;
}

bool HasAttrs(const peerView& v) { return v.Jailed || v.MasqAddr4.IsValid() || v.MasqAddr6.IsValid(); }

// Must cover every field of PeerRoute: applyUpsert makes a new route object for a known peer only
// when this is false, so a field left out here would leave stale data in the outbound table.
bool SameAttrs(const peerView& a, const peerView& b) {
  return a.Key == b.Key && a.Jailed == b.Jailed && a.MasqAddr4 == b.MasqAddr4 &&
         a.MasqAddr6 == b.MasqAddr6;
}

std::shared_ptr<const PeerRoute> RouteOf(const peerView& v) {
  return std::make_shared<const PeerRoute>(PeerRoute{v.Key, v.Jailed, v.MasqAddr4, v.MasqAddr6});
}

uint8_t BitsIn(const std::vector<std::pair<netip::Prefix, uint8_t>>& c, netip::Prefix p) {
  // The binary search relies on contribs having sorted its result. 0 can stand for absence because
  // contribs stores no entry without a bit.
  auto it = std::lower_bound(c.begin(), c.end(), p,
                             [](const auto& e, const netip::Prefix& q) { return e.first < q; });
  return it != c.end() && it->first == p ? it->second : 0;
}

// Exact membership; a new set only when it changes.
bool TableSet(std::shared_ptr<const netip::PrefixSet>& s, netip::Prefix p, bool want) {
  // Insert and Delete give a new set, so one that is already published stays as its readers see
  // it.
  if (s->Has(p) == want) return false;
  s = std::make_shared<const netip::PrefixSet>(want ? s->Insert(p) : s->Delete(p));
  return true;
}

}  // namespace

PeerRouteTable::PeerRouteTable(std::vector<std::pair<netip::Prefix, PeerRoute>> entries) {
  std::vector<std::pair<netip::Prefix, std::shared_ptr<const PeerRoute>>> es;
  es.reserve(entries.size());
  for (auto& [p, r] : entries) es.push_back({p, std::make_shared<const PeerRoute>(r)});
  t_ = Table(std::move(es));
}

peerView peerViewOf(const vellcfg::NodeView& n) {
  peerView v;
  v.ID = n.ID();
  v.Key = n.Key();
  v.Jailed = n.IsJailed();
  v.MasqAddr4 = n.SelfNodeV4MasqAddrForThisPeer().Get();
  v.MasqAddr6 = n.SelfNodeV6MasqAddrForThisPeer().Get();
  // An expired peer keeps its identity and attributes but carries no prefixes, and since contribs
  // adds extras only to peers that have some, it loses those too.
  if (n.Expired()) return v;
  if (n.DiscoKey().IsZero() && n.HomeDERP() == vellcfg::DERPRegionID() && !n.IsWireGuardOnly()) return v;
  const auto addrs = n.Addresses();
  for (const netip::Prefix& p : n.AllowedIPs()) {
    // A single overlay address counts as the peer's own even when it is missing from Addresses;
    // anything else must equal an entry there or it becomes a route.
    const bool self = (p.IsSingleIP() && cvaddr::IsCorvaneIP(p.Addr())) ||
                      std::find(addrs.begin(), addrs.end(), p) != addrs.end();
    (self ? v.SelfAddrs : v.Routes).push_back(p);
  }
  return v;
}

bool samePeerView(const vellcfg::NodeView& a, const vellcfg::NodeView& b) {
  if (a.Ptr() == b.Ptr()) return true;
  if (!a.Valid() || !b.Valid()) return false;
  const vellcfg::Node& x = a.Deref();
  const vellcfg::Node& y = b.Deref();
  // Any field that peerViewOf starts to read has to be added here, or a caller would leave out an
  // upsert that matters.
  return x.ID == y.ID && x.Key == y.Key && x.IsJailed == y.IsJailed &&
         x.SelfNodeV4MasqAddrForThisPeer == y.SelfNodeV4MasqAddrForThisPeer &&
         x.SelfNodeV6MasqAddrForThisPeer == y.SelfNodeV6MasqAddrForThisPeer &&
         x.Expired == y.Expired && x.DiscoKey == y.DiscoKey && x.HomeDERP == y.HomeDERP &&
         x.IsWireGuardOnly == y.IsWireGuardOnly && x.Addresses == y.Addresses &&
         x.AllowedIPs == y.AllowedIPs;
}

// ---- Mutation ----

void Mutation::checkOpen() const {
  if (done_) Fatal("routemanager: use of finished Mutation");
}

void Mutation::UpsertPeer(const vellcfg::NodeView& n) {
  checkOpen();
  stagedOp op;
  op.kind = opKind::upsert;
  op.peer = peerViewOf(n);
  ops_.push_back(std::move(op));
}

void Mutation::RemovePeer(NodeID id) {
  checkOpen();
  stagedOp op;
  op.kind = opKind::remove;
  op.id = id;
  ops_.push_back(std::move(op));
}

void Mutation::SetPrefs(Prefs p) {
  checkOpen();
  stagedOp op;
  op.kind = opKind::prefs;
  op.prefs = p;
  ops_.push_back(std::move(op));
}

void Mutation::SetVellnetConfig(VellnetConfig c) {
  checkOpen();
  stagedOp op;
  op.kind = opKind::config;
  op.cfg = c;
  ops_.push_back(std::move(op));
}

void Mutation::SetExtraAllowedIPs(std::unordered_map<NodeID, std::vector<netip::Prefix>> extras) {
  checkOpen();
  stagedOp op;
  op.kind = opKind::extras;
  op.extras = std::move(extras);
  ops_.push_back(std::move(op));
}

void Mutation::SetScore(NodeID id, netip::Prefix pfx, int64_t score) {
  checkOpen();
  stagedOp op;
  op.kind = opKind::score;
  op.id = id;
  op.pfx = pfx;
  op.score = score;
  ops_.push_back(std::move(op));
}

CommitResult Mutation::Commit() {
  checkOpen();
  done_ = true;
  return m_->commit(*this);
}

// ---- RouteManager ----

RouteManager::RouteManager(Logf logf)
    : logf_(logf ? std::move(logf) : Discard()),
      outbound_(std::make_shared<const PeerRouteTable>()),
      osRoutes_(std::make_shared<const netip::PrefixSet>()) {}

// Collects a peer's prefixes with their bits, sorted and without duplicates. It reads extras_, so
// a caller that wants the state before a change must call it before touching the stored view or
// extras_.
RouteManager::Contribs RouteManager::contribs(const peerView& v, bool log) const {
  Contribs c;
  c.reserve(v.SelfAddrs.size() + v.Routes.size());
  auto add = [&](netip::Prefix p, uint8_t k) {
    if (p.IsValid() && p.Addr().Is4In6()) p = netip::PrefixFrom(p.Addr().Unmap(), p.Bits());
    const netip::Prefix m = p.Masked();
    if (!p.IsValid() || m != p) {
      if (!log) return;
      logf_("routemanager: prefix %s from %s has non-address bits set; expected %s; skipping", p,
            v.Key.ShortString(), m);
      return;
    }
    c.push_back({p, k});
  };
  for (const auto& p : v.SelfAddrs) add(p, kSelf);
  for (const auto& p : v.Routes) add(p, kRoute);
  // Extras do not stand alone: a peer without a usable prefix of its own gets none.
  if (!c.empty()) {
    if (auto it = extras_.find(v.ID); it != extras_.end()) {
      for (const auto& p : it->second) add(p, kExtra);
    }
  }
  std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t w = 0;
  // Merges equal neighbours in place, w being the length kept so far: (A,1) (A,4) (B,2) becomes
  // (A,5) (B,2).
  for (size_t i = 0; i < c.size(); i++) {
    if (w > 0 && c[w - 1].first == c[i].first) {
      c[w - 1].second |= c[i].second;
    } else {
      c[w++] = c[i];
    }
  }
  c.resize(w);
  return c;
}

bool RouteManager::eligible(NodeID n, netip::Prefix p, uint8_t k) const {
  if ((k & kSelf) && !(p.Addr().Is4() && cfg_.DisableIPv4)) return true;
  if (k & kRoute) {
    // Exit routes ignore RouteAll: just the chosen exit node may carry them, and while no exit
    // node is resolved nobody does.
    if (IsExit(p)) return !vellcfg::IsZero(prefs_.ExitNodeID) && prefs_.ExitNodeID == n;
    return prefs_.RouteAll;
  }
  return (k & kExtra) != 0;
}

// Picks the peer for p among the eligible contributors: highest score, then lowest ID, so the
// map's iteration order has no influence. Without scores, peers 3 and 7 give 3; a score of 5 on
// peer 7 gives 7. The second value tells whether p belongs in the host's routes.
std::pair<std::shared_ptr<const PeerRoute>, bool> RouteManager::desiredFor(netip::Prefix p) const {
  auto it = byPrefix_.find(p);
  if (it == byPrefix_.end()) return {nullptr, false};
  bool found = false, routed = false;
  NodeID best{};
  int64_t bestScore = 0;
  for (const auto& [id, k] : it->second) {
    if (!eligible(id, p, k)) continue;
    // The extra bit is masked out, so a prefix held purely as an extra (4 & ~4 = 0) enters the
    // outbound table without asking for an OS route. One contributor that passes without that bit
    // is enough, winner or not.
    routed = routed || eligible(id, p, uint8_t(k & ~kExtra));
    int64_t s = 0;
    if (!scores_.empty()) {
      if (auto si = scores_.find({id, p}); si != scores_.end()) s = si->second;
    }
    if (!found || s > bestScore || (s == bestScore && id < best)) {
      found = true;
      best = id;
      bestScore = s;
    }
  }
  if (!found) return {nullptr, false};
  auto ri = routes_.find(best);
  return {ri == routes_.end() ? nullptr : ri->second, routed};
}

// Lists what the peer is eligible for, not what it wins: two peers offering the same accepted
// subnet both list it.
std::vector<netip::Prefix> RouteManager::allowedLocked(NodeID id) const {
  std::vector<netip::Prefix> out;
  auto it = peers_.find(id);
  if (it == peers_.end()) return out;
  for (const auto& [p, k] : contribs(it->second)) {
    if (eligible(id, p, k)) out.push_back(p);
  }
  cvaddr::SortPrefixes(out);
  return out;
}

std::pair<std::vector<netip::Prefix>, bool> RouteManager::PeerAllowedIPs(NodeID id) const {
  MutexLock l(mu_);
  auto out = allowedLocked(id);
  const bool ok = !out.empty();
  return {std::move(out), ok};
}

void RouteManager::snapshot(std::unordered_map<NodeID, peerBefore>& before, NodeID id) const {
  // The first call per peer in a transaction counts; a later one would record state that earlier
  // operations had already changed.
  if (before.count(id)) return;
  peerBefore b;
  if (auto it = peers_.find(id); it != peers_.end()) {
    b.key = it->second.Key;
    b.existed = true;
    b.pfxs = allowedLocked(id);
  }
  before.emplace(id, std::move(b));
}

void RouteManager::addContrib(netip::Prefix p, NodeID id, uint8_t k) { byPrefix_[p][id] = k; }

void RouteManager::dropContrib(netip::Prefix p, NodeID id) {
  auto it = byPrefix_.find(p);
  if (it == byPrefix_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) byPrefix_.erase(it);
}

// Moves byPrefix_ from one contribution list to the other and marks what changed. With before
// (A,1) (B,2) and after (A,1) (B,6), B is dropped, added again with 6 and marked; A is marked only
// if attrsChanged, since its table entry must then point to the new route object.
void RouteManager::diffContribs(NodeID id, const Contribs& before, const Contribs& after,
                                bool attrsChanged, Dirty& dirty) {
  for (const auto& [p, k] : before) {
    if (BitsIn(after, p) != k) {
      dropContrib(p, id);
      dirty.insert(p);
    } else if (attrsChanged) {
      dirty.insert(p);
    }
  }
  for (const auto& [p, k] : after) {
    if (BitsIn(before, p) != k) {
      addContrib(p, id, k);
      dirty.insert(p);
    }
  }
}

void RouteManager::applyUpsert(peerView v, Dirty& dirty) {
  const Contribs next = contribs(v, true);
  auto it = peers_.find(v.ID);
  const bool known = it != peers_.end();
  const bool attrsChanged = known && !SameAttrs(it->second, v);
  if (!known || attrsChanged) routes_[v.ID] = RouteOf(v);
  if (known && HasAttrs(it->second)) attrPeers_.fetch_sub(1, std::memory_order_relaxed);
  if (HasAttrs(v)) attrPeers_.fetch_add(1, std::memory_order_relaxed);
  if (!known) {
    for (const auto& [p, k] : next) {
      addContrib(p, v.ID, k);
      dirty.insert(p);
    }
    const NodeID id = v.ID;
    peers_.emplace(id, std::move(v));
    return;
  }
  // The old view must still be stored here: its contributions are what byPrefix_ holds now.
  diffContribs(v.ID, contribs(it->second), next, attrsChanged, dirty);
  it->second = std::move(v);
}

bool RouteManager::applyRemove(NodeID id, Dirty& dirty) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return false;
  // Recomputed from the stored view, so this has to come before the erase below. The peer's scores
  // go too, but its extras_ entry stays and applies again if the peer returns.
  for (const auto& [p, k] : contribs(it->second)) {
    dropContrib(p, id);
    dirty.insert(p);
  }
  if (HasAttrs(it->second)) attrPeers_.fetch_sub(1, std::memory_order_relaxed);
  peers_.erase(it);
  routes_.erase(id);
  for (auto si = scores_.begin(); si != scores_.end();) {
    si = si->first.id == id ? scores_.erase(si) : std::next(si);
  }
  return true;
}

bool RouteManager::updateExtras(NodeID id, const std::vector<netip::Prefix>& list, Dirty& dirty) {
  auto it = extras_.find(id);
  const std::vector<netip::Prefix> empty;
  const auto& old = it == extras_.end() ? empty : it->second;
  if (old == list) return false;
  auto pi = peers_.find(id);
  Contribs before;
  // Taken before extras_ changes, as contribs reads it. An unknown peer has nothing in byPrefix_,
  // so its extras are just stored until it is upserted.
  if (pi != peers_.end()) before = contribs(pi->second);
  if (list.empty()) {
    extras_.erase(id);
  } else {
    extras_[id] = list;
  }
  if (pi != peers_.end()) diffContribs(id, before, contribs(pi->second, true), false, dirty);
  return true;
}

bool RouteManager::applyExtras(const std::unordered_map<NodeID, std::vector<netip::Prefix>>& m,
                               Dirty& dirty) {
  bool changed = false;
  // IDs are collected first because updateExtras erases from extras_, which would invalidate the
  // running iteration.
  std::vector<NodeID> gone;
  for (const auto& [id, l] : extras_) {
    if (!m.count(id)) gone.push_back(id);
  }
  for (NodeID id : gone) changed |= updateExtras(id, {}, dirty);
  for (const auto& [id, l] : m) changed |= updateExtras(id, l, dirty);
  return changed;
}

void RouteManager::publish(std::shared_ptr<const PeerRouteTable> t,
                           std::shared_ptr<const netip::PrefixSet> s, CommitResult& r) {
  if (t) {
    outbound_.Store(t);
    r.OutboundChanged = true;
    r.OutboundTable = std::move(t);
  }
  if (s) {
    osRoutes_.Store(s);
    r.OSRoutesChanged = true;
    r.OSRouteSet = std::move(s);
  }
}

void RouteManager::applyDirty(const Dirty& dirty, CommitResult& r) {
  const auto oldTable = outbound_.Load();
  PeerRouteTable::Table table = oldTable->Routes();
  bool tableChanged = false;
  auto set = osRoutes_.Load();
  bool setChanged = false;
  std::vector<netip::Prefix> cgnatTouched;
  for (const netip::Prefix& p : dirty) {
    auto [winner, routed] = desiredFor(p);
    // While an exit node is selected, the default routes stay in the OS set even when no peer is
    // eligible to carry them.
    if (prefs_.ExitNodeSelected && IsExit(p)) routed = true;
    const auto* cur = table.Get(p);
    if (!winner) {
      if (cur) {
        table = table.Delete(p);
        tableChanged = true;
      }
    } else if (!cur || *cur != winner) {
      table = table.Insert(p, winner);
      tableChanged = true;
    }
    switch (Classify(p)) {
      case 0:
        setChanged |= TableSet(set, p, routed);
        break;
      case 1:
        if (routed) {
          cgnatPfxs_.insert(p);
        } else {
          cgnatPfxs_.erase(p);
        }
        cgnatTouched.push_back(p);
        break;
      default:
        if (routed) {
          ulaPfxs_.insert(p);
        } else {
          ulaPfxs_.erase(p);
        }
    }
  }
  setChanged |= TableSet(set, cvaddr::CorvaneULARange(), !ulaPfxs_.empty());
  // With OneCGNAT the threshold is 1: the second address flips to coarse, which takes out the
  // single entries and puts in the whole range; falling back to one address reverses it.
  const bool coarse = cgnatPfxs_.size() > cgnatThreshold();
  if (coarse != coarseCGNAT_) {
    coarseCGNAT_ = coarse;
    for (const auto& p : cgnatPfxs_) setChanged |= TableSet(set, p, !coarse);
    setChanged |= TableSet(set, cvaddr::CGNATRange(), coarse);
  }
  // Runs after the flip because the loop above covers only addresses still in cgnatPfxs_; one just
  // removed would otherwise keep its entry.
  for (const auto& p : cgnatTouched) {
    setChanged |= TableSet(set, p, !coarseCGNAT_ && cgnatPfxs_.count(p));
  }
  // No flat index here: building one costs about 150 ns per prefix, a thousand times a small
  // commit's own work. A full rebuild's tables get one.
  publish(tableChanged ? std::make_shared<const PeerRouteTable>(std::move(table)) : nullptr,
          setChanged ? std::move(set) : nullptr, r);
}

void RouteManager::rebuildAll(CommitResult& r) {
  std::vector<std::pair<netip::Prefix, std::shared_ptr<const PeerRoute>>> entries;
  std::vector<std::pair<netip::Prefix, std::monostate>> setEntries;
  entries.reserve(byPrefix_.size());
  cgnatPfxs_.clear();
  ulaPfxs_.clear();
  std::vector<netip::Prefix> set;
  for (const auto& [p, contrib] : byPrefix_) {
    auto [winner, routed] = desiredFor(p);
    if (!winner) continue;
    entries.push_back({p, std::move(winner)});
    if (!routed) continue;
    switch (Classify(p)) {
      case 0:
        set.push_back(p);
        break;
      case 1:
        cgnatPfxs_.insert(p);
        break;
      default:
        ulaPfxs_.insert(p);
    }
  }
  if (prefs_.ExitNodeSelected) {
    for (const auto& p : cvaddr::ExitRoutes()) set.push_back(p);
  }
  if (!ulaPfxs_.empty()) set.push_back(cvaddr::CorvaneULARange());
  coarseCGNAT_ = cgnatPfxs_.size() > cgnatThreshold();
  if (coarseCGNAT_) {
    set.push_back(cvaddr::CGNATRange());
  } else {
    set.insert(set.end(), cgnatPfxs_.begin(), cgnatPfxs_.end());
  }
  auto table = std::make_shared<const PeerRouteTable>(PeerRouteTable::Table(std::move(entries)));
  auto s = std::make_shared<const netip::PrefixSet>(set);
  // Comparing with the current tables keeps a change without effect from being published. It works
  // because routes_ hands out the same route object until a peer's attributes change.
  publish(*table == *outbound_.Load() ? nullptr : table, *s == *osRoutes_.Load() ? nullptr : s, r);
}

CommitResult RouteManager::commit(Mutation& m) {
  uint64_t want = m.gen_;
  // Each commit raises the generation, so of two mutations begun at 5 the first moves it to 6 and
  // the second, still expecting 5, is fatal. A mutation dropped without a commit leaves the number
  // alone.
  if (!txGen_.compare_exchange_strong(want, m.gen_ + 1, std::memory_order_acq_rel)) {
    Fatal("routemanager: concurrent Begin/Commit detected: caller must serialize mutations");
  }
  MutexLock l(mu_);
  CommitResult r;
  if (m.ops_.empty()) return r;
  Dirty dirty;
  bool rebuild = false;
  std::unordered_map<NodeID, peerBefore> before;
  for (auto& op : m.ops_) {
    switch (op.kind) {
      case Mutation::opKind::upsert:
        snapshot(before, op.peer.ID);
        applyUpsert(std::move(op.peer), dirty);
        r.Upserts++;
        break;
      case Mutation::opKind::remove:
        snapshot(before, op.id);
        if (applyRemove(op.id, dirty)) r.Removes++;
        break;
      case Mutation::opKind::prefs:
        if (op.prefs == prefs_) break;
        // Any peer's list may change with the preferences, so the lists are taken while the old
        // ones still apply.
        for (const auto& e : peers_) snapshot(before, e.first);
        prefs_ = op.prefs;
        r.PrefsChanged = true;
        rebuild = true;
        break;
      case Mutation::opKind::config:
        if (op.cfg == cfg_) break;
        for (const auto& e : peers_) snapshot(before, e.first);
        cfg_ = op.cfg;
        r.ConfigChanged = true;
        rebuild = true;
        break;
      // No snapshot is needed: scores decide who wins a prefix but do not enter into an allowed
      // list.
      case Mutation::opKind::score: {
        const scoreKey k{op.id, op.pfx};
        auto it = scores_.find(k);
        bool changed = false;
        if (op.score != 0) {
          if (it == scores_.end() || it->second != op.score) {
            scores_[k] = op.score;
            changed = true;
          }
        } else if (it != scores_.end()) {
          scores_.erase(it);
          changed = true;
        }
        if (changed) {
          r.ScoreChanges++;
          dirty.insert(op.pfx);
        }
        break;
      }
      case Mutation::opKind::extras:
        for (const auto& [id, l] : extras_) snapshot(before, id);
        for (const auto& [id, l] : op.extras) snapshot(before, id);
        if (applyExtras(op.extras, dirty)) r.ExtrasChanged = true;
        break;
    }
  }
  if (rebuild) {
    rebuildAll(r);
  } else if (!dirty.empty()) {
    applyDirty(dirty, r);
  }
  for (const auto& [id, b] : before) {
    auto it = peers_.find(id);
    if (it == peers_.end()) {
      if (b.existed && !b.pfxs.empty()) r.RouteChanges[b.key] = {};
      continue;
    }
    auto now = allowedLocked(id);
    // After a key change the old key gets an empty list and the new one its full list, even if the
    // prefixes are the same.
    if (b.existed && b.key != it->second.Key) {
      if (!b.pfxs.empty()) r.RouteChanges[b.key] = {};
      if (!now.empty()) r.RouteChanges[it->second.Key] = std::move(now);
    } else if (now != b.pfxs) {
      r.RouteChanges[it->second.Key] = std::move(now);
    }
  }
  return r;
}

}  // namespace hollin::routemanager
