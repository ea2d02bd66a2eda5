#include "net/netutil/netutil.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "base/net/sock.h"
#include "base/strconv.h"
#include "net/cvaddr/cvaddr.h"
#include "net/netmon/netmon.h"
#include "net/netutil/build_settings.h"

namespace hollin::netutil {

namespace {

std::string& procSys() {
  static std::string* r = new std::string("/proc/sys");
  return *r;
}

std::string docSuffix() {
  std::string u = settings::IPForwardingDocURL;
  return u.empty() ? "" : "\nSee " + u;
}

std::string sysctlKey(bool dotted, bool v6, const std::string& ifName) {
  if (ifName.empty()) {
    if (!v6) return dotted ? "net.ipv4.ip_forward" : "net/ipv4/ip_forward";
    return dotted ? "net.ipv6.conf.all.forwarding" : "net/ipv6/conf/all/forwarding";
  }
  std::string tmpl = v6 ? "net/ipv6/conf/%s/forwarding" : "net/ipv4/conf/%s/forwarding";
  if (!dotted) return Sprintf(tmpl, ifName);
  std::replace(tmpl.begin(), tmpl.end(), '/', '.');
  std::string n = ifName;
  std::replace(n.begin(), n.end(), '.', '/');
  return Sprintf(tmpl, n);
}

Result<bool> forwardingEnabled(bool v6, const std::string& ifName) {
  std::string key = sysctlKey(false, v6, ifName);
  // Interface names never hold "/" or "..", so the path stays inside the root.
  if (ifName.find('/') != std::string::npos || ifName == ".." || ifName == ".")
    return Errorf("invalid interface name %q", ifName);
  std::ifstream f(procSys() + "/" + key);
  if (!f) {
    int e = errno;
    if (e != ENOENT) return ErrnoErr(e, "open " + key);
    struct stat st;
    if (stat(procSys().c_str(), &st) != 0)
      return Errorf("failed to check sysctl %v; no procfs? %w", key, ErrnoErr(errno, "stat"));
    if (S_ISDIR(st.st_mode)) return false;
    return Errorf("failed to check sysctl %v; /proc/sys isn't a directory, is %v", key, st.st_mode);
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  auto v = ParseInt(s, 10, 32);
  if (!v) return Errorf("couldn't parse %s: %w", key, v.err());
  if (*v < 0 || *v > 2) return Errorf("unexpected value %d for %s", *v, key);
  return *v != 0;
}

}  // namespace

void SetProcSysRootForTest(std::string root) { procSys() = std::move(root); }

std::pair<Error, Error> CheckIPForwarding(const std::vector<netip::Prefix>& routes, const netmon::State* state) {
  if (!state) return {{}, NewError("Couldn't check system's IP forwarding configuration; no link state")};
  bool need4 = false, need6 = false;
  if (!routes.empty()) {
    std::set<netip::Addr> own;
    for (const auto& [_, ps] : state->InterfaceIPs)
      for (const auto& p : ps) own.insert(p.Addr());
    for (const auto& r : routes) {
      if (r.IsSingleIP() && own.count(r.Addr())) continue;
      if (r.Addr().Is4()) need4 = true;
      else need6 = true;
    }
  }
  if (!need4 && !need6) return {};
  auto readErr = [](const Error& e) {
    return Errorf("Couldn't check system's IP forwarding configuration, subnet routing/exit nodes may not work: %w%s",
                  e, docSuffix());
  };
  auto on4 = forwardingEnabled(false, "");
  if (!on4) return {{}, readErr(on4.err())};
  auto on6 = forwardingEnabled(true, "");
  if (!on6) return {{}, readErr(on6.err())};
  if (*on4 && *on6) return {};
  if (!need4) {
    if (*on6) return {};
    return {{}, Errorf("IPv6 forwarding is disabled, subnet routing/exit nodes may not work.%s", docSuffix())};
  }
  std::vector<std::string> warns;
  if (need6 && !*on6) warns.push_back("IPv6 forwarding is disabled.");
  bool anyOn = false;
  for (const auto& [name, _] : state->Interface) {
    if (name == "lo") continue;
    auto on = forwardingEnabled(false, name);
    if (!on) return {{}, readErr(on.err())};
    if (*on) anyOn = true;
    else warns.push_back(Sprintf("Traffic received on %s won't be forwarded (%s disabled)", name,
                                 sysctlKey(true, false, name)));
  }
  if (!anyOn) return {Errorf("IP forwarding is disabled, subnet routing/exit nodes will not work.%s", docSuffix()), {}};
  if (!warns.empty()) {
    std::string j;
    for (size_t i = 0; i < warns.size(); i++) j += (i ? "\n" : "") + warns[i];
    return {Errorf("%s\nSubnet routes and exit nodes may not work correctly.%s", j, docSuffix()), {}};
  }
  return {};
}

std::shared_ptr<http::Transport> NewDefaultTransport() {
  auto t = std::make_shared<http::Transport>();
  t->Proxy = http::ProxyFromEnvironment();
  t->DialContext = [](const Context& ctx, std::string_view network, std::string_view addr) {
    net::Dialer d;
    d.Timeout = std::chrono::seconds(30);
    d.KeepAlive = std::chrono::seconds(30);
    return d.DialContext(ctx, network, addr);
  };
  t->ForceAttemptHTTP2 = true;
  t->MaxIdleConns = 100;
  t->IdleConnTimeout = std::chrono::seconds(90);
  t->TLSHandshakeTimeout = std::chrono::seconds(10);
  return t;
}

Error ValidateViaPrefix(netip::Prefix p) {
  if (!cvaddr::IsViaPrefix(p)) return Errorf("%v is not a 4-in-6 prefix", p);
  if (p.Bits() < 96) return Errorf("%v 4-in-6 prefix must be at least a /%v", p, 96);
  auto b = p.Addr().As16();
  uint32_t site = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
  if (site > 0xffff) return Errorf("route %v contains invalid site ID %08x; must be 0xffff or less", p, site);
  return {};
}

Result<std::vector<netip::Prefix>> CalcAdvertiseRoutes(std::string_view text, bool advertiseDefault) {
  static const netip::Prefix all4 = netip::MustParsePrefix("0.0.0.0/0");
  static const netip::Prefix all6 = netip::MustParsePrefix("::/0");
  std::set<netip::Prefix> set;
  bool saw4 = false, saw6 = false;
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      auto p = netip::ParsePrefix(piece);
      if (!p) return Errorf("%q is not a valid IP address or CIDR prefix", piece);
      if (*p != p->Masked()) return Errorf("%s has non-address bits set; expected %s", *p, p->Masked());
      if (cvaddr::IsViaPrefix(*p))
        if (Error e = ValidateViaPrefix(*p)) return e;
      if (*p == all4) saw4 = true;
      if (*p == all6) saw6 = true;
      set.insert(*p);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (saw4 && !saw6)
    return Errorf("%s advertised without its IPv6 counterpart, please also advertise %s", all4, all6);
  if (saw6 && !saw4)
    return Errorf("%s advertised without its IPv4 counterpart, please also advertise %s", all6, all4);
  if (advertiseDefault) {
    set.insert(all4);
    set.insert(all6);
  }
  std::vector<netip::Prefix> out(set.begin(), set.end());
  std::sort(out.begin(), out.end(), [](const netip::Prefix& a, const netip::Prefix& b) {
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Addr().Less(b.Addr());
  });
  return out;
}

}  // namespace hollin::netutil
