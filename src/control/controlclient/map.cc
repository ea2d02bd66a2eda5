// The map session: merging map messages into the poll's state and handing the result on.

#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "control/controlclient/internal.h"
#include "control/controlclient/mapsession.h"
#include "hostinfo/hostinfo.h"
#include "types/logger/stdlog/stdlog.h"
#include "util/clientmetric/clientmetric.h"
#include "util/zstdframe/zstdframe.h"
#include "vka/aum.h"
#include "wgengine/filter/filter.h"

namespace hollin::controlclient {

using vellcfg::MapResponse;
using vellcfg::Node;

namespace {

// Each member registers its counter as the struct is built, so a second instance would create the
// same names again; sm() keeps the one instance, built on first use.
struct SessionMetrics {
  clientmetric::Metric* incremental = clientmetric::NewCounter("controlclient_map_response_handled_incrementally");
  clientmetric::Metric* full = clientmetric::NewCounter("controlclient_map_response_handled_full_rebuild");
  clientmetric::Metric* derp = clientmetric::NewCounter("controlclient_patch_derp");
  clientmetric::Metric* capver = clientmetric::NewCounter("controlclient_patch_capver");
  clientmetric::Metric* endpoints = clientmetric::NewCounter("controlclient_patch_endpoints");
  clientmetric::Metric* key = clientmetric::NewCounter("controlclient_patch_key");
  clientmetric::Metric* discokey = clientmetric::NewCounter("controlclient_patch_discokey");
  clientmetric::Metric* online = clientmetric::NewCounter("controlclient_patch_online");
  clientmetric::Metric* lastseen = clientmetric::NewCounter("controlclient_patch_lastseen");
  clientmetric::Metric* keyexpiry = clientmetric::NewCounter("controlclient_patch_keyexpiry");
  clientmetric::Metric* keysig = clientmetric::NewCounter("controlclient_patch_keysig");
  clientmetric::Metric* capmap = clientmetric::NewCounter("controlclient_patch_capmap");
};
SessionMetrics& sm() {
  static SessionMetrics m;
  return m;
}

// One patch raises a counter for each field it carries, using the same presence tests as
// applyPeerChange; a field added there needs its test here too.
void countPatch(const vellcfg::PeerChange& pc) {
  if (!pc.DERPRegion.IsZero()) sm().derp->Add(1);
  if (pc.Cap != 0) sm().capver->Add(1);
  if (pc.Endpoints) sm().endpoints->Add(1);
  if (pc.Key) sm().key->Add(1);
  if (pc.DiscoKey) sm().discokey->Add(1);
  if (pc.Online) sm().online->Add(1);
  if (pc.LastSeen) sm().lastseen->Add(1);
  if (pc.KeyExpiry) sm().keyexpiry->Add(1);
  if (pc.KeySignature) sm().keysig->Add(1);
  if (pc.CapMap) sm().capmap->Add(1);
}

// A missing list equals an empty one, and order counts: the same prefixes in another order are a
// difference.
template <class T>
bool samePrefixes(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    if (!((*a)[i] == (*b)[i])) return false;
  }
  return true;
}

// Called twice per message: first for the self node and the full list, then, with changed set, for
// the changes that patchifying left whole. The early return avoids working out the suffix when
// there is nothing to name.
void initDisplayNames(const Node* self, MapResponse& resp, bool changed) {
  if (!(changed ? !resp.PeersChanged.empty() : resp.Node || !resp.Peers.empty())) return;
  std::string suffix = self ? netmap::QuillDNSSuffixOfNodeName(self->Name) : std::string();
  if (changed) {
    for (Node& n : resp.PeersChanged) n.InitDisplayNames(suffix);
    return;
  }
  if (resp.Node) resp.Node->InitDisplayNames(suffix);
  for (Node& n : resp.Peers) n.InitDisplayNames(suffix);
}

}  // namespace

std::string strhash(std::string_view s) {
  auto sum = crypto::Sha256Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return HexEncode(sum);
}

// Accepts null and may be run again on the same record. It has to run before any diff, because
// peerChangeDiff aborts on a record that still has LegacyDERPString.
void upgradeNode(Node* n) {
  if (!n) return;
  if (!n->LegacyDERPString.empty()) {
    if (n->HomeDERP.IsZero()) {
      std::string_view s = n->LegacyDERPString;
      auto colon = s.rfind(':');
      if (colon != std::string_view::npos && s.substr(0, colon) == "127.3.3.40") {
        if (auto v = ParseInt(s.substr(colon + 1), 10, 64); v.ok()) n->HomeDERP = vellcfg::DERPRegionID(*v);
      }
    }
    // Cleared even when nothing could be read from it, as the diff requires the field to be empty
    // on both sides.
    n->LegacyDERPString.clear();
  }
  // Comes after the legacy conversion so that a region taken from the old text is dropped as well.
  if (devKnobs().StripHomeDERP()) n->HomeDERP = vellcfg::DERPRegionID();
  // Only a missing list takes the node's addresses; a list that is present but empty stays empty,
  // meaning no allowed prefixes.
  if (!n->AllowedIPs) {
    n->AllowedIPs = n->Addresses;
  } else if (n->UnsignedPeerAPIOnly && !samePrefixes(n->AllowedIPs, n->Addresses)) {
    // A peer marked UnsignedPeerAPIOnly is held to its own addresses, whatever wider list the
    // message gave it.
    n->AllowedIPs = n->Addresses;
  }
}

// Writes into c directly, so c must be a private copy and not a stored record, which netmaps may
// share. Zero in DERPRegion or Cap means "not carried"; the other fields are optionals.
void applyPeerChange(Node& c, const vellcfg::PeerChange& pc) {
  if (!pc.DERPRegion.IsZero()) c.HomeDERP = pc.DERPRegion;
  if (pc.Cap != 0) c.Cap = pc.Cap;
  if (pc.Endpoints) c.Endpoints = *pc.Endpoints;
  if (pc.Key) c.Key = *pc.Key;
  if (pc.DiscoKey) c.DiscoKey = *pc.DiscoKey;
  if (pc.Online) c.Online = *pc.Online;
  if (pc.LastSeen) c.LastSeen = *pc.LastSeen;
  if (pc.KeyExpiry) c.KeyExpiry = *pc.KeyExpiry;
  if (pc.KeySignature) c.KeySignature = *pc.KeySignature;
  if (pc.CapMap) c.CapMap = *pc.CapMap;
}

mapSession::mapSession(const key::NodePrivate& privateNodeKey, NetmapUpdater* nu,
                       std::shared_ptr<controlknobs::Knobs> knobs)
    : netmapUpdater(nu), controlKnobs(std::move(knobs)) {
  // A zero private key leaves publicNodeKey at its default value.
  if (!privateNodeKey.IsZero()) publicNodeKey = privateNodeKey.Public();
  // The callbacks are called without a check, so they start as functions that do nothing;
  // assigning an empty std::function would make the call throw.
  onDebug = [](const Context&, const vellcfg::Debug&) { return Error(); };
  onSelfNodeChanged = [](const NetworkMapPtr&) {};
}

Error mapSession::decodeMsg(std::span<const uint8_t> compressed, MapResponse& out) {
  // The emptiness test matters until the first keep-alive has been seen: without it an empty
  // payload would equal the empty keepAliveZ and pass for a keep-alive.
  if (!keepAliveZ.empty() && compressed.size() == keepAliveZ.size() &&
      std::equal(compressed.begin(), compressed.end(), keepAliveZ.begin())) {
    // Nothing else in out is written on this path, so the caller should pass a fresh message.
    out.KeepAlive = true;
    ++keepAliveDecodesSkipped;
    return {};
  }
  // Caps the decoded size at 2^30 bytes (1 GiB), so a small payload cannot expand without bound.
  auto dec = zstdframe::AppendDecode(Bytes(), compressed, {zstdframe::MaxDecodedSize(uint64_t(1) << 30)});
  if (dec.err) return dec.err;
  std::string_view text(reinterpret_cast<const char*>(dec.dst.data()), dec.dst.size());
  if (devKnobs().DumpNetMaps()) {
    json::Value v;
    std::string pretty(text);
    // An Error tests true on failure, so this branch is the successful parse; text that does not
    // parse is printed as it came.
    if (!json::Unmarshal(text, v)) {
      if (auto p = json::MarshalIndent(v, "", "    "); p.ok()) pretty = *p;
    }
    stdlog::Printf("MapResponse: %s", pretty);
  }
  // Searches the raw JSON for the six-character escape, not for a zero byte. A hit is only logged
  // and decoding goes on.
  if (text.find("\\u0000") != std::string_view::npos) {
    stdlog::Printf("[unexpected] zero byte in controlclient.Direct.decodeMsg into %T: %q", out, text);
  }
  if (Error e = json::Unmarshal(text, out)) return Errorf("response: %v", e);
  // The text must match exactly: a keep-alive that carried other fields would lose them if later
  // identical frames took the shortcut above.
  if (out.KeepAlive && text == R"({"KeepAlive":true})") keepAliveZ.assign(compressed.begin(), compressed.end());
  return {};
}

// The steps depend on their order: normalise the records, turn changes into patches, merge into
// the session, then tell the updater. An error from onDebug returns before any session state has
// changed.
Error mapSession::HandleNonKeepAliveMapResponse(const Context& ctx, MapResponse& resp) {
  if (resp.Debug) {
    if (Error e = onDebug(ctx, *resp.Debug)) return e;
  }
  if (devKnobs().StripEndpoints()) {
    for (Node& n : resp.Peers) n.Endpoints.reset();
    for (Node& n : resp.PeersChanged) n.Endpoints.reset();
  }
  if (resp.Node) {
    Node& self = *resp.Node;
    upgradeNode(&self);
    if (devKnobs().StripCaps()) {
      self.Capabilities.clear();
      self.CapMap.clear();
    }
    // Folds the older capability list into CapMap with empty values, keeping entries that are
    // already there. It follows the stripping above, so stripped capabilities do not come back.
    for (const auto& c : self.Capabilities) {
      if (!vellcfg::Contains(self.CapMap, c)) self.CapMap[c] = std::vector<vellcfg::RawMessage>{};
    }
    // Done before tryHandleIncrementally reads DisableDeltaUpdates, so a knob changed by this
    // message already governs how the message itself is handled.
    if (controlKnobs) controlKnobs->UpdateFromNodeAttributes(self.CapMap);
  }
  for (Node& n : resp.Peers) upgradeNode(&n);
  for (Node& n : resp.PeersChanged) upgradeNode(&n);
  // Points into the message or at lastNode, so it must not be used after updateStateFromResponse,
  // which may replace lastNode.
  const Node* self = resp.Node ? &*resp.Node : lastNode.get();
  initDisplayNames(self, resp, false);
  Patched built;
  patchifyPeersChanged(resp, &built);
  // After patchifying: the diff ignores display names, and a patched record keeps its stored ones.
  initDisplayNames(self, resp, true);

  const bool hadNode = resp.Node.has_value();
  updateStateFromResponse(resp, built.peers);

  // The session already holds the merged state here, so a false result at any stage can fall
  // through to a full rebuild without losing anything.
  if (tryHandleIncrementally(resp)) {
    sm().incremental->Add(1);
    // No netmap is built on this path, so the summary is the one from the last full rebuild.
    occasionallyPrintSummary(lastNetmapSummary);
    release(std::move(built));
    return {};
  }
  sm().full->Add(1);
  NetworkMapPtr nm = netmap();
  lastNetmapSummary = nm->VeryConcise();
  occasionallyPrintSummary(lastNetmapSummary);
  // The self-node callback sees the new map before the updater does.
  if (hadNode) onSelfNodeChanged(nm);
  netmapUpdater->UpdateFullNetmap(nm);
  release(std::move(built));
  return {};
}

// Releasing thousands of replaced records is a large share of what a big change costs, and none
// of it is needed for the new state: it runs on a task, after the updater has that state. One
// release at a time (a new one first waits for the last), so at most two messages' records are
// held; Close waits for it.
void mapSession::release(Patched&& done) {
  constexpr size_t kInline = 64;  // below this, a task costs more than it saves
  // Nothing has been moved out of done yet, so a batch of up to 63 peers is freed by the caller
  // when its own variable goes out of scope.
  if (done.peers.size() < kInline) return;
  releasing.Wait();
  auto batch = std::make_shared<Patched>(std::move(done));
  // The task touches only its captured batch and no session field, so it needs no lock. A replaced
  // record that an earlier netmap still shares outlives the clear.
  releasing.Go("controlclient.mapSession.release", [batch] {
    batch->peers.clear();
    batch->spent.clear();
  });
}

// True means the updater took the whole message as deltas; false asks the caller for a full
// rebuild. The updater's extra abilities are optional interfaces found by dynamic_cast, and
// lacking one that the message needs gives false.
bool mapSession::tryHandleIncrementally(const MapResponse& resp) {
  if (controlKnobs && controlKnobs->DisableDeltaUpdates.load()) return false;
  auto* delta = dynamic_cast<NetmapDeltaUpdater*>(netmapUpdater);
  if (!delta) return false;
  if (resp.PacketFilter || !resp.PacketFilters.empty()) {
    auto* pf = dynamic_cast<PacketFilterUpdater*>(netmapUpdater);
    // Passes the complete merged rules and matches, not the message's part, since a message may
    // change just one named filter.
    if (!pf || !pf->UpdatePacketFilter(lastPacketFilterRules, lastParsedPacketFilter)) return false;
  }
  Time now = altClock ? altClock->Now() : DefaultClock().Now();
  auto [muts, ok] = netmap::MutationsFromMapResponse(resp, now);
  UserProfiles push;
  // Looks the profile up in the merged state and skips zero and unknown IDs; emplace keeps one
  // entry per user.
  auto addProfile = [&](vellcfg::UserID id) {
    if (vellcfg::IsZero(id)) return;
    auto it = lastUserProfile.find(id);
    if (it != lastUserProfile.end()) push.emplace(id, it->second);
  };
  for (const auto& up : resp.UserProfiles) addProfile(up.ID);
  if (ok) {
    // An upserted node may belong to a user whose profile came in an earlier message, so its owner
    // and sharer are sent along.
    for (const auto& m : muts) {
      if (const auto* u = std::get_if<netmap::NodeMutationUpsert>(&m)) {
        addProfile(u->Node->User);
        addProfile(u->Node->Sharer);
      }
    }
  }
  if (!push.empty()) {
    auto* upu = dynamic_cast<UserProfileUpdater*>(netmapUpdater);
    if (!upu || !upu->UpdateUserProfiles(push)) return false;
  }
  if (!ok) return false;
  // With no node mutations left, the filter and profile pushes above were all the updater needed.
  if (muts.empty()) return true;
  return delta->UpdateNetmapDelta(muts);
}

void mapSession::updateDERPMap(vellcfg::DERPMap dm) {
  vlogf("netmap: new map contains DERP map");
  if (dm.Regions) {
    // Entries without a region are dropped first, because the loops below dereference every one
    // that remains.
    for (auto it = dm.Regions->begin(); it != dm.Regions->end();) {
      it = it->second ? std::next(it) : dm.Regions->erase(it);
    }
    // Leaves one candidate for home: with regions 1 (already excluded), 4 and 7, n is 2 and lowest
    // is 4, so 7 is marked and 4 stays usable.
    if (hostinfo::IsInVM86()) {
      std::optional<vellcfg::DERPRegionID> lowest;
      int n = 0;
      for (const auto& [id, r] : *dm.Regions) {
        if (r->NoMeasureNoHome) continue;
        ++n;
        if (!lowest || id < *lowest) lowest = id;
      }
      if (n > 1) {
        for (auto& [id, r] : *dm.Regions) {
          if (id != *lowest) r->NoMeasureNoHome = true;
        }
      }
    }
  }
  // Parts the new map leaves out are kept from the previous one. Regions are replaced as a whole,
  // not region by region, and OmitDefaultRegions travels with them.
  if (lastDERPMap) {
    const vellcfg::DERPMap& prev = *lastDERPMap;
    if (!dm.Regions) {
      dm.Regions = prev.Regions;
      dm.OmitDefaultRegions = prev.OmitDefaultRegions;
    }
    if (!dm.HomeParams) {
      dm.HomeParams = prev.HomeParams;
    } else if (dm.HomeParams->RegionScore.empty() && prev.HomeParams) {
      dm.HomeParams->RegionScore = prev.HomeParams->RegionScore;
    }
  }
  // A new object each time, so netmaps that share the previous map keep seeing it unchanged.
  lastDERPMap = std::make_shared<const vellcfg::DERPMap>(std::move(dm));
}

void mapSession::updateStateFromResponse(MapResponse& resp, const std::vector<PatchedPeer>& built) {
  {
    // The lock guards only peers; the fields updated after this block rely on the single task that
    // drives the session.
    WriterLock l(peersMu);
    // A non-empty list is the complete peer set: it replaces the map, and the removals, changes
    // and patches in the same message are not looked at.
    if (!resp.Peers.empty()) {
      std::map<vellcfg::NodeID, netmap::NodePtr> next;
      for (Node& n : resp.Peers) {
        // The ID is read before the record is moved away. If an ID appears twice, the later record
        // wins.
        vellcfg::NodeID id = n.ID;
        next[id] = std::make_shared<const Node>(std::move(n));
      }
      peers = std::move(next);
      // The records now live in the session; the list keeps only its length for the cheap path.
      for (Node& n : resp.Peers) n = Node();
    } else {
      // Removals come before changes, so a peer named in both ends up present. Erasing an unknown
      // ID does nothing.
      for (vellcfg::NodeID id : resp.PeersRemoved) peers.erase(id);
      // Copied rather than moved, because tryHandleIncrementally still reads the message's changes
      // afterwards.
      for (const Node& n : resp.PeersChanged) peers[n.ID] = std::make_shared<const Node>(n);
      Time now = altClock ? altClock->Now() : DefaultClock().Now();
      for (const auto& [id, seen] : resp.PeerSeenChange) {
        auto it = peers.find(id);
        if (it == peers.end()) continue;
        // Stored records may be shared with netmaps already handed out, so an edit goes into a
        // clone that then replaces the pointer.
        auto c = std::make_shared<Node>(it->second->Clone());
        if (seen) {
          c->LastSeen = now;
        } else {
          c->LastSeen.reset();
        }
        it->second = std::move(c);
      }
      for (const auto& [id, online] : resp.OnlineChange) {
        auto it = peers.find(id);
        if (it == peers.end()) continue;
        auto c = std::make_shared<Node>(it->second->Clone());
        c->Online = online;
        it->second = std::move(c);
      }
      size_t next = 0;  // into built, which follows the patches' order
      auto last = peers.end();
      for (size_t i = 0; i < resp.PeersChangedPatch.size(); ++i) {
        const vellcfg::PeerChange& pc = resp.PeersChangedPatch[i];
        // An unknown peer is skipped without being counted, and last stays at the previous hit so
        // the next step still starts from a valid place.
        auto it = findAfter(peers, last, pc.NodeID);
        if (it == peers.end()) continue;
        last = it;
        countPatch(pc);
        while (next < built.size() && built[next].patch < i) ++next;
        // The prebuilt record fits only while the stored one is the very object it was diffed
        // against. If a seen, online or earlier patch entry in this message has replaced it, using
        // the prebuilt record would undo that edit, so the patch is applied to a clone instead.
        if (next < built.size() && built[next].patch == i && built[next].was == it->second) {
          it->second = built[next].node;
          continue;
        }
        auto c = std::make_shared<Node>(it->second->Clone());
        applyPeerChange(*c, pc);
        it->second = std::move(c);
      }
    }
  }
  if (resp.Node) {
    auto self = std::make_shared<const Node>(*resp.Node);
    lastCapSet.clear();
    for (const auto& c : self->Capabilities) lastCapSet.insert(c);
    for (const auto& [c, v] : self->CapMap) lastCapSet.insert(c);
    lastNode = std::move(self);
  }
  for (const auto& up : resp.UserProfiles) {
    lastUserProfile[up.ID] = vellcfg::UserProfileView(std::make_shared<const vellcfg::UserProfile>(up.Clone()));
  }
  if (resp.DERPMap) updateDERPMap(*resp.DERPMap);
  if (resp.PacketFilter || !resp.PacketFilters.empty()) {
    if (!namedPacketFilters) namedPacketFilters.emplace();
    // Set before the named filters are read, so a null "*" also clears it and an entry named
    // "base" overrides it.
    if (resp.PacketFilter) (*namedPacketFilters)["base"] = *resp.PacketFilter;
    // A null "*" clears everything before the loop, whatever its place in key order: {"*": null,
    // "a": rules} leaves just "a". Other null entries remove their own name.
    if (auto it = resp.PacketFilters.find("*"); it != resp.PacketFilters.end() && !it->second) {
      namedPacketFilters->clear();
    }
    for (const auto& [name, rules] : resp.PacketFilters) {
      if (name == "*" && !rules) continue;
      if (rules) {
        (*namedPacketFilters)[name] = *rules;
      } else {
        namedPacketFilters->erase(name);
      }
    }
    // The rules are joined in name order into a new vector, leaving alone the one that the updater
    // may hold from last time.
    auto all = std::make_shared<std::vector<vellcfg::FilterRule>>();
    for (const auto& [name, rules] : *namedPacketFilters) all->insert(all->end(), rules.begin(), rules.end());
    auto [matches, err] = filter::MatchesFromFilterRules(*all);
    if (err) logf("parsePacketFilter: %v", err);
    lastParsedPacketFilter = std::make_shared<const std::vector<filtertype::Match>>(std::move(matches));
    lastPacketFilterRules = std::move(all);
  }
  // From here on, an absent or empty field means "unchanged" and the last known value stays.
  if (resp.DNSConfig) lastDNSConfig = *resp.DNSConfig;
  if (resp.SSHPolicy) lastSSHPolicy = std::make_shared<const vellcfg::SSHPolicy>(*resp.SSHPolicy);
  if (resp.VKAInfo) lastVKAInfo = *resp.VKAInfo;
  if (auto [v, ok] = resp.CollectServices.Get(); ok) collectServices = v;
  if (!resp.Domain.empty()) lastDomain = resp.Domain;
  if (!resp.DomainDataPlaneAuditLogID.empty()) lastDomainAuditLogID = resp.DomainDataPlaneAuditLogID;
  if (resp.Health) lastHealth = *resp.Health;
  if (!resp.DisplayMessages.empty()) {
    if (!lastDisplayMessages) lastDisplayMessages.emplace();
    // Follows the same scheme as the packet filters: a null "*" clears first, then each entry sets
    // or removes its own ID.
    if (auto it = resp.DisplayMessages.find("*"); it != resp.DisplayMessages.end() && !it->second) {
      lastDisplayMessages->clear();
    }
    for (const auto& [id, msg] : resp.DisplayMessages) {
      if (id == "*" && !msg) continue;
      if (msg) {
        (*lastDisplayMessages)[id] = *msg;
      } else {
        lastDisplayMessages->erase(id);
      }
    }
  }
}

// Copies only the pointers under the lock, so the result is a snapshot that later messages do not
// alter.
std::vector<netmap::NodePtr> mapSession::sortedPeers() {
  ReaderLock l(peersMu);
  std::vector<netmap::NodePtr> out;
  out.reserve(peers.size());
  for (const auto& [id, n] : peers) out.push_back(n);  // the map is ordered by ID already
  return out;
}

NetworkMapPtr mapSession::netmap() {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->Peers = sortedPeers();
  nm->NodeKey = publicNodeKey;
  nm->MachineKey = machinePubKey;
  nm->Domain = lastDomain;
  nm->DomainAuditLogID = lastDomainAuditLogID;
  nm->DNS = lastDNSConfig;
  if (lastPacketFilterRules) nm->PacketFilterRules = *lastPacketFilterRules;
  if (lastParsedPacketFilter) nm->PacketFilter = *lastParsedPacketFilter;
  nm->SSHPolicy = lastSSHPolicy;
  if (lastDisplayMessages) nm->DisplayMessages = *lastDisplayMessages;
  nm->CollectServices = collectServices;
  nm->DERPMap = lastDERPMap;
  nm->VKAEnabled = lastVKAInfo && !lastVKAInfo->Disabled;
  if (lastVKAInfo && !lastVKAInfo->Head.empty()) {
    vka::AUMHash h;
    // A head that cannot be parsed is logged and reported as not enabled, rather than as enabled
    // without a head.
    if (Error e = h.UnmarshalText(lastVKAInfo->Head)) {
      logf("error unmarshalling VKAHead: %v", e);
      nm->VKAEnabled = false;
    } else {
      nm->VKAHead = h.b;
    }
  }
  if (lastNode) {
    nm->SelfNode = lastNode;
    nm->AllCaps = lastCapSet;
  }
  // Only users that the self node or a peer refers to are included, each once; IDs without a
  // stored profile are left out.
  auto addUser = [&](vellcfg::UserID id) {
    if (vellcfg::IsZero(id)) return;
    const int64_t k = static_cast<int64_t>(id);
    if (nm->UserProfiles.count(k)) return;
    auto it = lastUserProfile.find(id);
    if (it != lastUserProfile.end()) nm->UserProfiles[k] = it->second.Ptr();
  };
  if (lastNode) addUser(lastNode->User);
  for (const auto& p : nm->Peers) {
    addUser(p->Sharer);
    addUser(p->User);
  }
  // Changes the netmap's copy and not lastDNSConfig, so turning the knob off takes effect at the
  // next build.
  if (devKnobs().ForceProxyDNS()) nm->DNS.Proxied = true;
  return nm;
}

void mapSession::occasionallyPrintSummary(const std::string& summary) {
  Time now = altClock ? altClock->Now() : DefaultClock().Now();
  // The first call prints. After a print at 0 s, a call at 299 s is dropped and one at 300 s
  // prints.
  if (lastPrintMap && now.Sub(*lastPrintMap) < std::chrono::seconds(300)) return;
  lastPrintMap = now;
  logf("[v1] new network map (periodic):\n%s", summary);
}

namespace {

// Implements none of the delta interfaces, so tryHandleIncrementally returns false and every
// message arrives here as a full netmap. The one-slot channel with TrySend means the call does not
// block if nobody is receiving.
class rememberLastNetmapUpdater final : public NetmapUpdater {
 public:
  void UpdateFullNetmap(NetworkMapPtr nm) override {
    last = std::move(nm);
    (void)done.TrySend(true);
  }
  NetworkMapPtr last;
  Chan<bool> done{1};
};

}  // namespace

// Runs one message through a throwaway session, rewriting *resp on the way. A self node is
// required, and without knobs the control-knob steps are skipped.
Result<NetworkMapPtr> NetmapFromMapResponseForDebug(const Context& ctx, const PersistPtr& pr, MapResponse* resp) {
  if (!resp) return NewError("nil MapResponse");
  if (!resp->Node) return NewError("MapResponse lacks Node");
  if (!pr) return NewError("PersistView invalid");
  // Declared before the session so that it outlives it, since the session keeps only a raw
  // pointer.
  rememberLastNetmapUpdater nu;
  mapSession ms(pr->PrivateNodeKey, &nu, nullptr);
  if (Error e = ms.HandleNonKeepAliveMapResponse(ctx, *resp)) return Errorf("HandleNonKeepAliveMapResponse: %w", e);
  (void)nu.done.Recv(ctx);
  NetworkMapPtr nm = ms.netmap();
  ms.Close();
  return nm;
}

}  // namespace hollin::controlclient
