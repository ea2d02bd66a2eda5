// What the client, the NAT-PMP/PCP half and the UPnP half share inside the package.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "net/portmapper/portmapper.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::portmapper {

inline constexpr uint16_t kPxPPort = 5351;
inline constexpr uint16_t kUPnPPort = 1900;
inline constexpr Duration kTrustServiceStillAvailableDuration = std::chrono::minutes(10);
inline constexpr uint32_t kPMPMapLifetimeSec = 7200;

// Process-wide counters, made on first use.
struct Metrics {
  clientmetric::Metric *pxpResponse, *pcpSent, *pcpOK, *pcpNotAuthorized, *pcpAddressMismatch,
      *pcpUnhandledResponseCode, *pmpSent, *pmpOK, *pmpNotAuthorized, *pmpNetworkFailure,
      *pmpOutOfResources, *pmpUnhandledResponseCode, *pmpUnhandledOpcode, *upnpSent, *upnpResponse,
      *upnpResponseAlternatePort, *upnpParseErr, *upnpOK, *upnpUpdatedMeta, *upnpSelectLegacy,
      *upnpSelectSingle, *upnpSelectMultiple, *upnpSelectExternalPublic, *upnpSelectExternalPrivate,
      *upnpSelectUp, *upnpSelectNone;
};
const Metrics& M();
// "portmap_upnp_errors_with_code_%d" (or "_minus_%d"), made on first use.
clientmetric::Metric* getUPnPErrorsMetric(int code);

// The state of one probe.
struct Client::probeState {
  portmappertype::ProbeResult res;
  bool pcpHeard = false;
  std::vector<uPnPDiscoResponse> upnpResponses;
};

class pmpMapping final : public mapping {
 public:
  Client* c = nullptr;  // the owner; mappings never outlive it
  netip::AddrPort gw;
  netip::AddrPort external;
  netip::AddrPort internal;
  Time renewAfter, goodUntil;
  uint32_t epoch = 0;

  netip::AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string MappingType() const override { return "pmp"; }
  void Release(const Context& ctx) override;
  Time RenewAfter() const override { return renewAfter; }
  // Both halves of the external address are known.
  bool complete() const { return external.Addr().IsValid() && external.Port() != 0; }
};

class pcpMapping final : public mapping {
 public:
  Client* c = nullptr;  // the owner; mappings never outlive it
  netip::AddrPort gw;
  netip::AddrPort internal;
  netip::AddrPort external;
  Time renewAfter, goodUntil;
  uint32_t epoch = 0;
  pcpNonce nonce{};

  netip::AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string MappingType() const override { return "pcp"; }
  void Release(const Context& ctx) override;
  Time RenewAfter() const override { return renewAfter; }
};

// Closes c once ctx ends; the returned function stops the watch.
std::function<void()> closeCloserOnContextDone(const Context& ctx, nettype::PacketConnPtr c);

int64_t UnixSec(const Time& t);

}  // namespace hollin::portmapper
