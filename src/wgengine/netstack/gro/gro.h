// Receive coalescing of inbound packets on their way into the user-space stack, and the checksum
// pre-validation that hands the stack a copy it need not verify again.
//
// Consecutive TCP segments of one flow, and UDP datagrams of one flow and one size, merge into
// one packet that carries the segmentation options to cut it back into exactly the packets that
// went in (tun::GSOSplit). Packets that cannot merge pass through in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/netip/netip.h"
#include "base/strconv.h"
#include "net/cvtun/cvtun.h"
#include "net/packet/packet.h"
#include "types/ipproto/ipproto.h"
#include "wireguard/tun/offload.h"

namespace hollin::gro {

inline constexpr uint16_t kNetworkIPv4 = 0x0800;
inline constexpr uint16_t kNetworkIPv6 = 0x86DD;

// One packet for the stack.
struct PacketBuffer {
  Bytes Data;  // the whole IP packet
  uint16_t NetworkProtocol = 0;  // kNetworkIPv4, kNetworkIPv6, or 0 for neither
  // The IP header and TCP/UDP checksums were verified (or there was none to verify).
  bool ChecksumValidated = false;
  // For a coalesced packet, how to cut it back into its segments; GSOType None otherwise.
  tun::GSOOptions GSO;
};

// A copy of p's packet marked as checksum-validated, or none when a checksum fails or the
// headers are malformed. A fragment's transport checksum is not verified. For IPv6 the
// extension headers are walked; when they lead to TCP or UDP, p's protocol becomes that.
std::optional<PacketBuffer> RXChecksumOffload(packet::Parsed& p);

// Where coalesced packets go.
using Dispatcher = std::function<void(PacketBuffer)>;

// The coalescing batch of one wrapper Read or Write call. Taken with NewGRO, it must not be used
// after Flush, which returns it to the pool. One task at a time.
class GRO final : public cvtun::InboundBatch {
 public:
  void SetDispatcher(Dispatcher d) { dispatcher_ = std::move(d); }
  // Validates p's checksums (a packet failing them is dropped) and holds it for coalescing.
  // Without a dispatcher nothing happens.
  void Enqueue(packet::Parsed& p);
  // Delivers everything held, in arrival order per flow, then returns to the pool.
  void Flush() override;

 private:
  friend GRO* NewGRO();
  // A packet held for the stack: alone, or the first of a run of merged segments.
  struct Item {
    PacketBuffer pkt;
    int version = 0;
    ipproto::Proto proto;
    netip::AddrPort src, dst;
    bool coalescable = false;
    size_t ipLen = 0;   // network header
    size_t hdrLen = 0;  // network and transport headers
    uint16_t gsoSize = 0;
    int segments = 1;
    uint16_t firstID = 0;
    uint32_t nextSeq = 0;
    uint8_t lastFlags = 0;
  };
  GRO() = default;
  bool sameFlow(const Item& it, const packet::Parsed& p) const;
  bool tryMerge(Item& it, const PacketBuffer& pkt, const Item& shape);
  void closeFlow(const packet::Parsed& p);
  void deliver(Item& it);

  Dispatcher dispatcher_;
  bool maybeEnqueued_ = false;
  std::vector<Item> items_;
  std::vector<size_t> open_;  // items_ still taking segments
};

// A batch from the process-wide pool: enabled, empty, without a dispatcher.
GRO* NewGRO();

}  // namespace hollin::gro
