// Change detection for configurations that are expensive to re-apply: Update stores a copy of the
// new value only when it differs from the stored one, and says whether it did.
#pragma once

#include <memory>
#include <type_traits>

#include "base/traits.h"

namespace hollin::checkchange {

namespace detail {

// The type's own Equal when it has one, else ==. Shared pointers compare what they point to (two
// nulls are equal).
template <class T>
bool Equal(const T& a, const T& b) {
  if constexpr (IsSharedPtr<T>::value) {
    if (!a || !b) return !a && !b;
    return Equal(*a, *b);
  } else if constexpr (requires { { a.Equal(b) } -> std::convertible_to<bool>; }) {
    return a.Equal(b);
  } else {
    return a == b;
  }
}

// The type's own Clone when it has one, else a copy. A shared pointer gets a new pointee, so the
// caller's later changes to its object do not reach the stored one.
template <class T>
T Clone(const T& v) {
  if constexpr (IsSharedPtr<T>::value) {
    using E = std::remove_const_t<typename T::element_type>;
    if (!v) return nullptr;
    return std::make_shared<E>(Clone<E>(*v));
  } else if constexpr (requires { { v.Clone() } -> std::convertible_to<T>; }) {
    return v.Clone();
  } else {
    return v;
  }
}

}  // namespace detail

// Stores a clone of v in *old unless *old already equals v; true when it stored.
template <class T>
bool Update(T* old, const T& v) {
  if (detail::Equal(*old, v)) return false;
  *old = detail::Clone(v);
  return true;
}

}  // namespace hollin::checkchange
