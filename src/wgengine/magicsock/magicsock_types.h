// What the magic socket's callers name without the socket itself: the relay pseudo address, the
// events it publishes, the network-conditions client's interface, the hooks a caller installs and
// the endpoint change log's entry. magicsock.h holds the socket; a file that only publishes,
// subscribes or fills a report includes this one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/result.h"
#include "base/time.h"
#include "disco/disco.h"
#include "types/ipproto/ipproto.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/opt/opt.h"

namespace hollin {
class Clock;
class Context;
}  // namespace hollin
namespace hollin::ipnstate {
struct PingResult;
}
namespace hollin::netcheck {
struct Report;
}
namespace hollin::netmon {
class Monitor;
}
namespace hollin::packet {
struct CaptureMeta;
}
namespace hollin::portmappertype {
class Client;
}
namespace hollin::vellcfg {
struct DERPMap;
}

namespace hollin::magicsock {

// The relay pseudo address: 127.3.3.40 with a region number as port stands for that region.
inline constexpr netip::Addr DerpMagicIPAddr = netip::AddrFrom4({127, 3, 3, 40});
inline netip::AddrPort DerpAddr(uint16_t region) {
  return netip::AddrPortFrom(DerpMagicIPAddr, region);
}

// ---- events of this package ----

struct HomeDERPChanged {
  int64_t Old = 0;
  int64_t New = 0;
  HOLLIN_RECORD(HomeDERPChanged, "magicsock.HomeDERPChanged", HOLLIN_FIELD(Old),
                HOLLIN_FIELD(New))
};

// A request to the node's own peer-relay server for an endpoint, and its answer.
struct UDPRelayAllocReq {
  key::NodePublic RxFromNodeKey;
  key::DiscoPublic RxFromDiscoKey;
  disco::AllocateUDPRelayEndpointRequest Message;
  HOLLIN_RECORD(UDPRelayAllocReq, "magicsock.UDPRelayAllocReq", HOLLIN_FIELD(RxFromNodeKey),
                HOLLIN_FIELD(RxFromDiscoKey))
};
struct UDPRelayAllocResp {
  key::NodePublic ReqRxFromNodeKey;
  key::DiscoPublic ReqRxFromDiscoKey;
  disco::AllocateUDPRelayEndpointResponse Message;
  HOLLIN_RECORD(UDPRelayAllocResp, "magicsock.UDPRelayAllocResp",
                HOLLIN_FIELD(ReqRxFromNodeKey), HOLLIN_FIELD(ReqRxFromDiscoKey))
};

// ---- the network-conditions client, made through a factory ----

// What the magic socket reads of a network-conditions report.
struct NetReport {
  bool UDP = false;
  bool IPv4 = false;
  bool IPv6 = false;
  bool IPv4CanSend = false;
  int PreferredDERP = 0;
  netip::AddrPort GlobalV4;
  netip::AddrPort GlobalV6;
  opt::Bool MappingVariesByDestIP;
  bool OSHasIPv6 = false;
  bool ICMPv4 = false;
  opt::Bool UPnP, PMP, PCP;
  // Measured latency per region: the best over any family, and per family.
  std::map<int, Duration> RegionLatency;
  std::map<int, Duration> RegionV4Latency;
  std::map<int, Duration> RegionV6Latency;
  // The client's whole report, when a network-conditions client made this one.
  std::shared_ptr<const netcheck::Report> Full;
};

class NetChecker {
 public:
  virtual ~NetChecker() = default;
  virtual Result<std::shared_ptr<const NetReport>> GetReport(const Context& ctx,
                                                             const vellcfg::DERPMap* dm) = 0;
  virtual void ReceiveSTUNPacket(std::span<const uint8_t> pkt, netip::AddrPort src) = 0;
  virtual void SetForcePreferredDERP(int region) = 0;
};

// What the magic socket gives the network-conditions client it makes.
struct NetCheckerConfig {
  Logf logf;
  netmon::Monitor* netMon = nullptr;
  std::function<Result<size_t>(std::span<const uint8_t>, netip::AddrPort)> sendPacket;
  bool skipExternalNetwork = false;
  std::shared_ptr<portmappertype::Client> portMapper;
  bool useDNSCache = true;
  Clock* clock = nullptr;  // null: the system's
  // Extra roots (a tls::CertPool) the relay clients trust; null: their own.
  std::shared_ptr<const void> rootCAs;
  // Read for every report: when a region's relay last sent a frame, and the only-TCP-443 mode.
  std::function<Time(int region)> lastDERPActivity;
  std::function<bool()> onlyTCP443;
};
using NetCheckerFactory = std::function<std::unique_ptr<NetChecker>(NetCheckerConfig)>;
// What the magic socket reads of a network-conditions client's report.
NetReport NetReportOf(const netcheck::Report& r);
// The network-conditions client; what NewConn uses when Options.NetChecker is empty.
NetCheckerFactory DefaultNetChecker();

// Called for every opened disco message: (path, time, frame, meta).
using CaptureCallback =
    std::function<void(uint8_t, Time, std::span<const uint8_t>, const packet::CaptureMeta&)>;
// The flow logger's counter: (protocol, the peer's mesh address with port 0, the underlay address
// and port, packets, bytes, received).
using ConnectionCounter = std::function<void(ipproto::Proto, netip::AddrPort, netip::AddrPort,
                                             uint64_t, uint64_t, bool)>;

// One entry of an endpoint's change log.
struct EndpointChange {
  Time When;
  std::string What;
  std::string From;
  std::string To;
  HOLLIN_RECORD(EndpointChange, "magicsock.EndpointChange", HOLLIN_FIELD(When),
                HOLLIN_FIELD(What), HOLLIN_FIELD(From, json::OmitEmpty),
                HOLLIN_FIELD(To, json::OmitEmpty))
};

using PingCallback = std::function<void(const ipnstate::PingResult&)>;

// The peer capability that lets a peer serve this node as a peer relay.
inline constexpr std::string_view PeerCapabilityRelayTarget = "https://corvane.com/cap/relay-target";
// The peer capability that lets a peer ask this node's own peer-relay server for endpoints.
inline constexpr std::string_view PeerCapabilityRelay = "https://corvane.com/cap/relay";

}  // namespace hollin::magicsock
