// The server's orders inside map messages (pings, debug records) and the node's own requests
// over the Noise channel.

#include "base/io/io.h"
#include "base/json/json.h"
#include "control/controlclient/internal.h"
#include "control/controlclient/mapsession.h"
#include "envknob/envknob.h"
#include "logvell/logvell.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::controlclient {

namespace {

// The Noise client as a transport, for answers that go over the Noise channel.
class noiseRoundTripper final : public http::RoundTripper {
 public:
  explicit noiseRoundTripper(std::shared_ptr<cv2021::Client> c) : c_(std::move(c)) {}
  Result<http::ResponsePtr> RoundTrip(http::Request& req) override { return c_->Do(req.Clone(req.Context())); }

 private:
  std::shared_ptr<cv2021::Client> c_;
};

clientmetric::Metric* setDNSMetric() {
  static clientmetric::Metric* m = clientmetric::NewCounter("controlclient_setdns");
  return m;
}
clientmetric::Metric* setDNSErrorMetric() {
  static clientmetric::Metric* m = clientmetric::NewCounter("controlclient_setdns_error");
  return m;
}

void answerHeadPing(const Context& parent, const Logf& logf, const http::Client& c, const vellcfg::PingRequest& pr,
                    Clock* clock) {
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(15), clock);
  auto req = http::NewRequest(ctx, "HEAD", pr.URL);
  if (!req.ok()) {
    logf("answerHeadPing: NewRequest: %v", req.err());
    cancel();
    return;
  }
  if (pr.Log) logf("answerHeadPing: sending HEAD ping to %v ...", pr.URL);
  const Time t0 = clock->Now();
  auto resp = c.Do(*req);
  const Duration d = roundMs(clock->Since(t0));
  if (!resp.ok()) {
    logf("answerHeadPing error: %v to %v (after %v)", resp.err(), pr.URL, d);
  } else {
    if ((*resp)->Body) (void)(*resp)->Body->Close();
    if (pr.Log) logf("answerHeadPing complete to %v (after %v)", pr.URL, d);
  }
  cancel();
}

Error postPingResult(const Context& parent, Time start, const Logf& logf, const http::Client& c,
                     const vellcfg::PingRequest& pr, const vellcfg::PingResponse& res, Clock* clock) {
  const Duration took = clock->Since(start);
  if (pr.Log) {
    if (!res.Err.empty()) {
      logf("ping to %v failed after %v: %v", pr.IP, took, res.Err);
    } else {
      logf("ping to %v completed in %v. pinger.Ping took %v seconds", pr.IP, res.LatencySeconds, took);
    }
  }
  auto body = json::Marshal(res);
  if (!body.ok()) return body.err();
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(15), clock);
  struct C {
    CancelFunc c;
    ~C() { c(); }
  } cancelOnReturn{cancel};
  auto req = http::NewRequest(ctx, "POST", pr.URL, std::move(*body));
  if (!req.ok()) return Errorf("http.NewRequest(%q): %w", pr.URL, req.err());
  if (pr.Log) logf("postPingResult: sending ping results to %v ...", pr.URL);
  const Time t0 = clock->Now();
  auto resp = c.Do(*req);
  if (!resp.ok()) {
    return Errorf("postPingResult error: %w to %v (after %v)", resp.err(), pr.URL, roundMs(clock->Since(t0)));
  }
  if ((*resp)->Body) (void)(*resp)->Body->Close();
  if (pr.Log) logf("postPingResult complete to %v (after %v)", pr.URL, roundMs(clock->Since(t0)));
  return {};
}

void doPingerPing(const Context& parent, const Logf& logf, const http::Client& c, const vellcfg::PingRequest& pr,
                  Pinger* pinger, const std::string& type, Clock* clock) {
  if (pr.URL.empty() || !pr.IP.IsValid() || !pinger) {
    logf("invalid ping request: missing url, ip or pinger");
    return;
  }
  const Time start = clock->Now();
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(10), clock);
  auto res = pinger->Ping(ctx, pr.IP, type, 0);
  cancel();
  if (!res.ok()) {
    logf("doPingerPing: ping error of type %q to %v after %v: %v", type, pr.IP, roundMs(clock->Since(start)),
         res.err());
    return;
  }
  vellcfg::PingResponse out;
  out.Type = type;
  out.IP = res->IP;
  out.NodeIP = res->NodeIP;
  out.NodeName = res->NodeName;
  out.Err = res->Err;
  out.LatencySeconds = res->LatencySeconds;
  out.Endpoint = res->Endpoint;
  out.PeerRelay = res->PeerRelay;
  out.DERPRegionID = res->DERPRegionID;
  out.DERPRegionCode = res->DERPRegionCode;
  out.PeerAPIPort = res->PeerAPIPort;
  out.IsLocalIP = res->IsLocalIP;
  (void)postPingResult(parent, start, logf, c, pr, out, clock);
}

Error sleepAsRequested(const Context& ctx, const Logf& logf, Duration d, Clock* clock) {
  constexpr Duration maxSleep = std::chrono::seconds(300);
  if (d > maxSleep) {
    logf("sleeping for %v, capped from server-requested %v ...", maxSleep, d);
    d = maxSleep;
  } else {
    logf("sleeping for server-requested %v ...", d);
  }
  Timer t = clock->NewTimer(d);
  Error err;
  Select({OnTimer(t), OnDone(ctx, [&] { err = ctx.Err(); })});
  t.Stop();
  return err;
}

}  // namespace

bool Direct::isUniquePingRequest(const vellcfg::PingRequest* pr) {
  if (!pr || pr->URL.empty()) return false;
  MutexLock l(mu);
  if (pr->URL == lastPingURL) return false;
  lastPingURL = pr->URL;
  return true;
}

void Direct::answerPing(const vellcfg::PingRequest& pr) {
  std::shared_ptr<const http::Client> hc = httpc;
  if (pr.URLIsNoise || pr.Types == "c2n") {
    auto nc = getNoiseClient();
    if (!nc.ok()) {
      logf("failed to get noise client for ping request: %v", nc.err());
      return;
    }
    auto c = std::make_shared<http::Client>();
    c->Transport = std::make_shared<noiseRoundTripper>(*nc);
    hc = c;
  }
  if (pr.Types.empty()) {
    answerHeadPing(closedCtx, logf, *hc, pr, clock);
    return;
  }
  if (pr.Types == "c2n") {
    if (auto f = HookAnswerC2NPing.GetOrNil()) f(logf, c2nHandler, *hc, pr);
    return;
  }
  std::string_view types = pr.Types;
  while (true) {
    auto comma = types.find(',');
    std::string t(types.substr(0, comma));
    if (t == vellcfg::PingCVMP || t == vellcfg::PingICMP || t == vellcfg::PingDisco || t == vellcfg::PingPeerAPI) {
      startTask("controlclient.doPingerPing", [this, hc, pr, t] {
        doPingerPing(closedCtx, logf, *hc, pr, pinger.get(), t, clock);
      });
    } else {
      logf("unsupported ping request type: %q", t);
    }
    if (comma == std::string_view::npos) break;
    types.remove_prefix(comma + 1);
  }
}

Error Direct::handleDebugMessage(const Context& ctx, const vellcfg::Debug& d) {
  if (d.Exit) logf("debug message from control server asks the process to exit with status %d; not exiting", *d.Exit);
  if (d.DisableLogVell) {
    logvell::Disable();
    envknob::SetNoLogsNoSupport();
  }
  const Duration sleep(static_cast<int64_t>(d.SleepSeconds * 1e9));
  if (sleep > Duration(0)) return sleepAsRequested(ctx, logf, sleep, clock);
  return {};
}

Error Direct::SetDNS(const Context& parent, const vellcfg::SetDNSRequest& in) {
  setDNSMetric()->Add(1);
  // Not a structured binding: Clang 15 cannot capture one in the lambda below.
  auto timed = WithTimeout(parent, SetDNSTimeout, clock);
  const Context& ctx = timed.ctx;
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{timed.cancel};
  auto run = [&]() -> Error {
    vellcfg::SetDNSRequest req = in;
    req.Version = vellcfg::CurrentCapabilityVersion;
    auto nc = getNoiseClient();
    if (!nc.ok()) return nc.err();
    auto res = (*nc)->DoWithBody(ctx, "POST", "/machine/set-dns", req, req.NodeKey);
    if (!res.ok()) return res.err();
    http::Response& resp = **res;
    auto body = resp.Body ? io::ReadAll(*resp.Body) : Result<std::string>(std::string());
    if (resp.Body) (void)resp.Body->Close();
    if (resp.StatusCode == 200) {
      vellcfg::SetDNSResponse out;
      Error e = body.ok() ? json::Unmarshal(*body, out) : body.err();
      if (e) {
        logf("error decoding SetDNSResponse: %v", e);
        return Errorf("set-dns-response: %w", e);
      }
      return {};
    }
    return Errorf("set-dns response: %v, %.200s", resp.Status,
                  std::string(TrimSpace(body.ok() ? *body : std::string())));
  };
  Error e = run();
  if (e) setDNSErrorMetric()->Add(1);
  return e;
}

Result<http::ResponsePtr> Direct::DoNoiseRequest(http::RequestPtr req) {
  if (panicOnUse) Fatal("tainted client");
  auto nc = getNoiseClient();
  if (!nc.ok()) return nc.err();
  return (*nc)->Do(std::move(req));
}

Error Direct::SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs) {
  auto nc = getNoiseClient();
  if (!nc.ok()) return Errorf("%w: %w", errNoNoiseClient(), nc.err());
  PersistPtr p = GetPersist();
  auto [nodeKey, ok] = p ? p->PublicNodeKeyOK() : std::make_pair(key::NodePublic(), false);
  if (!ok) return errNoNodeKey();
  if (panicOnUse) Fatal("tainted client");
  vellcfg::SetDeviceAttributesRequest req;
  req.Version = vellcfg::CurrentCapabilityVersion;
  req.NodeKey = nodeKey;
  req.Update = attrs;
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30), clock);
  struct C {
    CancelFunc c;
    ~C() { c(); }
  } cancelOnReturn{cancel};
  auto res = (*nc)->DoWithBody(tctx, "PATCH", "/machine/set-device-attr", req, nodeKey);
  if (!res.ok()) return res.err();
  http::Response& resp = **res;
  auto body = resp.Body ? io::ReadAll(*resp.Body) : Result<std::string>(std::string());
  if (resp.Body) (void)resp.Body->Close();
  if (resp.StatusCode == 200) return {};
  return Errorf("HTTP error from control plane: %v: %s", resp.Status, body.ok() ? *body : std::string());
}

}  // namespace hollin::controlclient
