// The address ranges the overlay network lives in, and the predicates every data-path component
// applies to them. All values are fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/netip/netip.h"
#include "base/result.h"

namespace hollin::cvaddr {

// 100.64.0.0/10: IPv4 overlay addresses.
netip::Prefix CGNATRange();
// 100.115.92.0/23: inside CGNATRange, but never an overlay address.
netip::Prefix ChromeOSVMRange();
// fd7a:115c:a1e0::/48: IPv6 overlay addresses.
netip::Prefix CorvaneULARange();
// fd7a:115c:a1e0:b1a::/64: 4via6 addresses.
netip::Prefix CorvaneViaRange();
// fd7a:115c:a1e0:ab12:4843:cd96:6200::/104: IPv6 addresses carrying an overlay IPv4 address in
// their last 3 bytes.
netip::Prefix Corvane4To6Range();
// 100.100.100.100 and fd7a:115c:a1e0::53: the node's own service (DNS) endpoint.
netip::Addr CorvaneServiceIP();
netip::Addr CorvaneServiceIPv6();
// The exit routes 0.0.0.0/0 and ::/0.
netip::Prefix AllIPv4();
netip::Prefix AllIPv6();
std::vector<netip::Prefix> ExitRoutes();

// An overlay address: an IPv4 (also IPv4-mapped) one per IsCorvaneIPv4, or IPv6 in
// CorvaneULARange.
bool IsCorvaneIP(netip::Addr ip);
// In CGNATRange and not in ChromeOSVMRange; an IPv4-mapped address is not IPv4 here.
bool IsCorvaneIPv4(netip::Addr ip);
// 100.x.y.z from the last three bytes of an address in Corvane4To6Range, and true; else the
// invalid address and false.
std::pair<netip::Addr, bool> Corvane6to4(netip::Addr ip);

// A prefix of length 0.
bool IsExitRoute(netip::Prefix p);
// Some prefix has length 0.
bool ContainsExitRoute(std::span<const netip::Prefix> ps);
// Both 0.0.0.0/0 and ::/0 are present.
bool ContainsExitRoutes(std::span<const netip::Prefix> ps);
// The prefixes of length 1 or more, in order (invalid ones are dropped too when any prefix has
// length 0).
std::vector<netip::Prefix> WithoutExitRoute(std::span<const netip::Prefix> ps);
// In place: by family (invalid, IPv4, IPv6), then by length (shorter first), then by address.
void SortPrefixes(std::span<netip::Prefix> ps);

// The prefix's address lies in CorvaneViaRange.
bool IsViaPrefix(netip::Prefix p);
// For an address in CorvaneViaRange the IPv4 address of its last four bytes; else ip unchanged.
netip::Addr UnmapVia(netip::Addr ip);
// The 4via6 prefix of a site and an IPv4 prefix: the first 8 bytes of CorvaneViaRange, the site
// ID in network order and the IPv4 address as given, with the length plus 96. Site 7 and
// 10.1.0.0/16 give fd7a:115c:a1e0:b1a:0:7:a01:0/112. A prefix that is not a valid IPv4 prefix is
// the error "want IPv4 CIDR with a site ID".
Result<netip::Prefix> MapVia(uint32_t siteID, netip::Prefix v4);

// The first IPv4 and the first IPv6 overlay address among the prefixes' addresses, each invalid
// when there is none. An IPv4-mapped overlay address counts as IPv4 (unmapped).
std::pair<netip::Addr, netip::Addr> FirstCorvaneAddrs(std::span<const netip::Prefix> ps);
bool PrefixesContainsIP(std::span<const netip::Prefix> ps, netip::Addr ip);
std::vector<netip::Prefix> FilterPrefixesCopy(std::span<const netip::Prefix> ps,
                                              const std::function<bool(netip::Prefix)>& keep);
bool PrefixIs4(netip::Prefix p);
bool PrefixIs6(netip::Prefix p);

}  // namespace hollin::cvaddr
