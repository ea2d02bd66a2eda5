// Bindings for tests and benchmarks: an in-memory network of bindings with a tap on every
// datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "wireguard/conn/conn.h"
#include "wireguard/conn/stdnetbind.h"

namespace hollin::conntest {

// An endpoint naming a binding of a MemNetwork. It records the two optional calls.
class MemEndpoint final : public conn::Endpoint,
                          public conn::PeerAwareEndpoint,
                          public conn::InitiationAwareEndpoint {
 public:
  explicit MemEndpoint(std::string dst) : dst_(std::move(dst)) {}
  void ClearSrc() override { clearSrc.fetch_add(1); }
  netip::Addr DstIP() const override;
  std::string DstToBytes() const override { return dst_; }
  std::string DstToString() const override { return dst_; }
  const std::string& Name() const { return dst_; }
  netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
  PeerAwareEndpoint* AsPeerAware() override { return this; }
  InitiationAwareEndpoint* AsInitiationAware() override { return this; }
  void FromPeer(std::span<const uint8_t, 32> pk) override;
  void InitiationMessagePublicKey(std::span<const uint8_t, 32> pk) override;

  std::atomic<int> clearSrc{0};
  std::atomic<uint64_t> fromPeer{0};
  // Keys passed to InitiationMessagePublicKey, in order.
  std::vector<std::array<uint8_t, 32>> Initiations();
  std::array<uint8_t, 32> LastFromPeer();

 private:
  const std::string dst_;
  Mutex mu_;
  std::vector<std::array<uint8_t, 32>> initiations_ HOLLIN_GUARDED_BY(mu_);
  std::array<uint8_t, 32> lastFromPeer_ HOLLIN_GUARDED_BY(mu_){};
};

class MemBind;

// What the tap decides for one datagram: how many copies to deliver (0 drops it, 2 duplicates).
using Tap = std::function<int(const std::string& from, const std::string& to,
                              std::span<const uint8_t> datagram)>;

// Bindings that reach each other by name. Slabs for datagrams in flight are pooled.
class MemNetwork {
 public:
  std::shared_ptr<MemBind> NewBind(std::string name, int receiveFuncs = 1, int batch = 128);
  void SetTap(Tap t);
  // Delivers bytes to the named binding as if sent by from.
  void Inject(const std::string& to, const std::string& from, std::span<const uint8_t> b);
  // The endpoint that names a binding (the same object every time).
  std::shared_ptr<MemEndpoint> Endpoint(const std::string& name);
  uint64_t Delivered() const { return delivered_.load(); }

 private:
  friend class MemBind;
  void Deliver(const std::string& from, const std::string& to,
               std::span<const std::span<uint8_t>> bufs, size_t offset);

  Mutex mu_;
  std::map<std::string, std::weak_ptr<MemBind>> binds_ HOLLIN_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<MemEndpoint>> endpoints_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<const Tap> tap_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<uint64_t> delivered_{0};
};

class MemBind final : public conn::Bind, public std::enable_shared_from_this<MemBind> {
 public:
  MemBind(MemNetwork& net, std::string name, int receiveFuncs, int batch);
  ~MemBind() override;

  int BatchSize() override { return batch_; }
  Error Close() override;
  Result<conn::OpenResult> Open(uint16_t port) override;
  Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override;
  Error Send(std::span<const std::span<uint8_t>> bufs, const std::shared_ptr<conn::Endpoint>& ep,
             int offset) override;
  Error SetMark(uint32_t) override { return {}; }

  const std::string& name() const { return name_; }
  void SetOpenError(Error err);
  // Receive errors returned before any datagram, one per call.
  void QueueReceiveErrors(std::vector<Error> errs);
  int Opens() const { return opens_.load(); }
  // Datagrams waiting in the receive queue.
  size_t Pending();

 private:
  friend class MemNetwork;
  // A queued datagram: in its slot of a block (kSlot bytes), or in `big` when larger.
  static constexpr size_t kSlot = 2048;
  struct Datagram {
    uint8_t* slot = nullptr;
    std::vector<uint8_t> big;
    bool inBig = false;
    size_t n = 0;
    std::shared_ptr<conn::Endpoint> from;
    uint8_t* data() { return inBig ? big.data() : slot; }
  };
  // Grows the free list by a quarter of what exists (at least 64), in two allocations.
  void growLocked() HOLLIN_REQUIRES(mu_);
  // Queues bufs (each from offset on) with one wake-up for the lot.
  template <class Bytes>
  void Push(const std::shared_ptr<conn::Endpoint>& from, std::span<const Bytes> bufs, size_t offset);
  conn::ReceiveResult Receive(std::span<uint8_t> slab, std::span<conn::ReceivedPacket> pkts);

  MemNetwork& net_;
  const std::string name_;
  const int nfuncs_;
  const int batch_;
  std::atomic<int> opens_{0};

  Mutex mu_;
  CondVar cv_;
  bool open_ HOLLIN_GUARDED_BY(mu_) = false;
  Error openErr_ HOLLIN_GUARDED_BY(mu_);
  std::deque<Error> recvErrs_ HOLLIN_GUARDED_BY(mu_);
  // A fixed ring, so a steady flow allocates nothing.
  struct Queue {
    static constexpr size_t kCap = 4096;
    std::vector<Datagram*> slots = std::vector<Datagram*>(kCap);
    size_t head = 0, n = 0;
    bool empty() const { return n == 0; }
    size_t size() const { return n; }
    void push_back(Datagram* d) { slots[(head + n++) % kCap] = d; }
    Datagram* front() const { return slots[head]; }
    void pop_front() {
      head = (head + 1) % kCap;
      n--;
    }
  };
  Queue queue_ HOLLIN_GUARDED_BY(mu_);
  std::vector<Datagram*> free_ HOLLIN_GUARDED_BY(mu_);
  size_t made_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Datagram[]>> blocks_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<uint8_t[]>> slots_ HOLLIN_GUARDED_BY(mu_);
};

// The plain UDP binding of tests and benchmarks is the product's.
using UDPBind = conn::StdNetBind;

}  // namespace hollin::conntest
