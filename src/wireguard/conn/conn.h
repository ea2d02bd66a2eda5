// The transport binding as the WireGuard device sees it: it sends datagrams to peer endpoints and
// delivers the datagrams received. Slabs are lent per call, buffers given to Send are never kept,
// and endpoints are shared between tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "net/neterror/neterror.h"

namespace hollin::conn {

class PeerAwareEndpoint;
class InitiationAwareEndpoint;

// A peer's address as the binding knows it. Used from many tasks at once.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forget any cached local source address.
  virtual void ClearSrc() = 0;
  virtual netip::Addr DstIP() const = 0;
  // The same bytes for every datagram from one remote address and port (cookies use them).
  virtual std::string DstToBytes() const = 0;
  virtual std::string DstToString() const = 0;
  virtual netip::Addr SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;

  // The optional operations, asked for per packet, so a virtual query rather than a cast.
  virtual PeerAwareEndpoint* AsPeerAware() { return nullptr; }
  virtual InitiationAwareEndpoint* AsInitiationAware() { return nullptr; }
};

// Told which peer a transport message from this endpoint authenticated as.
class PeerAwareEndpoint {
 public:
  virtual ~PeerAwareEndpoint() = default;
  virtual void FromPeer(std::span<const uint8_t, 32> peerPublicKey) = 0;
};

// Told the initiator's static key of an initiation from this endpoint once the device accepted
// it (timestamp authenticated, replay and flood tests passed), before the response is sent.
class InitiationAwareEndpoint {
 public:
  virtual ~InitiationAwareEndpoint() = default;
  virtual void InitiationMessagePublicKey(std::span<const uint8_t, 32> peerPublicKey) = 0;
};

// One received datagram: slab bytes [Offset, Offset + Size), from Endpoint.
struct ReceivedPacket {
  int64_t Offset = 0;
  int64_t Size = 0;
  std::shared_ptr<conn::Endpoint> Endpoint;
};

struct ReceiveResult {
  int n = 0;
  Error err;
};

// Waits for datagrams, copies up to packets.size() of them into slab and describes them. The
// name is what log lines show of it (see PrettyName).
struct ReceiveFunc {
  using Fill =
      std::function<ReceiveResult(std::span<uint8_t> slab, std::span<ReceivedPacket> packets)>;
  // Handles, on the caller's thread, what one call of fill puts in a slab of the device's, as the
  // function's receive task would; size is the most bytes the fill places.
  using Direct = std::function<void(size_t size, const Fill& fill)>;

  std::string name;
  Fill fn;
  // Optional: the receive task hands the binding its Direct when it starts and an empty one
  // before it ends; the binding may then deliver a packet on its own thread while nothing of this
  // function's is waiting, and must wait for such a delivery in progress before an empty one
  // returns.
  std::function<void(Direct)> setDirect = nullptr;

  ReceiveResult operator()(std::span<uint8_t> slab, std::span<ReceivedPacket> packets) const {
    return fn(slab, packets);
  }
};

// A short name for log lines: the bare function name (qualifiers and the markers of nested
// functions dropped), "v4" or "v6" for names ending in IPv4 or IPv6, the address when unnamed.
std::string PrettyName(const ReceiveFunc& f);

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // The most datagrams one receive call returns and one Send carries.
  virtual int BatchSize() = 0;
  // Makes every receive function of the last Open return the closed-connection error promptly.
  virtual Error Close() = 0;
  virtual Result<OpenResult> Open(uint16_t port) = 0;
  virtual Result<std::shared_ptr<Endpoint>> ParseEndpoint(std::string_view s) = 0;
  // Each buffer holds one message starting at offset; the bytes before it are the binding's.
  virtual Error Send(std::span<const std::span<uint8_t>> bufs,
                     const std::shared_ptr<Endpoint>& ep, int offset) = 0;
  virtual Error SetMark(uint32_t mark) = 0;
};

// Send had to switch segmentation offload off on a socket and resent the batch; RetryErr is
// the outcome of that resend (empty when it succeeded). One class with the network layer's, so
// a binding may pass on what its batched sender returned.
using ErrUDPGSODisabled = neterror::ErrUDPGSODisabled;
using neterror::NewErrUDPGSODisabled;

// How a receive task treats an error: the closed-connection error ends it silently; a timeout,
// or one of EAGAIN, EINTR, ENOBUFS, ENOMEM, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH inside an
// operation error, is temporary and retried; any other operation error ends it; anything else
// is retried.
enum class ReceiveErrorKind { Closed, Temporary, Fatal, Retry };
ReceiveErrorKind ClassifyReceiveError(const Error& err);

// Socket options the package would set on a UDP socket it opens, applied in order (network
// "udp4" or "udp6", descriptor). Only the dormant standard binding uses them.
using ControlFn = std::function<Error(std::string_view network, int fd)>;
const std::vector<ControlFn>& ControlFns();
inline constexpr int SocketBufferSize = 7 << 20;
inline constexpr size_t ControlMessageSize = 64;  // IPv6 packet information and a segment size
inline constexpr int FwmarkSockopt = 36;           // SO_MARK
inline constexpr int ErrnoAddrInUse = 98;

// The endpoint of the standard UDP binding: destination, and the packet-information control
// message (header included) of the local address the datagram arrived on.
class StdNetEndpoint final : public Endpoint {
 public:
  StdNetEndpoint(netip::AddrPort dst, std::vector<uint8_t> src = {})
      : dst_(dst), src_(std::move(src)) {}

  void ClearSrc() override {
    MutexLock l(mu_);
    src_.clear();
  }
  netip::Addr DstIP() const override { return dst_.Addr(); }
  std::string DstToBytes() const override;
  std::string DstToString() const override { return dst_.String(); }
  // The local address from a 32-byte (IPv4) or 40-byte (IPv6) packet-information message, else
  // the invalid address.
  netip::Addr SrcIP() const override;
  // The interface index of the same message, else 0.
  int32_t SrcIfidx() const;
  std::string SrcToString() const override;
  netip::AddrPort Dst() const { return dst_; }
  // Copies the kept control message into out when it fits; returns its length, else 0.
  size_t CopySrc(std::span<uint8_t> out) const;

 private:
  const netip::AddrPort dst_;
  mutable Mutex mu_;
  std::vector<uint8_t> src_ HOLLIN_GUARDED_BY(mu_);
};

// An endpoint from its "address:port" text ("[v6]:port" for IPv6).
Result<std::shared_ptr<StdNetEndpoint>> ParseStdNetEndpoint(std::string_view s);

}  // namespace hollin::conn
