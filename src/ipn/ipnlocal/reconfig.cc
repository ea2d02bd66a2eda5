// Data-plane reconfiguration: the WireGuard, router and DNS configurations from the current map
// and preferences, handed to the engine in one call.
#include <algorithm>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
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

void LocalBackend::authReconfig() {
  if (existsPendingAuthReconfig.exchange(true)) return;
  MutexLock l(mu);
  existsPendingAuthReconfig.store(false);
  authReconfigLocked();
}

void LocalBackend::authReconfigLocked() {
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
  auto changed = nb->updateRouteManagerPrefs(prefs.ExitNodeID, exitSelected, (flags & 0x02) != 0,
                                             /*oneCGNAT=*/false);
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
  }
  bool any4 = false, any6 = false;
  for (const auto& p : local) (p.Addr().Is4() ? any4 : any6) = true;
  if (any4) routes.push_back(netip::MustParsePrefix("100.100.100.100/32"));
  if (any6) routes.push_back(netip::MustParsePrefix("fd7a:115c:a1e0::53/128"));
  rcfg.LocalAddrs = std::move(local);
  rcfg.Routes = std::move(routes);
  rcfg.SubnetRoutes = std::move(subnets);
  rcfg.SNATSubnetRoutes = !prefs.NoSNAT;
  rcfg.StatefulFiltering = prefs.NoStatefulFiltering.EqualBool(false);
  rcfg.NetfilterMode = prefs.NetfilterMode;
  rcfg.NetfilterKind = kind;
  rcfg.RemoveCGNATDropRule = nm->HasCap("disable-linux-cgnat-drop-rule");

  e->SetPeerRoutes(netip::Addr(), netip::Addr(), nullptr);

  Error err = e->Reconfig(cfg, &rcfg, dcfg);
  if (Is(err, wgengine::ErrNoChanges())) return;
  logf("[v1] authReconfig: ra=%v dns=%v 0x%02x: %v", prefs.RouteAll, prefs.CorpDNS, flags, err);
  initPeerAPIListenerLocked();
}

}  // namespace hollin::ipnlocal
