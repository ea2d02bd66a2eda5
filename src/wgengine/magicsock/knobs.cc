/*
 * Holds the process-wide debug knobs and client metrics of the magic socket and parses a debug
 * list of endpoints. The knobs are constant-initialised globals that Init registers once. The
 * metrics sit in function-local statics, one a struct reached by field and one a map reached by
 * name, so whichever comes first, Init or a reader such as Metrics or CatalogueCounter, builds
 * them. The endpoint list is separate from the knobs: PretendEndpoints reads its environment
 * variable itself, on first use, and Init does not touch it.
 */
#include "wgengine/magicsock/knobs.h"

#include <map>
#include <mutex>
#include <string>

#include "base/strconv.h"

namespace hollin::magicsock {

namespace knobs {
// constinit makes the compiler reject a definition that needs run-time initialisation, so code in
// another translation unit's static initialiser can touch these objects without finding them
// unconstructed. Adding a knob takes three edits: the definition here, the extern declaration in
// the header and a Register call in Init.
constinit envknob::BoolKnob debugDisco("CV_DEBUG_DISCO");
constinit envknob::BoolKnob debugPeerMap("CV_DEBUG_MAGICSOCK_PEERMAP");
constinit envknob::BoolKnob debugOmitLocalAddresses("CV_DEBUG_OMIT_LOCAL_ADDRS");
constinit envknob::BoolKnob debugDerp("CV_DEBUG_DERP");
constinit envknob::BoolKnob debugReSTUNStopOnIdle("CV_DEBUG_RESTUN_STOP_ON_IDLE");
constinit envknob::BoolKnob debugAlwaysDERP("CV_DEBUG_ALWAYS_USE_DERP");
constinit envknob::StringKnob debugUseDERPAddr("CV_DEBUG_USE_DERP_ADDR");
constinit envknob::BoolKnob debugUseDERPHTTP("CV_DEBUG_USE_DERP_HTTP");
constinit envknob::BoolKnob debugEnableSilentDisco("CV_DEBUG_ENABLE_SILENT_DISCO");
constinit envknob::BoolKnob debugSendCallMeUnknownPeer("CV_DEBUG_SEND_CALLME_UNKNOWN_PEER");
constinit envknob::BoolKnob debugBindSocket("CV_DEBUG_MAGICSOCK_BIND_SOCKET");
constinit envknob::IntKnob debugRingBufferMaxSizeBytes(
    "CV_DEBUG_MAGICSOCK_RING_BUFFER_MAX_SIZE_BYTES");
constinit envknob::OptBoolKnob debugEnablePMTUD("CV_DEBUG_ENABLE_PMTUD");
constinit envknob::BoolKnob debugPMTUD("CV_DEBUG_PMTUD");
constinit envknob::BoolKnob debugNeverDirectUDP("CV_DEBUG_NEVER_DIRECT_UDP");
constinit envknob::BoolKnob assumeNetworkUp("CV_ASSUME_NETWORK_UP_FOR_TEST");
constinit envknob::DurationKnob debugDiscoPongIPv4Delay("CV_DISCO_PONG_IPV4_DELAY");
constinit envknob::BoolKnob enableRawDisco("CV_ENABLE_RAW_DISCO");
constinit envknob::BoolKnob debugRawDisco("CV_DEBUG_RAW_DISCO");
}  // namespace knobs

namespace {

// The registry must not depend on static-initialisation order, so the metrics live behind a
// function-local static that Init (and every use) reaches.
const ClientMetrics& makeMetrics() {
  // The language runs this initialiser once even when several threads arrive together; latecomers
  // wait for it to finish. Being const, the struct's pointers cannot be changed afterwards, so
  // readers need no lock to fetch them.
  static const ClientMetrics m = [] {
    using clientmetric::NewCounter;
    using clientmetric::NewGauge;
    // The empty braces set every pointer to null, so a field added to the struct but not assigned
    // below stays null rather than indeterminate.
    ClientMetrics r{};
    r.netmapNumPeers = NewGauge("magicsock_netmap_num_peers");
    r.numDerpConns = NewGauge("magicsock_num_derp_conns");
    r.maxPeerMTUProbed = NewGauge("magicsock_max_peer_mtu_probed");
    r.rebindCalls = NewCounter("magicsock_rebind_calls");
    r.reSTUNCalls = NewCounter("magicsock_restun_calls");
    r.updateEndpoints = NewCounter("magicsock_update_endpoints");
    r.sendData = NewCounter("magicsock_send_data");
    r.sendDataNetworkDown = NewCounter("magicsock_send_data_network_down");
    r.sendUDPError = NewCounter("magicsock_send_udp_error");
    r.sendPeerRelayError = NewCounter("magicsock_send_peer_relay_error");
    r.sendDerpQueued = NewCounter("magicsock_send_derp_queued");
    r.sendDerpDirect = NewCounter("magicsock_send_derp_direct");
    r.sendDerpErrorChan = NewCounter("magicsock_send_derp_error_chan");
    r.sendDerpErrorClosed = NewCounter("magicsock_send_derp_error_closed");
    r.sendDerpErrorQueue = NewCounter("magicsock_send_derp_error_queue");
    r.sendDerpDropped = NewCounter("magicsock_send_derp_dropped");
    r.sendDerpError = NewCounter("magicsock_send_derp_error");
    r.udpRxqOverflows = NewCounter("magicsock_udp_rxq_overflows");
    r.cachedPeerContactDerp = NewCounter("magicsock_cached_peer_contact_derp");
    r.cachedPeerContactDirect = NewCounter("magicsock_cached_peer_contact_direct");
    // The order is a contract with the users of the arrays: the position here is the index into
    // all four of them. Index 2 is derp, so recvData[2] is named "magicsock_recv_data_derp" and
    // sendDataBytes[2] "magicsock_send_data_bytes_derp". Reordering the names would silently
    // relabel the traffic.
    static constexpr const char* paths[5] = {"ipv4", "ipv6", "derp", "peer_relay_ipv4",
                                             "peer_relay_ipv6"};
    // The bound 5 repeats the length of paths and of the four arrays in ClientMetrics; a new path
    // has to change all of them together.
    for (int i = 0; i < 5; ++i) {
      // The std::string is needed for the + below, as two C string pointers cannot be added.
      const std::string p = paths[i];
      r.recvData[i] = clientmetric::NewAggregateCounter("magicsock_recv_data_" + p);
      r.recvDataBytes[i] = clientmetric::NewAggregateCounter("magicsock_recv_data_bytes_" + p);
      r.sendData5[i] = clientmetric::NewAggregateCounter("magicsock_send_data_" + p);
      r.sendDataBytes[i] = clientmetric::NewAggregateCounter("magicsock_send_data_bytes_" + p);
    }
    // These three totals are aggregates of their own. Nothing here derives them from the per-path
    // ones, so a sender has to feed both.
    r.sendUDP = clientmetric::NewAggregateCounter("magicsock_send_udp");
    r.sendPeerRelay = clientmetric::NewAggregateCounter("magicsock_send_peer_relay");
    r.sendDerp = clientmetric::NewAggregateCounter("magicsock_send_derp");
    return r;
  }();
  return m;
}

// The counters no code of this package reaches by field yet.
constexpr const char* kCatalogue[] = {
    "magicsock_disco_send_udp", "magicsock_disco_send_derp", "magicsock_disco_sent_udp",
    "magicsock_disco_sent_derp", "magicsock_disco_sent_ping", "magicsock_disco_sent_pong",
    "magicsock_disco_sent_callmemaybe", "magicsock_disco_sent_callmemaybevia",
    "magicsock_disco_sent_bind_udp_relay_endpoint",
    "magicsock_disco_sent_bind_udp_relay_endpoint_answer",
    "magicsock_disco_sent_alloc_udp_relay_endpoint_request",
    "magicsock_disco_sent_alloc_udp_relay_endpoint_response",
    "magicsock_disco_sent_peer_mtu_probes", "magicsock_disco_sent_peer_mtu_probe_bytes",
    "magicsock_disco_local_alloc_udp_relay_endpoint_request",
    "magicsock_disco_local_alloc_udp_relay_endpoint_response", "magicsock_disco_recv_udp",
    "magicsock_disco_recv_derp", "magicsock_disco_recv_bad_peer", "magicsock_disco_recv_bad_key",
    "magicsock_disco_recv_bad_parse", "magicsock_disco_recv_ping", "magicsock_disco_recv_pong",
    "magicsock_disco_recv_callmemaybe", "magicsock_disco_recv_callmemaybevia",
    "magicsock_disco_recv_bind_udp_relay_endpoint_challenge",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_request",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_response",
    "magicsock_disco_recv_callmemaybe_bad_node", "magicsock_disco_recv_callmemaybevia_bad_node",
    "magicsock_disco_recv_callmemaybe_bad_disco", "magicsock_disco_recv_callmemaybevia_bad_disco",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco",
    "magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco",
    "magicsock_disco_recv_derp_peer_not_here", "magicsock_disco_recv_derp_peer_gone_unknown",
    "magicsock_disco_recv_bpf_ipv4", "magicsock_disco_recv_bpf_ipv6", "derp_home_change",
    "derp_home_no_change_no_control", "derp_home_fallback", "derp_stale_cleaned",
    // The lifetime counters carry the default probing configuration: cliffs 10 s, 30 s, 60 s
    // in a 24-hour cycle.
    "magicsock_udp_lifetime_cliffs_scheduled_10s30s60s_86400s",
    "magicsock_udp_lifetime_cliffs_completed_10s30s60s_86400s",
    "magicsock_udp_lifetime_cliffs_missed_10s30s60s_86400s",
    "magicsock_udp_lifetime_cliffs_rescheduled_10s30s60s_86400s",
    "magicsock_udp_lifetime_cycles_completed_10s30s60s_86400s",
    "magicsock_udp_lifetime_cycle_complete_no_cliff_reached_10s30s60s_86400s",
    "magicsock_udp_lifetime_cycle_complete_at_10s_cliff_10s30s60s_86400s",
    "magicsock_udp_lifetime_cycle_complete_at_30s_cliff_10s30s60s_86400s",
    "magicsock_udp_lifetime_cycle_complete_at_60s_cliff_10s30s60s_86400s",
    "magicsock_cvmp_disco_key_advertisement_received",
    "magicsock_cvmp_disco_key_advertisement_applied",
    "magicsock_cvmp_disco_key_advertisement_unchanged",
    "magicsock_cvmp_disco_key_advertisement_sent", "magicsock_cvmp_disco_key_advertisement_error",
};

// Maps each catalogue name to its counter. The keys are views of string literals, which live as
// long as the process, so the map does not need to copy the names.
const std::map<std::string_view, clientmetric::Metric*>& catalogue() {
  // The map is allocated once and deliberately not deleted, so lookups made while other statics
  // are being destroyed at exit still find it intact.
  static const auto* m = [] {
    auto* out = new std::map<std::string_view, clientmetric::Metric*>();
    for (const char* n : kCatalogue) (*out)[n] = clientmetric::NewCounter(n);
    return out;
  }();
  return *m;
}

}  // namespace

// The match is exact and case-sensitive, suffix included. A lifetime counter is found only under
// its full name ending in "_10s30s60s_86400s", not under its base name. Callers must check for
// null or fall back, as newUDPLifetimeCounter does.
clientmetric::Metric* CatalogueCounter(std::string_view name) {
  const auto& c = catalogue();
  auto it = c.find(name);
  return it == c.end() ? nullptr : it->second;
}

void Init() {
  static std::once_flag once;
  // A concurrent second caller blocks until the first has finished, so when Init returns the
  // registration is complete for every caller. Building both metric sets here makes them exist
  // from start-up rather than from their first use.
  std::call_once(once, [] {
    knobs::debugDisco.Register();
    knobs::debugPeerMap.Register();
    knobs::debugOmitLocalAddresses.Register();
    knobs::debugDerp.Register();
    knobs::debugReSTUNStopOnIdle.Register();
    knobs::debugAlwaysDERP.Register();
    knobs::debugUseDERPAddr.Register();
    knobs::debugUseDERPHTTP.Register();
    knobs::debugEnableSilentDisco.Register();
    knobs::debugSendCallMeUnknownPeer.Register();
    knobs::debugBindSocket.Register();
    knobs::debugRingBufferMaxSizeBytes.Register();
    knobs::debugEnablePMTUD.Register();
    knobs::debugPMTUD.Register();
    knobs::debugNeverDirectUDP.Register();
    knobs::assumeNetworkUp.Register();
    knobs::debugDiscoPongIPv4Delay.Register();
    knobs::enableRawDisco.Register();
    knobs::debugRawDisco.Register();
    (void)makeMetrics();
    (void)catalogue();
  });
}

const ClientMetrics& Metrics() { return makeMetrics(); }

// Splits on commas without trimming blanks, so a space after a comma reaches the address parser as
// part of the piece. Empty text gives an empty result and logs nothing.
std::vector<netip::AddrPort> ParsePretendEndpoints(std::string_view text, const Logf& logf) {
  std::vector<netip::AddrPort> out;
  std::string_view rest = text;
  // The limit counts accepted values, not pieces. With "bad,a,b,c,d", where a to d are valid, bad
  // is logged and skipped, a, b and c are returned, and d is never looked at.
  while (!rest.empty() && out.size() < 3) {
    const size_t comma = rest.find(',');
    // Without a comma, find gives npos and substr clamps it to the length, so the last piece is
    // all that remains.
    const std::string_view piece = rest.substr(0, comma);
    // A trailing comma leaves rest empty and ends the loop, so "a," yields one piece. In "a,,b"
    // the middle piece is empty and still goes to the parser.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto ap = netip::ParseAddrPort(piece);
    if (!ap.ok()) {
      logf("ignoring invalid AddrPort %q in CV_DEBUG_PRETENDPOINT %q: %v", piece, text, ap.err());
      continue;
    }
    out.push_back(*ap);
  }
  return out;
}

const std::vector<netip::AddrPort>& PretendEndpoints() {
  // The variable is read and parsed once, so later changes to the environment have no effect and
  // bad pieces are logged once. The returned reference stays valid until static destruction.
  static const std::vector<netip::AddrPort> v =
      ParsePretendEndpoints(envknob::Getenv("CV_DEBUG_PRETENDPOINT"), StderrLogf());
  return v;
}

}  // namespace hollin::magicsock
