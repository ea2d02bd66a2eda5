// What the bridge tells the node about the device's network, since on the device the node can
// rely neither on the system's interface list nor on its name resolution: one fixed interface
// carrying the device's IPv4 address, and optionally a resolver that asks one fixed server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "net/netmon/netmon.h"

namespace hollin::harmony {

// The operating system's record of an interface, as the network monitor reads it.
struct InterfaceRecord {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
};
inline constexpr uint32_t InterfaceFlagUp = 1;
inline constexpr uint32_t InterfaceFlagRunning = 32;

// One interface as the network monitor's interface getter returns it: the record, the addresses
// the monitor uses instead of asking the system, and a description.
struct DeviceInterface {
  std::optional<InterfaceRecord> Interface;
  std::vector<netip::Prefix> AltAddrs;
  std::string Desc;
};

// The address the interface carries when no better one is known.
inline constexpr std::string_view DefaultDeviceIPv4 = "192.168.0.2";

// The bridge's deviceIPv4, which it guards: Load and Store each take the bridge's lock for the
// one access, so the getter never logs with it held.
struct DeviceIPv4Access {
  std::function<std::string()> Load;
  std::function<void(const std::string&)> Store;
};

// The interface list for the network monitor: "wlan0", index 1, MTU 1500, up and running, with
// the device's IPv4 address as a /24. The address is deviceIPv4 when that holds an IPv4 address
// (or an IPv4-mapped one); when deviceIPv4 is empty, the first address detectLocalIPv4 finds over
// probes, which is stored back (and logged as "UDP 探测到本机 IPv4: %s") so probing stops once it
// succeeds; else 192.168.0.2.
std::vector<DeviceInterface> deviceInterfaces(const DeviceIPv4Access& access,
                                              const std::vector<std::string>& probes, const Logf& logf);

// The local IPv4 address of a UDP socket connected to each of targets ("ip:port") in turn: the
// first that connects and has an IPv4 (or IPv4-mapped) local address. Connecting sends nothing.
// Empty targets are skipped.
std::optional<netip::Addr> detectLocalIPv4(const std::vector<std::string>& targets);

// The three device-network steps of a bridge start, with this build's destinations and the bridge
// log. registerInterfaceGetter installs in the network monitor's slot the getter over deviceInterfaces (the
// bridge's deviceIPv4, the build's local-address probes); installResolver installs the override
// with the build's resolver; netProbe is the body of the "netProbe" task.
void registerInterfaceGetter();
void installResolver();
void netProbe();

// The list as the network monitor holds it.
netmon::InterfaceList toNetmonInterfaces(const std::vector<DeviceInterface>& in);

// Replaces the process-wide default resolver for good by the built-in stub client sending every
// query over UDP to server ("ip:port"), whatever server the query names, each socket opened within
// 3 s. An empty server leaves the resolver alone.
void installResolver(std::string_view server);

}  // namespace hollin::harmony
