// Conversions between addresses and the socket API's sockaddr forms.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "base/netip/netip.h"

namespace hollin::netip {

// The address and port of an AF_INET or AF_INET6 socket address, exactly as the kernel gave it (a
// dual-stack socket reports IPv4 peers in 4-in-6 form). Any other family, or a length too short for
// the family, gives an invalid AddrPort.
AddrPort AddrPortFromSockaddr(const sockaddr* sa, socklen_t len);
AddrPort AddrPortFromSockaddrIn(const sockaddr_in& sa);
// A non-zero scope id becomes the zone (see WithZoneIndex).
AddrPort AddrPortFromSockaddrIn6(const sockaddr_in6& sa);

// For IPv4 sockets: IPv4 and 4-in-6 addresses.
Result<sockaddr_in> ToSockaddrIn(AddrPort ap);
// For IPv6 sockets: IPv6 addresses, and IPv4 in 4-in-6 form for dual-stack sockets. The zone
// becomes the scope id (see ZoneIndex).
Result<sockaddr_in6> ToSockaddrIn6(AddrPort ap);
// Fills ss for a socket of family AF_INET, AF_INET6, or AF_UNSPEC to follow the address (4-in-6
// stays IPv6), and returns the length used.
Result<socklen_t> ToSockaddr(AddrPort ap, int family, sockaddr_storage* ss);

// The interface index that ip's zone names: the index of the interface of that name, else the
// zone read as a decimal number, else 0 (also for no zone). The interface table is cached and read
// again when older than a minute or when a name or index is not in it.
uint32_t ZoneIndex(Addr ip);
// ip (IPv6 only) with the zone of interface index: the interface's name, or the index in decimal
// when no interface has it; index 0 removes the zone.
Addr WithZoneIndex(Addr ip, uint32_t index);

}  // namespace hollin::netip
