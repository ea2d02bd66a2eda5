// The device's recycling pools, reference-counted packet slabs, element and container records and
// the device-wide work queues.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/keypair.h"

namespace hollin::device {

class Peer;

// A free list with an optional bound on the objects handed out at once. The pool owns every object
// it ever made; Get and Put lend them, so a steady state allocates nothing.
//
// An empty free list grows by a fraction of what exists, so a working set that creeps past its
// high-water mark a few objects at a time costs a handful of growths over a run instead of one per
// new peak. Small records (the second constructor) grow by a quarter, in one allocation; objects
// owning storage (the slabs, third constructor) by an eighth, in two; made ones singly by an eighth.
template <class T>
class WaitPool {
 public:
  WaitPool(uint32_t max, std::function<std::unique_ptr<T>()> make)
      : max_(max), make_(std::move(make)) {}
  struct InBlocks {};
  WaitPool(uint32_t max, InBlocks, std::function<void(T&)> init = nullptr)
      : max_(max), init_(std::move(init)) {}
  // Objects that each own `bytes` of a block's storage, handed to init with the object.
  WaitPool(uint32_t max, InBlocks, size_t bytes, std::function<void(T&, std::span<uint8_t>)> init)
      : max_(max), bytes_(bytes), initMem_(std::move(init)) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() {
    MutexLock l(mu_);
    if (max_ != 0) {
      while (count_ >= max_) cond_.Wait(mu_);
      count_++;
    }
    if (free_.empty()) growLocked();
    T* t = free_.back();
    free_.pop_back();
    return t;
  }

  void Put(T* t) {
    MutexLock l(mu_);
    free_.push_back(t);
    if (max_ != 0) {
      count_--;
      cond_.Signal();
    }
  }

  // Objects made so far, for tests and benchmarks.
  size_t Made() {
    MutexLock l(mu_);
    return made_;
  }

 private:
  void growLocked() HOLLIN_REQUIRES(mu_) {
    // Slabs are large: they grow by an eighth.
    size_t n = make_ || bytes_ != 0 ? std::max<size_t>(1, made_ / 8) : std::max<size_t>(8, made_ / 4);
    if (max_ != 0) n = std::max<size_t>(1, std::min<size_t>(n, max_ - std::min<size_t>(made_, max_)));
    const size_t total = made_ + n;
    // Put never outgrows this: at most every object made is free at once.
    if (free_.capacity() < total) free_.reserve(std::max(total, 2 * free_.capacity()));
    if (make_) {
      for (size_t i = 0; i < n; i++) {
        singles_.push_back(make_());
        free_.push_back(singles_.back().get());
      }
    } else if constexpr (std::is_default_constructible_v<T>) {
      blocks_.push_back(std::make_unique<T[]>(n));
      T* block = blocks_.back().get();
      uint8_t* mem = nullptr;
      if (bytes_ != 0) {
        storage_.push_back(std::make_unique<uint8_t[]>(n * bytes_));
        mem = storage_.back().get();
      }
      for (size_t i = 0; i < n; i++) {
        if (init_) init_(block[i]);
        if (initMem_) initMem_(block[i], std::span<uint8_t>(mem + i * bytes_, bytes_));
        free_.push_back(&block[i]);
      }
    }
    made_ = total;
  }

  const uint32_t max_;
  const std::function<std::unique_ptr<T>()> make_;
  const std::function<void(T&)> init_;
  const size_t bytes_ = 0;
  const std::function<void(T&, std::span<uint8_t>)> initMem_;
  Mutex mu_;
  CondVar cond_;
  uint32_t count_ HOLLIN_GUARDED_BY(mu_) = 0;
  size_t made_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::vector<T*> free_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<T>> singles_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<T[]>> blocks_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<uint8_t[]>> storage_ HOLLIN_GUARDED_BY(mu_);
};

// One slab of packets, shared by the elements pointing into it.
struct PacketBuf {
  std::span<uint8_t> slab;  // the pool's storage
  std::atomic<int32_t> refCount{0};
  WaitPool<PacketBuf>* pool = nullptr;

  void incRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  void decRef() {
    const int32_t n = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) Fatal(Sprintf("packetBuf.decRef below zero (%d)", n));
    if (n == 0) pool->Put(this);
  }
};

inline constexpr size_t PacketBufSizeBatched = 131070;
inline constexpr size_t PacketBufSizeSingle = 65623;
inline constexpr size_t SmallPacketBufSize = 2048;

// A count of unfinished work that one task can wait on reaching zero, without allocating.
class Latch {
 public:
  void Add(int n) { n_.fetch_add(n, std::memory_order_relaxed); }
  void Done() {
    if (n_.fetch_sub(1, std::memory_order_acq_rel) == 1) n_.notify_all();
  }
  void Wait() {
    for (int v = n_.load(std::memory_order_acquire); v != 0; v = n_.load(std::memory_order_acquire)) {
      n_.wait(v, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<int> n_{0};
};

struct QueueOutboundElement {
  PacketBuf* buffer = nullptr;
  std::span<uint8_t> packet;
  int plaintextOffset = 0;
  uint64_t nonce = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
};

struct QueueInboundElement {
  PacketBuf* buffer = nullptr;
  std::span<uint8_t> packet;  // empty after a failed decryption
  bool ok = false;            // decrypted (an empty plaintext is a keepalive)
  conn::ReceivedPacket packetMeta;
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
};

struct QueueHandshakeElement {
  uint32_t msgType = 0;
  std::span<uint8_t> packet;
  conn::ReceivedPacket packetMeta;
  PacketBuf* buffer = nullptr;
};

struct QueueOutboundElementsContainer {
  Latch filling;
  std::vector<QueueOutboundElement*> elems;
};

struct QueueInboundElementsContainer {
  Latch filling;
  std::vector<QueueInboundElement*> elems;
};

// A device-wide queue that closes when its last writer lets go.
template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t cap) : c(cap) {}
  void Add(int n) { writers_.fetch_add(n, std::memory_order_relaxed); }
  void Done() {
    if (writers_.fetch_sub(1, std::memory_order_acq_rel) == 1) c.Close();
  }
  Chan<T> c;

 private:
  std::atomic<int64_t> writers_{1};  // the device's own reference
};

}  // namespace hollin::device
