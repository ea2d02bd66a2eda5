// Maps with extra guarantees: OrderedMap remembers the order in which keys were first stored,
// RepopulateNonzero rebuilds a plain map in place, keeping its storage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hollin::mapx {

namespace detail {
template <class F, class... A>
bool Visit(F& fn, A&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
    fn(std::forward<A>(args)...);
    return true;
  } else {
    return static_cast<bool>(fn(std::forward<A>(args)...));
  }
}
}  // namespace detail

// A map whose walks follow the order in which each key was first stored. A key stored again keeps
// its place and only its value changes. The zero value is an empty, usable map.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class OrderedMap {
 public:
  OrderedMap() = default;

  void Set(const K& k, V v) {
    auto [it, inserted] = m.try_emplace(k, std::move(v));
    if (!inserted) {
      it->second = std::move(v);
      return;
    }
    keys.push_back(k);
  }
  bool Contains(const K& k) const { return m.find(k) != m.end(); }
  // The value and true, or V's empty value and false.
  std::pair<V, bool> GetOk(const K& k) const {
    auto it = m.find(k);
    if (it == m.end()) return {V{}, false};
    return {it->second, true};
  }
  V Get(const K& k) const { return GetOk(k).first; }
  // Removes k; a later Set of it appends it at the end.
  void Delete(const K& k) {
    if (m.erase(k) == 0) return;
    keys.erase(std::find_if(keys.begin(), keys.end(), [&](const K& x) { return Eq{}(x, k); }));
  }
  size_t Len() const { return keys.size(); }

  // fn(value) in key order; a fn returning false stops the walk.
  template <class F>
  void Values(F&& fn) const {
    for (const K& k : keys) {
      if (!detail::Visit(fn, m.find(k)->second)) return;
    }
  }
  // fn(key, value) in key order; a fn returning false stops the walk.
  template <class F>
  void All(F&& fn) const {
    for (const K& k : keys) {
      if (!detail::Visit(fn, k, m.find(k)->second)) return;
    }
  }
  // The keys in order.
  const std::vector<K>& Keys() const { return keys; }

 private:
  std::unordered_map<K, V, Hash, Eq> m;
  std::vector<K> keys;  // each key of m once, in first-stored order
};

// Rebuilds m in place: every value is set to V's empty value, fill(m) stores the entries that
// should exist, and every entry still holding the empty value is deleted, so m ends up with
// exactly the entries fill stored with a non-empty value, in the storage it already had.
template <class M, class F>
void RepopulateNonzero(M& m, F&& fill) {
  using V = typename M::mapped_type;
  for (auto& entry : m) entry.second = V{};
  fill(m);
  for (auto it = m.begin(); it != m.end();) {
    if (it->second == V{}) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

// The same for a map variable that may hold no map yet: it is made (empty) first.
template <class M, class F>
void RepopulateNonzero(std::optional<M>& m, F&& fill) {
  if (!m) m.emplace();
  RepopulateNonzero(*m, std::forward<F>(fill));
}

}  // namespace hollin::mapx
