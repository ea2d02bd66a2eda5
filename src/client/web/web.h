// The device web interface: a single-page application and a JSON API for a browser on another
// node of the private network. Every fact and every change goes through the local API client.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/http/server.h"
#include "base/sync.h"
#include "base/task.h"
#include "client/local/local.h"
#include "cvweb/fstree/fstree.h"
#include "vellcfg/c2n.h"
#include "vellcfg/ids.h"

namespace hollin::web {

using ServerMode = std::string;
inline constexpr std::string_view LoginServerMode = "login";
inline constexpr std::string_view ManageServerMode = "manage";
inline constexpr std::string_view ReadOnlyServerMode = "readonly";

using NewAuthURLFunc = std::function<Result<vellcfg::WebClientAuthResponse>(const Context&, vellcfg::NodeID)>;
using WaitAuthURLFunc =
    std::function<Result<vellcfg::WebClientAuthResponse>(const Context&, std::string_view, vellcfg::NodeID)>;

struct ServerOptions {
  ServerMode Mode;
  bool CGIMode = false;
  std::string PathPrefix;
  // Shared, not owned; a default client when absent.
  std::shared_ptr<local::Client> LocalClient;
  std::function<Time()> TimeNow;
  hollin::Logf Logf;
  NewAuthURLFunc NewAuthURL;
  WaitAuthURLFunc WaitAuthURL;
  std::string OriginOverride;
  // The asset tree; the built-in bundle when absent (tests hand in others).
  fstree::FSPtr Assets;
};

inline constexpr std::string_view kSessionCookieName = "CV-Web-Session";
inline constexpr Duration kSessionLifetime = hours(24 * 30);
// Sessions kept at once: a new one past it replaces an unauthenticated one first, then the oldest.
inline constexpr size_t kMaxBrowserSessions = 1024;
// The longest JSON request body read; a longer one gets 413.
inline constexpr size_t kMaxJSONBodyBytes = 1 << 20;

inline constexpr std::string_view capFeatureAll = "*";
inline constexpr std::string_view capFeatureSSH = "ssh";
inline constexpr std::string_view capFeatureSubnets = "subnets";
inline constexpr std::string_view capFeatureExitNodes = "exitnodes";
inline constexpr std::string_view capFeatureAccount = "account";

struct peerCapabilities {
  std::set<std::string> caps;
  bool canEdit(std::string_view feature) const;
  bool isEmpty() const { return caps.empty(); }
};

struct browserSession {
  std::string ID;
  vellcfg::NodeID SrcNode{};
  vellcfg::UserID SrcUser{};
  std::string AuthID;
  std::string AuthURL;
  Time Created;
  bool Authenticated = false;
  bool PendingAuth = false;

  Time expires() const { return Created.Add(kSessionLifetime); }
  bool isExpired(Time now) const;
  bool isAuthorized(Time now) const;
};

// The session errors; compare with Is.
const Error& errNotUsingCorvane();
const Error& errTaggedLocalSource();
const Error& errTaggedRemoteSource();
const Error& errNotOwner();
const Error& errNoSession();

// The viewer's capabilities: none without a self record or whois reply, or for a tagged viewer;
// the web-interface capability's rules on a tagged node; everything for the node's owner.
Result<peerCapabilities> toPeerCapabilities(const ipnstate::Status* st, const apitype::WhoIsResponse* who);
// Whether a control server at host runs identity checks (the product's own servers).
bool controlHostSupportsCheckMode(std::string_view host);

// The built-in bundle's root ("build"), stamped with the build time.
fstree::FSPtr BundleRoot();

class Server;
using ServerPtr = std::shared_ptr<Server>;

Result<ServerPtr> NewServer(ServerOptions opts);

// "sha384-" and the standard base64 SHA-384 of the one inline script of page; "" when it has none.
std::string InlineScriptHash(std::string_view page);

class Server final : public http::Handler, public std::enable_shared_from_this<Server> {
 public:
  ~Server() override;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  void Shutdown();

  const std::string& pathPrefix() const { return pathPrefix_; }
  const std::string& csp() const { return csp_; }

  struct SessionLookup {
    std::optional<browserSession> session;
    std::shared_ptr<apitype::WhoIsResponse> whois;
    std::shared_ptr<ipnstate::Status> status;
    Error err;
  };
  SessionLookup getSession(http::Request& r);
  Result<browserSession> newSession(const Context& ctx, const apitype::WhoIsResponse& who);
  Result<std::string> newSessionID();
  bool controlSupportsCheckMode(const Context& ctx);
  Error awaitUserAuth(const Context& ctx, const browserSession& s);
  std::optional<browserSession> loadSession(const std::string& id) HOLLIN_EXCLUDES(sessionsMu_);
  void storeSession(const browserSession& s) HOLLIN_EXCLUDES(sessionsMu_);
  void deleteSession(const std::string& id) HOLLIN_EXCLUDES(sessionsMu_);

 private:
  friend Result<ServerPtr> NewServer(ServerOptions opts);
  Server() = default;

  void serve(http::ResponseWriter& w, http::Request& r);
  bool requireCorvaneIP(http::ResponseWriter& w, http::Request& r);
  void selfNodeAddresses(http::Request& r, const ipnstate::Status& st, netip::Addr& v4, netip::Addr& v6);
  bool csrfPass(http::ResponseWriter& w, http::Request& r);
  void proxyRequestToLocalAPI(http::ResponseWriter& w, http::Request& r);
  void serveAPI(http::ResponseWriter& w, http::Request& r);
  void serveLoginAPI(http::ResponseWriter& w, http::Request& r);
  void serveAssets(http::ResponseWriter& w, http::Request& r);
  bool authorizeRequest(http::ResponseWriter& w, http::Request& r);
  void setSessionCookie(http::ResponseWriter& w, const browserSession& s);
  void serveAPIAuth(http::ResponseWriter& w, http::Request& r);
  void serveAPIAuthSessionNew(http::ResponseWriter& w, http::Request& r);
  void serveAPIAuthSessionWait(http::ResponseWriter& w, http::Request& r);
  void serveGetNodeData(http::ResponseWriter& w, http::Request& r);
  void serveGetExitNodes(http::ResponseWriter& w, http::Request& r);
  void serveDeviceDetailsClick(http::ResponseWriter& w, http::Request& r);
  void serveCorvaneUp(http::ResponseWriter& w, http::Request& r);
  Error servePostRoutes(const Context& ctx, const peerCapabilities& caps, std::string_view body);
  Error serveUpdatePrefs(const Context& ctx, const peerCapabilities& caps, std::string_view body);
  // The capabilities setPeer attached to the request.
  static peerCapabilities getPeer(const http::Request& r);
  Result<std::shared_ptr<http::Request>> setPeer(http::Request& r);

  ServerMode mode_;
  bool cgiMode_ = false;
  std::string pathPrefix_;
  std::shared_ptr<local::Client> lc_;
  std::function<Time()> timeNow_;
  hollin::Logf logf_;
  NewAuthURLFunc newAuthURL_;
  WaitAuthURLFunc waitAuthURL_;
  std::string originOverride_;
  fstree::FSPtr assets_;
  std::string csp_;
  Mutex sessionsMu_;
  std::map<std::string, browserSession> sessions_ HOLLIN_GUARDED_BY(sessionsMu_);
  WaitGroup tasks_;
};

// Writes v as JSON and a newline, "application/json"; a 500 with the encoder's text when it fails.
template <class T>
void writeJSON(http::ResponseWriter& w, const T& v);

// Redirects requests outside prefix to it (302) and strips it from the rest.
http::HandlerPtr enforcePrefix(std::string prefix, http::HandlerPtr h);

}  // namespace hollin::web

#include "base/json/json.h"

namespace hollin::web {
template <class T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  auto b = json::Marshal(v);
  if (!b.ok()) {
    w.Header().Set("Content-Type", "text/plain");
    http::ReplyError(w, b.err().Message(), 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  (void)io::WriteString(w, *b + "\n");
}
}  // namespace hollin::web
