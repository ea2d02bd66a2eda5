// Box<T>: an optional value kept on the heap, so that a large, rarely set part of a record costs
// one pointer while it is missing. It behaves as std::optional<T> does: copies are deep, ==
// compares presence and then the values, and the generic walkers (printing, JSON, deep hashing)
// treat it as an optional. Two differences: a Box that was moved from is empty, and value() on an
// empty Box is a programming error (Fatal), not an exception.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/traits.h"

namespace hollin {

template <class T>
class Box;

namespace detail {
// What a Box<T> is built or assigned from besides another Box or nullopt; the cheap tests come
// first, so that a copy never asks whether T is constructible from a Box.
template <class U, class T>
concept BoxSource = !std::is_same_v<std::remove_cvref_t<U>, Box<T>> &&
                    !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                    std::is_constructible_v<T, U>;
}  // namespace detail

template <class T>
class Box {
  // JSON and deep hashing tell a held empty list or map from a missing one only inside
  // std::optional; a list is small enough to hold inline anyway.
  static_assert(!IsVector<T>::value && !IsMap<T>::value, "hold lists and maps in std::optional");

 public:
  using value_type = T;

  Box() = default;
  Box(std::nullopt_t) noexcept {}
  template <class U = T>
    requires detail::BoxSource<U, T>
  explicit(!std::is_convertible_v<U, T>) Box(U&& v) : p_(new T(std::forward<U>(v))) {}
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept = default;
  ~Box() = default;

  Box& operator=(const Box& o) {
    if (!o.p_) {
      p_.reset();
    } else if (p_) {
      *p_ = *o.p_;
    } else {
      p_.reset(new T(*o.p_));
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  Box& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  // A template, as std::optional's is, so that `box = {}` picks the move from an empty Box.
  template <class U = T>
    requires detail::BoxSource<U, T>
  Box& operator=(U&& v) {
    if (p_) {
      *p_ = std::forward<U>(v);
    } else {
      p_.reset(new T(std::forward<U>(v)));
    }
    return *this;
  }

  // The new value is built before the old one goes, so args may refer to it.
  template <class... A>
  T& emplace(A&&... args) {
    p_.reset(new T(std::forward<A>(args)...));
    return *p_;
  }
  void reset() noexcept { p_.reset(); }
  void swap(Box& o) noexcept { p_.swap(o.p_); }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  T& operator*() & { return *p_; }
  const T& operator*() const& { return *p_; }
  T&& operator*() && { return std::move(*p_); }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  T& value() & { return *checked(); }
  const T& value() const& { return *checked(); }
  T&& value() && { return std::move(*checked()); }
  template <class U>
  T value_or(U&& other) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(other));
  }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Box& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Box& a, const T& b) { return a.p_ && *a.p_ == b; }

 private:
  T* checked() const {
    if (!p_) Fatal("Box::value on an empty Box");
    return p_.get();
  }

  std::unique_ptr<T> p_;
};

template <class T>
struct IsOptional<Box<T>> : std::true_type {};

}  // namespace hollin
