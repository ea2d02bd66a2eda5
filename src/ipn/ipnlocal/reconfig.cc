// Data-plane reconfiguration: the WireGuard, router and DNS configurations from the current map
// and preferences, handed to the engine in one call.
#include <algorithm>

#include "ipn/ipnlocal/local_impl.h"
#include "base/netip/ipset.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/reconfig.h"
#include "net/cvaddr/cvaddr.h"
#include "net/cvdial/cvdial.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace hollin::ipnlocal {

namespace {

netip::Prefix unmapIPPrefix(const netip::Prefix& p) {
  netip::Addr a = p.Addr();
  if (!a.Is4In6()) return p;
  if (p.Bits() > 32) return netip::Prefix();
  return netip::PrefixFrom(a.Unmap(), p.Bits());
}

void appendUnmapped(std::vector<netip::Prefix>& out, const std::vector<netip::Prefix>& in) {
  for (const auto& p : in) out.push_back(unmapIPPrefix(p));
}

bool contains(const std::vector<netip::Prefix>& v, const netip::Prefix& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

}  // namespace

Result<interfaceNets> internalAndExternalInterfacesFrom(const netmon::InterfaceList& ifs,
                                                        std::string_view) {
  netip::IPSetBuilder in, ex;
  Error err = netmon::ForeachInterfaceAddress(ifs, [&](const netmon::Interface& i, netip::Prefix p) {
    if (cvaddr::IsCorvaneIP(p.Addr())) return;
    if (p.IsSingleIP()) return;
    (i.IsLoopback() ? in : ex).AddPrefix(p.Masked());
  });
  if (err) return err;
  auto [inSet, e1] = in.Build();
  if (e1) return e1;
  auto [exSet, e2] = ex.Build();
  if (e2) return e2;
  return interfaceNets{inSet.Prefixes(), exSet.Prefixes()};
}

Result<interfaceNets> internalAndExternalInterfaces() {
  auto ifs = netmon::GetInterfaceList();
  if (!ifs.ok()) return ifs.err();
  return internalAndExternalInterfacesFrom(*ifs, "linux");
}

bool shouldUseOneCGNATRoute(const Logf& logf, netmon::Monitor* mon,
                            const controlknobs::Knobs* knobs, std::string_view os) {
  if (knobs) {
    const opt::Bool v = knobs->OneCGNAT.Load();
    if (v.EqualBool(true) || v.EqualBool(false)) {
      const bool explicitV = v.EqualBool(true);
      logf("[v1] shouldUseOneCGNATRoute: explicit=%v", explicitV);
      return explicitV;
    }
  }
  if (os == "plan9") return true;
  if (os == "macOS" || os == "android") {
    if (!mon) return false;
    auto has = mon->HasCGNATInterface();
    if (!has.ok()) {
      logf("shouldUseOneCGNATRoute: Could not determine if any interfaces use CGNAT: %v",
           has.err());
      return false;
    }
    logf("[v1] shouldUseOneCGNATRoute: %s automatic=%v", os, !*has);
    return !*has;
  }
  return false;
}

void localBackendImpl::authReconfig() {
  if (existsPendingAuthReconfig.exchange(true)) return;
  MutexLock l(mu);
  existsPendingAuthReconfig.store(false);
  authReconfigLocked();
}

void localBackendImpl::authReconfigLocked() {
  if (shutdownCalled) {
    logf("[v1] authReconfig: skipping because in shutdown");
    return;
  }
  if (blocked) {
    logf("[v1] authReconfig: blocked, skipping.");
    return;
  }
  auto nb = currentNode();
  auto nm = nb->NetMap();
  if (!nm) {
    logf("[v1] authReconfig: netmap not yet valid. Skipping.");
    return;
  }
  auto prefsCopy = pm->CurrentPrefs().AsStruct();
  const ipn::Prefs& prefs = *prefsCopy;
  const bool pac = interfaceState && !interfaceState->PAC.empty();
  const bool disableSubnetsIfPAC = nm->HasCap("debug-disable-subnets-if-pac");
  auto [dohURL, dohOK] = nb->exitNodeCanProxyDNS(prefs.ExitNodeID);
  const std::string os = osName.empty() ? "linux" : osName;
  std::shared_ptr<const dns::Config> dcfg;
  if (auto d = nb->dnsConfigForNetmap(prefs, keyExpired, os)) {
    dcfg = std::make_shared<const dns::Config>(std::move(*d));
  }
  {
    vellcfg::NodeView self;
    if (nm->SelfNode) self = vellcfg::NodeView(nm->SelfNode);
    reconfigAppConnectorLocked(self, prefs);
  }
  if (!prefs.WantRunning) {
    logf("[v1] authReconfig: skipping because !WantRunning.");
    return;
  }
  int flags = prefs.RouteAll ? 0x02 : 0;
  if (pac && disableSubnetsIfPAC && (flags & 0x02)) {
    logf("authReconfig: have PAC; disabling subnet routes");
    flags = 0;
  }
  if (dialer_) dialer_->SetExitDNSDoH(dohOK ? dohURL : std::string());

  key::NodePrivate priv;
  if (prefs.Persist) priv = prefs.Persist->PrivateNodeKey;
  if (!priv.IsZero() && priv.Public() != nm->NodeKey) priv = key::NodePrivate();
  wgcfg::Config cfg;
  cfg.PrivateKey = priv;
  if (nm->SelfNode && nm->SelfNode->Addresses) cfg.Addresses = *nm->SelfNode->Addresses;

  const bool exitSelected = !prefs.ExitNodeID.empty() || prefs.ExitNodeIP.IsValid();
  const bool oneCGNAT =
      shouldUseOneCGNATRoute(logf, sys_->NetMon.GetOK().first.get(), sys_->ControlKnobs().get(), os);
  auto changed = nb->updateRouteManagerPrefs(prefs.ExitNodeID, exitSelected, (flags & 0x02) != 0,
                                             oneCGNAT);
  for (const auto& [k, _] : changed) e->SyncDevicePeer(k);

  router::Config rcfg;
  std::string kind = capForcedNetfilter;
  if (!prefs.NetfilterKind.empty()) {
    if (!capForcedNetfilter.empty()) {
      logf("nodeattr netfilter preference %s overridden by c2n pref %s", capForcedNetfilter,
           prefs.NetfilterKind);
    }
    kind = prefs.NetfilterKind;
  }
  std::vector<netip::Prefix> local, subnets;
  appendUnmapped(local, cfg.Addresses);
  if (prefs.AdvertiseRoutes) appendUnmapped(subnets, *prefs.AdvertiseRoutes);
  std::vector<netip::Prefix> routes = nb->osRoutes();
  if (exitSelected) {
    for (auto p : {netip::MustParsePrefix("0.0.0.0/0"), netip::MustParsePrefix("::/0")}) {
      if (!contains(routes, p)) routes.push_back(p);
    }
    interfaceNets nets;
    if (auto r = internalAndExternalInterfaces(); r.ok()) {
      nets = std::move(*r);
    } else {
      logf("failed to discover interface ips: %v", r.err());
    }
    std::vector<netip::Prefix> localRoutes = nets.internal;
    auto& into = prefs.ExitNodeAllowLANAccess ? localRoutes : routes;
    into.insert(into.end(), nets.external.begin(), nets.external.end());
    logf("allowing exit node access to local IPs: %v", localRoutes);
    rcfg.LocalRoutes = std::move(localRoutes);
  }
  bool any4 = false, any6 = false;
  for (const auto& p : local) (p.Addr().Is4() ? any4 : any6) = true;
  if (any4) routes.push_back(netip::MustParsePrefix("100.100.100.100/32"));
  if (any6) routes.push_back(netip::MustParsePrefix("fd7a:115c:a1e0::53/128"));
  if (auto vips = nm->GetIPVIPServiceMap()) {
    for (const auto& [a, _] : *vips) {
      if ((a.Is4() && any4) || (a.Is6() && any6)) routes.push_back(netip::PrefixFrom(a, a.BitLen()));
    }
  }
  if (extHost_) {
    if (auto extra = extHost_->Hooks().ExtraRouterConfigRoutes.GetOrNil()) {
      if (auto rs = extra()) routes.insert(routes.end(), rs->begin(), rs->end());
    }
  }
  rcfg.LocalAddrs = std::move(local);
  rcfg.Routes = std::move(routes);
  rcfg.SubnetRoutes = std::move(subnets);
  rcfg.SNATSubnetRoutes = !prefs.NoSNAT;
  rcfg.StatefulFiltering = prefs.NoStatefulFiltering.EqualBool(false);
  rcfg.NetfilterMode = prefs.NetfilterMode;
  rcfg.NetfilterKind = kind;
  rcfg.RemoveCGNATDropRule = nm->HasCap("disable-linux-cgnat-drop-rule");

  if (extHost_) {
    if (auto extra = extHost_->Hooks().ExtraWireGuardAllowedIPs.GetOrNil()) {
      for (const auto& [k, _] : nb->updateRouteManagerExtras(extra)) e->SyncDevicePeer(k);
    }
  }

  setDataPlanePeerRoutesLocked();

  Error err = e->Reconfig(cfg, &rcfg, dcfg);
  if (Is(err, wgengine::ErrNoChanges())) return;
  logf("[v1] authReconfig: ra=%v dns=%v 0x%02x: %v", prefs.RouteAll, prefs.CorpDNS, flags, err);
  initPeerAPIListenerLocked();
  // Re-advertising edits the preferences, which takes mu: it runs on its own task.
  std::weak_ptr<localBackendImpl> wb = weak_from_this();
  taskTracker_.Spawn("readvertiseAppConnectorRoutes", [wb] {
    if (auto b = wb.lock()) b->readvertiseAppConnectorRoutes();
  });
}

void localBackendImpl::setDataPlanePeerRoutesLocked() {
  auto nb = currentNode();
  auto& rm = nb->routeMgr();
  std::shared_ptr<const routemanager::PeerRouteTable> table;
  netip::Addr v4, v6;
  if (rm.HasDataPlaneAttrs()) {
    table = rm.Outbound();
    if (auto self = nb->Self(); self.Valid()) {
      for (const auto& p : self.Addresses()) {
        const netip::Addr a = p.Addr();
        if (!cvaddr::IsCorvaneIP(a)) continue;
        if (a.Is4() && !v4.IsValid()) v4 = a;
        if (a.Is6() && !v6.IsValid()) v6 = a;
      }
    }
  }
  e->SetPeerRoutes(v4, v6, std::move(table));
}

}  // namespace hollin::ipnlocal
