// Headers of the PROXY protocol that tell a TCP backend who the real client was: the text form
// (version 1) and the binary form (version 2), TCP over IPv4 or IPv6.
#pragma once

#include <string>

#include "base/netip/netip.h"
#include "base/result.h"

namespace hollin::proxyproto {

struct Header {
  int Version = 1;  // 1 or 2
  netip::AddrPort Src;
  netip::AddrPort Dst;
};

// The header's bytes. The source's family (IPv4-mapped addresses count as IPv4) picks TCP4 or TCP6;
// the destination must be of the same family.
Result<std::string> Format(const Header& h);

}  // namespace hollin::proxyproto
