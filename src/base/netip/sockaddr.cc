/*
 * Translates between AddrPort and the socket API's sockaddr structs in both directions. Incoming,
 * AddrPortFromSockaddr checks the length against the family, copies the bytes into a struct of
 * that type and passes it to that family's converter; outgoing, ToSockaddr settles the family,
 * calls the matching converter and copies its result into the caller's storage. IPv6 also carries
 * a zone, which ZoneIndex and WithZoneIndex match to an interface index through one process-wide
 * cache guarded by its mutex.
 */
#include "base/netip/sockaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/netip/internal.h"
#include "base/sync.h"

namespace hollin::netip {

static_assert(detail::kMaxZoneLen == IF_NAMESIZE - 1, "a zone is an interface name");

namespace {

using detail::AddrAccess;

// Interface index <-> interned zone. Reading the table is a system call, so it is cached: re-read
// when a minute old, or on a miss when the last read is more than a second old (a burst of
// packets naming an unknown index must not read it once per packet).
class InterfaceCache {
 public:
  uint32_t Index(uint32_t z) HOLLIN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool read = RefreshLocked(false);
    auto it = zToIndex_.find(z);
    // When the first refresh already read the table, a miss is final; otherwise a forced refresh
    // gets one more try.
    if (it == zToIndex_.end() && !read && RefreshLocked(true)) it = zToIndex_.find(z);
    return it == zToIndex_.end() ? 0 : it->second;
  }

  uint32_t Zone(uint32_t index) HOLLIN_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool read = RefreshLocked(false);
    auto it = indexToZ_.find(index);
    if (it == indexToZ_.end() && !read && RefreshLocked(true)) it = indexToZ_.find(index);
    return it == indexToZ_.end() ? 0 : it->second;
  }

 private:
  // Returns whether a read was attempted, even a failed one. For a table read at second 0, a miss
  // at 0.5 changes nothing, a miss at 1.5 reads again, and a hit waits until second 60.
  bool RefreshLocked(bool force) HOLLIN_REQUIRES(mu_) {
    auto now = std::chrono::steady_clock::now();
    if (read_ && now - fetched_ < (force ? std::chrono::seconds(1) : std::chrono::seconds(60))) {
      return false;
    }
    // Stamped before the call, so a failing if_nameindex is held to the same limits, and the old
    // maps stay in use.
    read_ = true;
    fetched_ = now;
    struct if_nameindex* list = if_nameindex();
    if (!list) return true;
    zToIndex_.clear();
    indexToZ_.clear();
    for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name; p++) {
      uint32_t z = detail::InternZone(p->if_name);
      if (z == 0) continue;
      zToIndex_[z] = p->if_index;
      indexToZ_[p->if_index] = z;
    }
    if_freenameindex(list);
    return true;
  }

  Mutex mu_;
  // Marks the first read. Without it, a steady clock still below 60 seconds would make the empty
  // maps look fresh.
  bool read_ HOLLIN_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point fetched_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<uint32_t, uint32_t> zToIndex_ HOLLIN_GUARDED_BY(mu_);
  std::unordered_map<uint32_t, uint32_t> indexToZ_ HOLLIN_GUARDED_BY(mu_);
};

InterfaceCache& Interfaces() {
  static InterfaceCache* c = new InterfaceCache();
  return *c;
}

Error FamilyError(AddrPort ap, std::string_view want) {
  return NewError("netip: " + ap.String() + " has no " + std::string(want) + " socket address");
}

}  // namespace

uint32_t ZoneIndex(Addr ip) {
  uint32_t z = AddrAccess::Z(ip);
  if (z <= AddrAccess::kZ6) return 0;
  if (uint32_t index = Interfaces().Index(z)) return index;
  std::string_view zone = ip.Zone();
  uint64_t n = 0;
  for (char c : zone) {
    // The limit is tested after each digit, so n stays far below 64-bit overflow: 4294967295 is
    // accepted, 4294967296 gives 0, and so does a name such as eth9 that no interface has.
    if (c < '0' || c > '9' || (n = n * 10 + uint64_t(c - '0')) > 0xffffffffu) return 0;
  }
  return uint32_t(n);
}

Addr WithZoneIndex(Addr ip, uint32_t index) {
  if (!ip.Is6()) return ip;
  if (index == 0) return ip.WithZone("");
  if (uint32_t z = Interfaces().Zone(index)) {
    return AddrAccess::Make(AddrAccess::Hi(ip), AddrAccess::Lo(ip), z);
  }
  // ZoneIndex reads this text back as the same number, unless an interface bears it as its name.
  return ip.WithZone(std::to_string(index));
}

AddrPort AddrPortFromSockaddrIn(const sockaddr_in& sa) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &sa.sin_addr, 4);
  return AddrPortFrom(AddrFrom4(b), ntohs(sa.sin_port));
}

AddrPort AddrPortFromSockaddrIn6(const sockaddr_in6& sa) {
  Addr ip = AddrAccess::Make(detail::LoadBE64(&sa.sin6_addr),
                             detail::LoadBE64(&sa.sin6_addr.s6_addr[8]), AddrAccess::kZ6);
  if (sa.sin6_scope_id != 0) ip = WithZoneIndex(ip, sa.sin6_scope_id);
  return AddrPortFrom(ip, ntohs(sa.sin6_port));
}

AddrPort AddrPortFromSockaddr(const sockaddr* sa, socklen_t len) {
  if (!sa || len < socklen_t(sizeof(sa_family_t))) return {};
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copied out because the caller's buffer need not be aligned as a sockaddr_in.
    std::memcpy(&in, sa, sizeof in);
    return AddrPortFromSockaddrIn(in);
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    return AddrPortFromSockaddrIn6(in6);
  }
  return {};
}

Result<sockaddr_in> ToSockaddrIn(AddrPort ap) {
  Addr ip = ap.Addr().Unmap();
  if (!ip.Is4()) return FamilyError(ap, "IPv4");
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.Port());
  auto b = ip.As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

Result<sockaddr_in6> ToSockaddrIn6(AddrPort ap) {
  Addr ip = ap.Addr();
  // Only an invalid address fails; IPv4 goes out through the same Hi and Lo halves.
  if (!ip.IsValid()) return FamilyError(ap, "IPv6");
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ap.Port());
  detail::StoreBE64(&sa.sin6_addr, AddrAccess::Hi(ip));
  detail::StoreBE64(&sa.sin6_addr.s6_addr[8], AddrAccess::Lo(ip));
  sa.sin6_scope_id = ZoneIndex(ip);
  return sa;
}

Result<socklen_t> ToSockaddr(AddrPort ap, int family, sockaddr_storage* ss) {
  // Only the family's part of ss is written: the kernel reads no further than the length.
  if (family == AF_UNSPEC) family = ap.Addr().Is4() ? AF_INET : AF_INET6;
  // An invalid address under AF_UNSPEC is not Is4, so it takes the IPv6 branch and gets its error
  // there.
  if (family == AF_INET) {
    auto sa = ToSockaddrIn(ap);
    if (!sa) return sa.err();
    std::memcpy(ss, &*sa, sizeof *sa);
    return socklen_t(sizeof *sa);
  }
  if (family == AF_INET6) {
    auto sa = ToSockaddrIn6(ap);
    if (!sa) return sa.err();
    std::memcpy(ss, &*sa, sizeof *sa);
    return socklen_t(sizeof *sa);
  }
  return NewError("netip: unsupported address family " + std::to_string(family));
}

}  // namespace hollin::netip
