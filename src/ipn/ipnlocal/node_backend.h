// The node backend: the view of one login profile's network. It holds the installed network map,
// the current peers (changed by deltas), lookup indexes by address, key, WireGuard log text, stable
// ID and DNS name, the packet-filter rules and the profile's route manager, and answers every
// question about nodes without the backend's big lock.
//
// Locks: mu_ is taken shared by lookups and exclusively by installs and deltas; under it only the
// route manager (whose lock comes next) is called and the DERPMapView event published, never the
// engine or the magic socket.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/signal.h"
#include "base/sync.h"
#include "ipn/ipnext/ipnext.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "net/dns/config.h"
#include "net/routemanager/routemanager.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/mutation.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/eventbus.h"
#include "vellcfg/derp.h"
#include "vellcfg/filter.h"
#include "vellcfg/node.h"
#include "wgengine/filter/filter.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace hollin::ipnlocal {

using vellcfg::NodeID;
using routemanager::PeersWithRouteChanges;

// A prober of peers' reachability; IsReachable answers 0 (no answer), 1 (reachable) or anything
// else (unreachable). No prober is installed in this program.
class Reachability {
 public:
  virtual ~Reachability() = default;
  virtual int IsReachable(NodeID id) = 0;
};

// What an extension returns for extra WireGuard allowed IPs, given each peer's ID and key.
using ExtraAllowedIPsFunc = std::function<std::map<NodeID, std::vector<netip::Prefix>>(
    std::span<const std::pair<NodeID, key::NodePublic>>)>;

// The results of UpdateNetmapDelta.
struct NetmapDeltaResult {
  PeersWithRouteChanges RouteChanges;
  std::unordered_set<key::NodePublic> DiscoChanged;
  std::vector<vellcfg::StableNodeID> Removed;  // in mutation order
  bool Handled = false;
};

class nodeBackend final : public ipnext::NodeBackend {
  struct token {};

 public:
  // Not ready until ready() is called.
  static std::shared_ptr<nodeBackend> newNodeBackend(const Context& ctx, Logf logf,
                                                     const eventbus::Bus& bus);
  nodeBackend(token, const Context& ctx, Logf logf, const eventbus::Bus& bus);
  ~nodeBackend() override;

  // ---- lifecycle ----
  void ready();
  // Nil once ready; the caller's context error, or the cause this node backend was shut down
  // with.
  Error Wait(const Context& ctx);
  // Once only; the view stays readable afterwards.
  void shutdown(const Error& cause);

  // ---- installing ----
  // The node keys whose disco key changed, and the route changes of the commit.
  std::pair<std::vector<key::NodePublic>, PeersWithRouteChanges> SetNetMap(
      std::shared_ptr<const netmap::NetworkMap> nm);
  void setPacketFilter(std::vector<vellcfg::FilterRule> rules,
                       std::vector<filtertype::Match> matches);
  void mergeUserProfiles(const std::map<int64_t, std::shared_ptr<const vellcfg::UserProfile>>& ps);
  PeersWithRouteChanges updateRouteManagerPrefs(const vellcfg::StableNodeID& exitNode,
                                                bool exitNodeSelected, bool routeAll,
                                                bool oneCGNAT);
  // fn runs with mu_ held and must not call back into the node backend.
  PeersWithRouteChanges updateRouteManagerExtras(const ExtraAllowedIPsFunc& fn);
  NetmapDeltaResult UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts);

  // ---- lookups ----
  vellcfg::NodeView Self() override;
  bool SelfHasCapOr(std::string_view cap, bool def);
  ipn::NetworkProfile NetworkProfile();
  std::shared_ptr<const vellcfg::DERPMap> DERPMap() override;
  std::shared_ptr<const netmap::NetworkMap> NetMap();
  std::pair<NodeID, bool> NodeByAddr(netip::Addr ip);
  std::pair<NodeID, bool> NodeByKey(const key::NodePublic& k);
  std::pair<NodeID, bool> NodeByWireGuardString(std::string_view s);
  // name in lower case without the trailing dot.
  std::pair<NodeID, bool> NodeByName(std::string_view name);
  std::pair<netip::Addr, bool> ExtraDNSByName(std::string_view name);
  std::pair<vellcfg::NodeView, bool> NodeByID(NodeID id);
  // NodeByAddr then NodeByID's key, in one read section and without a copy of the node: none
  // when no node has ip, not found when the node the index names is gone.
  std::optional<std::pair<key::NodePublic, bool>> nodeKeyByAddr(netip::Addr ip);
  std::pair<vellcfg::NodeView, bool> PeerByID(NodeID id);
  std::pair<vellcfg::NodeView, bool> PeerByStableID(const vellcfg::StableNodeID& id);
  std::pair<vellcfg::UserProfileView, bool> UserByID(vellcfg::UserID id);
  std::vector<vellcfg::NodeView> Peers() override;
  std::unordered_map<key::NodePublic, key::DiscoPublic> peerDiscoKeys();
  std::vector<filtertype::Match> PacketFilter();
  bool unlockedNodesPermitted(const std::vector<filtertype::Match>& matches);
  std::shared_ptr<const netmap::NetworkMap> netMapWithPeers();
  std::pair<std::vector<netip::Prefix>, bool> PeerAllowedIPs(const key::NodePublic& k);
  std::vector<netip::Prefix> osRoutes();

  // ---- capabilities and reachability ----
  vellcfg::PeerCapMap PeerCaps(const netip::Addr& src) override;
  vellcfg::PeerCapMap PeerCapsForIP(netip::Addr src, netip::Addr dst);
  vellcfg::PeerCapMap PeerCapsForService(netip::Addr src, std::string_view service);
  bool PeerIsReachable(Reachability* prober, const vellcfg::NodeView& node);
  std::vector<vellcfg::NodeView> AppendMatchingPeers(
      std::vector<vellcfg::NodeView> base,
      const std::function<bool(const vellcfg::NodeView&)>& pred) override;
  // Nothing in this program asks these.
  bool CollectServices() override { return false; }
  std::string PeerAPIBase(const vellcfg::NodeView&) override { return {}; }
  bool PeerHasCap(const vellcfg::NodeView&, std::string_view) override { return false; }
  bool PeerHasPeerAPI(const vellcfg::NodeView&) override { return false; }

  // ---- DNS ----
  // The DNS configuration from the installed map and peers; none without a map.
  std::optional<dns::Config> dnsConfigForNetmap(const ipn::Prefs& prefs, bool keyExpired,
                                                std::string_view os);
  // The exit node's DNS-over-HTTPS URL when it is a peer that can answer DNS.
  std::pair<std::string, bool> exitNodeCanProxyDNS(const vellcfg::StableNodeID& exitNodeID);
  // Peer names for the node's DNS service.
  std::pair<std::vector<netip::Addr>, bool> quillDNSHostAddrs(std::string_view fqdn);
  std::pair<std::string, bool> quillDNSPTR(netip::Addr ip);
  bool quillDNSSubdomainHost(std::string_view fqdn);

  // ---- shared state ----
  // The compiled filter; never null.
  AtomicCell<filter::Filter>& filterAtomic() { return filterAtomic_; }
  // The home relay region; the backend compare-and-swaps it.
  std::atomic<int64_t>& homeDERP() { return homeDERP_; }
  routemanager::RouteManager& routeMgr() { return *routeMgr_; }
  const Logf& logf() const { return logf_; }

  // The first single address of n whose address passes pred; invalid when none.
  static netip::Addr nodeIP(const vellcfg::NodeView& n, const std::function<bool(netip::Addr)>& pred);

 private:
  std::pair<vellcfg::NodeView, bool> nodeByIDLocked(NodeID id) const HOLLIN_REQUIRES_SHARED(mu_);
  std::pair<vellcfg::NodeView, bool> nodeByFQDNLocked(std::string_view fqdn) const
      HOLLIN_REQUIRES_SHARED(mu_);
  vellcfg::PeerCapMap peerCapsLocked(netip::Addr src, netip::Addr dst) const
      HOLLIN_REQUIRES_SHARED(mu_);
  // prev: the map installed before netMap_.
  void updateIndexesLocked(const netmap::NetworkMap* prev) HOLLIN_REQUIRES(mu_);
  void updateExtraDNSLocked() HOLLIN_REQUIRES(mu_);
  void addNodeNameLocked(std::string_view name, NodeID id) HOLLIN_REQUIRES(mu_);
  void removeNodeNameLocked(std::string_view name, NodeID id) HOLLIN_REQUIRES(mu_);
  void removeNodeIndexesLocked(const vellcfg::NodeView& n, NodeID id) HOLLIN_REQUIRES(mu_);
  void addNodeIndexesLocked(const vellcfg::NodeView& n, NodeID id) HOLLIN_REQUIRES(mu_);
  std::pair<std::vector<key::NodePublic>, PeersWithRouteChanges> updatePeersLocked()
      HOLLIN_REQUIRES(mu_);
  bool discoChanged(const key::NodePublic& k, const key::DiscoPublic& from,
                    const key::DiscoPublic& to) const;
  // The one or two index keys of a node's name.
  std::pair<std::string, std::string> nameKeysLocked(std::string_view name) const
      HOLLIN_REQUIRES_SHARED(mu_);

  const Logf logf_;
  Context ctx_;
  CancelFunc ctxCancel_;
  AtomicCell<filter::Filter> filterAtomic_;
  eventbus::Client eventClient_;
  eventbus::Publisher<vellcfg::DERPMapView> derpMapViewPub_;
  std::atomic<int64_t> homeDERP_{0};

  // Striped: the packet path reads under it from every core.
  mutable StripedRWMutex mu_;
  bool shutdown_ HOLLIN_GUARDED_BY(mu_) = false;
  std::optional<Signal> readyCh_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<const netmap::NetworkMap> netMap_ HOLLIN_GUARDED_BY(mu_);
  std::string dnsSuffix_ HOLLIN_GUARDED_BY(mu_);  // of netMap_, for the short names
  std::unordered_map<NodeID, vellcfg::NodeView> peers_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<netip::Addr, NodeID> nodeByAddr_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<key::NodePublic, NodeID> nodeByKey_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<std::string, NodeID> nodeByWGString_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<vellcfg::StableNodeID, NodeID> nodeByStableID_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<std::string, NodeID> nodeByName_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<std::string, netip::Addr> extraDNS_ HOLLIN_GUARDED_BY(mu_);
  // The node indexes are what a rebuild from netMap_ gives: no delta has touched them since.
  bool indexesFromMap_ HOLLIN_GUARDED_BY(mu_) = false;
  std::unordered_map<vellcfg::UserID, vellcfg::UserProfileView> userProfiles_
      HOLLIN_GUARDED_BY(mu_);
  std::vector<vellcfg::FilterRule> packetFilterRules_ HOLLIN_GUARDED_BY(mu_);
  std::vector<filtertype::Match> packetFilter_ HOLLIN_GUARDED_BY(mu_);
  const std::unique_ptr<routemanager::RouteManager> routeMgr_;
  // osRoutes' sorted list of the published set it was made from; published sets never change.
  struct sortedOSRoutes {
    std::shared_ptr<const netip::PrefixSet> set;
    std::vector<netip::Prefix> sorted;
  };
  AtomicCell<sortedOSRoutes> osRoutesSorted_;
};

// Only the public-ingress capability survives for a peer admitted only to the peer API.
vellcfg::PeerCapMap capsAllowedForUnsignedPeer(const vellcfg::PeerCapMap& caps);

}  // namespace hollin::ipnlocal
