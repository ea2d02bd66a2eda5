/*
 * Builds the web server and routes each request through its checks. NewServer validates the
 * options and fills in defaults; ServeHTTP strips the path prefix in CGI mode and hands over to
 * serve. In manage mode serve first insists on the node's own address and sets protective headers,
 * then API calls pass authorizeRequest and csrfPass before they reach a handler, and other paths
 * go to serveAssets. A check that returns false has normally written the reply already, so its
 * caller just returns. proxyRequestToLocalAPI forwards selected calls to the local daemon.
 */
#include "client/web/web.h"

#include "base/clock.h"
#include "base/http/mux.h"
#include "base/netip/netip.h"
#include "base/strconv.h"

namespace hollin::web {
namespace {

constexpr std::string_view kServiceIPv4 = "100.100.100.100";
// Kept in brackets because it is compared with a Host header, where IPv6 literals are written that
// way.
constexpr std::string_view kServiceIPv6 = "[fd7a:115c:a1e0::53]";
constexpr int kListenPort = 5252;

// Leaves exactly one leading slash. Browsers read a target starting with "//" or "/\" as another
// host, and enforcePrefix redirects to this value. A cleaned "/\x/y" becomes "/x/y", and slashes
// alone become "/".
std::string normalisePrefix(std::string_view prefix) {
  std::string c = http::CleanSlashPath(prefix);
  size_t k = c.find_first_not_of("/\\");
  c = k == std::string::npos ? "" : c.substr(k);
  return "/" + c;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<ServerPtr> NewServer(ServerOptions opts) {
  if (opts.Mode.empty()) return NewError("must specify a Mode");
  if (opts.Mode != LoginServerMode && opts.Mode != ManageServerMode && opts.Mode != ReadOnlyServerMode) {
    return NewError("invalid Mode provided");
  }
  ServerPtr s(new Server());
  s->mode_ = opts.Mode;
  s->cgiMode_ = opts.CGIMode;
  s->lc_ = opts.LocalClient ? opts.LocalClient : std::make_shared<local::Client>();
  if (!opts.PathPrefix.empty()) s->pathPrefix_ = normalisePrefix(opts.PathPrefix);
  // Only manage mode starts browser logins, so only there are the two callbacks required;
  // newSession and awaitUserAuth call them without testing for null.
  if (opts.Mode == ManageServerMode) {
    if (!opts.NewAuthURL) return NewError("must provide a NewAuthURL implementation");
    if (!opts.WaitAuthURL) return NewError("must provide WaitAuthURL implementation");
  }
  s->newAuthURL_ = std::move(opts.NewAuthURL);
  s->waitAuthURL_ = std::move(opts.WaitAuthURL);
  if (opts.TimeNow) {
    s->timeNow_ = std::move(opts.TimeNow);
  } else {
    s->timeNow_ = [] { return RealClock::Get().Now(); };
  }
  s->logf_ = opts.Logf ? std::move(opts.Logf) : StderrLogf();
  s->originOverride_ = std::move(opts.OriginOverride);
  s->assets_ = opts.Assets ? std::move(opts.Assets) : BundleRoot();
  // The policy names the built-in page's script, whatever tree is served.
  std::string page;
  if (auto f = BundleRoot()->Open("index.html"); f.ok()) {
    page = io::ReadAll(**f).value_or("");
    (void)(*f)->Close();
  }
  s->csp_ = "default-src 'self'; img-src * data:; script-src 'self' '" + InlineScriptHash(page) + "'";

  std::string metric = opts.Mode == ManageServerMode  ? "web_client_initialization"
                       : opts.Mode == LoginServerMode ? "web_login_client_initialization"
                                                      : "web_readonly_client_initialization";
  // The task holds its own reference to the client and never touches the Server. Its result is
  // ignored, so a failed count does not affect startup.
  auto lc = s->lc_;
  s->tasks_.Go("web-usage-counter", [lc, metric] {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    (void)lc->IncrementCounter(ctx, metric, 1);
    cancel();
  });
  return s;
}

// Waits for the usage counter task, which has a five second timeout, before the members go away.
Server::~Server() { tasks_.Wait(); }

void Server::Shutdown() { logf_("web.Server: shutting down"); }

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (cgiMode_ && !pathPrefix_.empty()) {
    enforcePrefix(pathPrefix_, http::HandlerFunc([this](http::ResponseWriter& w2, http::Request& r2) {
      serve(w2, r2);
    }))->ServeHTTP(w, r);
    return;
  }
  serve(w, r);
}

void Server::serve(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.URL.Path;
  if (mode_ == ManageServerMode) {
    if (!requireCorvaneIP(w, r)) return;
    // Answered before the headers and without a session, but only on an accepted address.
    if (r.Method == "GET" && path == "/ok") {
      w.WriteHeader(204);
      return;
    }
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Content-Security-Policy", csp_);
    w.Header().Set("Cross-Origin-Resource-Policy", "same-origin");
  }
  if (path == "/metrics") {
    // path refers to r.URL.Path, so this assignment changes path too, and the branch has to
    // return. The proxy turns the new value into "/localapi/v0/usermetrics".
    r.URL.Path = "/api/local/v0/usermetrics";
    r.URL.RawPath.clear();
    proxyRequestToLocalAPI(w, r);
    return;
  }
  if (hasPrefix(path, "/api/")) {
    // The three login calls come before authorizeRequest, because a browser without a session
    // needs them to obtain one.
    if (r.Method == "GET" && path == "/api/auth") return serveAPIAuth(w, r);
    if (r.Method == "GET" && path == "/api/auth/session/new") return serveAPIAuthSessionNew(w, r);
    if (r.Method == "GET" && path == "/api/auth/session/wait") return serveAPIAuthSessionWait(w, r);
    if (!authorizeRequest(w, r)) {
      // In manage mode authorizeRequest has already sent its 401, and a second reply must not
      // follow.
      if (mode_ != ManageServerMode) http::ReplyError(w, "not authorized", 401);
      return;
    }
    if (!csrfPass(w, r)) return;
    if (mode_ == ManageServerMode) {
      serveAPI(w, r);
    } else {
      serveLoginAPI(w, r);
    }
    return;
  }
  serveAssets(w, r);
}

// Accepts the service addresses, with or without ":80", and the node's own addresses with the
// listen port. Anything else is redirected to the node's address with the path kept.
bool Server::requireCorvaneIP(http::ResponseWriter& w, http::Request& r) {
  std::string host = r.Host;
  if (host.size() >= 3 && host.compare(host.size() - 3, 3, ":80") == 0) host.resize(host.size() - 3);
  if (host == kServiceIPv4 || host == kServiceIPv6) return true;
  auto st = lc_->StatusWithoutPeers(r.Context());
  if (!st.ok()) {
    logf_("error getting status: %v", st.err());
    http::ReplyError(w, "internal error", 500);
    return false;
  }
  netip::Addr v4, v6;
  selfNodeAddresses(r, **st, v4, v6);
  std::string port = ":" + std::to_string(kListenPort);
  if (v4.IsValid() && r.Host == v4.String() + port) return true;
  if (v6.IsValid() && r.Host == "[" + v6.String() + "]" + port) return true;
  bool reqIs6 = false;
  if (auto ap = netip::ParseAddrPort(r.Host); ap.ok()) reqIs6 = ap->Addr().Is6();
  http::URL u = r.URL;
  // Stays with IPv6 if the browser used an IPv6 literal with a port, and otherwise prefers IPv4. A
  // host name such as "box:5252" does not parse as an address, so it goes to the IPv4 one.
  if ((reqIs6 && v6.IsValid()) || !v4.IsValid()) {
    u.Host = "[" + v6.String() + "]" + port;
  } else {
    u.Host = v4.String() + port;
  }
  if (u.Scheme.empty()) u.Scheme = "http";
  http::Redirect(w, r, u.String(), 301);
  return false;
}

// v4 and v6 are outputs and stay invalid if no address of that family is found.
void Server::selfNodeAddresses(http::Request& r, const ipnstate::Status& st, netip::Addr& v4, netip::Addr& v6) {
  if (st.Self) {
    for (const auto& a : st.Self->CorvaneIPs) {
      if (a.Is4()) v4 = a;
      if (a.Is6()) v6 = a;
      if (v4.IsValid() && v6.IsValid()) break;
    }
  }
  auto who = lc_->WhoIs(r.Context(), r.RemoteAddr);
  if (who.ok() && *who && (*who)->Node) {
    const auto& n = *(*who)->Node;
    // A peer that sees this node under masqueraded addresses must be compared with and sent to
    // those, so they replace the node's own. A failed lookup leaves the own addresses in place.
    if (n.SelfNodeV4MasqAddrForThisPeer) v4 = *n.SelfNodeV4MasqAddrForThisPeer;
    if (n.SelfNodeV6MasqAddrForThisPeer) v6 = *n.SelfNodeV6MasqAddrForThisPeer;
  }
}

bool Server::csrfPass(http::ResponseWriter& w, http::Request& r) {
  if (r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS") return true;
  auto deny = [&](std::string msg) {
    http::ReplyError(w, msg, 403);
    return false;
  };
  // Browsers set this header themselves and page scripts can't change it, so it settles the matter
  // when present: even "same-site" and "none" are refused. Without it, Origin has to match.
  std::string site = r.Header.Get("Sec-Fetch-Site");
  if (site == "same-origin") return true;
  if (!site.empty()) return deny(Sprintf("CSRF request denied with Sec-Fetch-Site %q", site));
  if (r.Host.empty()) return deny("CSRF request denied with no Host header");
  if (!r.Header.Has("Origin")) return deny("CSRF request denied with no Origin header");
  std::string origin = r.Header.Get("Origin");
  auto u = http::URL::Parse(origin);
  if (!u.ok()) return deny(Sprintf("CSRF request denied with invalid Origin %q", origin));
  if (u->Host.empty()) return deny("CSRF request denied with no host in the Origin header");
  const std::string& want = originOverride_.empty() ? r.Host : originOverride_;
  if (u->Host != want) return deny(Sprintf("CSRF request denied with mismatched Origin %q and Host %q", u->Host, want));
  return true;
}

void Server::proxyRequestToLocalAPI(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kPrefix = "/api/local";
  if (!hasPrefix(r.URL.Path, kPrefix)) {
    http::ReplyError(w, "invalid request", 400);
    return;
  }
  std::string rest = r.URL.Path.substr(kPrefix.size());
  // Logout needs the account capability with any method, the update check only for POST, on top of
  // the session check made in serve.
  if (rest == "/v0/logout" || (rest == "/v0/update/check" && r.Method == "POST")) {
    if (!getPeer(r).canEdit(capFeatureAccount)) {
      http::ReplyError(w, "not allowed", 401);
      return;
    }
  }
  // "/api/local/v0/x" becomes "/localapi/v0/x". Just the method, path and body are passed on; the
  // browser's headers and query string are not.
  auto req = http::NewRequest(r.Context(), r.Method, "http://" + std::string(local::kLocalAPIHost) + "/localapi" + rest,
                              r.Body, r.ContentLength);
  if (!req.ok()) {
    http::ReplyError(w, "failed to construct request", 500);
    return;
  }
  auto res = lc_->DoLocalRequest(*req);
  if (!res.ok()) {
    http::ReplyError(w, res.err().Message(), 502);
    return;
  }
  auto& resp = *res;
  // Has to precede WriteHeader, which sends the headers. Content-Type is the only header copied
  // from the daemon's answer.
  w.Header().Set("Content-Type", resp->Header.Get("Content-Type"));
  w.WriteHeader(resp->StatusCode);
  auto c = io::Copy(w, *resp->Body);
  (void)resp->Body->Close();
  // The status has gone out: a body cut short must reach the browser as a broken reply, not as a
  // whole one with an error text after it.
  if (!c.ok()) w.Abort();
}

// Both slashes are added if absent, so "app" becomes "/app/". A request for "/app" then lacks the
// prefix and is redirected to "/app/", while "/application" is not mistaken for a match.
http::HandlerPtr enforcePrefix(std::string prefix, http::HandlerPtr h) {
  if (prefix.empty()) return h;
  if (prefix[0] != '/') prefix = "/" + prefix;
  if (prefix.back() != '/') prefix += "/";
  return http::HandlerFunc([prefix, h](http::ResponseWriter& w, http::Request& r) {
    if (!hasPrefix(r.URL.Path, prefix)) {
      http::Redirect(w, r, prefix, 302);
      return;
    }
    if (prefix != "/") {
      // Leaves out the prefix's last slash so that the remaining path keeps its leading one:
      // "/app/x" becomes "/x". RawPath is cut only if it starts with the same text, as it may
      // spell the prefix with escapes.
      std::string_view strip(prefix.data(), prefix.size() - 1);
      r.URL.Path = r.URL.Path.substr(strip.size());
      if (!r.URL.RawPath.empty() && hasPrefix(r.URL.RawPath, strip)) r.URL.RawPath = r.URL.RawPath.substr(strip.size());
    }
    h->ServeHTTP(w, r);
  });
}

}  // namespace hollin::web
