// Locks, condition variables, once-only initialisation, semaphores and atomically published
// immutable records. Every package uses these rather than its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace hollin {

class CondVar;

// A non-recursive mutual exclusion lock. It remembers its holder so that AssertHeld can catch a
// caller of a ...Locked method that forgot the lock.
class HOLLIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() HOLLIN_ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() HOLLIN_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool TryLock() HOLLIN_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  // Stops the process when the calling thread does not hold the lock.
  void AssertHeld() const HOLLIN_ASSERT_CAPABILITY(this);
  // Whether some thread holds the lock: for assertions (unless the caller holds it, the answer can
  // change at once).
  bool Held() const { return owner_.load(std::memory_order_relaxed) != std::thread::id(); }
  // Whether the calling thread holds the lock.
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  friend class CondVar;
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex for its scope. Unlock and Lock let a scope drop the lock around a call out.
class HOLLIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) HOLLIN_ACQUIRE(mu) : mu_(mu) { mu.Lock(); }
  ~MutexLock() HOLLIN_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() HOLLIN_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() HOLLIN_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  Mutex& mutex() const { return mu_; }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over Mutex. Waits may wake spuriously: wait in a loop over the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) HOLLIN_REQUIRES(mu);
  void Wait(MutexLock& lock) HOLLIN_NO_THREAD_SAFETY_ANALYSIS { Wait(lock.mutex()); }
  // False when the time ran out before a wake-up.
  bool WaitFor(Mutex& mu, Duration d) HOLLIN_REQUIRES(mu);
  bool WaitFor(MutexLock& lock, Duration d) HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
    return WaitFor(lock.mutex(), d);
  }
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) HOLLIN_REQUIRES(mu);
  bool WaitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline)
      HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(lock.mutex(), deadline);
  }

  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A reader/writer lock (std::shared_mutex). On glibc it prefers readers: a steady stream of readers
// can hold off a writer, so keep read sections short.
class HOLLIN_CAPABILITY("rwmutex") RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock() HOLLIN_ACQUIRE() {
    mu_.lock();
    holders_.fetch_add(1, std::memory_order_relaxed);
  }
  void Unlock() HOLLIN_RELEASE() {
    holders_.fetch_sub(1, std::memory_order_relaxed);
    mu_.unlock();
  }
  bool TryLock() HOLLIN_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    holders_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void RLock() HOLLIN_ACQUIRE_SHARED() {
    mu_.lock_shared();
    holders_.fetch_add(1, std::memory_order_relaxed);
  }
  void RUnlock() HOLLIN_RELEASE_SHARED() {
    holders_.fetch_sub(1, std::memory_order_relaxed);
    mu_.unlock_shared();
  }
  bool TryRLock() HOLLIN_TRY_ACQUIRE_SHARED(true) {
    if (!mu_.try_lock_shared()) return false;
    holders_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Whether a writer or any reader holds the lock, for assertions (see Mutex::Held).
  bool Held() const { return holders_.load(std::memory_order_relaxed) > 0; }

 private:
  std::shared_mutex mu_;
  std::atomic<int> holders_{0};
};

namespace detail {
// A small number fixed per thread, handed out in turn.
size_t ThreadStripe();
}  // namespace detail

// A reader/writer lock for state that many threads read on a hot path. A reader writes only its
// thread's stripe, a cache line of its own, so readers on different cores never contend; a writer
// announces itself and waits for every stripe to drain, and readers that come meanwhile queue
// behind it. It takes about 1 KB. A read lock is released on the thread that took it, and a
// thread never takes it twice: a writer waiting between the two would stall both.
class HOLLIN_CAPABILITY("rwmutex") StripedRWMutex {
 public:
  StripedRWMutex() = default;
  StripedRWMutex(const StripedRWMutex&) = delete;
  StripedRWMutex& operator=(const StripedRWMutex&) = delete;

  void Lock() HOLLIN_ACQUIRE() HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  void Unlock() HOLLIN_RELEASE() HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
    writer_.store(false, std::memory_order_release);
    wmu_.Unlock();
  }
  void RLock() HOLLIN_ACQUIRE_SHARED() {
    Stripe& s = stripes_[detail::ThreadStripe() % kStripes];
    // Against the writer's store then load: either it sees this reader, or this reader sees it.
    s.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst)) [[unlikely]] RLockSlow(s);
  }
  void RUnlock() HOLLIN_RELEASE_SHARED() {
    stripes_[detail::ThreadStripe() % kStripes].readers.fetch_sub(1, std::memory_order_release);
  }
  // Whether a writer or any reader holds the lock, for assertions.
  bool Held() const;

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<int> readers{0};
  };
  void RLockSlow(Stripe& s);

  Stripe stripes_[kStripes];
  alignas(64) std::atomic<bool> writer_{false};
  Mutex wmu_;  // held by the writer throughout; readers that met one wait on it
};

// Scoped locks over RWMutex or StripedRWMutex.
template <class M = RWMutex>
class HOLLIN_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(M& mu) HOLLIN_ACQUIRE_SHARED(mu) : mu_(mu) { mu.RLock(); }
  ~ReaderLock() HOLLIN_RELEASE() { mu_.RUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  M& mu_;
};

template <class M = RWMutex>
class HOLLIN_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(M& mu) HOLLIN_ACQUIRE(mu) : mu_(mu) { mu.Lock(); }
  ~WriterLock() HOLLIN_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  M& mu_;
};

// Runs a function once for all callers; later callers wait for the first to finish. After that a
// call costs one atomic load. Calling Do again from inside the function deadlocks. A function that
// throws does not count as run.
class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(fn)();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// A value computed once, by the function given at construction or by the first Get(fn), and then
// returned to every caller.
template <class T>
class OnceValue {
 public:
  OnceValue() = default;
  explicit OnceValue(std::function<T()> fn) : fn_(std::move(fn)) {}
  OnceValue(const OnceValue&) = delete;
  OnceValue& operator=(const OnceValue&) = delete;

  const T& Get() const {
    once_.Do([this] {
      if (!fn_) Fatal("OnceValue: Get without a function");
      value_.emplace(fn_());
      fn_ = nullptr;  // let go of what the function captured
    });
    return *value_;
  }
  template <class F>
  const T& Get(F&& fn) const {
    once_.Do([&] {
      value_.emplace(std::forward<F>(fn)());
      fn_ = nullptr;
    });
    return *value_;
  }
  bool Done() const { return once_.Done(); }

 private:
  mutable Once once_;
  mutable std::optional<T> value_;
  mutable std::function<T()> fn_;
};

namespace detail {
template <class T>
struct OnceResultOf {
  using type = Result<T>;
};
template <>
struct OnceResultOf<void> {
  using type = Error;
};
}  // namespace detail

// A Result computed once and kept, failure included: a start that failed stays failed for every
// later caller. OnceResult<void> keeps an Error.
template <class T>
using OnceResult = OnceValue<typename detail::OnceResultOf<T>::type>;

// A counting semaphore of fixed capacity, all of it available at first.
// A context-aware Acquire belongs here once base/context.h exists (added by whoever needs it).
class Semaphore {
 public:
  explicit Semaphore(int64_t capacity) : capacity_(capacity), avail_(capacity) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Acquire() HOLLIN_EXCLUDES(mu_);
  bool TryAcquire() HOLLIN_EXCLUDES(mu_);
  // False when d passed without a unit becoming free.
  bool AcquireFor(Duration d) HOLLIN_EXCLUDES(mu_);
  bool AcquireUntil(std::chrono::steady_clock::time_point deadline) HOLLIN_EXCLUDES(mu_);
  // Releasing more than was acquired is a programming error.
  void Release() HOLLIN_EXCLUDES(mu_);
  // A snapshot, for diagnostics.
  int64_t Available() const HOLLIN_EXCLUDES(mu_);

 private:
  const int64_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  int64_t avail_ HOLLIN_GUARDED_BY(mu_);
};

// A trivially copyable value read and written atomically (sequentially consistent, as the
// system's atomics are).
template <class T>
class AtomicValue {
  static_assert(std::is_trivially_copyable_v<T>, "AtomicValue needs a trivially copyable type");

 public:
  constexpr AtomicValue() : v_(T{}) {}
  constexpr explicit AtomicValue(T v) : v_(v) {}
  AtomicValue(const AtomicValue&) = delete;
  AtomicValue& operator=(const AtomicValue&) = delete;

  T Load() const { return v_.load(); }
  void Store(T v) { v_.store(v); }
  T Swap(T v) { return v_.exchange(v); }
  bool CompareAndSwap(T old, T desired) { return v_.compare_exchange_strong(old, desired); }
  // Adds d and returns the new value.
  T Add(T d)
    requires std::is_integral_v<T>
  {
    return static_cast<T>(v_.fetch_add(d) + d);
  }

 private:
  std::atomic<T> v_;
};

namespace detail {
// One thread's cached copy of one AtomicCell's value.
struct CellSlot {
  uint64_t gen = 0;  // generation of value; 0 = nothing cached
  std::shared_ptr<const void> value;
  uint32_t pins = 0;  // live Snapshots borrowing value
  std::weak_ptr<const void> cell;  // expires with the cell
};
// A small direct-mapped index in front of each thread's table of slots, kept inline so that a hit
// costs no call. Trivial, so it needs no guard on access.
struct CellFront {
  uint64_t id = 0;
  CellSlot* slot = nullptr;
};
inline constexpr size_t kCellFront = 16;
inline thread_local CellFront cellFront[kCellFront];
// The calling thread's slot for a cell (made on first use), or nullptr while the thread's cache is
// being torn down at thread exit.
CellSlot* CellSlotSlow(uint64_t cellId);
inline CellSlot* CellSlotFor(uint64_t cellId) {
  const CellFront& f = cellFront[cellId & (kCellFront - 1)];
  if (f.id == cellId) return f.slot;
  return CellSlotSlow(cellId);
}
// Process-unique, increasing, never 0: cell ids and value generations.
uint64_t NextCellGen();
// Called by a cell's destructor once its liveness token is gone: every thread's cache then drops
// the slots of dead cells at its next lookup that misses the front index.
void NoteCellGone();
}  // namespace detail

// Holds a std::shared_ptr<const T> to an immutable record that writers replace and readers on hot
// paths read.
//
// Readers keep a per-thread cache of (generation, shared_ptr) per cell: a read is an acquire load
// of the cell's generation plus a thread-local lookup, and only a read after a Store takes the
// cell's lock. Writes take the lock and bump the generation. Measured alternatives: libstdc++ 12's
// std::atomic<std::shared_ptr> spins on a lock bit in the pointer on every load (and libc++ 15
// has none), and a mutex-guarded copy serialises readers; both also bounce the value's reference
// count between cores. Read() hands out a borrowed Snapshot and writes no shared memory at all;
// Load() returns an owning copy and pays one reference-count increment. With 8 reader threads on
// one cell (bench/sync, 15-core x86 VM) a read costs each thread about 8 ns with Read(), 300 ns
// with Load(), 700 ns with a mutex-guarded copy and 3.5 us with std::atomic<std::shared_ptr>;
// use Read() on packet paths.
//
// A thread keeps the last value it read of each cell alive until it reads that cell again or its
// cache is swept (when it starts reading new cells) or the thread exits.
template <class T>
class AtomicCell {
 public:
  AtomicCell() : AtomicCell(nullptr) {}
  explicit AtomicCell(std::shared_ptr<const T> v)
      : id_(detail::NextCellGen()), gen_(detail::NextCellGen()), cur_(std::move(v)) {}
  AtomicCell(const AtomicCell&) = delete;
  AtomicCell& operator=(const AtomicCell&) = delete;
  ~AtomicCell() {
    alive_.reset();
    detail::NoteCellGone();
  }

  // A borrowed view of the current value, valid while the Snapshot lives. It must stay on the
  // thread that took it; Share() gives an owning pointer to keep or pass on.
  class Snapshot {
   public:
    Snapshot(Snapshot&& o) noexcept : ptr_(o.ptr_), slot_(o.slot_), own_(std::move(o.own_)) {
      o.ptr_ = nullptr;
      o.slot_ = nullptr;
    }
    Snapshot& operator=(Snapshot&&) = delete;
    Snapshot(const Snapshot&) = delete;
    ~Snapshot() {
      if (slot_ != nullptr) --slot_->pins;
    }
    const T* get() const { return ptr_; }
    const T& operator*() const { return *ptr_; }
    const T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    std::shared_ptr<const T> Share() const {
      return std::static_pointer_cast<const T>(slot_ != nullptr ? slot_->value : own_);
    }

   private:
    friend class AtomicCell;
    Snapshot(detail::CellSlot* slot) : ptr_(static_cast<const T*>(slot->value.get())), slot_(slot) {
      ++slot_->pins;
    }
    explicit Snapshot(std::shared_ptr<const void> own)
        : ptr_(static_cast<const T*>(own.get())), own_(std::move(own)) {}
    const T* ptr_;
    detail::CellSlot* slot_ = nullptr;
    std::shared_ptr<const void> own_;
  };

  Snapshot Read() const {
    detail::CellSlot* s = detail::CellSlotFor(id_);
    const uint64_t g = gen_.load(std::memory_order_acquire);
    if (s != nullptr && s->gen == g) return Snapshot(s);
    if (s == nullptr || s->pins != 0) return Snapshot(std::shared_ptr<const void>(LoadLocked()));
    std::shared_ptr<const void> old = Refill(*s);
    return Snapshot(s);
  }

  std::shared_ptr<const T> Load() const {
    detail::CellSlot* s = detail::CellSlotFor(id_);
    const uint64_t g = gen_.load(std::memory_order_acquire);
    if (s != nullptr && s->gen == g) return std::static_pointer_cast<const T>(s->value);
    // A pinned slot is still borrowed by a Snapshot of an older value: leave it be.
    if (s == nullptr || s->pins != 0) return LoadLocked();
    std::shared_ptr<const void> old = Refill(*s);
    return std::static_pointer_cast<const T>(s->value);
  }

  void Store(std::shared_ptr<const T> v) { Swap(std::move(v)); }

  // Stores v and returns the value it replaced.
  std::shared_ptr<const T> Swap(std::shared_ptr<const T> v) {
    MutexLock l(mu_);
    std::swap(cur_, v);
    gen_.store(detail::NextCellGen(), std::memory_order_release);
    return v;
  }

  // Stores desired if the cell still holds expected (the same object); reports whether it did.
  bool CompareAndSwap(const std::shared_ptr<const T>& expected, std::shared_ptr<const T> desired) {
    std::shared_ptr<const T> old;  // freed after the lock is let go
    MutexLock l(mu_);
    if (cur_ != expected) return false;
    old = std::move(cur_);
    cur_ = std::move(desired);
    gen_.store(detail::NextCellGen(), std::memory_order_release);
    return true;
  }

 private:
  std::shared_ptr<const T> LoadLocked() const {
    MutexLock l(mu_);
    return cur_;
  }
  // Refreshes the slot and returns its previous value, for the caller to drop outside the lock.
  std::shared_ptr<const void> Refill(detail::CellSlot& s) const {
    std::shared_ptr<const void> old = std::move(s.value);
    MutexLock l(mu_);
    s.value = cur_;
    s.gen = gen_.load(std::memory_order_relaxed);
    if (s.cell.expired()) s.cell = alive_;
    return old;
  }

  const uint64_t id_;
  // Expires with the cell; the slots of every thread's cache hold it weakly.
  std::shared_ptr<const void> alive_ = std::make_shared<const int>(0);
  std::atomic<uint64_t> gen_;
  mutable Mutex mu_;
  std::shared_ptr<const T> cur_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin
