#include "appc/appc.h"

#include "base/strconv.h"
#include "vellcfg/caps.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::appc {

std::map<std::string, std::vector<dnstype::Resolver>> AppDNSRoutes(
    const std::function<bool(std::string_view)>& hasCap, const vellcfg::NodeView& self) {
  std::map<std::string, std::vector<dnstype::Resolver>> out;
  if (!self.Valid() || !hasCap || !hasCap(nodecap::AppConnectorsExperimental)) return out;
  auto attrs =
      vellcfg::UnmarshalNodeCapViewJSON<vellcfg::AppConnectorAttr>(self.CapMap(), nodecap::AppConnectors);
  if (!attrs.ok()) return out;
  for (const auto& a : *attrs) {
    for (std::string_view d : a.Domains) {
      std::string dom = ToLowerASCII(d);
      if (dom.starts_with("*.")) dom.erase(0, 2);
      dnstype::Resolver r;
      r.Addr = "corvane-app:" + a.Name;
      r.UseWithExitNode = true;
      out[dom] = {r};
    }
  }
  return out;
}

}  // namespace hollin::appc
