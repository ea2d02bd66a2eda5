#include "net/cvhttpproxy/cvhttpproxy.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/net/addr.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "version/distro/distro.h"

namespace hollin::cvhttpproxy {

namespace {

using ProxyFunc = std::function<Result<std::optional<http::URL>>(const http::Request&)>;

struct State {
  Mutex mu;
  bool read HOLLIN_GUARDED_BY(mu) = false;
  EnvConfig cfg HOLLIN_GUARDED_BY(mu);
  ProxyFunc fn HOLLIN_GUARDED_BY(mu);
  Time noOSProxyUntil HOLLIN_GUARDED_BY(mu);  // the OS source is not asked before this
  Mutex synoMu;
  std::optional<http::URL> synoHTTP HOLLIN_GUARDED_BY(synoMu), synoHTTPS HOLLIN_GUARDED_BY(synoMu);
  Time synoModTime HOLLIN_GUARDED_BY(synoMu);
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

// The modification time of path, the Unix epoch when it cannot be examined.
Time modTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Time::Unix(0, 0);
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Result<SynologyProxies> synologyProxiesFromConfig(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    if (errno == ENOENT) return SynologyProxies{};
    return ErrnoErr(errno, "open " + path);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return ErrnoErr(EIO, "read " + path);
  return ParseSynologyConfig(ss.str());
}

Result<std::optional<http::URL>> synologyProxyFromConfigCached(const http::Request& req) {
  if (req.URL.Scheme.empty() && req.URL.Host.empty()) return std::optional<http::URL>();
  State& s = S();
  const std::string path = GetOSInputs().SynologyConfigPath;
  MutexLock l(s.synoMu);
  Error err;
  Time mt = modTime(path);
  if (mt != s.synoModTime) {
    auto r = synologyProxiesFromConfig(path);
    s.synoModTime = mt;
    s.synoHTTP.reset();
    s.synoHTTPS.reset();
    if (r) {
      s.synoHTTP = r->HTTP;
      s.synoHTTPS = r->HTTPS;
    } else {
      err = r.err();
    }
  }
  auto out = req.URL.Scheme == "https" ? s.synoHTTPS : s.synoHTTP;
  if (err) return err;
  return out;
}

Result<std::optional<http::URL>> linuxSysProxyFromEnv(const http::Request& req) {
  auto& in = GetOSInputs();
  std::string d = in.Distro ? in.Distro() : std::string(distro::Get());
  if (d == distro::Synology) return synologyProxyFromConfigCached(req);
  return std::optional<http::URL>();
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
  {
    MutexLock l(s.mu);
    s.read = false;
    s.fn = nullptr;
  }
  MutexLock l(s.synoMu);
  s.synoModTime = Time();
  s.synoHTTP.reset();
  s.synoHTTPS.reset();
}

OSInputs& GetOSInputs() {
  static OSInputs* o = new OSInputs();
  return *o;
}

Result<std::optional<http::URL>> ProxyFromEnvironment(const http::Request& req) {
  State& s = S();
  ProxyFunc fn;
  {
    MutexLock l(s.mu);
    readLocked(s);
    if (!s.fn) s.fn = build(s.cfg);
    fn = s.fn;
  }
  auto r = fn(req);
  std::optional<http::URL> proxy;
  if (r && *r) {
    proxy = *r;
  } else {
    Time until;
    {
      MutexLock l(s.mu);
      until = s.noOSProxyUntil;
    }
    if (Now().Before(until)) return std::optional<http::URL>();
    auto os = linuxSysProxyFromEnv(req);
    if (os && *os) proxy = *os;
  }
  if (!proxy) {
    if (!r) return r.err();
    return std::optional<http::URL>();
  }
  std::string text = proxy->String();
  {
    MutexLock l(s.announcedMu);
    if (!s.announced.insert(text).second) return proxy;
  }
  logger()("cvhttpproxy: using proxy %q for URL: %q", proxy->Redacted(), req.URL.Redacted());
  return proxy;
}

void InvalidateCache() {
  State& s = S();
  MutexLock l(s.mu);
  s.noOSProxyUntil = Time();
}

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
