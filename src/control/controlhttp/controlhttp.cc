/*
 * Dial runs either one dialHostOpt by name or one delayed dialHostOpt per plan candidate. Each
 * dialHostOpt races an http and an https URL, and dialURL wraps tryURLUpgrade between the two
 * halves of the Noise handshake. Both racing levels share one shape: tasks offer a result on an
 * unbuffered channel while the caller's loop selects over results and its context, then cancels
 * the sub-context and waits for the tasks. A connection therefore either goes up to the caller or
 * is closed by the task that opened it.
 */
#include "control/controlhttp/controlhttp.h"

#include <cmath>

#include "base/chan.h"
#include "base/net/addr.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/strconv.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "net/dnsfallback/dnsfallback.h"

namespace hollin::controlhttp {

namespace {

constexpr std::string_view upgradeHeaderValue = "corvane-control-protocol";
constexpr std::string_view handshakeHeaderName = "X-Corvane-Handshake";
constexpr std::string_view serverUpgradePath = "/cv2021";
// Head start of the http attempt over the https one when 443 is not forced; a non-zero
// testFallbackDelay replaces it.
constexpr Duration defaultFallbackDelay = std::chrono::milliseconds(500);

constinit envknob::BoolKnob forceNoise443Knob("CV_FORCE_NOISE_443");
constinit envknob::BoolKnob debugNoiseDial("CV_DEBUG_NOISE_DIAL");

// Plan delays are fractional seconds: 0.5 becomes 500 ms.
Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

http::URL makeURL(std::string_view scheme, const std::string& host, const std::string& port) {
  http::URL u;
  u.Scheme = std::string(scheme);
  u.Host = net::JoinHostPort(host, port);  // brackets an IPv6 literal
  u.Path = std::string(serverUpgradePath);
  return u;
}

// An unset address gives an empty string, which the ACE log line turns into "dns".
std::string addrText(const netip::Addr& a) { return a.IsValid() ? a.String() : std::string(); }

// Carries its URL along because both attempts share one channel and the receiver tells them apart
// by scheme.
struct tryURLRes {
  http::URL u;
  Result<ClientConnPtr> conn = Error(NewError("not dialed"));
};

struct dialResult {
  Result<ClientConnPtr> conn = Error(NewError("not dialed"));
};

dnscache::DialContextFunc plainDialer() {
  return [](const Context& ctx, std::string_view network, std::string_view addr) {
    net::Dialer d;
    return d.DialContext(ctx, network, addr);
  };
}

}  // namespace

// The static local registers the warnable on the first call; later calls return the same pointer.
const health::Warnable* ScreenTimeWarnable() {
  static const health::Warnable* w = health::Register(health::Warnable{
      .Code = "macos-screen-time",
      .Title = "Corvane blocked by Screen Time",
      .Text = health::StaticMessage(
          "macOS Screen Time seems to be blocking Corvane. Try disabling Screen Time in System "
          "Settings > Screen Time > Content & Privacy > Access to Web Content."),
      .Severity = std::string(health::SeverityHigh),
      .ImpactsConnectivity = true,
  });
  return w;
}

void Register() {
  ScreenTimeWarnable();
  tlsdial::MITMWarnable();
  forceNoise443Knob.Register();
  debugNoiseDial.Register();
  (void)envknob::BoolDefaultTrue("CV_USE_CONTROL_DIAL_PLAN");
}

Result<ClientConnPtr> Dialer::Dial(const Context& ctx) {
  // The one check of Hostname: the inner steps build their URLs from it without looking again,
  // also when a candidate supplies the IP.
  if (Hostname.empty()) return NewError("required Dialer.Hostname empty");
  return dial(ctx);
}

Result<ClientConnPtr> Dialer::dial(const Context& ctx) {
  // Re-arms the one-time log line in forceNoise443, which several candidates may reach at once.
  logPort80Failure = true;
  // An empty candidate list has to leave here: with no task to send a result, the loop below would
  // wait until the context ended.
  if (!envknob::BoolDefaultTrue("CV_USE_CONTROL_DIAL_PLAN") || !DialPlan || !DialPlan->Candidates ||
      DialPlan->Candidates->empty()) {
    return dialHostOpt(ctx, {}, {});
  }
  const auto cands = *DialPlan->Candidates;
  // Cancelling this child stops the losing candidates and leaves the caller's context usable for
  // the DNS fallback.
  auto sub = WithCancel(ctx);
  Chan<dialResult> results;  // unbuffered: a result nobody takes is closed by its task
  WaitGroup wg;
  for (const vellcfg::ControlIPCandidate& c : cands) {
    // All candidates start together and each waits out its own delay. They borrow sub and results
    // by reference, so this function must not return before wg.Wait().
    wg.Go("controlhttp.dialplan", [this, c, &sub, &results] {
      // A task whose wait is cut short sends nothing; that happens only once sub.ctx has ended,
      // when the loop no longer needs its count.
      if (c.DialStartDelaySec > 0 && clock().Sleep(seconds(c.DialStartDelaySec), sub.ctx)) return;
      if (sub.ctx.Err()) return;
      if (!c.ACEHost.empty()) {
        std::string ip = addrText(c.IP);
        Logf("[v2] controlhttp: waited %.2f seconds, dialing %q via ACE %s (%s)", c.DialStartDelaySec,
             Hostname, c.ACEHost, ip.empty() ? std::string("dns") : ip);
      } else {
        Logf("[v2] controlhttp: waited %.2f seconds, dialing %q @ %s", c.DialStartDelaySec, Hostname,
             addrText(c.IP));
      }
      // The limit starts after the delay, so a candidate with delay 2 and timeout 10 may run until
      // second 12.
      auto limit = WithTimeout(sub.ctx, seconds(c.DialTimeoutSec), &clock());
      dialResult r{dialHostOpt(limit.ctx, c.IP, c.ACEHost)};
      limit.cancel();
      bool taken = false;
      // Without the second case a task finishing after the winner would block forever, as nobody
      // receives any more. The flag tells which case ran and so who owns the connection.
      Select({OnSend(results, r, [&] { taken = true; }), OnDone(sub.ctx)});
      if (taken && r.conn.ok()) {
        Logf("[v1] controlhttp: succeeded dialing %q @ %v from dial plan", Hostname,
             c.ACEHost.empty() ? addrText(c.IP) : c.ACEHost);
      } else if (!taken && r.conn.ok()) {
        (void)(*r.conn)->Close();
      }
    });
  }
  Result<ClientConnPtr> out = Error(NewError("no result"));
  std::vector<Error> errs;
  bool done = false;
  bool fallback = false;
  while (!done) {
    Select({
        OnRecv(results, [&](std::optional<dialResult> r) {
          if (!r) return;
          if (r->conn.ok()) {
            out = std::move(r->conn);
            done = true;
            return;
          }
          errs.push_back(r->conn.err());
          // Each task sends at most one result, so as many errors as candidates means that none is
          // still running: with three candidates, the third failure triggers the fallback.
          if (errs.size() == cands.size()) {
            std::string joined;
            for (size_t i = 0; i < errs.size(); i++) joined += (i ? "\n" : "") + errs[i].Message();
            Logf("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=%s", joined);
            fallback = true;
            done = true;
          }
        }),
        OnDone(ctx, [&] {
          Logf("controlhttp: context aborted dialing");
          out = ctx.Err();
          done = true;
        }),
    });
  }
  // Cancel must come before the wait, or Wait would sit through the remaining delays and hang on
  // tasks blocked in their send.
  sub.cancel();
  wg.Wait();
  // Uses ctx, since sub is already cancelled, and runs after the wait so that it does not compete
  // with plan attempts.
  if (fallback) return dialHostOpt(ctx, {}, {});
  return out;
}

// Asking has a side effect: a call that gets past the knob stamps the tracker, so a second one
// within 120 s answers true, even from another candidate or the fallback of the same dial.
bool Dialer::forceNoise443() {
  if (forceNoise443Knob()) return true;
  if (HealthTracker != nullptr && HealthTracker->LastNoiseDialWasRecent()) {
    bool expected = true;
    // The exchange succeeds for one caller per dial, which keeps parallel candidates from
    // repeating the message.
    if (logPort80Failure.compare_exchange_strong(expected, false)) {
      Logf("controlhttp: forcing port 443 dial due to recent noise dial");
    }
    return true;
  }
  return false;
}

// An invalid optAddr with an empty optACEHost means that the host name is resolved normally.
Result<ClientConnPtr> Dialer::dialHostOpt(const Context& ctx, netip::Addr optAddr,
                                          const std::string& optACEHost) {
  auto sub = WithCancel(ctx);
  http::URL u80 = makeURL("http", Hostname, HTTPPort.empty() ? "80" : HTTPPort);
  std::optional<http::URL> u443;
  if (HTTPSPort != "none" && optACEHost.empty()) {
    u443 = makeURL("https", Hostname, HTTPSPort.empty() ? "443" : HTTPSPort);
  }
  // Asked once and kept, because each call changes what the next one answers.
  const bool try443 = forceNoise443();

  Chan<tryURLRes> ch;  // unbuffered
  WaitGroup wg;
  // The URL is copied into the task, while sub and ch are borrowed until wg.Wait() below.
  auto tryURL = [&](http::URL u) {
    wg.Go("controlhttp.attempt", [this, u, optAddr, optACEHost, &sub, &ch] {
      std::string second = !optACEHost.empty() ? optACEHost : addrText(optAddr);
      if (debugNoiseDial()) Logf("trying noise dial (%v, %v) ...", u.String(), second);
      tryURLRes res{u, dialURL(sub.ctx, u, optAddr, optACEHost)};
      if (debugNoiseDial()) {
        Logf("noise dial (%v, %v) = (%v, %v)", u.String(), second,
             res.conn.ok() ? std::string("conn") : std::string("<nil>"),
             res.conn.ok() ? Error() : res.conn.err());
      }
      bool taken = false;
      Select({OnSend(ch, res, [&] { taken = true; }), OnDone(sub.ctx)});
      if (!taken && res.conn.ok()) (void)(*res.conn)->Close();
    });
  };

  // Port 80 is left out only when 443 is both forced and available; with HTTPSPort "none" it is
  // dialed even under force.
  if (!(try443 && u443)) tryURL(u80);
  Timer t443;
  bool started443 = false;
  if (u443 && try443) {
    started443 = true;  // a zero delay needs no timer
    tryURL(*u443);
  } else if (u443) {
    t443 = clock().NewTimer(testFallbackDelay != Duration(0) ? testFallbackDelay : defaultFallbackDelay);
  }
  Error err80, err443;
  // Fills the http slot in advance, so a failed https attempt alone meets the two-error test
  // below.
  if (try443) err80 = NewError("TLS forced: no port 80 dialed");
  Result<ClientConnPtr> out = Error(NewError("no result"));
  bool done = false;
  while (!done) {
    Select({
        OnlyIf(u443.has_value() && !started443, OnRecv(t443.C(), [&](std::optional<Time>) {
                 started443 = true;
                 tryURL(*u443);
               })),
        OnRecv(ch, [&](std::optional<tryURLRes> r) {
          if (!r) return;
          if (r->conn.ok()) {
            out = std::move(r->conn);
            done = true;
            return;
          }
          if (r->u.Scheme == "http") {
            err80 = r->conn.err();
            // A failed http attempt makes the rest of the head start pointless: refused after 80
            // ms, https starts at 80 ms instead of 500.
            if (u443 && !started443) {
              t443.Stop();
              started443 = true;
              tryURL(*u443);
            }
          } else {
            err443 = r->conn.err();
          }
          if (err80 && err443) {
            out = Errorf("all connection attempts failed (HTTP: %v, HTTPS: %v)", err80, err443);
            done = true;
          }
        }),
        OnDone(sub.ctx, [&] {
          // Wrapping with %w keeps the context's error recognizable to callers.
          out = Errorf("connection attempts aborted by context: %w", sub.ctx.Err());
          done = true;
        }),
    });
  }
  t443.Stop();
  // Releases the losing attempt, which closes its own connection if it had succeeded; only then
  // can Wait return.
  sub.cancel();
  wg.Wait();
  return out;
}

// Each attempt makes its own handshake state, so racing attempts share no initiation. Continue
// finishes the handshake on the upgraded connection, which is still owned here and is closed if
// that fails.
Result<ClientConnPtr> Dialer::dialURL(const Context& ctx, const http::URL& u, netip::Addr optAddr,
                                      const std::string& optACEHost) {
  auto d = controlbase::ClientDeferred(MachineKey, ControlKey, ProtocolVersion);
  if (!d.ok()) return d.err();
  auto conn = tryURLUpgrade(ctx, u, optAddr, optACEHost, d->Initiation);
  if (!conn.ok()) return conn.err();
  auto nc = d->Continue(ctx, *conn);
  if (!nc.ok()) {
    (void)(*conn)->Close();
    return nc.err();
  }
  return std::make_shared<ClientConn>(*nc);
}

Result<net::ConnPtr> Dialer::tryURLUpgrade(const Context& ctx, const http::URL& u, netip::Addr optAddr,
                                           const std::string& optACEHost,
                                           const controlbase::initiationMessage& init) {
  // A given address wins over the shared cache, and a private resolver with a fallback lookup
  // serves when neither is there.
  std::shared_ptr<dnscache::Resolver> resolver;
  if (optAddr.IsValid()) {
    resolver = std::make_shared<dnscache::Resolver>();
    // The URL keeps the host name for the Host header and TLS while the lookup of that name yields
    // the fixed address.
    resolver->SingleHost = u.Hostname();
    resolver->SingleHostStaticResult = {optAddr};
    resolver->Logf = Logf;
  } else if (DNSCache) {
    resolver = DNSCache;
  } else {
    resolver = std::make_shared<dnscache::Resolver>();
    resolver->Forward = dnscache::Get()->Forward;
    resolver->LookupIPFallback = dnsfallback::MakeLookupFunc(Logf, NetMon);
    resolver->UseLastGood = true;
  }
  dnscache::DialContextFunc dialer = Dialer ? Dialer : plainDialer();
  if (!optACEHost.empty()) return NewError("feature not included in this build");

  auto tr = std::make_shared<http::Transport>();
  // The transport serves this one request, so its idle connections are dropped on every return
  // path.
  struct closeIdle {
    std::shared_ptr<http::Transport> tr;
    ~closeIdle() { tr->CloseIdleConnections(); }
  } closer{tr};
  // The node's proxy discovery, with its CONNECT credentials, as every other control request
  // uses: the raw environment would miss both.
  if (proxyFunc) {
    tr->Proxy = proxyFunc;
  } else {
    tr->Proxy = feature::HookProxyFromEnvironment.GetOrNil();
    if (auto f = feature::HookProxySetTransportGetProxyConnectHeader.GetOrNil()) f(*tr);
  }
  tr->DialContext = dnscache::Dialer(dialer, resolver);
  // The 101 upgrade exists in HTTP/1.1 but not in HTTP/2, so negotiating HTTP/2 would break the
  // request.
  tr->ForceAttemptHTTP2 = false;
  tr->Protocols.HTTP1 = true;
  tr->Protocols.HTTP2 = false;
  tr->Protocols.UnencryptedHTTP2 = false;

  auto base = std::make_shared<tls::Config>();
  base->RootCAs = ExtraRootCAs;
  auto tlsConf = tlsdial::Config(HealthTracker, base);
  // The wrapper below softens only VerifyConnection. Were the built-in check still on, it would
  // reject a certificate before the wrapper ran.
  if (!tlsConf->InsecureSkipVerify || !tlsConf->VerifyConnection) Fatal("unexpected");
  // The server is authenticated by the Noise handshake against the key the node already holds,
  // so a certificate that fails verification here is only logged.
  auto verify = tlsConf->VerifyConnection;
  const std::string host = u.Hostname();
  tlsConf->VerifyConnection = [verify, host, logf = Logf,
                               omit = omitCertErrorLogging](const tls::ConnectionState& cs) -> Error {
    if (Error e = verify(cs)) {
      if (logf && !omit) logf("warning: TLS cert verificication for %q failed: %v", host, e);
    }
    return {};
  };
  tr->TLSClientConfig = tlsConf;
  // Both TLS routes get the same config, so the log-only verifier applies whichever one makes the
  // connection.
  tr->DialTLSContext = dnscache::TLSDialer(dialer, resolver, tlsConf);

  // The initiation is binary, hence the base64 in its header; sending it with the request saves a
  // round trip before the handshake.
  auto req = http::NewRequest(ctx, "POST", u.String());
  if (!req.ok()) return req.err();
  (*req)->Header.Set("Upgrade", std::string(upgradeHeaderValue));
  (*req)->Header.Set("Connection", "upgrade");
  (*req)->Header.Set(std::string(handshakeHeaderName), Base64Encode(init));
  // The callback may run on another thread than this one, so both sides take the lock.
  Mutex connMu;
  net::ConnPtr recorded;
  (*req)->GotConn = [&](const net::ConnPtr& c) {
    MutexLock l(connMu);
    recorded = c;
  };
  auto resp = tr->RoundTrip(**req);
  if (!resp.ok()) return resp.err();
  const http::ResponsePtr& r = *resp;
  if (r->StatusCode != 101) {
    (void)r->Body->Close();
    return Errorf("unexpected HTTP response: %s", r->Status);
  }
  {
    // The recorded connection is only tested for presence; what the caller gets is r->Upgraded.
    MutexLock l(connMu);
    if (!recorded) {
      (void)r->Body->Close();
      return NewError("httptrace didn't provide a connection");
    }
  }
  // A 101 alone is not enough: the answer must name the same protocol, compared byte for byte.
  if (std::string got = r->Header.Get("Upgrade"); got != upgradeHeaderValue) {
    (void)r->Body->Close();
    return Errorf("server switched to unexpected protocol %q", got);
  }
  if (!r->Upgraded) {
    (void)r->Body->Close();
    return NewError("http Transport did not provide a writable body");
  }
  // Ownership passes to dialURL, which closes it if the handshake fails.
  return r->Upgraded;
}

}  // namespace hollin::controlhttp
