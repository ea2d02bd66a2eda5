// The DNS configuration the backend builds from the network map and hands to the manager.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "types/dnstype/dnstype.h"
#include "util/dnsname/dnsname.h"

namespace hollin::dns {

using dnsname::FQDN;

struct Config {
  bool AcceptDNS = false;
  std::vector<dnstype::Resolver> DefaultResolvers;
  // A suffix with an empty list is a local domain the node answers itself.
  std::map<FQDN, std::vector<dnstype::Resolver>> Routes;
  std::vector<FQDN> SearchDomains;
  std::map<FQDN, std::vector<netip::Addr>> Hosts;
  std::set<FQDN> SubdomainHosts;
  bool OnlyIPv6 = false;
  bool QuillDNSHostsUnrouted = false;

  bool operator==(const Config&) const = default;
  bool Equal(const Config& o) const { return *this == o; }
  Config Clone() const { return *this; }
  // {DefaultResolvers:[...] Routes:{...} SearchDomains:[...] Hosts:N}
  void WriteTo(std::string& out) const;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
};

}  // namespace hollin::dns
