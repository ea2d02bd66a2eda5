// Peer names for the node's DNS service, answered from the name index at query time.
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/quilldns.h"
#include "base/strconv.h"
#include "util/dnsname/dnsname.h"

namespace hollin::ipnlocal {

std::vector<netip::Addr> quillDNSAddrs(std::span<const netip::Prefix> ps, bool onlyIPv6,
                                       bool wantAAAA) {
  std::vector<netip::Addr> out;
  bool have4 = false;
  for (const auto& p : ps) have4 = have4 || p.Addr().Is4();
  for (const auto& p : ps) {
    const netip::Addr a = p.Addr();
    if (onlyIPv6 ? a.Is6() : (a.Is4() || !have4 || wantAAAA)) out.push_back(a);
  }
  return out;
}

bool selfOnlyIPv6(const vellcfg::NodeView& self) {
  bool has4 = false, has6 = false;
  for (const auto& p : self.Addresses()) {
    has4 = has4 || p.Addr().Is4();
    has6 = has6 || p.Addr().Is6();
  }
  return has6 && !has4;
}

std::pair<vellcfg::NodeView, bool> nodeBackend::nodeByFQDNLocked(std::string_view fqdn) const {
  if (!netMap_) return {vellcfg::NodeView(), false};
  std::string name = ToLowerASCII(fqdn.ends_with('.') ? fqdn.substr(0, fqdn.size() - 1) : fqdn);
  // Bare host names resolve only while the network's name service is on.
  if (!netMap_->DNS.Proxied && name.find('.') == std::string::npos) {
    return {vellcfg::NodeView(), false};
  }
  auto it = nodeByName_.find(name);
  if (it == nodeByName_.end()) return {vellcfg::NodeView(), false};
  return nodeByIDLocked(it->second);
}

std::pair<std::vector<netip::Addr>, bool> nodeBackend::quillDNSHostAddrs(std::string_view fqdn) {
  ReaderLock l(mu_);
  auto [n, ok] = nodeByFQDNLocked(fqdn);
  if (!ok || n.Addresses().Len() == 0) return {{}, false};
  const bool v6only = selfOnlyIPv6(netMap_->SelfNodeOrZero());
  return {quillDNSAddrs(n.Addresses().Span(), v6only, netMap_->HasCap("quilldns-aaaa")), true};
}

std::pair<std::string, bool> nodeBackend::quillDNSPTR(netip::Addr ip) {
  ReaderLock l(mu_);
  auto it = nodeByAddr_.find(ip);
  if (it == nodeByAddr_.end()) return {{}, false};
  auto [n, ok] = nodeByIDLocked(it->second);
  if (!ok) return {{}, false};
  auto fqdn = dnsname::ToFQDN(n.Name());
  if (!fqdn.ok() || n.Name().empty()) return {{}, false};
  return {fqdn->String(), true};
}

bool nodeBackend::quillDNSSubdomainHost(std::string_view fqdn) {
  ReaderLock l(mu_);
  auto [n, ok] = nodeByFQDNLocked(fqdn);
  if (!ok) return false;
  if (netMap_->SelfNode && n.ID() == netMap_->SelfNode->ID) {
    return netMap_->HasCap("dns-subdomain-resolve");
  }
  return n.HasCap("dns-subdomain-resolve");
}

}  // namespace hollin::ipnlocal
