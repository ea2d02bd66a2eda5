// The engine's, the dialer's and the DNS service's questions about peers, answered from the
// current node backend without the backend's lock. Each holds a shared pointer to the node
// backend cell, so a late packet reads an old view rather than freed memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "base/sync.h"
#include "ipn/ipnlocal/node_backend.h"
#include "net/dns/resolver/resolver.h"
#include "types/key/node.h"
#include "vellcfg/node.h"

namespace hollin::ipnlocal {

// The node that owns an address, for the engine and the dialer.
struct PeerForIP {
  vellcfg::NodeView Node;
  bool IsSelf = false;
  netip::Prefix Route;  // the prefix that matched
};

// The WireGuard settings of one peer the device is about to create.
struct PeerConfig {
  std::vector<netip::Prefix> AllowedIPs;
  std::array<uint8_t, 32> PresharedKey{};
};

// The cell the backend swaps at every profile change.
struct currentNodeRecord {
  std::shared_ptr<nodeBackend> node;
};
using currentNodeCell = AtomicCell<currentNodeRecord>;

class peerLookups {
 public:
  explicit peerLookups(std::shared_ptr<currentNodeCell> cur) : cur_(std::move(cur)) {}

  // The node key an outbound packet to dst goes to.
  std::pair<key::NodePublic, bool> lookupPeerByIP(netip::Addr dst) const;
  // Fills cfg; false when the key is not a peer's or the peer has no allowed prefixes.
  bool peerConfig(const key::NodePublic& k, PeerConfig& cfg) const;
  std::pair<ipnlocal::PeerForIP, bool> PeerForIP(netip::Addr ip) const;
  // host in lower case without the trailing dot; network such as "tcp", "tcp4", "udp6".
  std::pair<netip::Addr, bool> resolveQuillDNS(std::string_view host,
                                               std::string_view network) const;

  // The DNS service's peer-name source.
  std::pair<std::vector<netip::Addr>, bool> LookupHost(std::string_view fqdn) const;
  std::pair<std::string, bool> LookupPTR(netip::Addr ip) const;
  bool SubdomainHost(std::string_view fqdn) const;

 private:
  std::shared_ptr<nodeBackend> node() const;
  std::shared_ptr<currentNodeCell> cur_;
};

// The DNS service's view of peer names (installed with SetQuillDNSHosts).
class quillDNSHosts final : public resolver::QuillDNSHosts {
 public:
  explicit quillDNSHosts(std::shared_ptr<const peerLookups> b) : b_(std::move(b)) {}
  std::pair<std::vector<netip::Addr>, bool> LookupHost(std::string_view fqdn) override {
    return b_->LookupHost(fqdn);
  }
  std::pair<dnsname::FQDN, bool> LookupPTR(netip::Addr ip) override {
    auto [name, ok] = b_->LookupPTR(ip);
    return {dnsname::FQDN(name), ok};
  }
  bool SubdomainHost(std::string_view fqdn) override { return b_->SubdomainHost(fqdn); }

 private:
  std::shared_ptr<const peerLookups> b_;
};

// The first address of n for the network's family ("4" or "6" at its end), else the first IPv4
// address, else the first address.
std::pair<netip::Addr, bool> nodeAddrForNetwork(const vellcfg::NodeView& n,
                                                std::string_view network);

}  // namespace hollin::ipnlocal
