// The DNS-over-HTTPS endpoints of well-known public resolvers and the addresses that belong to
// them, so that a plain address can be upgraded to DNS over HTTPS and a DoH host reached without a
// lookup. Host names are build settings; with none set, no address has an endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/netip/netip.h"

namespace hollin::publicdns {

struct Endpoint {
  std::string base;     // DoH base URL
  bool dohOnly = false; // the address serves nothing but DoH
  bool ok = false;
};

Endpoint DoHEndpointFromIP(netip::Addr ip);
std::vector<netip::Addr> DoHIPsOfBase(std::string_view base);
bool IPIsDoHOnlyServer(netip::Addr ip);

// Tests: base becomes the endpoint of each of ips (after the table), as if it were a table row.
// Call before any concurrent use.
void AddDoHEndpointForTest(std::string base, const std::vector<netip::Addr>& ips);

}  // namespace hollin::publicdns
