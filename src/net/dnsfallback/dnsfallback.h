// Name resolution through the relay servers when the device's own DNS fails: each relay answers
// "/bootstrap-dns?q=NAME" over HTTPS with the addresses it resolved.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "net/dnscache/dnscache.h"
#include "net/tlsdial/tlsdial.h"
#include "vellcfg/derp.h"

namespace hollin::netmon {
class Monitor;
}

namespace hollin::dnsfallback {

class fallbackResolver {
 public:
  hollin::Logf logf;
  netmon::Monitor* netMon = nullptr;
  tlsdial::HealthReporter* healthTracker = nullptr;

  Result<std::vector<netip::Addr>> Lookup(const Context& ctx, std::string_view host) const;
};

// The fallback lookup of a caching resolver.
dnscache::LookupFunc MakeLookupFunc(hollin::Logf logf, netmon::Monitor* netMon);

// The built-in relay map merged with the adopted one.
vellcfg::DERPMap GetDERPMap();

// Adopts the relay map of the latest network map.
void UpdateCache(const vellcfg::DERPMap& m, const hollin::Logf& logf);

// Test hooks: the built-in map's JSON, and the relays' port (443).
void SetBuiltinDERPMapForTest(std::string json);
void SetRelayPortForTest(uint16_t port);
void ResetAdoptedForTest();

using dnsMap = std::map<std::string, std::vector<std::string>>;

}  // namespace hollin::dnsfallback
