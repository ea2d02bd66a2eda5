// Generic membership containers:
//   Set<T>        an unordered set; its list form (Slice, JSON) is sorted for number and text kinds
//   Slice<T>      a set that keeps first-insertion order, cheap for a handful of members
//   HandleSet<T>  registrations filed under a fresh opaque Handle and removed by it
//
// Nothing here locks: a set shared between tasks is guarded by its holder's lock.
//
// Sets are values: copying a Set copies its members (that is how a record holding one is cloned),
// and Clone is the same copy spelt out. A default-constructed Set is empty and usable; Add never
// needs Make first (Make is kept for code that calls it before filling a set).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace hollin::set {

// How Set's list form orders members. Only the member's kind decides, never its value or any
// text form: signed and unsigned integers and floats ascending by value, texts bytewise ascending,
// everything else (booleans, arrays, records, pointers, keys, addresses) in no defined order.
// Enums follow their underlying integer. A named type that wraps a number or a text declares its
// kind by specialising OrderKey with `static auto Get(const T&)` returning that number or text:
//
//   template <> struct set::OrderKey<NodeID> { static int64_t Get(const NodeID& n) { return n.v; } };
template <class T>
struct OrderKey {};

namespace detail {

template <class T>
concept HasOrderKey = requires(const T& v) { OrderKey<T>::Get(v); };

template <class T>
concept TextKind = std::is_convertible_v<const T&, std::string_view>;

template <class T>
constexpr bool NumberKind() {
  return (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T> ||
         std::is_enum_v<T>;
}

template <class T>
constexpr bool Ordered() {
  if constexpr (HasOrderKey<T>) {
    using K = std::remove_cvref_t<decltype(OrderKey<T>::Get(std::declval<const T&>()))>;
    return NumberKind<K>() || TextKind<K>;
  } else {
    return NumberKind<T>() || TextKind<T>;
  }
}

template <class T>
bool KindLess(const T& a, const T& b) {
  if constexpr (HasOrderKey<T>) {
    return KindLess(OrderKey<T>::Get(a), OrderKey<T>::Get(b));
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    return static_cast<U>(a) < static_cast<U>(b);
  } else if constexpr (TextKind<T>) {
    // Bytewise: string_view compares through char_traits<char>, which compares as unsigned char.
    return std::string_view(a) < std::string_view(b);
  } else {
    return a < b;
  }
}

inline bool IsNull(std::string_view raw) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!raw.empty() && space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && space(raw.back())) raw.remove_suffix(1);
  return raw == "null";
}

}  // namespace detail

template <class T, class Hash = std::hash<T>>
class Set {
 public:
  Set() = default;

  // A set holding the given members; duplicates collapse.
  template <class... U>
  static Set Of(U&&... members) {
    Set s;
    s.m.reserve(sizeof...(members));
    (s.m.insert(T(std::forward<U>(members))), ...);
    return s;
  }
  static Set SetOf(const std::vector<T>& members) {
    Set s;
    s.AddSlice(members);
    return s;
  }

  // Gives the set storage of its own; members stay. A no-op here: every Set has storage.
  void Make() {}

  void Add(const T& v) { m.insert(v); }
  void Add(T&& v) { m.insert(std::move(v)); }
  void AddSlice(const std::vector<T>& vs) {
    for (const T& v : vs) m.insert(v);
  }
  void Delete(const T& v) { m.erase(v); }
  bool Contains(const T& v) const { return m.find(v) != m.end(); }
  ptrdiff_t Len() const { return static_cast<ptrdiff_t>(m.size()); }
  // For json::OmitEmpty.
  bool empty() const { return m.empty(); }

  // Same members.
  bool Equal(const Set& o) const {
    if (m.size() != o.m.size()) return false;
    for (const T& v : m) {
      if (!o.Contains(v)) return false;
    }
    return true;
  }
  friend bool operator==(const Set& a, const Set& b) { return a.Equal(b); }

  // An independent copy.
  Set Clone() const { return *this; }

  // Every member once, ascending for number and text kinds (see OrderKey), else in no defined
  // order.
  std::vector<T> Slice() const {
    std::vector<T> out;
    out.reserve(m.size());
    out.insert(out.end(), m.begin(), m.end());
    if constexpr (detail::Ordered<T>()) {
      std::sort(out.begin(), out.end(), [](const T& a, const T& b) { return detail::KindLess(a, b); });
    }
    return out;
  }

  // A JSON array of the members in Slice order; [] when empty.
  Error MarshalJSON(std::string& out) const {
    const std::vector<T> members = Slice();
    if (members.empty()) {
      out.append("[]");
      return {};
    }
    return json::AppendMarshal(out, members);
  }
  // Replaces the members by those of a JSON array (null: none). On a decoding error the set keeps
  // its members and the decoder's error is returned.
  Error UnmarshalJSON(std::string_view raw) {
    std::vector<T> members;
    if (!detail::IsNull(raw)) {
      if (Error err = json::Unmarshal(raw, members)) return err;
    }
    *this = SetOf(members);
    return {};
  }

  // Iteration in storage order, for holders that walk their members.
  auto begin() const { return m.begin(); }
  auto end() const { return m.end(); }

 private:
  std::unordered_set<T, Hash> m;
};

template <class T, class Hash = std::hash<T>, class... U>
Set<T, Hash> Of(U&&... members) {
  return Set<T, Hash>::Of(std::forward<U>(members)...);
}

template <class T, class Hash = std::hash<T>>
Set<T, Hash> SetOf(const std::vector<T>& members) {
  return Set<T, Hash>::SetOf(members);
}

// A set in first-insertion order. Up to kIndexAfter members it searches its list; when the list
// grows past that it builds a hash index once and keeps it for good. There is no removal.
template <class T, class Hash = std::hash<T>>
class Slice {
 public:
  static constexpr size_t kIndexAfter = 8;

  Slice() = default;

  // Appends each value not yet present, in argument order.
  template <class... U>
  void Add(U&&... values) {
    (AddOne(std::forward<U>(values)), ...);
  }
  bool Contains(const T& v) const {
    if (set) return set->find(v) != set->end();
    return std::find(slice.begin(), slice.end(), v) != slice.end();
  }
  ptrdiff_t Len() const { return static_cast<ptrdiff_t>(slice.size()); }
  // The members, oldest first.
  const std::vector<T>& Items() const { return slice; }
  // Whether the hash index has been built.
  bool Indexed() const { return set.has_value(); }

 private:
  template <class U>
  void AddOne(U&& v) {
    if (Contains(v)) return;
    slice.emplace_back(std::forward<U>(v));
    if (set) {
      set->insert(slice.back());
    } else if (slice.size() > kIndexAfter) {
      set.emplace(slice.begin(), slice.end(), slice.size());
    }
  }

  std::vector<T> slice;
  std::optional<std::unordered_set<T, Hash>> set;
};

// An opaque registration key. Every handle from NewHandle is distinct from every other one made in
// this process and from the zero Handle; copies compare equal.
class Handle {
 public:
  Handle() = default;
  friend bool operator==(const Handle&, const Handle&) = default;
  bool IsZero() const { return v == 0; }
  uint64_t Hash() const { return v; }

 private:
  friend Handle NewHandle();
  explicit Handle(uint64_t id) : v(id) {}
  uint64_t v = 0;
};

inline Handle NewHandle() {
  static std::atomic<uint64_t> next{0};
  return Handle(next.fetch_add(1, std::memory_order_relaxed) + 1);
}

struct HandleHash {
  size_t operator()(const Handle& h) const { return std::hash<uint64_t>()(h.Hash()); }
};

// Values filed under fresh handles. The same value added twice is two entries.
template <class T>
class HandleSet {
 public:
  using Map = std::unordered_map<Handle, T, HandleHash>;

  Handle Add(T v) {
    Handle h = NewHandle();
    m.emplace(h, std::move(v));
    return h;
  }
  // Removes h's entry; an unknown or already removed handle is not an error.
  void Delete(const Handle& h) { m.erase(h); }
  ptrdiff_t Len() const { return static_cast<ptrdiff_t>(m.size()); }
  bool Contains(const Handle& h) const { return m.find(h) != m.end(); }

  // Walks the entries (handle, value) in no particular order.
  typename Map::const_iterator begin() const { return m.begin(); }
  typename Map::const_iterator end() const { return m.end(); }
  typename Map::iterator begin() { return m.begin(); }
  typename Map::iterator end() { return m.end(); }

 private:
  Map m;
};

}  // namespace hollin::set

template <>
struct std::hash<hollin::set::Handle> {
  size_t operator()(const hollin::set::Handle& h) const { return hollin::set::HandleHash()(h); }
};
