// Node-control routes: status, the notification stream, preferences, start, login and logout,
// profiles, the exit-node switch, configuration reload, control detach and shutdown.
#include "base/io/io.h"
#include "client/corvane/apitype/apitype.h"
#include "base/strconv.h"
#include "base/task.h"
#include "ipn/localapi/internal.h"
#include "ipn/store.h"
#include "net/neterror/neterror.h"
#include "util/def/def.h"
#include "util/memreport/memreport.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace hollin::localapi::detail {
namespace {

// A request without a body reads as an empty string, not as an error; the caller's decoder then
// decides whether that is acceptable.
Result<std::string> readBody(http::Request& r) {
  if (!r.Body) return std::string();
  return io::ReadAll(*r.Body);
}

// Decodes the whole body into a fresh T.
template <class T>
Result<T> decodeBody(http::Request& r) {
  // Read and decode failures come back through the same Result, so callers cannot tell them apart
  // except by the message.
  auto body = readBody(r);
  if (!body) return body.err();
  T v;
  if (Error err = json::Unmarshal(*body, v)) return err;
  return v;
}

// Shared by servePrefs and serveSetUseExitNodeEnabled, so both answer with the preferences in the
// same form.
void writePrefs(http::ResponseWriter& w, const ipn::PrefsView& p) {
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, p, true);
}

// Answers with a resJSON whose error text is empty on success. The caller picks the status;
// serveCheckPrefs passes 0 whether or not the check failed, so its clients must look at the body.
void writeResJSON(http::ResponseWriter& w, const Error& err, int status) {
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, resJSON{err ? err.Message() : std::string()}, false, status);
}

}  // namespace

void serveStatus(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "status access denied", 403);
  w.Header().Set("Content-Type", "application/json");
  ipnstate::StatusBuilder sb;
  // Peers are wanted unless the query says otherwise. This has to be set before UpdateStatus,
  // which receives the builder and fills it.
  sb.WantPeers = def::Bool(r.FormValue("peers"), true);
  h.LocalBackend()->UpdateStatus(sb);
  writeJSON(w, sb.Status(), true);
}

// Holds the request open as a stream: after the mask is checked, each notification from the
// backend is written and flushed as its own piece of JSON. All refusals come before the watch
// starts, while an error status can still be sent.
void serveWatchIPNBus(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "watch ipn bus access denied", 403);
  ipn::NotifyWatchOpt mask;
  if (std::string v = r.FormValue("mask"); !v.empty()) {
    // UnmarshalText returns an Error, so a true value here means the mask failed to parse. Without
    // the parameter the mask keeps its default value.
    if (mask.UnmarshalText(v)) return replyError(w, "bad mask", 400);
  }
  if (mask & ipn::NotifyInProcessNoDisconnect) {
    return replyError(w, "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers", 400);
  }
  if (mask & ipn::ObsoleteNotifyRateLimit) {
    return replyError(w, "the NotifyRateLimit IPN bus subscription bit is no longer supported", 400);
  }
  if (mask & ipn::ObsoleteNotifyInitialNetMap) {
    return replyError(w,
                      "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed "
                      "from NotifyInitialStatus instead",
                      400);
  }
  w.Header().Set("Content-Type", "application/json");
  // One buffer serves every notification: it is cleared, not freed, so its capacity is reused. The
  // callbacks capture this and other locals by reference, so they must not run after
  // WatchNotificationsAs has returned.
  std::string line;
  const json::EncodeOptions opts = lineOptions();
  // The first callback flushes once the watch is registered, so the client sees the response begin
  // even if no notification follows for a long time.
  h.LocalBackend()->WatchNotificationsAs(
      r.Context(), *h.Actor, mask, [&] { (void)w.Flush(); },
      [&](const ipn::Notify& n) {
        line.clear();
        // Encoding, writing and flushing form a chain: the first error skips the later steps. True
        // is returned only when all three succeeded.
        Error err = json::AppendMarshal(line, n, opts);
        if (!err) err = net::WriteString(w, line);
        if (!err) err = w.Flush();
        if (!err) return true;
        // A closed pipe or an ended request context just means that the client left, so only other
        // errors are logged.
        if (!neterror::IsClosedPipeError(err) && !r.Context().Err()) h.Logf("json.Encode: %v", err);
        return false;
      });
}

// A PATCH needs both read and write permission, because the read check comes first and the reply
// contains the resulting preferences.
void servePrefs(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "prefs access denied", 403);
  ipn::PrefsView prefs;
  if (r.Method == "PATCH") {
    if (!h.PermitWrite) return replyError(w, "prefs write access denied", 403);
    auto mp = decodeBody<ipn::MaskedPrefs>(r);
    if (!mp) return replyError(w, mp.err().Message(), 400);
    // Runs before the edit, so when it fails the preferences are left as they were.
    if (Error err = h.LocalBackend()->MaybeClearAppConnector(*mp)) return writeResJSON(w, err, 500);
    auto edited = h.LocalBackend()->EditPrefsAs(*mp, *h.Actor);
    // Backend errors are sent as JSON, while the permission, decoding and method errors in this
    // handler go through replyError.
    if (!edited) return writeResJSON(w, edited.err(), 400);
    prefs = *edited;
  } else if (r.Method == "GET" || r.Method == "HEAD") {
    prefs = h.LocalBackend()->Prefs();
  } else {
    return replyError(w, "unsupported method", 405);
  }
  writePrefs(w, prefs);
}

void serveCheckPrefs(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "checkprefs access denied", 403);
  if (r.Method != "POST") return replyError(w, "unsupported method", 405);
  auto p = decodeBody<ipn::Prefs>(r);
  if (!p) return replyError(w, "invalid JSON body", 400);
  // A rejected set of preferences is a normal answer here, reported in the body's error text. Only
  // a body that does not decode gets a 400.
  writeResJSON(w, h.LocalBackend()->CheckPrefs(*p), 0);
}

void serveStart(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "want POST", 400);
  auto opts = decodeBody<ipn::Options>(r);
  if (!opts) return replyError(w, opts.err().Message(), 400);
  // Checked after the body is decoded but before Start, so an unhealthy state store leaves the
  // backend untouched.
  if (h.LocalBackend()->HealthTracker().IsUnhealthy(ipn::StateStoreHealthWarnable())) {
    return replyError(w, "cannot start backend when state store is unhealthy", 500);
  }
  if (Error err = h.LocalBackend()->Start(*opts)) return replyError(w, err.Message(), 500);
  w.WriteHeader(204);
}

void serveLoginInteractive(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "login access denied", 403);
  // The wrong method gets 400 here, as in serveStart and serveLogout, while most neighbouring
  // handlers use 405.
  if (r.Method != "POST") return replyError(w, "want POST", 400);
  if (Error err = h.LocalBackend()->StartLoginInteractiveAs(r.Context(), *h.Actor)) {
    return replyError(w, err.Message(), 500);
  }
  // The 204 means that the login was started, not that the user has finished it.
  w.WriteHeader(204);
}

void serveLogout(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "logout access denied", 403);
  if (r.Method != "POST") return replyError(w, "want POST", 400);
  if (Error err = h.LocalBackend()->Logout(r.Context(), *h.Actor)) return replyError(w, err.Message(), 500);
  w.WriteHeader(204);
}

void serveResetAuth(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "reset-auth modify access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  if (Error err = h.LocalBackend()->ResetAuth()) return replyError(w, "reset-auth failed: " + err.Message(), 500);
  w.WriteHeader(204);
}

// Serves the collection, the "current" profile and single profiles by ID, told apart by what
// follows the prefix. Write permission is needed even for a GET.
void serveProfiles(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "profiles access denied", 403);
  constexpr std::string_view kProfiles = "/localapi/v0/profiles/";
  // The escaped form keeps an encoded slash inside an ID intact until the prefix has been removed.
  std::string path = r.URL.EscapedPath();
  if (!std::string_view(path).starts_with(kProfiles)) return replyError(w, "misconfigured", 500);
  const BackendPtr& b = h.LocalBackend();
  // Nothing after the prefix means the collection itself: GET lists the profiles and PUT starts a
  // new one.
  if (path.size() == kProfiles.size()) {
    if (r.Method == "GET") {
      w.Header().Set("Content-Type", "application/json");
      return writeJSON(w, b->ListProfiles(), false);
    }
    if (r.Method == "PUT") {
      if (Error err = b->NewProfile()) return replyError(w, err.Message(), 500);
      w.WriteHeader(201);
      return;
    }
    return replyError(w, "use GET or PUT", 405);
  }
  // The rest is unescaped as one piece: "/localapi/v0/profiles/a%2Fb" gives the ID "a/b".
  auto rest = http::PathUnescape(std::string_view(path).substr(kProfiles.size()));
  if (!rest) return replyError(w, "bad profile ID", 400);
  // "current" is reserved: it is matched before any ID, so it can be read but never switched to or
  // deleted through this route.
  if (*rest == "current") {
    if (r.Method != "GET") return replyError(w, "use GET", 405);
    w.Header().Set("Content-Type", "application/json");
    return writeJSON(w, b->CurrentProfile(), false);
  }
  const std::string& id = *rest;
  if (r.Method == "GET") {
    // A single profile is found by scanning the full list, and an ID that is not in it gives 404.
    for (const auto& p : b->ListProfiles()) {
      if (p.ID() == id) {
        w.Header().Set("Content-Type", "application/json");
        return writeJSON(w, p, false);
      }
    }
    return replyError(w, "Profile not found", 404);
  }
  if (r.Method == "POST") {
    // The ID is passed on without a lookup, so an unknown one is left to the backend; an error it
    // returns becomes a 500, not a 404.
    if (Error err = b->SwitchProfile(id)) return replyError(w, err.Message(), 500);
    w.WriteHeader(204);
    return;
  }
  if (r.Method == "DELETE") {
    if (Error err = b->DeleteProfile(id)) return replyError(w, err.Message(), 500);
    w.WriteHeader(204);
    return;
  }
  replyError(w, "use POST or DELETE", 405);
}

void serveSetUseExitNodeEnabled(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  // The query alone: a form body does not count here.
  auto on = ParseBool(r.URL.Query().Get("enabled"));
  // A value that does not parse stops here, before the backend is called, so the exit-node setting
  // is unchanged.
  if (!on) return replyError(w, "invalid 'enabled' parameter", 400);
  auto prefs = h.LocalBackend()->SetUseExitNodeEnabled(*h.Actor, *on);
  if (!prefs) return replyError(w, prefs.err().Message(), 500);
  writePrefs(w, *prefs);
}

void reloadConfig(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  ReloadConfigResult res = h.LocalBackend()->ReloadConfig();
  // A failed reload is reported in the body next to the Reloaded flag, not as an HTTP error
  // status.
  apitype::ReloadConfigResponse out{res.Reloaded, res.Err ? res.Err.Message() : std::string()};
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, out, false);
}

void disconnectControl(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  h.LocalBackend()->DisconnectControl();
  w.WriteHeader(200);
}

// Needs the POST method, write permission and a policy that allows it, in that order. The handler
// does not stop anything itself; it publishes a Shutdown event for subscribers to act on.
void serveShutdown(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "POST") return replyError(w, "only POST allowed", 405);
  if (!h.PermitWrite) return replyError(w, "shutdown access denied", 403);
  // The default is false and a failed policy lookup also refuses, so a shutdown needs an explicit
  // true.
  auto allowed = policyclient::Get().GetBoolean(pkey::AllowCorvanedRestart, false);
  if (!allowed || !*allowed) return replyError(w, "shutdown access denied by policy", 403);
  // The reply is sent and flushed before the event is published, since a subscriber may end the
  // process before the client could read a later answer.
  w.WriteHeader(200);
  (void)w.Flush();
  if (h.EventBus()) {
    // The bus client exists only for this one event and is closed right after publishing.
    eventbus::Client c = h.EventBus().Client("localapi.Handler");
    eventbus::Publish<Shutdown>(c).Publish(Shutdown{});
    c.Close();
  }
}

void serveGetAppcRouteInfo(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "only GET allowed", 405);
  auto ri = h.LocalBackend()->ReadRouteInfo();
  if (!ri.ok()) {
    // Missing state only means that no routes were stored yet, so the client gets an empty
    // RouteInfo with a normal reply. Other read errors are passed on.
    if (!Is(ri.err(), ipn::ErrStateNotExist())) return WriteErrorJSON(w, ri.err());
    ri = appctype::RouteInfo{};
  }
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, *ri, false);
}

void servePprof(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "profile access denied", 403);
  // The hook stays null until something such as registerPprof installs one; until then permitted
  // callers get 503.
  if (servePprofHook == nullptr) return replyError(w, "not implemented on this platform", 503);
  servePprofHook(w, r);
}

namespace {

// No sampling profiler runs in this program: a CPU profile is refused, and the memory and thread
// profiles are the allocator's and the kernel's own reports, labelled as what they are.
void serveLocalProfile(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.FormValue("name");
  // Refused by name before the fallthrough below, so that a CPU profile request gets a clear 501
  // and never reaches memreport.
  if (name == "profile") {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    return replyError(w, "CPU profiles are not available in this build", 501);
  }
  if (name == "goroutine") {
    // The task profile: every task's stack, as the task dump has it.
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)net::WriteString(w, DumpTasks());
    return;
  }
  // Every other name, including an empty one, is left to memreport to answer or refuse.
  memreport::ServeNamed(name, w, r);
}

}  // namespace

// Call this to make the "pprof" route useful; registerNode registers the route but does not
// install the hook.
void registerPprof() { servePprofHook = serveLocalProfile; }

// Connects route names to handlers, many of them defined outside this file, such as
// serveUploadClientMetrics. Some handlers above, among them serveStatus, servePrefs and
// serveShutdown, are not registered here, so adding a handler to this file does not by itself make
// it reachable.
void registerNode() {
  Register("appc-route-info", serveGetAppcRouteInfo);
  Register("check-ip-forwarding", serveCheckIPForwarding);
  Register("check-udp-gro-forwarding", serveCheckUDPGROForwarding);
  Register("set-udp-gro-forwarding", serveSetUDPGROForwarding);
  Register("upload-client-metrics", serveUploadClientMetrics);
  Register("update/check", serveUpdateCheck);
  Register("suggest-exit-node", serveSuggestExitNode);
  Register("set-use-exit-node-enabled", serveSetUseExitNodeEnabled);
  Register("set-dns", serveSetDNS);
  Register("bugreport", serveBugReport);
  Register("pprof", servePprof);
  Register("watch-ipn-bus", serveWatchIPNBus);
  Register("dns-osconfig", serveDNSOSConfig);
  Register("dns-query", serveDNSQuery);
  Register("usermetrics", serveUserMetrics);
  Register("query-feature", serveQueryFeature);
  Register("dial", serveDial);
  Register("metrics", serveMetrics);
  Register("disconnect-control", disconnectControl);
  Register("id-token", serveIDToken);
  Register("alpha-set-device-attrs", serveSetDeviceAttrs);
  Register("handle-push-message", serveHandlePushMessage);
  Register("set-push-device-token", serveSetPushDeviceToken);
  Register("set-gui-visible", serveSetGUIVisible);
  Register("logtap", serveLogTap);
}

}  // namespace hollin::localapi::detail
