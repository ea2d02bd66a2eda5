// RingLog<T>: the last few entries of a log, kept in memory, oldest first.
//
//   ringlog::RingLog<EndpointChange> changes = ringlog::New<EndpointChange>(12);
//   changes.Add(EndpointChange{...});
//   for (const EndpointChange& c : changes.GetAll()) ...
//
// A RingLog is a handle: copies share one log. A default-constructed RingLog is the absent log:
// Add does nothing, GetAll gives no entries and Len gives 0. All operations are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace hollin::ringlog {

template <class T>
class RingLog {
 public:
  // The absent log.
  RingLog() = default;

  void Add(T entry) {
    if (!s) return;
    MutexLock l(s->mu);
    if (static_cast<ptrdiff_t>(s->buf.size()) < s->max) {
      s->buf.push_back(std::move(entry));
      return;
    }
    s->buf[s->pos] = std::move(entry);
    s->pos = (s->pos + 1) % s->max;
  }

  // A copy of the entries, oldest first.
  std::vector<T> GetAll() const {
    if (!s) return {};
    MutexLock l(s->mu);
    const ptrdiff_t n = static_cast<ptrdiff_t>(s->buf.size());
    std::vector<T> out;
    out.reserve(n);
    for (ptrdiff_t i = 0; i < n; ++i) out.push_back(s->buf[(i + s->pos) % s->max]);
    return out;
  }

  // Entries held: at most the capacity.
  ptrdiff_t Len() const {
    if (!s) return 0;
    MutexLock l(s->mu);
    return static_cast<ptrdiff_t>(s->buf.size());
  }

  // Whether this is the absent log.
  bool IsNil() const { return s == nullptr; }

 private:
  template <class U>
  friend RingLog<U> New(ptrdiff_t max);

  struct State {
    explicit State(ptrdiff_t m) : max(m) {}
    Mutex mu;
    ptrdiff_t pos HOLLIN_GUARDED_BY(mu) = 0;  // slot the next entry overwrites once full
    std::vector<T> buf HOLLIN_GUARDED_BY(mu);
    const ptrdiff_t max;
  };
  std::shared_ptr<State> s;
};

// An empty log keeping the last max entries; max must be positive.
template <class T>
RingLog<T> New(ptrdiff_t max) {
  if (max <= 0) Fatal("ringlog: capacity must be positive");
  RingLog<T> r;
  r.s = std::make_shared<typename RingLog<T>::State>(max);
  return r;
}

}  // namespace hollin::ringlog
