#include "base/sync.h"

#include <unordered_map>

namespace hollin {

void Mutex::AssertHeld() const {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    Fatal("Mutex::AssertHeld: the calling thread does not hold the lock");
  }
}

size_t detail::ThreadStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

void StripedRWMutex::Lock() {
  wmu_.Lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (Stripe& s : stripes_) {
    // Read sections are short: spin a little, then give the core to the readers.
    for (int spins = 0; s.readers.load(std::memory_order_acquire) != 0; spins++) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
}

void StripedRWMutex::RLockSlow(Stripe& s) {
  s.readers.fetch_sub(1, std::memory_order_release);
  // No writer is inside while wmu_ is held, and the next one waits for this stripe.
  MutexLock l(wmu_);
  s.readers.fetch_add(1, std::memory_order_relaxed);
}

bool StripedRWMutex::Held() const {
  if (writer_.load(std::memory_order_relaxed)) return true;
  for (const Stripe& s : stripes_) {
    if (s.readers.load(std::memory_order_relaxed) != 0) return true;
  }
  return false;
}

void CondVar::Wait(Mutex& mu) {
  std::unique_lock<std::mutex> ul(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  cv_.wait(ul);
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ul.release();
}

bool CondVar::WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> ul(mu.mu_, std::adopt_lock);
  mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
  const bool woken = cv_.wait_until(ul, deadline) == std::cv_status::no_timeout;
  mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ul.release();
  return woken;
}

bool CondVar::WaitFor(Mutex& mu, Duration d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A wait too long to have a deadline is a wait without one.
  if (d > Clock::time_point::max() - now) {
    Wait(mu);
    return true;
  }
  return WaitUntil(mu, now + std::chrono::duration_cast<Clock::duration>(d));
}

void Semaphore::Acquire() {
  MutexLock l(mu_);
  while (avail_ == 0) cv_.Wait(mu_);
  --avail_;
}

bool Semaphore::TryAcquire() {
  MutexLock l(mu_);
  if (avail_ == 0) return false;
  --avail_;
  return true;
}

bool Semaphore::AcquireUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock l(mu_);
  while (avail_ == 0) {
    if (!cv_.WaitUntil(mu_, deadline) && avail_ == 0) return false;
  }
  --avail_;
  return true;
}

bool Semaphore::AcquireFor(Duration d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (d > Clock::time_point::max() - now) {
    Acquire();
    return true;
  }
  return AcquireUntil(now + std::chrono::duration_cast<Clock::duration>(d));
}

void Semaphore::Release() {
  {
    MutexLock l(mu_);
    if (avail_ == capacity_) Fatal("Semaphore: Release without a matching Acquire");
    ++avail_;
  }
  cv_.Signal();
}

int64_t Semaphore::Available() const {
  MutexLock l(mu_);
  return avail_;
}

namespace detail {
namespace {

// Set once a thread's cache is being destroyed, so that a value's destructor that reads a cell
// then goes to the cell's lock instead of a dead cache. Trivially destructible on purpose.
thread_local bool cacheGone = false;

// Cells destroyed so far in the process.
std::atomic<uint64_t> cellsGone{0};

struct CellCache {
  ~CellCache() {
    cacheGone = true;
    for (CellFront& f : cellFront) f = CellFront{};
  }

  CellSlot* Find(uint64_t id) {
    // A dead cell's value may pin a whole object graph (a stopped node's): drop it soon, not
    // when the table next doubles.
    const uint64_t gone = cellsGone.load(std::memory_order_acquire);
    if (gone != seenGone) {
      seenGone = gone;
      Sweep();
    }
    CellFront& f = cellFront[id & (kCellFront - 1)];
    auto it = slots.find(id);
    if (it == slots.end()) {
      if (slots.size() >= sweepAt) Sweep();
      it = slots.try_emplace(id).first;
    }
    f.id = id;
    f.slot = &it->second;
    return f.slot;
  }

  // Drops slots whose value nobody else holds: the cell has moved on or is gone, so the slot can
  // only miss. Keeps the sweep amortised by waiting for the table to double.
  void Sweep() {
    for (auto it = slots.begin(); it != slots.end();) {
      const CellSlot& s = it->second;
      if (s.pins == 0 && (s.value == nullptr || s.value.use_count() == 1 || s.cell.expired())) {
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    for (CellFront& f : cellFront) f = CellFront{};
    sweepAt = std::max<size_t>(64, 2 * slots.size());
  }

  std::unordered_map<uint64_t, CellSlot> slots;
  size_t sweepAt = 64;
  uint64_t seenGone = 0;
};

thread_local CellCache cache;

}  // namespace

CellSlot* CellSlotSlow(uint64_t cellId) {
  if (cacheGone) return nullptr;
  return cache.Find(cellId);
}

void NoteCellGone() { cellsGone.fetch_add(1, std::memory_order_release); }

uint64_t NextCellGen() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace hollin
