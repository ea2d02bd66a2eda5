// The binder between C++ types and JSON. Include base/json/json.h instead of this file.
//
// Templates here only dispatch on the type; the work (escaping, number forms, the per-record field
// table, the parser) is done out of line in encode.cc and decode.cc, so that
// the many record types cost little to compile. Each record gets one table, built once, holding two
// small functions per field: one that writes it and one that reads it.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/traits.h"

namespace hollin::json::detail {

// Carries one encode: the functions here append to the caller's string through out. Encoding goes
// on after a failure and may leave a key without its value, so err has to be checked before out is
// used.
struct Writer {
  std::string& out;
  bool escapeHTML;
  Error err;  // the first value that could not be written
};
struct Decoder;     // decode.cc
struct Src;         // the JSON value under the reader's cursor, decode.cc
struct RecordInfo;  // record_info.h

// Null counts as success: the decoding code returns false only on Fail, and on Null it leaves a
// number or string target as it was.
enum class St : uint8_t { Ok, Null, Fail };  // Null: the value was null and has been consumed

using TypeNameFn = std::string (*)();
using RootFn = bool (*)(Decoder&, Src&, void* out);
using EncodeFieldFn = void (*)(Writer&, const void* rec, std::string_view keyBytes, bool& first);
using DecodeFieldFn = bool (*)(Decoder&, Src&, void* rec);
using AccessFn = void* (*)(void*);
using ElemFn = bool (*)(Decoder&, Src&, void* ctx, size_t index);
using MemberFn = bool (*)(Decoder&, std::string_view key, Src&, void* ctx);

// ---- type traits ----

template <class T>
inline constexpr bool AlwaysFalse = false;

template <class T>
inline constexpr bool IsVector = ::hollin::IsVector<T>::value;
template <class T>
inline constexpr bool IsOptional = ::hollin::IsOptional<T>::value;
template <class T>
inline constexpr bool IsSharedPtr = ::hollin::IsSharedPtr<T>::value;
template <class T>
inline constexpr bool IsUniquePtr = ::hollin::IsUniquePtr<T>::value;
template <class T>
inline constexpr bool IsStdArray = ::hollin::IsStdArray<T>::value;
template <class T>
inline constexpr bool IsStdMap = ::hollin::IsStdMap<T>::value;
template <class T>
inline constexpr bool IsMap = ::hollin::IsMap<T>::value;
template <class T>
inline constexpr bool IsDuration = ::hollin::IsDuration<T>::value;

template <class T>
inline constexpr bool IsPointerLike = IsOptional<T> || IsSharedPtr<T> || IsUniquePtr<T>;

// std::optional of a list or map: a list that tells null from empty.
template <class T>
inline constexpr bool IsOptionalContainer = false;
// Such a type is also pointer-like, so code that tells the two apart has to test this trait first.
template <class T>
inline constexpr bool IsOptionalContainer<std::optional<T>> = IsVector<T> || IsMap<T>;

// The return type is left open: a hook may return nothing or an Error, and Encode checks which.
template <class T>
concept HasMarshalJSON = requires(const T& v, std::string& out) { v.MarshalJSON(out); };
template <class T>
concept HasUnmarshalJSON = requires(T& v, std::string_view raw) {
  { v.UnmarshalJSON(raw) } -> std::same_as<Error>;
};

// Text hooks are members, or free functions found by argument-dependent lookup (how an enum
// declares them).
template <class T>
concept HasMarshalTextMember = requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMarshalTextFree = requires(const T& v) {
  { MarshalText(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMarshalText = HasMarshalTextMember<T> || HasMarshalTextFree<T>;

template <class T>
concept HasUnmarshalTextMember = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Error>;
};
template <class T>
concept HasUnmarshalTextFree = requires(T& v, std::string_view s) {
  { UnmarshalText(v, s) } -> std::same_as<Error>;
};
template <class T>
concept HasUnmarshalText = HasUnmarshalTextMember<T> || HasUnmarshalTextFree<T>;

template <class T>
concept HasIsZero = requires(const T& v) {
  { v.IsZero() } -> std::convertible_to<bool>;
};

// A member hook wins when a type has both forms.
template <class T>
std::string CallMarshalText(const T& v) {
  if constexpr (HasMarshalTextMember<T>) {
    return v.MarshalText();
  } else {
    return MarshalText(v);
  }
}
template <class T>
Error CallUnmarshalText(T& v, std::string_view s) {
  if constexpr (HasUnmarshalTextMember<T>) {
    return v.UnmarshalText(s);
  } else {
    return UnmarshalText(v, s);
  }
}

// A number or boolean written as its JSON text inside a JSON string (json::Quoted).
template <class T>
inline constexpr bool Quotable =
    !HasMarshalText<T> && !HasMarshalJSON<T> &&
    (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>);

// ---- type names, for error texts ----

std::string IntTypeName(bool isSigned, size_t size);

// Names nest through the recursion: a std::map from std::string to a std::vector of double gives
// map[string][]float64. The readers are passed the function's address, so the string is built only
// if one of them calls it.
template <class T>
std::string TypeName() {
  if constexpr (requires { T::hollinTypeName; }) {
    return std::string(T::hollinTypeName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "json.Value";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsDuration<T>) {
    return "time.Duration";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    return IntTypeName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsVector<T>) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStdArray<T>) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsSharedPtr<T> || IsUniquePtr<T>) {
    return "*" + TypeName<std::remove_const_t<typename T::element_type>>();
  } else if constexpr (IsMap<T>) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else {
    return "text";
  }
}

// ---- omission tests ----

// Empty in the sense of omitempty: false, 0, "", a missing or empty list or map (also an optional
// one), a missing optional or pointer. A record, an array of fixed non-zero length, or a type with
// text hooks (a point in time, an address, a key) is never empty unless it says so with empty().
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // -0.0 compares equal to 0 and so counts as empty, although IsZeroValue does not take it for
    // zero.
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (IsDuration<T>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (IsVector<T> || IsMap<T>) {
    return v.empty();
  } else if constexpr (IsStdArray<T>) {
    // Elements are not looked at: an array of three zeros is not empty.
    return std::tuple_size_v<T> == 0;
  } else if constexpr (IsOptionalContainer<T>) {
    return !v || v->empty();  // null or empty, both empty
  } else if constexpr (IsPointerLike<T>) {
    // Presence is what counts: an optional holding 0 is not empty and gets written.
    return !v;
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (requires { { v.empty() } -> std::convertible_to<bool>; }) {
    return v.empty();
  } else {
    return false;
  }
}

// Zero in the sense of omitzero: equal to a value-initialised T, or what the type's IsZero() says.
// An optional or pointer is zero when missing, or when what it holds has IsZero() and is zero.
template <class T>
bool IsZeroValue(const T& v) {
  // Tested first, so a type's own IsZero() overrides the rules below.
  if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (IsPointerLike<T>) {
    if (!v) return true;
    if constexpr (HasIsZero<std::remove_cvref_t<decltype(*v)>>) {
      return v->IsZero();
    } else {
      // A held value without IsZero() counts as set, so an optional holding 0 is written under
      // omitzero.
      return false;
    }
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<uint64_t>(v) == 0;  // -0 is not zero
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(v) == 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || IsDuration<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T> || IsMap<T> ||
                       std::is_same_v<T, RawMessage>) {
    // Gives the same answer as comparing with T{}, but asks no operator== of the element type.
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else {
    static_assert(std::equality_comparable<T>,
                  "json::OmitZero needs operator== or IsZero() on the field's type");
    return v == T{};
  }
}

// ---- writing (encode.cc) ----

void WriteString(Writer& w, std::string_view s);
void WriteInt(Writer& w, int64_t v);
void WriteUint(Writer& w, uint64_t v);
void WriteFloat(Writer& w, double v, int bits);
void WriteBytes(Writer& w, std::span<const uint8_t> b);
void WriteRaw(Writer& w, std::string_view raw);
// Compacts (and escapes, as configured) what a MarshalJSON hook appended after start.
void FixHookOutput(Writer& w, size_t start, TypeNameFn type);
void WriteRecord(Writer& w, const void* rec, const RecordInfo& info);
void WriteValue(Writer& w, const Value& v);
// Pairs a key's text with its value's address, so that one sort can serve maps of any value type.
// Both parts borrow: the map and the key texts must outlive the refs.
struct KeyRef {
  std::string_view key;
  const void* val;
};
void SortKeyRefs(KeyRef* first, KeyRef* last);

// ---- reading (decode.cc) ----
// Each Read reports St::Null after consuming a null, and on failure records the error in the
// Decoder (with the target's type name from TypeNameFn) and returns St::Fail.

St TakeNull(Decoder& d, Src& s);
St ReadBool(Decoder& d, Src& s, bool& out, TypeNameFn type);
St ReadInt(Decoder& d, Src& s, int64_t& out, int64_t lo, int64_t hi, TypeNameFn type);
St ReadUint(Decoder& d, Src& s, uint64_t& out, uint64_t hi, TypeNameFn type);
St ReadFloat(Decoder& d, Src& s, double& out, bool f32, TypeNameFn type);
// The view stays valid until the end of the decode.
St ReadString(Decoder& d, Src& s, std::string_view& out, TypeNameFn type);
St ReadBytes(Decoder& d, Src& s, Bytes& out, TypeNameFn type);
// fn is called for each element; count (if given) receives the number of elements.
St ReadArray(Decoder& d, Src& s, void* ctx, ElemFn fn, TypeNameFn type, size_t* count);
// How many elements the array at s holds, from a quick scan (0 when it is not an array), for
// reserving room; never more than the smallest records could fill.
size_t ArrayLengthHint(Decoder& d, const Src& s);
St ReadObject(Decoder& d, Src& s, void* ctx, MemberFn fn, TypeNameFn type);
St ReadRecord(Decoder& d, Src& s, void* rec, const RecordInfo& info);
St ReadQuoted(Decoder& d, Src& s, void* out, RootFn inner, TypeNameFn type);
// The exact text of any value (validated), "null" included.
bool ReadRaw(Decoder& d, Src& s, std::string_view& raw);
bool ReadValue(Decoder& d, Src& s, Value& out);
bool SkipValue(Decoder& d, Src& s);
bool HookFailed(Decoder& d, Error err);
bool KeyFailed(Decoder& d, std::string_view key, TypeNameFn type);

// ---- record tables ----

class RecordBuilder {
 public:
  explicit RecordBuilder(std::string_view typeName);
  // A copy would share the same info_ pointer, so two builders would work on one table.
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;
  ~RecordBuilder();
  void Field(std::string_view key, EncodeFieldFn enc, DecodeFieldFn dec);
  // access turns the address of the outer record into that of the embedded one, so the functions
  // in sub can be used on it.
  void Embed(const RecordInfo& sub, AccessFn access);
  const RecordInfo* Finish();  // lives for the rest of the process

 private:
  RecordInfo* info_;
};

// Evaluated at compile time, so each thunk can branch on a field's options with if constexpr.
template <class T>
inline constexpr auto kFields = T::hollinFields();

template <class T>
const RecordInfo& InfoOf();

// Declared ahead because the helpers below call Encode and Decode, which call back into them for
// nested values.
template <class T>
void Encode(Writer& w, const T& v);
template <class T>
bool Decode(Decoder& d, Src& s, T& out);

// A string is encoded twice, so ab becomes "\"ab\"", while the number 12 becomes "12". A type that
// cannot be quoted is written in its usual form, and DecodeFieldThunk makes the same choice when
// reading.
template <class T>
void EncodeQuoted(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    std::string inner;
    Writer iw{inner, w.escapeHTML, {}};
    WriteString(iw, v);
    WriteString(w, inner);
  } else if constexpr (Quotable<T>) {
    w.out.push_back('"');
    Encode(w, v);
    w.out.push_back('"');
  } else {
    Encode(w, v);
  }
}

// Gives Decode a signature free of T, so ReadQuoted can take it as a plain function pointer. out
// must really point to a T, as nothing checks the cast.
template <class T>
bool RootThunk(Decoder& d, Src& s, void* out) {
  return Decode(d, s, *static_cast<T*>(out));
}

// Writes one member of the record, or nothing at all when it is omitted. The key is appended
// unchanged and no colon is added here, so keyBytes must already hold the quoted key with its
// colon.
template <class T, size_t I>
void EncodeFieldThunk(Writer& w, const void* rec, std::string_view keyBytes, bool& first) {
  constexpr auto desc = FieldAt<I>(kFields<T>);
  const auto& m = static_cast<const T*>(rec)->*(desc.ptr);
  if constexpr (desc.omit == OmitMode::Empty) {
    if (IsEmpty(m)) return;
  } else if constexpr (desc.omit == OmitMode::Zero) {
    if (IsZeroValue(m)) return;
  }
  // The omission tests come before this, so a skipped field adds no comma and leaves first as it
  // was.
  if (!first) w.out.push_back(',');
  first = false;
  w.out.append(keyBytes);
  if constexpr (desc.quoted) {
    EncodeQuoted(w, m);
  } else {
    Encode(w, m);
  }
}

// rec must point to the same T this function was made for, since the cast is unchecked. A null in
// a quoted field counts as success, as it does in Decode.
template <class T, size_t I>
bool DecodeFieldThunk(Decoder& d, Src& s, void* rec) {
  constexpr auto desc = FieldAt<I>(kFields<T>);
  auto& m = static_cast<T*>(rec)->*(desc.ptr);
  using M = std::remove_cvref_t<decltype(m)>;
  if constexpr (desc.quoted && Quotable<M>) {
    return ReadQuoted(d, s, &m, &RootThunk<M>, &TypeName<M>) != St::Fail;
  } else {
    return Decode(d, s, m);
  }
}

template <class T, size_t I>
void* AccessThunk(void* rec) {
  constexpr auto desc = FieldAt<I>(kFields<T>);
  return &(static_cast<T*>(rec)->*(desc.ptr));
}

template <class T, size_t I>
void AddFieldTo(RecordBuilder& b) {
  constexpr auto desc = FieldAt<I>(kFields<T>);
  using M = typename std::remove_cv_t<decltype(desc)>::Member;
  if constexpr (!desc.inJSON()) {
    // A field left out of JSON gets no entry, so the table knows of it neither for writing nor for
    // reading.
    return;
  } else if constexpr (desc.embedded) {
    static_assert(Record<M>, "json::Embed needs a record field");
    // Runs while InfoOf for T is still initialising its static, so asking for the same T again
    // would be undefined. That cannot happen, as no record holds itself by value; a list of its
    // own type is fine, since Field only takes addresses.
    b.Embed(InfoOf<M>(), &AccessThunk<T, I>);
  } else {
    b.Field(desc.key, &EncodeFieldThunk<T, I>, &DecodeFieldThunk<T, I>);
  }
}

template <class T, size_t... I>
const RecordInfo* BuildRecordInfo(std::index_sequence<I...>) {
  RecordBuilder b(T::hollinTypeName);
  (AddFieldTo<T, I>(b), ...);
  return b.Finish();
}

template <class T>
const RecordInfo& InfoOf() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // first use builds the table and the others wait for it.
  static const RecordInfo* const info = BuildRecordInfo<T>(
      std::make_index_sequence<FieldCount<T>>{});
  return *info;
}

// ---- encoding ----

template <class C>
void EncodeSeq(Writer& w, const C& c) {
  // Brackets are written even for an empty sequence. Only a std::array can arrive empty, as Encode
  // turns an empty vector into null beforehand.
  w.out.push_back('[');
  bool first = true;
  for (const auto& e : c) {
    if (!first) w.out.push_back(',');
    first = false;
    Encode(w, e);
  }
  w.out.push_back(']');
}

// The text hook comes first, so an enum with one is keyed by its text and an enum without one by
// its number.
template <class K>
std::string KeyText(const K& k) {
  if constexpr (HasMarshalText<K>) {
    return CallMarshalText(k);
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    return std::to_string(k);
  } else {
    static_assert(AlwaysFalse<K>, "json: map keys are strings, integers or text types");
  }
}

// A std::map of std::string under the usual order is already in the order JSON wants.
template <class M>
inline constexpr bool IsSortedByBytes = false;
// Only the default orders qualify; a map with a comparator of its own falls back to sorting in
// EncodeMap.
template <class V, class A>
inline constexpr bool IsSortedByBytes<std::map<std::string, V, std::less<std::string>, A>> = true;
template <class V, class A>
inline constexpr bool IsSortedByBytes<std::map<std::string, V, std::less<>, A>> = true;

template <class M>
void EncodeMap(Writer& w, const M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  // An empty map becomes null, so an optional map is needed to get {} out.
  if (m.empty()) {
    w.out.append("null");
    return;
  }
  w.out.push_back('{');
  bool first = true;
  auto member = [&](std::string_view key, const V& val) {
    if (!first) w.out.push_back(',');
    first = false;
    WriteString(w, key);
    w.out.push_back(':');
    Encode(w, val);
  };
  // A map with integer keys is not in JSON order even when it is sorted: 2 comes before 10, but
  // the text "10" comes before "2".
  if constexpr (IsSortedByBytes<M>) {
    for (const auto& [k, val] : m) member(k, val);
  } else {
    std::vector<KeyRef> refs;
    refs.reserve(m.size());
    std::vector<std::string> texts;
    // Growth would move the strings, and a short one may keep its characters inside itself, so a
    // view taken earlier would dangle.
    if constexpr (!std::is_same_v<K, std::string>) texts.reserve(m.size());
    for (const auto& [k, val] : m) {
      if constexpr (std::is_same_v<K, std::string>) {
        refs.push_back({k, &val});
      } else {
        texts.push_back(KeyText(k));  // reserved: the views below stay valid
        refs.push_back({texts.back(), &val});
      }
    }
    SortKeyRefs(refs.data(), refs.data() + refs.size());
    for (const KeyRef& r : refs) member(r.key, *static_cast<const V*>(r.val));
  }
  w.out.push_back('}');
}

// The order of the tests is part of the behaviour, as a type may match several. Hooks beat the
// record table and the enum's number, Bytes comes before the general vector, and an optional
// container before the plain pointer-like case.
template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, RawMessage>) {
    WriteRaw(w, v.view());
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(w, v);
  } else if constexpr (HasMarshalJSON<T>) {
    // Marks where the hook's text begins, for cutting it off after an error and for FixHookOutput
    // to work on just that part.
    size_t start = w.out.size();
    if constexpr (std::is_same_v<decltype(v.MarshalJSON(w.out)), Error>) {
      if (Error e = v.MarshalJSON(w.out)) {
        w.out.resize(start);
        if (!w.err) w.err = std::move(e);
        return;
      }
    } else {
      v.MarshalJSON(w.out);
    }
    FixHookOutput(w, start, &TypeName<T>);
  } else if constexpr (HasMarshalText<T>) {
    WriteString(w, CallMarshalText(v));
  } else if constexpr (Record<T>) {
    WriteRecord(w, &v, InfoOf<T>());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    WriteInt(w, v);
  } else if constexpr (std::is_integral_v<T>) {
    WriteUint(w, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Widened, 0.1f turns into 0.10000000149011612, so its original width goes along to tell
    // WriteFloat it was a float.
    WriteFloat(w, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    WriteString(w, std::string_view(v));
  } else if constexpr (IsDuration<T>) {
    // Durations of any unit are written as whole nanoseconds: 2 ms gives 2000000.
    WriteInt(w, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty()) {
      // Empty bytes are null here and "" only inside an optional.
      w.out.append("null");
    } else {
      WriteBytes(w, v);
    }
  } else if constexpr (IsVector<T>) {
    static_assert(!std::is_same_v<typename T::value_type, bool>, "json: use a vector of uint8_t");
    if (v.empty()) {
      w.out.append("null");
    } else {
      EncodeSeq(w, v);
    }
  } else if constexpr (IsStdArray<T>) {
    EncodeSeq(w, v);
  } else if constexpr (IsOptionalContainer<T>) {
    // Held, so written even when empty: [] {} "".
    if (!v) {
      w.out.append("null");
    } else if (!v->empty()) {
      // Only a non-empty container goes to Encode, which would write an empty one as null and lose
      // the difference.
      Encode(w, *v);
    } else if constexpr (std::is_same_v<typename T::value_type, Bytes>) {
      w.out.append("\"\"");
    } else if constexpr (IsVector<typename T::value_type>) {
      w.out.append("[]");
    } else {
      w.out.append("{}");
    }
  } else if constexpr (IsPointerLike<T>) {
    if (!v) {
      w.out.append("null");
    } else {
      Encode(w, *v);
    }
  } else if constexpr (IsMap<T>) {
    EncodeMap(w, v);
  } else {
    static_assert(AlwaysFalse<T>, "json: this type has no JSON form");
  }
}

// ---- decoding ----

template <class V>
bool VectorElem(Decoder& d, Src& s, void* ctx, size_t) {
  auto& v = *static_cast<V*>(ctx);
  // The element is added first and read in place, so a null leaves it at its default: [1,null,3]
  // gives 1, 0, 3 in a vector of int. A failed element stays at the back.
  v.emplace_back();
  return Decode(d, s, v.back());
}

// Elements past the end are dropped but still have to be consumed, so that the cursor reaches the
// next one. A null element leaves the slot's old value for types such as int.
template <class A>
bool ArrayElem(Decoder& d, Src& s, void* ctx, size_t i) {
  auto& a = *static_cast<A*>(ctx);
  if (i < a.size()) return Decode(d, s, a[i]);
  return SkipValue(d, s);
}

template <class K>
bool DecodeKey(Decoder& d, std::string_view key, K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    k.assign(key.data(), key.size());
    return true;
  } else if constexpr (HasUnmarshalText<K>) {
    if (Error err = CallUnmarshalText(k, key)) return HookFailed(d, std::move(err));
    return true;
  } else if constexpr (std::is_enum_v<K> || (std::is_integral_v<K> && !std::is_same_v<K, bool>)) {
    using U = typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>,
                                          std::type_identity<K>>::type;
    if constexpr (std::is_signed_v<U>) {
      // The width of the key type goes along, 16 for an int16_t, so that the number is parsed for
      // the type it is then cast to.
      auto r = ParseInt(key, 10, sizeof(U) * 8);
      if (!r.ok()) return KeyFailed(d, key, &TypeName<K>);
      k = static_cast<K>(*r);
    } else {
      auto r = ParseUint(key, 10, sizeof(U) * 8);
      if (!r.ok()) return KeyFailed(d, key, &TypeName<K>);
      k = static_cast<K>(*r);
    }
    return true;
  } else {
    static_assert(AlwaysFalse<K>, "json: map keys are strings, integers or text types");
  }
}

template <class M>
bool MapMember(Decoder& d, std::string_view key, Src& s, void* ctx) {
  auto& m = *static_cast<M*>(ctx);
  typename M::key_type k{};
  if (!DecodeKey(d, key, k)) return false;
  typename M::mapped_type v{};
  if (!Decode(d, s, v)) return false;
  // The value is read into a fresh object and not merged, so with a repeated key the last one
  // wins: {"a":1,"a":2} leaves 2. Keys the map held before and the input lacks stay.
  m.insert_or_assign(std::move(k), std::move(v));
  return true;
}

// Returns false only after a failure; a null is a success. RawMessage and types with UnmarshalJSON
// come early and get null as text, the pointer-like types turn it into a missing value, and only
// then do text hooks, records and plain types get their turn.
template <class T>
bool Decode(Decoder& d, Src& s, T& out) {
  if constexpr (std::is_same_v<T, RawMessage>) {
    std::string_view raw;
    if (!ReadRaw(d, s, raw)) return false;
    out.assign(raw);
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    return ReadValue(d, s, out);
  } else if constexpr (HasUnmarshalJSON<T>) {
    std::string_view raw;
    if (!ReadRaw(d, s, raw)) return false;
    if (Error err = out.UnmarshalJSON(raw)) return HookFailed(d, std::move(err));
    return true;
  } else if constexpr (IsOptional<T>) {
    // Ok means that the value is not null and is still to be read.
    St st = TakeNull(d, s);
    if (st != St::Ok) {
      if (st == St::Null) out.reset();
      return st != St::Fail;
    }
    // A value already held is decoded over, not replaced by a new one.
    if (!out) out.emplace();
    return Decode(d, s, *out);
  } else if constexpr (IsSharedPtr<T>) {
    using E = std::remove_const_t<typename T::element_type>;
    St st = TakeNull(d, s);
    if (st != St::Ok) {
      if (st == St::Null) out.reset();
      return st != St::Fail;
    }
    // Never write through a shared pointer: others may hold the record.
    auto fresh = out ? std::make_shared<E>(*out) : std::make_shared<E>();
    if (!Decode(d, s, *fresh)) return false;
    // The pointer is swapped only after a full read, so on failure out still points to the old
    // record.
    out = std::move(fresh);
    return true;
  } else if constexpr (IsUniquePtr<T>) {
    St st = TakeNull(d, s);
    if (st != St::Ok) {
      if (st == St::Null) out.reset();
      return st != St::Fail;
    }
    // A unique_ptr has no other holder, so the object is written in place, and a failure may leave
    // it half read.
    if (!out) out = std::make_unique<typename T::element_type>();
    return Decode(d, s, *out);
  } else if constexpr (HasUnmarshalText<T>) {
    std::string_view text;
    St st = ReadString(d, s, text, &TypeName<T>);
    // A null skips the hook and leaves out as it was.
    if (st != St::Ok) return st != St::Fail;
    if (Error err = CallUnmarshalText(out, text)) return HookFailed(d, std::move(err));
    return true;
  } else if constexpr (Record<T>) {
    return ReadRecord(d, s, &out, InfoOf<T>()) != St::Fail;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ReadBool(d, s, out, &TypeName<T>) != St::Fail;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;
    if constexpr (std::is_signed_v<U>) {
      // v starts uninitialised and is read only on Ok. The limits passed are those of the target,
      // -128 to 127 for int8_t, so that the cast below loses nothing.
      int64_t v;
      St st = ReadInt(d, s, v, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(),
                      &TypeName<T>);
      if (st == St::Ok) out = static_cast<T>(v);
      return st != St::Fail;
    } else {
      uint64_t v;
      St st = ReadUint(d, s, v, std::numeric_limits<U>::max(), &TypeName<T>);
      if (st == St::Ok) out = static_cast<T>(v);
      return st != St::Fail;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double v;
    St st = ReadFloat(d, s, v, sizeof(T) == 4, &TypeName<T>);
    if (st == St::Ok) out = static_cast<T>(v);
    return st != St::Fail;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view v;
    St st = ReadString(d, s, v, &TypeName<T>);
    // The view lasts only as long as the decode, so the text is copied into out; a null leaves the
    // old string.
    if (st == St::Ok) out.assign(v.data(), v.size());
    return st != St::Fail;
  } else if constexpr (IsDuration<T>) {
    int64_t v;
    St st = ReadInt(d, s, v, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), &TypeName<T>);
    // Coarser units drop the remainder: 1999999 ns read into milliseconds gives 1.
    if (st == St::Ok) out = std::chrono::duration_cast<T>(std::chrono::nanoseconds(v));
    return st != St::Fail;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return ReadBytes(d, s, out, &TypeName<T>) != St::Fail;
  } else if constexpr (IsVector<T>) {
    // A vector of bool hands out proxies, so VectorElem could not pass back() to Decode by
    // reference.
    static_assert(!std::is_same_v<typename T::value_type, bool>, "json: use a vector of uint8_t");
    out.clear();  // also what null does
    // Large elements are placed once: growing by doubling would hold two buffers of them.
    if constexpr (sizeof(typename T::value_type) >= 128) out.reserve(ArrayLengthHint(d, s));
    return ReadArray(d, s, &out, &VectorElem<T>, &TypeName<T>, nullptr) != St::Fail;
  } else if constexpr (IsStdArray<T>) {
    size_t n = 0;
    St st = ReadArray(d, s, &out, &ArrayElem<T>, &TypeName<T>, &n);
    if (st == St::Ok) {
      // Clears the slots the input did not reach: [1,2] in an array of three leaves 1, 2, 0. With
      // more elements than slots, n is larger than the size and the loop does not run.
      for (size_t i = n; i < out.size(); ++i) out[i] = typename T::value_type{};
    }
    return st != St::Fail;
  } else if constexpr (IsMap<T>) {
    St st = ReadObject(d, s, &out, &MapMember<T>, &TypeName<T>);
    // Unlike a vector, a map is emptied only by null; an object adds to what is there.
    if (st == St::Null) out.clear();
    return st != St::Fail;
  } else {
    static_assert(AlwaysFalse<T>, "json: this type cannot be read from JSON");
  }
}

}  // namespace hollin::json::detail
