// AtomicValue<T>: a typed cell read and replaced atomically, for any copyable T (texts, errors,
// callbacks, maps, shared records). Readers never block writers or each other. A thin layer over
// base's AtomicCell<T>, which publishes immutable records by shared_ptr; this one holds values.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "base/sync.h"

namespace hollin::syncs {

// Values live in an immutable box behind base's AtomicCell, so a read is a per-thread cache hit
// and the cell can tell "nothing stored yet" (no box) from a stored zero value (a box holding
// one). Load copies the value out: keep T cheap to copy, or store a shared_ptr to a record.
//
// The zero value is an empty cell, ready for use; once something is stored it never becomes
// empty again.
template <class T>
class AtomicValue {
 public:
  AtomicValue() = default;
  AtomicValue(const AtomicValue&) = delete;
  AtomicValue& operator=(const AtomicValue&) = delete;

  // The stored value, or T's zero value when nothing was stored yet.
  T Load() const {
    auto s = v.Read();
    return s ? s->v : T{};
  }
  // The stored value and true, or the zero value and false when nothing was stored yet.
  std::pair<T, bool> LoadOk() const {
    auto s = v.Read();
    if (!s) return {T{}, false};
    return {s->v, true};
  }
  void Store(T x) { v.Store(Box(std::move(x))); }
  // Stores x and returns the previous value (the zero value when nothing was stored).
  T Swap(T x) {
    std::shared_ptr<const wrappedValue> old = v.Swap(Box(std::move(x)));
    return old ? old->v : T{};
  }
  // Stores desired if the cell holds a value equal to old (an empty cell holds the zero value)
  // and reports whether it did. Equality is T's own: shared_ptrs compare by identity.
  bool CompareAndSwap(const T& old, T desired)
    requires std::equality_comparable<T>
  {
    std::shared_ptr<const wrappedValue> next = Box(std::move(desired));
    for (;;) {
      std::shared_ptr<const wrappedValue> cur = v.Load();
      if (cur ? !(cur->v == old) : !(old == T{})) return false;
      // The box is replaced only if nobody stored in between; if someone did, compare again
      // against what they stored.
      if (v.CompareAndSwap(cur, next)) return true;
    }
  }

 private:
  struct wrappedValue {
    T v;
  };
  static std::shared_ptr<const wrappedValue> Box(T x) {
    return std::make_shared<const wrappedValue>(wrappedValue{std::move(x)});
  }

  AtomicCell<wrappedValue> v;
};

}  // namespace hollin::syncs
