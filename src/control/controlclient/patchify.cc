// Whole-node changes from the server turned into patches where every difference is patchable.

#include <unordered_map>

#include "base/json/json.h"
#include "control/controlclient/mapsession.h"
#include "envknob/envknob.h"
#include "metrics/metrics.h"
#include "metrics/vars.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::controlclient {

using vellcfg::Node;
using vellcfg::PeerChange;

namespace {

template <class T>
bool sameList(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    if (!((*a)[i] == (*b)[i])) return false;
  }
  return true;
}

PeerChange& patch(std::optional<PeerChange>& pc) {
  if (!pc) pc.emplace();
  return *pc;
}

size_t capValuesLen(const vellcfg::CapValues& v) { return v ? v->size() : 0; }

// false: the field differs in a way no patch can carry.
using Rule = bool (*)(const Node& was, const Node& n, std::optional<PeerChange>& pc);

#define SAME(F) [](const Node& was, const Node& n, std::optional<PeerChange>&) { return was.F == n.F; }
#define IGNORED [](const Node&, const Node&, std::optional<PeerChange>&) { return true; }

const std::vector<std::pair<std::string_view, Rule>>& rules() {
  static const std::vector<std::pair<std::string_view, Rule>> r = {
      {"ID", SAME(ID)},
      {"StableID", SAME(StableID)},
      {"Name", SAME(Name)},
      {"User", SAME(User)},
      {"Sharer", SAME(Sharer)},
      {"Key",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (!(was.Key == n.Key)) patch(pc).Key = n.Key;
         return true;
       }},
      {"KeyExpiry",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (!was.KeyExpiry.Equal(n.KeyExpiry)) patch(pc).KeyExpiry = n.KeyExpiry;
         return true;
       }},
      {"KeySignature",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (was.KeySignature != n.KeySignature) patch(pc).KeySignature = n.KeySignature;
         return true;
       }},
      {"Machine", SAME(Machine)},
      {"DiscoKey",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (!(was.DiscoKey == n.DiscoKey)) patch(pc).DiscoKey = n.DiscoKey;
         return true;
       }},
      {"Addresses", [](const Node& was, const Node& n, std::optional<PeerChange>&) {
         return sameList(was.Addresses, n.Addresses);
       }},
      {"AllowedIPs", [](const Node& was, const Node& n, std::optional<PeerChange>&) {
         return sameList(was.AllowedIPs, n.AllowedIPs);
       }},
      {"Endpoints",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (!sameList(was.Endpoints, n.Endpoints)) patch(pc).Endpoints = n.Endpoints;
         return true;
       }},
      {"LegacyDERPString",
       [](const Node& was, const Node& n, std::optional<PeerChange>&) {
         if (!was.LegacyDERPString.empty() || !n.LegacyDERPString.empty()) {
           Fatal("unexpected; caller should've already called upgradeNode");
         }
         return true;
       }},
      {"HomeDERP",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (was.HomeDERP != n.HomeDERP) patch(pc).DERPRegion = n.HomeDERP;
         return true;
       }},
      {"Hostinfo", [](const Node& was, const Node& n, std::optional<PeerChange>&) {
         return was.Hostinfo.Equal(n.Hostinfo);
       }},
      {"Created", [](const Node& was, const Node& n, std::optional<PeerChange>&) {
         return was.Created.Equal(n.Created);
       }},
      {"Cap",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (was.Cap != n.Cap) patch(pc).Cap = n.Cap;
         return true;
       }},
      {"Tags", [](const Node& was, const Node& n, std::optional<PeerChange>&) { return sameList(was.Tags, n.Tags); }},
      {"PrimaryRoutes", [](const Node& was, const Node& n, std::optional<PeerChange>&) {
         return sameList(was.PrimaryRoutes, n.PrimaryRoutes);
       }},
      {"LastSeen",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (was.LastSeen && n.LastSeen && !was.LastSeen->Equal(*n.LastSeen)) patch(pc).LastSeen = *n.LastSeen;
         return true;
       }},
      {"Online",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (was.Online && n.Online && *was.Online != *n.Online) patch(pc).Online = *n.Online;
         return true;
       }},
      {"MachineAuthorized", SAME(MachineAuthorized)},
      {"Capabilities", IGNORED},
      {"CapMap",
       [](const Node& was, const Node& n, std::optional<PeerChange>& pc) {
         if (was.CapMap.size() != n.CapMap.size()) {
           patch(pc).CapMap = n.CapMap;  // a missing new map arrives as an empty one: the patch clears
           return true;
         }
         // Both maps are ordered and of one size: they hold the same keys exactly when the keys
         // pair up in order, so a walk in step replaces a lookup per key.
         for (auto a = was.CapMap.begin(), b = n.CapMap.begin(); a != was.CapMap.end(); ++a, ++b) {
           bool same = a->first == b->first && capValuesLen(a->second) == capValuesLen(b->second);
           for (size_t i = 0; same && i < capValuesLen(a->second); ++i) same = (*a->second)[i] == (*b->second)[i];
           if (!same) {
             patch(pc).CapMap = n.CapMap;
             break;
           }
         }
         return true;
       }},
      {"UnsignedPeerAPIOnly", SAME(UnsignedPeerAPIOnly)},
      {"ComputedName", IGNORED},
      {"computedHostIfDifferent", IGNORED},
      {"ComputedNameWithHost", IGNORED},
      {"DataPlaneAuditLogID", IGNORED},
      {"Expired", SAME(Expired)},
      {"SelfNodeV4MasqAddrForThisPeer", SAME(SelfNodeV4MasqAddrForThisPeer)},
      {"SelfNodeV6MasqAddrForThisPeer", SAME(SelfNodeV6MasqAddrForThisPeer)},
      {"IsWireGuardOnly", SAME(IsWireGuardOnly)},
      {"IsJailed", SAME(IsJailed)},
      {"ExitNodeDNSResolvers", SAME(ExitNodeDNSResolvers)},
      {"StableVellnetID", IGNORED},
  };
  return r;
}

#undef SAME
#undef IGNORED

Rule ruleFor(std::string_view name) {
  for (const auto& [n, r] : rules()) {
    if (n == name) return r;
  }
  Fatal("unhandled field: " + std::string(name));
}

// The rules in field order, resolved once; a field without a rule aborts at first use.
const std::vector<std::pair<std::string_view, Rule>>& orderedRules() {
  static const std::vector<std::pair<std::string_view, Rule>> r = [] {
    std::vector<std::pair<std::string_view, Rule>> out;
    for (const std::string& f : getNodeFields()) out.emplace_back(f, ruleFor(f));
    return out;
  }();
  return r;
}

// How a patched record takes each field from the new record (n) rather than the stored one (was).
struct Take {
  bool same = false;  // the diff required was == n: n's is was's
  bool (*carried)(const PeerChange& pc) = nullptr;  // n's when the patch carries the field
};

const std::vector<Take>& takes() {
  static const std::vector<Take> t = [] {
    static const std::vector<std::pair<std::string_view, bool (*)(const PeerChange&)>> carried = {
        {"Key", [](const PeerChange& pc) { return pc.Key.has_value(); }},
        {"KeyExpiry", [](const PeerChange& pc) { return pc.KeyExpiry.has_value(); }},
        {"KeySignature", [](const PeerChange& pc) { return pc.KeySignature.has_value(); }},
        {"DiscoKey", [](const PeerChange& pc) { return pc.DiscoKey.has_value(); }},
        {"Endpoints", [](const PeerChange& pc) { return pc.Endpoints.has_value(); }},
        {"HomeDERP", [](const PeerChange& pc) { return !pc.DERPRegion.IsZero(); }},
        {"Cap", [](const PeerChange& pc) { return pc.Cap != 0; }},
        {"LastSeen", [](const PeerChange& pc) { return pc.LastSeen.has_value(); }},
        {"Online", [](const PeerChange& pc) { return pc.Online.has_value(); }},
        {"CapMap", [](const PeerChange& pc) { return pc.CapMap.has_value(); }},
    };
    // The fields whose rule is SAME, and the legacy text both sides must have empty.
    static const std::vector<std::string_view> same = {
        "ID", "StableID", "Name", "User", "Sharer", "Machine", "LegacyDERPString", "MachineAuthorized",
        "UnsignedPeerAPIOnly", "Expired", "SelfNodeV4MasqAddrForThisPeer", "SelfNodeV6MasqAddrForThisPeer",
        "IsWireGuardOnly", "IsJailed", "ExitNodeDNSResolvers"};
    std::vector<Take> out;
    for (const std::string& f : getNodeFields()) {
      Take k;
      for (const auto& [name, fn] : carried) {
        if (name == f) k.carried = fn;
      }
      for (std::string_view name : same) k.same = k.same || name == f;
      out.push_back(k);
    }
    return out;
  }();
  return t;
}

struct Metrics {
  clientmetric::Metric* patchified = clientmetric::NewCounter("controlclient_patchified_peer");
  clientmetric::Metric* equal = clientmetric::NewCounter("controlclient_patchified_peer_equal");
};
Metrics& metricsRef() {
  static Metrics m;
  return m;
}

// The labelled counter is published once; the knob is read at each use.
MissFunc missReporter() {
  static const envknob::BoolKnob knob = envknob::RegisterBool("CV_DEBUG_PATCHIFY_PEER_MISS");
  if (!knob()) return nullptr;
  static const std::shared_ptr<metrics::LabelMap> m = [] {
    auto lm = std::make_shared<metrics::LabelMap>("why");
    metrics::Publish("counter_patchify_miss", lm);
    return lm;
  }();
  return [](std::string_view why) { m->Add(why, 1); };
}

const envknob::BoolKnob& debugPatchify() {
  static const envknob::BoolKnob k = envknob::RegisterBool("CV_DEBUG_PATCHIFY_PEER");
  return k;
}

}  // namespace

const std::vector<std::string>& getNodeFields() {
  static const std::vector<std::string> f = [] {
    std::vector<std::string> out;
    ForEachField<Node>([&](const auto& d) { out.emplace_back(d.name); });
    return out;
  }();
  return f;
}

std::vector<std::string> peerChangeDiffRuleNames() {
  std::vector<std::string> out;
  for (const auto& [n, r] : rules()) out.emplace_back(n);
  return out;
}

bool peerChangeDiffField(std::string_view name, const Node& was, const Node& n, std::optional<PeerChange>& pc) {
  return ruleFor(name)(was, n, pc);
}

std::pair<std::optional<PeerChange>, bool> peerChangeDiff(const Node& was, const Node& n, const MissFunc& miss) {
  // The host info is the costly comparison and carries no patch, so it goes last: a miss on any
  // other field spares it. The field reported is still the first miss in field order.
  static const size_t hostinfo = [] {
    const auto& r = orderedRules();
    for (size_t i = 0; i < r.size(); ++i) {
      if (r[i].first == "Hostinfo") return i;
    }
    Fatal("unhandled field: Hostinfo");
  }();
  const auto& rules = orderedRules();
  std::optional<PeerChange> pc;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i == hostinfo) continue;
    if (!rules[i].second(was, n, pc)) {
      if (miss) miss(i > hostinfo && !rules[hostinfo].second(was, n, pc) ? rules[hostinfo].first : rules[i].first);
      return {std::nullopt, false};
    }
  }
  if (!rules[hostinfo].second(was, n, pc)) {
    if (miss) miss(rules[hostinfo].first);
    return {std::nullopt, false};
  }
  if (pc) pc->NodeID = n.ID;
  return {std::move(pc), true};
}

namespace {

template <class F>
void restore(const Node& was, Node& out, const Take& t, const PeerChange& pc, const F& f,
             vellcfg::HostinfoView& decoded) {
  if (t.same || (t.carried && t.carried(pc))) return;
  auto& o = out.*(f.ptr);
  const auto& w = was.*(f.ptr);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(o)>, vellcfg::HostinfoView>) {
    // Decoded from the stored view's text, the change's own view is the stored one in all but
    // its address, and keeping it spares a write to the stored view's cold reference count.
    if (o.SameSource(w)) return;
    decoded = std::move(o);
    o = w;  // the stored view itself, not an equal one
  } else if (!(o == w)) {
    o = w;  // equal by the diff's rules but not in form (a missing list for an empty one), or ignored
  }
}

// patchedFrom in place: out holds n's fields and gets back from was those pc does not carry;
// decoded receives out's own host info when the stored one replaces it.
void restorePatched(const Node& was, Node& out, const PeerChange& pc, vellcfg::HostinfoView& decoded) {
  static constexpr auto fields = Node::hollinFields();
  const std::vector<Take>& take = takes();
  size_t i = 0;
  ApplyFields([&](const auto&... f) { (restore(was, out, take[i++], pc, f, decoded), ...); }, fields);
}

}  // namespace

Node patchedFrom(const Node& was, Node&& n, const PeerChange& pc) {
  Node out = std::move(n);
  vellcfg::HostinfoView decoded;
  restorePatched(was, out, pc, decoded);
  return out;
}

namespace {

// The stored records are cold when a change arrives, and the diff reads nearly all of each; asking
// for the next records' memory while this one is compared overlaps the waits. Three steps, as
// each step needs the memory the one before fetched: the record, then the blocks it points to
// (its host info, lists, texts), then the host info's own.
void prefetchBlock(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t o = 0; o < n; o += 64) __builtin_prefetch(c + o);
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
void prefetchOwned(const T& v, bool hostinfo) {
  if constexpr (std::is_same_v<T, std::string>) {
    __builtin_prefetch(v.data());
  } else if constexpr (IsVector<T>::value) {
    if (!v.empty()) __builtin_prefetch(v.data());
  } else if constexpr (requires { typename T::value_type; v.has_value(); }) {
    if constexpr (IsVector<typename T::value_type>::value) {
      if (v && !v->empty()) __builtin_prefetch(v->data());
    }
  } else if constexpr (std::is_same_v<T, vellcfg::HostinfoView>) {
    if (hostinfo && v.Valid()) prefetchBlock(v.Ptr().get(), sizeof(vellcfg::Hostinfo));
  } else if constexpr (std::is_same_v<T, vellcfg::NodeCapMap>) {
    if (!v.empty()) __builtin_prefetch(&*v.begin());
  }
}

template <class R>
void prefetchFields(const R& r, bool hostinfo = true) {
  ApplyFields([&](const auto&... f) { (prefetchOwned(r.*(f.ptr), hostinfo), ...); }, R::hollinFields());
}

// hostinfo false: the host info is not read (both records' were decoded from the same text).
void prefetchStep(const Node* n, int step, bool hostinfo) {
  if (!n) return;
  switch (step) {
    case 0:
      prefetchBlock(n, sizeof(Node));
      break;
    case 1:
      prefetchFields(*n, hostinfo);
      break;
    default:
      if (hostinfo && n->Hostinfo.Valid()) prefetchFields(*n->Hostinfo.Ptr());
  }
}

}  // namespace

netmap::NodePtr mapSession::storedPeer(vellcfg::NodeID id) {
  ReaderLock l(peersMu);
  auto it = peers.find(id);
  return it != peers.end() ? it->second : nullptr;
}

std::pair<std::optional<PeerChange>, bool> mapSession::patchifyPeer(const Node& n, const MissFunc& miss) {
  netmap::NodePtr was = storedPeer(n.ID);
  if (!was) {
    if (miss) miss("peer_not_found");
    return {std::nullopt, false};
  }
  return peerChangeDiff(*was, n, miss);
}

void mapSession::patchifyPeersChanged(vellcfg::MapResponse& resp, Patched* built) {
  if (resp.PeersChanged.empty()) return;
  const MissFunc miss = missReporter();
  const bool debug = debugPatchify()();
  // One read section for every stored record, not one per change. The pointers into the map
  // stay good without the lock: only this task writes the map. Copying them would write each
  // cold record's reference count before the read-ahead reaches it; a patch copies its own later.
  std::vector<const netmap::NodePtr*> stored(resp.PeersChanged.size());
  {
    ReaderLock l(peersMu);
    auto it = peers.end();
    for (size_t i = 0; i < stored.size(); ++i) {
      auto at = findAfter(peers, it, resp.PeersChanged[i].ID);
      if (at == peers.end()) continue;
      stored[i] = &at->second;
      it = at;
    }
  }
  std::vector<Node> kept;
  resp.PeersChangedPatch.reserve(resp.PeersChangedPatch.size() + stored.size());
  if (built) built->peers.reserve(built->peers.size() + stored.size());
  constexpr size_t kAhead[] = {12, 6, 3};  // records ahead for each prefetch step
  for (size_t i = 0; i < stored.size(); ++i) {
    for (int step = 0; step < 3; ++step) {
      if (size_t j = i + kAhead[step]; j < stored.size()) {
        // From the second step on, the records themselves have arrived.
        const Node* was = stored[j] ? stored[j]->get() : nullptr;
        const bool hostinfo =
            step == 0 || !was || !was->Hostinfo.SameSource(resp.PeersChanged[j].Hostinfo);
        prefetchStep(was, step, hostinfo);
        prefetchStep(&resp.PeersChanged[j], step, hostinfo);
      }
    }
    Node& n = resp.PeersChanged[i];
    if (!stored[i]) {
      if (miss) miss("peer_not_found");
      kept.push_back(std::move(n));
      continue;
    }
    const netmap::NodePtr& was = *stored[i];
    auto [pc, ok] = peerChangeDiff(*was, n, miss);
    if (!ok) {
      kept.push_back(std::move(n));
      continue;
    }
    metricsRef().patchified->Add(1);
    if (debug) {
      auto j = pc ? json::Marshal(*pc) : Result<std::string>(std::string("null"));
      logf("debug: patchifyPeer[ID=%v]: %s", static_cast<int64_t>(n.ID), j.ok() ? *j : j.err().Message());
    }
    if (pc) {
      if (built) {
        // Built where it will live: no second move of the whole record.
        auto node = std::make_shared<Node>(std::move(n));
        vellcfg::HostinfoView decoded;
        restorePatched(*was, *node, *pc, decoded);
        built->peers.push_back({resp.PeersChangedPatch.size(), was, std::move(node), std::move(decoded)});
      }
      resp.PeersChangedPatch.push_back(std::move(*pc));
    } else {
      metricsRef().equal->Add(1);
    }
  }
  if (built) built->spent = std::move(resp.PeersChanged);
  resp.PeersChanged = std::move(kept);
}

}  // namespace hollin::controlclient
