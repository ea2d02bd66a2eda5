// The TUN wrapper: the device the WireGuard device reads outbound packets from and writes
// decrypted packets to. Both paths decode every packet, answer a few kinds themselves, run the
// hooks and the packet filter, and rewrite masquerade addresses. In this node the wrapped device
// is the fake TUN; the user-space stack reaches the wrapper through injection and hooks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/handover.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "net/connreject/connreject.h"
#include "net/cvtun/events/events.h"
#include "net/packet/packet.h"
#include "net/routemanager/routemanager.h"
#include "types/ipproto/ipproto.h"
#include "types/key/disco.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/filter/filter.h"
#include "wireguard/tun/tun.h"

namespace hollin::cvtun {

// Packets per Read and Write.
inline constexpr int kBatchSize = 128;
// The largest packet that may be injected or generated.
inline constexpr size_t kMaxPacketSize = 65495;
// Where the WireGuard device starts writing inbound packets in its buffers.
inline constexpr int PacketStartOffset = 16;
// Where an injected outbound packet goes in the reader's slab, with as much free behind it.
inline constexpr int kInjectOffset = 64;
// Items the outbound queue holds: a Read takes what is queued, up to a batch, in one call.
inline constexpr size_t kOutboundQueue = 128;
// Gathering stops when less than this is left of the slab.
inline constexpr size_t kMinInjectRoom = 2 * kInjectOffset + 20;

// 1280, or CV_DEBUG_MTU (capped at kMaxPacketSize).
uint32_t DefaultTUNMTU();
uint32_t TUNToWireMTU(uint32_t tunMTU);
uint32_t SafeWireMTU();
const std::vector<uint32_t>& WireMTUProbeSizes();

// "device closed": the fake TUN after Close.
const Error& ErrDeviceClosed();
const Error& ErrPacketTooBig();
const Error& ErrOffsetTooLarge();
const Error& ErrOffsetTooSmall();

// ---- packet buffers ----

class PacketBufferPool;

// One packet of the user-space stack, copied out of the stack's transient output. Move-only;
// dropping it returns its storage to its pool.
class PacketBuffer {
 public:
  PacketBuffer() = default;
  PacketBuffer(PacketBuffer&& o) noexcept { *this = std::move(o); }
  PacketBuffer& operator=(PacketBuffer&& o) noexcept;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer() { Release(); }

  std::span<uint8_t> Data() const { return {data_, len_}; }
  size_t Size() const { return len_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Returns the storage now.
  void Release();

 private:
  friend class PacketBufferPool;
  std::shared_ptr<PacketBufferPool> pool_;
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  bool oneOff_ = false;
};

// Buffers of one capacity (the MTU plus headroom); a larger packet gets a one-off buffer.
class PacketBufferPool : public std::enable_shared_from_this<PacketBufferPool> {
 public:
  static std::shared_ptr<PacketBufferPool> New(size_t capacity);
  ~PacketBufferPool();

  // A buffer holding a copy of p.
  PacketBuffer Get(std::span<const uint8_t> p);

  size_t Capacity() const { return capacity_; }
  // Buffers handed out and not yet returned.
  int64_t Outstanding() const { return outstanding_.load(std::memory_order_relaxed); }
  // Buffers made beyond the capacity.
  int64_t OneOffs() const { return oneOffs_.load(std::memory_order_relaxed); }

 private:
  friend class PacketBuffer;
  explicit PacketBufferPool(size_t capacity) : capacity_(capacity) {}
  void put(uint8_t* p, bool oneOff);

  const size_t capacity_;
  Mutex mu_;
  std::vector<uint8_t*> free_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<int64_t> outstanding_{0};
  std::atomic<int64_t> oneOffs_{0};
};

// The receive-coalescing batch a hook carries through one Read or Write call; the wrapper
// flushes it when the call ends.
class InboundBatch {
 public:
  virtual ~InboundBatch() = default;
  virtual void Flush() = 0;
};

class Wrapper;
bool IsFakeTUN(const tun::Device* dev);

using FilterFunc = std::function<filter::Response(packet::Parsed& p, Wrapper& w)>;
using GROFilterFunc = std::function<std::pair<filter::Response, InboundBatch*>(
    packet::Parsed& p, Wrapper& w, InboundBatch* batch)>;
using CaptureCallback = std::function<void(uint8_t path, Time when, std::span<const uint8_t> pkt,
                                           const packet::CaptureMeta& meta)>;
// (protocol, src, dst, packets, bytes, received), named from the node's side.
using ConnectionCounter =
    std::function<void(ipproto::Proto, netip::AddrPort src, netip::AddrPort dst, uint64_t packets,
                       uint64_t bytes, bool recv)>;

// Capture paths.
inline constexpr uint8_t CaptureFromLocal = 0;
inline constexpr uint8_t CaptureFromPeer = 1;
inline constexpr uint8_t CaptureSynthesizedToLocal = 2;
inline constexpr uint8_t CaptureSynthesizedToPeer = 3;

// The immutable mapping table: the node's own addresses and the peers' routes.
struct PeerConfigTable {
  netip::Addr nativeAddr4;
  netip::Addr nativeAddr6;
  std::shared_ptr<const routemanager::PeerRouteTable> byIP;

  // "peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}"; "peerConfigTable(nil)" for null.
  static std::string String(const PeerConfigTable* t);
};

// A hook or callback slot: set at any time, read lock-free on the packet paths.
template <class F>
class Slot {
 public:
  void Set(F f) {
    cell_.Store(f ? std::make_shared<const F>(std::move(f)) : std::shared_ptr<const F>());
  }
  typename AtomicCell<F>::Snapshot Read() const { return cell_.Read(); }

 private:
  AtomicCell<F> cell_;
};

struct WrapOptions {
  Clock* clock = nullptr;  // DefaultClock() when null
};

class Wrapper final : public tun::Device {
 public:
  // Takes the device; its Close closes it.
  static std::unique_ptr<Wrapper> Wrap(Logf logf, std::unique_ptr<tun::Device> dev,
                                       usermetric::Registry& reg, eventbus::Bus bus,
                                       WrapOptions opts = {});
  // A layer-2 wrapper; only the flag differs in this node.
  static std::unique_ptr<Wrapper> WrapTAP(Logf logf, std::unique_ptr<tun::Device> dev,
                                          usermetric::Registry& reg, eventbus::Bus bus,
                                          WrapOptions opts = {});
  ~Wrapper() override;

  // To be called once, before Close.
  void Start();
  // Only the first call acts; it returns the device's error.
  Error Close() override;

  tun::Device* Unwrap() const { return tdev_.get(); }
  // Whether the wrapped device is the fake TUN: the node then runs on the user-space stack alone.
  bool IsFakeTun() const { return IsFakeTUN(tdev_.get()); }
  bool IsTAP() const { return isTAP_; }
  Result<std::string> Name() override { return tdev_->Name(); }
  Result<int> MTU() override { return tdev_->MTU(); }
  int BatchSize() override { return kBatchSize; }
  int File() override { return -1; }
  Chan<tun::Event> Events() override { return eventsOther_; }
  Chan<tun::Event> EventsUpDown() const { return eventsUpDown_; }

  tun::Batch Read(std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) override;
  void SetDirect(tun::Reader::Direct d) override;
  // Outbound items queued for Read or in its hands: while there are any, no hand-over is made.
  int64_t OutboundPending() const { return direct_.Pending(); }
  tun::Batch Write(std::span<const std::span<uint8_t>> bufs, int offset,
                   tun::PeerKey peer) override;

  void SetDiscoKey(const key::DiscoPublic& k);
  Duration IdleDuration() const;

  std::shared_ptr<const filter::Filter> GetFilter() const { return filter_.Load(); }
  void SetFilter(std::shared_ptr<const filter::Filter> f) { filter_.Store(std::move(f)); }
  std::shared_ptr<const filter::Filter> GetJailedFilter() const { return jailedFilter_.Load(); }
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) {
    jailedFilter_.Store(std::move(f));
  }
  // Returns once neither internal lock is held elsewhere.
  void ProbeLocks();

  // ---- injection ----
  Error InjectOutbound(Bytes pkt);
  Error InjectOutboundPacketBuffer(PacketBuffer pkt);
  // Hands a run of outbound packets to the device on this thread, as many as one read of its
  // takes, when nothing waits to be read; returns how many it took from the front (0 when no
  // hand-over could be made). The rest are the caller's to inject.
  size_t InjectOutboundDirect(std::span<const std::span<const uint8_t>> pkts);
  Error InjectInboundCopy(std::span<const uint8_t> pkt);
  // buf holds the packet from offset on; the bytes before it are the device's headroom.
  Error InjectInboundDirect(std::span<uint8_t> buf, int offset);
  // slab must hold PacketStartOffset bytes plus the packet.
  Error InjectInboundPacketBuffer(PacketBuffer pkt, std::span<uint8_t> slab);

  // ---- configuration ----
  void SetPeerRoutes(netip::Addr v4, netip::Addr v6,
                     std::shared_ptr<const routemanager::PeerRouteTable> routes);
  void SetConnectionCounter(ConnectionCounter c) { connCounter_.Set(std::move(c)); }
  void InstallCaptureHook(CaptureCallback c) { captureHook_.Set(std::move(c)); }
  // Receive offload switches: nothing to switch on the fake TUN.
  void SetLinkFeaturesPostUp() {}
  void ApplyGROKnobs() {}
  // For a layer-2 device that wants the node's addresses; nothing here.
  void SetWGConfig() {}

  // ---- hooks ----
  Slot<FilterFunc> PreFilterPacketInboundFromWireGuard;
  Slot<FilterFunc> PostFilterPacketInboundFromWireGuardAppConnector;
  Slot<GROFilterFunc> PostFilterPacketInboundFromWireGuard;
  Slot<GROFilterFunc> PreFilterPacketOutboundToWireGuardNetstackIntercept;
  Slot<FilterFunc> PreFilterPacketOutboundToWireGuardEngineIntercept;
  Slot<FilterFunc> PreFilterPacketOutboundToWireGuardAppConnectorIntercept;
  Slot<FilterFunc> PostFilterPacketOutboundToWireGuard;
  Slot<std::function<void(const packet::CVMPPongReply&)>> OnCVMPPongReceived;
  Slot<std::function<bool(const packet::Parsed&)>> OnICMPEchoResponseReceived;
  Slot<std::function<void(const packet::CorvaneRejectedHeader&)>> OnUnmappedTransitIPMessage;
  Slot<std::function<std::pair<uint16_t, bool>(netip::Addr)>> PeerAPIPort;
  Slot<connreject::Func> connReject;

  // Never set in this node; tests set them before traffic.
  bool disableFilter = false;
  bool disableCVMPRejected = false;

  Clock& clock() const { return *clock_; }

 private:
  // One item for Read: a device batch from the poller, or one injected packet.
  struct Item {
    bool isInjected = false;
    bool fromPoller = false;  // Read hands the poller's slab back when done
    tun::Batch real;
    std::span<uint8_t> slab;
    std::span<tun::ReadPacket> packets;
    PacketBuffer packet;
    Bytes data;
  };

  Wrapper(Logf logf, std::unique_ptr<tun::Device> dev, usermetric::Registry& reg,
          eventbus::Bus bus, Clock* clock, bool tap);
  void awaitStart();
  void pumpEvents();
  void pollVector(size_t slabLen, size_t packetsLen);
  void sendBufferConsumed();
  void postOutbound(Item it);
  tun::Batch injectedReads(Item& first, std::span<uint8_t> slab,
                           std::span<tun::ReadPacket> packets);
  tun::Batch injectedRead(Item& it, std::span<uint8_t> slab, std::span<tun::ReadPacket> packets,
                          size_t off);
  tun::Batch injectedCopy(std::span<const uint8_t> src, std::span<uint8_t> slab,
                          std::span<tun::ReadPacket> packets, size_t off);
  filter::Response filterOutbound(packet::Parsed& p, InboundBatch*& batch,
                                  const PeerConfigTable* pc);
  filter::Response filterInbound(packet::Parsed& p, InboundBatch*& batch,
                                 const PeerConfigTable* pc, const CaptureCallback* capture,
                                 tun::PeerKey peer);
  bool isSelfDisco(const packet::Parsed& p) const;
  void answerEcho(const packet::Parsed& p);
  void injectOutboundPong(const packet::Parsed& p, const packet::CVMPPing& ping);
  // A reply made on the receive path: queued when there is room, else dropped and counted, so
  // the receive path never waits for the outbound reader.
  void injectReply(Bytes pkt);
  void sendReject(const packet::Parsed& p, const filter::Filter& f);
  tun::Batch tdevWrite(std::span<const std::span<uint8_t>> bufs, int offset, tun::PeerKey peer);
  void countConn(std::span<const uint8_t> pkt, bool recv);
  void noteActivity();
  Time now() const { return clock_->Now(); }

  Logf logf_;
  Logf limitedLogf_;
  std::unique_ptr<tun::Device> tdev_;
  Clock* clock_;
  const bool isTAP_;
  std::atomic<bool> started_{false};
  std::atomic<bool> startCalled_{false};
  Signal startCh_;
  Once closeOnce_;
  std::atomic<int64_t> lastActivity_{0};
  AtomicCell<key::DiscoPublic> discoKey_;
  std::atomic<bool> haveDiscoKey_{false};
  AtomicCell<PeerConfigTable> peerConfig_;
  Mutex peerConfigMu_;  // serialises SetPeerRoutes
  Once startPollingOnce_;

  Mutex bufferConsumedMu_;  // never held with outboundMu_
  bool bufferConsumedClosed_ HOLLIN_GUARDED_BY(bufferConsumedMu_) = false;
  Chan<bool> bufferConsumed_{1};

  Context closedCtx_;
  CancelFunc closeCancel_;

  Mutex outboundMu_;
  bool outboundClosed_ HOLLIN_GUARDED_BY(outboundMu_) = false;
  std::unique_ptr<Chan<Item>> vectorOutbound_;
  // A device batch Read took while gathering injected items; only the one reader touches it.
  std::optional<Item> pending_;
  // The device's hand-over function. Items queued or in Read's hands count as pending there
  // (counted off at the next Read, when the device is done with them): a hand-over waits for
  // none, so it cannot pass one.
  HandOver<tun::Reader::Direct> direct_;
  int64_t readTaken_ = 0;  // only the reader touches it
  // Hands an injected packet to the device on this thread when nothing waits to be read; false
  // (pkt untouched) otherwise.
  bool injectDirect(PacketBuffer& pkt);

  Chan<tun::Event> eventsUpDown_;
  Chan<tun::Event> eventsOther_;

  AtomicCell<filter::Filter> filter_;
  AtomicCell<filter::Filter> jailedFilter_;
  const filter::RunFlags filterFlags_ = filter::LogDrops | filter::LogAccepts;

  Slot<ConnectionCounter> connCounter_;
  Slot<CaptureCallback> captureHook_;

  metrics::MultiLabelMap<usermetric::DropLabels>* inboundDropped_;
  metrics::MultiLabelMap<usermetric::DropLabels>* outboundDropped_;

  eventbus::Client eventClient_;
  eventbus::Publisher<events::DiscoKeyAdvertisement> discoKeyAdvertisementPub_;

  // The poller's slab and records, made by the first Read.
  Bytes pollSlab_;
  std::vector<tun::ReadPacket> pollPackets_;

  WaitGroup wg_;
};

// A TUN device that yields nothing and discards what is written to it.
std::unique_ptr<tun::Device> NewFake();
// Whether dev is a fake TUN.
bool IsFakeTUN(const tun::Device* dev);

}  // namespace hollin::cvtun
