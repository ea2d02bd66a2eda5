/*
 * Builds a snapshot of the host's network: interfaces, their addresses, the default route and the
 * proxy settings. GetState drives it, taking the interface list from a registered getter or from
 * the OS, judging which addresses are usable, then looking up the default route in the route file
 * and, failing that, over netlink. Snapshots can be compared, diffed and printed as text. The same
 * interface list also feeds the searches for local addresses, the home router and CGNAT
 * interfaces. The getter, hooks, OS inputs and the unusable-file flag are process-wide.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/strconv.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/netmon/build_settings.h"
#include "net/netmon/internal.h"
#include "net/netmon/netmon.h"

namespace hollin::netmon {

namespace {

struct GetterSlot {
  Mutex mu;
  InterfaceGetter g HOLLIN_GUARDED_BY(mu);
};
// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed at exit.
GetterSlot& Getter() {
  static GetterSlot* s = new GetterSlot();
  return *s;
}

const envknob::BoolKnob& forceAllV6() {
  static const auto k = envknob::RegisterBool("CV_DEBUG_FORCE_ALL_IPV6_ENDPOINTS");
  return k;
}
const envknob::BoolKnob& disableHomeSelf() {
  static const auto k = envknob::RegisterBool("CV_DEBUG_DISABLE_LIKELY_HOME_ROUTER_IP_SELF");
  return k;
}

// Set when the route file can't be opened or a long scan finds no home router. From then on
// LikelyHomeRouterFromFile returns at once, until ResetRouteFileUnusable clears the flag.
std::atomic<bool> routeFileUnusable{false};

bool isCorvaneInterface(std::string_view name) {
  return name == "Corvane" || name.starts_with("corvane");
}
bool isProblematicInterface(std::string_view name) { return name.starts_with("zt") || name == "wt0"; }

void sortPrefixes(std::vector<netip::Prefix>& ps) {
  std::sort(ps.begin(), ps.end(),
            [](const netip::Prefix& a, const netip::Prefix& b) { return a.Addr().Less(b.Addr()); });
}

// getifaddrs yields a separate entry per address, so entries are merged by name. The map holds
// positions in out rather than pointers, because push_back may move the elements.
Result<InterfaceList> osInterfaces() {
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return ErrnoErr(errno, "getifaddrs");
  InterfaceList out;
  std::map<std::string, size_t> at;
  for (ifaddrs* p = ifa; p; p = p->ifa_next) {
    std::string name = p->ifa_name ? p->ifa_name : "";
    auto it = at.find(name);
    if (it == at.end()) {
      InterfaceRecord r;
      r.Name = name;
      r.Index = static_cast<int>(if_nametoindex(name.c_str()));
      uint32_t f = 0;
      if (p->ifa_flags & IFF_UP) f |= FlagUp;
      if (p->ifa_flags & IFF_BROADCAST) f |= FlagBroadcast;
      if (p->ifa_flags & IFF_LOOPBACK) f |= FlagLoopback;
      if (p->ifa_flags & IFF_POINTOPOINT) f |= FlagPointToPoint;
      if (p->ifa_flags & IFF_MULTICAST) f |= FlagMulticast;
      if (p->ifa_flags & IFF_RUNNING) f |= FlagRunning;
      r.Flags = f;
      r.MTU = detail::InterfaceMTU(name);
      Interface i;
      i.Rec = std::move(r);
      at[name] = out.size();
      out.push_back(std::move(i));
      it = at.find(name);
    }
    if (!p->ifa_addr) continue;
    InterfaceRecord& r = *out[it->second].Rec;
    int fam = p->ifa_addr->sa_family;
    if (fam == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask);
      auto ip = netip::AddrFromSlice({reinterpret_cast<const uint8_t*>(&a->sin_addr), 4}).first;
      int bits = m ? detail::MaskBits({reinterpret_cast<const uint8_t*>(&m->sin_addr), 4}) : 32;
      if (bits >= 0) r.SysAddrs.push_back(netip::PrefixFrom(ip, bits));
    } else if (fam == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask);
      auto ip = netip::AddrFromSlice({reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16}).first.Unmap();
      int bits = m ? detail::MaskBits({reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16}) : 128;
      // Unmap can turn a 16-byte address into a 4-byte one, so the length is checked against the
      // result: a mapped IPv4 address with a 64-bit mask is skipped, since 64 exceeds 32.
      if (bits >= 0 && bits <= ip.BitLen()) r.SysAddrs.push_back(netip::PrefixFrom(ip, bits));
    }
  }
  freeifaddrs(ifa);
  return out;
}

}  // namespace

namespace detail {

int MaskBits(std::span<const uint8_t> m) {
  int bits = 0;
  bool ended = false;
  for (uint8_t b : m) {
    for (int i = 7; i >= 0; i--) {
      bool set = (b >> i) & 1;
      if (set && ended) return -1;
      if (set) bits++;
      else ended = true;
    }
  }
  return bits;
}

int InterfaceMTU(const std::string& name) {
  std::ifstream f("/sys/class/net/" + name + "/mtu");
  int mtu = 0;
  f >> mtu;
  return mtu;
}

}  // namespace detail

// The position in names is the bit number, so the table must stay in step with the Flag constants.
// 0x21 has bits 0 and 5 set and gives "up|running"; bits above 5 are dropped, and 0 gives "0".
std::string FlagsString(uint32_t flags) {
  static const char* names[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"};
  std::string s;
  for (int i = 0; i < 6; i++) {
    if (!(flags & (1u << i))) continue;
    if (!s.empty()) s += "|";
    s += names[i];
  }
  return s.empty() ? "0" : s;
}

const std::string& Interface::Name() const {
  static const std::string empty;
  return Rec ? Rec->Name : empty;
}

// An AltAddrs that is set but empty still wins, so an interface can be given no addresses even
// though its record has some.
std::vector<netip::Prefix> Interface::Addrs() const {
  if (AltAddrs) return *AltAddrs;
  if (Rec) return Rec->SysAddrs;
  return {};
}

// SysAddrs isn't compared here. State keeps addresses in InterfaceIPs, and the comparison of whole
// states looks at them there. Presence is checked before the values so that neither optional is
// dereferenced while empty.
bool Interface::Equal(const Interface& o) const {
  if (Rec.has_value() != o.Rec.has_value()) return false;
  if (Desc != o.Desc) return false;
  if (AltAddrs.has_value() != o.AltAddrs.has_value()) return false;
  if (AltAddrs && *AltAddrs != *o.AltAddrs) return false;
  if (Rec) {
    const auto &a = *Rec, &b = *o.Rec;
    if (a.Index != b.Index || a.MTU != b.MTU || a.Name != b.Name || a.Flags != b.Flags ||
        a.HardwareAddr != b.HardwareAddr)
      return false;
  }
  return true;
}

void RegisterInterfaceGetter(InterfaceGetter g) {
  GetterSlot& s = Getter();
  MutexLock l(s.mu);
  s.g = std::move(g);
}

Result<InterfaceList> GetInterfaceList() {
  // The getter is copied under the lock and called after it is released, so a slow getter doesn't
  // hold up others at the lock and one that registers another getter doesn't deadlock.
  InterfaceGetter g;
  {
    GetterSlot& s = Getter();
    MutexLock l(s.mu);
    g = s.g;
  }
  if (g) return g();
  return osInterfaces();
}

Error ForeachInterface(const InterfaceList& l, const ForeachFunc& fn) {
  for (const Interface& i : l) {
    std::vector<netip::Prefix> ps = i.Addrs();
    // IPv4-mapped prefixes become plain IPv4 ones by dropping the 96 mapping bits, so /120 becomes
    // /24. A prefix shorter than /96 can't be converted and is passed on unchanged.
    for (auto& p : ps)
      if (p.Addr().Is4In6() && p.Bits() >= 96) p = netip::PrefixFrom(p.Addr().Unmap(), p.Bits() - 96);
    // Equal compares address lists element by element, so without a fixed order a mere reshuffle
    // by the OS would look like a change.
    sortPrefixes(ps);
    fn(i, ps);
  }
  return {};
}

Error ForeachInterface(const ForeachFunc& fn) {
  auto l = GetInterfaceList();
  if (!l) return l.err();
  return ForeachInterface(*l, fn);
}

Error ForeachInterfaceAddress(const InterfaceList& l,
                              const std::function<void(const Interface&, netip::Prefix)>& fn) {
  for (const Interface& i : l)
    for (const auto& p : i.Addrs()) fn(i, p);
  return {};
}

Error ForeachInterfaceAddress(const std::function<void(const Interface&, netip::Prefix)>& fn) {
  auto l = GetInterfaceList();
  if (!l) return l.err();
  return ForeachInterfaceAddress(*l, fn);
}

Hooks& GetHooks() {
  static Hooks* h = new Hooks();
  return *h;
}

OSInputs& GetOSInputs() {
  static OSInputs* o = new OSInputs();
  return *o;
}

Result<std::string> CorvaneInterfaceName() { return NewError("Corvane interface name not set"); }
Result<int> CorvaneInterfaceIndex() { return NewError("Corvane interface index not set"); }

bool IsUsableV4(netip::Addr a) {
  if (!a.Is4() || a.IsLoopback()) return false;
  // IPv4 link-local addresses count as usable only where the EnvType hook reports "az" or "lm".
  // With no hook they don't count.
  if (a.IsLinkLocalUnicast()) {
    auto& env = GetOSInputs().EnvType;
    std::string t = env ? env() : "";
    return t == "az" || t == "lm";
  }
  return true;
}

bool IsUsableV6(netip::Addr a) {
  static const netip::Prefix global = netip::MustParsePrefix("2000::/3");
  if (global.Contains(a)) return true;
  if (!a.IsValid() || a.Is4()) return false;
  // Outside 2000::/3 only private addresses pass, and not those in Corvane's own range, so an
  // address from that range doesn't by itself count as IPv6 connectivity. fe80::1 fails here
  // because it isn't private.
  return a.IsPrivate() && !cvaddr::CorvaneULARange().Contains(a);
}

bool State::HasIP(netip::Addr ip) const {
  for (const auto& [_, ps] : InterfaceIPs)
    for (const auto& p : ps)
      if (p.Addr() == ip) return true;
  return false;
}

// ---- default route ----

namespace {

Result<DefaultRouteDetails> defaultRouteFromFile(const std::string& path) {
  static const Error& noRoute = *new Error(NewError("no default route found"));
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return ErrnoErr(errno, "open");
  char buf[128];
  int lines = 0;
  Error err = noRoute;
  std::optional<DefaultRouteDetails> found;
  while (lines < 1000) {
    if (!fgets(buf, sizeof buf, f)) {
      if (ferror(f)) err = ErrnoErr(EIO, "read");
      break;
    }
    std::string_view line(buf);
    // fgets stores at most 127 characters here, so a missing newline means that the line was cut,
    // unless the file just ended. A last line without a newline is accepted.
    if (!line.ends_with('\n') && !feof(f)) {
      err = NewError("bufio.Scanner: token too long");
      break;
    }
    lines++;
    if (line.find("00000000") == std::string_view::npos) continue;
    std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() < 8) continue;
    if (fields[0].starts_with("corvane") || fields[0].starts_with("wg")) continue;
    if (fields[1] == "00000000" && fields[7] == "00000000") {
      found = DefaultRouteDetails{std::string(fields[0]), "", 0};
      break;
    }
  }
  fclose(f);
  if (found) return *found;
  return err;
}

}  // namespace

// A route file that can't be read and one with no default route both lead to netlink, so a caller
// sees the error of the last source tried. The NetlinkDefaultRoute hook, if set, replaces the real
// query.
Result<DefaultRouteDetails> DefaultRoute() {
  auto& in = GetOSInputs();
  auto r = defaultRouteFromFile(in.RouteFile);
  if (r) return r;
  if (in.NetlinkDefaultRoute) return in.NetlinkDefaultRoute();
  return detail::DefaultRouteFromNetlink();
}

Result<std::string> DefaultRouteInterface() {
  auto r = DefaultRoute();
  if (!r) return r.err();
  return r->InterfaceName;
}

// ---- snapshot ----

Result<StatePtr> GetState(std::string_view tunName) {
  auto list = GetInterfaceList();
  if (!list) return list.err();
  auto s = std::make_shared<State>();
  const Hooks& h = GetHooks();
  (void)ForeachInterface(*list, [&](const Interface& ni, const std::vector<netip::Prefix>& pfxs) {
    const std::string& name = ni.Name();
    s->Interface[name] = ni;
    auto& ips = s->InterfaceIPs[name];
    ips.insert(ips.end(), pfxs.begin(), pfxs.end());
    // The interface and its addresses are recorded before these checks. Interfaces that are
    // filtered out, down, or tunnels therefore show up in the snapshot but can't set HaveV4 or
    // HaveV6.
    if (h.InterfaceFilter && !h.InterfaceFilter(ni, pfxs)) return;
    if (!ni.IsUp()) return;
    if (!tunName.empty() && name == tunName) return;
    if (isCorvaneInterface(name)) return;
    for (const auto& p : pfxs) {
      if (p.Addr().IsLoopback()) continue;
      s->HaveV6 = s->HaveV6 || IsUsableV6(p.Addr());
      s->HaveV4 = s->HaveV4 || IsUsableV4(p.Addr());
    }
  });
  // Runs after the walk because the description is written into an interface entry that must
  // already exist. A failed lookup isn't an error: the snapshot just has an empty
  // DefaultRouteInterface.
  if (auto dr = DefaultRoute()) {
    s->DefaultRouteInterface = dr->InterfaceName;
    auto it = s->Interface.find(dr->InterfaceName);
    if (!dr->InterfaceDesc.empty() && it != s->Interface.end()) it->second.Desc = dr->InterfaceDesc;
  }
  if (s->HaveV4 || s->HaveV6) {
    if (h.ProxyFromEnvironment) {
      auto u = h.ProxyFromEnvironment(settings::ProxyLookupURL);
      if (u && !u->empty()) s->HTTPProxy = *u;
    }
    if (h.PAC) s->PAC = h.PAC();
  }
  return StatePtr(std::move(s));
}

// ---- texts ----

namespace {

// The default route's interface is kept whatever its addresses. Another one needs an address that
// is neither link-local nor loopback, and while it is down that address must also be global
// unicast or private.
bool keepInSummary(const State& s, const std::string& name) {
  auto it = s.Interface.find(name);
  if (it == s.Interface.end() || !it->second.Rec) return false;
  if (name == s.DefaultRouteInterface) return true;
  auto ips = s.InterfaceIPs.find(name);
  if (ips == s.InterfaceIPs.end()) return false;
  for (const auto& p : ips->second) {
    netip::Addr a = p.Addr();
    if (a.IsLinkLocalUnicast() || a.IsLoopback()) continue;
    if (it->second.IsUp() || a.IsGlobalUnicast() || a.IsPrivate()) return true;
  }
  return false;
}

std::string prefixList(const std::vector<netip::Prefix>& ps) {
  std::string s = "[";
  for (size_t i = 0; i < ps.size(); i++) {
    if (i) s += " ";
    s += ps[i].String();
  }
  return s + "]";
}

}  // namespace

std::string State::String() const {
  std::string s = Sprintf("interfaces.State{defaultRoute=%v ", DefaultRouteInterface);
  auto dit = Interface.find(DefaultRouteInterface);
  if (dit != Interface.end() && !dit->second.Desc.empty()) s += Sprintf("(%s) ", dit->second.Desc);
  std::vector<std::string> names;
  for (const auto& [n, _] : Interface)
    if (keepInSummary(*this, n)) names.push_back(n);
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    bool ua = Interface.at(a).IsUp(), ub = Interface.at(b).IsUp();
    if (ua != ub) return ua;
    return a < b;
  });
  s += "ifs={";
  for (size_t i = 0; i < names.size(); i++) {
    if (i) s += " ";
    const auto& ni = Interface.at(names[i]);
    if (!ni.Rec) {
      s += names[i] + ":nil";
      continue;
    }
    if (!ni.IsUp()) {
      s += names[i] + ":down";
      continue;
    }
    s += names[i] + ":[";
    bool first = true;
    auto ips = InterfaceIPs.find(names[i]);
    if (ips != InterfaceIPs.end()) {
      for (const auto& p : ips->second) {
        netip::Addr a = p.Addr();
        if (a.IsMulticast()) continue;
        if (!first) s += " ";
        first = false;
        const char* fam = a.Is4() ? "4" : "6";
        if (a.IsLoopback()) s += std::string("lo") + fam;
        else if (a.IsLinkLocalUnicast()) s += std::string("llu") + fam;
        else s += p.String();
      }
    }
    s += "]";
  }
  s += "}";
  if (IsExpensive) s += " expensive";
  if (!HTTPProxy.empty()) s += Sprintf(" httpproxy=%s", HTTPProxy);
  if (!PAC.empty()) s += Sprintf(" pac=%s", PAC);
  s += Sprintf(" v4=%v v6=%v}", HaveV4, HaveV6);
  return s;
}

bool Equal(const State* a, const State* b) {
  if (!a || !b) return a == b;
  if (a->HaveV6 != b->HaveV6 || a->HaveV4 != b->HaveV4 || a->IsExpensive != b->IsExpensive ||
      a->DefaultRouteInterface != b->DefaultRouteInterface || a->HTTPProxy != b->HTTPProxy ||
      a->PAC != b->PAC)
    return false;
  if (a->Interface.size() != b->Interface.size() || a->InterfaceIPs.size() != b->InterfaceIPs.size())
    return false;
  // With equal sizes checked above, finding each of a's names in b proves that the two sets of
  // names match.
  for (const auto& [n, i] : a->Interface) {
    auto it = b->Interface.find(n);
    if (it == b->Interface.end() || !i.Equal(it->second)) return false;
  }
  for (const auto& [n, ps] : a->InterfaceIPs) {
    auto it = b->InterfaceIPs.find(n);
    static const std::vector<netip::Prefix> none;
    if (ps != (it == b->InterfaceIPs.end() ? none : it->second)) return false;
  }
  return true;
}

// Lists differences joined by "; ". If IPv6 is lost and eth0's MTU drops, the result is "HaveV6:
// true->false; if eth0 MTU: 1500->1400". Address changes are reported from InterfaceIPs, not from
// the interface entries.
std::string InterfaceDiff(const State* o, const State* n) {
  if (!o && !n) return "";
  if (!o) return "old=nil";
  if (!n) return "new=nil";
  std::vector<std::string> d;
  if (o->HaveV6 != n->HaveV6) d.push_back(Sprintf("HaveV6: %v->%v", o->HaveV6, n->HaveV6));
  if (o->HaveV4 != n->HaveV4) d.push_back(Sprintf("HaveV4: %v->%v", o->HaveV4, n->HaveV4));
  if (o->IsExpensive != n->IsExpensive)
    d.push_back(Sprintf("IsExpensive: %v->%v", o->IsExpensive, n->IsExpensive));
  if (o->DefaultRouteInterface != n->DefaultRouteInterface)
    d.push_back(Sprintf("DefaultRoute: %q->%q", o->DefaultRouteInterface, n->DefaultRouteInterface));
  if (o->HTTPProxy != n->HTTPProxy) d.push_back(Sprintf("HTTPProxy: %q->%q", o->HTTPProxy, n->HTTPProxy));
  if (o->PAC != n->PAC) d.push_back(Sprintf("PAC: %q->%q", o->PAC, n->PAC));
  if (o->Interface.size() != n->Interface.size())
    d.push_back(Sprintf("numInterfaces: %d->%d", o->Interface.size(), n->Interface.size()));
  if (o->InterfaceIPs.size() != n->InterfaceIPs.size())
    d.push_back(Sprintf("numInterfaceIPs: %d->%d", o->InterfaceIPs.size(), n->InterfaceIPs.size()));
  for (const auto& [name, oi] : o->Interface) {
    auto it = n->Interface.find(name);
    if (it == n->Interface.end()) {
      d.push_back(Sprintf("if %s: removed", name));
      continue;
    }
    const auto& ni = it->second;
    if (oi.Equal(ni)) continue;
    if (oi.Rec && ni.Rec) {
      const auto &a = *oi.Rec, &b = *ni.Rec;
      if (a.Flags != b.Flags)
        d.push_back(Sprintf("if %s flags: %v->%v", name, FlagsString(a.Flags), FlagsString(b.Flags)));
      if (a.MTU != b.MTU) d.push_back(Sprintf("if %s MTU: %d->%d", name, a.MTU, b.MTU));
      if (a.Index != b.Index) d.push_back(Sprintf("if %s index: %d->%d", name, a.Index, b.Index));
      if (a.HardwareAddr != b.HardwareAddr)
        d.push_back(Sprintf("if %s hwaddr: %v->%v", name, detail::HWAddrString(a.HardwareAddr),
                            detail::HWAddrString(b.HardwareAddr)));
    }
    if (oi.Desc != ni.Desc) d.push_back(Sprintf("if %s desc: %q->%q", name, oi.Desc, ni.Desc));
  }
  for (const auto& [name, _] : n->Interface)
    if (!o->Interface.count(name)) d.push_back(Sprintf("if %s: added", name));
  static const std::vector<netip::Prefix> none;
  for (const auto& [name, ps] : o->InterfaceIPs) {
    auto it = n->InterfaceIPs.find(name);
    const auto& nps = it == n->InterfaceIPs.end() ? none : it->second;
    if (ps != nps) d.push_back(Sprintf("ips %s: %v->%v", name, prefixList(ps), prefixList(nps)));
  }
  for (const auto& [name, ps] : n->InterfaceIPs)
    if (!o->InterfaceIPs.count(name)) d.push_back(Sprintf("ips %s: added %v", name, prefixList(ps)));
  std::string out;
  for (size_t i = 0; i < d.size(); i++) {
    if (i) out += "; ";
    out += d[i];
  }
  return out;
}

namespace detail {
std::string HWAddrString(const std::vector<uint8_t>& hw) {
  std::string s;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i) s += ":";
    s += Sprintf("%02x", hw[i]);
  }
  return s;
}
}  // namespace detail

// ---- local addresses, home router, CGNAT ----

Result<LocalAddrs> LocalAddresses() {
  auto list = GetInterfaceList();
  if (!list) return list.err();
  std::vector<netip::Addr> reg4, reg6, loop, ll4, ula6;
  for (const Interface& i : *list) {
    if (!i.IsUp() || isProblematicInterface(i.Name())) continue;
    std::map<netip::Prefix, int> perNet;
    for (const auto& p : i.Addrs()) {
      netip::Addr ip = p.Addr().Unmap();
      if (cvaddr::IsCorvaneIP(ip)) continue;
      if (ip.IsLoopback() || i.IsLoopback()) loop.push_back(ip);
      else if (ip.IsLinkLocalUnicast()) {
        if (ip.Is4()) ll4.push_back(ip);
      } else if (ip.Is6() && ip.IsPrivate()) ula6.push_back(ip);
      else if (ip.Is4()) reg4.push_back(ip);
      else {
        netip::Prefix net = netip::PrefixFrom(ip, p.Bits()).Masked();
        // Keeps the first two global IPv6 addresses per subnet of an interface. Three addresses in
        // one /64 see counts 0, 1 and 2, so the third is skipped unless forceAllV6 is on.
        if (forceAllV6()() || perNet[net] < 2) reg6.push_back(ip);
        perNet[net]++;
      }
    }
  }
  // IPv4 link-local and private IPv6 addresses are a last resort: one regular address of either
  // family keeps them all out.
  if (reg4.empty() && reg6.empty()) {
    reg4 = ll4;
    reg6 = ula6;
  }
  LocalAddrs out;
  out.Regular = reg4;
  out.Regular.insert(out.Regular.end(), reg6.begin(), reg6.end());
  out.Loopback = loop;
  auto less = [](const netip::Addr& a, const netip::Addr& b) { return a.Less(b); };
  std::sort(out.Regular.begin(), out.Regular.end(), less);
  std::sort(out.Loopback.begin(), out.Loopback.end(), less);
  return out;
}

namespace detail {

// Finds the first route with a private gateway and pairs it with the interface's lowest IPv4
// address, since ForeachInterface hands over sorted prefixes. Ok is true once a gateway is found,
// even if Self stays invalid.
HomeRouter LikelyHomeRouterFromFile(const std::string& path) {
  HomeRouter none;
  if (routeFileUnusable.load()) return none;
  std::ifstream f(path);
  if (!f) {
    routeFileUnusable.store(true);
    StderrLogf()("interfaces: failed to read /proc/net/route: %v", ErrnoErr(errno, "open " + path));
    return none;
  }
  std::string line, ifName;
  int n = 0;
  netip::Addr gw;
  while (std::getline(f, line)) {
    n++;
    if (n == 1) continue;
    if (n > 1000) break;
    auto fields = SplitFields(line);
    if (fields.size() < 4) continue;
    auto flags = ParseUint(fields[3], 16, 16);
    auto g = ParseUint(fields[2], 16, 32);
    if (!flags || !g) continue;
    if ((*flags & 3) != 3) continue;
    uint32_t v = static_cast<uint32_t>(*g);
    // The hex value has the first octet in its low byte: 0102A8C0 gives C0, A8, 02, 01, which is
    // 192.168.2.1.
    netip::Addr a = netip::AddrFrom4({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                      static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    if (a.IsPrivate()) {
      gw = a;
      ifName = std::string(fields[0]);
      break;
    }
  }
  if (!gw.IsValid()) {
    // Only a table of a thousand lines or more is given up on for good. A short one with no
    // gateway is read again on the next call.
    if (n > 999) routeFileUnusable.store(true);
    return none;
  }
  HomeRouter r{gw, {}, true};
  if (!disableHomeSelf()()) {
    (void)ForeachInterface([&](const Interface& i, const std::vector<netip::Prefix>& ps) {
      if (i.Name() != ifName || r.Self.IsValid()) return;
      for (const auto& p : ps)
        if (p.Addr().Is4()) {
          r.Self = p.Addr();
          break;
        }
    });
  }
  return r;
}

void ResetRouteFileUnusable() { routeFileUnusable.store(false); }

}  // namespace detail

HomeRouter LikelyHomeRouterIP() {
  HomeRouter r = detail::LikelyHomeRouterFromFile(GetOSInputs().RouteFile);
  if (!r.Ok) return r;
  if (disableHomeSelf()()) r.Self = {};
  if (r.Self.IsValid()) return r;
  r.Ok = false;
  (void)ForeachInterfaceAddress([&](const Interface& i, netip::Prefix p) {
    if (r.Ok || !i.IsUp()) return;
    netip::Addr a = p.Addr().Unmap();
    if (a.Is4() && p.Contains(r.Gateway) && r.Gateway.IsPrivate() && a.IsPrivate()) {
      r.Self = a;
      r.Ok = true;
    }
  });
  return r;
}

// Overlap in either direction counts, so a prefix wider than the CGNAT range is found as well.
// Corvane's own interfaces are left out, and a failure to list interfaces is returned as an error
// rather than as false.
Result<bool> Monitor::HasCGNATInterface() {
  bool found = false;
  Error err = ForeachInterface([&](const Interface& i, const std::vector<netip::Prefix>& ps) {
    if (found || !i.IsUp() || isCorvaneInterface(i.Name())) return;
    for (const auto& p : ps)
      if (p.Overlaps(cvaddr::CGNATRange())) found = true;
  });
  if (err) return err;
  return found;
}

}  // namespace hollin::netmon
