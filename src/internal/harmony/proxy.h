// The local HTTP and CONNECT proxy as the bridge starts it, and its host map: CONNECT tunnels and
// once-forwarded plain requests into the vellnet, dialed through the embedded node once it is
// ready. Also the proxy's own name lookups: the node's DNS service asked directly, over sockets
// dialed through the node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/signal.h"
#include "cvnet/embedded.h"
#include "internal/core/hostmap.h"

namespace hollin::harmony {

// Name to address, both exactly as written. Built once per start, then only read.
using HostMap = core::HostMap;

// Entries "name=address" separated by ","; malformed pieces are skipped (core::parseHostMap).
HostMap parseHostMap(std::string_view text);

// Opens the proxy's TCP listener on listenAddr ("proxy listen failed %s: %v" when it cannot) and
// serves it until the listener is closed: each request waits for readyCh (10 s), resolves its
// target through hostMap and the node's DNS, and is dialed through srv. A target that is the node
// itself (its service addresses or its own addresses, any port) fails as a dial, with
// cvdial::ErrNodeTarget(), and gets the 502 reply. The accept loop and the
// connections keep srv, readyCh and hostMap. Logs through the bridge log. The listener returned
// is a Proxy: closing it ends every connection it serves.
Result<net::ListenerPtr> startProxy(std::string_view listenAddr, cvnet::EmbeddedNodePtr srv,
                                    Signal readyCh, std::shared_ptr<const HostMap> hostMap);

// The replies the proxy writes itself; everything else comes from upstream byte for byte.
inline constexpr std::string_view ProxyReplyNotReady = "HTTP/1.1 503 Vellnet Not Ready\r\n\r\n";
inline constexpr std::string_view ProxyReplyBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view ProxyReplyEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// A reply with status line status ("503 Service Unavailable") and reason as its plain-text body,
// for the failures a client can tell apart: a full proxy, a dial that ran out of time.
std::string proxyReplyWithReason(std::string_view status, std::string_view reason);

// A tunnel's copy of one direction, src to dst until src ends (nil then), or the first failure.
// Reads start at 32 KiB and grow to 256 KiB once one fills the buffer: a bulk stream then goes
// into the user-space socket in writes of 256 KiB, each taking the stack's lock once and waking
// its writer once per that much acknowledged, while small exchanges keep the small buffer.
Result<int64_t> tunnelCopy(io::Writer& dst, io::Reader& src);
inline constexpr size_t TunnelCopyFirst = 32 << 10;
inline constexpr size_t TunnelCopyBulk = 256 << 10;

// How long a request waits for the node to become ready before it gets the 503 reply.
inline constexpr Duration ProxyReadyWait = std::chrono::seconds(10);
// The longest request head read; a longer one closes the connection, as a malformed one does.
inline constexpr size_t ProxyMaxHeadBytes = 64 << 10;
// How long a client has to send its whole request head; then its connection is closed.
inline constexpr Duration ProxyHeadTimeout = std::chrono::seconds(30);
// How long a dial through the node may take (the node may be logged out or starting); then the
// client gets a 504 with the reason.
inline constexpr Duration ProxyDialTimeout = std::chrono::seconds(30);
// Connections served at once by default. One more takes the place of the connection that has
// waited longest for its head; when none is waiting for its head, it gets a 503 with the reason.
inline constexpr size_t ProxyMaxConns = 1024;
// The pause after a temporary accept failure (descriptors or memory run out): doubled on each
// failure in a row, up to the maximum.
inline constexpr Duration ProxyAcceptRetryFirst = std::chrono::milliseconds(5);
inline constexpr Duration ProxyAcceptRetryMax = std::chrono::seconds(1);

struct ProxyOptions {
  Logf logf;
  Duration readyWait = ProxyReadyWait;
  // startProxy takes it from the knob QXLINK_PROXY_MAX_CONNS when that is a positive integer.
  size_t maxConns = ProxyMaxConns;
  Duration headTimeout = ProxyHeadTimeout;
  Duration dialTimeout = ProxyDialTimeout;
  // The clock of the readiness wait, the dial limit and the accept retry pause; null:
  // DefaultClock().
  Clock* clock = nullptr;
};

// A listening proxy. It accepts its connections itself and serves each in a task of its own
// holding the node, the ready signal and the host map it was started with, so later starts do not
// touch connections already being served. At most maxConns connections are served at once (see
// ProxyMaxConns for one more). Temporary accept failures (out of descriptors or memory) are retried
// after a pause, so the proxy goes on once connections end.
class Proxy final : public net::Listener {
 public:
  struct State;
  // Made by listenProxy.
  explicit Proxy(std::shared_ptr<State> st) : st_(std::move(st)) {}
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  // Closes the listener (see Close).
  ~Proxy() override;

  // The proxy takes its own connections: always ErrUnsupported().
  Result<net::ConnPtr> Accept() override;
  // Stops: closes the listener and every connection being served (client and upstream), ends
  // their dials and lookups, and waits for the accept loop and every connection task. Must not be
  // called from a connection task. Idempotent; returns the listener's error.
  Error Close() override;
  net::AddrPtr Addr() const override;
  // Waits until the accept loop and every connection task have ended (after Close).
  void Wait();
  // Connections being served now.
  size_t LiveConns() const;

 private:
  std::shared_ptr<State> st_;
};

// startProxy with its log function and readiness wait given.
Result<std::shared_ptr<Proxy>> listenProxy(std::string_view listenAddr, cvnet::EmbeddedNodePtr srv,
                                           Signal readyCh, std::shared_ptr<const HostMap> hostMap,
                                           ProxyOptions opts);

// The node's DNS service, as the proxy asks it.
inline constexpr std::string_view VellnetDNSAddr = "100.100.100.100:53";
// The limit of one query: dialing, sending and the one reply.
inline constexpr Duration VellnetDNSTimeout = std::chrono::seconds(3);

// An IPv4 address for name, else an IPv6 one, from the node's DNS service; when both fail, the
// error "A: %v; AAAA: %v" carries both failures. ctx ends the queries early.
Result<netip::Addr> resolveVellnetName(cvnet::EmbeddedNode& srv, std::string_view name,
                                       const Context& ctx = Background());
// One query of qtype to the node's DNS service.
Result<netip::Addr> netstackLookup(cvnet::EmbeddedNode& srv, std::string_view name, uint16_t qtype,
                                   const Context& ctx = Background());
// One query and one reply over UDP to resolver ("host:port"), dialed through the node. No retry:
// a reply that fails any check ends the query with that failure.
Result<netip::Addr> netstackLookupAt(cvnet::EmbeddedNode& srv, std::string_view name, uint16_t qtype,
                                     std::string_view resolver, const Context& ctx = Background());

}  // namespace hollin::harmony
