// The node's own DNS server logic behind the service addresses: local answers for peer names,
// configured hosts, the special name, 4via6 and reverse names, and forwarding of the rest by
// split-DNS route.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/dnsmessage/dnsmessage.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/cvdial/cvdial.h"
#include "types/dnstype/dnstype.h"
#include "util/dnsname/dnsname.h"

namespace hollin::resolver {

using dnsname::FQDN;

struct Config {
  bool AcceptDNS = false;
  std::map<FQDN, std::vector<dnstype::Resolver>> Routes;
  std::map<FQDN, std::vector<netip::Addr>> Hosts;
  std::vector<FQDN> LocalDomains;
  std::set<FQDN> SubdomainHosts;

  // The log form: {Routes:{...} Hosts:N LocalDomains:[...]+Narpa}.
  void WriteTo(std::string& out) const;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
};

void WriteRoutes(std::string& out, const std::map<FQDN, std::vector<dnstype::Resolver>>& routes);
void WriteDNSResolvers(std::string& out, const std::vector<dnstype::Resolver>& rs);
void WriteDNSResolver(std::string& out, const dnstype::Resolver& r);

// The backend's peer names, answered from the current network map.
class QuillDNSHosts {
 public:
  virtual ~QuillDNSHosts() = default;
  virtual std::pair<std::vector<netip::Addr>, bool> LookupHost(std::string_view fqdn) = 0;
  // Called with the resolver's lock held.
  virtual std::pair<FQDN, bool> LookupPTR(netip::Addr ip) = 0;
  virtual bool SubdomainHost(std::string_view fqdn) = 0;
};

class ForwardLinkSelector {
 public:
  virtual ~ForwardLinkSelector() = default;
  virtual std::string PickLink(netip::Addr ip) = 0;
};

// The text of a query answered but not the node's own.
const Error& errNotLocalName();
// The closed-connection error of a closed resolver.
const Error& ErrClosed();

struct packet {
  std::vector<uint8_t> bs;
  std::string family;
  netip::AddrPort addr;
};

class forwarder;

class Resolver {
 public:
  Resolver(Logf logf, ForwardLinkSelector* linkSel, cvdial::Dialer* dialer, health::Tracker health,
           const controlknobs::Knobs* knobs, Clock* clock = nullptr);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  Error SetConfig(const Config& cfg);
  void SetQuillDNSHosts(std::shared_ptr<QuillDNSHosts> h);
  Result<std::vector<uint8_t>> Query(const Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                                     netip::AddrPort from);
  // Query in two steps, for a caller that must not wait: the answer when no upstream need be
  // asked (nullopt when one must), then Forward for the rest. Only QueryLocal counts the query.
  Result<std::optional<std::vector<uint8_t>>> QueryLocal(std::span<const uint8_t> bs, std::string_view family);
  Result<std::vector<uint8_t>> Forward(const Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                                       netip::AddrPort from);
  Result<std::vector<uint8_t>> HandlePeerDNSQuery(const Context& ctx, std::span<const uint8_t> q,
                                                  netip::AddrPort from,
                                                  const std::function<bool(std::string_view)>& allowName);
  std::vector<dnstype::Resolver> GetUpstreamResolvers(const FQDN& name);
  void Close();
  void ProbeLocks();

  // Local answers (exposed for tests and benchmarks): the response, errNotLocalName, or an
  // encoding error.
  Result<std::vector<uint8_t>> respond(std::span<const uint8_t> query);
  forwarder& fwd() { return *forwarder_; }

  // Where the host's stub resolver is read from; a setting so tests can point it elsewhere.
  static void SetResolvConfPath(std::string path);

 private:
  struct localConfig {
    std::vector<FQDN> localDomains;
    std::map<std::string, std::vector<netip::Addr>, std::less<>> hostToIP;
    std::map<netip::Addr, FQDN> ipToHost;
    std::set<std::string, std::less<>> subdomainHosts;
    std::shared_ptr<QuillDNSHosts> quillHosts;
  };

  struct lookup {
    netip::Addr ip;
    uint8_t rcode = 0;
  };
  lookup resolveLocal(std::string_view name, uint16_t type);
  lookup resolveLocalReverse(std::string_view name, dnsmessage::Name& out);
  bool fqdnForIPLocked(const localConfig& c, netip::Addr ip, std::string_view name,
                       dnsmessage::Name& out, uint8_t& rcode) HOLLIN_REQUIRES(mu_);
  std::string_view authoritativeZoneFor(std::string_view name);
  Result<netip::Addr> stubResolverForOS();
  void publish(std::function<void(localConfig&)> edit) HOLLIN_REQUIRES(mu_);

  Logf logf_;
  cvdial::Dialer* dialer_;
  health::Tracker health_;
  Clock* clock_;
  std::unique_ptr<forwarder> forwarder_;
  Signal closed_;
  Mutex mu_;
  // Read whole by every query; replaced whole under mu_.
  AtomicCell<localConfig> cfg_;
};

// Exposed for tests.
bool hasRDNSBonjourPrefix(std::string_view name);
// The size rule for answers to UDP clients: TC set on an answer longer than the query allows.
void checkResponseSizeAndSetTC(std::vector<uint8_t>& response, std::span<const uint8_t> query,
                               std::string_view family);
struct optRecord {
  uint16_t size = 0;
  size_t at = 0;  // offset of the record
  bool ok = false;
};
optRecord findOPTRecord(std::span<const uint8_t> msg);
void clampEDNSSize(std::span<uint8_t> msg, uint16_t max);

}  // namespace hollin::resolver
