// List operations the node uses in many places. A std::vector cannot be null; where a list must
// tell null from empty its type is std::optional<std::vector<T>>, and the operations here that care
// (EqualSameNil) take that type.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace hollin::slicesx {

namespace detail {
// A uniform index in [0, n] from the process-wide random source (safe for concurrent use).
uint64_t RandomUpTo(uint64_t n);
}  // namespace detail

// Fisher-Yates in place: for i from the last index down to 1, swap element i with a uniformly
// chosen element in [0, i].
template <class T>
void Shuffle(std::vector<T>& s) {
  using std::swap;
  for (size_t i = s.size(); i > 1; i--) {
    size_t j = size_t(detail::RandomUpTo(i - 1));
    swap(s[i - 1], s[j]);
  }
}

// a0, b0, a1, b1, ... while both have elements, then the rest of the longer one.
template <class T>
std::vector<T> Interleave(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  size_t i = 0;
  for (; i < a.size() && i < b.size(); i++) {
    out.push_back(a[i]);
    out.push_back(b[i]);
  }
  out.insert(out.end(), a.begin() + i, a.end());
  out.insert(out.end(), b.begin() + i, b.end());
  return out;
}

// The elements that pass pred and those that fail, each in input order.
template <class T, class Pred>
std::pair<std::vector<T>, std::vector<T>> Partition(const std::vector<T>& s, Pred pred) {
  std::pair<std::vector<T>, std::vector<T>> out;
  for (const T& e : s) (pred(e) ? out.first : out.second).push_back(e);
  return out;
}

// Appends the elements of src that pass pred to dst, in order; returns dst.
template <class T, class Pred>
std::vector<T>& Filter(std::vector<T>& dst, const std::vector<T>& src, Pred pred) {
  for (const T& e : src) {
    if (pred(e)) dst.push_back(e);
  }
  return dst;
}

// Appends the elements of src that are not the zero value (for text: not empty) to dst.
template <class T>
std::vector<T>& AppendNonzero(std::vector<T>& dst, const std::vector<T>& src) {
  for (const T& e : src) {
    if (!(e == T{})) dst.push_back(e);
  }
  return dst;
}

// Equal when both are null, or neither is and they hold equal elements in order.
template <class T>
bool EqualSameNil(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || *a == *b;
}

// The map's keys (values), in the map's iteration order.
template <class Map>
std::vector<typename Map::key_type> MapKeys(const Map& m) {
  std::vector<typename Map::key_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

template <class Map>
std::vector<typename Map::mapped_type> MapValues(const Map& m) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

}  // namespace hollin::slicesx
