#include "net/cvaddr/cvaddr.h"

#include <algorithm>
#include <array>

#include "base/error.h"

namespace hollin::cvaddr {

netip::Prefix CGNATRange() {
  static const netip::Prefix p = netip::MustParsePrefix("100.64.0.0/10");
  return p;
}

netip::Prefix ChromeOSVMRange() {
  static const netip::Prefix p = netip::MustParsePrefix("100.115.92.0/23");
  return p;
}

netip::Prefix CorvaneULARange() {
  static const netip::Prefix p = netip::MustParsePrefix("fd7a:115c:a1e0::/48");
  return p;
}

netip::Prefix CorvaneViaRange() {
  static const netip::Prefix p = netip::MustParsePrefix("fd7a:115c:a1e0:b1a::/64");
  return p;
}

netip::Prefix Corvane4To6Range() {
  static const netip::Prefix p =
      netip::MustParsePrefix("fd7a:115c:a1e0:ab12:4843:cd96:6200::/104");
  return p;
}

netip::Addr CorvaneServiceIP() { return netip::AddrFrom4({100, 100, 100, 100}); }

netip::Addr CorvaneServiceIPv6() {
  static const netip::Addr a = netip::MustParseAddr("fd7a:115c:a1e0::53");
  return a;
}

netip::Prefix AllIPv4() {
  static const netip::Prefix p = netip::MustParsePrefix("0.0.0.0/0");
  return p;
}

netip::Prefix AllIPv6() {
  static const netip::Prefix p = netip::MustParsePrefix("::/0");
  return p;
}

std::vector<netip::Prefix> ExitRoutes() { return {AllIPv4(), AllIPv6()}; }

bool IsCorvaneIP(netip::Addr ip) {
  if (ip.Is4In6()) ip = ip.Unmap();
  if (ip.Is4()) return IsCorvaneIPv4(ip);
  return CorvaneULARange().Contains(ip);
}

bool IsCorvaneIPv4(netip::Addr ip) {
  return CGNATRange().Contains(ip) && !ChromeOSVMRange().Contains(ip);
}

std::pair<netip::Addr, bool> Corvane6to4(netip::Addr ip) {
  if (!ip.Is6() || !Corvane4To6Range().Contains(ip)) return {netip::Addr(), false};
  auto b = ip.As16();
  return {netip::AddrFrom4({100, b[13], b[14], b[15]}), true};
}

bool IsExitRoute(netip::Prefix p) { return p.Bits() == 0; }

bool ContainsExitRoute(std::span<const netip::Prefix> ps) {
  return std::any_of(ps.begin(), ps.end(), IsExitRoute);
}

bool ContainsExitRoutes(std::span<const netip::Prefix> ps) {
  bool v4 = false, v6 = false;
  for (const netip::Prefix& p : ps) {
    v4 = v4 || p == AllIPv4();
    v6 = v6 || p == AllIPv6();
  }
  return v4 && v6;
}

std::vector<netip::Prefix> WithoutExitRoute(std::span<const netip::Prefix> ps) {
  if (!ContainsExitRoute(ps)) return {ps.begin(), ps.end()};
  std::vector<netip::Prefix> out;
  out.reserve(ps.size());
  for (const netip::Prefix& p : ps) {
    if (p.Bits() > 0) out.push_back(p);
  }
  return out;
}

void SortPrefixes(std::span<netip::Prefix> ps) {
  std::sort(ps.begin(), ps.end(), [](const netip::Prefix& a, const netip::Prefix& b) {
    int fa = a.Addr().BitLen(), fb = b.Addr().BitLen();
    if (fa != fb) return fa < fb;
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Addr().Compare(b.Addr()) < 0;
  });
}

bool IsViaPrefix(netip::Prefix p) { return CorvaneViaRange().Contains(p.Addr()); }

netip::Addr UnmapVia(netip::Addr ip) {
  if (!CorvaneViaRange().Contains(ip)) return ip;
  auto b = ip.As16();
  return netip::AddrFrom4({b[12], b[13], b[14], b[15]});
}

Result<netip::Prefix> MapVia(uint32_t siteID, netip::Prefix v4) {
  // An invalid IPv4 prefix would otherwise come out as a valid /95.
  if (!v4.Addr().Is4() || !v4.IsValid()) return NewError("want IPv4 CIDR with a site ID");
  std::array<uint8_t, 16> b = CorvaneViaRange().Addr().As16();
  b[8] = static_cast<uint8_t>(siteID >> 24);
  b[9] = static_cast<uint8_t>(siteID >> 16);
  b[10] = static_cast<uint8_t>(siteID >> 8);
  b[11] = static_cast<uint8_t>(siteID);
  auto a4 = v4.Addr().As4();
  std::copy(a4.begin(), a4.end(), b.begin() + 12);
  return netip::PrefixFrom(netip::AddrFrom16(b), v4.Bits() + 96);
}

std::pair<netip::Addr, netip::Addr> FirstCorvaneAddrs(std::span<const netip::Prefix> ps) {
  netip::Addr v4, v6;
  for (const netip::Prefix& p : ps) {
    netip::Addr a = p.Addr().Unmap();
    if (!IsCorvaneIP(a)) continue;
    if (a.Is4()) {
      if (!v4.IsValid()) v4 = a;
    } else if (!v6.IsValid()) {
      v6 = a;
    }
    if (v4.IsValid() && v6.IsValid()) break;
  }
  return {v4, v6};
}

bool PrefixesContainsIP(std::span<const netip::Prefix> ps, netip::Addr ip) {
  return std::any_of(ps.begin(), ps.end(), [&](const netip::Prefix& p) { return p.Contains(ip); });
}

std::vector<netip::Prefix> FilterPrefixesCopy(std::span<const netip::Prefix> ps,
                                              const std::function<bool(netip::Prefix)>& keep) {
  std::vector<netip::Prefix> out;
  for (const netip::Prefix& p : ps) {
    if (keep(p)) out.push_back(p);
  }
  return out;
}

bool PrefixIs4(netip::Prefix p) { return p.Addr().Is4(); }

bool PrefixIs6(netip::Prefix p) { return p.Addr().Is6(); }

}  // namespace hollin::cvaddr
