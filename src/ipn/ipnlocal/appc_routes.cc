// Advertised routes and the backend's side of the app connector: which connector runs, what it is
// told, the routes it learns, and their record in the state store.
#include "ipn/ipnlocal/appc_routes.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/netip/range.h"
#include "control/controlknobs/controlknobs.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "vellcfg/caps.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {

namespace {

Mutex factoryMu;
AppConnectorFactory& factorySlot() {
  static AppConnectorFactory f;
  return f;
}

AppConnectorFactory currentFactory() {
  MutexLock l(factoryMu);
  return factorySlot();
}

// The stored form: empty members are left out.
struct storedRouteInfo {
  std::vector<netip::Prefix> Control;
  std::map<std::string, std::vector<netip::Addr>> Domains;
  std::vector<std::string> Wildcards;
  HOLLIN_RECORD(storedRouteInfo, "appctype.RouteInfo", HOLLIN_FIELD(Control, json::OmitEmpty),
                HOLLIN_FIELD(Domains, json::OmitEmpty), HOLLIN_FIELD(Wildcards, json::OmitEmpty))
};

std::string routeInfoKey(const ipn::LoginProfileView& p) { return p.Key() + "||_routeInfo"; }

bool samePrefix(const netip::Prefix& a, const netip::Prefix& b) {
  return a.Addr() == b.Addr() && a.Bits() == b.Bits();
}

}  // namespace

void SetAppConnectorFactory(AppConnectorFactory f) {
  MutexLock l(factoryMu);
  factorySlot() = std::move(f);
}

bool allowedAutoRoute(const netip::Prefix& p) {
  static const netip::Addr kAddrs[] = {netip::MustParseAddr("::1"), netip::MustParseAddr("::"),
                                       netip::MustParseAddr("0.0.0.0")};
  // Loopback and multicast, and what no other node's address may be claimed through: link-local
  // and the overlay ranges, and the broadcast address.
  static const netip::Prefix kRanges[] = {
      netip::MustParsePrefix("127.0.0.0/8"),     netip::MustParsePrefix("224.0.0.0/4"),
      netip::MustParsePrefix("ff00::/8"),        netip::MustParsePrefix("169.254.0.0/16"),
      netip::MustParsePrefix("fe80::/10"),       netip::MustParsePrefix("100.64.0.0/10"),
      netip::MustParsePrefix("fd7a:115c:a1e0::/48"), netip::MustParsePrefix("255.255.255.255/32")};
  for (const auto& a : kAddrs) {
    if (p.Addr() == a) return false;
  }
  for (const auto& r : kRanges) {
    if (r.Overlaps(p)) return false;
  }
  return true;
}

bool coveredRouteRangeNoDefault(const std::vector<netip::Prefix>& routes, const netip::Prefix& p) {
  for (const auto& r : routes) {
    if (r.Bits() == 0) continue;  // 0.0.0.0/0 and ::/0
    if (p.IsSingleIP()) {
      if (r.Contains(p.Addr())) return true;
      continue;
    }
    netip::Range rg = netip::RangeOfPrefix(p);
    if (r.Contains(rg.From()) && r.Contains(rg.To())) return true;
  }
  return false;
}

Error localBackendImpl::AdvertiseRoute(const std::vector<netip::Prefix>& ipps) {
  ipn::PrefsView pv = Prefs();
  std::vector<netip::Prefix> routes;
  if (pv.Valid() && pv.Deref().AdvertiseRoutes) routes = *pv.Deref().AdvertiseRoutes;
  for (const auto& p : ipps) {
    netip::Prefix m = p.Masked();
    if (m != p) {
      return Errorf("route %s has non-address bits set; expected %s", p.String(), m.String());
    }
  }
  std::vector<netip::Prefix> added;
  for (const auto& p : ipps) {
    if (!allowedAutoRoute(p)) continue;
    bool dup = std::any_of(routes.begin(), routes.end(),
                           [&](const netip::Prefix& r) { return samePrefix(r, p); });
    if (dup || coveredRouteRangeNoDefault(routes, p)) continue;
    routes.push_back(p);
    added.push_back(p);
  }
  if (added.empty()) return {};
  logf("advertising new app connector routes: %v", added);
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  mp.Prefs.AdvertiseRoutes = std::move(routes);
  auto r = EditPrefsAs(mp, ipnauth::Unrestricted());
  return r.ok() ? Error() : r.err();
}

Error localBackendImpl::UnadvertiseRoute(const std::vector<netip::Prefix>& ipps) {
  ipn::PrefsView pv = Prefs();
  std::vector<netip::Prefix> routes;
  if (pv.Valid() && pv.Deref().AdvertiseRoutes) {
    for (const auto& r : *pv.Deref().AdvertiseRoutes) {
      bool drop = std::any_of(ipps.begin(), ipps.end(),
                              [&](const netip::Prefix& p) { return samePrefix(r, p); });
      if (!drop) routes.push_back(r);
    }
  }
  ipn::MaskedPrefs mp;
  mp.AdvertiseRoutesSet = true;
  mp.Prefs.AdvertiseRoutes = std::move(routes);
  auto r = EditPrefsAs(mp, ipnauth::Unrestricted());
  return r.ok() ? Error() : r.err();
}

Error localBackendImpl::storeRouteInfo(const appctype::RouteInfo& ri) {
  MutexLock l(mu);
  const ipn::LoginProfileView& cp = pm->CurrentProfile();
  if (cp.ID().empty()) return {};
  storedRouteInfo s{ri.Control, ri.Domains, ri.Wildcards};
  auto j = json::Marshal(s);
  if (!j.ok()) return j.err();
  return ipn::WriteState(pm->Store(), routeInfoKey(cp), *j);
}

Result<appctype::RouteInfo> localBackendImpl::readRouteInfoLocked() {
  const ipn::LoginProfileView& cp = pm->CurrentProfile();
  if (cp.ID().empty()) return appctype::RouteInfo{};
  auto b = pm->Store().ReadState(routeInfoKey(cp));
  if (!b.ok()) return b.err();
  storedRouteInfo s;
  if (Error err = json::Unmarshal(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()), s)) {
    return err;
  }
  return appctype::RouteInfo{std::move(s.Control), std::move(s.Domains), std::move(s.Wildcards)};
}

Result<appctype::RouteInfo> localBackendImpl::ReadRouteInfo() {
  MutexLock l(mu);
  return readRouteInfoLocked();
}

void localBackendImpl::reconfigAppConnectorLocked(const vellcfg::NodeView& self,
                                              const ipn::Prefs& prefs) {
  struct markHostinfo {
    localBackendImpl* b;
    ~markHostinfo() HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
      if (!b->hostinfo) return;
      auto hi = std::make_shared<vellcfg::Hostinfo>(*b->hostinfo);
      hi->AppConnector = opt::NewBool(b->appConnector != nullptr);
      b->hostinfo = std::move(hi);
    }
  } mark{this};

  if (!prefs.AppConnector.Advertise) {
    if (appConnector) appConnector->Close();
    appConnector.reset();
    return;
  }
  auto knobs = sys_->ControlKnobs();
  const bool storeRoutes = knobs && knobs->AppCStoreRoutes.load();
  if (!appConnector || appConnector->ShouldStoreRoutes() != storeRoutes) {
    std::optional<appctype::RouteInfo> ri;
    auto r = readRouteInfoLocked();
    if (r.ok()) {
      ri = std::move(*r);
    } else if (!Is(r.err(), ipn::ErrStateNotExist())) {
      logf("Unsuccessful Read RouteInfo: %v", r.err());
    }
    if (appConnector) appConnector->Close();
    appConnector.reset();
    if (AppConnectorFactory f = currentFactory()) {
      appConnector = f(AppConnectorConfig{logf, sys_->Bus.Get(), std::move(ri), storeRoutes});
    } else {
      logf("[unexpected] no app connector");
    }
  }
  if (!appConnector || !self.Valid()) return;

  auto attrs = vellcfg::UnmarshalNodeCapViewJSON<vellcfg::AppConnectorAttr>(self.CapMap(),
                                                                             nodecap::AppConnectors);
  if (!attrs.ok()) {
    logf("[unexpected] error parsing app connector mapcap: %v", attrs.err());
    return;
  }
  std::vector<std::string> domains;
  std::vector<netip::Prefix> routes;
  auto tags = self.Tags();
  for (const auto& a : *attrs) {
    bool applies = std::any_of(a.Connectors.begin(), a.Connectors.end(), [&](const std::string& c) {
      return c == "*" || std::find(tags.begin(), tags.end(), c) != tags.end();
    });
    if (!applies) continue;
    domains.insert(domains.end(), a.Domains.begin(), a.Domains.end());
    routes.insert(routes.end(), a.Routes.begin(), a.Routes.end());
  }
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  // By address, then length, so equal prefixes end up next to each other.
  std::sort(routes.begin(), routes.end(), [](const netip::Prefix& a, const netip::Prefix& b) {
    int c = a.Addr().Compare(b.Addr());
    return c != 0 ? c < 0 : a.Bits() < b.Bits();
  });
  routes.erase(std::unique(routes.begin(), routes.end(), samePrefix), routes.end());
  appConnector->UpdateDomainsAndRoutes(std::move(domains), std::move(routes));
}

void localBackendImpl::readvertiseAppConnectorRoutes() {
  std::shared_ptr<AppConnector> ac;
  {
    MutexLock l(mu);
    ac = appConnector;
  }
  if (!ac) return;
  std::vector<netip::Prefix> ps;
  for (const auto& [domain, addrs] : ac->DomainRoutes()) {
    for (const auto& a : addrs) {
      netip::Addr x = a.WithZone("");
      ps.push_back(netip::PrefixFrom(x, x.BitLen()));
    }
  }
  if (Error err = AdvertiseRoute(ps)) logf("error advertising stored app connector routes: %v", err);
}

bool localBackendImpl::OfferingAppConnector() {
  MutexLock l(mu);
  return appConnector != nullptr;
}

Error localBackendImpl::MaybeClearAppConnector(const ipn::MaskedPrefs& mp) {
  if (!mp.AdvertiseRoutesSet) return {};
  std::shared_ptr<AppConnector> ac;
  {
    MutexLock l(mu);
    ac = appConnector;
  }
  if (!ac) return {};
  if (Error err = ac->ClearRoutes()) {
    logf("appc: clear routes error: %v", err);
    return err;
  }
  return {};
}

Error localBackendImpl::ObserveDNSResponse(std::span<const uint8_t> res) {
  std::shared_ptr<AppConnector> ac;
  {
    MutexLock l(mu);
    ac = appConnector;
  }
  if (!ac) return {};
  return ac->ObserveDNSResponse(res);
}

}  // namespace hollin::ipnlocal
