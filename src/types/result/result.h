// A value and an error travelling together, so that one sequence can hand out values and
// failures alike (a line of a file, or the error that ended the reading).
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"

namespace hollin::result {

template <class T>
class Of {
 public:
  Of() = default;

  // The value and the error together; a failed result holds T's empty value.
  std::pair<T, hollin::Error> Value() const& { return {v, err}; }
  std::pair<T, hollin::Error> Value() && { return {std::move(v), std::move(err)}; }
  // The error alone; none for a success.
  const hollin::Error& Err() const { return err; }

 private:
  template <class U>
  friend Of<std::decay_t<U>> Value(U&& v);
  template <class U>
  friend Of<U> Error(hollin::Error err);

  T v{};
  hollin::Error err;
};

// A successful result holding v.
template <class T>
Of<std::decay_t<T>> Value(T&& v) {
  Of<std::decay_t<T>> r;
  r.v = std::forward<T>(v);
  return r;
}

// A failed result holding err and T's empty value.
template <class T>
Of<T> Error(hollin::Error err) {
  Of<T> r;
  r.err = std::move(err);
  return r;
}

}  // namespace hollin::result
