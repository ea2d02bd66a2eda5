// The network's DNS settings as the coordination server sends them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"
#include "types/dnstype/dnstype.h"

namespace hollin::vellcfg {

// A further record the node's resolver serves.
struct DNSRecord {
  std::string Name;
  std::string Type;  // empty means an address record
  std::string Value;

  HOLLIN_RECORD(DNSRecord, "vellcfg.DNSRecord",
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(Type, json::OmitZero),
                HOLLIN_FIELD(Value))
  bool operator==(const DNSRecord&) const = default;
};

using ResolverList = std::vector<std::optional<dnstype::Resolver>>;

struct DNSConfig {
  // Default resolvers for names no route covers.
  ResolverList Resolvers;
  // Split DNS: a suffix and its resolvers; an empty or null list means the node's own resolver
  // answers for the suffix.
  std::map<std::string, std::optional<ResolverList>> Routes;
  // Used as default resolvers when an exit node is selected and no others were found.
  ResolverList FallbackResolvers;
  std::vector<std::string> Domains;  // search domains
  bool Proxied = false;              // the node's own resolver answers for the network's names
  std::vector<netip::Addr> Nameservers;
  std::vector<std::string> CertDomains;
  std::vector<DNSRecord> ExtraRecords;
  // Names this node, as exit node, refuses to resolve for peers (".suffix" or an exact name).
  std::vector<std::string> ExitNodeFilteredSet;
  std::string TempCorpIssue13969;

  HOLLIN_RECORD(DNSConfig, "vellcfg.DNSConfig",
                HOLLIN_FIELD(Resolvers, json::OmitEmpty),
                HOLLIN_FIELD(Routes, json::OmitEmpty),
                HOLLIN_FIELD(FallbackResolvers, json::OmitEmpty),
                HOLLIN_FIELD(Domains, json::OmitEmpty),
                HOLLIN_FIELD(Proxied, json::OmitZero),
                HOLLIN_FIELD(Nameservers, json::OmitEmpty),
                HOLLIN_FIELD(CertDomains, json::OmitEmpty),
                HOLLIN_FIELD(ExtraRecords, json::OmitEmpty),
                HOLLIN_FIELD(ExitNodeFilteredSet, json::OmitEmpty),
                HOLLIN_FIELD(TempCorpIssue13969, json::OmitZero))
  bool operator==(const DNSConfig&) const = default;
  DNSConfig Clone() const { return *this; }
};

}  // namespace hollin::vellcfg
