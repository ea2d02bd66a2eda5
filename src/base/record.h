// Record declarations: a record lists its fields once, and JSON, printing (%+v), deep hashing and
// metric labels all read that one list.
//
//   struct Hostinfo {
//     std::string OS;
//     std::vector<std::string> RequestTags;
//     int64_t Version = 0;
//     HOLLIN_RECORD(Hostinfo, "vellcfg.Hostinfo",
//                   HOLLIN_FIELD(OS, json::OmitEmpty),
//                   HOLLIN_FIELD(RequestTags, json::OmitEmpty),
//                   HOLLIN_FIELD(Version, json::Key("Ver")))
//     bool operator==(const Hostinfo&) const = default;
//   };
//
// The type name ("vellcfg.Hostinfo") is what %T prints and what event types are called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hollin {

enum class OmitMode : uint8_t {
  Never,  // always written; a missing list, map, record or optional as null
  Empty,  // omitted when false, 0, "", a missing or empty list or map, a missing optional
  Zero,   // omitted only when equal to its type's zero value; a present empty list is written
};

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view name;  // the field's own name
  M C::*ptr;
  std::string_view key;  // its JSON key: the name unless declared otherwise; "-" keeps it out of JSON
  OmitMode omit = OmitMode::Never;
  bool embedded = false;  // a record whose fields are written flat into the enclosing object
  bool quoted = false;    // a number or boolean written as a JSON string
  std::string_view prom = {};  // Prometheus label name; empty: the field name in lower case

  constexpr const M& get(const C& c) const { return c.*ptr; }
  constexpr M& get(C& c) const { return c.*ptr; }
  constexpr bool inJSON() const { return key != "-"; }
};

namespace json {
struct Key {
  std::string_view v;
  constexpr explicit Key(std::string_view k) : v(k) {}
};
struct OmitEmptyT {};
struct OmitZeroT {};
struct EmbedT {};
struct QuotedT {};
inline constexpr OmitEmptyT OmitEmpty{};
inline constexpr OmitZeroT OmitZero{};
inline constexpr EmbedT Embed{};
inline constexpr QuotedT Quoted{};
inline constexpr Key Skip{"-"};
}  // namespace json

// A field's Prometheus label name (metrics::Label).
struct PromLabel {
  std::string_view v;
  constexpr explicit PromLabel(std::string_view n) : v(n) {}
};

namespace detail {
template <class C, class M>
constexpr void ApplyFieldOpt(FieldDesc<C, M>& f, json::Key k) { f.key = k.v; }
template <class C, class M>
constexpr void ApplyFieldOpt(FieldDesc<C, M>& f, json::OmitEmptyT) { f.omit = OmitMode::Empty; }
template <class C, class M>
constexpr void ApplyFieldOpt(FieldDesc<C, M>& f, json::OmitZeroT) { f.omit = OmitMode::Zero; }
template <class C, class M>
constexpr void ApplyFieldOpt(FieldDesc<C, M>& f, json::EmbedT) { f.embedded = true; }
template <class C, class M>
constexpr void ApplyFieldOpt(FieldDesc<C, M>& f, json::QuotedT) { f.quoted = true; }
template <class C, class M>
constexpr void ApplyFieldOpt(FieldDesc<C, M>& f, PromLabel l) { f.prom = l.v; }
}  // namespace detail

template <class C, class M, class... Opts>
constexpr FieldDesc<C, M> MakeField(std::string_view name, M C::*ptr, Opts... opts) {
  FieldDesc<C, M> f{name, ptr, name};
  (detail::ApplyFieldOpt(f, opts), ...);
  return f;
}

// A record's field list: a flat aggregate, not a std::tuple, whose constructor constraints cost
// more compile time than anything else in a header full of records.
template <size_t I, class F>
struct FieldLeaf {
  F f;
};
template <class Seq, class... Fs>
struct FieldListOf;
template <size_t... I, class... Fs>
struct FieldListOf<std::index_sequence<I...>, Fs...> : FieldLeaf<I, Fs>... {
  static constexpr size_t size = sizeof...(Fs);
};
template <class... Fs>
using FieldList = FieldListOf<std::index_sequence_for<Fs...>, Fs...>;

template <class... Fs>
constexpr FieldList<Fs...> MakeFieldList(Fs... fs) {
  return {{fs}...};
}

// The Ith descriptor of a field list.
template <size_t I, class F>
constexpr const F& FieldAt(const FieldLeaf<I, F>& leaf) {
  return leaf.f;
}

// fn(descriptors...) over a field list.
template <class Fn, size_t... I, class... Fs>
constexpr decltype(auto) ApplyFields(Fn&& fn, const FieldListOf<std::index_sequence<I...>, Fs...>& l) {
  return fn(static_cast<const FieldLeaf<I, Fs>&>(l).f...);
}

#define HOLLIN_RECORD(T, typeName, ...)                          \
  static constexpr std::string_view hollinTypeName = typeName; \
  static constexpr auto hollinFields() {                       \
    using HollinSelf [[maybe_unused]] = T;                     \
    return ::hollin::MakeFieldList(__VA_ARGS__);               \
  }

#define HOLLIN_FIELD(member, ...) \
  ::hollin::MakeField(#member, &HollinSelf::member __VA_OPT__(, ) __VA_ARGS__)

// A record is a type that declared its fields.
template <class T>
concept Record = requires { T::hollinFields(); };

// How many fields a record declared.
template <Record T>
inline constexpr size_t FieldCount = decltype(T::hollinFields())::size;

// Calls fn(desc) for every declared field of T, in declaration order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  ApplyFields([&](const auto&... f) { (fn(f), ...); }, T::hollinFields());
}

// Calls fn(desc, member) for every field of the record value v.
template <Record T, class Fn>
constexpr void ForEachField(T& v, Fn&& fn) {
  ApplyFields([&](const auto&... f) { (fn(f, f.get(v)), ...); }, T::hollinFields());
}
template <Record T, class Fn>
constexpr void ForEachField(const T& v, Fn&& fn) {
  ApplyFields([&](const auto&... f) { (fn(f, f.get(v)), ...); }, T::hollinFields());
}

// A type's name as %T prints it. Records give theirs in HOLLIN_RECORD; other types specialise
// TypeNameTrait (value: a std::string_view) or define a static hollinTypeName. Built-in and standard
// types are named in base/fmt.h.
template <class T, class = void>
struct TypeNameTrait;

template <class T>
struct TypeNameTrait<T, std::void_t<decltype(T::hollinTypeName)>> {
  static constexpr std::string_view value = T::hollinTypeName;
};

}  // namespace hollin
