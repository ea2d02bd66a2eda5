/*
 * Exposes a socket's per-path traffic counters in two places: the process-wide client aggregates
 * and, when a registry is given, labelled user metrics. Both read the same atomics in one record,
 * so the data path counts a packet once. Registering and unregistering walk the same list of
 * pairs, which keeps them symmetrical.
 */
#include "base/record.h"
#include "metrics/vars.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

using Var = std::atomic<int64_t> metrics::*;

// Per path, in the order direct IPv4, direct IPv6, relay server, peer relay IPv4 and IPv6.
constexpr std::string_view kPaths[5] = {"direct_ipv4", "direct_ipv6", "derp", "peer_relay_ipv4",
                                        "peer_relay_ipv6"};
// Index i has to mean the same path here, in the three arrays below and in kPaths. A swapped entry
// would still compile and would report traffic under the wrong path.
constexpr Var kInPackets[5] = {&metrics::inboundPacketsIPv4Total, &metrics::inboundPacketsIPv6Total,
                               &metrics::inboundPacketsDERPTotal,
                               &metrics::inboundPacketsPeerRelayIPv4Total,
                               &metrics::inboundPacketsPeerRelayIPv6Total};
constexpr Var kInBytes[5] = {&metrics::inboundBytesIPv4Total, &metrics::inboundBytesIPv6Total,
                             &metrics::inboundBytesDERPTotal,
                             &metrics::inboundBytesPeerRelayIPv4Total,
                             &metrics::inboundBytesPeerRelayIPv6Total};
constexpr Var kOutPackets[5] = {
    &metrics::outboundPacketsIPv4Total, &metrics::outboundPacketsIPv6Total,
    &metrics::outboundPacketsDERPTotal, &metrics::outboundPacketsPeerRelayIPv4Total,
    &metrics::outboundPacketsPeerRelayIPv6Total};
constexpr Var kOutBytes[5] = {&metrics::outboundBytesIPv4Total, &metrics::outboundBytesIPv6Total,
                              &metrics::outboundBytesDERPTotal,
                              &metrics::outboundBytesPeerRelayIPv4Total,
                              &metrics::outboundBytesPeerRelayIPv6Total};

// Every aggregate with the variable it sums, the per-path ones first.
template <class F>
void forEachAggregate(F&& f) {
  // Makes 25 calls: four for each of the five paths, then five for the coarser send totals.
  const ClientMetrics& cm = Metrics();
  for (int i = 0; i < 5; ++i) {
    f(cm.recvData[i], kInPackets[i]);
    f(cm.recvDataBytes[i], kInBytes[i]);
    f(cm.sendData5[i], kOutPackets[i]);
    f(cm.sendDataBytes[i], kOutBytes[i]);
  }
  // The coarse totals reuse the per-path packet variables. With 3 packets sent over direct IPv4
  // and 2 over direct IPv6, sendUDP stands at 5 from this record.
  f(cm.sendUDP, kOutPackets[0]);
  f(cm.sendUDP, kOutPackets[1]);
  f(cm.sendDerp, kOutPackets[2]);
  f(cm.sendPeerRelay, kOutPackets[3]);
  f(cm.sendPeerRelay, kOutPackets[4]);
}

}  // namespace

struct pathLabel {
  std::string Path;
  HOLLIN_RECORD(pathLabel, "magicsock.pathLabel", HOLLIN_FIELD(Path))
};

// The aggregates get plain addresses inside the record, so it must stay alive until
// unregisterMetricsRecord has run on it. Without a registry the aggregates are still fed.
std::shared_ptr<metrics> Conn::registerMetrics(usermetric::Registry* reg) {
  auto m = std::make_shared<metrics>();
  forEachAggregate([&m](clientmetric::AggregateCounter* a, Var v) { a->Register(&(*m.*v)); });
  if (reg == nullptr) return m;
  struct family {
    const char* name;
    const char* help;
    const Var* vars;
  };
  const family families[] = {
      {"corvaned_inbound_packets_total", "Counts the number of packets received from other peers",
       kInPackets},
      {"corvaned_inbound_bytes_total", "Counts the number of bytes received from other peers",
       kInBytes},
      {"corvaned_outbound_packets_total", "Counts the number of packets sent to other peers",
       kOutPackets},
      {"corvaned_outbound_bytes_total", "Counts the number of bytes sent to other peers",
       kOutBytes},
  };
  // The bindings hold the record, so the registry may outlive this socket.
  auto bind = [&m](Var v) {
    // Loads the counter when called, so a reading shows the current value and nothing has to be
    // pushed to the registry.
    return ::hollin::metrics::NewFunc([m, v]() -> int64_t { return (*m.*v).load(); });
  };
  for (const family& f : families) {
    auto lm = usermetric::NewMultiLabelMapWithRegistry<pathLabel>(*reg, f.name, "counter", f.help);
    // Five paths in each of four families give 20 series, set up front, so a path without traffic
    // is present with 0.
    for (int i = 0; i < 5; ++i) lm->Set(pathLabel{std::string(kPaths[i])}, bind(f.vars[i]));
  }
  // This variable is not in forEachAggregate, so here it reaches the user registry alone.
  reg->DroppedPacketsOutbound().Set(usermetric::DropLabels{std::string(usermetric::ReasonError)},
                                    bind(&metrics::outboundPacketsDroppedErrors));
  return m;
}

// Removal goes by address, so pass the very record that registerMetrics returned, before it is
// freed. The registry's bindings are left in place.
void Conn::unregisterMetricsRecord(metrics& m) {
  forEachAggregate([&m](clientmetric::AggregateCounter* a, Var v) { a->Unregister(&(m.*v)); });
}

}  // namespace hollin::magicsock
