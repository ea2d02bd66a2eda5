// The port-mapping client: asks the home gateway to forward a public UDP port to the node's own
// UDP port over NAT-PMP, PCP or UPnP IGD. It probes which protocols the gateway offers, keeps a
// single mapping, renews it after half its life and publishes a Mapping event on the bus for
// every successful creation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "base/task.h"
#include "net/netmon/netmon.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "types/nettype/nettype.h"
#include "util/eventbus/eventbus.h"

namespace hollin::portmapper {

// Sentinels.
const Error& ErrNoServices();          // "no port mapping services were found"
const Error& ErrGatewayUnsupported();  // "skipping portmap; gateway range likely lacks support"
const Error& ErrIPv6Gateway();         // "skipping portmap; no IPv6 support for portmapping"
const Error& ErrMappingDisabled();     // "port mapping is disabled"
const Error& ErrNoLocalPort();         // "no local port to map"

// Why no mapping is available; callers treat it as the absence of a mapping.
class NoMappingError final : public ErrorImpl {
 public:
  explicit NoMappingError(Error err) : err_(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};
Error NewNoMappingError(Error reason);
// Whether err itself (not something it wraps) is a NoMappingError.
bool IsNoMappingError(const Error& err);

struct DebugKnobs {
  bool VerboseLogs = false;
  bool LogHTTP = false;
  std::function<bool()> DisableUPnPFunc, DisablePMPFunc, DisablePCPFunc, DisableAll;

  bool DisableUPnP() const { return DisableUPnPFunc && DisableUPnPFunc(); }
  bool DisablePMP() const { return DisablePMPFunc && DisablePMPFunc(); }
  bool DisablePCP() const { return DisablePCPFunc && DisablePCPFunc(); }
};

using ListenPacketFunc = std::function<Result<nettype::PacketConnPtr>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// Settings that only tests change.
struct Options {
  uint16_t testPxPPort = 0;   // the gateway's NAT-PMP/PCP port instead of 5351
  uint16_t testUPnPPort = 0;  // the SSDP port instead of 1900
  // Where the multicast SSDP searches go.
  netip::Addr ssdpGroup = netip::AddrFrom4({239, 255, 255, 250});
  // Opens every socket of the client; null: the socket-policy listener (a plain one when a port
  // override is set).
  ListenPacketFunc listenPacket;
  Clock* clock = nullptr;  // DefaultClock() when null
  // How long a probe waits for answers. Gateways may delay SSDP answers by up to the search's
  // MX (2 s); tests against such a gateway wait that long.
  Duration probeWait = std::chrono::milliseconds(250);
};

class Client;

// A held mapping of one of the three kinds.
class mapping {
 public:
  virtual ~mapping() = default;
  virtual netip::AddrPort External() const = 0;
  virtual Time GoodUntil() const = 0;
  virtual std::string MappingDebug() const = 0;
  virtual std::string MappingType() const = 0;
  // Asks the gateway to remove the mapping; best effort.
  virtual void Release(const Context& ctx) = 0;
  virtual Time RenewAfter() const = 0;
};
using mappingPtr = std::shared_ptr<mapping>;

// One recorded SSDP reply.
struct uPnPDiscoResponse {
  std::string Location, Server, USN;
  HOLLIN_RECORD(uPnPDiscoResponse, "portmapper.uPnPDiscoResponse", HOLLIN_FIELD(Location),
                HOLLIN_FIELD(Server), HOLLIN_FIELD(USN))
  bool operator==(const uPnPDiscoResponse&) const = default;
};

// Builds the client the feature hook hands out.
portmappertype::ClientPtr newPortMapper(Logf logf, const eventbus::Bus& bus, netmon::Monitor* netMon,
                                        std::function<bool()> disableUPnP, std::function<bool()> disableAll);

class Client final : public portmappertype::Client, public std::enable_shared_from_this<Client> {
 public:
  // Aborts without a monitor ("nil NetMon") or a bus ("nil EventBus").
  static std::shared_ptr<Client> New(const eventbus::Bus& bus, Logf logf, netmon::Monitor* netMon,
                                     const DebugKnobs* debug, std::function<void()> onChange,
                                     Options opts = {});
  ~Client() override;

  Error Close() override;
  std::pair<netip::AddrPort, bool> GetCachedMappingOrStartCreatingOne() override;
  bool HaveMapping() override;
  void NoteNetworkDown() override;
  std::pair<portmappertype::ProbeResult, Error> Probe(const Context& ctx) override;
  void SetGatewayLookupFunc(portmappertype::GatewayLookupFunc f) override;
  void SetLocalPort(uint16_t port) override;

  // Tests: the reply list of the last probe and the NAT-PMP public address.
  std::vector<uPnPDiscoResponse> UPnPMetasForTest();
  netip::Addr PMPPubIPForTest();
  // Tests: runs one mapping creation as the creation task would, and returns its error.
  Error CreateMappingForTest(const Context& ctx);

  struct createResult {
    mappingPtr m;
    netip::AddrPort external;
    Error err;
  };

 private:
  friend class pmpMapping;
  friend class pcpMapping;
  friend class upnpMapping;
  Client(Logf logf, netmon::Monitor* netMon, DebugKnobs debug, std::function<void()> onChange, Options opts);

  uint16_t pxpPort() const;
  uint16_t upnpPort() const;
  bool disableAll() const;
  Time now() const { return clock_->Now(); }
  void vlogf(const char* fmt, auto&&... args) const {
    if (debug_.VerboseLogs) logf_(fmt, args...);
  }
  Result<nettype::PacketConnPtr> listenPacket(const Context& ctx, std::string_view network,
                                              std::string_view address);
  netmon::HomeRouter gatewayAndSelfIP();
  void invalidateMappingsLocked(bool release) HOLLIN_REQUIRES(mu_);
  bool sawPMPRecentlyLocked() HOLLIN_REQUIRES(mu_);
  bool sawPCPRecentlyLocked() HOLLIN_REQUIRES(mu_);
  bool sawUPnPRecentlyLocked() HOLLIN_REQUIRES(mu_);
  void maybeStartMappingLocked() HOLLIN_REQUIRES(mu_);
  void createMapping();
  createResult createOrGetMapping(const Context& ctx);
  createResult createOrGetMappingInner(const Context& ctx, netip::Addr gw, netip::Addr myIP, bool* reused);

  // NAT-PMP and PCP.
  struct probeState;
  void handlePxPResponse(probeState& ps, std::span<const uint8_t> b);
  void maybeInvalidatePMPMappingLocked(uint32_t epoch) HOLLIN_REQUIRES(mu_);
  void maybeInvalidatePCPMappingLocked(uint32_t epoch) HOLLIN_REQUIRES(mu_);
  // Lock not held; nonce chosen by the caller.
  createResult pxpExchange(const Context& ctx, netip::Addr gw, netip::AddrPort internal, uint16_t prevPort,
                           std::shared_ptr<class pmpMapping> m, bool havePMP, bool havePCP,
                           const std::array<uint8_t, 12>& nonce);

  // UPnP.
  void sendSSDP(nettype::PacketConn& c, netip::Addr gw);
  void handleUPnPResponse(probeState& ps, std::span<const uint8_t> b, netip::AddrPort src, netip::Addr gw);
  void recordUPnPResponses(probeState& ps);
  std::pair<netip::AddrPort, bool> getUPnPPortMapping(const Context& ctx, netip::Addr gw,
                                                      netip::AddrPort internal, uint16_t prevPort);
  std::shared_ptr<http::Client> upnpHTTPClientLocked() HOLLIN_REQUIRES(mu_);

  eventbus::Client pubClient_;
  eventbus::Publisher<portmappertype::Mapping> updates_;
  Logf logf_;
  netmon::Monitor* netMon_;
  std::function<void()> onChange_;
  DebugKnobs debug_;
  Options opts_;
  Clock* clock_;
  WaitGroup tasks_;

  Mutex gwMu_;
  portmappertype::GatewayLookupFunc ipAndGateway_ HOLLIN_GUARDED_BY(gwMu_);

  Mutex mu_;
  bool runningCreate_ HOLLIN_GUARDED_BY(mu_) = false;
  std::optional<CancelFunc> createCancel_ HOLLIN_GUARDED_BY(mu_);
  netip::Addr lastMyIP_ HOLLIN_GUARDED_BY(mu_), lastGW_ HOLLIN_GUARDED_BY(mu_);
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  Time lastProbe_ HOLLIN_GUARDED_BY(mu_);
  netip::Addr pmpPubIP_ HOLLIN_GUARDED_BY(mu_);
  Time pmpPubIPTime_ HOLLIN_GUARDED_BY(mu_);
  uint32_t pmpLastEpoch_ HOLLIN_GUARDED_BY(mu_) = 0;
  Time pcpSawTime_ HOLLIN_GUARDED_BY(mu_);
  uint32_t pcpLastEpoch_ HOLLIN_GUARDED_BY(mu_) = 0;
  Time uPnPSawTime_ HOLLIN_GUARDED_BY(mu_);
  std::vector<uPnPDiscoResponse> uPnPMetas_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<http::Client> uPnPHTTPClient_ HOLLIN_GUARDED_BY(mu_);
  uint16_t localPort_ HOLLIN_GUARDED_BY(mu_) = 0;
  mappingPtr mapping_ HOLLIN_GUARDED_BY(mu_);
};

// ---- wire formats, exposed for tests and fuzzing ----

struct pmpResponse {
  uint8_t OpCode = 0;
  uint16_t ResultCode = 0;
  uint32_t SecondsSinceEpoch = 0;
  uint32_t MappingValidSeconds = 0;
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  netip::Addr PublicAddr;
  std::string String() const;
};
// The response and whether the datagram is an acceptable NAT-PMP response.
std::pair<pmpResponse, bool> parsePMPResponse(std::span<const uint8_t> b);

struct pcpResponse {
  uint8_t OpCode = 0;
  uint8_t ResultCode = 0;
  uint32_t Lifetime = 0;
  uint32_t Epoch = 0;
  std::string String() const;
};
std::pair<pcpResponse, bool> parsePCPResponse(std::span<const uint8_t> b);

using pcpNonce = std::array<uint8_t, 12>;

struct pcpMapReply {
  netip::AddrPort external;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  pcpNonce nonce{};
};
Result<pcpMapReply> parsePCPMapResponse(std::span<const uint8_t> b);

std::array<uint8_t, 2> pmpExternalAddrRequest();
std::array<uint8_t, 12> buildPMPRequestMappingPacket(uint16_t localPort, uint16_t prevPort,
                                                     uint32_t lifetimeSec);
std::array<uint8_t, 24> pcpAnnounceRequest(netip::Addr myIP);
std::array<uint8_t, 60> buildPCPRequestMappingPacket(netip::Addr myIP, uint16_t localPort,
                                                     uint16_t prevPort, uint32_t lifetimeSec,
                                                     netip::Addr prevExternalIP, const pcpNonce& nonce);

// The SSDP search for target ("ssdp:all" or a device type).
std::string uPnPSearch(std::string_view target);
// The Location, Server and USN of an SSDP reply, or an error when it does not read as an HTTP
// response.
Result<uPnPDiscoResponse> parseUPnPDiscoResponse(std::span<const uint8_t> b);
// Sorted by USN descending, Location, Server; a reply equal in Location and Server to the one
// before it dropped.
std::vector<uPnPDiscoResponse> processUPnPResponses(std::vector<uPnPDiscoResponse> v);

// One service of a device description.
struct upnpService {
  std::string serviceType, serviceId, controlURL;  // controlURL absolute
};
struct upnpRootDevice {
  std::string friendlyName, manufacturer;
  std::vector<upnpService> services;  // every service of every device, in document order
};
// Walks a root-device description, resolving control URLs against URLBase or location.
Result<upnpRootDevice> parseRootDesc(std::string_view xml, std::string_view location);

}  // namespace hollin::portmapper
