#include "net/cvhttpproxy/cvhttpproxy.h"

#include <functional>
#include <set>

#include "base/fmt.h"
#include "base/net/addr.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "envknob/envknob.h"

namespace hollin::cvhttpproxy {

namespace {

using ProxyFunc = std::function<Result<std::optional<http::URL>>(const http::Request&)>;

struct State {
  Mutex mu;
  bool read HOLLIN_GUARDED_BY(mu) = false;
  EnvConfig cfg HOLLIN_GUARDED_BY(mu);
  ProxyFunc fn HOLLIN_GUARDED_BY(mu);
  Mutex announcedMu;
  std::set<std::string> announced HOLLIN_GUARDED_BY(announcedMu);
};
State& S() {
  static State* s = new State();
  return *s;
}

std::string env2(const char* a, const char* b) {
  std::string v = envknob::Getenv(a);
  return v.empty() ? envknob::Getenv(b) : v;
}

void readLocked(State& s) HOLLIN_REQUIRES(s.mu) {
  if (s.read) return;
  s.read = true;
  s.cfg = {env2("HTTP_PROXY", "http_proxy"), env2("HTTPS_PROXY", "https_proxy"), env2("NO_PROXY", "no_proxy")};
}

ProxyFunc build(const EnvConfig& c) { return http::ProxyFromConfig({c.HTTPProxy, c.HTTPSProxy, c.NoProxy}); }

Mutex logMu;
Logf& logSlot() HOLLIN_REQUIRES(logMu) {
  static Logf* l = new Logf(StderrLogf());
  return *l;
}
Logf logger() {
  MutexLock l(logMu);
  return logSlot();
}

std::string normalize(const std::string& hostport) {
  auto hp = net::SplitHostPort(hostport);
  if (hp && (hp->host == "::1" || hp->host.starts_with("127.0.0."))) return "localhost:" + hp->port;
  return hostport;
}

}  // namespace

EnvConfig CurrentEnvConfig() {
  State& s = S();
  MutexLock l(s.mu);
  readLocked(s);
  return s.cfg;
}

void ResetForTest() {
  State& s = S();
  MutexLock l(s.mu);
  s.read = false;
  s.fn = nullptr;
}

Result<std::optional<http::URL>> ProxyFromEnvironment(const http::Request& req) {
  ProxyFunc fn;
  {
    State& s = S();
    MutexLock l(s.mu);
    readLocked(s);
    if (!s.fn) s.fn = build(s.cfg);
    fn = s.fn;
  }
  auto r = fn(req);
  if (r && *r) {
    State& s = S();
    std::string text = (*r)->String();
    MutexLock l(s.announcedMu);
    if (s.announced.insert(text).second)
      logger()("cvhttpproxy: using proxy %q for URL: %q", (*r)->Redacted(), req.URL.Redacted());
  }
  // No OS proxy source applies on this platform (the Synology one needs that distribution).
  return r;
}

void InvalidateCache() {}

void SetSelfProxy(const std::vector<std::string>& addrs) {
  State& s = S();
  MutexLock l(s.mu);
  readLocked(s);
  std::string h = normalize(s.cfg.HTTPProxy), hs = normalize(s.cfg.HTTPSProxy);
  for (const auto& a : addrs) {
    std::string n = normalize(a);
    if (!h.empty() && h == n) {
      logger()("cvhttpproxy: skipping HTTP_PROXY pointing to self: %q", a);
      s.cfg.HTTPProxy.clear();
      h.clear();
    }
    if (!hs.empty() && hs == n) {
      logger()("cvhttpproxy: skipping HTTPS_PROXY pointing to self: %q", a);
      s.cfg.HTTPSProxy.clear();
      hs.clear();
    }
  }
  s.fn = nullptr;
}

Result<std::string> GetAuthHeader(const http::URL& proxy) {
  if (std::string fake = envknob::Getenv("CV_DEBUG_FAKE_PROXY_AUTH"); !fake.empty()) return fake;
  if (proxy.User && !proxy.User->username.empty()) {
    if (!proxy.User->passwordSet) return std::string();
    return "Basic " + Base64Encode(proxy.User->username + ":" + proxy.User->password);
  }
  return std::string();
}

std::string RedactedAuth(std::string_view value) {
  if (value.empty()) return "";
  return Sprintf("[redacted: %d bytes]", value.size());
}

void SetTransportGetProxyConnectHeader(http::Transport& tr) {
  tr.GetProxyConnectHeader = [](const Context&, const http::URL& proxy, std::string_view) -> Result<http::Header> {
    http::Header h;
    auto v = GetAuthHeader(proxy);
    if (!v) {
      logger()("failed to get proxy Auth header for %v; ignoring: %v", proxy.Redacted(), v.err());
      return h;
    }
    if (!v->empty()) h.Set("Proxy-Authorization", *v);
    return h;
  };
  tr.OnProxyConnectResponse = [](const Context&, const http::URL& proxy,
                                 const http::ProxyConnectResponse& res) -> Error {
    logger()("cvhttpproxy: CONNECT response from %v for target %q (auth %q): %v", proxy.Redacted(), res.Target,
             RedactedAuth(res.Sent.Get("Proxy-Authorization")), res.Status);
    return {};
  };
}

void SetLogfForTest(Logf logf) {
  MutexLock l(logMu);
  logSlot() = logf ? std::move(logf) : StderrLogf();
}

Result<SynologyProxies> ParseSynologyConfig(std::string_view contents) {
  std::map<std::string, std::string> kv;
  size_t start = 0;
  while (start <= contents.size()) {
    size_t nl = contents.find('\n', start);
    std::string line(contents.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? contents.size() + 1 : nl + 1;
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && isspace(static_cast<unsigned char>(line.front()))) line.erase(line.begin());
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return Errorf("missing \"=\" in proxy.conf line: %q", line);
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  SynologyProxies out;
  if (kv["proxy_enabled"] != "yes") return out;
  auto make = [&](const std::string& host, const std::string& port) -> std::optional<http::URL> {
    if (host.empty()) return std::nullopt;
    http::URL u;
    u.Scheme = "http";
    if (kv["auth_enabled"] == "yes") u.User = http::Userinfo{kv["proxy_user"], kv["proxy_pwd"], true};
    if (port.empty()) u.Host = host;
    else if (host.find(':') == std::string::npos) u.Host = host + ":" + port;
    else u.Host = "[" + host + "]:" + port;
    return u;
  };
  out.HTTPS = make(kv["https_host"], kv["https_port"]);
  out.HTTP = make(kv["http_host"], kv["http_port"]);
  return out;
}

}  // namespace hollin::cvhttpproxy
