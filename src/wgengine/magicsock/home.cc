// The node's home relay region and its own endpoints and network conditions: one refresh run
// at a time plus one pending reason, re-armed every 20 to 26 s while the node is active.
#include <algorithm>

#include "base/jitter.h"
#include "hostinfo/hostinfo.h"
#include "net/netcheck/report.h"
#include "net/netmon/netmon.h"
#include "types/opt/opt.h"
#include "util/rands/rands.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kIdleStopsReSTUN = seconds(45);

int64_t latencyMs(const NetReport& r, int region) {
  auto it = r.RegionLatency.find(region);
  if (it == r.RegionLatency.end()) return 0;
  return std::chrono::duration_cast<milliseconds>(it->second).count();
}

bool sameSet(const std::vector<vellcfg::Endpoint>& a, const std::vector<vellcfg::Endpoint>& b) {
  auto in = [](const std::vector<vellcfg::Endpoint>& xs, const vellcfg::Endpoint& x) {
    return std::find(xs.begin(), xs.end(), x) != xs.end();
  };
  for (const auto& x : a) {
    if (!in(b, x)) return false;
  }
  for (const auto& x : b) {
    if (!in(a, x)) return false;
  }
  return true;
}

}  // namespace

// ---- home region ----

int Conn::maybeSetNearestDERP(const NetReport& report, bool forced) {
  const bool connected = health_.GetInPollNetMap();
  int old;
  {
    MutexLock l(mu);
    old = myDerp;
  }
  if (!connected && !forced && old != 0) {
    CatalogueCounter("derp_home_no_change_no_control")->Add(1);
    return old;
  }
  int want = report.PreferredDERP;
  if (want == 0) {
    MutexLock l(mu);
    want = pickDERPFallback();
  }
  if (want != old) {
    logf_("magicsock: home DERP changing from derp-%d [%dms] to derp-%d [%dms] (forced=%t)", old,
          latencyMs(report, old), want, latencyMs(report, want), forced);
  }
  if (!setNearestDERP(want)) return 0;
  if (want != old) homeDERPChangedPub_.Publish(HomeDERPChanged{old, want});
  return want;
}

bool Conn::setNearestDERP(int region) {
  MutexLock l(mu);
  if (!derpMap || homeless) {
    myDerp = 0;
    if (homeDERPGauge_) homeDERPGauge_->Set(0);
    health_.SetMagicSockDERPHome(vellcfg::DERPRegionID(0), homeless);
    return false;
  }
  if (region == myDerp) return true;
  if (myDerp != 0 && region != 0) CatalogueCounter("derp_home_change")->Add(1);
  myDerp = region;
  if (homeDERPGauge_) homeDERPGauge_->Set(region);
  health_.SetMagicSockDERPHome(vellcfg::DERPRegionID(region), homeless);
  if (privateKey_.IsZero()) return true;
  const vellcfg::DERPRegion* r = nullptr;
  if (derpMap->Regions) {
    auto it = derpMap->Regions->find(vellcfg::DERPRegionID(region));
    if (it != derpMap->Regions->end() && it->second) r = &*it->second;
  }
  if (r != nullptr) {
    logf_("magicsock: home is now derp-%v (%v)", region, r->RegionCode);
  } else {
    logf_("[unexpected] magicsock: derpMap.Regions[%v] is nil", region);
  }
  if (activeDerps) {
    for (const auto& [rid, ad] : *activeDerps) {
      (void)goTask("derp-note-preferred",
                   [dc = ad.c, home = rid == region] { dc->NotePreferred(home); });
    }
  }
  goDerpConnect(region);
  return true;
}

int Conn::pickDERPFallback() {
  if (!derpMap) return 0;
  const std::vector<vellcfg::DERPRegionID> ids = derpMap->RegionIDs();
  if (ids.empty()) return 0;
  if (myDerp != 0) return myDerp;
  CatalogueCounter("derp_home_fallback")->Add(1);
  return int(ids[size_t(rands::IntN(fallbackSeed, int64_t(ids.size())))].Int());
}

int Conn::fallbackDERPRegionForPeer(const key::NodePublic& peer) {
  MutexLock l(mu);
  auto it = derpRoute.find(peer);
  return it == derpRoute.end() ? 0 : it->second.regionID;
}

void Conn::SetHomeless(bool v) {
  MutexLock l(mu);
  homeless = v;
  if (v && myDerp != 0) {
    const int old = myDerp;
    myDerp = 0;
    // Nothing may go on announcing a home the node no longer holds.
    if (homeDERPGauge_) homeDERPGauge_->Set(0);
    health_.SetMagicSockDERPHome(vellcfg::DERPRegionID(0), true);
    closeDerpLocked(old, "set-homeless");
  }
  if (!v) {
    (void)goTask("magicsock-update-endpoints", [this] { updateEndpoints("set-homeless-disabled"); });
  }
}

Error Conn::DebugPickNewDERP() {
  MutexLock l(mu);
  if (!derpMap) return NewError("no derpmap");
  if (!netInfoLast) return NewError("no netinfo");
  if (derpMap->Regions) {
    for (const auto& [id, r] : *derpMap->Regions) {
      if (!r || int(r->RegionID.Int()) == myDerp) continue;
      const int region = int(r->RegionID.Int());
      logf_("magicsock: [debug] switching derp home to random %v (%v)", region, r->RegionCode);
      // setNearestDERP takes the lock this call holds.
      (void)goTask("magicsock-debug-pick-derp", [this, region] { (void)setNearestDERP(region); });
      vellcfg::NetInfo ni = *netInfoLast;
      ni.PreferredDERP = r->RegionID;
      callNetInfoCallbackLocked(ni);
      return {};
    }
  }
  return NewError("too few regions");
}

void Conn::DebugForcePreferDERP(int region) {
  MutexLock l(mu);
  logf_("magicsock: [debug] force preferred DERP set to: %d", region);
  if (netChecker_) netChecker_->SetForcePreferredDERP(region);
}

// ---- the refresh ----

void Conn::ReSTUN(std::string why) {
  MutexLock l(mu);
  if (closed) return;
  Metrics().reSTUNCalls->Add(1);
  reSTUNCalls.fetch_add(1);
  keepReason(reSTUNReasons, why);
  if (privateKey_.IsZero() && everHadKey) {
    logf_("magicsock: ReSTUN(%q) ignored; stopped, no private key", why);
    return;
  }
  if (endpointsUpdateActive_) {
    if (wantEndpointsUpdate != why) {
      wantEndpointsUpdate = why;
      dlogf(Sprintf("[v1] magicsock: ReSTUN: endpoint update active, need another later (%q)", why));
    }
    return;
  }
  endpointsUpdateActive_ = true;
  if (!goTask("magicsock-update-endpoints", [this, why] { updateEndpoints(why); })) {
    endpointsUpdateActive_ = false;
    muCond_.Broadcast();
  }
}

void Conn::updateEndpoints(std::string why) {
  Metrics().updateEndpoints->Add(1);
  dlogf(Sprintf("[v1] magicsock: starting endpoint update (%s)", why));
  // The in-browser emulator reports no IPv4 send capability by nature; rebinding cannot help it.
  if (noV4Send_.load() && !onlyTCP443_.load() && !hostinfo::IsInVM86() && !closing()) {
    logf_("magicsock: last netcheck reported send error. Rebinding.");
    Rebind();
  }
  auto eps = determineEndpoints(connCtx_);
  if (!eps.ok()) {
    logf_("magicsock: endpoint update (%s) failed: %v", why, eps.err());
  } else if (setEndpoints(*eps)) {
    std::string text;
    for (const auto& ep : *eps) {
      if (!text.empty()) text += ", ";
      text += Sprintf("%s (%s)", ep.Addr.String(), vellcfg::String(ep.Type));
    }
    logf_("magicsock: endpoints changed: %s", text);
    epFunc_(*eps);
  }

  MutexLock l(mu);
  std::string pending = std::move(wantEndpointsUpdate);
  wantEndpointsUpdate.clear();
  if (!closed) {
    if (!pending.empty() &&
        goTask("magicsock-update-endpoints", [this, pending] { updateEndpoints(pending); })) {
      return;
    }
    if (shouldDoPeriodicReSTUNLocked()) {
      JitterRand rng;
      const Duration d = seconds(20) + Duration(int64_t(rng() % uint64_t(Duration(seconds(6)).count())));
      if (periodicReSTUNTimer) {
        if (knobs::debugReSTUNStopOnIdle()) logf_("resetting existing periodicSTUN to run in %v", d);
        periodicReSTUNTimer->Reset(d);
      } else {
        if (knobs::debugReSTUNStopOnIdle()) logf_("scheduling periodicSTUN to run in %v", d);
        periodicReSTUNTimer = clock_->AfterFunc(d, [w = weak_from_this()] {
          auto c = w.lock();
          if (!c) return;
          (void)c->goTask("magicsock-periodic-restun", [c = c.get()] { c->ReSTUN("periodic"); });
        });
      }
    } else {
      if (knobs::debugReSTUNStopOnIdle()) logf_("periodic STUN idle");
      stopPeriodicReSTUNTimerLocked();
    }
  }
  endpointsUpdateActive_ = false;
  muCond_.Broadcast();
}

bool Conn::shouldDoPeriodicReSTUNLocked() {
  if (networkDown() || homeless || peers.nodeCount() == 0 || privateKey_.IsZero()) return false;
  if (!idleFunc_) return true;
  const Duration idle = idleFunc_();
  if (knobs::debugReSTUNStopOnIdle()) {
    logf_("magicsock: periodicReSTUN: idle for %v",
          Duration(std::chrono::duration_cast<seconds>(idle + milliseconds(500))));
  }
  if (idle > kIdleStopsReSTUN && !(controlKnobs_ && controlKnobs_->ForceBackgroundSTUN.load())) {
    return false;
  }
  return true;
}

void Conn::stopPeriodicReSTUNTimerLocked() {
  if (periodicReSTUNTimer) {
    periodicReSTUNTimer->Stop();
    periodicReSTUNTimer.reset();
  }
}

Result<std::vector<vellcfg::Endpoint>> Conn::determineEndpoints(const Context& ctx) {
  std::vector<vellcfg::Endpoint> out;
  const bool omitLocal = knobs::debugOmitLocalAddresses();
  std::vector<netip::AddrPort> added;
  auto add = [&](netip::AddrPort ap, vellcfg::EndpointType t) {
    if (!ap.IsValid()) return;
    if (t == vellcfg::EndpointType::Local && omitLocal) return;
    if (std::find(added.begin(), added.end(), ap) != added.end()) return;
    added.push_back(ap);
    out.push_back({ap, t});
  };
  // Asked before the report so a mapping it starts has the report's run time to be made.
  std::pair<netip::AddrPort, bool> mapped;
  if (portMapper_) mapped = portMapper_->GetCachedMappingOrStartCreatingOne();
  auto report = updateNetInfo(ctx);
  if (!report.ok()) {
    logf_("magicsock.Conn.determineEndpoints: updateNetInfo: %v", report.err());
    return report.err();
  }
  if (portMapper_ && !mapped.second) mapped = portMapper_->GetCachedMappingOrStartCreatingOne();
  if (mapped.second) {
    add(mapped.first, vellcfg::EndpointType::Portmapped);
    setNetInfoHavePortMap();
  }
  const NetReport& r = **report;
  // A checker that made no full report (a stand-in) gives only the two preferred addresses.
  auto [global4, global6] =
      r.Full ? r.Full->GetGlobalAddrs()
             : std::pair<std::vector<netip::AddrPort>, std::vector<netip::AddrPort>>{
                   r.GlobalV4.IsValid() ? std::vector{r.GlobalV4} : std::vector<netip::AddrPort>{},
                   r.GlobalV6.IsValid() ? std::vector{r.GlobalV6} : std::vector<netip::AddrPort>{}};
  for (const auto& ap : global4) add(ap, vellcfg::EndpointType::STUN);
  for (const auto& ap : global6) add(ap, vellcfg::EndpointType::STUN);
  const uint16_t port = uint16_t(port_.load());
  if (!global4.empty() && r.MappingVariesByDestIP.EqualBool(true) && port != 0) {
    add(netip::AddrPortFrom(global4.front().Addr(), port), vellcfg::EndpointType::STUN4LocalPort);
  }
  for (const auto& ap : PretendEndpoints()) add(ap, vellcfg::EndpointType::ExplicitConf);
  if (auto ips = cloudInfo->GetPublicIPs(ctx); ips.ok()) {
    for (const auto& ip : *ips) {
      const uint16_t p = ip.Is4() ? pconn4.Port() : pconn6.Port();
      if (p != 0) add(netip::AddrPortFrom(ip, p), vellcfg::EndpointType::Local);
    }
  }
  // Remembered endpoints join without the add step: a later candidate at the same address and
  // port is still added.
  out = epTracker.update(clock_->Now(), out);
  std::vector<netip::AddrPort> statics;
  {
    MutexLock l(mu);
    statics = staticEndpoints;
  }
  for (const auto& ap : statics) add(ap, vellcfg::EndpointType::ExplicitConf);
  // The relay-only placeholder has no port: there is no local address a peer could reach.
  const netip::AddrPort local = pconn4.LocalAddr();
  if (local.Port() != 0) {
    if (local.Addr().IsUnspecified()) {
      auto la = netmon::LocalAddresses();
      if (!la.ok()) return la.err();
      for (const auto& a : la->Regular) add(netip::AddrPortFrom(a, local.Port()), vellcfg::EndpointType::Local);
      if (la->Regular.empty() && out.empty()) {
        for (const auto& a : la->Loopback) add(netip::AddrPortFrom(a, local.Port()), vellcfg::EndpointType::Local);
      }
    } else {
      add(local, vellcfg::EndpointType::Local);
    }
  }
  return out;
}

Result<std::shared_ptr<const NetReport>> Conn::updateNetInfo(const Context& ctx) {
  std::shared_ptr<const vellcfg::DERPMap> dm;
  {
    MutexLock l(mu);
    dm = derpMap;
  }
  if (!dm || networkDown() || !netChecker_) return std::shared_ptr<const NetReport>(std::make_shared<NetReport>());
  auto report = netChecker_->GetReport(ctx, dm.get());
  if (!report.ok()) return report.err();
  const NetReport& r = **report;
  lastReport_.Store(*report);
  noV4_.store(!r.IPv4);
  noV6_.store(!r.IPv6);
  noV4Send_.store(!r.IPv4CanSend);

  vellcfg::NetInfo ni;
  ni.MappingVariesByDestIP = r.MappingVariesByDestIP;
  ni.UPnP = r.UPnP;
  ni.PMP = r.PMP;
  ni.PCP = r.PCP;
  ni.HavePortMap = portMapper_ && portMapper_->HaveMapping();
  for (const auto& [region, d] : r.RegionV4Latency) {
    ni.DERPLatency[Sprintf("%d-v4", region)] = std::chrono::duration<double>(d).count();
  }
  for (const auto& [region, d] : r.RegionV6Latency) {
    ni.DERPLatency[Sprintf("%d-v6", region)] = std::chrono::duration<double>(d).count();
  }
  ni.WorkingIPv6.Set(r.IPv6);
  ni.OSHasIPv6.Set(r.OSHasIPv6);
  ni.WorkingUDP.Set(r.UDP);
  ni.WorkingICMPv4.Set(r.ICMPv4);
  ni.FirewallMode = hostinfo::FirewallMode();
  ni.PreferredDERP = vellcfg::DERPRegionID(maybeSetNearestDERP(r, false));
  callNetInfoCallback(ni);
  return *report;
}

void Conn::setNetInfoHavePortMap() {
  MutexLock l(mu);
  if (!netInfoLast || netInfoLast->HavePortMap) return;
  vellcfg::NetInfo ni = *netInfoLast;
  ni.HavePortMap = true;
  callNetInfoCallbackLocked(ni);
}

bool Conn::setEndpoints(const std::vector<vellcfg::Endpoint>& eps) {
  const bool anySTUN = std::any_of(eps.begin(), eps.end(), [](const vellcfg::Endpoint& e) {
    return e.Type == vellcfg::EndpointType::STUN;
  });
  MutexLock l(mu);
  if (!anySTUN && !derpMap && !envknob::Bool("IN_CV_TEST")) {
    std::string text;
    for (const auto& e : eps) text += e.Addr.String() + " ";
    dlogf(Sprintf("[v1] magicsock: ignoring pre-DERP map, STUN-less endpoint update: %v", text));
    return false;
  }
  lastEndpointsTime = monoNow();
  runEndpointRefreshedLocked();
  if (eps == lastEndpoints || sameSet(eps, lastEndpoints)) return false;
  lastEndpoints = eps;
  return true;
}

void Conn::SetStaticEndpoints(std::vector<netip::AddrPort> eps) {
  {
    MutexLock l(mu);
    if (eps == staticEndpoints) return;
    staticEndpoints = std::move(eps);
  }
  ReSTUN("static-endpoint-change");
}

// ---- network conditions for the backend ----

void Conn::SetNetInfoCallback(std::function<void(const vellcfg::NetInfo&)> fn) {
  if (!fn) Fatal("nil NetInfoCallback");
  std::optional<vellcfg::NetInfo> last;
  {
    MutexLock l(mu);
    netInfoFunc = fn;
    last = netInfoLast;
  }
  if (last) fn(*last);
}

void Conn::ResetNetInfoLast() {
  MutexLock l(mu);
  netInfoLast.reset();
}

void Conn::callNetInfoCallback(const vellcfg::NetInfo& ni) {
  MutexLock l(mu);
  if (netInfoLast && ni.BasicallyEqual(*netInfoLast)) return;
  callNetInfoCallbackLocked(ni);
}

void Conn::callNetInfoCallbackLocked(const vellcfg::NetInfo& ni) {
  netInfoLast = ni;
  if (!netInfoFunc) return;
  dlogf(Sprintf("[v1] magicsock: netInfo update: %+v", ni.String()));
  const uint64_t seq = ++netInfoSeq;
  (void)goTask("magicsock-netinfo", [this, fn = netInfoFunc, ni, seq] {
    MutexLock l(netInfoDeliverMu);
    if (seq < netInfoDelivered) return;
    netInfoDelivered = seq;
    fn(ni);
  });
}

}  // namespace hollin::magicsock
