/*
 * Translates between the addresses of public resolvers and their DNS-over-HTTPS base URLs, in both
 * directions. Both lookups first try a table of exact pairs, built once on first use by joining
 * the rows here with the host names from the build settings. What the table lacks is worked out
 * from fixed address ranges, where the low bytes of an IPv6 address carry an id that also stands
 * in the URL path. The table has no lock, so it must not be extended while other tasks look things
 * up.
 */
#include "net/dns/publicdns/publicdns.h"

#include <map>

#include "base/error.h"
#include "base/sync.h"
#include "net/dns/publicdns/build_settings.h"

namespace hollin::publicdns {

namespace {

// The path is appended to the row's host to form the base URL, and all of ips share that one base.
struct Row {
  const char* path;
  std::vector<const char*> ips;
};

// One row per settings::Hosts entry, in the same order.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"/dns-query", {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"}},
      {"/dns-query", {"1.1.1.2", "1.0.0.2", "2606:4700:4700::1112", "2606:4700:4700::1002"}},
      {"/dns-query", {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}},
      {"/dns-query", {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}},
      {"/dns-query", {"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"}},
      {"/dns-query", {"9.9.9.11", "149.112.112.11", "2620:fe::11", "2620:fe::fe:11"}},
      {"/dns-query", {"9.9.9.10", "149.112.112.10", "2620:fe::10", "2620:fe::fe:10"}},
      {"/dns-query", {"194.242.2.2", "2a07:e340::2"}},
      {"/dns-query", {"194.242.2.3", "2a07:e340::3"}},
      {"/dns-query", {"194.242.2.4", "2a07:e340::4"}},
      {"/dns-query", {"194.242.2.5", "2a07:e340::5"}},
      {"/dns-query", {"194.242.2.6", "2a07:e340::6"}},
      {"/dns-query", {"194.242.2.9", "2a07:e340::9"}},
      {"/dns-query", {"185.71.138.138", "2001:67c:930::1"}},
      {"/p0", {"76.76.2.0", "76.76.10.0", "2606:1a40::", "2606:1a40:1::"}},
      {"/p1", {"76.76.2.1", "76.76.10.1", "2606:1a40::1", "2606:1a40:1::1"}},
      {"/p2", {"76.76.2.2", "76.76.10.2", "2606:1a40::2", "2606:1a40:1::2"}},
      {"/p3", {"76.76.2.3", "76.76.10.3", "2606:1a40::3", "2606:1a40:1::3"}},
      {"/family", {"76.76.2.4", "76.76.10.4", "2606:1a40::4", "2606:1a40:1::4"}},
      {"/dns-query", {"149.112.121.10", "149.112.122.10", "2620:10a:80bb::10", "2620:10a:80bc::10"}},
      {"/dns-query", {"149.112.121.20", "149.112.122.20", "2620:10a:80bb::20", "2620:10a:80bc::20"}},
      {"/dns-query", {"149.112.121.30", "149.112.122.30", "2620:10a:80bb::30", "2620:10a:80bc::30"}},
  };
  return r;
}

// Meant for the literals in this file: text that does not parse goes to Fatal, so outside input
// must not be passed in.
netip::Addr mustAddr(std::string_view s) {
  auto a = netip::ParseAddr(s);
  if (!a.ok()) Fatal("publicdns: bad table address " + std::string(s));
  return *a;
}
netip::Prefix mustPrefix(std::string_view s) {
  auto p = netip::ParsePrefix(s);
  if (!p.ok()) Fatal("publicdns: bad table prefix " + std::string(s));
  return *p;
}

struct Fixed {
  netip::Prefix nextDNSv6A = mustPrefix("2a07:a8c0::/33");
  netip::Prefix nextDNSv6B = mustPrefix("2a07:a8c1::/33");
  netip::Prefix nextDNSv4A = mustPrefix("45.90.28.0/24");
  netip::Prefix nextDNSv4B = mustPrefix("45.90.30.0/24");
  netip::Prefix controlDv6A = mustPrefix("2606:1a40::/48");
  netip::Prefix controlDv6B = mustPrefix("2606:1a40:1::/48");
  // The IPv4 pair must stay first. IPIsDoHOnlyServer compares with indexes 0 and 1 and leaves the
  // IPv6 pair to the two /48 prefixes above, which contain it.
  std::vector<netip::Addr> controlDAnycast = {mustAddr("76.76.2.22"), mustAddr("76.76.10.22"),
                                              mustAddr("2606:1a40::22"), mustAddr("2606:1a40:1::22")};
  netip::Addr wikimedia4 = mustAddr("185.71.138.138");
  netip::Addr wikimedia6 = mustAddr("2001:67c:930::1");
};
const Fixed& fixed() {
  static const Fixed f;
  return f;
}

// An empty host gives an empty prefix, which the lookups read as "provider off". They must test
// for it, since any base would match an empty prefix.
std::string prefixOf(size_t i) {
  std::string_view h = settings::Hosts[i];
  return h.empty() ? std::string() : "https://" + std::string(h) + "/";
}
// The table's 22 rows use host slots 0 to 21 and these two prefixes the slots right after, so a
// new row shifts both numbers.
std::string nextDNSPrefix() { return prefixOf(22); }
std::string controlDPrefix() { return prefixOf(23); }

struct Table {
  std::map<netip::Addr, std::string> ipToBase;
  std::map<std::string, std::vector<netip::Addr>, std::less<>> baseToIPs;
  // An address added again takes the newest base in ipToBase, while baseToIPs appends without
  // looking for duplicates and keeps the order of adding.
  void add(const std::string& base, netip::Addr ip) {
    ipToBase[ip] = base;
    baseToIPs[base].push_back(ip);
  }
};
Table& table() {
  static Table t = [] {
    Table t;
    const auto& r = rows();
    for (size_t i = 0; i < r.size(); i++) {
      std::vector<netip::Addr> ips;
      // Parsing comes before the host test, so a bad literal is caught even in a group whose host
      // is not set.
      for (const char* s : r[i].ips) ips.push_back(mustAddr(s));
      if (settings::Hosts[i].empty()) continue;  // no endpoint for this group
      std::string base = "https://" + std::string(settings::Hosts[i]) + r[i].path;
      for (auto ip : ips) t.add(base, ip);
    }
    return t;
  }();
  return t;
}

std::string hex(const uint8_t* b, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[b[i] >> 4]);
    s.push_back(d[b[i] & 15]);
  }
  return s;
}

// Overwrites the last id.size() bytes of base: id ab cd on 2a07:a8c0:: gives 2a07:a8c0::abcd. The
// id must be at most 12 bytes long, or it would run into the four bytes that name the network.
netip::Addr nextDNSv6Gen(netip::Addr base, const std::vector<uint8_t>& id) {
  auto b = base.As16();
  std::copy(id.begin(), id.end(), b.end() - id.size());
  return netip::AddrFrom16(b);
}

}  // namespace

// A table hit reports dohOnly as false, so the plain address stays usable next to the endpoint. An
// address in the two computed ranges reports true.
Endpoint DoHEndpointFromIP(netip::Addr ip) {
  const Table& t = table();
  if (auto it = t.ipToBase.find(ip); it != t.ipToBase.end()) return {it->second, false, true};
  const Fixed& f = fixed();
  std::string pre = nextDNSPrefix();
  if (!pre.empty() && ip.Is6() && (f.nextDNSv6A.Contains(ip) || f.nextDNSv6B.Contains(ip))) {
    auto b = ip.As16();
    // The first four bytes are the network; the id starts at the next byte that is not zero.
    // 2a07:a8c0::abcd gives the prefix plus "abcd", and an address with nothing but zeros there
    // gives the bare prefix.
    size_t i = 4;
    while (i < 16 && b[i] == 0) i++;
    return {pre + hex(b.data() + i, 16 - i), true, true};
  }
  return {};
}

std::vector<netip::Addr> DoHIPsOfBase(std::string_view base) {
  const Table& t = table();
  if (auto it = t.baseToIPs.find(base); it != t.baseToIPs.end()) return it->second;
  const Fixed& f = fixed();
  std::string pre = nextDNSPrefix();
  if (!pre.empty() && base.substr(0, pre.size()) == pre) {
    std::string_view rest = base.substr(pre.size());
    // The id ends at the first slash or question mark, so "abcd?x=1" is read as "abcd".
    rest = rest.substr(0, rest.find_first_of("/?"));
    std::vector<uint8_t> id;
    // The even length is checked first because the loop reads two characters per step.
    bool good = rest.size() % 2 == 0;
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; good && i < rest.size(); i += 2) {
      int h = nib(rest[i]), l = nib(rest[i + 1]);
      if (h < 0 || l < 0) good = false;
      else id.push_back(uint8_t(h << 4 | l));
    }
    // An unusable id is no error; the base then falls through to the next prefix and may end with
    // an empty list.
    if (good && !id.empty() && id.size() <= 12) {
      return {mustAddr("45.90.28.0"), mustAddr("45.90.30.0"), nextDNSv6Gen(f.nextDNSv6A.Addr(), id),
              nextDNSv6Gen(f.nextDNSv6B.Addr(), id)};
    }
  }
  std::string cpre = controlDPrefix();
  if (!cpre.empty() && base.substr(0, cpre.size()) == cpre) return f.controlDAnycast;
  return {};
}

// Works on the addresses alone, so the answer does not depend on which hosts the build settings
// name.
bool IPIsDoHOnlyServer(netip::Addr ip) {
  const Fixed& f = fixed();
  return (ip.Is6() && (f.nextDNSv6A.Contains(ip) || f.nextDNSv6B.Contains(ip))) ||
         (ip.Is4() && (f.nextDNSv4A.Contains(ip) || f.nextDNSv4B.Contains(ip))) ||
         ip == f.wikimedia4 || ip == f.wikimedia6 ||
         (ip.Is6() && (f.controlDv6A.Contains(ip) || f.controlDv6B.Contains(ip))) ||
         ip == f.controlDAnycast[0] || ip == f.controlDAnycast[1];
}

void AddDoHEndpointForTest(std::string base, const std::vector<netip::Addr>& ips) {
  Table& t = table();
  for (auto ip : ips) t.add(base, ip);
}

}  // namespace hollin::publicdns
