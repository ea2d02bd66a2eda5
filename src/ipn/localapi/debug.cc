// Developer and support routes that look inside a running node and poke it.
#include <algorithm>
#include <map>
#include <limits>
#include <optional>
#include <variant>

#include "base/chan.h"
#include "base/io/io.h"
#include "base/select.h"
#include "base/strconv.h"
#include "base/task.h"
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
  if (action == "control-knobs") return fromJSON(encoded(b.ControlKnobs()));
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
    // Sorted IPv4 first, then by value and zone; an empty set is [], not null.
    std::vector<netip::Addr> servers = b.DebugPeerRelayServers();
    std::sort(servers.begin(), servers.end());
    std::optional<std::vector<std::string>> out(std::in_place);
    for (const auto& a : servers) out->push_back(a.String());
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

namespace {
// Unlike resJSON, the empty error is written too.
struct componentLoggingReply {
  std::string Error;
  HOLLIN_RECORD(componentLoggingReply, "localapi.componentLoggingReply", HOLLIN_FIELD(Error))
};
}  // namespace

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
  writeJSON(w, componentLoggingReply{err ? err.Message() : ""}, false);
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

namespace {
struct dialResult {
  std::string name;
  net::ConnPtr conn;
  Error err;
};
}  // namespace

void serveDebugDialTypes(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "debug-dial-types access denied", 403);
  if (r.Method != "POST") return replyError(w, "only POST allowed", 405);
  const std::string joined = r.FormValue("ip") + ":" + r.FormValue("port");
  auto ap = netip::ParseAddrPort(joined);
  if (!ap) {
    w.WriteHeader(400);
    (void)net::WriteString(w, Sprintf("invalid address %q: %v", joined, ap.err()));
    return;
  }
  const std::string network = r.FormValue("network");
  const std::string address = ap->String();
  CancelContext cc = WithTimeout(r.Context(), std::chrono::seconds(5), &h.clock());
  const Context ctx = cc.ctx;
  BackendPtr keep = h.LocalBackend();
  net::Dialer peer;
  peer.Control = keep->PeerDialControlFunc();
  using dialFn = std::function<Result<net::ConnPtr>()>;
  const std::pair<std::string, dialFn> dials[] = {
      {"SystemDial", [keep, ctx, network, address] { return keep->SystemDial(ctx, network, address); }},
      {"UserDial", [keep, ctx, network, address] { return keep->UserDial(ctx, network, address); }},
      {"PeerDial", [peer, ctx, network, address] { return peer.DialContext(ctx, network, address); }},
      {"BareDial", [ctx, network, address] { return net::Dialer{}.DialContext(ctx, network, address); }},
  };
  Chan<dialResult> results(std::size(dials));
  WaitGroup wg;
  for (const auto& [name, fn] : dials) {
    Error goErr = wg.TryGo("localapi.dialTypes", [name = name, fn = fn, results] {
      auto c = fn();
      (void)results.TrySend(dialResult{name, c ? *c : nullptr, c ? Error() : c.err()});
    });
    if (goErr) (void)results.TrySend(dialResult{name, nullptr, goErr});
  }
  wg.Wait();
  std::string out;
  while (auto res = results.TryRecv()) {
    out += Sprintf("[%s] connected=%v err=%v\n", res->name, res->conn != nullptr, res->err);
    if (res->conn) (void)res->conn->Close();
  }
  cc.cancel();
  (void)net::WriteString(w, out);
}

void serveDebugPeerEndpointChanges(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "status access denied", 403);
  const std::string ipText = r.FormValue("ip");
  if (ipText.empty()) return replyError(w, "missing 'ip' parameter", 400);
  auto ip = netip::ParseAddr(ipText);
  if (!ip) return replyError(w, "invalid IP", 400);
  w.Header().Set("Content-Type", "application/json");
  auto changes = h.LocalBackend()->GetPeerEndpointChanges(r.Context(), *ip);
  if (!changes) return replyError(w, changes.err().Message(), 500);
  writeJSON(w, *changes, true);
}

namespace {

// Room between the bus monitor and a slow HTTP reader; events that find it full are dropped.
constexpr size_t kBusStreamQueue = 1024;

struct countedEvent {
  int64_t count = 0;
  eventbus::RoutedEvent ev;
};

struct marshalError {
  std::string Error;
  HOLLIN_RECORD(marshalError, "localapi.marshalError", HOLLIN_FIELD(Error))
};

std::string encodeBusEvent(const countedEvent& ce) {
  eventbus::DebugEvent d;
  d.Count = ce.count;
  d.Type = ce.ev.Event.Type.String();
  d.From = ce.ev.From.Name();
  for (const auto& c : ce.ev.To) d.To.push_back(c.Name());
  std::string raw;
  Error encErr = ce.ev.Event.AppendJSON(raw);
  if (!encErr) {
    d.Event = json::RawMessage(raw);
    if (auto out = json::Marshal(d)) return *out;
  }
  const std::string failure = "failed to marshal JSON for " + d.Type;
  if (auto rec = json::Marshal(marshalError{failure})) {
    d.Event = json::RawMessage(*rec);
    if (auto out = json::Marshal(d)) return *out;
  }
  return Sprintf("{\"Count\": %d, \"Event\":\"[ERROR] failed to marshal JSON for %s\\n\"}", ce.count, d.Type);
}

// A type's name without its package; unnamed types (pointers and the like) share the empty name.
std::string bareName(std::string_view full) {
  if (full.empty() || full[0] == '*' || full[0] == '[' || full[0] == '(') return {};
  size_t dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

struct clientQueue {
  std::string name;
  int64_t subscribeDepth = 0;
  std::vector<std::string> subscribeTypes;
  std::vector<std::string> publishTypes;
  HOLLIN_RECORD(clientQueue, "localapi.clientQueue", HOLLIN_FIELD(name), HOLLIN_FIELD(subscribeDepth),
                HOLLIN_FIELD(subscribeTypes, json::OmitEmpty), HOLLIN_FIELD(publishTypes, json::OmitEmpty))
};

struct busQueues {
  int64_t PublishQueueDepth = 0;
  std::vector<clientQueue> Clients;
  HOLLIN_RECORD(busQueues, "localapi.busQueues", HOLLIN_FIELD(PublishQueueDepth), HOLLIN_FIELD(Clients))
};

std::vector<std::string> typeNames(const std::vector<eventbus::EventType>& ts) {
  std::vector<std::string> out;
  out.reserve(ts.size());
  for (const auto& t : ts) out.push_back(t.String());
  return out;
}

}  // namespace

void serveDebugBusEvents(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "event bus access denied", 403);
  if (r.Method != "GET") return replyError(w, "GET required", 405);
  const eventbus::Bus& bus = h.EventBus();
  if (!bus) {
    w.WriteHeader(204);
    return;
  }
  eventbus::Subscriber<eventbus::RoutedEvent> mon = eventbus::Debugger(bus).WatchBus();
  // The router fills the monitor synchronously, so it is drained here by a task that never waits
  // on the HTTP reader: a full queue drops the event, but its number is still used up.
  Chan<countedEvent> queue(kBusStreamQueue);
  Signal stop;
  WaitGroup mover;
  Error goErr = mover.TryGo("localapi.busEvents", [mon, queue, stop] {
    int64_t count = 0;
    for (bool more = true; more;) {
      Select({
          OnRecv(mon.Events(),
                 [&](std::optional<eventbus::RoutedEvent> ev) {
                   if (!ev) {
                     more = false;
                     return;
                   }
                   (void)queue.TrySend(countedEvent{count++, std::move(*ev)});
                 }),
          OnSignal(mon.Done(), [&] { more = false; }),
          OnSignal(stop, [&] { more = false; }),
      });
    }
    queue.Close();
  });
  if (goErr) {
    mon.Close();
    return replyError(w, goErr.Message(), 500);
  }
  struct cleanup {
    eventbus::Subscriber<eventbus::RoutedEvent>& mon;
    Signal& stop;
    WaitGroup& mover;
    ~cleanup() {
      mon.Close();
      stop.Close();
      mover.Wait();
    }
  } done{mon, stop, mover};

  (void)net::WriteString(w, "{\"Event\":\"[event listener connected]\\n\"}\n");
  if (w.Flush()) return;
  const Context& ctx = r.Context();
  for (;;) {
    std::optional<countedEvent> ce;
    bool closed = false, ended = false;
    Select({
        OnDone(ctx, [&] { ended = true; }),
        OnRecv(queue,
               [&](std::optional<countedEvent> v) {
                 if (!v) closed = true;
                 ce = std::move(v);
               }),
    });
    if (ended) {
      (void)net::WriteString(w, "{\"Event\":\"[event listener closed]\\n\"}");
      return;
    }
    if (closed) return;
    if (net::WriteString(w, encodeBusEvent(*ce)) || w.Flush()) return;
  }
}

void serveEventBusGraph(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "GET required", 405);
  const eventbus::Bus& bus = h.EventBus();
  if (!bus) return replyError(w, "event bus not running", 412);
  eventbus::Debugger dbg(bus);
  std::map<std::string, eventbus::DebugTopic> topics;
  auto topic = [&topics](const eventbus::EventType& t) -> eventbus::DebugTopic& {
    std::string name = bareName(t.Name());
    auto& tp = topics[name];
    tp.Name = name;
    return tp;
  };
  for (const auto& c : dbg.Clients()) {
    for (const auto& t : dbg.PublishTypes(c)) topic(t).Publisher = c.Name();
    for (const auto& t : dbg.SubscribeTypes(c)) topic(t).Subscribers.push_back(c.Name());
  }
  eventbus::DebugTopics out;
  for (auto& [name, tp] : topics) out.Topics.push_back(std::move(tp));
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, out, false);
}

void serveDebugBusQueues(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "GET required", 405);
  const eventbus::Bus& bus = h.EventBus();
  if (!bus) return replyError(w, "event bus not running", 412);
  eventbus::Debugger dbg(bus);
  busQueues out;
  out.PublishQueueDepth = static_cast<int64_t>(dbg.PublishQueue().size());
  for (const auto& c : dbg.Clients()) {
    clientQueue q;
    q.name = c.Name();
    q.subscribeDepth = static_cast<int64_t>(dbg.SubscribeQueue(c).size());
    q.subscribeTypes = typeNames(dbg.SubscribeTypes(c));
    q.publishTypes = typeNames(dbg.PublishTypes(c));
    out.Clients.push_back(std::move(q));
  }
  std::stable_sort(out.Clients.begin(), out.Clients.end(), [](const clientQueue& a, const clientQueue& b) {
    if (a.subscribeDepth != b.subscribeDepth) return a.subscribeDepth > b.subscribeDepth;
    return a.name < b.name;
  });
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, out, false);
}

void registerDebug() {
  Register("component-debug-logging", serveComponentDebugLogging);
  Register("debug", serveDebug);
  Register("debug-rotate-disco-key", serveDebugRotateDiscoKey);
  Register("dev-set-state-store", serveDevSetStateStore);
  Register("debug-bus-events", serveDebugBusEvents);
  Register("debug-bus-graph", serveEventBusGraph);
  Register("debug-bus-queues", serveDebugBusQueues);
  Register("debug-derp-region", serveDebugDERPRegion);
  Register("debug-dial-types", serveDebugDialTypes);
  Register("debug-log", serveDebugLog);
  Register("debug-packet-filter-matches", serveDebugPacketFilterMatches);
  Register("debug-packet-filter-rules", serveDebugPacketFilterRules);
  Register("debug-peer-endpoint-changes", serveDebugPeerEndpointChanges);
  Register("debug-optional-features", serveDebugOptionalFeatures);
}

}  // namespace hollin::localapi::detail
