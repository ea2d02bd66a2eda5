/*
 * Checks, labels and routes the requests of the local HTTP API. Building a Handler runs Init,
 * which creates the counters, fills one process-wide route table and lets the other route groups
 * add to it; only then can requests be served. ServeHTTP refuses requests by origin, host and
 * password in that order, then opens the backend's deadlock check, looks up the route with
 * HandlerForPath and calls it with the handler itself. The table and counters are shared by all
 * handlers, while the password, permissions and backend belong to each one.
 */
#include "ipn/localapi/localapi.h"

#include <map>

#include "base/net/addr.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "ipn/localapi/internal.h"
#include "util/clientmetric/clientmetric.h"
#include "vellcfg/ids.h"
#include "version/version.h"

namespace hollin::localapi {
namespace {

using Table = std::map<std::string, LocalAPIHandler, std::less<>>;

// Written only while Init runs, before any request; read without a lock afterwards.
Table& table() {
  // Being a function-local static, the map is built on first use, so callers do not depend on the
  // order in which globals are initialised.
  static Table t;
  return t;
}

// ServeHTTP uses this without a null check because the Handler constructor has already run Init.
// InvalidRequestCount can be called earlier and therefore tests it.
clientmetric::Metric* metricInvalidRequests = nullptr;

// HandlerForPath returns this directly for "/", so it has no table entry and RouteNames does not
// list it.
void serveRoot(Handler&, http::ResponseWriter& w, http::Request&) {
  (void)net::WriteString(w, "corvaned\n");
}

// Lengths first, then every byte, so the time does not tell where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR and judged only after the loop. For "ab" and "ac" the last
  // bytes are 0x62 and 0x63, their XOR is 1, diff ends as 1 and the result is false.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

PprofHook servePprofHook = nullptr;
BreakTCPConnsHook breakTCPConnsHook = nullptr;

int64_t InvalidRequestCount() { return metricInvalidRequests ? metricInvalidRequests->Value() : 0; }

void Register(std::string_view name, LocalAPIHandler fn) {
  // emplace leaves an existing entry as it was and reports it through inserted, so a duplicate
  // stops the program instead of silently replacing a route.
  auto [it, inserted] = table().emplace(std::string(name), fn);
  if (!inserted) Fatal("duplicate LocalAPI handler registration: " + std::string(name));
}

// Each Handler construction and each RouteNames call comes through here, and Once makes the later
// ones do nothing.
void Init() {
  static Once once;
  once.Do([] {
    ipnauth::Init();
    metricInvalidRequests = clientmetric::NewCounter("localapi_invalid_requests");
    detail::metricDebugMetricRequests = clientmetric::NewCounter("localapi_debugmetric_requests");
    detail::metricUserMetricRequests = clientmetric::NewCounter("localapi_usermetric_requests");
    detail::metricBugReportRequests = clientmetric::NewCounter("localapi_bugreport_requests");
    using namespace detail;
    // Assignment discards whatever the map held, so the group registrations below must come after
    // it. A name ending in a slash, such as "profiles/", also matches longer paths below it; the
    // others match only exactly.
    table() = Table{
        {"profiles/", serveProfiles},
        {"cert-domains", serveCertDomains},
        {"check-prefs", serveCheckPrefs},
        {"check-so-mark-in-use", serveCheckSOMarkInUse},
        {"derpmap", serveDERPMap},
        {"dns-config", serveDNSConfig},
        {"task-stacks", serveTaskStacks},
        {"login-interactive", serveLoginInteractive},
        {"logout", serveLogout},
        {"peer-by-id", servePeerByID},
        {"ping", servePing},
        {"prefs", servePrefs},
        {"reload-config", reloadConfig},
        {"reset-auth", serveResetAuth},
        {"services", serveServices},
        {"set-expiry-sooner", serveSetExpirySooner},
        {"shutdown", serveShutdown},
        {"start", serveStart},
        {"status", serveStatus},
        {"user-profile", serveUserProfile},
        {"whois", serveWhoIs},
    };
    registerCert();
    registerDebug();
    registerNode();
    registerDrive();
    registerPprof();
    registerServe();
    registerPolicy();
    registerVKA();
  });
}

// Calling Init first makes the list complete even when no Handler has been built. The order is the
// map's key order.
std::vector<std::string> RouteNames() {
  Init();
  std::vector<std::string> out;
  out.reserve(table().size());
  for (const auto& [name, fn] : table()) out.push_back(name);
  return out;
}

// Does not call Init itself, so before the table is filled only "/" resolves. When nothing
// matches, name is left unchanged.
LocalAPIHandler HandlerForPath(std::string_view path, std::string* name) {
  if (path == "/") {
    if (name) *name = "/";
    return serveRoot;
  }
  if (!path.starts_with(kPrefix)) return nullptr;
  std::string_view suffix = path.substr(kPrefix.size());
  const Table& t = table();
  // An exact name wins over a prefix route. The std::less<> comparator lets the lookup take a
  // string_view without building a string.
  if (auto it = t.find(suffix); it != t.end()) {
    if (name) *name = std::string(path);
    return it->second;
  }
  // Only the part up to the first slash is tried. "/localapi/v0/profiles/abc" has the suffix
  // "profiles/abc", which has no exact entry; the slash is at 8, so pre is "profiles/" and the
  // reported name is "/localapi/v0/profiles/". A suffix "a/b/c" is looked up as "a/", not as
  // "a/b/".
  if (size_t slash = suffix.find('/'); slash != std::string_view::npos) {
    std::string_view pre = suffix.substr(0, slash + 1);
    if (auto it = t.find(pre); it != t.end()) {
      if (name) *name = std::string(kPrefix) + std::string(pre);
      return it->second;
    }
  }
  return nullptr;
}

namespace {
struct errorBody {
  std::string error;
  HOLLIN_RECORD(errorBody, "localapi.errorJSON", HOLLIN_FIELD(error))
};
}  // namespace

// The header is set before WriteHeader because it could not be added afterwards. An empty err
// still gives a 500, with the text "unexpected nil error".
void WriteErrorJSON(http::ResponseWriter& w, const Error& err) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(500);
  errorBody b{err ? err.Message() : "unexpected nil error"};
  auto out = json::MarshalWith(b, detail::lineOptions());
  // The status is already out, so if encoding fails the client gets a 500 with an empty body.
  if (out) (void)net::WriteString(w, *out);
}

Handler::Handler(ipnauth::ActorPtr actor, BackendPtr b, hollin::Logf logf, logid::PublicID backendLogID,
                 eventbus::Bus bus)
    : Actor(std::move(actor)),
      b_(std::move(b)),
      logf_(std::move(logf)),
      backendLogID_(backendLogID),
      clock_(&RealClock::Get()),
      bus_(std::move(bus)) {
  // Guarantees that routes and counters exist before ServeHTTP can run on this object.
  Init();
}

std::shared_ptr<Handler> NewHandler(ipnauth::ActorPtr actor, BackendPtr b, hollin::Logf logf,
                                    logid::PublicID backendLogID, eventbus::Bus bus) {
  // The password is still empty and the permit flags are still false on the returned handler; the
  // caller sets them before serving.
  return std::make_shared<Handler>(std::move(actor), std::move(b), std::move(logf), backendLogID,
                                   std::move(bus));
}

// With password "x" set, "localhost:80" is accepted by name, and a loopback IP with a port is
// accepted by address. "example.com:80" fails because its host part does not parse as an IP.
bool Handler::validHost(std::string_view host) const {
  if (host.empty() || host == kLocalHost) return true;
  // Without a password, only an empty host or the socket's own name is accepted.
  if (RequiredPassword.empty()) return false;
  auto hp = net::SplitHostPort(host);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  auto ip = netip::ParseAddr(hp->host);
  return ip && ip->IsLoopback();
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!b_) {
    http::ReplyError(w, "server has no local backend", 500);
    return;
  }
  // Browsers add Origin or Referer to requests made by web pages, so either one being present is
  // enough to refuse. This test comes before the password, so correct credentials do not override
  // it.
  if (!r.Referer().empty() || !r.Header.Get("Origin").empty() || !validHost(r.Host)) {
    metricInvalidRequests->Add(1);
    http::ReplyError(w, "invalid localapi request", 403);
    return;
  }
  // These are set before the password check and the lookup so that the 401, 403 and 404 replies
  // below carry them too.
  http::Header& hdr = w.Header();
  hdr.Set("Corvane-Version", version::Long());
  hdr.Set("Corvane-Cap", std::to_string(vellcfg::CurrentCapabilityVersion));
  hdr.Set("Content-Security-Policy",
          "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
          "script-src-attr 'none'");
  hdr.Set("X-Frame-Options", "DENY");
  hdr.Set("X-Content-Type-Options", "nosniff");
  if (!RequiredPassword.empty()) {
    auto creds = r.BasicAuth();
    if (!creds) {
      metricInvalidRequests->Add(1);
      http::ReplyError(w, "auth required", 401);
      return;
    }
    // Only the password half of the credentials is compared; the user name is ignored.
    if (!constantTimeEqual(creds->second, RequiredPassword)) {
      metricInvalidRequests->Add(1);
      http::ReplyError(w, "bad password", 403);
      return;
    }
  }
  // Released on every way out, a throwing route included.
  DeadlockGuard guard = b_->CheckDeadlocks();
  std::string name;
  LocalAPIHandler fn = HandlerForPath(r.URL.Path, &name);
  if (fn == nullptr) {
    http::NotFound(w, r);
    return;
  }
  // Requests with other methods, such as POST or PATCH, are logged. For a prefix route the name is
  // the matched prefix, so the rest of the path stays out of the log.
  if (r.Method != "GET" && r.Method != "HEAD" && r.Method != "OPTIONS") {
    Logf("localapi: [%s] %s", r.Method, name);
  }
  // The permit flags have not been consulted by now; the route gets the handler and reads them
  // there.
  fn(*this, w, r);
}

namespace detail {

clientmetric::Metric* metricDebugMetricRequests = nullptr;
clientmetric::Metric* metricUserMetricRequests = nullptr;
clientmetric::Metric* metricBugReportRequests = nullptr;


}  // namespace detail
}  // namespace hollin::localapi
