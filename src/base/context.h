// Context: the cancellation tree every long-running call takes. A context carries a done Signal,
// the error that ended it, an optional deadline and typed values. Cancelling a context cancels all
// contexts derived from it; cancelling a child never affects its parent.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   Error err = conn.Handshake(ctx);
//   cancel();   // always: releases the child's registration in its parent and its timer
//
// Guarantees: Err() is empty until the context ends, then ErrCanceled() or ErrDeadlineExceeded()
// for good (Is(err, ErrCanceled()) works); Done() is closed exactly when Err() becomes non-empty;
// Cause() is the error given to the CancelFunc (else Err()). Deadlines are kept on the clock given
// to WithTimeout/WithDeadline (DefaultClock() when none), so a FakeClock drives them in tests.
// A context is a handle: copies are cheap and share state; all methods are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace hollin {

class Clock;

// "context canceled": the context was cancelled by its CancelFunc or its parent's.
const Error& ErrCanceled();
// "context deadline exceeded": the deadline passed. Reports Timeout() true.
const Error& ErrDeadlineExceeded();

// A typed key for WithValue. Keys compare by address: define each as a named constant,
//   inline constexpr ContextKey<std::string> kPeerName{"peer name"};
template <class T>
struct ContextKey {
  std::string_view name;
};

namespace detail {
struct ContextNode;
const void* ContextValue(const ContextNode* n, const void* key);
}  // namespace detail

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;

  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded() once it ended.
  Error Err() const;
  // The cause given to the CancelFunc that ended the context (or to its parent's); else Err().
  Error Cause() const;
  // The deadline this context inherits or set, if any.
  std::optional<Time> Deadline() const;
  // The clock the deadline is read on (null without one). A deadline belongs only on a socket
  // or a comparison that uses this same clock: a FakeClock's time means nothing to the real one.
  Clock* DeadlineClock() const;
  // Whether the deadline has passed on its own clock (even before its timer ended the context).
  bool DeadlinePassed() const;
  // Closed when the context ends. Signal::Never() for a context that cannot end.
  const Signal& Done() const;
  // The value WithValue attached under key in this context or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(detail::ContextValue(n_.get(), &key));
  }

 private:
  friend class ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextNode> n) : n_(std::move(n)) {}
  std::shared_ptr<detail::ContextNode> n_;
};

inline Context Background() { return Context(); }

// Ends its context (and every context derived from it). Idempotent: the first call wins; later
// calls do nothing. Copies cancel the same context. The optional cause is reported by Cause().
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const { operator()(Error()); }
  void operator()(const Error& cause) const;

 private:
  friend class ContextAccess;
  explicit CancelFunc(std::shared_ptr<detail::ContextNode> n) : n_(std::move(n)) {}
  std::shared_ptr<detail::ContextNode> n_;
};

// Use with a structured binding: auto [ctx, cancel] = WithCancel(parent);
struct CancelContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when cancel is called or the parent ends. The child stays registered in its
// parent until one of those happens: call cancel when done with it.
CancelContext WithCancel(const Context& parent);
// A child that also ends with ErrDeadlineExceeded once d has passed on clock.
CancelContext WithTimeout(const Context& parent, Duration d, Clock* clock = nullptr);
// A child that also ends with ErrDeadlineExceeded at t on clock. When the parent's deadline is
// earlier, the child keeps the parent's. A deadline already passed ends the child at once.
CancelContext WithDeadline(const Context& parent, const Time& t, Clock* clock = nullptr);
// A child carrying value under key; it ends with the parent.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
// A child that keeps the parent's values but is never cancelled and has no deadline.
Context WithoutCancel(const Context& parent);

// Runs fn, in a task of its own, once ctx ends (at once if it has already ended). Use it to
// interrupt blocking work that cannot wait on Done(): close a socket, poke a condition variable.
// The returned stop function unregisters fn and returns true if that prevented the call; false if
// fn has started or was stopped already.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

// Ready once ctx has ended.
template <class F = detail::NoCallback>
SelectCase OnDone(const Context& ctx, F fn = {}) {
  return OnSignal(ctx.Done(), std::move(fn));
}

// ---- implementation ----

namespace detail {
Context NewValueContext(const Context& parent, const void* key, std::shared_ptr<const void> value);

// What the cancellable context behind ctx holds registered: live children and pending AfterFuncs.
// For tests and leak hunting.
struct ContextRegistrations {
  size_t children = 0;
  size_t afterFuncs = 0;
};
ContextRegistrations Registrations(const Context& ctx);
}  // namespace detail

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::NewValueContext(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace hollin
