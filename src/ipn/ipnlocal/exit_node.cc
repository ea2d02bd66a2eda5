// Exit-node selection and suggestion: the automatic exit node follows the latest suggestion, an
// exit node given by address becomes a node ID once a peer owns it, and the switch remembers the
// previous choice.
#include "ipn/ipnlocal/exit_node.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/cvaddr/cvaddr.h"
#include "net/netcheck/report.h"
#include "net/traffic/traffic.h"

namespace hollin::ipnlocal {

namespace {

constexpr std::string_view kAutoPrefix = "auto:";

std::string firstLabel(std::string_view name) {
  return std::string(name.substr(0, name.find('.')));
}

apitype::ExitNodeSuggestionResponse responseFor(const vellcfg::NodeView& n) {
  apitype::ExitNodeSuggestionResponse r;
  r.ID = n.StableID();
  r.Name = n.Name();
  if (n.Hostinfo().Valid()) r.Location = n.Hostinfo().Location();
  return r;
}

const vellcfg::Location* locationOf(const vellcfg::NodeView& n) {
  const auto& hi = n.Hostinfo();
  if (!hi.Valid() || !hi.Deref().Location) return nullptr;
  return &*hi.Deref().Location;
}

// The candidates with the highest non-negative priority.
std::vector<vellcfg::NodeView> pickWeighted(const std::vector<vellcfg::NodeView>& in) {
  std::vector<vellcfg::NodeView> out;
  int64_t maxP = 0;
  for (const auto& n : in) {
    const auto* loc = locationOf(n);
    if (!loc || loc->Priority < maxP) continue;
    if (loc->Priority > maxP) {
      maxP = loc->Priority;
      out.clear();
    }
    out.push_back(n);
  }
  return out;
}

// The previous suggestion while it is among nodes, else one at random.
std::optional<vellcfg::NodeView> randomNode(const std::vector<vellcfg::NodeView>& nodes,
                                            const vellcfg::StableNodeID& prev, const RandIntN& rnd) {
  if (nodes.empty()) return std::nullopt;
  if (!prev.empty()) {
    for (const auto& n : nodes) {
      if (n.StableID() == prev) return n;
    }
  }
  return nodes[rnd(nodes.size())];
}

// The region of lowest known, non-zero latency; 0 when there is none.
int minLatencyDERPRegion(const std::vector<int>& regions,
                         const std::optional<std::map<int, Duration>>& lat) {
  if (regions.empty() || !lat) return 0;
  auto known = [&](int r) -> const Duration* {
    auto it = lat->find(r);
    return it == lat->end() ? nullptr : &it->second;
  };
  int best = regions[0];
  for (int r : regions) {
    const Duration *a = known(r), *b = known(best);
    bool less = false;
    if (a && !b) less = true;
    else if (a && b) less = *a < *b || (*a == *b && r < best);
    else if (!a && !b) less = r < best;
    if (less) best = r;
  }
  const Duration* d = known(best);
  return d && *d > Duration(0) ? best : 0;
}

}  // namespace

size_t processRandIntN(size_t n) {
  static Mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  MutexLock l(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

Error ErrNoPreferredDERP() {
  static const Error& err = *new Error(NewError("no preferred DERP, try again later"));
  return err;
}

double longLatDistance(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kEarthRadius = 6371000;
  constexpr double kRad = M_PI / 180;
  double p1 = lat1 * kRad, p2 = lat2 * kRad;
  double dp = (lat2 - lat1) * kRad, dl = (lon2 - lon1) * kRad;
  double a = std::sin(dp / 2) * std::sin(dp / 2) +
             std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return kEarthRadius * 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

Result<apitype::ExitNodeSuggestionResponse> suggestExitNodeUsingDERP(
    const netmap::NetworkMap* nm, const std::vector<vellcfg::NodeView>& candidates,
    const derpSuggestInputs& in) {
  if (in.preferredDERP == 0 || !nm || !nm->DERPMap) return ErrNoPreferredDERP();
  if (candidates.empty()) return apitype::ExitNodeSuggestionResponse{};
  if (candidates.size() == 1) return responseFor(candidates[0]);
  const auto& regions = nm->DERPMap->Regions;
  if (!regions) return ErrNoPreferredDERP();
  auto pit = regions->find(vellcfg::DERPRegionID(in.preferredDERP));
  if (pit == regions->end() || !pit->second) return ErrNoPreferredDERP();
  const vellcfg::DERPRegion& pref = *pit->second;

  std::map<int, std::vector<vellcfg::NodeView>> byRegion;
  std::vector<std::pair<double, vellcfg::NodeView>> distances;
  double minDist = std::numeric_limits<double>::infinity();
  for (const auto& c : candidates) {
    int home = int(c.HomeDERP().Int());
    if (home != 0) {
      byRegion[home].push_back(c);
      continue;
    }
    if (!byRegion.empty()) continue;
    if (const auto* loc = locationOf(c)) {
      double d = longLatDistance(pref.Latitude, pref.Longitude, loc->Latitude, loc->Longitude);
      distances.emplace_back(d, c);
      minDist = std::min(minDist, d);
    }
  }

  std::optional<vellcfg::NodeView> chosen;
  if (!byRegion.empty()) {
    std::vector<int> rs;
    for (const auto& [r, _] : byRegion) rs.push_back(r);
    int r = minLatencyDERPRegion(rs, in.latencies);
    if (r == 0) r = rs[in.rnd(rs.size())];
    auto it = byRegion.find(r);
    if (it == byRegion.end()) return Errorf("no candidates in expected region: this is a bug");
    chosen = randomNode(it->second, in.prev, in.rnd);
  } else {
    std::vector<vellcfg::NodeView> pool;
    for (const auto& [d, n] : distances) {
      if (d <= minDist + 100000) pool.push_back(n);
    }
    pool = pickWeighted(pool);
    if (pool.empty()) pool = candidates;
    chosen = randomNode(pool, in.prev, in.rnd);
    if (!chosen) return Errorf("chosen candidate invalid: this is a bug");
  }
  return responseFor(*chosen);
}

Result<apitype::ExitNodeSuggestionResponse> suggestExitNodeUsingTrafficSteering(
    const netmap::NetworkMap* nm, std::vector<vellcfg::NodeView> candidates, const Logf& logf) {
  if (!nm || !nm->SelfNode) return Errorf("no network map, try again later");
  if (!nm->HasCap("traffic-steering")) {
    logf("[unexpected] missing traffic-steering capability");
    return Errorf("missing traffic-steering capability");
  }
  traffic::Scores scores = traffic::ScoresFor(nm->SelfNode->ID, candidates);
  if (candidates.size() > 1) scores.SortNodes(candidates);
  std::string desc;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i == 10) {
      desc += Sprintf("... +%d", int(candidates.size() - 10));
      break;
    }
    if (i > 0) desc += ", ";
    desc += Sprintf("%d:%s", scores.Score(candidates[i]), firstLabel(candidates[i].Name()));
  }
  logf("netmap: traffic steering: exit node scores: %v", desc);
  if (candidates.empty()) return apitype::ExitNodeSuggestionResponse{};
  return responseFor(candidates[0]);
}

Result<AllowedExitNodes> fillAllowedSuggestions(const policyclient::Client* polc) {
  constexpr std::string_view key = "AllowedSuggestedExitNodes";
  if (!polc) return AllowedExitNodes();
  auto has = polc->HasAnyOf({key});
  if (!has.ok()) return Errorf("fillAllowedSuggestions: unable to look up %q policy: %w", key, has.err());
  if (!*has) return AllowedExitNodes();
  auto list = polc->GetStringArray(key, {});
  if (!list.ok()) {
    return Errorf("fillAllowedSuggestions: unable to look up %q policy: %w", key, list.err());
  }
  std::set<vellcfg::StableNodeID> s;
  for (const auto& id : *list) s.insert(vellcfg::StableNodeID(id));
  return AllowedExitNodes(std::move(s));
}

bool isAllowedAutoExitNodeID(const policyclient::Client* polc, const vellcfg::StableNodeID& id) {
  if (id.empty()) return false;
  auto allowed = fillAllowedSuggestions(polc);
  if (!allowed.ok() || !*allowed) return true;
  return (*allowed)->count(id) > 0;
}

// ---- the backend ----

Result<apitype::ExitNodeSuggestionResponse> localBackendImpl::SuggestExitNode() {
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  return suggestExitNodeLocked();
}

Result<apitype::ExitNodeSuggestionResponse> localBackendImpl::suggestExitNodeLocked() {
  derpSuggestInputs in;
  if (auto ms = nb_.magicSock) {
    if (auto rep = ms->GetLastNetcheckReport()) in.preferredDERP = rep->PreferredDERP;
    in.latencies = ms->GetDERPRegionLatency();
  }
  in.prev = lastSuggestedExitNode;
  in.rnd = exitNodeRand ? exitNodeRand : RandIntN(processRandIntN);
  AllowedExitNodes allowed = getAllowedSuggestions();

  std::shared_ptr<nodeBackend> cn = currentNode();
  std::shared_ptr<const netmap::NetworkMap> nm = cn->NetMap();
  auto candidates = cn->AppendMatchingPeers({}, [&](const vellcfg::NodeView& p) {
    if (!p.Valid() || !cn->PeerIsReachable(nullptr, p)) return false;
    if (allowed && !allowed->count(p.StableID())) return false;
    if (!p.HasCap("suggest-exit-node")) return false;
    auto ips = p.AllowedIPs();
    std::vector<netip::Prefix> v(ips.begin(), ips.end());
    return cvaddr::ContainsExitRoutes(v);
  });
  Result<apitype::ExitNodeSuggestionResponse> r =
      cn->SelfHasCapOr("traffic-steering", false)
          ? suggestExitNodeUsingTrafficSteering(nm.get(), std::move(candidates), logf)
          : suggestExitNodeUsingDERP(nm.get(), candidates, in);
  if (!r.ok()) {
    logf("netmap: suggested exit node: %v", r.err());
    return r;
  }
  if (r->ID != lastSuggestedExitNode) {
    logf("netmap: suggested exit node: %s (%s)", firstLabel(r->Name), r->ID);
    ipn::Notify n;
    n.SuggestedExitNode = r->ID;
    sendLocked(std::move(n));
  }
  lastSuggestedExitNode = r->ID;
  return r;
}

AllowedExitNodes localBackendImpl::getAllowedSuggestions() {
  MutexLock l(allowedSuggestedExitNodesMu);
  return allowedSuggestedExitNodes;
}

void localBackendImpl::refreshAllowedSuggestions() {
  auto r = fillAllowedSuggestions(polc);
  MutexLock l(allowedSuggestedExitNodesMu);
  if (!r.ok()) {
    allowedSuggestedExitNodes.reset();
    logf("error refreshing allowed suggestions: %v", r.err());
    return;
  }
  allowedSuggestedExitNodes = std::move(*r);
}

bool localBackendImpl::resolveAutoExitNodeLocked(ipn::Prefs& p) {
  if (p.AutoExitNode.empty()) return false;
  auto r = suggestExitNodeLocked();
  if (!r.ok() && !Is(r.err(), ErrNoPreferredDERP())) {
    logf("failed to select auto exit node: %v", r.err());
  }
  vellcfg::StableNodeID next;
  if (!lastSuggestedExitNode.empty()) {
    next = lastSuggestedExitNode;
  } else if (isAllowedAutoExitNodeID(polc, p.ExitNodeID)) {
    next = p.ExitNodeID;
  } else {
    next = vellcfg::StableNodeID(kAutoAnyExitNodeID);
  }
  bool changed = false;
  if (p.ExitNodeID != next) {
    p.ExitNodeID = next;
    changed = true;
  }
  if (p.ExitNodeIP.IsValid()) {
    p.ExitNodeIP = netip::Addr();
    changed = true;
  }
  return changed;
}

bool localBackendImpl::resolveExitNodeIPLocked(ipn::Prefs& p) {
  if (!p.ExitNodeIP.IsValid()) return false;
  bool changed = false;
  if (!p.ExitNodeID.empty()) {
    p.ExitNodeID = {};
    changed = true;
  }
  std::shared_ptr<nodeBackend> cn = currentNode();
  auto [id, ok] = cn->NodeByAddr(p.ExitNodeIP);
  if (!ok) return changed;
  auto [node, found] = cn->NodeByID(id);
  if (!found || !node.Valid()) return changed;
  p.ExitNodeID = node.StableID();
  p.ExitNodeIP = netip::Addr();
  return true;
}

bool localBackendImpl::resolveExitNodeInPrefsLocked(ipn::Prefs& p) {
  bool a = resolveAutoExitNodeLocked(p);
  bool b = resolveExitNodeIPLocked(p);
  return a || b;
}

bool localBackendImpl::reconcilePrefsLocked(ipn::Prefs& p) {
  bool policy = applySysPolicyLocked(p);
  bool exit = resolveExitNodeInPrefsLocked(p);
  if (!policy && !exit) return false;
  logf("prefs reconciled: %v", p.pretty(osName.empty() ? "linux" : osName));
  return true;
}

bool localBackendImpl::resolveExitNodeLocked() {
  ipn::PrefsView cur = pm->CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur.AsStruct() : ipn::NewPrefs();
  if (!resolveExitNodeInPrefsLocked(p)) return false;
  auto view = ipn::View(std::make_shared<const ipn::Prefs>(p));
  ipn::NetworkProfile np = currentNode()->NetworkProfile();
  if (np == ipn::NetworkProfile{}) np = pm->CurrentProfile().NetworkProfile();
  if (Error err = pm->SetPrefs(view, np)) logf("failed to save exit node changes: %v", err);
  if (p.ExitNodeID != kAutoAnyExitNodeID && hostinfo && hostinfo->ExitNodeID != p.ExitNodeID) {
    auto hi = std::make_shared<vellcfg::Hostinfo>(*hostinfo);
    hi->ExitNodeID = p.ExitNodeID;
    hostinfo = std::move(hi);
    taskTracker_.Spawn("doSetHostinfoFilterServices", [wb = weak_from_this()] {
      if (auto b = wb.lock()) b->doSetHostinfoFilterServices();
    });
  }
  ipn::Notify n;
  stripKeysFromPrefs(p);
  n.Prefs = std::make_shared<const ipn::Prefs>(std::move(p));
  sendLocked(std::move(n));
  return true;
}

void localBackendImpl::RefreshExitNode() {
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  refreshExitNodeLocked();
}

void localBackendImpl::refreshExitNodeLocked() {
  if (resolveExitNodeLocked()) authReconfigLocked();
}

void localBackendImpl::setNetInfo(const vellcfg::NetInfo& ni) {
  std::shared_ptr<controlclient::Client> c;
  bool refresh = false;
  {
    MutexLock l(mu);
    c = cc;
    if (nb_.magicSock && nb_.magicSock->DERPs() > 0) refresh = std::exchange(refreshAutoExitNode, false);
  }
  if (!c) return;
  c->SetNetInfo(&ni);
  if (refresh) RefreshExitNode();
}

Result<ipn::PrefsView> localBackendImpl::SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool v) {
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  ipn::PrefsView pv = pm->CurrentPrefs();
  ipn::Prefs p = pv.Valid() ? *pv.AsStruct() : ipn::NewPrefs();
  if (v == !p.ExitNodeID.empty()) return pv;
  ipn::MaskedPrefs mp;
  if (v) {
    const std::string& prior = p.InternalExitNodePrior.String();
    if (prior.empty()) {
      if (!p.ExitNodeIP.IsValid()) {
        return Errorf("no exit node IP to enable & prior exit node IP was never resolved an a node");
      }
      return Errorf("no prior exit node to enable");
    }
    mp.ExitNodeIDSet = true;
    mp.Prefs.ExitNodeID = p.InternalExitNodePrior;
    if (auto [expr, isAuto] = ipn::ParseAutoExitNodeString(prior); isAuto) {
      mp.AutoExitNodeSet = true;
      mp.Prefs.AutoExitNode = expr;
      mp.Prefs.ExitNodeID = vellcfg::StableNodeID(kAutoAnyExitNodeID);
    }
  } else {
    mp.ExitNodeIDSet = true;
    mp.AutoExitNodeSet = true;
    mp.InternalExitNodePriorSet = true;
    mp.Prefs.InternalExitNodePrior =
        p.AutoExitNode.empty() ? p.ExitNodeID
                               : vellcfg::StableNodeID(std::string(kAutoPrefix) + p.AutoExitNode);
  }
  return editPrefsLocked(actor, mp);
}

}  // namespace hollin::ipnlocal
