// The state of one map poll: everything the server said since the poll began, merged from the
// first full map and the deltas after it. Received records are kept as shared, never-changed
// views; the session is driven by one task (the poll's).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/controlclient/controlclient.h"

namespace hollin::controlclient {

// Reports the name of the field that kept a whole-node change from becoming a patch.
using MissFunc = std::function<void(std::string_view)>;

// A whole-node change turned into a patch, with the stored record it patches and the patched
// record built from the change; used while the stored record is still the one patched.
struct PatchedPeer {
  size_t patch;  // index into the message's PeersChangedPatch
  netmap::NodePtr was;
  netmap::NodePtr node;
  vellcfg::HostinfoView decoded;  // the change's own host info, replaced by the stored equal one
};

// What patchifying a message leaves to be released once the new state is in place: the patched
// records with what they replace, and the changes' records the patches were built from.
struct Patched {
  std::vector<PatchedPeer> peers;
  std::vector<vellcfg::Node> spent;
};

class mapSession {
 public:
  mapSession(const key::NodePrivate& privateNodeKey, NetmapUpdater* nu,
             std::shared_ptr<controlknobs::Knobs> knobs);
  mapSession(const mapSession&) = delete;
  mapSession& operator=(const mapSession&) = delete;
  ~mapSession() { Close(); }

  // Applies one non-keep-alive message; the message is rewritten in place first.
  Error HandleNonKeepAliveMapResponse(const Context& ctx, vellcfg::MapResponse& resp);
  NetworkMapPtr netmap();
  // Waits for the release of replaced records still under way.
  void Close() { releasing.Wait(); }

  // A compressed payload into out; identical keep-alive frames skip decompression.
  Error decodeMsg(std::span<const uint8_t> compressed, vellcfg::MapResponse& out);

  // built, when given, receives the patched records of the changes that became patches.
  void patchifyPeersChanged(vellcfg::MapResponse& resp, Patched* built = nullptr);
  std::pair<std::optional<vellcfg::PeerChange>, bool> patchifyPeer(const vellcfg::Node& n, const MissFunc& miss);
  std::vector<netmap::NodePtr> sortedPeers();
  void occasionallyPrintSummary(const std::string& summary);

  NetmapUpdater* netmapUpdater;
  std::shared_ptr<controlknobs::Knobs> controlKnobs;
  key::NodePublic publicNodeKey;
  Logf logf = Discard();
  Logf vlogf = Discard();
  key::MachinePublic machinePubKey;
  hollin::Clock* altClock = nullptr;
  Bytes keepAliveZ;
  std::function<Error(const Context&, const vellcfg::Debug&)> onDebug;
  std::function<void(const NetworkMapPtr&)> onSelfNodeChanged;
  uint64_t keepAliveDecodesSkipped = 0;  // frames answered from keepAliveZ

 private:
  bool tryHandleIncrementally(const vellcfg::MapResponse& resp);
  void updateStateFromResponse(vellcfg::MapResponse& resp, const std::vector<PatchedPeer>& built);
  void release(Patched&& done);
  netmap::NodePtr storedPeer(vellcfg::NodeID id);
  void updateDERPMap(vellcfg::DERPMap m);

  std::optional<Time> lastPrintMap;
  netmap::NodePtr lastNode;
  std::set<std::string, std::less<>> lastCapSet;
  vellcfg::DNSConfig lastDNSConfig;
  std::shared_ptr<const vellcfg::DERPMap> lastDERPMap;
  std::map<vellcfg::UserID, vellcfg::UserProfileView> lastUserProfile;
  FilterRulesPtr lastPacketFilterRules;
  std::optional<std::map<std::string, std::vector<vellcfg::FilterRule>>> namedPacketFilters;
  FilterMatchesPtr lastParsedPacketFilter;
  std::shared_ptr<const vellcfg::SSHPolicy> lastSSHPolicy;
  bool collectServices = false;
  std::string lastDomain, lastDomainAuditLogID;
  std::vector<std::string> lastHealth;
  std::optional<std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage>> lastDisplayMessages;
  std::optional<vellcfg::VKAInfo> lastVKAInfo;
  std::string lastNetmapSummary;

  WaitGroup releasing;  // at most one release task
  RWMutex peersMu;
  std::map<vellcfg::NodeID, netmap::NodePtr> peers HOLLIN_GUARDED_BY(peersMu);
};

// (patch or none, true) when new can be expressed as a patch over was; false on the first field
// that cannot (reported through miss).
std::pair<std::optional<vellcfg::PeerChange>, bool> peerChangeDiff(const vellcfg::Node& was,
                                                                   const vellcfg::Node& n, const MissFunc& miss);
// was with pc applied: every field pc carries from the record, the rest as stored.
void applyPeerChange(vellcfg::Node& was, const vellcfg::PeerChange& pc);
// What applyPeerChange(was, pc) makes of was, built from n, the whole record pc was made from by
// peerChangeDiff(was, n): n's fields are moved, and only those that differ from was in form are
// copied from was.
vellcfg::Node patchedFrom(const vellcfg::Node& was, vellcfg::Node&& n, const vellcfg::PeerChange& pc);
// The node record's field names in declaration order.
const std::vector<std::string>& getNodeFields();
// The field names the diff has a rule for, in rule-table order.
std::vector<std::string> peerChangeDiffRuleNames();
// Applies the rule for one field by name; aborts with "unhandled field: " for a name without one.
bool peerChangeDiffField(std::string_view name, const vellcfg::Node& was, const vellcfg::Node& n,
                         std::optional<vellcfg::PeerChange>& pc);

// m's entry for id, trying the one after hint first: a message's changes mostly come in ID order,
// and that step reads one tree node where a lookup reads a dozen cold ones.
template <class M>
typename M::iterator findAfter(M& m, typename M::iterator hint, const typename M::key_type& id) {
  if (hint != m.end() && ++hint != m.end() && hint->first == id) return hint;
  return m.find(id);
}

// Normalises one node record in place.
void upgradeNode(vellcfg::Node* n);
std::string strhash(std::string_view s);

Result<NetworkMapPtr> NetmapFromMapResponseForDebug(const Context& ctx, const PersistPtr& pr,
                                                    vellcfg::MapResponse* resp);

}  // namespace hollin::controlclient
