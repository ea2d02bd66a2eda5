// The user-space TCP/IP stack: IPv4 and IPv6, TCP, UDP and ICMP echo in this process, fed with
// raw IP packets and handing back the packets it sends. The node's packet engine terminates all
// tunnel traffic here.
//
//   auto stack = Stack::Open({.output = [&](std::span<const uint8_t> pkt) { tun.Write(pkt); }});
//   (*stack)->AddAddress(netip::MustParsePrefix("100.64.0.1/32"));
//   (*stack)->AddRoute(netip::MustParsePrefix("0.0.0.0/0"));
//   (*stack)->InjectInbound(packetFromPeer);
//
// The engine underneath is lwIP, whose state is process-wide: there is one stack per process,
// created on first use and kept until the process exits. A Stack object is one attachment to it;
// only one attachment is live at a time, and Close followed by a new Open gives a fresh stack
// (every connection, address, route and forwarder of the old attachment is gone).
//
// Threads: every method may be called from any thread. The stack's own lock is never held while
// user code runs: the output function, forwarder filters and handlers are called without it.
// Addresses: the stack keeps its own address table; a packet to any unicast destination is
// processed (the node's engine decides what to inject), so flows to routed subnets and service
// addresses reach the forwarders. ICMP echo requests are answered for the stack's own addresses
// only. IPv4-mapped IPv6 addresses are taken as IPv4.
//
// Limits of the engine: TCP windows and send buffers are fixed at 1 MiB per connection (window
// scaling on), congestion control is lwIP's NewReno (no CUBIC), there is no SACK-based recovery
// on the sending side (the stack does send SACKs), and TCP leaves the stack as MTU-sized segments
// (no segmentation offload). Finding the connection of a segment is a list walk: fine for the
// hundreds of connections of a node, not for a server with many thousands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/signal.h"
#include "net/ustack/tcp_conn.h"
#include "net/ustack/udp_conn.h"

namespace hollin::ustack {

// Each TCP connection's window and send buffer, in bytes.
inline constexpr size_t kTcpWindow = 1u << 20;

namespace detail {
class StackImpl;
struct TcpAttempt;
struct UdpAttempt;
}  // namespace detail

// A transport flow as the stack sees it: local is the destination of inbound packets (the
// address and port the client connected to), remote is the client.
struct FlowId {
  netip::AddrPort local;
  netip::AddrPort remote;

  // "remote -> local", IPv6 in brackets.
  std::string String() const;
  friend bool operator==(const FlowId&, const FlowId&) = default;
};

enum class Proto : uint8_t { kTcp = 6, kUdp = 17 };

// A new inbound TCP connection attempt that matched no endpoint of the stack. The client's SYN
// has not been answered yet; the handler decides.
class TcpFlowRequest {
 public:
  TcpFlowRequest(const TcpFlowRequest&) = delete;
  TcpFlowRequest& operator=(const TcpFlowRequest&) = delete;
  ~TcpFlowRequest();

  const FlowId& Id() const { return id_; }
  // Answers the SYN and waits for the handshake to complete; the attempt stops counting as in
  // flight. Fails when the client goes away (connection reset, timed out), ctx ends or the stack
  // closes; a second call fails too.
  Result<std::shared_ptr<TcpConn>> Accept(const Context& ctx = Background());
  // Answers with a reset. What happens to an attempt whose handler returns without Accept.
  void Reset();
  // Closed when the attempt ends without a connection: the client reset or gave up, Reset, a
  // failed Accept, or the stack closed. A handler that works before Accept (a dial) can stop.
  Signal Ended() const;

 private:
  friend class detail::StackImpl;
  explicit TcpFlowRequest(std::shared_ptr<detail::TcpAttempt> a);
  std::shared_ptr<detail::TcpAttempt> a_;
  FlowId id_;
};

struct TcpForwarderOptions {
  // Attempts that may be undecided (being filtered, waiting for their handler or for their
  // handshake) at once; the SYN of a new attempt beyond it is dropped without answer and without
  // asking the filter (the client retries), and counted.
  size_t maxInFlight = 8192;
  // Optional. Asked first, for the first SYN of each attempt, on the thread that injected it:
  // false answers with a reset at once. It should be quick and must not block on the stack.
  std::function<bool(const FlowId&)> filter;
  // Runs in a task of its own for every attempt the filter let through and the limit allowed;
  // may block for as long as it serves the connection.
  std::function<void(TcpFlowRequest&)> handler;
};

// The first datagram of a UDP flow that matched no endpoint of the stack.
class UdpFlowRequest {
 public:
  UdpFlowRequest(const UdpFlowRequest&) = delete;
  UdpFlowRequest& operator=(const UdpFlowRequest&) = delete;
  ~UdpFlowRequest();

  const FlowId& Id() const { return id_; }
  // An endpoint bound to Id().local and connected to Id().remote that already holds the
  // datagrams of the flow received so far. A second call fails.
  Result<std::shared_ptr<UdpConn>> Accept();

 private:
  friend class detail::StackImpl;
  explicit UdpFlowRequest(std::shared_ptr<detail::UdpAttempt> a);
  std::shared_ptr<detail::UdpAttempt> a_;
  FlowId id_;
};

struct UdpForwarderOptions {
  // Flows whose handler has not answered yet; datagrams of new flows beyond it are dropped.
  size_t maxInFlight = 1024;
  // Called on the thread that injected the datagram, without the stack's lock, for every new
  // flow. A flow it does not Accept is dropped silently (no ICMP error). It must not block: what
  // may wait is served on a task.
  std::function<void(UdpFlowRequest&)> handler;
};

struct Options {
  // The link MTU: TCP's MSS and IP fragmentation follow it (1240/1220 bytes of TCP payload for
  // IPv4/IPv6 at 1280). 1280 to 65535.
  uint32_t mtu = 1280;
  // Receives every IP packet the stack sends, in order. It runs on whichever thread made the
  // packet (an injecting thread, a writer, the stack's timer task), one call at a time, never
  // with the stack's lock held; the bytes are valid for the call only. It may block (that holds
  // back the stack's output) but must not call Close.
  std::function<void(std::span<const uint8_t>)> output;
  // When set, takes the place of output: the packets the stack queued since the last call, in
  // order, in one call (a burst of segments), on the same terms as output.
  std::function<void(std::span<const std::span<const uint8_t>>)> outputBatch;
  // Bytes of output that may queue while the output function is busy; beyond that packets are
  // dropped and counted (TCP retransmits them).
  size_t maxQueuedOutput = 32u << 20;
};

struct Stats {
  uint64_t packetsIn = 0, bytesIn = 0;
  uint64_t packetsOut = 0, bytesOut = 0;
  // Inbound packets dropped: not IPv4/IPv6, truncated, inconsistent lengths or header checksum.
  uint64_t droppedMalformed = 0;
  // Inbound packets dropped: longer than 65535 bytes from the IP header on.
  uint64_t droppedOversized = 0;
  // Inbound packets dropped: multicast, broadcast, loopback or unspecified destination; echo
  // requests to addresses that are not the stack's.
  uint64_t droppedNotTaken = 0;
  // Inbound segments and datagrams of new flows dropped for a bad transport checksum.
  uint64_t droppedChecksum = 0;
  // Outbound packets dropped: the output queue was full, or no route.
  uint64_t droppedOutputQueue = 0;
  uint64_t droppedNoRoute = 0;
  uint64_t tcpForwardAttempts = 0;    // SYNs that started an attempt
  uint64_t tcpForwardRefused = 0;     // reset by the filter or the handler
  uint64_t tcpForwardDropped = 0;     // dropped at the in-flight limit
  uint64_t tcpForwardAccepted = 0;    // handshakes completed through Accept
  uint64_t udpForwardFlows = 0;       // new flows offered to the handler
  uint64_t udpForwardDropped = 0;     // datagrams of new flows dropped (limit, not accepted)
  uint64_t udpReceiveDropped = 0;     // datagrams dropped at a full endpoint queue
  // Segments retransmitted on a partial acknowledgment during loss recovery: the second and
  // later holes of a window that lost several segments.
  uint64_t tcpRecoveryRetransmits = 0;
  // Times a TcpConn::Write waited for room in the send buffer.
  uint64_t tcpWriteWaits = 0;
  // Tries to send a TCP segment with data that were held back: the link was backed up
  // (SetOutputBusy) or a burst's earlier segments were still on their way to it. And the times
  // the link stayed backed up so long that it was ignored.
  uint64_t tcpHeldBack = 0;
  uint64_t outputBusyIgnored = 0;
  // Gauges.
  uint64_t tcpForwardInFlight = 0;
  uint64_t tcpConns = 0;              // open TcpConn objects
  uint64_t udpConns = 0;              // open UdpConn objects
  uint64_t tcpPcbs = 0;               // TCP control blocks inside the engine (all states)
  uint64_t outputBuffersKept = 0;     // sent-packet buffers kept for reuse
  uint64_t heapBlocksKept = 0;        // freed segment and pbuf blocks kept for reuse (process-wide)
};

class Stack {
 public:
  // Attaches to the process's stack. Fails while another attachment is open.
  static Result<std::unique_ptr<Stack>> Open(Options opts);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // Closes.
  ~Stack();

  // Aborts every connection (the peers get resets), closes every endpoint and listener, removes
  // addresses, routes and forwarders, and waits for forwarder handlers to return and for an
  // output call in progress. Idempotent. Must not be called from the output function or a filter.
  void Close();

  // Processes one inbound IP packet (IPv4 or IPv6 from its header on). Malformed, truncated and
  // oversized packets are dropped and counted.
  void InjectInbound(std::span<const uint8_t> packet);
  // The same for a batch, under one acquisition of the stack's lock; a connection's ACK for the
  // batch's segments leaves once, at its end.
  void InjectInbound(std::span<const std::span<const uint8_t>> packets);

  // The stack's own addresses, each with its prefix length (used only for listing). Adding an
  // address that is present replaces its length.
  Error AddAddress(netip::Prefix p);
  // Fails when the address is not present.
  Error RemoveAddress(netip::Addr a);
  bool HasAddress(netip::Addr a) const;
  std::vector<netip::Prefix> Addresses() const;

  // Destinations the stack may send to. A packet to anything else is dropped, and a dial fails
  // with "no route to host".
  Error AddRoute(netip::Prefix p);
  Error RemoveRoute(netip::Prefix p);
  void SetRoutes(std::vector<netip::Prefix> routes);
  std::vector<netip::Prefix> Routes() const;

  // Takes inbound flows that match no endpoint. Setting replaces the previous forwarder; one
  // without a handler removes it: SYNs that match nothing are then reset, and datagrams that
  // match nothing get an ICMP port-unreachable answer.
  void SetTcpForwarder(TcpForwarderOptions opts);
  void SetUdpForwarder(UdpForwarderOptions opts);

  // Whether a packet of this flow would reach an existing endpoint: a connection, a listener,
  // a bound UDP endpoint, or a TCP attempt being decided.
  bool HasEndpoint(Proto proto, const FlowId& id) const;

  // A TCP connection from local (one of the stack's addresses; the invalid Addr picks the first
  // of remote's family) to remote, once the handshake completes. Refused, timed out, no route or
  // ctx ended are errors.
  Result<std::shared_ptr<TcpConn>> DialTcp(const Context& ctx, netip::Addr local,
                                           netip::AddrPort remote);
  // A UDP endpoint bound to local (port chosen by the stack) and connected to remote.
  Result<std::shared_ptr<UdpConn>> DialUdp(netip::Addr local, netip::AddrPort remote);
  // A TCP listener on local; an unspecified or invalid address listens on every address (the
  // invalid Addr: both families). Port 0 picks one.
  Result<std::shared_ptr<TcpListener>> ListenTcp(netip::AddrPort local);
  // A UDP endpoint bound to local, not connected.
  Result<std::shared_ptr<UdpConn>> ListenUdp(netip::AddrPort local);

  // The link below says it is backed up (true: what it is given now it would drop) or has room
  // again (false, the start). While it is backed up, TCP segments with data wait in their
  // connections, not lost and not counted as a loss, and go in order once it has room; a link
  // that stays backed up for half a second is ignored until it next has room. Other packets
  // never wait. Any thread, the link's writer with its own locks held among them: it never
  // calls the output function.
  void SetOutputBusy(bool busy);

  Stats GetStats() const;
  uint32_t Mtu() const;

 private:
  explicit Stack(std::unique_ptr<detail::StackImpl> impl);
  std::unique_ptr<detail::StackImpl> impl_;
};

}  // namespace hollin::ustack
