// The DNS configuration the backend builds from the network map and hands to the manager.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "types/dnstype/dnstype.h"
#include "types/views/views.h"
#include "util/dnsname/dnsname.h"

namespace hollin::dns {

using dnsname::FQDN;

// A set of names; its JSON is the list of names in order (null when empty).
class FQDNSet : public std::set<FQDN> {
 public:
  using std::set<FQDN>::set;
  FQDNSet(const std::set<FQDN>& s) : std::set<FQDN>(s) {}  // NOLINT: a set is one

  Error MarshalJSON(std::string& out) const {
    return json::AppendMarshal(out, std::vector<FQDN>(begin(), end()));
  }
  Error UnmarshalJSON(std::string_view raw) {
    std::vector<FQDN> names;
    if (Error e = json::Unmarshal(raw, names)) return e;
    clear();
    insert(names.begin(), names.end());
    return {};
  }
};

struct Config {
  bool AcceptDNS = false;
  std::vector<dnstype::Resolver> DefaultResolvers;
  // A suffix with an empty list is a local domain the node answers itself.
  std::map<FQDN, std::vector<dnstype::Resolver>> Routes;
  std::vector<FQDN> SearchDomains;
  std::map<FQDN, std::vector<netip::Addr>> Hosts;
  FQDNSet SubdomainHosts;
  bool OnlyIPv6 = false;
  bool QuillDNSHostsUnrouted = false;

  HOLLIN_RECORD(Config, "dns.Config", HOLLIN_FIELD(AcceptDNS), HOLLIN_FIELD(DefaultResolvers),
                HOLLIN_FIELD(Routes), HOLLIN_FIELD(SearchDomains), HOLLIN_FIELD(Hosts),
                HOLLIN_FIELD(SubdomainHosts), HOLLIN_FIELD(OnlyIPv6), HOLLIN_FIELD(QuillDNSHostsUnrouted))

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

// The read-only view of a configuration. Its JSON is the record's; reading into a view that
// already holds one fails with "already initialized", and an empty text leaves it empty.
class ConfigView : public views::RecordView<Config> {
 public:
  using RecordView::RecordView;

  bool AcceptDNS() const { return Deref().AcceptDNS; }
  views::Slice<dnstype::Resolver> DefaultResolvers() const {
    return views::SliceOver(Ptr(), Deref().DefaultResolvers);
  }
  const std::map<FQDN, std::vector<dnstype::Resolver>>& Routes() const { return Deref().Routes; }
  views::Slice<FQDN> SearchDomains() const { return views::SliceOver(Ptr(), Deref().SearchDomains); }
  const std::map<FQDN, std::vector<netip::Addr>>& Hosts() const { return Deref().Hosts; }
  const FQDNSet& SubdomainHosts() const { return Deref().SubdomainHosts; }
  bool OnlyIPv6() const { return Deref().OnlyIPv6; }
  bool QuillDNSHostsUnrouted() const { return Deref().QuillDNSHostsUnrouted; }

  friend bool operator==(const ConfigView& a, const ConfigView& b) { return a.Equal(b); }
};

inline ConfigView View(std::shared_ptr<const Config> c) { return ConfigView(std::move(c)); }

}  // namespace hollin::dns
