// The backend's view of the concrete components the registry holds: exactly the operations the
// backend calls on the magic socket, the DNS manager and the TUN wrapper. Each is reached through
// one adapter file over the real class; tests give fakes (ipnlocaltest).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "net/dns/osconfig.h"
#include "net/dns/resolver/resolver.h"
#include "types/dnstype/dnstype.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/mutation.h"
#include "vellcfg/derp.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/node.h"
#include "wgengine/filter/filter.h"

namespace hollin::netcheck {
struct Report;
}
namespace hollin::cvd {
class System;
class NetstackImpl;
}  // namespace hollin::cvd

namespace hollin::ipnlocal {

// One entry of a peer endpoint's change log, as the local API shows it.
struct EndpointChange {
  Time When;
  std::string What;
  std::string From;
  std::string To;
  HOLLIN_RECORD(EndpointChange, "magicsock.EndpointChange", HOLLIN_FIELD(When),
                HOLLIN_FIELD(What), HOLLIN_FIELD(From, json::OmitEmpty),
                HOLLIN_FIELD(To, json::OmitEmpty))
};

class MagicSock {
 public:
  virtual ~MagicSock() = default;
  // self may be invalid; cached marks a map read from the disk cache.
  virtual void SetNetworkMap(const vellcfg::NodeView& self, std::span<const vellcfg::NodeView> peers,
                             bool cached) = 0;
  virtual void UpsertPeer(const vellcfg::NodeView& peer) = 0;
  virtual void RemovePeer(vellcfg::NodeID id) = 0;
  virtual void UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) = 0;
  virtual void SetDERPMap(std::shared_ptr<const vellcfg::DERPMap> m, bool recheck) = 0;
  virtual void SetFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual void SetSilentDisco(bool v) = 0;
  virtual void SetProbeUDPLifetime(bool v) = 0;
  virtual void SetOnlyTCP443(bool v) = 0;
  virtual void SetStaticEndpoints(const std::vector<netip::AddrPort>& eps) = 0;
  virtual void SetNetInfoCallback(std::function<void(const vellcfg::NetInfo&)> cb) = 0;
  virtual void ResetNetInfoLast() = 0;
  virtual void MaybeSetNearestDERP(std::shared_ptr<const netcheck::Report> r, bool forced) = 0;
  virtual std::shared_ptr<const netcheck::Report> GetLastNetcheckReport() = 0;
  // None without a network-conditions client.
  virtual std::optional<std::map<int, Duration>> GetDERPRegionLatency() = 0;
  virtual int DERPs() = 0;
  virtual std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& peer) = 0;
  virtual key::DiscoPublic DiscoPublicKey() = 0;
  virtual void RotateDiscoKey() = 0;
  virtual void Rebind() = 0;
  virtual void ReSTUN(std::string_view why) = 0;
  virtual void DebugBreakDERPConns() = 0;
  virtual Error DebugPickNewDERP() = 0;
  virtual void DebugForcePreferDERP(int region) = 0;
  virtual Result<std::vector<EndpointChange>> GetEndpointChanges(const vellcfg::NodeView& peer) = 0;
  virtual std::vector<netip::Addr> PeerRelays() = 0;
  virtual void SetDebugLoggingEnabled(bool v) = 0;
  virtual void ProbeLocks() = 0;
};

class DNSManager {
 public:
  virtual ~DNSManager() = default;
  virtual Result<std::vector<uint8_t>> Query(const Context& ctx, std::span<const uint8_t> msg,
                                             std::string_view network, netip::AddrPort from) = 0;
  virtual void ProbeLocks() = 0;
  virtual Result<dns::OSConfig> GetBaseConfig() = 0;
  virtual std::vector<dnstype::Resolver> GetUpstreamResolvers(std::string_view fqdn) = 0;
  virtual void SetQuillDNSHosts(std::shared_ptr<resolver::QuillDNSHosts> h) = 0;
  virtual void SetDebugLoggingEnabled(bool v) = 0;
};

class TunWrapper {
 public:
  virtual ~TunWrapper() = default;
  virtual void SetPeerAPIPort(std::function<std::pair<uint16_t, bool>(netip::Addr)> fn) = 0;
  virtual void SetDiscoKey(const key::DiscoPublic& k) = 0;
  virtual Result<std::string> Name() = 0;
  virtual void ProbeLocks() = 0;
};

// What the backend reaches the neighbours through; an empty member means the registry holds
// none. The user-space stack glue is the registry's own interface.
struct Neighbours {
  std::shared_ptr<MagicSock> magicSock;
  std::shared_ptr<DNSManager> dnsManager;
  std::shared_ptr<TunWrapper> tun;
  std::shared_ptr<cvd::NetstackImpl> netstack;
  // Every backend timer and "now"; null: DefaultClock(). Tests give a FakeClock.
  Clock* clock = nullptr;
};

// Builds the neighbours of a registry from its slots; installed by the adapter file. Without
// one, NewLocalBackend sees only the stack glue.
using NeighboursFromSystem = std::function<Neighbours(cvd::System&)>;
void SetNeighboursFromSystem(NeighboursFromSystem f);
Neighbours neighboursFromSystem(cvd::System& sys);

}  // namespace hollin::ipnlocal
