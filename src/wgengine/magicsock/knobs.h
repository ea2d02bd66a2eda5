// The magic socket's knobs and process-wide client metrics, registered by Init.
#pragma once

#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "base/netip/netip.h"
#include "envknob/envknob.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::magicsock {

// Registers the knobs, in their documented order, and the client metrics. Idempotent.
void Init();

namespace knobs {
extern constinit envknob::BoolKnob debugDisco;
extern constinit envknob::BoolKnob debugPeerMap;
extern constinit envknob::BoolKnob debugOmitLocalAddresses;
extern constinit envknob::BoolKnob debugDerp;
extern constinit envknob::BoolKnob debugReSTUNStopOnIdle;
extern constinit envknob::BoolKnob debugAlwaysDERP;
extern constinit envknob::StringKnob debugUseDERPAddr;
extern constinit envknob::BoolKnob debugUseDERPHTTP;
extern constinit envknob::BoolKnob debugEnableSilentDisco;
extern constinit envknob::BoolKnob debugSendCallMeUnknownPeer;
extern constinit envknob::BoolKnob debugBindSocket;
extern constinit envknob::IntKnob debugRingBufferMaxSizeBytes;
extern constinit envknob::OptBoolKnob debugEnablePMTUD;
extern constinit envknob::BoolKnob debugPMTUD;
extern constinit envknob::BoolKnob debugNeverDirectUDP;
extern constinit envknob::BoolKnob assumeNetworkUp;
extern constinit envknob::DurationKnob debugDiscoPongIPv4Delay;
extern constinit envknob::BoolKnob enableRawDisco;
extern constinit envknob::BoolKnob debugRawDisco;
}  // namespace knobs

// The addresses of CV_DEBUG_PRETENDPOINT, read once at the first call.
const std::vector<netip::AddrPort>& PretendEndpoints();
// The parse behind PretendEndpoints, for tests: at most 3 values; bad pieces are logged.
std::vector<netip::AddrPort> ParsePretendEndpoints(std::string_view text, const Logf& logf);

// The client metrics, created by Init.
struct ClientMetrics {
  clientmetric::Metric* netmapNumPeers;
  clientmetric::Metric* numDerpConns;
  clientmetric::Metric* maxPeerMTUProbed;
  clientmetric::Metric* rebindCalls;
  clientmetric::Metric* reSTUNCalls;
  clientmetric::Metric* updateEndpoints;
  clientmetric::Metric* sendData;
  clientmetric::Metric* sendDataNetworkDown;
  clientmetric::Metric* sendUDPError;
  clientmetric::Metric* sendPeerRelayError;
  clientmetric::Metric* sendDerpQueued;
  clientmetric::Metric* sendDerpDirect;  // written on the sending thread, not queued
  clientmetric::Metric* sendDerpErrorChan;
  clientmetric::Metric* sendDerpErrorClosed;
  clientmetric::Metric* sendDerpErrorQueue;
  clientmetric::Metric* sendDerpDropped;
  clientmetric::Metric* sendDerpError;
  clientmetric::Metric* udpRxqOverflows;
  clientmetric::Metric* cachedPeerContactDerp;
  clientmetric::Metric* cachedPeerContactDirect;

  // Sums of the traffic counters of every live magic socket, by path.
  clientmetric::AggregateCounter* recvData[5];       // ipv4, ipv6, derp, peer_relay_ipv4, ipv6
  clientmetric::AggregateCounter* recvDataBytes[5];
  clientmetric::AggregateCounter* sendData5[5];
  clientmetric::AggregateCounter* sendDataBytes[5];
  clientmetric::AggregateCounter* sendUDP;
  clientmetric::AggregateCounter* sendPeerRelay;
  clientmetric::AggregateCounter* sendDerp;
};

// A counter of the catalogue by name (disco, relay-home, lifetime and CVMP counters), made by
// Init; null for a name that is not in it.
clientmetric::Metric* CatalogueCounter(std::string_view name);
const ClientMetrics& Metrics();

}  // namespace hollin::magicsock
