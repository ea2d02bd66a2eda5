// The peer route table of one network view: peers, routing preferences and the network settings
// go in through serialised transactions; out come the outbound longest-prefix table (which peer
// carries a destination), the set of prefixes the host must route into the tunnel, and, per
// commit, the peers whose allowed-IP list changed. Both tables are published whole and never
// changed afterwards, so the packet path reads them without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/netip/prefix_table.h"
#include "base/sync.h"
#include "types/key/node.h"
#include "vellcfg/ids.h"
#include "vellcfg/node.h"

namespace hollin::routemanager {

using vellcfg::NodeID;

// What the data plane needs per packet about the peer owning a prefix. A published object is never
// changed; a new one is made only when one of these fields changes, so tables compare by identity.
struct PeerRoute {
  key::NodePublic Key;
  // The peer's traffic is held to the jailed-peer filter.
  bool Jailed = false;
  // The node's own source address toward this peer, per family, or the invalid address.
  netip::Addr MasqAddr4;
  netip::Addr MasqAddr6;
};

// Prefix to the PeerRoute of the one peer carrying it.
class PeerRouteTable {
 public:
  using Table = netip::PrefixTable<std::shared_ptr<const PeerRoute>>;

  PeerRouteTable() = default;
  explicit PeerRouteTable(Table t) : t_(std::move(t)) {}
  // A table of fresh route objects, for callers that build one by hand.
  explicit PeerRouteTable(std::vector<std::pair<netip::Prefix, PeerRoute>> entries);

  const PeerRoute* Lookup(netip::Addr ip) const {
    const auto* r = t_.Lookup(ip);
    return r ? r->get() : nullptr;
  }
  // The longest table prefix containing p, and its route; null when none.
  std::pair<netip::Prefix, const PeerRoute*> LookupPrefixLPM(netip::Prefix p) const {
    auto [pfx, r] = t_.LookupPrefix(p);
    return {pfx, r ? r->get() : nullptr};
  }
  const Table& Routes() const { return t_; }
  size_t Len() const { return t_.Len(); }

  friend bool operator==(const PeerRouteTable& a, const PeerRouteTable& b) { return a.t_ == b.t_; }

 private:
  Table t_;
};

struct Prefs {
  NodeID ExitNodeID{};  // 0: no resolved exit node
  bool ExitNodeSelected = false;
  bool RouteAll = false;  // accept peers' subnet routes
  bool operator==(const Prefs&) const = default;
};

struct VellnetConfig {
  bool DisableIPv4 = false;  // IPv4 self addresses no longer count as self addresses
  bool OneCGNAT = false;     // route all of CGNAT once more than one single address needs it
  bool operator==(const VellnetConfig&) const = default;
};

// Node key to that peer's new allowed-IP list; an empty list means none any more.
using PeersWithRouteChanges = std::unordered_map<key::NodePublic, std::vector<netip::Prefix>>;

struct CommitResult {
  int Upserts = 0;
  int Removes = 0;
  int ScoreChanges = 0;
  bool ExtrasChanged = false;
  bool PrefsChanged = false;
  bool ConfigChanged = false;
  bool OutboundChanged = false;
  bool OSRoutesChanged = false;
  std::shared_ptr<const PeerRouteTable> OutboundTable;
  std::shared_ptr<const netip::PrefixSet> OSRouteSet;
  PeersWithRouteChanges RouteChanges;
};

class RouteManager;

// The manager's copy of one peer.
struct peerView {
  NodeID ID{};
  key::NodePublic Key;
  bool Jailed = false;
  netip::Addr MasqAddr4, MasqAddr6;
  std::vector<netip::Prefix> SelfAddrs;
  std::vector<netip::Prefix> Routes;
};
peerView peerViewOf(const vellcfg::NodeView& n);
// True when peerViewOf gives equal views for a and b, decided from the fields it reads without
// building either: an upsert of b over a stored view of a changes nothing and can be left out.
// Stricter than view equality (a missing list differs from an empty one).
bool samePeerView(const vellcfg::NodeView& a, const vellcfg::NodeView& b);

// One transaction. Begin..Commit must be serialised by the caller.
class Mutation {
 public:
  void UpsertPeer(const vellcfg::NodeView& n);
  void RemovePeer(NodeID id);
  void SetPrefs(Prefs p);
  void SetVellnetConfig(VellnetConfig c);
  // The complete map; a peer absent from it loses its extras.
  void SetExtraAllowedIPs(std::unordered_map<NodeID, std::vector<netip::Prefix>> extras);
  // 0 clears the score.
  void SetScore(NodeID id, netip::Prefix pfx, int64_t score);
  CommitResult Commit();

 private:
  friend class RouteManager;
  enum class opKind { upsert, remove, prefs, config, score, extras };
  struct stagedOp {
    opKind kind = opKind::upsert;
    peerView peer;
    NodeID id{};
    netip::Prefix pfx;
    int64_t score = 0;
    Prefs prefs;
    VellnetConfig cfg;
    std::unordered_map<NodeID, std::vector<netip::Prefix>> extras;
  };
  Mutation(RouteManager* m, uint64_t gen) : m_(m), gen_(gen) {}
  void checkOpen() const;

  RouteManager* m_;
  uint64_t gen_;
  bool done_ = false;
  std::vector<stagedOp> ops_;
};

class RouteManager {
 public:
  // A missing log function discards.
  explicit RouteManager(Logf logf);
  static std::unique_ptr<RouteManager> New(Logf logf) {
    return std::make_unique<RouteManager>(std::move(logf));
  }

  Mutation Begin() { return Mutation(this, txGen_.load(std::memory_order_acquire)); }

  // Lock-free; never null.
  std::shared_ptr<const PeerRouteTable> Outbound() const { return outbound_.Load(); }
  AtomicCell<PeerRouteTable>::Snapshot ReadOutbound() const { return outbound_.Read(); }
  std::shared_ptr<const netip::PrefixSet> OSRoutes() const { return osRoutes_.Load(); }
  bool HasDataPlaneAttrs() const { return attrPeers_.load(std::memory_order_relaxed) > 0; }

  // The peer's eligible prefixes, sorted; false when unknown or empty.
  std::pair<std::vector<netip::Prefix>, bool> PeerAllowedIPs(NodeID id) const;

 private:
  friend class Mutation;
  using Contribs = std::vector<std::pair<netip::Prefix, uint8_t>>;  // sorted by prefix
  struct peerBefore {
    key::NodePublic key;
    std::vector<netip::Prefix> pfxs;
    bool existed = false;
  };
  struct scoreKey {
    NodeID id;
    netip::Prefix pfx;
    bool operator==(const scoreKey&) const = default;
  };
  struct scoreHash {
    size_t operator()(const scoreKey& k) const noexcept {
      return k.pfx.Hash() * 31 + std::hash<int64_t>()(int64_t(k.id));
    }
  };
  using Dirty = std::unordered_set<netip::Prefix>;

  CommitResult commit(Mutation& m);
  // log: report skipped prefixes (once, when the view or its extras arrive).
  Contribs contribs(const peerView& v, bool log = false) const HOLLIN_REQUIRES(mu_);
  bool eligible(NodeID n, netip::Prefix p, uint8_t k) const HOLLIN_REQUIRES(mu_);
  std::pair<std::shared_ptr<const PeerRoute>, bool> desiredFor(netip::Prefix p) const
      HOLLIN_REQUIRES(mu_);
  std::vector<netip::Prefix> allowedLocked(NodeID id) const HOLLIN_REQUIRES(mu_);
  void snapshot(std::unordered_map<NodeID, peerBefore>& before, NodeID id) const
      HOLLIN_REQUIRES(mu_);
  void applyUpsert(peerView v, Dirty& dirty) HOLLIN_REQUIRES(mu_);
  bool applyRemove(NodeID id, Dirty& dirty) HOLLIN_REQUIRES(mu_);
  bool applyExtras(const std::unordered_map<NodeID, std::vector<netip::Prefix>>& m, Dirty& dirty)
      HOLLIN_REQUIRES(mu_);
  bool updateExtras(NodeID id, const std::vector<netip::Prefix>& list, Dirty& dirty)
      HOLLIN_REQUIRES(mu_);
  void diffContribs(NodeID id, const Contribs& before, const Contribs& after, bool attrsChanged,
                    Dirty& dirty) HOLLIN_REQUIRES(mu_);
  void addContrib(netip::Prefix p, NodeID id, uint8_t k) HOLLIN_REQUIRES(mu_);
  void dropContrib(netip::Prefix p, NodeID id) HOLLIN_REQUIRES(mu_);
  void applyDirty(const Dirty& dirty, CommitResult& r) HOLLIN_REQUIRES(mu_);
  void rebuildAll(CommitResult& r) HOLLIN_REQUIRES(mu_);
  size_t cgnatThreshold() const HOLLIN_REQUIRES(mu_) { return cfg_.OneCGNAT ? 1 : 10000; }
  void publish(std::shared_ptr<const PeerRouteTable> t, std::shared_ptr<const netip::PrefixSet> s,
               CommitResult& r);

  Logf logf_;
  std::atomic<uint64_t> txGen_{0};
  AtomicCell<PeerRouteTable> outbound_;
  AtomicCell<netip::PrefixSet> osRoutes_;
  std::atomic<int64_t> attrPeers_{0};
  mutable Mutex mu_;
  std::unordered_map<NodeID, peerView> peers_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<NodeID, std::shared_ptr<const PeerRoute>> routes_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<netip::Prefix, std::unordered_map<NodeID, uint8_t>> byPrefix_
      HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<scoreKey, int64_t, scoreHash> scores_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<NodeID, std::vector<netip::Prefix>> extras_ HOLLIN_GUARDED_BY(mu_);
  Prefs prefs_ HOLLIN_GUARDED_BY(mu_);
  VellnetConfig cfg_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_set<netip::Prefix> cgnatPfxs_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_set<netip::Prefix> ulaPfxs_ HOLLIN_GUARDED_BY(mu_);
  bool coarseCGNAT_ HOLLIN_GUARDED_BY(mu_) = false;
};

}  // namespace hollin::routemanager
