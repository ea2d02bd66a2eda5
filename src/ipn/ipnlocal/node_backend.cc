/*
 * Holds the current network map together with what is derived from it: peers by ID, indexes from
 * address, key, stable ID and name to a node ID, user profiles and packet filter. SetNetMap
 * replaces all of this, while UpdateNetmapDelta patches peers and indexes in place and leaves the
 * map object as it was. Both stage peer changes in a route manager transaction and return the
 * route changes of its commit. State is guarded by mu_: writers hold it exclusively, lookups share
 * it, and methods ending in Locked expect it to be held. Lookups mostly go in two steps, from an
 * index to an ID and from the ID to the node.
 */
#include "ipn/ipnlocal/node_backend.h"

#include <algorithm>

#include "base/select.h"
#include "base/strconv.h"
#include "net/cvaddr/cvaddr.h"
#include "net/routecheck/routecheck.h"
#include "util/dnsname/dnsname.h"
#include "vellcfg/peercap/peercap.h"

namespace hollin::ipnlocal {

namespace {

// Two nodes may claim the same key, and the later one owns the entry. If nodes 5 and 9 share an
// address and 9 came last, removing 5 must leave the entry alone; only removing 9 erases it.
template <class M, class K>
void deleteIfOwned(M& m, const K& k, NodeID id) {
  auto it = m.find(k);
  if (it != m.end() && it->second == id) m.erase(it);
}

// Rebuilt in place: every value zeroed, rewritten, leftovers deleted, so the table keeps its
// buckets across maps of the same size.
template <class M>
void zeroIndex(M& m) {
  for (auto& e : m) e.second = NodeID{};
}
// Second half of the rebuild: an entry still zero was not rewritten, so no current node claims it.
// This makes the zero NodeID unusable as a real ID in an index.
template <class M>
void dropZeros(M& m) {
  for (auto it = m.begin(); it != m.end();) {
    it = vellcfg::IsZero(it->second) ? m.erase(it) : std::next(it);
  }
}

// Gives names one spelling for use as map keys: "Host.Example." becomes "host.example". Only one
// trailing dot is dropped, and only ASCII letters are folded.
std::string lowerName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ToLowerASCII(name);
}

}  // namespace

// Keeps the ingress capability with its values and drops all others; without ingress the result is
// empty.
vellcfg::PeerCapMap capsAllowedForUnsignedPeer(const vellcfg::PeerCapMap& caps) {
  auto it = caps.find(peercap::Ingress);
  if (it == caps.end()) return {};
  vellcfg::PeerCapMap out;
  out.emplace(it->first, it->second);
  return out;
}

std::shared_ptr<nodeBackend> nodeBackend::newNodeBackend(const Context& ctx, Logf logf,
                                                         const eventbus::Bus& bus) {
  return std::make_shared<nodeBackend>(token{}, ctx, std::move(logf), bus);
}

nodeBackend::nodeBackend(token, const Context& ctx, Logf logf, const eventbus::Bus& bus)
    : logf_(logf ? std::move(logf) : Discard()),
      filterAtomic_(filter::NewAllowNone(Discard(), nullptr)),
      routeMgr_(routemanager::RouteManager::New(logf_)) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  ctxCancel_ = cancel;
  if (bus) {
    eventClient_ = bus.Client("ipnlocal.nodeBackend");
    derpMapViewPub_ = eventbus::Publish<vellcfg::DERPMapView>(eventClient_);
  }
  WriterLock l(mu_);
  readyCh_ = Signal();
}

nodeBackend::~nodeBackend() {
  // A context that nobody cancelled would stay registered in its parent.
  ctxCancel_(NewError("node backend freed"));
  eventClient_.Close();
}

// ---- lifecycle ----

void nodeBackend::ready() {
  WriterLock l(mu_);
  // After shutdown the signal is gone, so a late call does nothing.
  if (readyCh_) readyCh_->Close();
}

// Returns an empty error once ready() has run, otherwise the error of whichever context ended
// first. The signal is copied under the lock and waited on without it, because ready() and
// shutdown() need the lock for writing.
Error nodeBackend::Wait(const Context& ctx) {
  // Stands in when shutdown has already dropped readyCh_. It never fires, so the wait ends through
  // ctx_, which shutdown cancelled.
  Signal ready = Signal::Never();
  {
    ReaderLock l(mu_);
    if (readyCh_) ready = *readyCh_;
  }
  Error err;
  Select({
      OnSignal(ready),
      OnDone(ctx, [&] { err = ctx.Err(); }),
      OnDone(ctx_, [&] { err = ctx_.Cause(); }),
  });
  return err;
}

void nodeBackend::shutdown(const Error& cause) {
  WriterLock l(mu_);
  // Only the first call counts, so ctx_ keeps the first cause and Wait reports that one.
  if (shutdown_) return;
  shutdown_ = true;
  ctxCancel_(cause);
  readyCh_.reset();
  eventClient_.Close();
}

// ---- installing ----

std::pair<std::string, std::string> nodeBackend::nameKeysLocked(std::string_view name) const {
  // Gives the keys a name is indexed under. With the suffix "corp.example", "Host.corp.example."
  // has the full key "host.corp.example" and a second key with the suffix trimmed off. A name
  // outside the suffix has only the full key, and an empty name has none. The result depends on
  // dnsSuffix_, so names must be added and removed under the same suffix.
  if (name.empty()) return {};
  std::string full = lowerName(name);
  std::string shortName;
  if (!dnsSuffix_.empty() && dnsname::HasSuffix(full, dnsSuffix_)) {
    shortName = dnsname::TrimSuffix(full, dnsSuffix_);
  }
  return {std::move(full), std::move(shortName)};
}

void nodeBackend::addNodeNameLocked(std::string_view name, NodeID id) {
  auto [full, shortName] = nameKeysLocked(name);
  if (full.empty()) return;
  // Overwrites an earlier owner, as the other indexes do: the last node added wins.
  nodeByName_[std::move(full)] = id;
  if (!shortName.empty()) nodeByName_[std::move(shortName)] = id;
}

void nodeBackend::removeNodeNameLocked(std::string_view name, NodeID id) {
  auto [full, shortName] = nameKeysLocked(name);
  if (full.empty()) return;
  deleteIfOwned(nodeByName_, full, id);
  if (!shortName.empty()) deleteIfOwned(nodeByName_, shortName, id);
}

void nodeBackend::addNodeIndexesLocked(const vellcfg::NodeView& n, NodeID id) {
  for (const auto& p : n.Addresses()) {
    // Only prefixes covering a single IP identify a node; wider ones are not indexed.
    if (p.IsSingleIP()) nodeByAddr_[p.Addr()] = id;
  }
  nodeByKey_[n.Key()] = id;
  nodeByWGString_[n.Key().WireGuardGoString()] = id;
  nodeByStableID_[n.StableID()] = id;
  addNodeNameLocked(n.Name(), id);
}

// Must get the view the entries were made from, because the keys are computed again from its
// fields. With the new record of a renamed peer, the old name would stay in the index.
void nodeBackend::removeNodeIndexesLocked(const vellcfg::NodeView& n, NodeID id) {
  for (const auto& p : n.Addresses()) {
    if (p.IsSingleIP()) deleteIfOwned(nodeByAddr_, p.Addr(), id);
  }
  deleteIfOwned(nodeByKey_, n.Key(), id);
  deleteIfOwned(nodeByWGString_, n.Key().WireGuardGoString(), id);
  deleteIfOwned(nodeByStableID_, n.StableID(), id);
  removeNodeNameLocked(n.Name(), id);
}

// The fields the address, key, WireGuard-text, stable-ID and name indexes are built from.
static bool sameIndexInputs(const vellcfg::Node* a, const vellcfg::Node* b) {
  // Maps share unchanged nodes by pointer where they can, so this often saves comparing the
  // fields.
  if (a == b) return true;
  if (!a || !b) return false;
  // Other fields, such as the disco key, may differ without making a rebuild necessary. A field
  // used by a new index has to be added here, or that index would go stale.
  return a->ID == b->ID && a->Key == b->Key && a->StableID == b->StableID && a->Name == b->Name &&
         a->Addresses == b->Addresses;
}

// Rebuilding the indexes from b would give what rebuilding them from a gave: the same nodes in
// the same order with the same index fields, under the same DNS suffix.
static bool sameIndexInputs(const netmap::NetworkMap& a, const netmap::NetworkMap& b) {
  // Position matters, not just membership: with two nodes claiming one address, swapping them
  // changes the owner. The suffix is not compared here; SetNetMap clears indexesFromMap_ when it
  // changes.
  if (a.Peers.size() != b.Peers.size() || !sameIndexInputs(a.SelfNode.get(), b.SelfNode.get())) {
    return false;
  }
  for (size_t i = 0; i < a.Peers.size(); i++) {
    if (!sameIndexInputs(a.Peers[i].get(), b.Peers[i].get())) return false;
  }
  return true;
}

void nodeBackend::updateIndexesLocked(const netmap::NetworkMap* prev) {
  // Without a map nothing may resolve. Clearing the flag makes the next map build its indexes from
  // scratch.
  if (!netMap_) {
    nodeByAddr_.clear();
    nodeByKey_.clear();
    nodeByWGString_.clear();
    nodeByStableID_.clear();
    nodeByName_.clear();
    extraDNS_.clear();
    indexesFromMap_ = false;
    return;
  }
  const auto& nm = *netMap_;
  // Done before the early return, because the comparison below looks at nodes only and would miss
  // a change in the DNS records.
  updateExtraDNSLocked();
  // A map sent again keeps the node indexes; deltas since the last rebuild may have left them
  // other than a rebuild would (an owned entry deleted that an earlier node also claims).
  if (indexesFromMap_ && prev && sameIndexInputs(*prev, nm)) return;
  indexesFromMap_ = true;
  // Self first, then the peers in map order: on a collision the later node owns the entry.
  std::vector<const vellcfg::Node*> nodes;
  nodes.reserve(nm.Peers.size() + 1);
  if (nm.SelfNode) nodes.push_back(nm.SelfNode.get());
  for (const auto& p : nm.Peers) {
    // Plain pointers are enough here, as netMap_ keeps the nodes alive while the lock is held.
    if (p) nodes.push_back(p.get());
  }
  // Each index goes through the same steps: zero all values, write the current owners, drop what
  // stayed zero. An address that moved from node 3 to node 4 is overwritten with 4; one that
  // nobody has any more stays 0 and is erased.
  zeroIndex(nodeByAddr_);
  for (const vellcfg::Node* n : nodes) {
    if (!n->Addresses) continue;
    for (const auto& p : *n->Addresses) {
      if (p.IsSingleIP()) nodeByAddr_[p.Addr()] = n->ID;
    }
  }
  dropZeros(nodeByAddr_);

  zeroIndex(nodeByKey_);
  zeroIndex(nodeByWGString_);
  for (const vellcfg::Node* n : nodes) {
    nodeByKey_[n->Key] = n->ID;
    nodeByWGString_[n->Key.WireGuardGoString()] = n->ID;
  }
  dropZeros(nodeByKey_);
  dropZeros(nodeByWGString_);

  zeroIndex(nodeByStableID_);
  for (const vellcfg::Node* n : nodes) {
    // Self is left out, so after a rebuild a stable ID leads to a peer and never to this node's
    // own map entry.
    if (n != nm.SelfNode.get()) nodeByStableID_[n->StableID] = n->ID;
  }
  dropZeros(nodeByStableID_);

  zeroIndex(nodeByName_);
  // Goes through the shared helper, since a name can fill two entries.
  for (const vellcfg::Node* n : nodes) addNodeNameLocked(n->Name, n->ID);
  dropZeros(nodeByName_);
}

// Keeps records with an empty type whose value parses as an IP address and passes over the rest.
// If two records have the same name, the later one wins. Needs netMap_ to be set.
void nodeBackend::updateExtraDNSLocked() {
  extraDNS_.clear();
  for (const auto& r : netMap_->DNS.ExtraRecords) {
    if (!r.Type.empty()) continue;
    auto ip = netip::ParseAddr(r.Value);
    if (!ip.ok()) continue;
    extraDNS_[lowerName(r.Name)] = *ip;
  }
}

bool nodeBackend::discoChanged(const key::NodePublic& k, const key::DiscoPublic& from,
                               const key::DiscoPublic& to) const {
  // Losing a disco key is not reported as a change; only a new key that differs from the old one
  // is.
  if (to.IsZero() || to == from) return false;
  logf_("nodeBackend: peer %s disco key changed from %q to %q", k.ShortString(), from.String(),
        to.String());
  return true;
}

// Replaces peers_ with the peers of netMap_. Returns the node keys whose disco key changed and the
// route changes. The comparison with the old peers must come first, because the second half
// overwrites them.
std::pair<std::vector<key::NodePublic>, PeersWithRouteChanges> nodeBackend::updatePeersLocked() {
  std::vector<key::NodePublic> changed;
  std::vector<vellcfg::NodeView> upserts;
  if (netMap_) {
    // Against the current peers, before they are replaced. A record the route manager already
    // has in equal form is not staged again (the commit would find nothing to do for it); a
    // peer with its old ID and key is compared with its own old disco key, any other through
    // the old peers' keys.
    std::vector<vellcfg::NodeView> byKey;
    for (const auto& p : netMap_->Peers) {
      if (!p) continue;
      vellcfg::NodeView nv(p);
      auto it = peers_.find(p->ID);
      if (it == peers_.end()) {
        upserts.push_back(nv);
        byKey.push_back(std::move(nv));
        continue;
      }
      const vellcfg::NodeView& ov = it->second;
      // The same object cannot have changed, so a map that reuses its nodes costs one lookup per
      // peer.
      if (ov.Ptr() == p) continue;
      if (!routemanager::samePeerView(ov, nv)) upserts.push_back(nv);
      // With a new node key, this ID's old disco key says nothing about the new key, so the peer
      // is looked up by key below.
      if (ov.Key() != p->Key) {
        byKey.push_back(std::move(nv));
      } else if (!ov.DiscoKey().IsZero() && ov.DiscoKey() != p->DiscoKey &&
                 discoChanged(p->Key, ov.DiscoKey(), p->DiscoKey)) {
        changed.push_back(p->Key);
      }
    }
    // The table of old disco keys costs a pass over all peers, so it is built only when some peer
    // is new or has a new key.
    if (!byKey.empty()) {
      std::unordered_map<key::NodePublic, key::DiscoPublic> oldDisco;
      for (const auto& [id, p] : peers_) {
        if (!p.DiscoKey().IsZero()) oldDisco.emplace(p.Key(), p.DiscoKey());
      }
      // Catches a node key that moved to another ID. If peer 7 with key K is replaced by peer 8
      // with the same K, ID 8 is unknown, but K still finds the old disco key to compare with.
      for (const auto& nv : byKey) {
        auto it = oldDisco.find(nv.Key());
        if (it != oldDisco.end() && discoChanged(nv.Key(), it->second, nv.DiscoKey())) {
          changed.push_back(nv.Key());
        }
      }
    }
  }
  auto tx = routeMgr_->Begin();
  if (netMap_) {
    // Works like the index rebuild: views are blanked, filled again from the map, and those still
    // invalid belong to peers that are gone.
    for (auto& e : peers_) e.second = vellcfg::NodeView();
    for (const auto& p : netMap_->Peers) {
      if (p) peers_[p->ID] = vellcfg::NodeView(p);
    }
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second.Valid()) {
        ++it;
      } else {
        tx.RemovePeer(it->first);
        it = peers_.erase(it);
      }
    }
  } else {
    for (const auto& [id, p] : peers_) tx.RemovePeer(id);
    peers_.clear();
  }
  // Staged after the removals and committed with them, so a peer that changed its ID gives one set
  // of route changes.
  for (const auto& nv : upserts) tx.UpsertPeer(nv);
  return {std::move(changed), tx.Commit().RouteChanges};
}

std::pair<std::vector<key::NodePublic>, PeersWithRouteChanges> nodeBackend::SetNetMap(
    std::shared_ptr<const netmap::NetworkMap> nm) {
  WriterLock l(mu_);
  // The old map is kept for the comparison in updateIndexesLocked.
  const std::shared_ptr<const netmap::NetworkMap> prev = std::exchange(netMap_, std::move(nm));
  std::string suffix = netMap_ ? ToLowerASCII(netMap_->QuillDNSSuffix()) : std::string();
  // Short names are cut with the suffix, so a new suffix needs a rebuild even when the nodes are
  // the same. This and the assignment below must come before updateIndexesLocked.
  if (suffix != dnsSuffix_) indexesFromMap_ = false;
  dnsSuffix_ = std::move(suffix);
  updateIndexesLocked(prev.get());
  auto res = updatePeersLocked();
  // Starts from the new map alone, which also drops profiles added by mergeUserProfiles.
  userProfiles_.clear();
  if (netMap_) {
    for (const auto& [id, p] : netMap_->UserProfiles) {
      if (p) userProfiles_[vellcfg::UserID(id)] = vellcfg::UserProfileView(p);
    }
    // Copied out of the map because setPacketFilter may replace them while netMap_ stays the same.
    packetFilterRules_ = netMap_->PacketFilterRules;
    packetFilter_ = netMap_->PacketFilter;
  } else {
    packetFilterRules_.clear();
    packetFilter_.clear();
  }
  derpMapViewPub_.Publish(vellcfg::DERPMapView(netMap_ ? netMap_->DERPMap : nullptr));
  return res;
}

// Changes what PacketFilter() and netMapWithPeers() return, but neither the map from NetMap() nor
// the filter in filterAtomic_. Lasts until the next SetNetMap.
void nodeBackend::setPacketFilter(std::vector<vellcfg::FilterRule> rules,
                                  std::vector<filtertype::Match> matches) {
  WriterLock l(mu_);
  packetFilterRules_ = std::move(rules);
  packetFilter_ = std::move(matches);
}

void nodeBackend::mergeUserProfiles(
    const std::map<int64_t, std::shared_ptr<const vellcfg::UserProfile>>& ps) {
  WriterLock l(mu_);
  // Adds or replaces profiles and leaves the others; removal happens only in SetNetMap.
  for (const auto& [id, p] : ps) userProfiles_[vellcfg::UserID(id)] = vellcfg::UserProfileView(p);
}

PeersWithRouteChanges nodeBackend::updateRouteManagerPrefs(const vellcfg::StableNodeID& exitNode,
                                                           bool exitNodeSelected, bool routeAll,
                                                           bool oneCGNAT) {
  WriterLock l(mu_);
  // Stays zero when the exit node is not in the index. exitNodeSelected is passed on its own, so
  // the route manager can tell a chosen but unknown exit node from none chosen.
  NodeID exitID{};
  if (!exitNode.empty()) {
    if (auto it = nodeByStableID_.find(exitNode); it != nodeByStableID_.end()) exitID = it->second;
  }
  auto tx = routeMgr_->Begin();
  tx.SetPrefs({exitID, exitNodeSelected, routeAll});
  tx.SetVellnetConfig({false, oneCGNAT});
  // Both settings take effect in one commit, so the result covers their combined change.
  return tx.Commit().RouteChanges;
}

PeersWithRouteChanges nodeBackend::updateRouteManagerExtras(const ExtraAllowedIPsFunc& fn) {
  WriterLock l(mu_);
  std::vector<std::pair<NodeID, key::NodePublic>> ids;
  ids.reserve(peers_.size());
  for (const auto& [id, p] : peers_) ids.push_back({id, p.Key()});
  // fn runs with mu_ held for writing, so it must not call a method here that takes the lock.
  auto extras = fn(ids);
  auto tx = routeMgr_->Begin();
  tx.SetExtraAllowedIPs({extras.begin(), extras.end()});
  return tx.Commit().RouteChanges;
}

// Applies the mutations in order. Removals and upserts act on peers_ and the indexes at once,
// while field changes gather in private copies that are published at the end. Handled is false
// when there is no map or a field change names an unknown peer; the caller must then not count on
// the batch having been applied in full.
NetmapDeltaResult nodeBackend::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) {
  NetmapDeltaResult res;
  WriterLock l(mu_);
  if (!netMap_) return res;
  auto tx = routeMgr_->Begin();
  // Published nodes are shared with readers and must not be edited, so the first field change of a
  // node clones it and later ones reuse the clone. homeBefore is the region from before the batch.
  struct changedCopy {
    std::shared_ptr<vellcfg::Node> node;
    vellcfg::DERPRegionID homeBefore;
  };
  std::unordered_map<NodeID, changedCopy> changed;
  bool handled = true;
  for (const auto& m : muts) {
    if (const auto* rm = std::get_if<netmap::NodeMutationRemove>(&m)) {
      auto it = peers_.find(rm->ID);
      if (it == peers_.end()) continue;
      // A copy, because erasing the entry would destroy the view that is still needed for the
      // indexes and the result.
      const vellcfg::NodeView old = it->second;
      removeNodeIndexesLocked(old, rm->ID);
      // Deleting entries can hide an older claim of another node, so a later SetNetMap must
      // rebuild even if its nodes match.
      indexesFromMap_ = false;
      peers_.erase(it);
      // An earlier field change of this node must not bring it back.
      changed.erase(rm->ID);
      tx.RemovePeer(rm->ID);
      res.Removed.push_back(old.StableID());
    } else if (const auto* up = std::get_if<netmap::NodeMutationUpsert>(&m)) {
      if (!up->Node) continue;
      const NodeID id = up->Node->ID;
      vellcfg::NodeView nv(up->Node);
      if (auto it = peers_.find(id); it != peers_.end()) {
        const vellcfg::NodeView old = it->second;
        if (old.Key() == nv.Key() && discoChanged(nv.Key(), old.DiscoKey(), nv.DiscoKey())) {
          res.DiscoChanged.insert(nv.Key());
        }
        // The old entries go before the new ones are added; otherwise a peer with a new address
        // would also stay reachable under the old one.
        removeNodeIndexesLocked(old, id);
      }
      // Nor overwrite the new record.
      changed.erase(id);
      peers_[id] = nv;
      addNodeIndexesLocked(nv, id);
      indexesFromMap_ = false;
      tx.UpsertPeer(nv);
    } else {
      // The remaining mutation kinds each change a field of an existing peer.
      const NodeID id = netmap::NodeIDBeingMutated(m);
      auto ci = changed.find(id);
      if (ci == changed.end()) {
        auto it = peers_.find(id);
        if (it == peers_.end()) {
          handled = false;
          break;
        }
        ci = changed
                 .emplace(id, changedCopy{std::make_shared<vellcfg::Node>(it->second.Deref().Clone()),
                                          it->second.HomeDERP()})
                 .first;
      }
      netmap::Apply(m, *ci->second.node);
    }
  }
  if (handled) {
    // Publishes the edited copies without touching the indexes, so field mutations must leave the
    // key, addresses, stable ID and name as they are.
    for (auto& [id, c] : changed) {
      vellcfg::NodeView v(std::shared_ptr<const vellcfg::Node>(std::move(c.node)));
      // The home region decides whether a peer gets any prefixes at all.
      if (v.HomeDERP() != c.homeBefore) tx.UpsertPeer(v);
      peers_[id] = std::move(v);
    }
  }
  res.Handled = handled;
  res.RouteChanges = tx.Commit().RouteChanges;
  return res;
}

// ---- lookups ----

vellcfg::NodeView nodeBackend::Self() {
  ReaderLock l(mu_);
  return netMap_ ? netMap_->SelfNodeOrZero() : vellcfg::NodeView();
}

bool nodeBackend::SelfHasCapOr(std::string_view cap, bool def) {
  ReaderLock l(mu_);
  // def is the answer only while there is no map; with one, the map decides.
  return netMap_ ? netMap_->HasCap(cap) : def;
}

ipn::NetworkProfile nodeBackend::NetworkProfile() {
  ReaderLock l(mu_);
  if (!netMap_) return {};
  return {netMap_->QuillDNSSuffix(), netMap_->Domain, netMap_->VellnetDisplayName()};
}

std::shared_ptr<const vellcfg::DERPMap> nodeBackend::DERPMap() {
  ReaderLock l(mu_);
  return netMap_ ? netMap_->DERPMap : nullptr;
}

std::shared_ptr<const netmap::NetworkMap> nodeBackend::NetMap() {
  ReaderLock l(mu_);
  // The map as SetNetMap received it. Peer deltas, merged profiles and a replaced filter show up
  // in netMapWithPeers() instead.
  return netMap_;
}

std::pair<NodeID, bool> nodeBackend::NodeByAddr(netip::Addr ip) {
  ReaderLock l(mu_);
  // An IPv4 address mapped into IPv6 is turned back into plain IPv4, so both forms find the same
  // node.
  auto it = nodeByAddr_.find(ip.Unmap());
  if (it == nodeByAddr_.end()) return {NodeID{}, false};
  return {it->second, true};
}

std::pair<NodeID, bool> nodeBackend::NodeByKey(const key::NodePublic& k) {
  ReaderLock l(mu_);
  auto it = nodeByKey_.find(k);
  if (it == nodeByKey_.end()) return {NodeID{}, false};
  return {it->second, true};
}

std::pair<NodeID, bool> nodeBackend::NodeByWireGuardString(std::string_view s) {
  ReaderLock l(mu_);
  auto it = nodeByWGString_.find(std::string(s));
  if (it == nodeByWGString_.end()) return {NodeID{}, false};
  return {it->second, true};
}

std::pair<NodeID, bool> nodeBackend::NodeByName(std::string_view name) {
  ReaderLock l(mu_);
  // Compared as given: the keys are lower-case without a trailing dot, so the caller passes the
  // name in that form, full or short.
  auto it = nodeByName_.find(std::string(name));
  if (it == nodeByName_.end()) return {NodeID{}, false};
  return {it->second, true};
}

std::pair<netip::Addr, bool> nodeBackend::ExtraDNSByName(std::string_view name) {
  ReaderLock l(mu_);
  // Keys here are in the same lower-case form as those of nodeByName_.
  auto it = extraDNS_.find(std::string(name));
  if (it == extraDNS_.end()) return {netip::Addr(), false};
  return {it->second, true};
}

// Looks at self before the peers, so IDs from the address, key and name indexes, which include
// this node, can be resolved.
std::pair<vellcfg::NodeView, bool> nodeBackend::nodeByIDLocked(NodeID id) const {
  if (netMap_ && netMap_->SelfNode && netMap_->SelfNode->ID == id) {
    return {netMap_->SelfNodeOrZero(), true};
  }
  auto it = peers_.find(id);
  if (it == peers_.end()) return {vellcfg::NodeView(), false};
  return {it->second, true};
}

std::pair<vellcfg::NodeView, bool> nodeBackend::NodeByID(NodeID id) {
  ReaderLock l(mu_);
  return nodeByIDLocked(id);
}

// Does the address and node lookups under one lock, so no update can come between them. No value
// means the address is unknown; a pair with false means the index knows an ID that has no node.
std::optional<std::pair<key::NodePublic, bool>> nodeBackend::nodeKeyByAddr(netip::Addr ip) {
  ReaderLock l(mu_);
  auto it = nodeByAddr_.find(ip.Unmap());
  if (it == nodeByAddr_.end()) return std::nullopt;
  const NodeID id = it->second;
  if (netMap_ && netMap_->SelfNode && netMap_->SelfNode->ID == id) {
    return std::pair{netMap_->SelfNode->Key, true};
  }
  auto p = peers_.find(id);
  if (p == peers_.end()) return std::pair{key::NodePublic(), false};
  return std::pair{p->second.Key(), true};
}

// Unlike NodeByID, this looks at peers_ alone and does not check the self node.
std::pair<vellcfg::NodeView, bool> nodeBackend::PeerByID(NodeID id) {
  ReaderLock l(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return {vellcfg::NodeView(), false};
  return {it->second, true};
}

std::pair<vellcfg::NodeView, bool> nodeBackend::PeerByStableID(const vellcfg::StableNodeID& id) {
  ReaderLock l(mu_);
  auto it = nodeByStableID_.find(id);
  if (it == nodeByStableID_.end()) return {vellcfg::NodeView(), false};
  auto pi = peers_.find(it->second);
  if (pi == peers_.end()) return {vellcfg::NodeView(), false};
  return {pi->second, true};
}

std::pair<vellcfg::UserProfileView, bool> nodeBackend::UserByID(vellcfg::UserID id) {
  ReaderLock l(mu_);
  auto it = userProfiles_.find(id);
  if (it == userProfiles_.end()) return {vellcfg::UserProfileView(), false};
  return {it->second, true};
}

std::vector<vellcfg::NodeView> nodeBackend::Peers() {
  ReaderLock l(mu_);
  std::vector<vellcfg::NodeView> out;
  out.reserve(peers_.size());
  // Views are copied out, so the caller can go on using them after the lock is released and later
  // updates do not alter the list.
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

std::unordered_map<key::NodePublic, key::DiscoPublic> nodeBackend::peerDiscoKeys() {
  ReaderLock l(mu_);
  std::unordered_map<key::NodePublic, key::DiscoPublic> out;
  for (const auto& [id, p] : peers_) {
    // Peers without a disco key are left out, so a missing entry means no key is known.
    if (!p.DiscoKey().IsZero()) out[p.Key()] = p.DiscoKey();
  }
  return out;
}

std::vector<filtertype::Match> nodeBackend::PacketFilter() {
  ReaderLock l(mu_);
  return packetFilter_;
}

// Tells whether a match with destinations has a source range touching the allowed IPs of a peer
// marked UnsignedPeerAPIOnly. Overlap is enough: a wide source range that merely includes the
// peer's address counts.
bool nodeBackend::unlockedNodesPermitted(const std::vector<filtertype::Match>& matches) {
  ReaderLock l(mu_);
  for (const auto& [id, p] : peers_) {
    if (!p.UnsignedPeerAPIOnly()) continue;
    for (const auto& m : matches) {
      if (m.Dsts.empty()) continue;
      for (const auto& src : m.Srcs) {
        for (const auto& a : p.AllowedIPs()) {
          if (src.Overlaps(a)) return true;
        }
      }
    }
  }
  return false;
}

// Builds a new map from the one last set plus everything changed since: peers, profiles and
// filter. The copy is shallow, so nodes and profiles are shared and must be treated as read-only.
std::shared_ptr<const netmap::NetworkMap> nodeBackend::netMapWithPeers() {
  ReaderLock l(mu_);
  if (!netMap_) return nullptr;
  auto nm = std::make_shared<netmap::NetworkMap>(*netMap_);
  nm->Peers.clear();
  nm->Peers.reserve(peers_.size());
  for (const auto& [id, p] : peers_) nm->Peers.push_back(p.Ptr());
  // Sorted by ID so that the result does not depend on the iteration order of peers_.
  std::sort(nm->Peers.begin(), nm->Peers.end(),
            [](const auto& a, const auto& b) { return a->ID < b->ID; });
  nm->UserProfiles.clear();
  for (const auto& [id, p] : userProfiles_) nm->UserProfiles[int64_t(id)] = p.Ptr();
  nm->PacketFilterRules = packetFilterRules_;
  nm->PacketFilter = packetFilter_;
  return nm;
}

std::pair<std::vector<netip::Prefix>, bool> nodeBackend::PeerAllowedIPs(const key::NodePublic& k) {
  ReaderLock l(mu_);
  auto it = nodeByKey_.find(k);
  if (it == nodeByKey_.end()) return {{}, false};
  // The route manager knows peers by ID, so the key is translated first.
  return routeMgr_->PeerAllowedIPs(it->second);
}

// Sorting is repeated only when the route manager hands out a different set. The cached copy holds
// the set it was made from, so that set stays alive while it is compared. mu_ is not taken; two
// callers at once may both sort, and either result can be kept.
std::vector<netip::Prefix> nodeBackend::osRoutes() {
  auto set = routeMgr_->OSRoutes();
  if (auto c = osRoutesSorted_.Load(); c && c->set == set) return c->sorted;
  auto c = std::make_shared<sortedOSRoutes>();
  c->sorted = set->Prefixes();
  cvaddr::SortPrefixes(c->sorted);
  c->set = std::move(set);
  // Copied before c is moved into the cache, where other callers may already read it.
  std::vector<netip::Prefix> out = c->sorted;
  osRoutesSorted_.Store(std::move(c));
  return out;
}

// Returns the first single-IP address the predicate accepts, or an invalid Addr when there is
// none.
netip::Addr nodeBackend::nodeIP(const vellcfg::NodeView& n,
                                const std::function<bool(netip::Addr)>& pred) {
  for (const auto& p : n.Addresses()) {
    if (p.IsSingleIP() && pred(p.Addr())) return p.Addr();
  }
  return {};
}

// ---- capabilities and reachability ----

vellcfg::PeerCapMap nodeBackend::peerCapsLocked(netip::Addr src, netip::Addr dst) const {
  // Asks the active filter, not the packetFilter_ matches kept beside the map.
  auto filt = filterAtomic_.Load();
  if (!filt) return {};
  auto caps = filt->CapsWithValues(src, dst);
  if (auto it = nodeByAddr_.find(src); it != nodeByAddr_.end()) {
    auto [n, ok] = nodeByIDLocked(it->second);
    // The limit depends on who sends: whatever the filter grants, an unsigned peer keeps only what
    // capsAllowedForUnsignedPeer lets through.
    if (ok && n.UnsignedPeerAPIOnly()) return capsAllowedForUnsignedPeer(caps);
  }
  return caps;
}

vellcfg::PeerCapMap nodeBackend::PeerCaps(const netip::Addr& src) {
  ReaderLock l(mu_);
  if (!netMap_ || !netMap_->SelfNode || !filterAtomic_.Load()) return {};
  // Source and destination must be of the same IP family, so an IPv4 peer is checked against this
  // node's first IPv4 address and an IPv6 peer against its first IPv6 one.
  const auto dst = nodeIP(netMap_->SelfNodeOrZero(),
                          [&](netip::Addr a) { return a.Is4() == src.Is4(); });
  if (!dst.IsValid()) return {};
  return peerCapsLocked(src, dst);
}

vellcfg::PeerCapMap nodeBackend::PeerCapsForIP(netip::Addr src, netip::Addr dst) {
  ReaderLock l(mu_);
  if (!netMap_) return {};
  return peerCapsLocked(src, dst);
}

vellcfg::PeerCapMap nodeBackend::PeerCapsForService(netip::Addr src, std::string_view service) {
  ReaderLock l(mu_);
  if (!netMap_) return {};
  auto m = netMap_->GetVIPServiceIPMap();
  if (!m) return {};
  auto it = m->find(vellcfg::ServiceName(std::string(service)));
  if (it == m->end()) return {};
  for (const auto& a : it->second) {
    // A service may have addresses of both families; the first one in the source's family decides.
    if (a.Is4() == src.Is4()) return peerCapsLocked(src, a);
  }
  return {};
}

bool nodeBackend::PeerIsReachable(Reachability* prober, const vellcfg::NodeView& node) {
  std::shared_ptr<const netmap::NetworkMap> nm;
  {
    ReaderLock l(mu_);
    // Only the map pointer is taken under the lock, so the prober is called without holding mu_.
    nm = netMap_;
  }
  // The reported online state is the answer when the checks are off or nothing better is known.
  const bool online = node.Valid() && node.Online().Get();
  if (!nm || !node.Valid()) return online;
  const auto self = nm->SelfNodeOrZero();
  const bool routeCheck = routecheck::IsEnabled(self);
  // One feature is enough to go on; with neither, the online state stands.
  if (!routeCheck && !self.HasCap("client-side-reachability")) return online;
  if (self.Valid() && self.ID() == node.ID()) return true;
  // With client-side reachability alone, any valid node counts as reachable, even when reported
  // offline.
  if (!routeCheck && !self.HasCap("client-side-reachability-routecheck")) return true;
  if (!prober) return online;
  const int r = prober->IsReachable(node.ID());
  // Zero means the prober has no verdict, so the online state decides. One means reachable; any
  // other value means not reachable, even for a node reported online.
  return r == 0 ? online : r == 1;
}

std::vector<vellcfg::NodeView> nodeBackend::AppendMatchingPeers(
    std::vector<vellcfg::NodeView> base,
    const std::function<bool(const vellcfg::NodeView&)>& pred) {
  // Works on a snapshot, so pred runs without the lock and may call lookups here. Entries already
  // in base stay in front, and the matches follow in ID order.
  auto snap = Peers();
  std::sort(snap.begin(), snap.end(), [](const auto& a, const auto& b) { return a.ID() < b.ID(); });
  for (auto& p : snap) {
    if (pred(p)) base.push_back(std::move(p));
  }
  return base;
}

}  // namespace hollin::ipnlocal
