// Optional values: Bool, a three-state boolean kept as text (as the wire records carry it), and
// Value<T>, a value with a "set" flag.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json/json.h"

namespace hollin::opt {

// "" (unset, the zero value), "true", "false", or "unset" (explicitly unset: what JSON null reads
// as). Any other text can only come from direct construction and fails when written as JSON.
class Bool {
 public:
  static constexpr std::string_view hollinTypeName = "opt.Bool";

  Bool() = default;
  explicit Bool(std::string_view text) : s_(text) {}

  void Set(bool v) { s_ = v ? "true" : "false"; }
  void Clear() { s_.clear(); }
  // (value, true) for exactly "true" or "false"; (false, false) for anything else.
  std::pair<bool, bool> Get() const;
  // Whether the value is set and equal to v.
  bool EqualBool(bool v) const {
    auto [b, ok] = Get();
    return ok && b == v;
  }
  // "unset" becomes the empty text; anything else is kept.
  Bool Normalized() const { return s_ == "unset" ? Bool() : *this; }

  // The raw content, as log lines show it.
  const std::string& String() const { return s_; }
  // Only the empty text is left out by json::OmitEmpty; "unset" is written as null.
  bool empty() const { return s_.empty(); }

  // null for "" and "unset", true, false; any other content is the error
  // "invalid opt.Bool value %q". The engine reports such a failure as a hook that wrote nothing.
  Error MarshalJSON(std::string& out) const;
  // Exactly null, true or false; anything else (a string, a number, True) is the error
  // "invalid opt.Bool value %q" with the input quoted, and the content is left unchanged.
  Error UnmarshalJSON(std::string_view raw);

  // Deep hashing sees the raw content, so records holding a Bool can be hashed.
  template <class H>
  void Hash(H& h) const { h.HashString(s_); }

  friend bool operator==(const Bool&, const Bool&) = default;

 private:
  std::string s_;
};

Bool NewBool(bool v);

// A value of T and whether it is set. The zero Value is unset and holds T's zero value.
template <class T>
class Value {
 public:
  Value() = default;

  void Set(T v) {
    value = std::move(v);
    set = true;
  }
  void Clear() { *this = Value(); }
  std::pair<T, bool> GetOk() const { return {value, set}; }

  // Both unset: equal; one set: not; both set: T's Equal or ==, and unequal for a T that has
  // neither.
  bool Equal(const Value& o) const {
    if (set != o.set) return false;
    if (!set) return true;
    if constexpr (requires(const T& a, const T& b) {
                    { a.Equal(b) } -> std::convertible_to<bool>;
                  }) {
      return value.Equal(o.value);
    } else if constexpr (std::equality_comparable<T>) {
      return value == o.value;
    } else {
      return false;
    }
  }

  // The value's text, or "(empty[T])" with T's type name when unset.
  std::string String() const {
    if (!set) return "(empty[" + TypeName<T>() + "])";
    return Sprintf("%v", value);
  }

  // An unset Value is a missing optional value: json::OmitEmpty and json::OmitZero leave it out.
  bool empty() const { return !set; }
  bool IsZero() const { return !set; }

  // null when unset, else the value's JSON.
  Error MarshalJSON(std::string& out) const {
    if (!set) {
      out.append("null");
      return {};
    }
    return json::AppendMarshal(out, value);
  }
  // null resets to the unset zero state; anything else marks the Value set and decodes into the
  // value, returning the decoder's error (the Value stays set even then).
  Error UnmarshalJSON(std::string_view raw) {
    if (IsNull(raw)) {
      Clear();
      return {};
    }
    set = true;
    return json::Unmarshal(raw, value);
  }

 private:
  static bool IsNull(std::string_view raw) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!raw.empty() && space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && space(raw.back())) raw.remove_suffix(1);
    return raw == "null";
  }

  T value{};
  bool set = false;
};

template <class T>
Value<T> ValueOf(T v) {
  Value<T> o;
  o.Set(std::move(v));
  return o;
}

}  // namespace hollin::opt
