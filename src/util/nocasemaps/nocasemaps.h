// Case-insensitive lookup in maps keyed by lower-case text, without allocating for short keys.
// For lookups that never allocate, key the map with a transparent comparator (std::less<>) or a
// transparent hash, so that it can be searched with a std::string_view.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace hollin::nocasemaps {

// The Unicode simple lower-case mapping of r (r itself when it has none).
char32_t ToLower(char32_t r);

namespace detail {

// Lowers s into a fixed buffer when the result fits, else into a heap string.
class LowerKey {
 public:
  static constexpr size_t kStack = 32;
  explicit LowerKey(std::string_view s);
  std::string_view view() const { return heap_.empty() ? std::string_view(stack_, n_) : heap_; }

 private:
  char stack_[kStack];
  size_t n_ = 0;
  std::string heap_;
};

// Whether s holds an ASCII upper-case letter or any byte of 0x80 or above.
bool NeedsLowering(std::string_view s);

template <class Map>
auto Find(const Map& m, std::string_view k) {
  if constexpr (requires { m.find(k); }) {
    return m.find(k);
  } else {
    return m.find(typename Map::key_type(k));
  }
}

}  // namespace detail

// Appends s lower-cased to dst: ASCII letters by adding 32, other characters by their simple
// lower-case mapping, each byte of invalid UTF-8 becoming U+FFFD.
void AppendToLower(std::string& dst, std::string_view s);

// The value under the lower-cased key and true, or a zero value and false.
template <class Map>
std::pair<typename Map::mapped_type, bool> GetOk(const Map& m, std::string_view key) {
  if (!detail::NeedsLowering(key)) {
    auto it = detail::Find(m, key);
    if (it == m.end()) return {typename Map::mapped_type{}, false};
    return {it->second, true};
  }
  detail::LowerKey lk(key);
  auto it = detail::Find(m, lk.view());
  if (it == m.end()) return {typename Map::mapped_type{}, false};
  return {it->second, true};
}

}  // namespace hollin::nocasemaps
