// Setting an entry of a map that may not exist yet. A std::optional<Map> is the map that can be
// null (its JSON is null); Set makes it on the first write. Plain maps always exist.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace hollin::mak {

template <class Map, class K, class V>
void Set(std::optional<Map>* m, K&& k, V&& v) {
  if (!m->has_value()) m->emplace();
  (**m).insert_or_assign(std::forward<K>(k), std::forward<V>(v));
}

template <class Map, class K, class V>
void Set(std::unique_ptr<Map>* m, K&& k, V&& v) {
  if (!*m) *m = std::make_unique<Map>();
  (**m).insert_or_assign(std::forward<K>(k), std::forward<V>(v));
}

template <class Map, class K, class V>
void Set(Map* m, K&& k, V&& v) {
  m->insert_or_assign(std::forward<K>(k), std::forward<V>(v));
}

}  // namespace hollin::mak
