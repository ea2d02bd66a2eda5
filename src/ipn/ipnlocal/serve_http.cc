// Serve HTTP handlers: a request's host and port pick a web configuration, the longest mount point
// picks a handler, which answers with text, a redirect, a file or directory, or a reverse proxy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/http/encoded_word.h"
#include "base/http/fileserver.h"
#include "base/http/mux.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/serve_access.h"
#include "net/cvdial/cvdial.h"

namespace hollin::ipnlocal {

namespace {

// Answers HTTP requests on serve ports. Each request locks the backend, copies the configuration
// view under the mutex, finds its handler by host, port and path, and then answers from that
// handler's first non-empty field: text, redirect, path or proxy. Proxy targets map to long-lived
// reverseProxy objects, which a configuration change creates or retires and which share their
// pooled connections between requests. The connection's serve context supplies the port, source
// address and ingress flag that the lookup and the forwarded headers depend on.
constexpr std::string_view kHeadersInfoURL = "https://corvane.invalid/kb/serve-headers";
inline constinit envknob::IntKnob knobMaxIdlePerHost("CV_DEBUG_SERVE_MAX_IDLE_CONNS_PER_HOST");

void writeText(http::ResponseWriter& w, std::string_view s) { (void)w.Write(AsBytes(s)); }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again. The pattern must not be empty, since an empty one matches at every
  // position.
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

// Decodes each sequence rather than only checking its shape. The bytes C3 A9 have a two-byte lead:
// C3 & 1F is 3, and 3 << 6 | 29 gives E9, which is at least 80 and so is accepted.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Zero means a stray continuation byte or an impossible lead byte; the length test catches a
    // sequence cut off by the end of the string.
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; k++) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above the Unicode range and surrogates. C0 80 decodes to 0,
    // which is below the two-byte minimum of 80 hex.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  // A host containing a colon is an IPv6 literal and needs brackets: ::1 with port 443 becomes
  // [::1]:443.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Strips prefix from the request's path; false when the path does not start with it.
bool stripPrefix(http::Request& r, std::string_view prefix) {
  // The root mount point trims to an empty prefix, which leaves the path alone. The comparison is
  // by characters and not by path segments, so callers pass a prefix that getServeHandler has
  // already matched at a slash.
  if (prefix.empty()) return true;
  if (!std::string_view(r.URL.Path).starts_with(prefix)) return false;
  r.URL.Path = r.URL.Path.substr(prefix.size());
  // RawPath is the escaped form of Path, and the two have to agree. If the escaped text does not
  // begin with the prefix it is cleared, leaving Path to decide.
  if (!r.URL.RawPath.empty() && std::string_view(r.URL.RawPath).starts_with(prefix)) {
    r.URL.RawPath = r.URL.RawPath.substr(prefix.size());
  } else {
    r.URL.RawPath.clear();
  }
  return true;
}

// Removes at most one slash: /docs/ becomes /docs, and / becomes empty.
std::string trimTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Prefixes a Location the file server sets with the mount point, once, before the head goes out.
class fixLocationHeaderResponseWriter final : public http::ResponseWriter {
 public:
  fixLocationHeaderResponseWriter(http::ResponseWriter& w, std::string mountPoint)
      : w_(w), mountPoint_(std::move(mountPoint)) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // The header has to be changed before the head is sent, and a handler may send it implicitly
    // by writing a body, so Write does the same.
    fix();
    w_.WriteHeader(code);
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    fix();
    return w_.Write(p);
  }
  Error Flush() override { return w_.Flush(); }
  int Status() const override { return w_.Status(); }

 private:
  void fix() {
    // WriteHeader followed by several writes calls this repeatedly, and without the flag each call
    // would add the mount point again. With mount point /docs/, a Location of /a/ becomes
    // /docs/a/.
    if (fixed_) return;
    fixed_ = true;
    std::string loc = w_.Header().Get("Location");
    if (!loc.empty()) w_.Header().Set("Location", trimTrailingSlash(mountPoint_) + loc);
  }
  http::ResponseWriter& w_;
  std::string mountPoint_;
  bool fixed_ = false;
};

class serveWebHandlerImpl final : public http::Handler {
 public:
  // The handler holds the backend weakly, so it does not extend the backend's life; requests
  // arriving after the backend has gone get a 404.
  explicit serveWebHandlerImpl(std::weak_ptr<localBackendImpl> b) : b_(std::move(b)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::weak_ptr<localBackendImpl> b_;
};

// (handler, mount point, found).
std::tuple<ipn::HTTPHandlerView, std::string, bool> getServeHandler(LocalBackend& b, http::Request& r) {
  std::string host;
  if (r.TLS) {
    // Over TLS the server name from the handshake picks the site, not the Host header.
    host = r.TLS->ServerName;
  } else {
    auto hp = net::SplitHostPort(r.Host);
    host = hp.ok() ? hp->host : r.Host;
    auto prof = b.CurrentProfile();
    const std::string suffix = prof.Valid() ? prof.NetworkProfile().QuillDNSName : std::string();
    // Lets a plain HTTP client use the short name: with the suffix net.example, box becomes
    // box.net.example, the full form used for the lookup.
    if (!suffix.empty() && !std::string_view(host).ends_with("." + suffix)) host += "." + suffix;
  }
  auto sctx = serveHTTPContextKey().Value(r.Context());
  if (!sctx) {
    b.logf_()("[unexpected] localbackend: no serveHTTPContext in request");
    return {{}, "", false};
  }
  // The port comes from the connection's context rather than from the Host header, which the
  // client writes.
  auto [wsc, ok] = serveAccess::webServerConfig(b, host, sctx->ForVIPService, sctx->DestPort);
  if (!ok) return {{}, "", false};
  const auto& handlers = wsc.Deref().Handlers;
  auto find = [&](const std::string& k) -> std::shared_ptr<const ipn::HTTPHandler> {
    auto it = handlers.find(k);
    return it == handlers.end() ? nullptr : it->second;
  };
  // The path as sent is tried first, so an exact mount point wins before any cleaning.
  if (auto h = find(r.URL.Path)) return {ipn::HTTPHandlerView(h), r.URL.Path, true};
  std::string p = http::CleanSlashPath(r.URL.Path);
  if (p.empty() || p[0] != '/') return {{}, "", false};
  for (;;) {
    // Each level is tried with a trailing slash and then without, and then the last segment is
    // dropped. For /a/b the order is /a/b/, /a/b, /a/, /a, //, / and the first hit is the longest
    // mount point.
    for (const std::string& k : {p == "/" ? std::string("//") : p + "/", p}) {
      if (auto h = find(k)) return {ipn::HTTPHandlerView(h), k, true};
    }
    if (p == "/") break;
    size_t slash = p.rfind('/');
    // A slash at index 0 means the parent is the root; substr would give an empty string there and
    // the root mount would not be tried.
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    if (parent == p) break;
    p = std::move(parent);
  }
  return {{}, "", false};
}

void serveFileOrDirectory(LocalBackend& b, http::ResponseWriter& w, http::Request& r,
                          const std::string& path, const std::string& mountPoint) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is an ordinary 404 and is not logged; other stat failures are logged with the
    // path, while the client gets a general message.
    if (errno == ENOENT || errno == ENOTDIR) return http::ReplyError(w, "404 page not found", 404);
    b.logf_()("error calling stat on %s: %v", path, ErrnoErr(errno, "stat"));
    return http::ReplyError(w, "an error occurred reading the file or directory", 500);
  }
  if (S_ISDIR(st.st_mode)) {
    // A request for /docs with the mount point /docs/ is redirected to /docs/, so that relative
    // links in the directory listing resolve inside it.
    if (r.URL.Path + "/" == mountPoint) return http::Redirect(w, r, mountPoint, 302);
    auto fs = http::FileServer::Open(path);
    if (!fs) {
      b.logf_()("error opening %s: %v", path, fs.err());
      return http::ReplyError(w, "an error occurred reading the file or directory", 500);
    }
    // The file server sees paths relative to the directory: with mount point /docs/, a request for
    // /docs/a/b is served as /a/b. The wrapper below puts the mount point back into redirects.
    std::string prefix = trimTrailingSlash(mountPoint);
    if (mountPoint != "/" && !prefix.empty() && !stripPrefix(r, prefix)) return http::NotFound(w, r);
    fixLocationHeaderResponseWriter fw(w, mountPoint);
    (*fs)->ServeHTTP(fw, r);
    return;
  }
  if (!S_ISREG(st.st_mode)) return http::ReplyError(w, "not a file or directory", 500);
  // A file has nothing beneath it, but the upward search can arrive here from a longer path. With
  // a file at /a.txt, a request for /a.txt/x gets a 404.
  if (r.URL.Path != mountPoint) return http::ReplyError(w, "404 page not found", 404);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    b.logf_()("error opening %s: %v", path, ErrnoErr(errno, "open"));
    return http::ReplyError(w, "an error occurred reading the file or directory", 500);
  }
  std::string name = trimTrailingSlash(mountPoint);
  // The served name is the mount point's last segment, so /docs/a.txt gives a.txt. The root trims
  // to an empty string and is named /.
  name = name.empty() ? "/" : name.substr(name.rfind('/') + 1);
  http::ServeOpenFile(w, r, name, fd);
  ::close(fd);
}

void serveWebHandlerImpl::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto b = b_.lock();
  // The local shared pointer keeps the backend alive for the whole request, which matters because
  // reverseProxy holds it as a raw pointer.
  if (!b) return http::ReplyError(w, "404 page not found", 404);
  auto [h, mountPoint, ok] = getServeHandler(*b, r);
  if (!ok) return http::ReplyError(w, "404 page not found", 404);
  if (!h.Text().empty()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    return writeText(w, h.Text());
  }
  if (!h.Redirect().empty()) {
    auto [code, target] = parseRedirectWithCode(h.Redirect());
    target = ReplaceAll(target, "${HOST}", r.Host);
    target = ReplaceAll(target, "${REQUEST_URI}", r.RequestURI);
    return http::Redirect(w, r, target, code);
  }
  // Path is passed with the mount point because the file code needs both to tell the mounted item
  // from what lies below it.
  if (!h.Path().empty()) return serveFileOrDirectory(*b, w, r, h.Path(), mountPoint);
  if (h.Proxy().empty()) return http::ReplyError(w, "empty handler", 500);
  auto proxy = serveAccess::proxies(*b)->Load(h.Proxy());
  // A target is missing from the map when its proxy could not be created, for example because its
  // URL did not parse.
  if (!proxy) return http::ReplyError(w, "unknown proxy destination", 500);
  // The request is the server's, used again once the handler returns: change it in place (a copy
  // per request costs as much as the header work) and put it back afterwards.
  const Context saved = r.Context();
  const http::URL savedURL = r.URL;
  if (const auto& accept = h.Deref().AcceptAppCaps; !accept.empty()) {
    // The accepted capabilities belong to the mount point while the proxy is shared by target, so
    // they travel in the request's context.
    r.SetContext(serveAppCapsKey().WithValue(saved, std::make_shared<const std::vector<std::string>>(accept)));
  }
  // With the mount point /app, /app/x is forwarded as /x and /app as an empty path, which rewrite
  // handles. The strip fails when the match came from the cleaned path and the original one does
  // not start with the mount point.
  if (r.URL.Path == "/" || stripPrefix(r, trimTrailingSlash(mountPoint))) {
    proxy->ServeHTTP(w, r);
  } else {
    http::NotFound(w, r);
  }
  r.SetContext(saved);
  r.URL = savedURL;
}

}  // namespace

std::pair<ipn::WebServerConfigView, bool> serveAccess::webServerConfig(LocalBackend& base,
                                                                       std::string_view host,
                                                                       const std::string& svc,
                                                                       uint16_t port) {
  localBackendImpl& b = implOf(base);
  ipn::ServeConfigView sc;
  std::shared_ptr<const netmap::NetworkMap> nm;
  {
    MutexLock l(b.mu);
    // Only the view is copied under mu; the lookups run after it is released.
    sc = b.serveConfig;
  }
  if (!sc.Valid()) return {{}, false};
  if (!svc.empty()) {
    nm = b.NetMapNoPeers();
    // Service sites are keyed by DNS name: svc:db with the suffix net.example and port 443 is
    // looked up as db.net.example:443. The request's host plays no part here.
    std::string name = std::string_view(svc).starts_with("svc:") ? svc.substr(4) : std::string();
    std::string h = name + "." + (nm ? nm->QuillDNSSuffix() : std::string());
    return sc.FindServiceWeb(svc, joinHostPort(h, port));
  }
  return sc.FindWeb(joinHostPort(host, port));
}

http::HandlerPtr serveAccess::webHandler(LocalBackend& b) {
  return std::make_shared<serveWebHandlerImpl>(implOf(b).weak_from_this());
}

// An optional three-digit prefix picks the status: 301:/new gives 301 and /new. Without a valid
// 3xx prefix the whole text is the target with status 302, so 404:/x redirects to the literal
// 404:/x.
std::pair<int, std::string> parseRedirectWithCode(std::string_view s) {
  if (s.size() > 3 && s[3] == ':') {
    int code = 0;
    bool digits = true;
    for (char c : s.substr(0, 3)) {
      if (c < '0' || c > '9') digits = false;
      code = code * 10 + (c - '0');
    }
    if (digits && code >= 300 && code <= 399) return {code, std::string(s.substr(4))};
  }
  return {302, std::string(s)};
}

std::pair<std::string, bool> expandProxyArg(std::string_view s) {
  if (s.empty()) return {"", false};
  if (s.starts_with("unix:") || s.starts_with("http://") || s.starts_with("https://")) {
    return {std::string(s), false};
  }
  if (s.starts_with("https+insecure://")) return {"https://" + std::string(s.substr(17)), true};
  if (s.find_first_not_of("0123456789") == std::string_view::npos) {
    return {"http://127.0.0.1:" + std::string(s), false};
  }
  return {"http://" + std::string(s), false};
}

// Printable ASCII passes unchanged and other valid UTF-8 is Q-encoded, which keeps control
// characters and line breaks out of the header. Invalid UTF-8 gives an empty value.
std::string encCorvaneHeaderValue(std::string_view v) {
  if (!validUTF8(v)) return {};
  for (unsigned char c : v) {
    if (c < ' ' || c > '~') return http::QEncodeWords("utf-8", v);
  }
  return std::string(v);
}

namespace {

Result<std::shared_ptr<reverseProxy>> proxyHandlerForBackend(LocalBackend& b, const std::string& target) {
  auto [expanded, insecure] = expandProxyArg(target);
  auto rp = std::make_shared<reverseProxy>();
  rp->logf = b.logf_();
  rp->lb = &b;
  rp->backend = target;
  if (std::string_view(expanded).starts_with("unix:")) {
    std::string path = expanded.substr(5);
    if (path.empty()) return NewError("empty unix socket path");
    // The update check refuses this target too; testing again covers configurations that reach the
    // proxy code straight from the store.
    if (isCorvanedSocket(serveAccess::socketPath(b), path)) return errServeToOwnSocket();
    // HTTP needs a host even over a Unix socket; rewrite sends this one as the Host header, and
    // the dialer ignores it.
    rp->url = *http::URL::Parse("http://localhost");
    rp->socketPath = std::move(path);
    return rp;
  }
  auto u = http::URL::Parse(expanded);
  if (!u) return Errorf("invalid url %s: %w", expanded, u.err());
  rp->url = std::move(*u);
  rp->insecure = insecure;
  return rp;
}

}  // namespace

void localBackendImpl::setServeProxyHandlersLocked() {
  if (!serveConfig.Valid()) return;
  std::set<std::string> wanted;
  serveConfig.Deref().Webs([&](const ipn::HostPort&, const ipn::WebServerConfig& web) {
    for (const auto& [mount, h] : web.Handlers) {
      if (!h || h->Proxy.empty()) continue;
      const std::string& target = h->Proxy;
      wanted.insert(target);
      // A known target keeps its proxy, and with it the warm connections, across configuration
      // changes.
      if (serveProxyHandlers->Load(target)) continue;
      logf("serve: creating a new proxy handler for %s", target);
      auto p = proxyHandlerForBackend(*this, target);
      if (!p) {
        logf("[unexpected] could not create proxy for %v: %s", target, p.err());
        // A failed target stays in wanted but not in the map, so the next pass tries again and
        // other targets are unaffected.
        continue;
      }
      MutexLock l(serveProxyHandlers->mu);
      serveProxyHandlers->m[target] = *p;
    }
    return true;
  });
  std::vector<std::shared_ptr<reverseProxy>> retired;
  {
    MutexLock l(serveProxyHandlers->mu);
    for (auto it = serveProxyHandlers->m.begin(); it != serveProxyHandlers->m.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      logf("serve: closing idle connections to %s", it->first);
      retired.push_back(it->second);
      it = serveProxyHandlers->m.erase(it);
    }
  }
  // Closing happens after the map's mutex is released, so requests looking up other proxies do not
  // wait for it.
  for (auto& p : retired) p->close();
}

// ---- reverseProxy ----

void reverseProxy::close() {
  // Set first, so that new requests get a 503 before idle connections are dropped. A request
  // already past that check carries on.
  closed.store(true);
  // A transport not made yet stays unmade.
  if (httpTransport_.Done()) httpTransport_.Get()->CloseIdleConnections();
  if (h2cTransport_.Done()) h2cTransport_.Get()->CloseIdleConnections();
}

http::DialContextFunc reverseProxy::backendDialer() const {
  LocalBackend* b = lb;
  const std::string sock = socketPath;
  return [b, sock](const Context& ctx, std::string_view network,
                   std::string_view addr) -> Result<net::ConnPtr> {
    // With a socket path set, the network and address derived from the URL are ignored and the
    // socket is dialled instead.
    if (!sock.empty()) return dialServeUnixSocket(ctx, serveAccess::socketPath(*b), sock, b->logf_());
    return b->Dialer()->SystemDial(ctx, network, addr);
  };
}

// Built on first use and then shared, because a transport per request would have no idle
// connections to reuse.
const std::shared_ptr<http::Transport>& reverseProxy::getTransport() {
  return httpTransport_.Get([this] {
    auto t = std::make_shared<http::Transport>();
    t->DialContext = backendDialer();
    auto tc = std::make_shared<tls::Config>();
    tc->InsecureSkipVerify = insecure;
    t->TLSClientConfig = tc;
    t->ForceAttemptHTTP2 = true;
    t->MaxIdleConns = 100;
    // A proxy has one backend, so its whole idle allowance may go to it: the client's default of
    // two would close and redial every connection past the second under concurrent requests.
    const int n = int(knobMaxIdlePerHost());
    // A knob that is unset at zero, or negative, falls back to MaxIdleConns, which is 100.
    t->MaxIdleConnsPerHost = n > 0 ? n : t->MaxIdleConns;
    t->IdleConnTimeout = std::chrono::seconds(90);
    t->TLSHandshakeTimeout = std::chrono::seconds(10);
    return t;
  });
}

const std::shared_ptr<http::Transport>& reverseProxy::getH2CTransport() {
  return h2cTransport_.Get([this] {
    auto t = std::make_shared<http::Transport>();
    t->DialContext = backendDialer();
    // Leaves unencrypted HTTP/2 as the one enabled protocol, since plaintext gRPC cannot fall back
    // to HTTP/1.
    t->Protocols.HTTP1 = false;
    t->Protocols.HTTP2 = false;
    t->Protocols.UnencryptedHTTP2 = true;
    return t;
  });
}

bool reverseProxy::shouldProxyViaH2C(const http::Request& r) const {
  if (r.ProtoMajor != 2) return false;
  const std::string ctHeader = r.Header.Get("Content-Type");
  std::string_view ct = ctHeader;
  if (!ct.starts_with("application/grpc")) return false;
  ct.remove_prefix(16);
  // What follows the 16 characters of application/grpc must be nothing, a + or a ;. So
  // application/grpc+proto qualifies and application/grpc-web does not.
  if (!ct.empty() && ct[0] != '+' && ct[0] != ';') return false;
  return !socketPath.empty() || std::string_view(backend).starts_with("http://");
}

void reverseProxy::rewrite(http::ProxyRequest& pr) {
  http::Request& in = *pr.In;
  http::Request& out = *pr.Out;
  // Read before SetURL, which joins the two paths. For an empty request path the backend's own
  // path is then restored exactly, so a backend at /api is not asked for /api/.
  const bool emptyPath = out.URL.Path.empty();
  pr.SetURL(url);
  if (emptyPath && !url.Path.empty()) {
    out.URL.Path = url.Path;
    out.URL.RawPath = url.RawPath;
  }
  // A network backend sees the Host the client asked for; a Unix socket backend sees localhost.
  out.Host = socketPath.empty() ? in.Host : url.Host;
  // Forwarding headers.
  out.Header.Set("X-Forwarded-Host", in.Host);
  if (in.TLS) out.Header.Set("X-Forwarded-Proto", "https");
  auto sctx = serveHTTPContextKey().Value(in.Context());
  if (sctx) out.Header.Set("X-Forwarded-For", sctx->SrcAddr.Addr().String());
  // Identity headers.
  for (const char* k : {"Corvane-User-Login", "Corvane-User-Name", "Corvane-User-Profile-Pic",
                        "Corvane-Ingrail-Request", "Corvane-Headers-Info", "Corvane-App-Capabilities"}) {
    // Removed before any of the returns below, so values sent by the client do not reach the
    // backend as if they came from this proxy.
    out.Header.Del(k);
  }
  if (!sctx) return;
  // Public ingress requests are marked and get no identity, as their source is not a peer to look
  // up.
  if (sctx->Ingrail) {
    out.Header.Set("Corvane-Ingrail-Request", "?1");
    return;
  }
  auto [node, user, found] = lb->WhoIs("tcp", sctx->SrcAddr);
  // A tagged node has no user to name, so its requests go out without identity headers.
  if (found && node.Valid() && !node.IsTagged()) {
    out.Header.Set("Corvane-User-Login", encCorvaneHeaderValue(user.LoginName));
    out.Header.Set("Corvane-User-Name", encCorvaneHeaderValue(user.DisplayName));
    out.Header.Set("Corvane-User-Profile-Pic", user.ProfilePicURL);
    out.Header.Set("Corvane-Headers-Info", std::string(kHeadersInfoURL));
  }
}

void reverseProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (closed.load()) {
    logf("received a request for a proxy that's being closed or has been closed");
    return http::ReplyError(w, "proxy is closed", 503);
  }
  // Capabilities first: a failure answers before anything is forwarded.
  std::string capsHeader;
  bool setCaps = false;
  auto sctx = serveHTTPContextKey().Value(r.Context());
  auto accepted = serveAppCapsKey().Value(r.Context());
  if (sctx && !sctx->Ingrail && accepted && !accepted->empty()) {
    auto caps = lb->PeerCaps(sctx->SrcAddr.Addr());
    std::map<std::string, vellcfg::CapValues> filtered;
    for (const auto& c : *accepted) {
      auto it = caps.find(c);
      // Only capabilities that the mount point accepts and the peer has are passed on; one that
      // the peer lacks is left out.
      if (it != caps.end()) filtered[c] = it->second;
    }
    // The JSON writer gives an empty map as null; a peer with none of the capabilities gets {}.
    auto j = filtered.empty() ? Result<std::string>(std::string("{}")) : json::Marshal(filtered);
    if (!j) {
      logf("serve: failed to serialize filtered PeerCapMap: %v", j.err());
      return http::ReplyError(w, "unable to process app capabilities", 500);
    }
    capsHeader = encCorvaneHeaderValue(*j);
    setCaps = true;
  }
  const bool h2c = shouldProxyViaH2C(r);
  if (h2c) logf("received a proxy request for plaintext gRPC");
  const auto& transport = h2c ? getH2CTransport() : getTransport();
  http::ReverseProxy p;
  p.Transport = transport;
  p.ErrorLog = logf;
  // A negative interval flushes after each write, so streamed responses reach the client without
  // waiting for a buffer to fill.
  p.FlushInterval = Duration(-1);
  p.Rewrite = [this, setCaps, capsHeader](http::ProxyRequest& pr) {
    rewrite(pr);
    // Set after rewrite, which deletes this header along with the other identity headers.
    if (setCaps) pr.Out->Header.Set("Corvane-App-Capabilities", capsHeader);
  };
  p.ServeHTTP(w, r);
}

}  // namespace hollin::ipnlocal
