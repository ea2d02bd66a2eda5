// Map<K, V>: a hash map guarded by a reader/writer lock, for caches and registries read far more
// often than written.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/sync.h"
#include "base/thread_annotations.h"

namespace hollin::syncs {

// The zero value is an empty map, ready for use. No operation runs a caller's function with the
// lock held except LoadOrInit's init (under the write lock: it must not use the same map) and
// the Keys walk (under the read lock: the walker must not write to the same map).
template <class K, class V, class Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value and true, or the zero value and false.
  std::pair<V, bool> Load(const K& key) const {
    ReaderLock l(mu);
    auto it = m.find(key);
    if (it == m.end()) return {V{}, false};
    return {it->second, true};
  }

  // The value and loaded = true when key is present; otherwise stores init() under key and
  // returns it with loaded = false. init runs at most once per key, never alongside another
  // writer of this map.
  template <class F>
  std::pair<V, bool> LoadOrInit(const K& key, F&& init) {
    {
      ReaderLock l(mu);
      auto it = m.find(key);
      if (it != m.end()) return {it->second, true};
    }
    WriterLock l(mu);
    auto it = m.find(key);
    if (it != m.end()) return {it->second, true};
    auto [ins, ok] = m.emplace(key, std::forward<F>(init)());
    (void)ok;
    return {ins->second, false};
  }

  void Store(const K& key, V value) {
    WriterLock l(mu);
    m.insert_or_assign(key, std::move(value));
  }

  // Stores value and returns the previous one (the zero value when key was absent).
  V Swap(const K& key, V value) {
    WriterLock l(mu);
    auto [it, inserted] = m.try_emplace(key, std::move(value));
    if (inserted) return V{};
    std::swap(it->second, value);
    return value;
  }

  void Delete(const K& key) {
    WriterLock l(mu);
    m.erase(key);
  }

  ptrdiff_t Len() const {
    ReaderLock l(mu);
    return static_cast<ptrdiff_t>(m.size());
  }

  // Calls yield(key) for each key in no particular order, holding the read lock throughout; a
  // yield returning false stops the walk.
  template <class F>
  void Keys(F&& yield) const {
    ReaderLock l(mu);
    for (const auto& kv : m) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const K&>>) {
        yield(kv.first);
      } else {
        if (!yield(kv.first)) return;
      }
    }
  }

 private:
  mutable RWMutex mu;
  std::unordered_map<K, V, Hash> m HOLLIN_GUARDED_BY(mu);
};

}  // namespace hollin::syncs
