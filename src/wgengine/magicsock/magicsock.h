// The magic socket: the WireGuard device's transport. It holds the node's UDP sockets (blocking
// placeholders in relay-only mode), one endpoint per peer, and chooses each peer's path: a direct
// UDP address, a peer relay, or a relay server.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/chan.h"
#include "base/fmt.h"
#include "base/handover.h"
#include "base/http/server.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "control/controlknobs/controlknobs.h"
#include "cvtime/mono/mono.h"
#include "disco/disco.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "net/netmon/netmon.h"
#include "net/packet/geneve.h"
#include "net/packet/packet.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/mutation.h"
#include "types/nettype/nettype.h"
#include "syncs/syncs.h"
#include "util/cloudinfo/cloudinfo.h"
#include "util/eventbus/eventbus.h"
#include "util/ringlog/ringlog.h"
#include "util/usermetric/usermetric.h"
#include "vellcfg/derp.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/map.h"
#include "vellcfg/node.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/endpointtracker.h"
#include "wgengine/magicsock/flatindex.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock_types.h"
#include "wgengine/magicsock/relay.h"
#include "wgengine/magicsock/standins.h"
#include "wireguard/conn/conn.h"

namespace hollin::magicsock {

class Conn;
class endpoint;
class relayManager;
class relayManagerHost;

// The monotonic time on c: mono::Now() on the real clock, else c's reading plus 2^55.
mono::Time monoNowOn(Clock* c);

// ---- the traffic counters of one magic socket ----

struct metrics {
  std::atomic<int64_t> inboundPacketsIPv4Total{0}, inboundPacketsIPv6Total{0},
      inboundPacketsDERPTotal{0}, inboundPacketsPeerRelayIPv4Total{0},
      inboundPacketsPeerRelayIPv6Total{0};
  std::atomic<int64_t> inboundBytesIPv4Total{0}, inboundBytesIPv6Total{0},
      inboundBytesDERPTotal{0}, inboundBytesPeerRelayIPv4Total{0},
      inboundBytesPeerRelayIPv6Total{0};
  std::atomic<int64_t> outboundPacketsIPv4Total{0}, outboundPacketsIPv6Total{0},
      outboundPacketsDERPTotal{0}, outboundPacketsPeerRelayIPv4Total{0},
      outboundPacketsPeerRelayIPv6Total{0};
  std::atomic<int64_t> outboundBytesIPv4Total{0}, outboundBytesIPv6Total{0},
      outboundBytesDERPTotal{0}, outboundBytesPeerRelayIPv4Total{0},
      outboundBytesPeerRelayIPv6Total{0};
  std::atomic<int64_t> outboundPacketsDroppedErrors{0};
};

// ---- paths ----

// One path address: a direct UDP address, a peer relay's address with its VNI, or the relay
// pseudo address.
struct epAddr {
  netip::AddrPort ap;
  packet::VirtualNetworkID vni;

  bool isDirect() const {
    return ap.IsValid() && ap.Addr() != DerpMagicIPAddr && !vni.IsSet();
  }
  std::string String() const;
  friend bool operator==(const epAddr&, const epAddr&) = default;
};

struct epAddrHash {
  size_t operator()(const epAddr& a) const noexcept {
    return a.ap.Hash() * 31 + (a.vni.IsSet() ? a.vni.Get() + 1 : 0);
  }
};
struct addrPortHash {
  size_t operator()(const netip::AddrPort& a) const noexcept { return a.Hash(); }
};

// A path with what is known about it. The zero value means no path.
struct addrQuality {
  epAddr ep;
  key::DiscoPublic relayServerDisco;
  Duration latency{0};
  uint32_t wireMTU = 0;
  std::string String() const;
};

// Whether a is a better path than b.
bool betterAddr(const addrQuality& a, const addrQuality& b);

struct pongReply {
  Duration latency{0};
  mono::Time pongAt;
  netip::AddrPort from;
  netip::AddrPort pongSrc;
};

// One candidate direct address of a peer.
struct endpointState {
  mono::Time lastPing;
  Time lastGotPing;
  std::array<uint8_t, 12> lastGotPingTxID{};
  Time callMeMaybeTime;
  std::vector<pongReply> recentPongs;
  uint16_t recentPong = 0;
  int16_t index = -1;

  bool shouldDeleteLocked(Time now) const;
  // Adds to the ring of recent pongs, overwriting the oldest once it is full.
  void addPongReplyLocked(pongReply r);
  void clear();
  std::optional<Duration> latencyLocked() const;
};

// The peer's disco keys; replaced whole, never changed in place.
struct endpointDisco {
  key::DiscoPublic controlKey;
  key::DiscoPublic cvmpKey;
  std::string controlShort;
  std::string cvmpShort;
  bool cvmpActive = false;

  const key::DiscoPublic& key() const { return cvmpActive ? cvmpKey : controlKey; }
  const std::string& shortString() const { return cvmpActive ? cvmpShort : controlShort; }
};

// ---- disco pings ----

struct discoInfo;

// How loudly a sent disco message is logged: normal with debug logging on; verbose only when
// CV_DEBUG_DISCO is set as well.
enum class discoLogLevel : int { normal = 0, verbose = 1 };

// The path a received disco packet came in on, for log lines.
inline constexpr std::string_view discoRXPathUDP = "UDP socket";
inline constexpr std::string_view discoRXPathDERP = "DERP";
inline constexpr std::string_view discoRXPathRawSocket = "raw socket";

enum class discoPingPurpose : int {
  Discovery = 0,
  Heartbeat = 1,
  CLI = 2,
  HeartbeatForUDPLifetime = 3,
};
std::string String(discoPingPurpose p);

enum class discoPingResult : int { unknown = 0, failed = 1, timedOut = 2, pongReceived = 3 };

// One user's ping, shared by every ping sent for it; the first pong to take it delivers.
struct pingResultAndCallback {
  std::atomic<bool> taken{false};
  ipnstate::PingResult res;
  PingCallback cb;
};

struct sentPing {
  epAddr to;
  mono::Time at;
  Timer timer;
  discoPingPurpose purpose = discoPingPurpose::Discovery;
  int size = 0;
  std::shared_ptr<pingResultAndCallback> resCB;
};

struct txIDHash {
  size_t operator()(const disco::TxID& t) const noexcept {
    uint64_t v;
    std::memcpy(&v, t.data(), sizeof v);
    return v;
  }
};

inline constexpr int discoPingSize = 124;  // a ping without padding inside UDP
inline constexpr int maxPingSize = 65467;
inline constexpr Duration pingTimeoutDuration = std::chrono::seconds(5);
inline constexpr Duration discoPingInterval = std::chrono::seconds(5);
inline constexpr size_t pongHistoryCount = 64;
inline constexpr size_t maxCandidates = 100;
inline constexpr uint32_t safeWireMTU = 1360;

// The wire length of a ping of size on path (1360 for an ordinary ping), and back.
uint32_t pingSizeToPktLen(int size, const epAddr& path);
int pktLenToPingSize(uint32_t len, bool is6);
// The ping sizes that probe the path-MTU wire sizes, per family.
const std::vector<int>& probePingSizes(bool is6);

// A new transaction ID from the secure random source.
disco::TxID newTxID();
// The first 6 bytes of a transaction ID in hex, as log lines show it.
std::string txShort(const disco::TxID& t);

// The ICMP pinger of WireGuard-only peers, behind an interface so tests send no ICMP.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Result<Duration> Send(const Context& ctx, netip::Addr dst) = 0;
};
using PingerFactory = std::function<std::unique_ptr<Pinger>(const Context&, Logf)>;

// A holder whose socket offers no raw descriptor (a placeholder).
const Error& errUnsupportedConnType();
// Whether the disco sender logs a failed send of m: not a path-MTU probe's EMSGSIZE, unless
// CV_DEBUG_PMTUD is on.
bool pmtuShouldLogDiscoTxErr(const disco::Message& m, const Error& err);

class rawDiscoSocket;
struct ProbeUDPLifetimeConfig;
struct probeUDPLifetime;

// ---- the peer endpoint ----

class endpoint final : public conn::Endpoint, public std::enable_shared_from_this<endpoint> {
 public:
  static constexpr Duration heartbeatInterval = std::chrono::seconds(3);
  static constexpr Duration trustUDPAddrDuration = std::chrono::milliseconds(6500);
  static constexpr Duration sessionActiveTimeout = std::chrono::seconds(45);
  static constexpr Duration goodEnoughLatency = std::chrono::milliseconds(5);
  static constexpr Duration upgradeUDPDirectInterval = std::chrono::seconds(60);
  static constexpr Duration discoverUDPRelayPathsInterval = std::chrono::seconds(30);
  static constexpr Duration upgradeUDPRelayInterval = std::chrono::seconds(60);
  static constexpr Duration wireguardPingInterval = std::chrono::seconds(5);
  static constexpr Duration recvActivityStep = std::chrono::seconds(10);

  // Made by the peer map; c is held weakly.
  endpoint(std::weak_ptr<Conn> c, Clock* clock, vellcfg::NodeID id, key::NodePublic pub,
           bool heartbeatDisabled, bool isWireguardOnly, size_t ringCapacity,
           netip::Addr nodeAddr);
  ~endpoint() override;

  // conn::Endpoint.
  void ClearSrc() override {}
  netip::Addr DstIP() const override { return nodeAddr_; }
  std::string DstToBytes() const override;
  std::string DstToString() const override { return publicKeyHex_; }
  netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }

  // Sends one batch of WireGuard messages, each its buffer from offset on.
  Error send(std::span<const std::span<uint8_t>> buffs, size_t offset);
  bool noteRecvActivity(const epAddr& src, mono::Time now);

  void initFakeUDPAddr();
  void updateFromNode(const vellcfg::NodeView& n, bool heartbeatDisabled, bool probeUDPLifetimeOn);
  void setDERPHome(uint16_t region);
  void stopAndReset();
  void setHeartbeatDisabled(bool v);
  void noteConnectivityChange();
  void noteBadEndpoint(const epAddr& ep);
  void udpRelayEndpointReady(const addrQuality& maybeBest);
  std::string String() const;

  // The disco keys: each swaps in a fresh record, retrying when another writer got in first.
  bool updateDiscoKey(const key::DiscoPublic& k);
  bool updateCVMPDiscoKey(const key::DiscoPublic& k);
  std::pair<std::shared_ptr<const endpointDisco>, bool> checkAndUpdateDiscoKey(
      const key::DiscoPublic& k);
  std::shared_ptr<const endpointDisco> discoRecord() const { return disco_.Load(); }
  std::string discoShort() const;

  // Fixed fields.
  vellcfg::NodeID nodeID() const { return nodeID_; }
  const key::NodePublic& publicKey() const { return publicKey_; }
  bool isWireguardOnly() const { return isWireguardOnly_; }
  const netip::AddrPort& fakeWGAddr() const { return fakeWGAddr_; }
  ringlog::RingLog<EndpointChange> debugUpdates() const { return debugUpdates_; }
  int64_t numStopAndReset() const { return numStopAndResetAtomic_.load(); }

  // Internal: the operations the peer map, the disco handling and the tests reach with mu held.
  Mutex mu;
  std::tuple<epAddr, netip::AddrPort, bool> addrForSendLocked(mono::Time now)
      HOLLIN_REQUIRES(mu);
  std::pair<epAddr, bool> addrForWireGuardSendLocked(mono::Time now) HOLLIN_REQUIRES(mu);
  // A user's ping of size bytes: the UDP path it fits and the relay address, as a send would.
  std::pair<epAddr, netip::AddrPort> addrForPingSizeLocked(mono::Time now, int size)
      HOLLIN_REQUIRES(mu);
  void setBestAddrLocked(const addrQuality& v) HOLLIN_REQUIRES(mu);
  void clearBestAddrLocked() HOLLIN_REQUIRES(mu);
  void deleteEndpointLocked(std::string_view why, const netip::AddrPort& ep) HOLLIN_REQUIRES(mu);
  void setEndpointsLocked(views::Slice<netip::AddrPort> eps) HOLLIN_REQUIRES(mu);
  void setEndpointsLocked(const std::vector<netip::AddrPort>& eps) HOLLIN_REQUIRES(mu);
  bool wantFullPingLocked(mono::Time now) const HOLLIN_REQUIRES(mu);
  bool wantUDPRelayPathDiscoveryLocked(mono::Time now) const HOLLIN_REQUIRES(mu);
  void discoverUDPRelayPathsLocked(mono::Time now) HOLLIN_REQUIRES(mu);
  void resetLocked() HOLLIN_REQUIRES(mu);
  void invalidateDiscoPathLocked() HOLLIN_REQUIRES(mu);
  void changedActiveDiscoLocked() HOLLIN_REQUIRES(mu);
  void noteTxActivityExtTriggerLocked(mono::Time now) HOLLIN_REQUIRES(mu);
  // Later work (pings, call-me-maybe) posts from here; trivial until then.
  void sendDiscoPingsLocked(mono::Time now, bool sendCallMeMaybe) HOLLIN_REQUIRES(mu);
  void sendWireGuardOnlyPingsLocked(mono::Time now) HOLLIN_REQUIRES(mu);
  void startDiscoPingLocked(const epAddr& ep, mono::Time now) HOLLIN_REQUIRES(mu) {
    startDiscoPingLocked(ep, now, discoPingPurpose::Heartbeat, 0, nullptr);
  }

  // ---- disco pings, pongs and call-me-maybe ----
  // A user's ping: cb gets the result once, unless no pong ever comes.
  void discoPing(ipnstate::PingResult res, int size, PingCallback cb);
  void startDiscoPingLocked(const epAddr& ep, mono::Time now, discoPingPurpose purpose, int size,
                            std::shared_ptr<pingResultAndCallback> resCB) HOLLIN_REQUIRES(mu);
  void sendDiscoPing(const epAddr& ep, const key::DiscoPublic& dk, const disco::TxID& tx,
                     int size, discoLogLevel level);
  void discoPingTimeout(const disco::TxID& tx);
  void forgetDiscoPing(const disco::TxID& tx);
  void removeSentDiscoPingLocked(const disco::TxID& tx, discoPingResult res) HOLLIN_REQUIRES(mu);
  // Takes mu; the caller holds the socket's mu. Whether this endpoint sent the ping.
  bool handlePongConnLocked(const disco::Pong& m, const epAddr& src) HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  void handleCallMeMaybe(const disco::CallMeMaybe& m);
  // Whether the ping is a repeat of the last one from ep.
  bool addCandidateEndpoint(const netip::AddrPort& ep, const disco::TxID& tx);
  void sendWireGuardOnlyPing(const netip::AddrPort& ap, mono::Time now);
  void setLastPing(const netip::AddrPort& ap, mono::Time now);
  // dm: the magic socket's relay map, read by the caller under the socket's lock.
  void populatePeerStatus(ipnstate::PeerStatus& ps, const std::shared_ptr<const vellcfg::DERPMap>& dm);
  std::unordered_map<disco::TxID, sentPing, txIDHash> sentPings HOLLIN_GUARDED_BY(mu);

  mono::Time lastSendExt HOLLIN_GUARDED_BY(mu);
  mono::Time lastSendAny HOLLIN_GUARDED_BY(mu);
  mono::Time lastFullPing HOLLIN_GUARDED_BY(mu);
  mono::Time lastUDPRelayPathDiscovery HOLLIN_GUARDED_BY(mu);
  netip::AddrPort derpAddr HOLLIN_GUARDED_BY(mu);
  addrQuality bestAddr HOLLIN_GUARDED_BY(mu);
  mono::Time bestAddrAt HOLLIN_GUARDED_BY(mu);
  mono::Time trustBestAddrUntil HOLLIN_GUARDED_BY(mu);
  std::unordered_map<netip::AddrPort, std::unique_ptr<endpointState>, addrPortHash>
      endpointStateMap HOLLIN_GUARDED_BY(mu);
  std::optional<std::unordered_map<netip::AddrPort, bool, addrPortHash>> isCallMeMaybeEP
      HOLLIN_GUARDED_BY(mu);
  bool heartbeatDisabled HOLLIN_GUARDED_BY(mu) = false;
  bool expired HOLLIN_GUARDED_BY(mu) = false;
  bool relayCapable HOLLIN_GUARDED_BY(mu) = false;
  bool heartbeatRunning() HOLLIN_REQUIRES(mu) { return heartBeatTimer_.has_value(); }
  // Counts of the stand-ins' calls, for the tests of the decisions that lead to them.
  int discoPingRounds HOLLIN_GUARDED_BY(mu) = 0;
  int heartbeatPings HOLLIN_GUARDED_BY(mu) = 0;
  int heartbeatRuns HOLLIN_GUARDED_BY(mu) = 0;

  std::atomic<int64_t> lastRecvWG{0};
  std::atomic<int64_t> lastRecvUDPAny{0};

  // ---- UDP lifetime probing (lifetime.cc) ----
  void setProbeUDPLifetimeOn(bool on);
  void setProbeUDPLifetimeConfigLocked(const ProbeUDPLifetimeConfig* desired) HOLLIN_REQUIRES(mu);
  // The idle time at which to probe the current cliff, and whether to probe at all.
  std::pair<Duration, bool> maybeProbeUDPLifetimeLocked() HOLLIN_REQUIRES(mu);
  void scheduleHeartbeatForLifetimeLocked(Duration after, std::string_view via)
      HOLLIN_REQUIRES(mu);
  void stopProbeUDPLifetimeTimerLocked() HOLLIN_REQUIRES(mu);
  void probeUDPLifetimeCliffDoneLocked(discoPingResult res, const disco::TxID& tx)
      HOLLIN_REQUIRES(mu);
  std::unique_ptr<probeUDPLifetime> probeUDPLifetime_ HOLLIN_GUARDED_BY(mu);

 private:
  void heartbeat();
  void heartbeatForLifetime(uint64_t seq);
  void logKeyChange(const std::shared_ptr<const endpointDisco>& old,
                    const std::shared_ptr<const endpointDisco>& next,
                    std::string_view reason) const;
  void logf(std::string_view line) const;
  void debugUpdate(std::string what, std::string from = {}, std::string to = {});
  std::shared_ptr<Conn> conn() const { return c_.lock(); }
  mono::Time now() const;

  std::atomic<int64_t> numStopAndResetAtomic_{0};
  ringlog::RingLog<EndpointChange> debugUpdates_;
  std::weak_ptr<Conn> c_;
  Clock* clock_;
  const vellcfg::NodeID nodeID_;
  const key::NodePublic publicKey_;
  const std::string publicKeyHex_;
  netip::AddrPort fakeWGAddr_;
  const netip::Addr nodeAddr_;
  AtomicCell<endpointDisco> disco_;
  std::optional<Timer> heartBeatTimer_ HOLLIN_GUARDED_BY(mu);
  const bool isWireguardOnly_;
};

// ---- the peer map ----

struct peerInfo {
  std::shared_ptr<endpoint> ep;
  std::unordered_set<epAddr, epAddrHash> epAddrs;
  // The disco keys this peer is listed under, so its listings go with it.
  std::vector<key::DiscoPublic> discoKeys;
};

struct nodeIDHash {
  size_t operator()(vellcfg::NodeID id) const noexcept { return std::hash<int64_t>()(int64_t(id)); }
};
struct discoHash {
  size_t operator()(const key::DiscoPublic& k) const noexcept {
    uint64_t v;
    std::memcpy(&v, k.Raw32().data(), sizeof v);
    return v;
  }
};
struct nodeKeyHash {
  size_t operator()(const key::NodePublic& k) const noexcept {
    uint64_t v;
    std::memcpy(&v, k.Raw32().data(), sizeof v);
    return v;
  }
};

// An index entry: the peer, and its endpoint so a lookup reads no further.
struct peerRef {
  peerInfo* pi = nullptr;
  endpoint* ep = nullptr;
};

// The node-key index owns the peer records.
struct ownedPeer {
  std::unique_ptr<peerInfo> pi;
  endpoint* ep = nullptr;
};

// The peers listed under one disco key: nearly always one, kept inline.
struct discoPeers {
  peerRef one;
  std::vector<peerRef> more;
  bool empty() const { return one.pi == nullptr; }
  size_t size() const { return empty() ? 0 : 1 + more.size(); }
  void add(peerInfo* pi);
  void remove(const peerInfo* pi);
  void repoint(const peerInfo* pi);
};

// Every peer endpoint, by node key, node ID, path address and disco key. All but nodesOfDisco
// are guarded by the magic socket's mu; nodesOfDisco is changed only with both mu and nodesMu
// held, so a reader needs either.
class peerMap {
 public:
  size_t nodeCount() const;
  bool knownPeerDiscoKey(const key::DiscoPublic& dk) const HOLLIN_EXCLUDES(nodesMu);
  endpoint* endpointForNodeKey(const key::NodePublic& nk) const;
  endpoint* endpointForNodeID(vellcfg::NodeID id) const;
  endpoint* endpointForEpAddr(const epAddr& a) const {
    const peerRef* r = byEpAddr.get(a);
    return r == nullptr ? nullptr : r->ep;
  }
  template <class F>
  void forEachEndpoint(F&& f) const {
    byNodeKey.forEach([&f](const key::NodePublic&, const ownedPeer& o) { f(o.ep); });
  }
  // As knownPeerDiscoKey, for a caller holding the magic socket's mu (see below).
  bool knownPeerDiscoKeyMuHeld(const key::DiscoPublic& dk) const HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
    return nodesOfDisco.contains(dk);
  }
  // Stops at the first false from f. The caller holds the magic socket's mu, which every change
  // of the disco index holds too, so the walk takes no lock of its own.
  template <class F>
  void forEachEndpointWithDiscoKey(const key::DiscoPublic& dk, F&& f) const
      HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
    const discoPeers* d = nodesOfDisco.get(dk);
    if (d == nullptr || !f(d->one.ep)) return;
    for (const peerRef& r : d->more) {
      if (!f(r.ep)) return;
    }
  }
  void upsertEndpoint(const std::shared_ptr<endpoint>& ep, bool cvmpKey,
                      const key::DiscoPublic& oldDiscoKey) HOLLIN_EXCLUDES(nodesMu);
  void setNodeKeyForEpAddr(const epAddr& a, const key::NodePublic& nk);
  void deleteEndpoint(endpoint* ep) HOLLIN_EXCLUDES(nodesMu);
  void cleanFromNodesOfDisco(const key::DiscoPublic& dk, const key::NodePublic& nk)
      HOLLIN_EXCLUDES(nodesMu);

  flatIndex<key::NodePublic, ownedPeer, nodeKeyHash> byNodeKey;
  flatIndex<epAddr, peerRef, epAddrHash> byEpAddr;
  std::unordered_map<vellcfg::NodeID, peerInfo*, nodeIDHash> byNodeID;
  std::unordered_map<key::NodePublic, epAddr, nodeKeyHash> relayEpAddrByNodeKey;
  // After the magic socket's mu, before any endpoint's mu.
  mutable RWMutex nodesMu;
  flatIndex<key::DiscoPublic, discoPeers, discoHash> nodesOfDisco HOLLIN_GUARDED_BY(nodesMu);
  std::function<void(std::string)> devPanic;

 private:
  void unlistLocked(const key::DiscoPublic& dk, peerInfo* pi) HOLLIN_REQUIRES(nodesMu);
};

// The size of every endpoint's change log for n peers, within the byte budget (0: the default).
int debugRingBufferSize(size_t n, int64_t budget);
int debugRingBufferSize(size_t n);

// ---- UDP socket holders ----

// The placeholder socket: reads wait until it is closed, writes vanish.
class blockForeverConn final : public nettype::PacketConn {
 public:
  Error Close() override;
  net::AddrPtr LocalAddr() const override;
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> buf) override;
  Error SetDeadline(Time) override;
  Error SetReadDeadline(Time) override;
  Error SetWriteDeadline(Time) override;
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort) override {
    return b.size();
  }

 private:
  Mutex mu_;
  CondVar cond_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
};
nettype::PacketConnPtr newBlockForeverConn();

// One received datagram in a slab.
struct ReceivedMessage {
  size_t offset = 0;
  size_t size = 0;
  netip::AddrPort src;
};

// A stable socket holder whose socket is closed and replaced on rebinds.
class RebindingUDPConn {
 public:
  Result<size_t> ReadBatch(std::span<uint8_t> slab, std::span<ReceivedMessage> msgs);
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> b);
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort to);
  Error WriteWireGuardBatchTo(std::span<const std::span<uint8_t>> buffs, const epAddr& to,
                              size_t offset);
  uint16_t Port();
  netip::AddrPort LocalAddr();
  Error Close();
  nettype::PacketConnPtr currentConn();

  Mutex mu;
  void setConnLocked(nettype::PacketConnPtr p, std::string_view network,
                     controlknobs::Knobs* knobs) HOLLIN_REQUIRES(mu);
  Error closeLocked() HOLLIN_REQUIRES(mu);
  netip::AddrPort localAddrLocked() HOLLIN_REQUIRES(mu);
  bool hasConnLocked() HOLLIN_REQUIRES(mu) { return pconn_ != nullptr; }

 private:
  AtomicCell<nettype::PacketConnPtr> pconnAtomic_;
  nettype::PacketConnPtr pconn_ HOLLIN_GUARDED_BY(mu);
  uint16_t port_ HOLLIN_GUARDED_BY(mu) = 0;
};

// The batching upgrade of a system socket; returns p unchanged until that connection exists.
nettype::PacketConnPtr TryUpgradeToConn(nettype::PacketConnPtr p, std::string_view network,
                                        std::string_view overflowMetric,
                                        controlknobs::Knobs* knobs);

enum class currentPortFate { keep = 0, drop = 1 };

// The candidate ports of a bind, in order, neighbours merged, always ending with 0.
std::vector<uint16_t> bindCandidatePorts(uint16_t preferred, bool haveCurrent, uint16_t current,
                                         currentPortFate fate);

// ---- the magic socket ----

struct Options {
  eventbus::Bus EventBus;
  Logf logf;
  uint16_t ListenPort = 0;
  std::function<void(const std::vector<vellcfg::Endpoint>&)> OnEndpoints;
  std::function<void()> OnRelayActive;
  std::function<Duration()> IdleTime;
  // Opens the UDP sockets instead of the system's listener (tests).
  std::shared_ptr<nettype::PacketListener> TestPacketListener;
  netmon::Monitor* NetMon = nullptr;
  health::Tracker Health;
  std::shared_ptr<const void> RootCAs;
  std::string RelayAppName;
  usermetric::Registry* UserMetrics = nullptr;
  controlknobs::Knobs* Knobs = nullptr;
  bool NoPortMapper = false;
  key::DiscoPrivate FixedDiscoKey;
  std::function<bool(int, const key::NodePublic&, std::span<const uint8_t>)> OnRelayReceive;
  // Every timer, wall time and monotonic time; DefaultClock() when null.
  hollin::Clock* Clock = nullptr;
  // Makes the network-conditions client; a client that reports nothing when absent.
  NetCheckerFactory NetChecker;
  // Makes the relay-region clients; DefaultRelayClient() when absent.
  RelayClientFactory RelayClient;

  std::function<void(const std::vector<vellcfg::Endpoint>&)> endpointsFunc() const;
  std::function<void()> derpActiveFunc() const;
};

// The node's disco key pair.
struct discoKeyPair {
  key::DiscoPrivate priv;
  key::DiscoPublic pub;
  std::string shortString;
};

struct debugFlags {
  bool heartbeatDisabled = false;
  bool probeUDPLifetimeOn = false;
  friend bool operator==(const debugFlags&, const debugFlags&) = default;
};

// A peer that may serve as a peer relay.
struct candidatePeerRelay {
  key::NodePublic nodeKey;
  key::DiscoPublic discoKey;
  uint16_t derpHomeRegionID = 0;
  friend bool operator==(const candidatePeerRelay&, const candidatePeerRelay&) = default;
};

// Whether the filter grants src the capability toward dst: decided by the first pair of
// single addresses of one family.
bool nodeHasCap(const filter::Filter* f, const vellcfg::NodeView& src,
                const vellcfg::NodeView& dst, std::string_view cap);

// Per-peer disco session state (filled by the disco handling).
struct discoInfo {
  key::DiscoPublic discoKey;
  std::string discoShort;
  // Fixed for the record's life: a rotation of the node's own key discards the records.
  key::DiscoShared sharedKey;
  epAddr lastPingFrom;
  mono::Time lastPingTime;
};

// The endpoint handed to the device for a datagram whose source no peer owns yet (or, for a
// peer relay, one the device must confirm): the device tells it whom the datagram came from.
class lazyEndpoint final : public conn::Endpoint,
                           public conn::PeerAwareEndpoint,
                           public conn::InitiationAwareEndpoint {
 public:
  lazyEndpoint(Conn* c, std::shared_ptr<endpoint> maybeEP, epAddr src)
      : c_(c), maybeEP_(std::move(maybeEP)), src_(src) {}
  void ClearSrc() override {}
  netip::Addr DstIP() const override { return src_.ap.Addr(); }
  std::string DstToBytes() const override;
  std::string DstToString() const override { return src_.String(); }
  netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
  conn::PeerAwareEndpoint* AsPeerAware() override { return this; }
  conn::InitiationAwareEndpoint* AsInitiationAware() override { return this; }
  void FromPeer(std::span<const uint8_t, 32> peerPublicKey) override;
  void InitiationMessagePublicKey(std::span<const uint8_t, 32> peerPublicKey) override;

  const epAddr& src() const { return src_; }
  const std::shared_ptr<endpoint>& maybeEP() const { return maybeEP_; }

 private:
  Conn* const c_;
  const std::shared_ptr<endpoint> maybeEP_;
  const epAddr src_;
};

// One received relay packet on its way from a region's reader to the relay receive function, in
// a pooled copy of its own, so the reader reads on without waiting for the receive task. An empty
// result (no buffer) wakes the receive function.
struct derpReadResult {
  int regionID = 0;
  int n = 0;
  key::NodePublic src;
  pooledBuf b;
};

// The transport binding the WireGuard device holds: it lives inside its magic socket, and the
// handle Conn::Bind gives shares the socket's ownership. Closed until the device opens it.
class connBind final : public conn::Bind {
 public:
  explicit connBind(Conn* c) : conn_(c) {}
  Conn* conn() const { return conn_; }
  bool isClosed() {
    MutexLock l(mu_);
    return closed_;
  }

  int BatchSize() override { return 128; }
  Error Close() override;
  Result<conn::OpenResult> Open(uint16_t port) override;
  Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override;
  Error Send(std::span<const std::span<uint8_t>> bufs, const std::shared_ptr<conn::Endpoint>& ep,
             int offset) override;
  Error SetMark(uint32_t) override { return {}; }

  // The relay receive function: waits for one packet, then takes what else is already queued,
  // as far as the records and the slab go.
  conn::ReceiveResult receiveDERP(std::span<uint8_t> slab, std::span<conn::ReceivedPacket> packets);
  // A relay reader hands its packet to the device on its own thread when no relay packet is
  // queued or in the receive function's hands, sparing the receive task's wake-up; false when it
  // did not (closed, no receive task, something ahead), and the caller queues the packet.
  bool deliverDERPDirect(size_t size, const conn::ReceiveFunc::Fill& fill);

 private:
  Conn* const conn_;
  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = true;
  // Queued results the relay receive function has taken: they count as pending until its next
  // call, when the device is done with them. Only the receive function touches it.
  int64_t derpTaken_ = 0;
  // A packet taken that did not fit behind the others: the next call starts with it. Only the
  // relay receive function (one caller at a time) touches it.
  std::optional<derpReadResult> derpCarry_;
};

// One queued relay write; b is a pooled private copy.
struct derpWriteRequest {
  netip::AddrPort addr;
  key::NodePublic pubKey;
  pooledBuf b;
  bool isDisco = false;
};

// A sender's write on its own thread while the region's writer is idle and nothing is queued
// (the count of queued requests, or in the writer's hands, is the slot's): the writer's wake-up
// goes. The function declines when the stream could make it wait.
using derpDirectWrite =
    HandOver<std::function<bool(const key::NodePublic&, std::span<const uint8_t>, Error*)>>;

// A region's write queue and its writer's direct write slot.
struct derpWriteQueue : Chan<derpWriteRequest> {
  derpWriteQueue() = default;
  explicit derpWriteQueue(size_t n) : Chan<derpWriteRequest>(n) {}
  std::shared_ptr<derpDirectWrite> direct = std::make_shared<derpDirectWrite>();
};


// One open relay-region connection, for one generation.
struct activeDerp {
  std::shared_ptr<RelayClient> c;
  CancelFunc cancel;
  derpWriteQueue writeCh;
  std::shared_ptr<Time> lastWrite;
  Time createTime;
  // When a pong last set lastWrite: pongs refresh it at most once a second, sparing the clock.
  mono::Time pongWrite;
};

// Where a peer was heard: valid while that region's connection still holds that very client.
struct derpRoute {
  int regionID = 0;
  std::shared_ptr<RelayClient> dc;
};

class Conn : public std::enable_shared_from_this<Conn> {
  friend class connBind;

 public:
  static Result<std::shared_ptr<Conn>> NewConn(Options opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Close();
  Error SetPrivateKey(const key::NodePrivate& k);
  void SetNetworkUp(bool up);
  void SetDebugLoggingEnabled(bool on) { debugLogging_.store(on); }
  void SetSilentDisco(bool on);
  void SetProbeUDPLifetime(bool on);
  void InstallCaptureHook(CaptureCallback cb);
  // Installs (or, with an empty function, removes) the flow logger's counter of underlay traffic.
  void SetConnectionCounter(ConnectionCounter c);
  // Installs (or removes) what is told when a relay connection's send queue backs up (true) and
  // when none is backed up any more (false): the node's stack holds its TCP output back meanwhile
  // rather than have the queues drop what they cannot take. Once it returns, an empty function
  // is never called again.
  void SetRelayBusyFunc(std::function<void(bool busy)> f);
  // Reports underlay packets exchanged with a peer to that counter, when one is set (the send and
  // receive paths).
  void countConn(netip::Addr node, netip::AddrPort underlay, uint64_t packets, uint64_t bytes,
                 bool recv) const;
  // The binding, as a handle that keeps this socket alive.
  std::shared_ptr<connBind> Bind() { return std::shared_ptr<connBind>(shared_from_this(), &bind_); }

  void Rebind();
  void SetPreferredPort(uint16_t port);
  uint16_t LocalPort() { return pconn4.Port(); }
  void maybeRebindOnError(const Error& err);
  static std::pair<bool, std::string> shouldRebind(const Error& err);

  void setNetworkMapInternal(const vellcfg::NodeView& self,
                             const std::vector<vellcfg::NodeView>& peers, bool cached);
  void UpsertPeer(const vellcfg::NodeView& n);
  void RemovePeer(vellcfg::NodeID id);
  void UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts);
  void SetFilter(std::shared_ptr<const filter::Filter> f);

  // The disco public key and its short text.
  key::DiscoPublic DiscoPublicKey() const { return discoAtomic_.Load()->pub; }
  key::NodePublic PublicKey() const { return *publicKeyAtomic_.Load(); }
  bool networkUp() const { return networkUp_.load(); }
  bool closing() const { return closing_.load(); }
  Clock* clock() const { return clock_; }
  mono::Time monoNow() const;
  const std::shared_ptr<struct metrics>& metricsRecord() const { return metrics_; }
  eventbus::Client busClient() const { return eventClient_; }

  // ---- internal: the package's own operations and what its tests reach ----

  // Lock order: mu, then the peer map's nodesMu, then an endpoint's mu. Code holding an
  // endpoint's lock never takes mu; work that needs it starts a task.
  Mutex mu HOLLIN_ACQUIRED_BEFORE(peers.nodesMu);
  RebindingUDPConn pconn4, pconn6;
  peerMap peers HOLLIN_GUARDED_BY(mu);
  std::unordered_map<key::DiscoPublic, std::unique_ptr<discoInfo>, discoHash> discoInfos
      HOLLIN_GUARDED_BY(mu);
  std::unordered_map<vellcfg::NodeID, vellcfg::NodeView, nodeIDHash> peersByID
      HOLLIN_GUARDED_BY(mu);
  // The peers of the last full map in its order, while peersByID holds exactly them.
  std::vector<vellcfg::NodeView> lastPeerList_ HOLLIN_GUARDED_BY(mu);
  std::unordered_map<key::NodePublic, struct derpRoute, nodeKeyHash> derpRoute HOLLIN_GUARDED_BY(mu);
  std::unordered_map<key::NodePublic, int, nodeKeyHash> peerLastDerp HOLLIN_GUARDED_BY(mu);
  int myDerp HOLLIN_GUARDED_BY(mu) = 0;
  bool everHadKey HOLLIN_GUARDED_BY(mu) = false;
  bool closed HOLLIN_GUARDED_BY(mu) = false;
  debugFlags lastFlags HOLLIN_GUARDED_BY(mu);

  Error bindSocket(RebindingUDPConn& ruc, std::string_view network, currentPortFate fate);
  Error rebind(currentPortFate fate);
  void resetEndpointStates();
  Result<nettype::PacketConnPtr> listenPacket(std::string_view network, uint16_t port);
  void trySetUDPSocketOptions(nettype::PacketConn& pc);
  std::pair<bool, bool> updateNodes(const vellcfg::NodeView& self,
                                    const std::vector<vellcfg::NodeView>& peers);
  void upsertPeerLocked(const vellcfg::NodeView& n, debugFlags flags, int ringCap)
      HOLLIN_REQUIRES(mu);
  debugFlags debugFlagsLocked() const HOLLIN_REQUIRES(mu);
  std::optional<candidatePeerRelay> relayCandidateLocked(const vellcfg::NodeView& n) const
      HOLLIN_REQUIRES(mu);
  void devPanicf(std::string msg) const;
  void dlogf(std::string line) const;
  bool usingCachedNetmap() const { return usingCachedNetmap_.load(); }
  mono::Time initializedAt() const { return mono::Time(initializedAtNs_.load()); }
  const Logf& logf() const { return logf_; }

  // Sends on a peer's path: UDP, or a relay region's write queue.
  std::pair<bool, Error> sendUDPBatch(const epAddr& addr, std::span<const std::span<uint8_t>> b,
                                      size_t offset);
  std::pair<bool, Error> sendAddr(const netip::AddrPort& addr, const key::NodePublic& pub,
                                  std::span<const uint8_t> b, bool isDisco, bool isGeneve);

  // Whether the peer relay manager has candidate servers.
  bool hasPeerRelayServers() const;
  // The peer relay manager; made with the socket, closed by Close.
  relayManager& relayMgr() { return *relayManager_; }
  // Posts the candidate relay servers the filter allows among self and peers.
  void updateRelayServersSet(const filter::Filter* f, const vellcfg::NodeView& self,
                             const std::vector<vellcfg::NodeView>& peers);
  std::pair<bool, Error> sendDiscoAllocateUDPRelayEndpointRequest(
      const epAddr& dst, const key::NodePublic& dstKey, const key::DiscoPublic& dstDisco,
      const disco::AllocateUDPRelayEndpointRequest& req, discoLogLevel level);
  void onUDPRelayAllocResp(const UDPRelayAllocResp& resp);
  // The node addresses of the current candidate relay servers.
  std::vector<netip::Addr> PeerRelays();
  // Set while the self node has the "only-tcp-443" attribute: no UDP, no port mapping.
  void SetOnlyTCP443(bool v) { onlyTCP443_.store(v); }

  // ---- the binding's paths (bind.cc) ----
  Error Send(std::span<const std::span<uint8_t>> bufs, const std::shared_ptr<conn::Endpoint>& ep,
             size_t offset);
  Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s);
  struct epAddrEndpointCache {
    epAddr addr;
    int64_t gen = 0;
    std::shared_ptr<endpoint> de;
  };
  conn::ReceiveFunc receiveIPFunc(bool v6);
  // (Geneve-encapsulated, deliver) for one UDP datagram.
  std::pair<bool, bool> receiveIP(std::span<const uint8_t> b, netip::AddrPort src,
                                  epAddrEndpointCache& cache, conn::ReceivedPacket& rp);
  std::pair<bool, Error> sendUDP(const netip::AddrPort& to, std::span<const uint8_t> b,
                                 bool isDisco, bool isGeneve);
  std::pair<bool, Error> sendUDPStd(const netip::AddrPort& to, std::span<const uint8_t> b);
  bool networkDown() const;
  // Handles one disco packet from any receive path (the disco work fills it in).
  void handleDiscoMessage(std::span<const uint8_t> msg, const epAddr& src,
                          bool shouldBeRelayHandshakeMsg, const key::NodePublic& derpNodeSrc,
                          std::string_view via);

  // ---- relay connections and their upkeep (relay.cc) ----
  std::optional<derpWriteQueue> derpWriteChanForRegion(int region,
                                                              const key::NodePublic& peer);
  // The queue itself, valid while mu is held; null when there is none.
  // pongAt: a pong's receive time, when a pong asks.
  const derpWriteQueue* derpWriteChanForRegionLocked(int region,
                                                            const key::NodePublic& peer,
                                                            const mono::Time* pongAt = nullptr)
      HOLLIN_REQUIRES(mu);
  std::pair<bool, Error> sendDerp(const netip::AddrPort& addr, const key::NodePublic& pub,
                                  std::span<const uint8_t> b, bool isDisco);
  // The relay branch of the send path once the queue is found (none: the region has none).
  std::pair<bool, Error> queueDerpWrite(const std::optional<derpWriteQueue>& ch,
                                        const netip::AddrPort& addr, const key::NodePublic& pub,
                                        pooledBuf b, bool isDisco);
  // Hands packets of one relay read to the device in as few direct deliveries as its slabs
  // allow, else (and after the first one queued) to the relay receive function's queue, in
  // order; false when ctx ended while it waited for room.
  bool deliverDerpBatch(const Context& ctx, int region, std::span<const derp::ReceivedPacket> pkts);
  void runDerpReader(Context ctx, int region, std::shared_ptr<RelayClient> dc,
                     std::shared_ptr<syncs::WaitGroupChan> wg, Signal startGate);
  void accountDerpWrite(bool isDisco, size_t size, const Error& err);
  void runDerpWriter(Context ctx, std::shared_ptr<RelayClient> dc, derpWriteQueue ch,
                     std::shared_ptr<syncs::WaitGroupChan> wg, Signal startGate);
  std::pair<int, std::shared_ptr<endpoint>> processDERPReadResult(const derpReadResult& dm,
                                                                  std::span<uint8_t> b);
  std::pair<int, std::shared_ptr<endpoint>> processDERPPacket(int regionID,
                                                              const key::NodePublic& from,
                                                              std::span<const uint8_t> data,
                                                              std::span<uint8_t> b);
  void addDerpPeerRoute(const key::NodePublic& peer, int region,
                        const std::shared_ptr<RelayClient>& dc);
  void removeDerpPeerRoute(const key::NodePublic& peer, int region,
                           const std::shared_ptr<RelayClient>& dc);
  void setPeerLastDerpLocked(const key::NodePublic& peer, int region, int homeRegion)
      HOLLIN_REQUIRES(mu);
  int DERPs();
  void SetDERPMap(std::shared_ptr<const vellcfg::DERPMap> dm, bool reprobe);
  void cleanStaleDerp();
  void scheduleCleanStaleDerpLocked() HOLLIN_REQUIRES(mu);
  void closeDerpLocked(int region, std::string_view why) HOLLIN_REQUIRES(mu);
  void closeOrReconnectDERPLocked(int region, std::string_view why) HOLLIN_REQUIRES(mu);
  void closeAllDerpLocked(std::string_view why) HOLLIN_REQUIRES(mu);
  void maybeCloseDERPsOnRebind(const std::vector<netip::Prefix>& okayLocalIPs);
  Error DebugBreakDERPConns();
  void logActiveDerpLocked() HOLLIN_REQUIRES(mu);
  void goDerpConnect(int region) HOLLIN_REQUIRES(mu);
  static Duration simpleDur(Duration d);

  std::shared_ptr<const vellcfg::DERPMap> derpMap HOLLIN_GUARDED_BY(mu);
  AtomicCell<vellcfg::DERPMap> derpMapAtomic;
  std::optional<std::map<int, activeDerp>> activeDerps HOLLIN_GUARDED_BY(mu);
  std::map<int, std::shared_ptr<syncs::WaitGroupChan>> prevDerp HOLLIN_GUARDED_BY(mu);
  Signal derpStarted;
  // Bounded: a reader waits for room, so a slow receive task holds the relay's stream back
  // instead of dropping packets.
  Chan<derpReadResult> derpRecvCh{kDerpRecvQueueLen};
  // The device's hand-over for relay packets. Those queued for the receive function or in its
  // hands count as pending there: a direct delivery waits for none, so it cannot pass one.
  HandOver<conn::ReceiveFunc::Direct> derpDirect_;
  std::optional<Timer> derpCleanupTimer HOLLIN_GUARDED_BY(mu);
  bool derpCleanupTimerArmed HOLLIN_GUARDED_BY(mu) = false;

  // ---- home region and own endpoints (home.cc) ----
  int maybeSetNearestDERP(const NetReport& report, bool forced);
  bool setNearestDERP(int region);
  int pickDERPFallback() HOLLIN_REQUIRES(mu);
  int fallbackDERPRegionForPeer(const key::NodePublic& peer);
  void SetHomeless(bool v);
  // Moves the home to another region of the map and tells the backend, without a report.
  Error DebugPickNewDERP();
  void DebugForcePreferDERP(int region);
  void ReSTUN(std::string why);
  void updateEndpoints(std::string why);
  Result<std::vector<vellcfg::Endpoint>> determineEndpoints(const Context& ctx);
  Result<std::shared_ptr<const NetReport>> updateNetInfo(const Context& ctx);
  bool setEndpoints(const std::vector<vellcfg::Endpoint>& eps);
  void SetStaticEndpoints(std::vector<netip::AddrPort> eps);
  bool shouldDoPeriodicReSTUNLocked() HOLLIN_REQUIRES(mu);
  void stopPeriodicReSTUNTimerLocked() HOLLIN_REQUIRES(mu);
  void SetNetInfoCallback(std::function<void(const vellcfg::NetInfo&)> fn);
  // Forgets the last NetInfo handed out, so that the next one goes out even when unchanged (a
  // new control client has not heard it).
  void ResetNetInfoLast();
  void callNetInfoCallback(const vellcfg::NetInfo& ni);
  void callNetInfoCallbackLocked(const vellcfg::NetInfo& ni) HOLLIN_REQUIRES(mu);
  // Tells the backend at once that a mapping is held, without waiting for the next report.
  void setNetInfoHavePortMap() HOLLIN_EXCLUDES(mu);
  std::shared_ptr<const NetReport> lastNetCheckReport() const { return lastReport_.Load(); }
  bool endpointsUpdateActive() HOLLIN_EXCLUDES(mu) {
    MutexLock l(mu);
    return endpointsUpdateActive_;
  }

  bool homeless HOLLIN_GUARDED_BY(mu) = false;
  // Fixed per socket: repeated fallbacks over one region list pick the same region.
  const uint64_t fallbackSeed;
  std::string wantEndpointsUpdate HOLLIN_GUARDED_BY(mu);
  std::optional<Timer> periodicReSTUNTimer HOLLIN_GUARDED_BY(mu);
  std::vector<vellcfg::Endpoint> lastEndpoints HOLLIN_GUARDED_BY(mu);
  std::vector<netip::AddrPort> staticEndpoints HOLLIN_GUARDED_BY(mu);
  endpointTracker epTracker;
  // The cloud instance's public addresses; set at construction, replaced only by tests before the
  // first refresh.
  std::shared_ptr<const cloudinfo::CloudInfo> cloudInfo;
  std::optional<vellcfg::NetInfo> netInfoLast HOLLIN_GUARDED_BY(mu);
  std::function<void(const vellcfg::NetInfo&)> netInfoFunc HOLLIN_GUARDED_BY(mu);
  // NetInfo goes out on tasks of its own; one that finds a later NetInfo already delivered drops
  // its own, so the receiver never ends on a stale one.
  uint64_t netInfoSeq HOLLIN_GUARDED_BY(mu) = 0;
  Mutex netInfoDeliverMu;
  uint64_t netInfoDelivered HOLLIN_GUARDED_BY(netInfoDeliverMu) = 0;

  // A fresh traffic-counter record, summed by the aggregate client metrics and bound as the
  // path-labelled user metrics of reg (when given).
  static std::shared_ptr<struct metrics> registerMetrics(usermetric::Registry* reg);
  // Takes this socket's variables out of the aggregates; what they counted stays in the totals.
  void deregisterMetrics();
  // Takes one record out of the aggregates, keeping what it counted.
  static void unregisterMetricsRecord(struct metrics& m);
  // ---- the raw disco listener (rawdisco.cc) ----
  // Opens, tests and starts the listener of family "ip4" or "ip6".
  Error listenRawDisco(std::string_view family);
  // Set at construction; closed by the binding's Close, which ends their tasks.
  std::shared_ptr<rawDiscoSocket> closeDisco4, closeDisco6;
  void closeRawDisco();
  void receiveDisco(const std::shared_ptr<rawDiscoSocket>& s, bool v6);
  void receiveDiscoLoop(rawDiscoSocket& s, bool v6, const std::string& prefix,
                        RebindingUDPConn& holder, clientmetric::Metric* recv,
                        std::vector<uint8_t>& buf);
  // Logged only with CV_DEBUG_RAW_DISCO or verbose disco logging.
  void discoLogf(const std::string& line);

  // ---- path-MTU discovery (pmtud.cc) ----
  bool ShouldPMTUD();
  // Applies ShouldPMTUD to both sockets.
  void UpdatePMTUD();
  // afterBind: the sockets are fresh from a bind, so an unchanged "on" is applied again.
  void updatePMTUD(bool afterBind);
  Error setDontFragment(std::string_view network, bool on);
  std::pair<bool, Error> getDontFragment(std::string_view network);
  // Runs fn on the raw descriptor of the family's current socket.
  Error connControl(std::string_view network, const std::function<void(int fd)>& fn);

  // ---- disco messages ----
  std::pair<bool, Error> sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                          const key::DiscoPublic& dstDisco,
                                          const disco::Message& m, discoLogLevel level);
  void handlePingLocked(const disco::Ping& m, const epAddr& src, discoInfo* di,
                        const key::NodePublic& derpNodeSrc) HOLLIN_REQUIRES(mu);
  std::optional<key::NodePublic> unambiguousNodeKeyOfPingLocked(
      const disco::Ping& m, const key::DiscoPublic& dk, const key::NodePublic& derpNodeSrc)
      HOLLIN_REQUIRES(mu);
  discoInfo* discoInfoForKnownPeerLocked(const key::DiscoPublic& k) HOLLIN_REQUIRES(mu);
  void enqueueCallMeMaybe(const netip::AddrPort& derpAddr, const std::shared_ptr<endpoint>& ep);
  // A pong waiting for the socket's pong task: to dst, with the ping's TxID and dst's address as
  // Src. A relay pong names its region's write queue, found under mu when the ping came, so the
  // pong task never takes mu for it.
  struct pendingPong {
    epAddr dst;
    key::NodePublic dstKey;
    key::DiscoPublic dstDisco;
    key::DiscoShared shared;
    disco::TxID tx{};
    const void* derpQueue = nullptr;  // identity of the queue; null: the region has none
  };
  // sendDiscoMessage after its lookup: seals with shared and sends. derpCh, when given, is the
  // relay destination's write queue already found.
  std::pair<bool, Error> sendDiscoSealed(const epAddr& dst, const key::NodePublic& dstKey,
                                         const key::DiscoPublic& dstDisco,
                                         const key::DiscoShared& shared, const disco::Message& m,
                                         discoLogLevel level,
                                         const std::optional<derpWriteQueue>* derpCh = nullptr);
  // Pongs go out on one task that drains a bounded queue, so a burst of pings costs no task each,
  // and that lingers briefly when the queue is empty, so a steady stream does not restart it.
  void queuePongLocked(const epAddr& dst, const key::NodePublic& dstKey, const discoInfo& di,
                       const disco::TxID& tx, const derpWriteQueue* q)
      HOLLIN_REQUIRES(mu);
  void drainPongs();
  // Spins for at most pongLinger for another pong; false when none came or the socket closes.
  bool lingerForPong();
  // Drops every pong in the ring; only the consumer's side may.
  void dropQueuedPongs();
  // Asks for the next pong slot's cache lines ahead of the parse that may fill it.
  void prefetchPongSlotLocked() HOLLIN_REQUIRES(mu);
  static constexpr std::chrono::microseconds pongPollGap{2};
  static constexpr size_t maxQueuedPongs = 256;
  static constexpr std::chrono::microseconds pongLinger{50};
  // Hands a relay-related disco message to the peer relay manager; counted for tests.
  void relayManagerRx(const disco::Message& m, const key::NodePublic& nk,
                      const key::DiscoPublic& dk, const epAddr& src);
  std::atomic<int> relayManagerRxCount{0};
  // Whether a pong task is running; for tests.
  bool pongTaskRunning() {
    MutexLock l(mu);
    return pongDraining_;
  }
  // Runs the call-me-maybe sends waiting for fresh endpoints (the own-endpoint update calls it).
  void runEndpointRefreshedLocked() HOLLIN_REQUIRES(mu);
  // When lastEndpoints was recorded.
  mono::Time lastEndpointsTime HOLLIN_GUARDED_BY(mu);
  std::unordered_map<endpoint*, std::function<void()>> onEndpointRefreshed HOLLIN_GUARDED_BY(mu);
  std::atomic<bool> peerMTUEnabled{false};
  bool noV4() const { return noV4_.load(); }
  bool noV6() const { return noV6_.load(); }
  key::DiscoPublic discoPublicLocked() const { return discoAtomic_.Load()->pub; }
  std::string discoShortString() const { return discoAtomic_.Load()->shortString; }
  // The shared key of the current disco key with k.
  auto discoSharedWith(const key::DiscoPublic& k) const { return discoAtomic_.Load()->priv.Shared(k); }
  bool debugLogging() const { return debugLogging_.load(); }
  Pinger* getPinger();
  const Context& context() const { return connCtx_; }
  // Tests replace the ICMP pinger before the first WireGuard-only ping.
  PingerFactory pingerFactory;

  // ---- disco keys and the in-tunnel key advertisement ----
  void RotateDiscoKey();
  // sessionKey is the node key of the WireGuard session that delivered the advertisement.
  void HandleDiscoKeyAdvertisement(const vellcfg::NodeView& n,
                                   const packet::CVMPDiscoKeyAdvertisement& adv,
                                   const key::NodePublic& sessionKey);
  // The advertisement to send first on a new session with peer; empty for none.
  Bytes PriorityMessageForPeer(const key::NodePublic& peer);

  // ---- status, user pings, debug page ----
  void UpdateStatus(ipnstate::StatusBuilder& sb);
  void Ping(const vellcfg::NodeView& peer, ipnstate::PingResult res, int size, PingCallback cb);
  // The peer endpoint's change log, oldest first: "corvaned stopped" without a node key, "unknown
  // peer" for a node that is not one.
  Result<std::vector<EndpointChange>> GetEndpointChanges(const vellcfg::NodeView& peer);
  // The caller holds mu (a pong's endpoint, where the analysis cannot see it).
  void populateCLIPingResponseLocked(ipnstate::PingResult& res, Duration latency,
                                     const epAddr& ep) HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  std::string LastRecvActivityOfNodeKey(const key::NodePublic& nk);
  void ProbeLocks() { MutexLock l(mu); }
  void ServeHTTPDebug(http::ResponseWriter& w, const http::Request& r);
  // One relay connection as the debug page lists it.
  struct debugDerpConn {
    int region = 0;
    mono::Time created;
    mono::Time lastWrite;
  };
  std::vector<debugDerpConn> debugDerpConnsLocked() HOLLIN_REQUIRES(mu);
  std::atomic<int> reSTUNCalls{0};
  // The most recent reasons (at most kReasonsKept each, oldest first): a long-lived socket must
  // not keep every one.
  static constexpr size_t kReasonsKept = 256;
  static void keepReason(std::vector<std::string>& reasons, std::string_view why) {
    if (reasons.size() >= kReasonsKept) reasons.erase(reasons.begin());
    reasons.emplace_back(why);
  }
  std::vector<std::string> reSTUNReasons HOLLIN_GUARDED_BY(mu);
  std::vector<std::string> derpCloseReasons HOLLIN_GUARDED_BY(mu);

  // Starts a task the socket owns; refused (false) once Close has begun waiting.
  bool goTask(std::string name, std::function<void()> fn);
  // Runs fn unless the socket is done; used by timer callbacks.
  struct taskTracker;
  const std::shared_ptr<taskTracker>& tracker() const { return tracker_; }

 private:
  explicit Conn(Logf logf, Clock* clock);
  void onPortMapChanged();
  void releaseAfterFailure();

  Logf logf_;
  Clock* clock_;
  eventbus::Bus eventBus_;
  eventbus::Client eventClient_;
  eventbus::Publisher<UDPRelayAllocReq> allocRelayEndpointPub_;
  eventbus::Publisher<router::PortUpdate> portUpdatePub_;
  eventbus::Publisher<HomeDERPChanged> homeDERPChangedPub_;
  eventbus::SubscriberFunc<portmappertype::Mapping> mappingSub_;
  eventbus::SubscriberFunc<UDPRelayAllocResp> allocRespSub_;
  std::function<void(const std::vector<vellcfg::Endpoint>&)> epFunc_;
  std::function<void()> derpActiveFunc_;
  std::function<Duration()> idleFunc_;
  std::shared_ptr<nettype::PacketListener> testOnlyPacketListener_;
  std::function<bool(int, const key::NodePublic&, std::span<const uint8_t>)> onDERPRecv_;
  netmon::Monitor* netMon_ = nullptr;
  health::Tracker health_;
  std::shared_ptr<const void> extraRootCAs_;
  controlknobs::Knobs* controlKnobs_ = nullptr;
  std::string derpAppName_;
  Context connCtx_;
  CancelFunc connCtxCancel_;
  CondVar muCond_;
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> port_{0};
  std::atomic<int64_t> lastErrRebindNs_{0};
  bool appliedDisableUDPGRO_ HOLLIN_GUARDED_BY(mu) = false;
  bool appliedDisableUDPGSO_ HOLLIN_GUARDED_BY(mu) = false;
  std::atomic<bool> onlyTCP443_{false};
  std::unique_ptr<NetChecker> netChecker_;
  std::shared_ptr<portmappertype::Client> portMapper_;
  bool endpointsUpdateActive_ HOLLIN_GUARDED_BY(mu) = false;
  key::NodePrivate privateKey_ HOLLIN_GUARDED_BY(mu);
  std::atomic<bool> havePrivateKey_{false};
  AtomicCell<key::NodePublic> publicKeyAtomic_;
  AtomicCell<discoKeyPair> discoAtomic_;
  vellcfg::NodeView self_ HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<const filter::Filter> filt_ HOLLIN_GUARDED_BY(mu);
  bool relayClientEnabled_ HOLLIN_GUARDED_BY(mu) = false;
  std::atomic<bool> usingCachedNetmap_{false};
  std::atomic<int64_t> initializedAtNs_{0};
  std::atomic<bool> silentDiscoOn_{false};
  std::atomic<bool> probeUDPLifetimeOn_{false};
  std::atomic<bool> networkUp_{true};
  std::atomic<bool> debugLogging_{false};
  AtomicCell<CaptureCallback> captureHook_;
  AtomicCell<ConnectionCounter> connCounter_;
  // Shared with the relay clients, whose writers call it.
  struct relayBusy {
    Mutex mu;
    int busy HOLLIN_GUARDED_BY(mu) = 0;  // connections whose queue is backed up
    std::function<void(bool)> fn HOLLIN_GUARDED_BY(mu);
  };
  std::shared_ptr<relayBusy> relayBusy_ = std::make_shared<relayBusy>();
  std::atomic<bool> haveConnCounter_{false};  // the packet paths look at the cell only when set
  std::shared_ptr<struct metrics> metrics_;
  std::shared_ptr<usermetric::Gauge> homeDERPGauge_;
  std::shared_ptr<taskTracker> tracker_;
  RelayClientFactory relayClientFactory_;
  AtomicCell<NetReport> lastReport_;
  std::atomic<bool> noV4_{false}, noV6_{false}, noV4Send_{false};
  // The pongs waiting for the pong task: a ring with one producer (whoever holds mu, which every
  // ping's handling does) and one consumer (the pong task), so handing a pong over takes no lock.
  // Both sides keep apart from each other's cache lines: on some machines a line that moves
  // between cores costs more than the rest of a ping's handling. The producer claims the next
  // slot's lines early (prefetchPongSlotLocked) and reads head only when the ring looks full;
  // the consumer reads tail once per batch and, when idle, only every pongPollGap.
  struct pongRing {
    static constexpr size_t size = maxQueuedPongs;
    static_assert((size & (size - 1)) == 0, "a power of two");
    struct alignas(64) slot {
      pendingPong p;
      bool handle = false;  // a write-queue handle waits in handles[] with this pong
    };
    std::unique_ptr<slot[]> slots{new slot[size]};
    // A queue's handle travels only when it differs from the one before, beside the slot: the
    // pong task keeps the last one, and a handle copied per pong would bounce its count.
    std::unique_ptr<std::optional<derpWriteQueue>[]> handles{
        new std::optional<derpWriteQueue>[size]};
    alignas(64) std::atomic<uint64_t> tail{0};  // the next position to fill; written under mu
    alignas(64) uint64_t headSeen = 0;  // the producer's last reading of head; under mu
    uint32_t fullSkips = 0;             // pongs to drop before reading head again; under mu
    const void* queueSent = nullptr;    // the queue whose handle last went in; under mu
    alignas(64) std::atomic<uint64_t> head{0};  // the next position to take; the pong task's
    std::optional<derpWriteQueue> queue;  // the pong task's handle, kept across tasks
  };
  pongRing pongs_;
  // A pong task owns the consumer's side. It clears this only under mu, after finding the ring
  // empty, so a producer, which holds mu, either sees it set or starts a new task.
  bool pongDraining_ HOLLIN_GUARDED_BY(mu) = false;
  Mutex pingerMu_;
  std::unique_ptr<Pinger> pinger_ HOLLIN_GUARDED_BY(pingerMu_);
  bool pingerMade_ HOLLIN_GUARDED_BY(pingerMu_) = false;
  connBind bind_{this};
  std::unique_ptr<relayManagerHost> relayHost_;
  std::shared_ptr<relayManager> relayManager_;
};

// The first of self's single-address prefixes of ip's family, or the unset address.
netip::Addr selfIPMatchingFamily(const vellcfg::NodeView& self, const netip::Addr& ip);
// The counter of path-MTU probe pongs of one wire size, made on first use.
clientmetric::Metric* getPeerMTUsProbedMetric(uint32_t mtu);
// The node's name up to its first ".", else its host name; empty for an absent node.
std::string peerDebugName(const vellcfg::NodeView& n);
bool addrPortLess(const netip::AddrPort& a, const netip::AddrPort& b);
bool epAddrLess(const epAddr& a, const epAddr& b);

}  // namespace hollin::magicsock
