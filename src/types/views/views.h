// Read-only views of shared data. A long-lived component keeps records and lists behind views
// and hands views out instead of copies; whoever needs to change something copies it first
// (AsSlice, AsMap, AsStruct) and publishes a new record.
//
// Every view holds its data as std::shared_ptr<const ...> in one field, ж (MapFn also holds its
// element function, wrapv). Copying a view bumps a reference count and copies no data. A view
// over a field of a record shares ownership of the whole record (an aliasing pointer), so the
// field stays alive as long as any view of it does.
//
// Null and empty. The zero view is null: it reads as empty and writes JSON null. A present list or
// map may be empty; it then writes [] or {}. Which one a view over a record field is follows the
// field's own JSON form: a std::vector or map field writes null when empty, so its view is null
// when it is empty; a std::optional<std::vector<T>> field tells the two apart, and so does its
// view. SliceOf(std::vector) makes a present view even of an empty list.
//
// The data behind a view never changes while views of it exist, so views need no lock.
//
// JSON: a view writes exactly what the engine writes for the data itself, and can be read into
// only while it is null ("already initialized" otherwise, also over an empty list or map). The
// engine has no streaming hooks, so the views have no MarshalJSONTo / UnmarshalJSONFrom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/strconv.h"

namespace hollin::views {

// "already initialized": reading JSON into a view that already refers to data.
const Error& ErrAlreadyInitialized();

namespace detail {

template <class T>
inline constexpr bool IsSharedPtr = false;
template <class T>
inline constexpr bool IsSharedPtr<std::shared_ptr<T>> = true;

// Calls fn with args; a callback that returns a bool stops the walk with false.
template <class F, class... A>
bool Visit(F& fn, A&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
    fn(std::forward<A>(args)...);
    return true;
  } else {
    return static_cast<bool>(fn(std::forward<A>(args)...));
  }
}

[[noreturn]] void IndexOutOfRange(size_t i, size_t len);
[[noreturn]] void NoElementFunction();
[[noreturn]] void InvalidView(const std::string& type);

// Appends the JSON of a present container: [] or {} when it is empty (the engine would write null
// for an empty std::vector or map), else the engine's form. On error out is left as it was.
template <class C>
Error AppendPresent(std::string& out, const C& c, std::string_view emptyText) {
  if (c.empty()) {
    out.append(emptyText);
    return {};
  }
  return json::AppendMarshal(out, c);
}

// Decodes raw into a fresh container; "null" leaves it absent.
template <class C>
Error DecodeFresh(std::string_view raw, std::shared_ptr<const C>& into) {
  std::optional<C> fresh;
  if (Error err = json::Unmarshal(raw, fresh)) return err;
  if (fresh) into = std::make_shared<const C>(std::move(*fresh));
  return {};
}

inline bool IsNullText(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' ||
                          raw.front() == '\r')) {
    raw.remove_prefix(1);
  }
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' ||
                          raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return raw == "null";
}

}  // namespace detail

// The view of one element or member e that lives inside data owned by owner: a record held by
// pointer gives the view of that pointer (invalid for null), a record held by value a view that
// points into the owner. V is constructible from std::shared_ptr<const X>.
template <class V, class O, class E>
V ViewOver(const std::shared_ptr<O>& owner, const E& e) {
  if constexpr (detail::IsSharedPtr<E>) {
    (void)owner;
    return V(std::shared_ptr<const typename E::element_type>(e));
  } else {
    return V(std::shared_ptr<const E>(owner, &e));
  }
}

// ---- Slice ----

// A read-only list of T whose elements are handed out by const reference.
template <class T>
class Slice {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  Slice() = default;
  explicit Slice(std::shared_ptr<const std::vector<T>> list) : ж(std::move(list)) {}

  size_t Len() const { return ж ? ж->size() : 0; }
  // Element i; 0 <= i < Len, else the process stops.
  const T& At(size_t i) const {
    if (i >= Len()) detail::IndexOutOfRange(i, Len());
    return (*ж)[i];
  }
  // fn(index, element) for each element, first to last; a fn returning false stops the walk.
  template <class F>
  void All(F&& fn) const {
    for (size_t i = 0; i < Len(); ++i) {
      if (!detail::Visit(fn, i, (*ж)[i])) return;
    }
  }
  // dst with every element appended.
  std::vector<T> AppendTo(std::vector<T> dst) const {
    if (ж) dst.insert(dst.end(), ж->begin(), ж->end());
    return dst;
  }
  // A copy: nullopt for a null view, an empty list for an empty one.
  std::optional<std::vector<T>> AsSlice() const {
    if (!ж) return std::nullopt;
    return *ж;
  }
  // A copy as a plain list, for fields that write null when empty anyway.
  std::vector<T> AsVector() const { return ж ? *ж : std::vector<T>(); }
  template <class P>
  bool ContainsFunc(P&& pred) const {
    for (const T& e : *this) {
      if (pred(e)) return true;
    }
    return false;
  }

  const_iterator begin() const { return ж ? ж->begin() : Empty().begin(); }
  const_iterator end() const { return ж ? ж->end() : Empty().end(); }
  // The elements as a span, for functions that take one; valid while the view lives.
  std::span<const T> Span() const {
    if (!ж) return {};
    return std::span<const T>(ж->data(), ж->size());
  }

  // Null views are zero (json::OmitZero leaves them out).
  bool IsZero() const { return !ж; }

  Error MarshalJSON(std::string& out) const {
    if (!ж) {
      out.append("null");
      return {};
    }
    return detail::AppendPresent(out, *ж, "[]");
  }
  // Only into a null view; an empty text leaves it null, and so does null.
  Error UnmarshalJSON(std::string_view raw) {
    if (ж) return ErrAlreadyInitialized();
    if (raw.empty()) return {};
    return detail::DecodeFresh(raw, ж);
  }

 private:
  static const std::vector<T>& Empty() {
    static const std::vector<T> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<T>> ж;
};

// A present view that owns list (empty stays empty, not null).
template <class T>
Slice<T> SliceOf(std::vector<T> list) {
  return Slice<T>(std::make_shared<const std::vector<T>>(std::move(list)));
}
template <class T>
Slice<T> SliceOf(std::optional<std::vector<T>> list) {
  if (!list) return Slice<T>();
  return SliceOf(std::move(*list));
}
template <class T>
Slice<T> SliceOf(std::shared_ptr<const std::vector<T>> list) {
  return Slice<T>(std::move(list));
}
// A view of a list field inside data owned by owner; null when the field is empty.
template <class O, class T>
Slice<T> SliceOver(const std::shared_ptr<O>& owner, const std::vector<T>& list) {
  if (list.empty()) return Slice<T>();
  return Slice<T>(std::shared_ptr<const std::vector<T>>(owner, &list));
}
// Null only when the field is.
template <class O, class T>
Slice<T> SliceOver(const std::shared_ptr<O>& owner, const std::optional<std::vector<T>>& list) {
  if (!list) return Slice<T>();
  return Slice<T>(std::shared_ptr<const std::vector<T>>(owner, &*list));
}

// Whether some element equals v.
template <class T, class U>
bool SliceContains(const Slice<T>& s, const U& v) {
  for (const T& e : s) {
    if (e == v) return true;
  }
  return false;
}

// Same length and equal elements in order; a null view equals an empty one.
template <class T>
bool SliceEqual(const Slice<T>& a, const Slice<T>& b) {
  if (a.Len() != b.Len()) return false;
  for (size_t i = 0; i < a.Len(); ++i) {
    if (!(a.At(i) == b.At(i))) return false;
  }
  return true;
}

// ---- SliceView ----

// A read-only list of records (held by value or by pointer) that hands out each element as its
// view V.
template <class T, class V>
class SliceView {
 public:
  SliceView() = default;
  explicit SliceView(std::shared_ptr<const std::vector<T>> list) : ж(std::move(list)) {}

  size_t Len() const { return ж ? ж->size() : 0; }
  V At(size_t i) const {
    if (i >= Len()) detail::IndexOutOfRange(i, Len());
    return ViewOver<V>(ж, (*ж)[i]);
  }
  // fn(index, view) for each element; a fn returning false stops the walk.
  template <class F>
  void All(F&& fn) const {
    for (size_t i = 0; i < Len(); ++i) {
      if (!detail::Visit(fn, i, ViewOver<V>(ж, (*ж)[i]))) return;
    }
  }

  bool IsZero() const { return !ж; }

  Error MarshalJSON(std::string& out) const {
    if (!ж) {
      out.append("null");
      return {};
    }
    return detail::AppendPresent(out, *ж, "[]");
  }
  Error UnmarshalJSON(std::string_view raw) {
    if (ж) return ErrAlreadyInitialized();
    if (raw.empty()) return {};
    return detail::DecodeFresh(raw, ж);
  }

  void Format(FmtState& s, char verb) const {
    if (ж) {
      s.Print(*ж, verb);
    } else {
      s.Print(std::vector<T>(), verb);
    }
  }

 private:
  std::shared_ptr<const std::vector<T>> ж;
};

template <class V, class T>
SliceView<T, V> SliceViewOf(std::vector<T> list) {
  return SliceView<T, V>(std::make_shared<const std::vector<T>>(std::move(list)));
}
template <class V, class O, class T>
SliceView<T, V> SliceViewOver(const std::shared_ptr<O>& owner, const std::vector<T>& list) {
  if (list.empty()) return SliceView<T, V>();
  return SliceView<T, V>(std::shared_ptr<const std::vector<T>>(owner, &list));
}
template <class V, class O, class T>
SliceView<T, V> SliceViewOver(const std::shared_ptr<O>& owner,
                              const std::optional<std::vector<T>>& list) {
  if (!list) return SliceView<T, V>();
  return SliceView<T, V>(std::shared_ptr<const std::vector<T>>(owner, &*list));
}

// ---- Map ----

// A read-only map from K to V; values are handed out by value.
template <class K, class V, class M = std::map<K, V>>
class Map {
 public:
  Map() = default;
  explicit Map(std::shared_ptr<const M> m) : ж(std::move(m)) {}

  size_t Len() const { return ж ? ж->size() : 0; }
  // The value, or V's empty value when k is absent.
  V Get(const K& k) const { return GetOk(k).first; }
  std::pair<V, bool> GetOk(const K& k) const {
    if (ж) {
      auto it = ж->find(k);
      if (it != ж->end()) return {it->second, true};
    }
    return {V{}, false};
  }
  bool Contains(const K& k) const { return ж && ж->find(k) != ж->end(); }
  // fn(key, value) in the map's own order; a fn returning false stops the walk.
  template <class F>
  void All(F&& fn) const {
    if (!ж) return;
    for (const auto& [k, v] : *ж) {
      if (!detail::Visit(fn, k, v)) return;
    }
  }
  // A copy: nullopt for a null view.
  std::optional<M> AsMap() const {
    if (!ж) return std::nullopt;
    return *ж;
  }

  bool IsZero() const { return !ж; }

  Error MarshalJSON(std::string& out) const {
    if (!ж) {
      out.append("null");
      return {};
    }
    return detail::AppendPresent(out, *ж, "{}");
  }
  // Only into a null view. An empty text is not JSON and fails in the decoder.
  Error UnmarshalJSON(std::string_view raw) {
    if (ж) return ErrAlreadyInitialized();
    return detail::DecodeFresh(raw, ж);
  }

  void Format(FmtState& s, char verb) const {
    if (ж) {
      s.Print(*ж, verb);
    } else {
      s.Print(M{}, verb);
    }
  }

 private:
  std::shared_ptr<const M> ж;
};

template <class M>
Map<typename M::key_type, typename M::mapped_type, M> MapOf(M m) {
  return Map<typename M::key_type, typename M::mapped_type, M>(
      std::make_shared<const M>(std::move(m)));
}
template <class O, class M>
Map<typename M::key_type, typename M::mapped_type, M> MapOver(const std::shared_ptr<O>& owner,
                                                              const M& m) {
  using R = Map<typename M::key_type, typename M::mapped_type, M>;
  if (m.empty()) return R();
  return R(std::shared_ptr<const M>(owner, &m));
}
template <class O, class M>
Map<typename M::key_type, typename M::mapped_type, M> MapOver(const std::shared_ptr<O>& owner,
                                                              const std::optional<M>& m) {
  using R = Map<typename M::key_type, typename M::mapped_type, M>;
  if (!m) return R();
  return R(std::shared_ptr<const M>(owner, &*m));
}

// ---- MapSlice ----

// A read-only map from K to lists of V; each list is handed out as a Slice view into the map.
// The lists may be std::vector<V> (an empty one reads as null) or std::optional<std::vector<V>>.
template <class K, class V, class M = std::map<K, std::vector<V>>>
class MapSlice {
 public:
  MapSlice() = default;
  explicit MapSlice(std::shared_ptr<const M> m) : ж(std::move(m)) {}

  size_t Len() const { return ж ? ж->size() : 0; }
  // A view of k's list and true; a null view and false when k is absent.
  std::pair<Slice<V>, bool> GetOk(const K& k) const {
    if (ж) {
      auto it = ж->find(k);
      if (it != ж->end()) return {SliceOver(ж, it->second), true};
    }
    return {Slice<V>(), false};
  }
  bool Contains(const K& k) const { return ж && ж->find(k) != ж->end(); }
  // fn(key, Slice view) in the map's own order; a fn returning false stops the walk.
  template <class F>
  void All(F&& fn) const {
    if (!ж) return;
    for (const auto& [k, list] : *ж) {
      if (!detail::Visit(fn, k, SliceOver(ж, list))) return;
    }
  }
  // A copy with new lists: nullopt for a null view; each entry's list copied as it is (a null
  // list stays null, an empty one empty).
  std::optional<M> AsMap() const {
    if (!ж) return std::nullopt;
    return *ж;
  }

  bool IsZero() const { return !ж; }

  Error MarshalJSON(std::string& out) const {
    if (!ж) {
      out.append("null");
      return {};
    }
    return detail::AppendPresent(out, *ж, "{}");
  }
  Error UnmarshalJSON(std::string_view raw) {
    if (ж) return ErrAlreadyInitialized();
    return detail::DecodeFresh(raw, ж);
  }

  void Format(FmtState& s, char verb) const {
    if (ж) {
      s.Print(*ж, verb);
    } else {
      s.Print(M{}, verb);
    }
  }

 private:
  std::shared_ptr<const M> ж;
};

template <class V, class M>
MapSlice<typename M::key_type, V, M> MapSliceOf(M m) {
  return MapSlice<typename M::key_type, V, M>(std::make_shared<const M>(std::move(m)));
}
template <class V, class O, class M>
MapSlice<typename M::key_type, V, M> MapSliceOver(const std::shared_ptr<O>& owner, const M& m) {
  if (m.empty()) return MapSlice<typename M::key_type, V, M>();
  return MapSlice<typename M::key_type, V, M>(std::shared_ptr<const M>(owner, &m));
}

// ---- MapFn ----

// A read-only map from K to T that hands out each value passed through wrapv (for records, their
// View). It has no JSON form.
template <class K, class T, class V, class M = std::map<K, T>>
class MapFn {
 public:
  using WrapFn = V (*)(const T&);

  MapFn() = default;
  MapFn(std::shared_ptr<const M> m, WrapFn wrap) : ж(std::move(m)), wrapv(wrap) {}

  size_t Len() const { return ж ? ж->size() : 0; }
  // wrapv of k's value and true; wrapv of T's empty value (the invalid view, for record
  // pointers) and false when k is absent.
  std::pair<V, bool> GetOk(const K& k) const {
    if (ж) {
      auto it = ж->find(k);
      if (it != ж->end()) return {Wrap(it->second), true};
    }
    return {Wrap(T{}), false};
  }
  bool Contains(const K& k) const { return ж && ж->find(k) != ж->end(); }
  bool Has(const K& k) const { return Contains(k); }
  // fn(key, wrapped value) in the map's own order; a fn returning false stops the walk.
  template <class F>
  void All(F&& fn) const {
    if (!ж) return;
    for (const auto& [k, v] : *ж) {
      if (!detail::Visit(fn, k, Wrap(v))) return;
    }
  }

  void Format(FmtState& s, char verb) const {
    if (ж) {
      s.Print(*ж, verb);
    } else {
      s.Print(M{}, verb);
    }
  }

 private:
  V Wrap(const T& v) const {
    if (wrapv != nullptr) return wrapv(v);
    if constexpr (std::is_constructible_v<V, const T&>) {
      return V(v);
    } else {
      detail::NoElementFunction();
    }
  }
  std::shared_ptr<const M> ж;
  WrapFn wrapv = nullptr;
};

// wrap may be null when V is constructible from T (a view from a record pointer).
template <class V, class M>
MapFn<typename M::key_type, typename M::mapped_type, V, M> MapFnOf(
    M m, V (*wrap)(const typename M::mapped_type&) = nullptr) {
  return {std::make_shared<const M>(std::move(m)), wrap};
}
template <class V, class O, class M>
MapFn<typename M::key_type, typename M::mapped_type, V, M> MapFnOver(
    const std::shared_ptr<O>& owner, const M& m,
    V (*wrap)(const typename M::mapped_type&) = nullptr) {
  if (m.empty()) return {nullptr, wrap};
  return {std::shared_ptr<const M>(owner, &m), wrap};
}

// ---- ValuePointer ----

// A read-only reference to an optional value of T.
template <class T>
class ValuePointer {
 public:
  ValuePointer() = default;
  explicit ValuePointer(std::shared_ptr<const T> p) : ж(std::move(p)) {}

  bool Valid() const { return ж != nullptr; }
  std::pair<T, bool> GetOk() const {
    if (!ж) return {T{}, false};
    return {*ж, true};
  }
  // The value, or T's empty value when absent.
  T Get() const { return ж ? *ж : T{}; }

  void Format(FmtState& s, char verb) const {
    if (ж) {
      s.Print(*ж, verb);
    } else {
      s.FmtNil(verb);
    }
  }

 private:
  std::shared_ptr<const T> ж;
};

template <class T>
ValuePointer<T> ValuePointerOf(std::optional<T> v) {
  if (!v) return ValuePointer<T>();
  return ValuePointer<T>(std::make_shared<const T>(std::move(*v)));
}
template <class O, class T>
ValuePointer<T> ValuePointerOver(const std::shared_ptr<O>& owner, const std::optional<T>& v) {
  if (!v) return ValuePointer<T>();
  return ValuePointer<T>(std::shared_ptr<const T>(owner, &*v));
}
template <class T>
ValuePointer<std::remove_const_t<T>> ValuePointerOver(const std::shared_ptr<T>& v) {
  return ValuePointer<std::remove_const_t<T>>(v);
}

// ---- ByteSlice ----

// A read-only byte string of type B (Bytes, or a byte-string type with size, begin, end, [] and
// its own JSON form).
template <class B = Bytes>
class ByteSlice {
 public:
  ByteSlice() = default;
  explicit ByteSlice(std::shared_ptr<const B> b) : ж(std::move(b)) {}

  size_t Len() const { return ж ? ж->size() : 0; }
  uint8_t At(size_t i) const {
    if (i >= Len()) detail::IndexOutOfRange(i, Len());
    return static_cast<uint8_t>((*ж)[i]);
  }
  // Whether both hold the same bytes; null equals empty.
  bool Equal(const B& other) const {
    if (Len() != other.size()) return false;
    for (size_t i = 0; i < Len(); ++i) {
      if ((*ж)[i] != other[i]) return false;
    }
    return true;
  }
  bool Equal(const ByteSlice& other) const {
    return other.ж ? Equal(*other.ж) : Len() == 0;
  }
  // A copy: nullopt for null, empty for empty.
  std::optional<B> AsSlice() const {
    if (!ж) return std::nullopt;
    return *ж;
  }
  B AppendTo(B dst) const {
    if (ж) dst.insert(dst.end(), ж->begin(), ж->end());
    return dst;
  }

  bool IsZero() const { return !ж; }

  Error MarshalJSON(std::string& out) const {
    if (!ж) {
      out.append("null");
      return {};
    }
    if (ж->size() == 0) {
      out.append("\"\"");
      return {};
    }
    return json::AppendMarshal(out, *ж);
  }
  Error UnmarshalJSON(std::string_view raw) {
    if (ж) return ErrAlreadyInitialized();
    if (raw.empty()) return {};
    return detail::DecodeFresh(raw, ж);
  }

  void Format(FmtState& s, char verb) const {
    if (ж) {
      s.Print(*ж, verb);
    } else {
      s.Print(B{}, verb);
    }
  }

 private:
  std::shared_ptr<const B> ж;
};

template <class B>
ByteSlice<B> ByteSliceOf(B b) {
  return ByteSlice<B>(std::make_shared<const B>(std::move(b)));
}
// A view of a byte-string field; null when the field is empty (it writes null then).
template <class O, class B>
ByteSlice<B> ByteSliceOver(const std::shared_ptr<O>& owner, const B& b) {
  if (b.size() == 0) return ByteSlice<B>();
  return ByteSlice<B>(std::shared_ptr<const B>(owner, &b));
}
template <class O, class B>
ByteSlice<B> ByteSliceOver(const std::shared_ptr<O>& owner, const std::optional<B>& b) {
  if (!b) return ByteSlice<B>();
  return ByteSlice<B>(std::shared_ptr<const B>(owner, &*b));
}

// ---- generated record views ----

// What every generated record view (NodeView for Node, ...) is made of. A generated view derives
// from RecordView<R>, inherits its constructors and adds one accessor per field:
//
//   class NodeView : public views::RecordView<Node> {
//    public:
//     using RecordView::RecordView;
//     NodeID ID() const { return Deref().ID; }
//     views::Slice<netip::Prefix> Addresses() const { return views::SliceOver(Ptr(), Deref().Addresses); }
//     HostinfoView Hostinfo() const { return Deref().Hostinfo; }
//   };
//
// R's deep copy is its Clone() when it has one (returning R or a pointer to R), else its copy
// constructor; its equality is Equal(const R&) when it has one, else ==.
template <class R>
class RecordView {
 public:
  using Struct = R;

  RecordView() = default;
  explicit RecordView(std::shared_ptr<const R> p) : ж(std::move(p)) {}

  bool Valid() const { return ж != nullptr; }

  // A deep copy that may be changed; null for an invalid view.
  std::shared_ptr<R> AsStruct() const {
    if (!ж) return nullptr;
    if constexpr (requires(const R& r) { r.Clone(); }) {
      using C = decltype(ж->Clone());
      if constexpr (std::is_same_v<std::remove_cvref_t<C>, R>) {
        return std::make_shared<R>(ж->Clone());
      } else {
        return std::shared_ptr<R>(ж->Clone());
      }
    } else {
      return std::make_shared<R>(*ж);
    }
  }

  // R's equality applied to the two records; two invalid views are equal.
  bool Equal(const RecordView& o) const {
    if (!ж || !o.ж) return !ж && !o.ж;
    if (ж == o.ж) return true;
    if constexpr (requires(const R& a, const R& b) {
                    { a.Equal(b) } -> std::convertible_to<bool>;
                  }) {
      return ж->Equal(*o.ж);
    } else {
      return *ж == *o.ж;
    }
  }

  bool IsZero() const { return !ж; }

  // The record's JSON; null for an invalid view.
  Error MarshalJSON(std::string& out) const {
    if (!ж) {
      out.append("null");
      return {};
    }
    return json::AppendMarshal(out, *ж);
  }
  // Only into an invalid view. An empty text and null leave it invalid (what an invalid view
  // writes reads back as one); anything else is decoded into a new record, which the view takes
  // only when decoding succeeds.
  Error UnmarshalJSON(std::string_view raw) {
    if (ж) return ErrAlreadyInitialized();
    if (raw.empty() || detail::IsNullText(raw)) return {};
    auto fresh = std::make_shared<R>();
    if (Error err = json::Unmarshal(raw, *fresh)) return err;
    ж = std::move(fresh);
    return {};
  }

  void Format(FmtState& s, char verb) const {
    if (ж) {
      s.Print(*ж, verb);
    } else {
      s.FmtNil(verb);
    }
  }

  // The record, for accessors; an invalid view stops the process.
  const R& Deref() const {
    if (!ж) detail::InvalidView(TypeName<R>());
    return *ж;
  }
  // The owning pointer, for accessors that hand out views of fields (null when invalid).
  const std::shared_ptr<const R>& Ptr() const { return ж; }

 private:
  std::shared_ptr<const R> ж;
};

}  // namespace hollin::views
