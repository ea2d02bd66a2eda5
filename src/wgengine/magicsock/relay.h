// What the magic socket needs of a relay-region client, the default one over derphttp, the
// datagram classifier and the packed address form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/tls/tls.h"
#include "derp/derp.h"
#include "derp/derphttp/derphttp.h"
#include "health/health.h"
#include "types/key/node.h"

namespace hollin::netmon {
class Monitor;
}

namespace hollin::magicsock {

// One relay region's client: connects lazily, reconnects on the next call after a failure.
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual void SetCanAckPings(bool v) = 0;
  virtual void NotePreferred(bool v) = 0;
  virtual void SetAddressFamilySelector(std::shared_ptr<const derphttp::AddressFamilySelector> s) = 0;
  virtual Error Connect(const Context& ctx) = 0;
  virtual Error Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) = 0;
  // The packets in order with one flush at the end. On an error it is not known which of them
  // left. This default sends them one by one.
  virtual Error SendBatch(std::span<const derp::OutPacket> pkts);
  // Send on this thread only when it cannot wait (derphttp::Client::TrySend): false when nothing
  // was written, else *err is the write's result. This default never writes.
  virtual bool TrySend(const key::NodePublic&, std::span<const uint8_t>, Error*) { return false; }
  // One caller at a time; a packet's data stays valid until the next call.
  virtual Result<derp::ReceivedMessage> RecvDetail(int* connGen) = 0;
  // The caller's next frame when it is a packet already read ahead whole, without reading or
  // waiting; the packets taken since the last RecvDetail stay valid until the next one. This
  // default never has one.
  virtual std::optional<derp::ReceivedPacket> TryRecvBufferedPacket() { return std::nullopt; }
  virtual Error SendPong(std::span<const uint8_t, 8> data) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  virtual Result<netip::AddrPort> LocalAddr() const = 0;
  virtual Error Close() = 0;
};

// What the socket hands the factory for each new connection.
struct RelayClientConfig {
  key::NodePrivate privateKey;
  Logf logf;
  netmon::Monitor* netMon = nullptr;
  derphttp::RegionFunc getRegion;
  health::Tracker health;
  std::string appName;
  // Extra roots; none: the system's.
  std::shared_ptr<const tls::CertPool> rootCAs;
  Clock* clock = nullptr;
  // Whether the connection's send queue is backed up (derp::ClientOptions::OnBusy).
  std::function<void(bool busy)> onBusy;
};
using RelayClientFactory = std::function<std::shared_ptr<RelayClient>(RelayClientConfig)>;

// derphttp's region client with the process-wide caching resolver.
RelayClientFactory DefaultRelayClient();

// What a received datagram is.
enum class packetKind { wireGuard, stun, disco };
struct packetLooks {
  packetKind kind = packetKind::wireGuard;
  bool geneve = false;
  friend bool operator==(const packetLooks&, const packetLooks&) = default;
};
packetLooks packetLooksLike(std::span<const uint8_t> b);

// The address in binary (4 bytes for IPv4, 16 otherwise, no zone) and the port, low byte first.
std::string packIPPort(const netip::AddrPort& ap);

// Received relay packets queued for the relay receive function, all regions together: one
// device batch.
inline constexpr size_t kDerpRecvQueueLen = 128;
// The most packet frames the relay reader takes from what one read brought and hands to the
// device together.
inline constexpr size_t kDerpReadBatch = 64;

// The process-wide pool of packet copies: a steady flow takes and returns the same buffers.
struct poolReturn {
  void operator()(std::vector<uint8_t>* b) const;
};
using pooledBuf = std::unique_ptr<std::vector<uint8_t>, poolReturn>;
// A pooled buffer holding a copy of data.
pooledBuf copyToPooled(std::span<const uint8_t> data);

}  // namespace hollin::magicsock
