/*
 * Decides when a resolver's text is a plain address, and compares resolvers that may be missing.
 */
#include "types/dnstype/dnstype.h"

namespace hollin::dnstype {

std::pair<netip::AddrPort, bool> Resolver::IPPort() const {
  if (Addr.empty() || Addr[0] == 'h' || Addr[0] == 't') return {};
  // A bare address parses here and gets port 53; one with its own port falls through.
  if (auto ip = netip::ParseAddr(Addr); ip.ok()) return {netip::AddrPortFrom(*ip, 53), true};
  if (auto ap = netip::ParseAddrPort(Addr); ap.ok()) return {*ap, true};
  return {};
}

bool Equal(const std::optional<Resolver>& a, const std::optional<Resolver>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

}  // namespace hollin::dnstype
