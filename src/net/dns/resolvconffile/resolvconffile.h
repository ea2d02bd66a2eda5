// The system resolver file in the classic resolv.conf syntax: nameservers and search domains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"
#include "base/result.h"
#include "util/dnsname/dnsname.h"

namespace hollin::resolvconffile {

struct Config {
  std::vector<netip::Addr> Nameservers;
  std::vector<dnsname::FQDN> SearchDomains;
};

// Files over 10240 bytes are refused.
Result<Config> ParseFile(const std::string& path);
Result<Config> Parse(std::string_view data);

}  // namespace hollin::resolvconffile
