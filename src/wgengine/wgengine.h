// The packet engine: the data plane's one handle for the backend. It owns the TUN wrapper, the
// router, the DNS manager, the magic socket and the WireGuard device, applies the backend's
// configurations and lets the device make peers on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/signal.h"
#include "base/time.h"
#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/cvdial/cvdial.h"
#include "net/cvtun/cvtun.h"
#include "net/cvtun/events/events.h"
#include "net/dns/config.h"
#include "net/dns/osconfig.h"
#include "net/netmon/netmon.h"
#include "net/routemanager/routemanager.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "vellcfg/map.h"
#include "vellcfg/node.h"
#include "feature/feature.h"
#include "types/logid/id.h"
#include "wgengine/filter/filter.h"
#include "wgengine/netlog/netlog.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/tun.h"

namespace hollin::magicsock {
class Conn;
struct Options;
}

namespace hollin::wgengine {

// "no changes made to Engine config": Reconfig answers this very value when nothing changed.
const Error& ErrNoChanges();

// The magic socket as the engine uses it.
class MagicConn {
 public:
  virtual ~MagicConn() = default;
  virtual Error Close() = 0;
  // The binding the WireGuard device sends and receives through.
  virtual std::shared_ptr<conn::Bind> Bind() = 0;
  virtual key::DiscoPublic DiscoPublicKey() = 0;
  virtual void SetNetworkUp(bool up) = 0;
  virtual Error SetPrivateKey(const key::NodePrivate& k) = 0;
  virtual void SetPreferredPort(uint16_t port) = 0;
  virtual uint16_t LocalPort() = 0;
  virtual bool ShouldPMTUD() = 0;
  virtual bool PeerMTUEnabled() = 0;
  virtual void UpdatePMTUD() = 0;
  virtual int DERPs() = 0;
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;
  virtual void Ping(const vellcfg::NodeView& peer, ipnstate::PingResult res, int size,
                    std::function<void(const ipnstate::PingResult&)> cb) = 0;
  virtual void HandleDiscoKeyAdvertisement(const vellcfg::NodeView& peer,
                                           const events::DiscoKeyAdvertisement& ad) = 0;
  virtual std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& peer) = 0;
  virtual void Rebind() = 0;
  virtual void ReSTUN(std::string_view why) = 0;
  virtual void InstallCaptureHook(cvtun::CaptureCallback cb) = 0;
  virtual std::string LastRecvActivityOfNodeKey(const key::NodePublic& nk) = 0;
  virtual void SetConnectionCounter(cvtun::ConnectionCounter c) = 0;
  // magicsock::Conn::SetRelayBusyFunc.
  virtual void SetRelayBusyFunc(std::function<void(bool busy)> f) = 0;
};

// What the engine hands the magic socket it creates.
struct MagicConnOptions {
  eventbus::Bus EventBus;
  Logf logf;
  uint16_t ListenPort = 0;
  std::function<void(const std::vector<vellcfg::Endpoint>&)> OnEndpoints;
  std::function<void()> OnRelayActive;
  std::function<Duration()> IdleTime;
  netmon::Monitor* NetMon = nullptr;
  health::Tracker Health;
  usermetric::Registry* UserMetrics = nullptr;
  controlknobs::Knobs* Knobs = nullptr;
  std::shared_ptr<const void> RootCAs;
  std::string RelayAppName;
  std::function<std::pair<std::shared_ptr<device::Peer>, bool>(const key::NodePublic&)> PeerByKey;
  key::DiscoPrivate FixedDiscoKey;
  std::function<bool(int, const key::NodePublic&, std::span<const uint8_t>)> OnRelayReceive;
  Clock* clock = nullptr;  // the engine's; null: DefaultClock()
};

using MagicConnFactory = std::function<Result<std::shared_ptr<MagicConn>>(MagicConnOptions)>;

// The default factory, over the magic socket core.
Result<std::shared_ptr<MagicConn>> NewMagicConn(MagicConnOptions opts);
// The same, handing the socket under it to *sock for callers that drive it directly.
Result<std::shared_ptr<MagicConn>> NewMagicConn(MagicConnOptions opts,
                                                std::shared_ptr<magicsock::Conn>* sock);
// The socket's options for the engine's (factories that make the socket themselves).
magicsock::Options SocketOptionsFor(MagicConnOptions o);

struct NetLogIDSet {
  logid::PrivateID NodeID;
  logid::PrivateID DomainID;
  bool LogExitFlows = false;
  bool OK = false;  // false: no IDs available
};

// The flow logger's node-identity source; the backend implements it.
class NetLogSource : public netlog::NodeSource {
 public:
  virtual NetLogIDSet NetLogIDs() = 0;
};

// The engine's view of the network flow logger.
class NetLogger {
 public:
  virtual ~NetLogger() = default;
  // Whether the logger's state changed.
  virtual bool Reconfig(const router::Config& cfg, bool routerChanged) = 0;
  virtual void ReconfigDone() = 0;
  virtual void Shutdown() = 0;
};

struct NetLoggerDeps {
  Logf logf;
  cvtun::Wrapper* Tun = nullptr;
  MagicConn* Sock = nullptr;
  netmon::Monitor* NetMon = nullptr;
  health::Tracker Health;
  eventbus::Bus Bus;
  std::function<std::shared_ptr<NetLogSource>()> Source;
};

using NetLoggerFactory = std::function<std::shared_ptr<NetLogger>(NetLoggerDeps)>;

// The flow logger's constructor; the "netlog" feature sets it.
inline constinit feature::Hook<std::shared_ptr<NetLogger>(NetLoggerDeps)> HookNewNetLogger;

struct Config {
  std::unique_ptr<tun::Device> Tun;  // null: the fake TUN
  bool IsTAP = false;
  std::shared_ptr<router::Router> Router;                  // null: the no-op router
  std::unique_ptr<dns::OSConfigurator> DNSConfigurator;    // null: the no-op configurator
  std::function<Error()> ReconfigureVPN;
  netmon::Monitor* NetMon = nullptr;  // null: the engine makes and owns one
  health::Tracker HealthTracker;
  usermetric::Registry* Metrics = nullptr;  // required
  std::shared_ptr<cvdial::Dialer> Dialer;   // null: a new dialer
  std::shared_ptr<const void> ExtraRootCAs;
  std::string DERPAppName;
  controlknobs::Knobs* ControlKnobs = nullptr;
  uint16_t ListenPort = 0;
  bool RespondToPing = false;
  std::string BIRDSocket;
  // Registers each of the engine's components; the argument names what it is.
  std::function<void(std::string_view kind, void* component)> SetSubsystem;
  eventbus::Bus EventBus;
  key::DiscoPrivate DiscoPrivateKey;
  std::function<bool(int, const key::NodePublic&, std::span<const uint8_t>)> OnDERPRecv;

  // null: NewMagicConn.
  MagicConnFactory NewMagicConn;
  // null: HookNewNetLogger's, else no flow logger.
  NetLoggerFactory NewNetLogger;
  // Every timer of the engine; null: DefaultClock().
  Clock* clock = nullptr;
  // Tests: sees the new TUN wrapper before the engine installs its own hooks on it.
  std::function<void(cvtun::Wrapper&)> OnWrapperForTest;
};

struct PeerForIP {
  vellcfg::NodeView Node;
  bool IsSelf = false;
  netip::Prefix Route;
};

enum class PeerWireGuardState : uint8_t { None = 0, Handshake = 1, Established = 2, Expired = 3 };

struct Status {
  Time AsOf;
  std::vector<ipnstate::PeerStatusLite> Peers;
  std::optional<std::vector<vellcfg::Endpoint>> LocalAddrs;
  int DERPs = 0;
};

using StatusCallback = std::function<void(const Status*, const Error&)>;
using PingCallback = std::function<void(const ipnstate::PingResult&)>;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual void Close() = 0;
  // Closed once every component is closed.
  virtual Signal Done() = 0;
  virtual std::shared_ptr<const filter::Filter> GetFilter() = 0;
  virtual std::shared_ptr<const filter::Filter> GetJailedFilter() = 0;
  virtual void InstallCaptureHook(cvtun::CaptureCallback cb) = 0;
  virtual void MarkDevicePeerForHandshake(const key::NodePublic& nk) = 0;
  virtual std::pair<std::shared_ptr<device::Peer>, bool> PeerByKey(const key::NodePublic& nk) = 0;
  virtual void Ping(netip::Addr ip, std::string_view type, int size, PingCallback cb) = 0;
  virtual void ProbeLocks() = 0;
  virtual Error Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                         std::shared_ptr<const dns::Config> dnsCfg) = 0;
  virtual void RequestStatus() = 0;
  virtual Result<Status> ResetAndStop() = 0;
  virtual void SetFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual void SetJailedFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual void SetNetLogSource(std::shared_ptr<NetLogSource> src) = 0;
  virtual void SetPeerByIPPacketFunc(
      std::function<std::pair<key::NodePublic, bool>(netip::Addr)> fn) = 0;
  virtual void SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) = 0;
  virtual void SetPeerForIPFunc(std::function<std::pair<PeerForIP, bool>(netip::Addr)> fn) = 0;
  virtual void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const key::NodePublic&)> fn) = 0;
  virtual void SetPeerRoutes(netip::Addr v4, netip::Addr v6,
                             std::shared_ptr<const routemanager::PeerRouteTable> routes) = 0;
  virtual void SetPeerSessionStateFunc(
      std::function<void(const key::NodePublic&, PeerWireGuardState)> fn) = 0;
  virtual void SetSelfNode(vellcfg::NodeView self) = 0;
  virtual void SetStatusCallback(StatusCallback cb) = 0;
  virtual void SetWGPeerLookup(std::function<std::pair<std::string, bool>(const std::string&)> fn) = 0;
  virtual void SyncDevicePeer(const key::NodePublic& nk) = 0;
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;
};

Result<std::shared_ptr<Engine>> NewUserspaceEngine(Logf logf, Config conf);

// Resolver addresses of cfg that lie inside routerCfg's routes and outside its local routes, as
// single-address prefixes.
std::vector<netip::Prefix> dnsIPsOverCorvane(const dns::Config& cfg, const router::Config& rcfg);

}  // namespace hollin::wgengine
