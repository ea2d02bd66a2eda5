#include "internal/harmony/device.h"

#include <chrono>
#include <memory>

#include "base/net/resolver.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "internal/core/targets.h"
#include "internal/harmony/bridge.h"
#include "internal/harmony/build_settings.h"
#include "internal/harmony/log.h"

namespace hollin::harmony {

namespace {

std::optional<netip::Addr> IPv4Of(const netip::Addr& a) {
  if (a.Is4()) return a;
  if (a.Is4In6()) return a.Unmap();
  return std::nullopt;
}

}  // namespace

std::optional<netip::Addr> detectLocalIPv4(const std::vector<std::string>& targets) {
  for (const auto& target : targets) {
    if (target.empty()) continue;
    auto c = net::Dial("udp", target);
    if (!c.ok()) continue;
    netip::AddrPort local = net::AddrPortOf((*c)->LocalAddr());
    (void)(*c)->Close();
    if (!local.IsValid()) continue;
    if (auto v4 = IPv4Of(local.Addr())) return v4;
  }
  return std::nullopt;
}

std::vector<DeviceInterface> deviceInterfaces(const DeviceIPv4Access& access,
                                              const std::vector<std::string>& probes, const Logf& logf) {
  netip::Addr ip = netip::MustParseAddr(DefaultDeviceIPv4);
  std::string configured = access.Load ? access.Load() : std::string();
  if (!configured.empty()) {
    if (auto a = netip::ParseAddr(configured); a.ok()) {
      if (auto v4 = IPv4Of(*a)) ip = *v4;
    }
  } else if (auto found = detectLocalIPv4(probes)) {
    ip = *found;
    std::string text = ip.String();
    if (access.Store) access.Store(text);
    logf("UDP 探测到本机 IPv4: %s", text);
  }
  DeviceInterface iface;
  iface.Interface = InterfaceRecord{1, 1500, "wlan0", {}, InterfaceFlagUp | InterfaceFlagRunning};
  iface.AltAddrs = {netip::PrefixFrom(ip, 24)};
  return {iface};
}

void installResolver(std::string_view server) {
  if (server.empty()) return;
  auto r = std::make_shared<net::Resolver>();
  r->PreferGo = true;
  r->Dial = [server = std::string(server)](const Context& ctx, std::string_view, std::string_view) {
    net::Dialer d;
    d.Timeout = std::chrono::seconds(3);
    return d.DialContext(ctx, "udp", server);
  };
  net::SetDefaultResolver(std::move(r));
}

void registerInterfaceGetter() {
  DeviceIPv4Access access;
  access.Load = [] { return loadDeviceIPv4(); };
  access.Store = [](const std::string& ip) { storeDeviceIPv4(ip); };
  auto probes = core::SplitTargets(settings::ProbeLocalAddrTargets);
  netmon::RegisterInterfaceGetter([access, probes]() -> Result<netmon::InterfaceList> {
    return toNetmonInterfaces(deviceInterfaces(access, probes, BlogLogf()));
  });
}

netmon::InterfaceList toNetmonInterfaces(const std::vector<DeviceInterface>& in) {
  netmon::InterfaceList out;
  for (const DeviceInterface& d : in) {
    netmon::Interface i;
    if (d.Interface)
      i.Rec = netmon::InterfaceRecord{d.Interface->Index, d.Interface->MTU, d.Interface->Name,
                                      d.Interface->HardwareAddr, d.Interface->Flags, {}};
    i.AltAddrs = d.AltAddrs;
    i.Desc = d.Desc;
    out.push_back(std::move(i));
  }
  return out;
}

void installResolver() { installResolver(settings::OverrideResolver); }

}  // namespace hollin::harmony
