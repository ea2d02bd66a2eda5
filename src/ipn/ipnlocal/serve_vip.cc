// VIP services: the list this node hosts or advertises, its hash, the coordination server's query
// for it, and the predicate the user-space stack asks about service addresses.
#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"
#include "vellcfg/c2n.h"

namespace hollin::ipnlocal {

std::vector<vellcfg::VIPService> localBackendImpl::vipServicesFromPrefsLocked(const ipn::PrefsView& prefs) {
  std::map<std::string, vellcfg::VIPService> byName;
  if (serveConfig.Valid()) {
    for (const auto& [name, svc] : serveConfig.Deref().Services) {
      vellcfg::VIPService v;
      v.Name = vellcfg::ServiceName(name);
      if (svc) v.Ports = svc->ServicePortRange();
      byName[name] = std::move(v);
    }
  }
  if (prefs.Valid() && prefs.Deref().AdvertiseServices) {
    for (const auto& name : *prefs.Deref().AdvertiseServices) {
      auto& v = byName[name];
      v.Name = vellcfg::ServiceName(name);
      v.Active = true;
    }
  }
  std::vector<vellcfg::VIPService> out;
  out.reserve(byName.size());
  for (auto& [n, v] : byName) out.push_back(std::move(v));  // the map is in byte order
  return out;
}

std::vector<vellcfg::VIPService> localBackendImpl::VIPServices() {
  MutexLock l(mu);
  return vipServicesFromPrefsLocked(pm->CurrentPrefs());
}

std::string vipServiceHash(const Logf& logf, const std::vector<vellcfg::VIPService>& list) {
  if (list.empty()) return {};
  auto j = json::Marshal(list);
  if (!j) {
    logf("vipServiceHashLocked: %v", j.err());
    return {};
  }
  *j += "\n";
  return HexEncode(crypto::Sha256Sum(AsBytes(std::string_view(*j))));
}

void localBackendImpl::setVIPServicesTCPPortsInterceptedLocked(
    const std::map<std::string, std::vector<uint16_t>>* svcPorts) {
  auto store = [this](vipPredicate f) {
    shouldInterceptVIPServicesTCPPortAtomic.Store(std::make_shared<const vipPredicate>(std::move(f)));
  };
  if (!svcPorts || svcPorts->empty()) {
    store([](netip::AddrPort) { return false; });
    return;
  }
  auto nm = currentNode()->NetMap();
  if (!nm) {
    logf("can't set intercept function for Service TCP Ports, netMap is nil");
    return;
  }
  auto ipMap = nm->GetVIPServiceIPMap();
  if (!ipMap || ipMap->empty()) return;
  // An immutable table read without the lock: address to its service's port test.
  auto table = std::make_shared<std::map<netip::Addr, std::function<bool(uint16_t)>>>();
  for (const auto& [name, ports] : *svcPorts) {
    if (ports.empty()) continue;
    auto it = ipMap->find(vellcfg::ServiceName(name));
    if (it == ipMap->end()) continue;
    std::vector<uint16_t> ps = ports;
    auto f = generateInterceptTCPPortFunc(ps);
    for (const auto& a : it->second) (*table)[a] = f;
  }
  store([table = std::shared_ptr<const std::map<netip::Addr, std::function<bool(uint16_t)>>>(table)](
            netip::AddrPort ap) {
    auto it = table->find(ap.Addr());
    return it != table->end() && it->second(ap.Port());
  });
}

namespace {

void handleC2NVIPServicesGet(LocalBackend& b, http::ResponseWriter& w, http::Request&) {
  b.logf_()("c2n: GET /vip-services received");
  vellcfg::C2NVIPServicesResponse res;
  auto list = b.VIPServices();
  res.ServicesHash = vipServiceHash(b.logf_(), list);
  for (auto& v : list) res.VIPServices.push_back(std::move(v));
  w.Header().Set("Content-Type", "application/json");
  auto j = json::Marshal(res);
  if (!j) return http::ReplyError(w, j.err().Message(), 500);
  *j += "\n";
  (void)w.Write(AsBytes(std::string_view(*j)));
}

}  // namespace

void registerVIPServicesRoute() { RegisterC2N("GET /vip-services", handleC2NVIPServicesGet); }

}  // namespace hollin::ipnlocal
