// The device's recycling pools, reference-counted packet slabs, element and container records and
// the device-wide work queues.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/sync.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/keypair.h"

namespace hollin::device {

class Peer;

// A slab's storage. Large ones are mapped straight from the system: their pages are touched only as
// packets fill them and go back when the slab is freed. From malloc, the first large slab freed
// would raise glibc's mmap threshold above the slab size; later slabs would then be carved from
// the arenas of whichever threads grew the pool, whose tops malloc_trim leaves resident.
class SlabStorage {
 public:
  static constexpr size_t kMapFrom = 64 * 1024;
  explicit SlabStorage(size_t bytes) : bytes_(bytes) {
    if (bytes < kMapFrom) {
      p_ = new uint8_t[bytes]();
      return;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<uint8_t*>(p);
  }
  SlabStorage(SlabStorage&& o) noexcept : p_(std::exchange(o.p_, nullptr)), bytes_(o.bytes_) {}
  SlabStorage& operator=(SlabStorage&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  ~SlabStorage() {
    if (p_ == nullptr) return;
    if (bytes_ < kMapFrom) {
      delete[] p_;
    } else {
      ::munmap(p_, bytes_);
    }
  }
  uint8_t* get() const { return p_; }

 private:
  uint8_t* p_ = nullptr;
  size_t bytes_ = 0;
};

// A free list with an optional bound on the objects handed out at once. The pool owns every object
// it ever made; Get and Put lend them, so a steady state allocates nothing.
//
// An empty free list grows by a fraction of what exists, so a working set that creeps past its
// high-water mark a few objects at a time costs a handful of growths over a run instead of one per
// new peak. Small records (the second constructor) grow by a quarter, in one allocation; objects
// owning storage (the slabs, third constructor) by an eighth, each slab its own allocation so that
// Shrink can give back any of them; made ones singly by an eighth.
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

  // Frees what was made in steps whose objects are all back in the pool, so a device gone idle
  // does not keep the storage of its busiest moment; returns the objects freed. Get makes new
  // ones as before.
  size_t Shrink() {
    std::vector<std::unique_ptr<T>> singles;
    std::vector<std::unique_ptr<T[]>> blocks;
    std::vector<SlabStorage> storage;
    MutexLock l(mu_);
    std::vector<T*> free(free_);
    std::sort(free.begin(), free.end());
    auto isFree = [&](T* t) { return std::binary_search(free.begin(), free.end(), t); };
    std::vector<T*> gone;
    for (size_t i = 0; i < singles_.size();) {
      if (isFree(singles_[i].get())) {
        gone.push_back(singles_[i].get());
        singles.push_back(std::move(singles_[i]));
        singles_.erase(singles_.begin() + std::ptrdiff_t(i));
      } else {
        i++;
      }
    }
    for (size_t i = 0; i < blocks_.size();) {
      T* b = blocks_[i].get();
      const size_t n = blockSizes_[i];
      bool all = true;
      for (size_t k = 0; k < n && all; k++) all = isFree(b + k);
      if (!all) {
        i++;
        continue;
      }
      for (size_t k = 0; k < n; k++) gone.push_back(b + k);
      blocks.push_back(std::move(blocks_[i]));
      blocks_.erase(blocks_.begin() + std::ptrdiff_t(i));
      blockSizes_.erase(blockSizes_.begin() + std::ptrdiff_t(i));
      if (bytes_ != 0) {
        storage.push_back(std::move(storage_[i]));
        storage_.erase(storage_.begin() + std::ptrdiff_t(i));
      }
    }
    if (gone.empty()) return 0;
    std::sort(gone.begin(), gone.end());
    free_.erase(std::remove_if(free_.begin(), free_.end(),
                               [&](T* t) { return std::binary_search(gone.begin(), gone.end(), t); }),
                free_.end());
    made_ -= gone.size();
    return gone.size();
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
      if (bytes_ != 0) {
        // A slab each, so Shrink can free every slab that is back, whichever are still lent.
        for (size_t i = 0; i < n; i++) {
          blocks_.push_back(std::make_unique<T[]>(1));
          blockSizes_.push_back(1);
          storage_.emplace_back(bytes_);
          initMem_(blocks_.back()[0], std::span<uint8_t>(storage_.back().get(), bytes_));
          free_.push_back(blocks_.back().get());
        }
        made_ = total;
        return;
      }
      blocks_.push_back(std::make_unique<T[]>(n));
      blockSizes_.push_back(n);
      T* block = blocks_.back().get();
      for (size_t i = 0; i < n; i++) {
        if (init_) init_(block[i]);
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
  std::vector<size_t> blockSizes_ HOLLIN_GUARDED_BY(mu_);  // objects in each of blocks_
  std::vector<SlabStorage> storage_ HOLLIN_GUARDED_BY(mu_);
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

// A thread's scratch vector for hand-overs made on it, so a steady flow allocates nothing; a
// hand-over nested inside another on the same thread gets a fresh one instead.
template <class V>
class ThreadScratch {
 public:
  ThreadScratch() : outer_(!std::exchange(busy(), true)) {}
  ~ThreadScratch() {
    if (outer_) busy() = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  V& get() { return outer_ ? shared() : nested_; }

 private:
  static V& shared() {
    thread_local V v;
    return v;
  }
  static bool& busy() {
    thread_local bool b = false;
    return b;
  }
  const bool outer_;
  V nested_;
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

// The queue a worker of this thread last took an item from, while it still works on that item.
inline thread_local const void* t_workQueueBusy = nullptr;

// A device-wide queue that closes when its last writer lets go, and the workers that drain it.
// Workers are started as items arrive, up to the configured number, and retired after an idle
// spell: an idle device keeps no thread per CPU.
//
// A worker is started when an item is queued and no worker is waiting for one (a backlog), or none
// is alive. Each spell, the workers beyond the most that were busy at once during the spell are
// asked to retire by a marker item behind the real ones; a worker that takes a marker while real
// items are still queued keeps working, so an item never waits without a worker and the order of
// the items is the queue's.
template <class T>
class WorkQueue {
  struct Item {
    T v{};
    bool retire = false;
  };

 public:
  // What writers and workers use: a channel's operations over the queue.
  class Channel {
   public:
    explicit Channel(WorkQueue& q) : q_(q) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Blocks while the queue is full.
    void Send(T v) {
      q_.ch_.Send(Item{std::move(v), false});
      q_.kick();
    }
    // Queues only if that needs no waiting; v is moved from only when queued.
    bool TrySend(T&& v) {
      Item it{std::move(v), false};
      if (!q_.ch_.TrySend(std::move(it))) {
        v = std::move(it.v);
        return false;
      }
      q_.kick();
      return true;
    }
    // The next item; nullopt once the queue is closed and drained, or when the calling worker is
    // retired (it must then end).
    std::optional<T> Recv() { return q_.recv(); }
    // Items queued now.
    size_t Len() const {
      const size_t n = q_.ch_.Len();
      const size_t markers = size_t(std::max(0, q_.markers_.load(std::memory_order_relaxed)));
      return n > markers ? n - markers : 0;
    }
    // Workers waiting for an item right now (for tests).
    size_t BlockedReceivers() const { return q_.ch_.BlockedReceivers(); }

   private:
    WorkQueue& q_;
  };

  explicit WorkQueue(size_t cap) : ch_(cap), c(*this) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Before any item is queued.
  void SetCapacity(size_t cap) { ch_ = Chan<Item>(cap); }
  // Before any item is queued: at most max workers, each started by start(id) with the lowest id
  // (from 1) not in use; it runs c.Recv() until that returns nullopt and then calls Ended(id).
  // idle, if given, runs on the last worker to retire, with no lock held.
  void SetWorkers(int max, Clock& clock, Duration spell, std::function<void(int)> start,
                  std::function<void()> idle = nullptr) {
    MutexLock l(mu_);
    max_ = max;
    clock_ = &clock;
    spell_ = spell;
    start_ = std::move(start);
    idle_ = std::move(idle);
  }
  void Ended(int id) {
    MutexLock l(mu_);
    if (id >= 1 && size_t(id) <= ids_.size()) ids_[size_t(id) - 1] = false;
  }
  // Stops retiring workers and waits for a retirement pass in progress; workers still start on
  // demand, so the queue drains.
  void StopRetiring() {
    MutexLock l(mu_);
    closing_ = true;
    if (armed_ && timer_.Stop()) armed_ = false;
    while (armed_) spellCv_.Wait(mu_);
  }
  // Workers alive (started and not retired).
  int LiveWorkers() const { return live_.load(); }

  void Add(int n) { writers_.fetch_add(n, std::memory_order_relaxed); }
  void Done() {
    if (writers_.fetch_sub(1, std::memory_order_acq_rel) == 1) ch_.Close();
  }

 private:
  void kick() {
    const int n = live_.load();
    if (n >= max_ || (n > 0 && ch_.Len() == 0)) return;
    int id = 0;
    {
      MutexLock l(mu_);
      const int live = live_.load();
      if (!start_ || live >= max_) return;
      if (live > 0 && ch_.Len() <= size_t(markers_.load())) return;
      live_.fetch_add(1);
      size_t i = 0;
      while (i < ids_.size() && ids_[i]) i++;
      if (i == ids_.size()) ids_.push_back(false);
      ids_[i] = true;
      id = int(i) + 1;
      if (!armed_ && !closing_) {
        armed_ = true;
        timer_ = clock_->AfterFunc(spell_, [this] { spellEnded(); });
      }
    }
    start_(id);
  }

  std::optional<T> recv() {
    if (t_workQueueBusy == this) {
      busy_.fetch_sub(1, std::memory_order_relaxed);
      t_workQueueBusy = nullptr;
    }
    for (;;) {
      std::optional<Item> it = ch_.Recv();
      if (!it.has_value()) return std::nullopt;
      if (!it->retire) {
        const int b = busy_.fetch_add(1, std::memory_order_relaxed) + 1;
        for (int p = peak_.load(std::memory_order_relaxed);
             b > p && !peak_.compare_exchange_weak(p, b, std::memory_order_relaxed);) {
        }
        t_workQueueBusy = this;
        return std::move(it->v);
      }
      bool last = false;
      {
        MutexLock l(mu_);
        markers_.fetch_sub(1);
        // Leaving before the queue is looked at pairs with kick, which looks at the queue before
        // the count of workers: one of the two sees the other.
        last = live_.fetch_sub(1) == 1;
        if (ch_.Len() > size_t(markers_.load())) {
          live_.fetch_add(1);
          continue;
        }
      }
      if (last && idle_) idle_();
      return std::nullopt;
    }
  }

  void spellEnded() {
    MutexLock l(mu_);
    if (closing_) {
      armed_ = false;
      spellCv_.Broadcast();
      return;
    }
    const int busy = busy_.load(std::memory_order_relaxed);
    const int peak = std::max(peak_.exchange(busy, std::memory_order_relaxed), busy);
    for (int excess = live_.load() - markers_.load() - peak; excess > 0; excess--) {
      if (!ch_.TrySend(Item{T{}, true})) break;
      markers_.fetch_add(1);
    }
    if (live_.load() > 0) {
      timer_ = clock_->AfterFunc(spell_, [this] { spellEnded(); });
    } else {
      armed_ = false;
      spellCv_.Broadcast();
    }
  }

  Chan<Item> ch_;
  std::atomic<int64_t> writers_{1};  // the device's own reference
  std::atomic<int> live_{0};         // changed under mu_
  std::atomic<int> markers_{0};      // retirement markers queued; changed under mu_
  std::atomic<int> busy_{0};         // workers working on an item
  std::atomic<int> peak_{0};         // the most busy at once since the spell began
  Mutex mu_;
  CondVar spellCv_;
  int max_ = 0;  // written before any item is queued
  Clock* clock_ = nullptr;
  Duration spell_{};
  std::function<void(int)> start_;
  std::function<void()> idle_;
  std::vector<bool> ids_ HOLLIN_GUARDED_BY(mu_);
  bool armed_ HOLLIN_GUARDED_BY(mu_) = false;
  bool closing_ HOLLIN_GUARDED_BY(mu_) = false;
  Timer timer_ HOLLIN_GUARDED_BY(mu_);

 public:
  Channel c;
};

}  // namespace hollin::device
