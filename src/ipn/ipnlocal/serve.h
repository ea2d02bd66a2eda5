// Serving: what the serve configuration's handlers, proxies and listeners share inside the
// backend package.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/reverse_proxy.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/signal.h"
#include "base/sync.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/webclient.h"
#include "ipn/serve.h"
#include "util/backoff/backoff.h"
#include "util/ctxkey/ctxkey.h"

namespace hollin::ipnlocal {

// What SetServeConfig returns for a stale If-Match; compared by identity.
const Error& ErrServeConfigETagMismatch();
// The refusal of a unix target that is the node's own local-API socket; compared by identity.
const Error& errServeToOwnSocket();

// The SHA-256 hex of the configuration's JSON; "null" is hashed for none.
Result<std::string> generateServeConfigETag(const ipn::ServeConfigView& sc);

enum class serveType { unknown = -1, https = 0, http = 1, tcp = 2, tlsTerminatedTCP = 3 };
std::string_view serveTypeName(serveType t);
serveType serveTypeFromPortHandler(const ipn::TCPPortHandler& h);

// Empty when incoming may replace existing (either may be null), else why not.
Error validateServeConfigUpdate(const ipn::ServeConfig* existing, const ipn::ServeConfig* incoming);

// The public-ingress facts of one served connection.
struct ingrailFlow {
  std::string Host;
  vellcfg::NodeView IngressPeer;
};

// The serve facts of one inbound connection, in every request's context.
struct serveHTTPContext {
  netip::AddrPort SrcAddr;
  std::string ForVIPService;  // "svc:name", or empty for the node's own addresses
  uint16_t DestPort = 0;
  std::shared_ptr<const ingrailFlow> Ingrail;
  bool TLS = false;
  std::string String() const { return "serveHTTPContext"; }
};
const ctxkey::Key<std::shared_ptr<const serveHTTPContext>>& serveHTTPContextKey();
const ctxkey::Key<std::shared_ptr<const std::vector<std::string>>>& serveAppCapsKey();

// The hash of a VIP service list reported in the host info; "" for none.
std::string vipServiceHash(const Logf& logf, const std::vector<vellcfg::VIPService>& list);

// The VIP predicate: service address and port pairs the stack intercepts.
using vipPredicate = std::function<bool(netip::AddrPort)>;

// Header value encoding: invalid UTF-8 becomes empty; text with characters outside printable
// ASCII becomes one RFC 2047 "Q" encoded word.
std::string encCorvaneHeaderValue(std::string_view v);

// "301:https://x" gives (301, "https://x"); anything without a 3xx prefix is a 302.
std::pair<int, std::string> parseRedirectWithCode(std::string_view s);
// The proxy URL text for a configured target, and whether TLS is not verified.
std::pair<std::string, bool> expandProxyArg(std::string_view s);

// One reverse proxy per distinct target text.
class reverseProxy final : public http::Handler {
 public:
  Logf logf;
  http::URL url;
  bool insecure = false;
  std::string backend;
  LocalBackend* lb = nullptr;
  std::string socketPath;
  std::atomic<bool> closed{false};

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  void close();

 private:
  http::DialContextFunc backendDialer() const;
  const std::shared_ptr<http::Transport>& getTransport();
  const std::shared_ptr<http::Transport>& getH2CTransport();
  bool shouldProxyViaH2C(const http::Request& r) const;
  void rewrite(http::ProxyRequest& pr);

  // Made by the first request that needs one and kept: later requests read them without a lock.
  OnceValue<std::shared_ptr<http::Transport>> httpTransport_;
  OnceValue<std::shared_ptr<http::Transport>> h2cTransport_;
};

// Target text → proxy; read by requests without the backend lock.
struct serveProxyMap {
  Mutex mu;
  std::map<std::string, std::shared_ptr<reverseProxy>> m HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<reverseProxy> Load(const std::string& k) {
    MutexLock l(mu);
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  }
};

// One listening socket on a node address and port, rebinding with back-off until closed.
class localListener : public std::enable_shared_from_this<localListener> {
 public:
  localListener(LocalBackend* b, netip::AddrPort ap, const Context& parent, Logf logf,
                std::string backoffName, std::function<Error(net::ConnPtr)> handler,
                bool allowAllInterfaces);
  void Run();
  void Close();
  // Waits until a started Run has returned.
  void Wait() { done_.Wait(); }
  bool shouldWarnAboutListenError(const Error& err);
  netip::AddrPort ap;

 private:
  Error handleListenersAccept(const net::ListenerPtr& ln);

  LocalBackend* b_;
  Context ctx_;
  CancelFunc cancel_;
  Logf logf_;
  backoff::Backoff bo_;
  std::function<Error(net::ConnPtr)> handler_;
  Signal done_;  // closed when Run returns
  Mutex mu_;  // the slot of the bound socket's close function
  std::function<void()> closeListener_ HOLLIN_GUARDED_BY(mu_);
  // For a listen-configuration hook binding to the tunnel interface; none is installed here.
  [[maybe_unused]] bool allowAllInterfaces_;
};

// The web interface's server and local API client, under their own lock.
struct webClientState {
  Mutex mu;
  std::shared_ptr<local::Client> lc HOLLIN_GUARDED_BY(mu);
  std::optional<WebClientServer> server HOLLIN_GUARDED_BY(mu);
  // The connections being served, closed by the shutdown.
  std::set<std::shared_ptr<http::Server>> conns HOLLIN_GUARDED_BY(mu);
};

// Unix-socket backends, refusing the node's own local-API socket at every step.
bool isCorvanedSocket(const std::string& socketPath, const std::string& path);
bool isCorvanedSocketFd(const std::string& socketPath, int fd);
// A path-only descriptor of path whose last element cannot escape its directory; -1 for none.
int pinUnixSocketPath(const std::string& path);
Result<net::ConnPtr> dialPinnedUnixSocket(const Context& ctx, int fd);
Result<net::ConnPtr> dialServeUnixSocket(const Context& ctx, const std::string& socketPath,
                                         const std::string& path, const Logf& logf);
Error refuseIfConnectedToCorvanedSocket(const std::string& socketPath, const net::Conn& c,
                                        const Logf& logf);

// Copies both ways, first writing a PROXY header of version (0: none) to the backend.
Error forwardTCPWithProxyProtocol(LocalBackend& b, net::ConnPtr client, net::ConnPtr backend,
                                  int version, netip::AddrPort src, uint16_t dport,
                                  const std::string& target);

// Installs the serving hooks and routes; called once from Init.
void serveInit();

}  // namespace hollin::ipnlocal
