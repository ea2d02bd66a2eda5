// Debug and diagnostic operations: time-limited component logging, DNS through the node's own
// resolver, pings, the engine-status summary, magic-socket debug actions, requests over the
// control channel, the engine's WireGuard-name lookup and three preference warnings.
#include <chrono>
#include <cmath>

#include "base/chan.h"
#include "base/dnsmessage/dnsmessage.h"
#include "base/select.h"
#include "base/http/client.h"
#include "ipn/ipnlocal/dns_config.h"
#include "ipn/ipnlocal/local_impl.h"
#include "net/cvdial/cvdial.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"
#include "net/cvaddr/cvaddr.h"
#include "util/dnsname/dnsname.h"
#include "version/version.h"

namespace hollin::ipnlocal {
namespace {

std::string componentStateKey(std::string_view c) { return "_debug_" + std::string(c) + "_until"; }

// "1h0m0s", "5m0s", "42s".
std::string roundedDuration(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  if (s < 0) s = 0;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, sec);
  if (m > 0) return Sprintf("%dm%ds", m, sec);
  return Sprintf("%ds", sec);
}

}  // namespace

// ---- component debug logging ----

Error localBackendImpl::SetComponentDebugLogging(std::string_view component, Time until) {
  MutexLock l(mu);
  std::function<void(bool)> setEnabled;
  if (component == "magicsock") {
    auto ms = nb_.magicSock;
    if (ms) setEnabled = [ms](bool v) { ms->SetDebugLoggingEnabled(v); };
  } else if (component == "syspolicy") {
    auto* pc = polc;
    setEnabled = [pc](bool v) { pc->SetDebugLoggingEnabled(v); };
  }
  // "sockstats" has a switch only with a socket-statistics logger, which this platform lacks.
  if (!setEnabled) return Errorf("unknown component %q", component);

  (void)ipn::PutStoreInt(*store, componentStateKey(component), until.IsZero() ? 0 : until.Unix());
  Time now = clock_->Now();
  bool on = now.Before(until);
  setEnabled(on);
  if (on) {
    logf("debugging logging for component %q enabled for %v (until %v)", component,
         roundedDuration(until.Sub(now)), until.UTC().FormatRFC3339());
  } else {
    logf("debugging logging for component %q disabled", component);
  }
  auto it = componentLogUntil.find(component);
  if (it != componentLogUntil.end() && it->second.timer) it->second.timer.Stop();
  Timer t;
  if (on) {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    std::string c(component);
    t = clock_->AfterFunc(until.Sub(now), [wb, c, until, setEnabled] {
      auto b = wb.lock();
      if (!b) return;
      MutexLock l(b->mu);
      auto it = b->componentLogUntil.find(c);
      if (it == b->componentLogUntil.end() || !(it->second.until == until)) return;
      setEnabled(false);
      b->logf("debugging logging for component %q disabled (by timer)", c);
    });
  }
  componentLogUntil[std::string(component)] = componentLogState{until, t};
  return {};
}

Time localBackendImpl::GetComponentDebugLogging(std::string_view component) {
  MutexLock l(mu);
  auto it = componentLogUntil.find(component);
  if (it == componentLogUntil.end() || it->second.until.IsZero()) return {};
  if (!clock_->Now().Before(it->second.until)) return {};
  return it->second.until;
}

void localBackendImpl::setComponentDebugLoggingLocked(std::string_view, Time) {}

// ---- DNS ----

Result<dns::OSConfig> localBackendImpl::GetDNSOSConfig() {
  if (!nb_.dnsManager) return Errorf("DNS manager not available");
  return nb_.dnsManager->GetBaseConfig();
}

Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>> localBackendImpl::QueryDNS(
    std::string_view name, uint16_t queryType) {
  if (!nb_.dnsManager) return Errorf("DNS manager not available");
  auto fqdn = dnsname::ToFQDN(name);
  if (!fqdn.ok()) {
    logf("DNSQuery: failed to parse FQDN %q: %v", name, fqdn.err());
    return fqdn.err();
  }
  std::vector<uint8_t> msg;
  {
    dnsmessage::Header h;
    h.ID = 1;
    h.RecursionDesired = true;
    dnsmessage::Builder b(msg, h);
    auto qn = dnsmessage::Name::FromString(fqdn->String());
    Error err;
    if (!qn.ok()) {
      err = qn.err();
    } else if (!(err = b.StartQuestions())) {
      dnsmessage::Question q;
      q.Name = *qn;
      q.Type = queryType;
      q.Class = dnsmessage::ClassINET;
      err = b.Question(q);
    }
    if (err) {
      logf("DNSQuery: failed to build query: %v", err);
      return err;
    }
  }
  auto res = nb_.dnsManager->Query(ctx_, msg, "tcp", netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), 0));
  if (!res.ok()) {
    logf("DNSQuery: failed to query %q: %v", name, res.err());
    return res.err();
  }
  return std::make_pair(std::move(*res), nb_.dnsManager->GetUpstreamResolvers(fqdn->String()));
}

// ---- ping ----

Result<ipnstate::PingResult> localBackendImpl::Ping(const Context& ctx, netip::Addr ip,
                                                const vellcfg::PingType& type, int size) {
  if (type == "peerapi") {
    Time t0 = clock_->Now();
    ipnstate::PingResult pr;
    pr.IP = ip.String();
    pr.NodeIP = ip.String();
    // Not a structured binding: the lambda below captures it (Clang 15).
    auto timeout = WithTimeout(ctx, std::chrono::seconds(10));
    Context& timed = timeout.ctx;
    CancelFunc& cancel = timeout.cancel;
    struct peerAPIPing {
      vellcfg::NodeView peer;
      std::string base;
    };
    auto ping = [&]() -> Result<peerAPIPing> {
      std::shared_ptr<nodeBackend> cn = currentNode();
      auto [id, ok] = cn->NodeByAddr(ip);
      auto [peer, pok] = ok ? cn->PeerByID(id) : std::pair<vellcfg::NodeView, bool>{};
      if (!ok || !pok) return Errorf("no peer found with Corvane IP %v", ip);
      if (peer.Expired()) return Errorf("peer's node key has expired");
      std::string base = peerAPIBase(cn->NetMap().get(), peer);
      if (base.empty()) return Errorf("no PeerAPI base found for peer %v (%v)", int64_t(id), ip);
      auto req = http::NewRequest(timed, "HEAD", base, std::string());
      if (!req.ok()) return req.err();
      if (!dialer_) return Errorf("no dialer");
      http::Client hc;
      hc.Transport = dialer_->PeerAPITransport();
      auto res = hc.Do(*req);
      if (!res.ok()) return res.err();
      if ((*res)->Body) (void)(*res)->Body->Close();
      if ((*res)->StatusCode != 200) return Errorf("HTTP status %v", (*res)->Status);
      return peerAPIPing{peer, base};
    };
    auto got = ping();
    cancel();
    if (!got.ok() && ctx.Err()) return ctx.Err();
    pr.LatencySeconds = std::chrono::duration<double>(clock_->Now().Sub(t0)).count();
    if (got.ok()) {
      pr.PeerAPIURL = got->base;
      pr.NodeName = got->peer.Name();
    } else {
      pr.Err = got.err().Message();
    }
    return pr;
  }
  auto ch = std::make_shared<Chan<ipnstate::PingResult>>(1);
  e->Ping(ip, type, size, [ch](const ipnstate::PingResult& r) { (void)ch->TrySend(r); });
  ipnstate::PingResult out;
  bool got = false;
  Select({OnRecv(*ch,
                 [&](std::optional<ipnstate::PingResult> r) {
                   if (!r) return;
                   out = std::move(*r);
                   got = true;
                 }),
          OnDone(ctx, [] {})});
  if (!got) return ctx.Err();
  return out;
}

// ---- the engine-status summary ----

ipn::EngineStatus localBackendImpl::parseWgStatusLocked(const wgengine::Status& s) {
  ipn::EngineStatus es;
  es.LiveDERPs = s.DERPs;
  std::string stats, keys;
  for (const auto& p : s.Peers) {
    if (!p.LastHandshake.IsZero()) {
      stats += Sprintf("%d/%d ", p.RxBytes, p.TxBytes);
      keys += p.NodeKey.ShortString() + " ";
      es.NumLive++;
      es.LivePeers[p.NodeKey] = p;
    }
    es.RBytes += int64_t(p.RxBytes);
    es.WBytes += int64_t(p.TxBytes);
  }
  if (es.NumLive > 0) {
    while (!keys.empty() && keys.back() == ' ') keys.pop_back();
    while (!stats.empty() && stats.back() == ' ') stats.pop_back();
    logOnChange::AsLogf(keyLogf)("[v1] peer keys: %s", keys);
    logOnChange::AsLogf(statsLogf)("[v1] v%v peers: %v", version::Long(), stats);
  }
  return es;
}

// ---- magic-socket debug actions ----

Error localBackendImpl::DebugRebind() {
  if (nb_.magicSock) nb_.magicSock->Rebind();
  return {};
}

Error localBackendImpl::DebugReSTUN() {
  if (nb_.magicSock) nb_.magicSock->ReSTUN("explicit-debug");
  return {};
}

Error localBackendImpl::DebugPickNewDERP() {
  if (!nb_.magicSock) return Errorf("no magicsock");
  return nb_.magicSock->DebugPickNewDERP();
}

Error localBackendImpl::DebugBreakDERPConns() {
  if (nb_.magicSock) nb_.magicSock->DebugBreakDERPConns();
  return {};
}

void localBackendImpl::DebugForcePreferDERP(int region) {
  if (nb_.magicSock) nb_.magicSock->DebugForcePreferDERP(region);
}

std::set<netip::Addr> localBackendImpl::DebugPeerRelayServers() {
  std::set<netip::Addr> out;
  if (nb_.magicSock) {
    for (const auto& a : nb_.magicSock->PeerRelays()) out.insert(a);
  }
  return out;
}

std::map<key::NodePublic, key::DiscoPublic> localBackendImpl::DebugPeerDiscoKeys() {
  std::map<key::NodePublic, key::DiscoPublic> out;
  for (const auto& [k, d] : currentNode()->peerDiscoKeys()) out.emplace(k, d);
  return out;
}

Error localBackendImpl::DebugRotateDiscoKey() {
  if (!nb_.magicSock) return Errorf("no magicsock");
  nb_.magicSock->RotateDiscoKey();
  key::DiscoPublic k = nb_.magicSock->DiscoPublicKey();
  if (nb_.tun) nb_.tun->SetDiscoKey(k);
  std::shared_ptr<controlclient::Client> c;
  bool wantRunning;
  {
    MutexLock l(mu);
    c = cc;
    wantRunning = pm->CurrentPrefs().Valid() && pm->CurrentPrefs().WantRunning();
  }
  if (c) c->SetDiscoPublicKey(k);
  if (wantRunning) {
    ipn::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.Prefs.WantRunning = false;
    if (auto r = EditPrefsAs(mp, ipnauth::Unrestricted()); !r.ok()) return r.err();
    mp.Prefs.WantRunning = true;
    if (auto r = EditPrefsAs(mp, ipnauth::Unrestricted()); !r.ok()) return r.err();
  }
  return {};
}

// ---- the control channel ----

Result<http::ResponsePtr> localBackendImpl::DoNoiseRequest(http::RequestPtr req) {
  std::shared_ptr<controlclient::Auto> c;
  {
    MutexLock l(mu);
    c = ccAuto;
  }
  if (!c) return Errorf("no client");
  return c->DirectClient()->DoNoiseRequest(std::move(req));
}

class localBackendImpl::noiseRoundTripper final : public http::RoundTripper {
 public:
  explicit noiseRoundTripper(std::weak_ptr<localBackendImpl> b) : b_(std::move(b)) {}
  Result<http::ResponsePtr> RoundTrip(http::Request& req) override {
    auto b = b_.lock();
    if (!b) return Errorf("no client");
    return b->DoNoiseRequest(std::make_shared<http::Request>(req));
  }

 private:
  std::weak_ptr<localBackendImpl> b_;
};

void localBackendImpl::installNoiseRoundTripper() {
  sys_->NoiseRoundTripper.Set(std::make_shared<noiseRoundTripper>(weak_from_this()));
}

// ---- the engine's lookups ----

std::pair<std::string, bool> localBackendImpl::lookupPeerWireGuardString(const std::string& s) {
  auto nb = currentNode();
  auto [id, ok] = nb->NodeByWireGuardString(s);
  if (!ok) return {"", false};
  auto [n, nok] = nb->NodeByID(id);
  if (!nok) return {"", false};
  return {n.Key().ShortString(), true};
}

// ---- warnings that follow the preferences and the host ----

void localBackendImpl::updateWarnSync(const ipn::PrefsView& p) {
  const auto* w = warnables().syncDisabled;
  if (p.Valid() && p.Sync().EqualBool(false)) {
    health_.SetUnhealthy(w);
  } else {
    health_.SetHealthy(w);
  }
}

void localBackendImpl::updateNoSNATWarning(const ipn::PrefsView& p) {
  const auto* w = warnables().noSNATWithExitNode;
  bool bad = false;
  if (p.Valid() && p.NoSNAT() && (*p.AsStruct()).AdvertiseRoutes) {
    bad = cvaddr::ContainsExitRoutes(*(*p.AsStruct()).AdvertiseRoutes);
  }
  if (bad) {
    health_.SetUnhealthy(w);
  } else {
    health_.SetHealthy(w);
  }
}

void localBackendImpl::updateSELinuxHealthWarning() {}

}  // namespace hollin::ipnlocal
