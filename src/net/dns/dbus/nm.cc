// The NetworkManager configurator: the node's DNS settings written into the tunnel device's
// applied connection and re-applied, and the base configuration read from NetworkManager's DNS
// manager. It works on sdbus-c++ types directly, since the applied connection's settings must go
// back to NetworkManager with every entry it sent.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sdbus-c++/sdbus-c++.h>
#include <thread>

#include "base/clock.h"
#include "base/fmt.h"
#include "net/cvaddr/cvaddr.h"
#include "net/dns/dbus/dbus.h"
#include "net/dns/osconfig.h"

namespace hollin::dbus {

namespace {

using Settings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

constexpr const char* nmName = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* nmDNSPath = "/org/freedesktop/NetworkManager/DnsManager";
// One second in microseconds, applied to each D-Bus call separately.
constexpr uint64_t callTimeoutUs = 1000000;

Error fromSDBus(const sdbus::Error& e) {
  return Error(std::make_shared<dns::DBusError>(e.getName(), e.getMessage()));
}

// The IPv6 overlay addresses of the named interface (none when it cannot be read).
std::vector<netip::Addr> overlayAddrs(const std::string& ifname) {
  // The entries are copied out, so the list can be freed before returning.
  std::vector<netip::Addr> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // An interface entry may have no address at all, so the null test must come before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || ifname != i->ifa_name) continue;
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
    auto a = netip::AddrFrom16(b);
    if (cvaddr::IsCorvaneIP(a)) out.push_back(a);
  }
  freeifaddrs(ifs);
  return out;
}

// Holds no connection between operations: property and trySet each open one and drop it on return.
// A restart of NetworkManager or the bus therefore leaves no stale state here.
class nmManager final : public dns::OSConfigurator {
 public:
  // A null clock selects the default one. A clock passed in is not owned and must outlive the
  // manager.
  nmManager(std::string ifname, std::function<std::unique_ptr<sdbus::IConnection>()> open, Clock* clock)
      : interfaceName_(std::move(ifname)), open_(std::move(open)), clock_(clock ? clock : &DefaultClock()) {}

  // There is no connection to release, and the settings already applied to the device are left in
  // place.
  Error Close() override { return {}; }
  const char* typeName() const override { return "*dns.nmManager"; }

  // Repeats the whole read, change and reapply sequence until it succeeds or a second has passed,
  // pausing 10 ms between attempts. The last error is returned. The deadline is checked only
  // before an attempt, so one already running may finish after it.
  Error SetDNS(const dns::OSConfig& cfg) override {
    const Time deadline = clock_->Now().Add(std::chrono::seconds(1));
    Error err;
    while (clock_->Now().Before(deadline)) {
      err = trySet(cfg);
      if (!err) return {};
      clock_->Sleep(std::chrono::milliseconds(10));
    }
    return err;
  }

  // A failed read or a mode that is not a string counts as no support.
  bool SupportsSplitDNS() override {
    auto mode = property(nmDNSPath, "org.freedesktop.NetworkManager.DnsManager", "Mode");
    if (!mode.ok() || !mode->containsValueOfType<std::string>()) return false;
    auto m = mode->get<std::string>();
    return m == "dnsmasq" || m == "systemd-resolved";
  }

  // Merges the DNS entries of the other interfaces into one configuration, in priority order and
  // without duplicates. Fields that are absent or of another type stay empty, and addresses or
  // domains that do not parse are skipped.
  Result<dns::OSConfig> GetBaseConfig() override {
    auto v = property(nmDNSPath, "org.freedesktop.NetworkManager.DnsManager", "Configuration");
    if (!v.ok()) return v.err();
    if (!v->containsValueOfType<std::vector<std::map<std::string, sdbus::Variant>>>())
      return Errorf("unexpected NM config type %s", v->peekValueType());
    auto entries = v->get<std::vector<std::map<std::string, sdbus::Variant>>>();
    struct dnsPrio {
      std::vector<netip::Addr> resolvers;
      std::vector<std::string> domains;
      int32_t priority = 0;
    };
    std::vector<dnsPrio> prios;
    for (auto& e : entries) {
      auto itf = e.find("interface");
      // The tunnel's own entry is left out; otherwise settings written by SetDNS would come back
      // as part of the base configuration.
      if (itf != e.end() && itf->second.containsValueOfType<std::string>() &&
          itf->second.get<std::string>() == interfaceName_)
        continue;
      dnsPrio p;
      if (auto it = e.find("nameservers"); it != e.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
        for (auto& s : it->second.get<std::vector<std::string>>())
          if (auto a = netip::ParseAddr(s); a.ok()) p.resolvers.push_back(*a);
      }
      if (auto it = e.find("domains"); it != e.end() && it->second.containsValueOfType<std::vector<std::string>>())
        p.domains = it->second.get<std::vector<std::string>>();
      if (auto it = e.find("priority"); it != e.end() && it->second.containsValueOfType<int32_t>())
        p.priority = it->second.get<int32_t>();
      prios.push_back(std::move(p));
    }
    // A lower number ranks first in NetworkManager. The sort is stable, so entries of equal
    // priority keep the order NetworkManager gave.
    std::stable_sort(prios.begin(), prios.end(), [](const dnsPrio& a, const dnsPrio& b) { return a.priority < b.priority; });
    dns::OSConfig out;
    for (const auto& p : prios) {
      for (const auto& a : p.resolvers)
        if (std::find(out.Nameservers.begin(), out.Nameservers.end(), a) == out.Nameservers.end())
          out.Nameservers.push_back(a);
      for (const auto& d : p.domains) {
        auto f = dnsname::ToFQDN(d);
        if (!f.ok()) continue;
        if (std::find(out.SearchDomains.begin(), out.SearchDomains.end(), *f) == out.SearchDomains.end())
          out.SearchDomains.push_back(*f);
      }
      // A negative priority shuts out the entries ranked after it. With priorities 100, -50 and 0,
      // the sorted order is -50, 0, 100 and only the first entry is used; with 100 and 0, both are
      // merged.
      if (p.priority < 0) break;
    }
    return out;
  }

 private:
  // Reads one property over a connection of its own. Failing to open the bus and failing the call
  // are reported the same way.
  Result<sdbus::Variant> property(const char* path, const char* iface, const char* name) {
    try {
      auto conn = open_();
      auto proxy = sdbus::createProxy(*conn, nmName, path);
      auto m = proxy->createMethodCall("org.freedesktop.DBus.Properties", "Get");
      m << std::string(iface) << std::string(name);
      auto reply = proxy->callMethod(m, callTimeoutUs);
      sdbus::Variant v;
      reply >> v;
      return v;
    } catch (const sdbus::Error& e) {
      return fromSDBus(e);
    }
  }

  // One attempt: find the device by interface name, fetch its applied connection, change the DNS
  // parts and reapply the whole. Errors are prefixed with the step that failed.
  Error trySet(const dns::OSConfig& cfg) {
    std::unique_ptr<sdbus::IConnection> conn;
    try {
      conn = open_();
    } catch (const sdbus::Error& e) {
      return Errorf("connecting to system bus: %w", fromSDBus(e));
    }
    sdbus::ObjectPath device;
    try {
      auto nm = sdbus::createProxy(*conn, nmName, nmPath);
      auto m = nm->createMethodCall("org.freedesktop.NetworkManager", "GetDeviceByIpIface");
      m << interfaceName_;
      auto reply = nm->callMethod(m, callTimeoutUs);
      reply >> device;
    } catch (const sdbus::Error& e) {
      return Errorf("getDeviceByIpIface: %w", fromSDBus(e));
    }
    auto dev = sdbus::createProxy(*conn, nmName, device);
    // The version belongs to the settings just read and goes back with Reapply, which lets
    // NetworkManager refuse the change if the applied connection was altered in between. The next
    // attempt by SetDNS then reads both afresh.
    Settings settings;
    uint64_t version = 0;
    try {
      auto m = dev->createMethodCall("org.freedesktop.NetworkManager.Device", "GetAppliedConnection");
      m << uint32_t(0);
      auto reply = dev->callMethod(m, callTimeoutUs);
      reply >> settings;
      reply >> version;
    } catch (const sdbus::Error& e) {
      return Errorf("getAppliedConnection: %w", fromSDBus(e));
    }

    std::vector<uint32_t> dns4;
    std::vector<std::vector<uint8_t>> dns6;
    for (const auto& a : cfg.Nameservers) {
      if (a.Is4()) {
        // Bytes 1, 2, 3, 4 become 0x04030201, which a little-endian machine stores in memory as 1,
        // 2, 3, 4 again.
        auto b = a.As4();
        // NetworkManager reads the address's bytes in network order from the value's memory.
        dns4.push_back(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
      } else {
        auto b = a.As16();
        dns6.emplace_back(b.begin(), b.end());
      }
    }
    // Takes the overlay addresses now on the interface, each as a single-host /128, so the
    // reapplied IPv6 settings still name them.
    std::vector<std::map<std::string, sdbus::Variant>> addrData;
    for (const auto& a : overlayAddrs(interfaceName_))
      addrData.push_back({{"address", sdbus::Variant(a.String())}, {"prefix", sdbus::Variant(uint32_t(128))}});
    // Search domains go in as they are, while match domains get a "~" prefix, which marks them as
    // used for routing queries and not for completing names. Search domain A with match domain B
    // gives A and ~B. With no match domains, "~." is added, which routes all names to these
    // servers.
    std::vector<std::string> domains;
    for (const auto& d : cfg.SearchDomains)
      if (std::find(domains.begin(), domains.end(), d.String()) == domains.end()) domains.push_back(d.String());
    for (const auto& d : cfg.MatchDomains)
      if (std::find(domains.begin(), domains.end(), d.String()) == domains.end()) domains.push_back("~" + d.String());
    if (cfg.MatchDomains.empty()) domains.push_back("~.");
    // Chosen per address family. With IPv4 nameservers only and no match domains, ipv4 gets
    // INT32_MIN, which ranks first and, being negative, excludes other connections' servers, while
    // ipv6 gets 200. With match domains, a family that has servers gets 1, so other connections'
    // servers stay in use.
    auto prio = [&](bool has) -> int32_t {
      if (!has) return 200;
      return cfg.MatchDomains.empty() ? INT32_MIN : 1;
    };
    // Keys not touched below go back to NetworkManager as they were received. Indexing creates the
    // section if it was missing.
    auto& v4 = settings["ipv4"];
    v4["dns"] = sdbus::Variant(dns4);
    v4["dns-search"] = sdbus::Variant(domains);
    v4["dns-priority"] = sdbus::Variant(prio(!dns4.empty()));
    auto& v6 = settings["ipv6"];
    v6["method"] = sdbus::Variant(std::string("auto"));
    // When no overlay address was found, any address-data already in the settings is kept and not
    // overwritten with an empty list.
    if (!addrData.empty()) v6["address-data"] = sdbus::Variant(addrData);
    // These three stop the automatic method from bringing in routes or DNS servers, or making the
    // tunnel the default route.
    v6["ignore-auto-routes"] = sdbus::Variant(true);
    v6["ignore-auto-dns"] = sdbus::Variant(true);
    v6["never-default"] = sdbus::Variant(true);
    v6["dns"] = sdbus::Variant(dns6);
    v6["dns-search"] = sdbus::Variant(domains);
    v6["dns-priority"] = sdbus::Variant(prio(!dns6.empty()));
    // Drops the older address and route forms that NetworkManager sends beside address-data and
    // route-data, so that they cannot disagree with the values set above.
    for (const char* k : {"addresses", "routes"}) {
      v4.erase(k);
      v6.erase(k);
    }
    try {
      auto m = dev->createMethodCall("org.freedesktop.NetworkManager.Device", "Reapply");
      m << settings << version << uint32_t(0);
      // The reply carries nothing that is used, but waiting for it is what turns a refusal into an
      // error SetDNS can retry.
      dev->callMethod(m, callTimeoutUs);
    } catch (const sdbus::Error& e) {
      return Errorf("reapply: %w", fromSDBus(e));
    }
    return {};
  }

  std::string interfaceName_;
  std::function<std::unique_ptr<sdbus::IConnection>()> open_;
  Clock* clock_;
};

}  // namespace

// Only stores how to connect, so an unreachable bus shows up at the first operation and not here.
// The address is copied into the function, which the manager keeps and calls for each operation.
std::unique_ptr<dns::OSConfigurator> newNMManager(std::string ifname, std::string busAddress, Clock* clock) {
  std::function<std::unique_ptr<sdbus::IConnection>()> open;
  if (busAddress.empty()) {
    open = [] { return sdbus::createSystemBusConnection(); };
  } else {
    open = [busAddress] { return sdbus::createSessionBusConnectionWithAddress(busAddress); };
  }
  return std::make_unique<nmManager>(std::move(ifname), std::move(open), clock);
}

}  // namespace hollin::dbus
