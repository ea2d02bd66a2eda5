// Typed keys for request-scoped context values: a Key<T> binds a key to one value type, a readable
// name and an optional default, so readers get a T (or the default) without casts.
//
//   inline const ctxkey::Key<int64_t>& MaxSizeKey() {
//     static const auto k = ctxkey::New<int64_t>("httpbody.maxSize", 1 << 20);
//     return k;
//   }
//   ctx = MaxSizeKey().WithValue(ctx, 0);
//   int64_t n = MaxSizeKey().Value(ctx);
//
// Identity: every key made by New is distinct, even under the same name; all zero keys (declared,
// never made by New) of one value type share one slot, which no New key reaches. Keys are small
// immutable values, copied freely and used from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/fmt.h"

namespace hollin::ctxkey {

namespace detail {

// Whether v is its type's zero value; a zero default counts as no default.
template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
    return v.IsZero();
  } else if constexpr (std::is_default_constructible_v<T> &&
                       requires { { v == T{} } -> std::convertible_to<bool>; }) {
    return v == T{};
  } else if constexpr (std::is_constructible_v<bool, const T&>) {
    return !static_cast<bool>(v);
  } else {
    return false;
  }
}

template <class T>
inline constexpr bool kPrintable =
    std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
    Record<T> || hollin::detail::HasStringMethod<T> || hollin::detail::HasFormatMethod<T> ||
    hollin::IsDuration<T>::value;

// What a context holds for a key: the value, printing as the value itself (or, for a value with
// no text form, as its type's name).
template <class T>
struct stringer {
  T v;
  std::string String() const {
    if constexpr (kPrintable<T>) {
      return Sprintf("%v", v);
    } else {
      return TypeName<T>();
    }
  }
};

template <class T>
struct KeyCell {
  std::string name;
  ContextKey<stringer<T>> slot;
};

// The slot shared by the zero keys of T.
template <class T>
const ContextKey<stringer<T>>& ZeroSlot() {
  static const std::string name = TypeName<T>();
  static const ContextKey<stringer<T>> slot{name};
  return slot;
}

}  // namespace detail

template <class T>
class Key;

// A key named name (the value type's qualified name when empty) whose readers get defVal when the
// context holds nothing; a zero defVal means no default.
template <class T>
Key<T> New(std::string_view name, T defVal = T{});

template <class T>
class Key {
  static_assert(std::is_default_constructible_v<T>, "context key values need a zero value");

 public:
  // The zero key of T.
  Key() = default;

  // A child of parent carrying value under this key.
  Context WithValue(const Context& parent, T value) const {
    return hollin::WithValue(parent, slot(), detail::stringer<T>{std::move(value)});
  }

  // The value stored under this key and true; else the default (T{} when none) and false.
  std::pair<T, bool> ValueOk(const Context& ctx) const {
    if (const detail::stringer<T>* s = ctx.Value(slot())) return {s->v, true};
    return {defVal_ ? *defVal_ : T{}, false};
  }
  T Value(const Context& ctx) const { return ValueOk(ctx).first; }

  // The key's name; for a zero key, the value type's qualified name.
  std::string String() const { return name_ ? name_->name : TypeName<T>(); }

 private:
  friend Key New<T>(std::string_view name, T defVal);

  const ContextKey<detail::stringer<T>>& slot() const {
    return name_ ? name_->slot : detail::ZeroSlot<T>();
  }

  // The cell's address is the key's identity in a context.
  std::shared_ptr<const detail::KeyCell<T>> name_;
  std::shared_ptr<const T> defVal_;
};

template <class T>
Key<T> New(std::string_view name, T defVal) {
  auto cell = std::make_shared<detail::KeyCell<T>>();
  cell->name = name.empty() ? TypeName<T>() : std::string(name);
  cell->slot.name = cell->name;
  Key<T> k;
  k.name_ = std::move(cell);
  if (!detail::IsZeroValue(defVal)) k.defVal_ = std::make_shared<const T>(std::move(defVal));
  return k;
}

}  // namespace hollin::ctxkey
