/*
 * Keeps a log stream's identity in a JSON file, picks a directory for log state and builds the
 * HTTP transport that carries uploads. The private ID is the root of the identity: the public ID
 * is derived from it on creation and again on saving, and validation checks the pair. For uploads,
 * NodeTransportOptions gathers the dial functions and the TLS hook, New chooses between the
 * pretend transport and the real one, and NewRealTransport turns the options into an
 * http::Transport that dials through MakeDialFunc.
 */
#include "logpolicy/logpolicy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/mono.h"
#include "base/net/sock.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "health/health.h"
#include "net/dnscache/dnscache.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netmon/netmon.h"
#include "net/netns/netns.h"
#include "net/tlsdial/tlsdial.h"
#include "net/netutil/netutil.h"
#include "paths/paths.h"
#include "util/testenv/testenv.h"
#include "version/distro/distro.h"

namespace hollin::logpolicy {

// Reports the first failing check. The zero test precedes the comparison of IDs, so an unset
// private ID gets its own message rather than a mismatch.
Error ValidateConfig(const Config* c, std::string_view collection) {
  if (c == nullptr) return NewError("config is nil");
  if (c->Collection != collection) return Errorf("config collection %q does not match %q", c->Collection, collection);
  if (c->PrivateID.IsZero()) return NewError("config has zero PrivateID");
  if (!(c->PrivateID.Public() == c->PublicID)) return NewError("config PrivateID does not match PublicID");
  return {};
}

Error Config::Validate(std::string_view collection) const { return ValidateConfig(this, collection); }

std::string Config::ToBytes() const {
  auto out = json::MarshalIndent(*this, "", "\t");
  return out.ok() ? *out : std::string();
}

namespace {

// Creates missing parents first, by recursion: for "/a/b/c" with only "/a" present it makes
// "/a/b", then "/a/b/c". The recursion ends at an existing directory, at a name without a slash,
// or at one whose last slash comes first. Existing directories keep their mode, and the process
// umask applies to new ones.
Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoErr(ENOTDIR, "mkdir " + dir);
  }
  size_t k = dir.rfind('/');
  if (k != std::string::npos && k > 0) {
    if (Error err = MkdirAll(dir.substr(0, k), mode)) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return ErrnoErr(errno, "mkdir " + dir);
  return {};
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result is never empty.
std::string DirOf(const std::string& p) {
  size_t k = p.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return p.substr(0, k);
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error Config::Save(const std::string& path) {
  // Derived again so that the stored pair matches even when the caller has changed PrivateID; the
  // object itself is updated too.
  PublicID = PrivateID.Public();
  if (Error err = MkdirAll(DirOf(path), 0750)) return err;
  return atomicfile::WriteFile(path, ToBytes(), 0600);
}

Config NewConfig(std::string_view collection) {
  auto id = logid::NewPrivateID();
  if (!id) Fatal("logpolicy: " + id.err().Message());
  Config c;
  c.Collection = std::string(collection);
  c.PrivateID = *id;
  c.PublicID = id->Public();
  return c;
}

Result<Config> ConfigFromFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return ErrnoErr(errno, "open " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return ErrnoErr(errno, "read " + path);
  return ConfigFromBytes(ss.str());
}

// Only parses: a caller who needs the collection and the IDs checked must call Validate on the
// result.
Result<Config> ConfigFromBytes(std::string_view b) {
  Config c;
  if (Error err = json::Unmarshal(b, c)) return err;
  return c;
}

// The candidates are held to different conditions. CV_LOGS_DIR must already be a directory, the
// state file's directory is created if missing, and STATE_DIRECTORY and the cache path are
// returned without being created here. The last resort is a fresh temporary directory, and an
// empty result means that even this failed.
std::string LogsDir(const Logf& logf) {
  // A relative candidate would land in whatever the app's working directory is: skipped.
  auto absolute = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  std::string d = envknob::String("CV_LOGS_DIR");
  if (absolute(d) && IsDir(d)) return d;
  if (distro::Get() == "jetkvm") return "/userdata/corvane/var";
  d = envknob::String("STATE_DIRECTORY");
  if (absolute(d)) {
    logf("logpolicy: using $STATE_DIRECTORY, %q", d);
    return d;
  }
  std::string state = paths::DefaultCorvanedStateFile();
  if (absolute(state)) {
    std::string dir = DirOf(state);
    // An Error tests true on failure, so this branch is the success case; a directory that can't
    // be created leads on to the cache path.
    if (!MkdirAll(dir, 0700)) {
      logf("logpolicy: using system state directory %q", dir);
      return dir;
    }
  }
  std::string cache = envknob::Getenv("XDG_CACHE_HOME");
  if (cache.empty()) {
    std::string home = envknob::Getenv("HOME");
    if (!home.empty()) cache = home + "/.cache";
  }
  if (absolute(cache)) {
    d = cache + "/Corvane";
    logf("logpolicy: using UserCacheDir, %q", d);
    return d;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr && std::string_view(cwd) != "/") {
    logf("logpolicy: using current directory, %q", std::string(cwd));
    return cwd;
  }
  std::string tmpdir = envknob::Getenv("TMPDIR");
  if (!absolute(tmpdir)) tmpdir = "/tmp";
  std::string tmpl = tmpdir + "/corvaned-log-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, so afterwards tmpl holds the real directory name.
  if (mkdtemp(tmpl.data()) != nullptr) {
    logf("logpolicy: using temp directory, %q", tmpl);
    return tmpl;
  }
  return {};
}

namespace detail {

namespace {
class NoopTransport final : public http::RoundTripper {
 public:
  Result<http::ResponsePtr> RoundTrip(http::Request& req) override {
    if (req.Body) {
      // Reads until an error, which includes the end of the body, so the whole upload is consumed
      // as a server would do.
      uint8_t buf[4096];
      for (;;) {
        auto n = req.Body->Read(buf);
        if (!n) break;
      }
      (void)req.Body->Close();
    }
    auto resp = std::make_shared<http::Response>();
    resp->StatusCode = 200;
    resp->Status = "200 OK";
    resp->Body = http::NoBody();
    resp->ContentLength = 0;
    return resp;
  }
};
}  // namespace

http::RoundTripperPtr NoopPretendSuccessTransport() {
  static auto* t = new http::RoundTripperPtr(std::make_shared<NoopTransport>());
  return *t;
}

std::shared_ptr<http::Transport> NewRealTransport(const TransportOptions& opts) {
  auto tr = netutil::NewDefaultTransport();
  tls::ConfigPtr cfg = opts.TLSClientConfig ? std::make_shared<tls::Config>(*opts.TLSClientConfig) : nullptr;
  tr->Proxy = nullptr;
  if (auto [fn, ok] = feature::HookProxyFromEnvironment.GetOk(); ok) tr->Proxy = fn;
  if (auto [fn, ok] = feature::HookProxySetTransportGetProxyConnectHeader.GetOk(); ok) fn(*tr);
  tr->DialContext = MakeDialFunc(opts);
  tr->IdleConnTimeout = std::chrono::hours(1);
  tr->MaxIdleConns = 2;
  if (envknob::Bool("CV_DEBUG_FORCE_H1_LOGS")) {
    cfg = nullptr;
    tr->ForceAttemptHTTP2 = false;
    tr->Protocols = http::Protocols{.HTTP1 = true, .HTTP2 = false};
  }
  if (opts.TLSConfig) {
    cfg = opts.TLSConfig(opts.Health, cfg);
  } else {
    cfg = cfg ? cfg : std::make_shared<tls::Config>();
  }
  // Copied once more before the minimum is set: the object the hook returned stays unchanged, and
  // the hook can't lower the limit.
  auto final = std::make_shared<tls::Config>(cfg ? *cfg : tls::Config{});
  final->MinVersion = 0x0304;  // TLS 1.3
  tr->TLSClientConfig = final;
  return tr;
}

}  // namespace detail

namespace {
bool logpolicyPretendsSuccess() { return testenv::InTest() || envknob::Bool("CV_NO_LOGS_NO_SUPPORT"); }
}  // namespace

http::RoundTripperPtr TransportOptions::New() const {
  if (logpolicyPretendsSuccess()) return detail::NoopPretendSuccessTransport();
  return detail::NewRealTransport(*this);
}

namespace detail {

TransportOptions NodeTransportOptions(std::string host, netmon::Monitor* nm, health::Tracker* ht, Logf logf) {
  TransportOptions o;
  o.Host = std::move(host);
  o.Health = ht;
  o.Logf = logf;
  Logf dialLogf = logf ? std::move(logf) : Logf(StderrLogf());
  // Captured by policyDial, so a monitor made here lives as long as any copy of that function.
  // o.NetMon is a bare pointer in either case and keeps nothing alive.
  std::shared_ptr<netmon::Monitor> ownMonitor;
  if (nm == nullptr) {
    ownMonitor = netmon::Monitor::NewStatic();
    nm = ownMonitor.get();
  }
  o.NetMon = nm;

  net::Dialer sys;
  sys.Timeout = std::chrono::seconds(30);
  sys.KeepAlive = std::chrono::seconds(30);
  netns::DialerPtr policy = netns::FromDialer(dialLogf, nm, std::move(sys));
  DialFunc policyDial = [policy, ownMonitor](const Context& ctx, std::string_view network, std::string_view addr) {
    return policy->DialContext(ctx, network, addr);
  };
  o.Dial = policyDial;

  auto resolver = std::make_shared<dnscache::Resolver>();
  resolver->Forward = dnscache::Get()->Forward;
  resolver->UseLastGood = true;
  resolver->LookupIPFallback = dnsfallback::MakeLookupFunc(dialLogf, nm);
  resolver->Logf = dialLogf;
  // The fallback connects through the same policy dialer, so both attempts follow one socket
  // policy; what differs is how the host name is resolved.
  o.FallbackDial = dnscache::Dialer(policyDial, resolver);

  o.TLSConfig = [](health::Tracker* t, tls::ConfigPtr base) -> tls::ConfigPtr {
    // The tracker is a handle: the copy outlives the caller's pointer.
    auto reporter = std::make_shared<tlsdial::TrackerReporter>(t ? *t : health::Tracker());
    auto cfg = tlsdial::Config(reporter.get(), std::move(base));
    // The verifier holds the reporter by pointer only; every copy of the configuration keeps it.
    cfg->VerifyConnection = [reporter, verify = std::move(cfg->VerifyConnection)](const tls::ConnectionState& cs) {
      return verify(cs);
    };
    return cfg;
  };
  return o;
}

}  // namespace detail

http::RoundTripperPtr NewLogvellTransport(std::string host, netmon::Monitor* nm, health::Tracker* ht, Logf logf) {
  // Checked first as well, so the pretend transport builds no monitor and no dialer.
  if (logpolicyPretendsSuccess()) return detail::NoopPretendSuccessTransport();
  return detail::NodeTransportOptions(std::move(host), nm, ht, std::move(logf)).New();
}

// The functions and the logger are copied into the returned closure, so opts need not outlive it.
// Both attempts run under the same context, so time the first one uses up counts against the
// second.
DialFunc MakeDialFunc(const TransportOptions& opts) {
  DialFunc first = opts.Dial;
  if (!first) {
    first = [](const Context& ctx, std::string_view network, std::string_view addr) {
      net::Dialer d;
      d.Timeout = std::chrono::seconds(30);
      d.KeepAlive = std::chrono::seconds(30);
      return d.DialContext(ctx, network, addr);
    };
  }
  Logf logf = opts.Logf ? opts.Logf : StderrLogf();
  DialFunc fallback = opts.FallbackDial;
  return [first, fallback, logf](const Context& ctx, std::string_view network,
                                 std::string_view addr) -> Result<net::ConnPtr> {
    int64_t t0 = MonoNanos();
    auto c = first(ctx, network, addr);
    if (c.ok() || !fallback) return c;
    // Rounded to the nearest millisecond: 1,499,999 ns logs as 1 ms, 1,500,000 ns as 2 ms.
    Duration took = std::chrono::milliseconds((MonoNanos() - t0 + 500000) / 1000000);
    logf("logvell: dial %q failed: %v (in %v), trying bootstrap...", addr, c.err(), took);
    // From here the fallback's result stands: if it fails too, the caller gets its error, and the
    // first one appears only in the log.
    auto c2 = fallback(ctx, network, addr);
    if (c2.ok()) logf("logvell: bootstrap dial succeeded");
    return c2;
  };
}

}  // namespace hollin::logpolicy
