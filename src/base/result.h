// Result<T>: a value or an Error.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace hollin {

// Holds either a T or the Error that explains why there is none; whether value_ is set decides
// which. The constructors are implicit, so a function can return a value or an Error directly.
// Reading through value(), * or -> goes by way of check(), which is fatal on an error, while
// value_or gives the fallback instead.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> makes no sense");

 public:
  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  // Without the two exclusions, this template would beat the copy constructor for a non-const
  // Result whenever T can be built from one.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : value_(std::forward<U>(v)) {}
  // An empty error here is a programming error: a Result holds a value or a real failure.
  Result(Error err) : err_(std::move(err)) {
    if (!err_) Fatal("Result constructed from an empty Error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& err() const { return err_; }

  T& value() & { check(); return *value_; }
  const T& value() const& { check(); return *value_; }
  // value_ stays set after the move, so ok() remains true and a second read sees a moved-from T.
  T&& value() && { check(); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& { return ok() ? *value_ : T(std::forward<U>(fallback)); }

 private:
  void check() const {
    if (!value_) Fatal("Result: value() of an error: " + err_.Message());
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace hollin
