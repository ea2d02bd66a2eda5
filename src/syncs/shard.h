// Per-processor sharded values: writers touch a cell of their own, readers add the cells up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hollin::syncs {

namespace detail {
// The calling thread's shard number: threads are numbered round-robin on first use and keep
// their number, so as many busy threads as there are cells each get a cell of their own.
inline size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}
// The number of cells per ShardValue: the processor count rounded up to a power of two.
size_t ShardCount();
}  // namespace detail

// A list of cells, one per processor (rounded up to a power of two).
template <class T>
class ShardValue {
 public:
  ShardValue() : shards(detail::ShardCount()) {}
  ShardValue(const ShardValue&) = delete;
  ShardValue& operator=(const ShardValue&) = delete;

  // Calls f on the calling thread's cell.
  template <class F>
  void One(F&& f) {
    f(shards[detail::ThreadShard() & (shards.size() - 1)]);
  }
  // Calls f on every cell in turn.
  template <class F>
  void All(F&& f) const {
    for (const T& s : shards) f(s);
  }
  size_t Len() const { return shards.size(); }

 private:
  std::vector<T> shards;
};

// One counter cell, alone on its cache line (and the next, which some processors fetch in pairs).
struct alignas(64) intShard {
  std::atomic<int64_t> v{0};
  char spacer[64];
};

// A counter for hot paths written from many threads: Add costs one uncontended atomic add; Value
// reads the cells one after another, so it is a sum, not a consistent snapshot.
class ShardedInt {
 public:
  ShardedInt() : sv(std::make_unique<ShardValue<intShard>>()) {}

  void Add(int64_t delta) {
    sv->One([delta](intShard& s) { s.v.fetch_add(delta, std::memory_order_relaxed); });
  }
  int64_t Value() const {
    int64_t sum = 0;
    sv->All([&sum](const intShard& s) { sum += s.v.load(std::memory_order_relaxed); });
    return sum;
  }
  std::string String() const { return std::to_string(Value()); }

 private:
  std::unique_ptr<ShardValue<intShard>> sv;
};

inline ShardedInt NewShardedInt() { return ShardedInt(); }

}  // namespace hollin::syncs
