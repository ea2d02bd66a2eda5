// Developer and support routes that look inside a running node and poke it.
#include <algorithm>
#include <limits>
#include <optional>
#include <variant>

#include "base/io/io.h"
#include "base/strconv.h"
#include "feature/feature.h"
#include "ipn/localapi/internal.h"
#include "types/logger/logger.h"

namespace hollin::localapi::detail {
namespace {

std::string readBody(http::Request& r, Error* err) {
  if (!r.Body) return {};
  auto b = io::ReadAll(*r.Body);
  if (!b) {
    *err = b.err();
    return {};
  }
  return *b;
}

// Actions that end in "done" or their error.
bool isPlainAction(std::string_view a) {
  static constexpr std::string_view kPlain[] = {
      "rebind",           "restun",           "pick-new-derp",       "break-derp-conns",
      "rotate-disco-key", "force-netmap-update", "derp-set-homeless", "derp-unset-homeless",
  };
  for (auto p : kPlain) {
    if (p == a) return true;
  }
  return false;
}

// What an action produced: nothing, or a JSON value with or without a content type.
struct jsonOut {
  std::string body;
  bool contentType = true;
};

template <class T>
Result<jsonOut> encoded(const T& v, bool contentType = true) {
  auto b = json::MarshalWith(v, lineOptions());
  if (!b) return b.err();
  return jsonOut{*b, contentType};
}

// The network map in JSON: public parts only, as the map holds no private key.
struct netMapJSON {
  std::optional<vellcfg::Node> SelfNode;
  key::NodePublic NodeKey;
  key::MachinePublic MachineKey;
  std::vector<vellcfg::Node> Peers;
  vellcfg::DNSConfig DNS;
  std::vector<filtertype::Match> PacketFilter;
  std::vector<vellcfg::FilterRule> PacketFilterRules;
  bool CollectServices = false;
  std::optional<vellcfg::DERPMap> DERPMap;
  std::string Domain;
  std::vector<vellcfg::UserProfile> UserProfiles;
  HOLLIN_RECORD(netMapJSON, "netmap.NetworkMap", HOLLIN_FIELD(SelfNode), HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(MachineKey), HOLLIN_FIELD(Peers), HOLLIN_FIELD(DNS), HOLLIN_FIELD(PacketFilter),
                HOLLIN_FIELD(PacketFilterRules), HOLLIN_FIELD(CollectServices), HOLLIN_FIELD(DERPMap),
                HOLLIN_FIELD(Domain), HOLLIN_FIELD(UserProfiles))
};

netMapJSON toJSON(const netmap::NetworkMap& nm) {
  netMapJSON j;
  if (nm.SelfNode) j.SelfNode = *nm.SelfNode;
  j.NodeKey = nm.NodeKey;
  j.MachineKey = nm.MachineKey;
  for (const auto& p : nm.Peers) {
    if (p) j.Peers.push_back(*p);
  }
  j.DNS = nm.DNS;
  j.PacketFilter = nm.PacketFilter;
  j.PacketFilterRules = nm.PacketFilterRules;
  j.CollectServices = nm.CollectServices;
  if (nm.DERPMap) j.DERPMap = *nm.DERPMap;
  j.Domain = nm.Domain;
  for (const auto& [id, u] : nm.UserProfiles) {
    if (u) j.UserProfiles.push_back(*u);
  }
  return j;
}

Result<std::optional<jsonOut>> runAction(Handler& h, http::Request& r, std::string_view action) {
  Backend& b = *h.LocalBackend();
  using R = Result<std::optional<jsonOut>>;
  auto fromJSON = [](Result<jsonOut> j) -> R {
    if (!j) return j.err();
    return std::optional<jsonOut>(std::move(*j));
  };
  if (action.empty()) return NewError("missing parameter 'action'");
  if (isPlainAction(action)) {
    if (Error err = b.DebugAction(r.Context(), action)) return err;
    return std::optional<jsonOut>();
  }
  if (action == "clear-netmap-cache") {
    // Reported like every other action's failure.
    if (Error err = b.DebugAction(r.Context(), action)) return err;
    return std::optional<jsonOut>();
  }
  if (action == "notify") {
    Error rerr;
    std::string body = readBody(r, &rerr);
    if (rerr) return rerr;
    ipn::Notify n;
    if (Error err = json::Unmarshal(body, n)) return err;
    b.SendNotify(n);
    return std::optional<jsonOut>();
  }
  if (action == "force-prefer-derp") {
    Error rerr;
    std::string body = readBody(r, &rerr);
    if (rerr) return rerr;
    int region = 0;
    if (Error err = json::Unmarshal(body, region)) return err;
    b.DebugForcePreferDERP(region);
    return std::optional<jsonOut>();
  }
  if (action == "statedir") return fromJSON(encoded(b.CorvaneVarRoot()));
  if (action == "current-netmap") {
    auto nm = b.NetMapWithPeers();
    if (!nm) return NewError("no netmap");
    return fromJSON(encoded(toJSON(*nm)));
  }
  if (action == "break-tcp-conns") {
    if (!breakTCPConnsHook) return NewError("TCP connection breaking not available on this platform");
    if (Error err = breakTCPConnsHook()) return err;
    return std::optional<jsonOut>();
  }
  if (action == "peer-disco-keys") return fromJSON(encoded(b.DebugPeerDiscoKeys()));
  if (action == "peer-relay-servers") {
    std::vector<std::string> out;
    for (const auto& ap : b.DebugPeerRelayServers()) out.push_back(ap.String());
    return fromJSON(encoded(out, false));
  }
  return NewError(Sprintf("unknown action %q", action));
}

}  // namespace

void serveDebug(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "debug access denied", 403);
  if (r.Method != "POST") return replyError(w, "POST required", 405);
  std::string action = r.Header.Get("Debug-Action") == "notify" ? "notify" : r.FormValue("action");
  auto res = runAction(h, r, action);
  if (!res) return replyError(w, res.err().Message(), 400);
  if (!*res) {
    w.Header().Set("Content-Type", "text/plain");
    (void)net::WriteString(w, "done\n");
    return;
  }
  if ((*res)->contentType) w.Header().Set("Content-Type", "application/json");
  (void)net::WriteString(w, (*res)->body);
}

void serveDebugRotateDiscoKey(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "debug access denied", 403);
  if (r.Method != "POST") return replyError(w, "POST required", 405);
  if (Error err = h.LocalBackend()->DebugAction(r.Context(), "rotate-disco-key")) {
    return replyError(w, err.Message(), 500);
  }
  w.Header().Set("Content-Type", "text/plain");
  (void)net::WriteString(w, "done\n");
}

void serveComponentDebugLogging(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "debug access denied", 403);
  std::string component = r.FormValue("component");
  int64_t secs = 0;
  if (auto v = ParseInt(r.FormValue("secs"), 10, 64)) secs = *v;
  // Saturate rather than overflow: a huge count means "for as long as can be said".
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  secs = std::clamp<int64_t>(secs, -kMaxSecs, kMaxSecs);
  Time until = h.clock().Now().Add(std::chrono::seconds(secs));
  Error err = h.LocalBackend()->SetComponentDebugLogging(component, until);
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, resJSON{err ? err.Message() : ""}, false);
}

namespace {
struct logRequest {
  std::vector<std::string> Lines;
  std::string Prefix;
  HOLLIN_RECORD(logRequest, "localapi.logRequest", HOLLIN_FIELD(Lines), HOLLIN_FIELD(Prefix))
};

template <class F>
struct onExit {
  F fn;
  ~onExit() { fn(); }
};
template <class F>
onExit(F) -> onExit<F>;
}  // namespace

void serveDebugLog(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "debug-log access denied", 403);
  if (r.Method != "POST") return replyError(w, "only POST allowed", 405);
  Backend& b = *h.LocalBackend();
  onExit flush{[&b] { (void)b.TryFlushLogs(); }};
  Error rerr;
  std::string body = readBody(r, &rerr);
  logRequest req;
  if (rerr || json::Unmarshal(body, req)) return replyError(w, "invalid JSON body", 400);
  std::string prefix = req.Prefix.empty() ? "debug-log" : req.Prefix;
  Logf logf = logger::SlowLoggerWithClock(r.Context(), WithPrefix(h.logf(), prefix + ": "),
                                          std::chrono::milliseconds(20), 60, h.clock());
  for (const auto& line : req.Lines) logf("%s", line);
  w.WriteHeader(204);
}

void serveDevSetStateStore(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "debug access denied", 403);
  if (!h.Actor || !h.Actor->IsLocalAdmin(h.LocalBackend()->OperatorUserID())) {
    return replyError(w, "dev-set-state-store access denied; must be a local admin", 401);
  }
  if (r.Method != "POST") return replyError(w, "POST required", 405);
  if (Error err = h.LocalBackend()->SetDevStateStore(r.FormValue("key"), r.FormValue("value"))) {
    return replyError(w, err.Message(), 500);
  }
  w.Header().Set("Content-Type", "text/plain");
  (void)net::WriteString(w, "done\n");
}

void serveDebugPacketFilterRules(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitWrite) return replyError(w, "debug access denied", 403);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return replyError(w, "no netmap", 404);
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, nm->PacketFilterRules, true);
}

void serveDebugPacketFilterMatches(Handler& h, http::ResponseWriter& w, http::Request&) {
  if (!h.PermitWrite) return replyError(w, "debug access denied", 403);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return replyError(w, "no netmap", 404);
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, nm->PacketFilter, true);
}

void serveDebugOptionalFeatures(Handler&, http::ResponseWriter& w, http::Request&) {
  apitype::OptionalFeatures of;
  of.Features = feature::Registered();
  of.Disabled = feature::EnvDisabled();
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, of, false);
}

void registerDebug() {
  Register("component-debug-logging", serveComponentDebugLogging);
  Register("debug", serveDebug);
  Register("debug-rotate-disco-key", serveDebugRotateDiscoKey);
  Register("dev-set-state-store", serveDevSetStateStore);
  Register("debug-bus-events", serveNotBuilt);
  Register("debug-bus-graph", serveNotBuilt);
  Register("debug-bus-queues", serveNotBuilt);
  Register("debug-derp-region", serveNotBuilt);
  Register("debug-dial-types", serveNotBuilt);
  Register("debug-log", serveDebugLog);
  Register("debug-packet-filter-matches", serveDebugPacketFilterMatches);
  Register("debug-packet-filter-rules", serveDebugPacketFilterRules);
  Register("debug-peer-endpoint-changes", serveNotBuilt);
  Register("debug-optional-features", serveDebugOptionalFeatures);
}

}  // namespace hollin::localapi::detail
