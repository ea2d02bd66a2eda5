// The operating-system half of a DNS configuration, the interface of the configurators that apply
// it, and the one this system runs with: a configurator that changes nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "types/dnstype/dnstype.h"
#include "util/dnsname/dnsname.h"

namespace hollin::dns {

using dnsname::FQDN;

struct HostEntry {
  netip::Addr Addr;
  std::vector<std::string> Hosts;
  bool operator==(const HostEntry&) const = default;
};

struct OSConfig {
  std::vector<HostEntry> Hosts;
  std::vector<netip::Addr> Nameservers;
  std::vector<FQDN> SearchDomains;
  std::vector<FQDN> MatchDomains;
  std::vector<dnstype::Resolver> Resolvers;  // not compared, not printed

  bool IsZero() const;
  bool Equal(const OSConfig& o) const;
  // The manager's log form: {Nameservers:[...] SearchDomains:[...] MatchDomains:[D]+Narpa}.
  void WriteTo(std::string& out) const;
  // The record's own printed form, all four lists with their names.
  void Format(FmtState& s, char verb) const;
};

// The log form of an absent record is "<nil>".
std::string LogString(const OSConfig* c);

// "getting OS base config is not supported".
const Error& ErrBaseConfigUnsupported();

class OSConfigurator {
 public:
  virtual ~OSConfigurator() = default;
  virtual Error Close() = 0;
  virtual Result<OSConfig> GetBaseConfig() = 0;
  virtual Error SetDNS(const OSConfig& cfg) = 0;
  virtual bool SupportsSplitDNS() = 0;
  // For the manager's "using %T" line.
  virtual const char* typeName() const { return "dns.OSConfigurator"; }
};

// Accepts everything, changes nothing, cannot read the base configuration.
class noopManager final : public OSConfigurator {
 public:
  Error Close() override { return {}; }
  Result<OSConfig> GetBaseConfig() override { return ErrBaseConfigUnsupported(); }
  Error SetDNS(const OSConfig&) override { return {}; }
  bool SupportsSplitDNS() override { return false; }
  const char* typeName() const override { return "dns.noopManager"; }
};

std::unique_ptr<OSConfigurator> NewNoopManager();

}  // namespace hollin::dns
