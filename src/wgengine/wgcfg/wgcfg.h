// The node's WireGuard configuration, the per-peer configuration the device asks for on demand,
// and the creation of the device with its queues and counters.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "types/key/node.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tun.h"

namespace hollin::wgcfg {

// There is no peer list: the device creates peers lazily through the peer lookup.
struct Config {
  key::NodePrivate PrivateKey;  // zero: none
  std::vector<netip::Prefix> Addresses;

  // The keys compare in constant time; prefixes compare by address, zone and length.
  bool Equal(const Config& other) const;
  Config Clone() const { return *this; }
};

// Absent configurations are equal to each other and to nothing else.
bool Equal(const Config* a, const Config* b);
std::unique_ptr<Config> Clone(const Config* c);

struct PeerConfig {
  std::vector<netip::Prefix> AllowedIPs;
  device::NoisePresharedKey PresharedKey;  // zero: none
};

// The device's inbound and outbound queue length for a machine of cpus processors.
int QueueSize(int cpus);

// The process-wide handshake counters, published on first use and shared by every device.
const device::Metrics& DeviceMetrics();

std::shared_ptr<device::Device> NewDevice(std::shared_ptr<tun::Device> tun,
                                          std::shared_ptr<conn::Bind> bind, device::Logger log,
                                          std::vector<device::Option> extra = {});

using PeerConfigFunc = std::function<std::pair<PeerConfig, bool>(const key::NodePublic&)>;

// Turns the backend's answer for a key into a new device peer whose endpoint the bind parses
// from the key's hex text.
device::PeerLookupFunc NewPeerLookupFunc(Logf logf, std::shared_ptr<conn::Bind> bind,
                                         PeerConfigFunc fn);

}  // namespace hollin::wgcfg
