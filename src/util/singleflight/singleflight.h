// Group runs a function once per key among concurrent callers and hands every caller the same
// result.
//
//   singleflight::Group<std::string, Addrs> lookups;
//   auto [addrs, err, shared] = lookups.Do(host, [&] { return Resolve(host); });
//
//   Chan<Result<Addrs>> ch = lookups.DoChanContext(ctx, host, [host](const Context& c) {
//     return Resolve(c, host);
//   });
//
// fn returns a std::pair<V, Error> (the value and the error both reach the callers) or a
// hollin::Result<V> (a failure reaches them with V's zero value). A group is used either through
// Do or through DoChanContext, never both.
//
// A failure escaping fn (an exception) is not lost: Do rethrows it, as a PanicError carrying its
// text and the stack, in the first caller and in every caller that joined; DoChanContext callers
// receive it as an Error (a PanicError body) and it is rethrown on the call's own task, so the
// task failure handler reports it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/thread_annotations.h"

namespace hollin::singleflight {

// What every caller of one call receives.
template <class V>
struct Result {
  V Val{};
  Error Err;
  bool Shared = false;  // more than one caller received this result
};

// A failure that escaped the function of a call: its text ("%v\n\n%s": the failure's text, a
// blank line, the stack of the task that caught it). Thrown by Do and carried as the body of the
// Error that DoChanContext callers receive.
class PanicError final : public std::exception, public ErrorImpl {
 public:
  PanicError(std::string value, std::string stack);
  const char* what() const noexcept override { return text.c_str(); }
  std::string Message() const override { return text; }
  const std::string& Value() const { return value; }
  const std::string& Stack() const { return stack; }

 private:
  std::string value, stack, text;
};

namespace detail {
// PanicError for the exception being handled (call inside a catch block).
std::shared_ptr<const PanicError> newPanicError();

template <class V, class R>
void Store(R&& r, V& val, Error& err) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, hollin::Result<V>>) {
    if (r.ok()) {
      val = std::move(*r);
    } else {
      err = r.err();
    }
  } else {
    static_assert(std::is_same_v<T, std::pair<V, Error>>,
                  "singleflight: fn must return std::pair<V, Error> or Result<V>");
    val = std::move(r.first);
    err = std::move(r.second);
  }
}
}  // namespace detail

struct GroupTestAccess;

template <class K, class V, class Hash = std::hash<K>>
class Group {
 public:
  Group() : s(std::make_shared<State>()) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn unless a call for key is in flight, in which case it waits for that call's result.
  // Returns fn's value, its error and whether the result went to more than one caller.
  template <class F>
  Result<V> Do(const K& key, F&& fn) {
    MutexLock l(s->mu);
    auto it = s->m.find(key);
    if (it != s->m.end()) {
      std::shared_ptr<call> c = it->second;
      ++c->dups;
      l.Unlock();
      c->wg.Wait();
      if (c->panic) throw *c->panic;
      return Result<V>{c->val, c->err, true};
    }
    auto c = std::make_shared<call>();
    s->m.emplace(key, c);
    l.Unlock();
    doCall(s, c, key, [&fn] { return fn(); });
    // Nobody else can still join: the call is out of the map, so dups is final.
    MutexLock l2(s->mu);
    const bool shared = c->dups > 0;
    l2.Unlock();
    if (c->panic) throw *c->panic;
    return Result<V>{c->val, c->err, shared};
  }

  // Starts fn on a task of its own (or joins the call in flight for key) and returns at once a
  // channel on which one Result arrives when the call has finished or ctx has ended. fn gets a
  // context of the call's own, cancelled only when every caller has received its result or
  // given up; a caller that gives up receives ctx's error, never a partial result. fn takes the
  // call's context and returns what Do's fn returns.
  template <class F>
  Chan<Result<V>> DoChanContext(const Context& ctx, const K& key, F fn) {
    Chan<Result<V>> q(1);
    std::shared_ptr<call> c;
    Context callCtx;
    bool first = false;
    {
      MutexLock l(s->mu);
      auto it = s->m.find(key);
      if (it != s->m.end()) {
        c = it->second;
        ++c->dups;
        c->ctxWaiters.fetch_add(1);
        c->chans.push_back(q);
      } else {
        c = std::make_shared<call>();
        CancelContext cc = WithCancel(Background());
        c->cancel = cc.cancel;
        c->chans.push_back(q);
        c->ctxWaiters.store(1);
        s->m.emplace(key, c);
        callCtx = cc.ctx;
        first = true;
      }
    }
    if (first) {
      Go("singleflight.call", [s = s, c, key, fn = std::move(fn), callCtx]() mutable {
        std::exception_ptr thrown = doCall(s, c, key, [&fn, &callCtx] { return fn(callCtx); });
        // Reported by the task failure handler; the callers already have it as an error.
        if (thrown) std::rethrow_exception(thrown);
      });
    }
    Chan<Result<V>> r(1);
    Go("singleflight.wait", [ctx, c, q, r] {
      std::optional<Result<V>> got;
      Select({
          OnRecv(q, [&](std::optional<Result<V>> v) { got = std::move(v); }),
          OnDone(ctx),
      });
      if (c->ctxWaiters.fetch_sub(1) == 1) {
        c->cancel();
        c->wg.Wait();
      }
      if (ctx.Err() || !got) got = Result<V>{V{}, ctx.Err(), false};
      r.Send(std::move(*got));
    });
    return r;
  }

 private:
  friend struct GroupTestAccess;

  struct call {
    Signal wg;  // closed when the call has finished
    V val{};
    Error err;
    std::shared_ptr<const PanicError> panic;
    int64_t dups = 0;                         // guarded by the group's mu
    std::vector<Chan<Result<V>>> chans;       // guarded by the group's mu
    CancelFunc cancel;                        // DoChanContext only
    std::atomic<int64_t> ctxWaiters{0};
  };

  struct State {
    Mutex mu;
    std::unordered_map<K, std::shared_ptr<call>, Hash> m HOLLIN_GUARDED_BY(mu);
  };

  // Runs fn for c and publishes its outcome. Returns the failure to rethrow, if fn threw.
  template <class F>
  static std::exception_ptr doCall(const std::shared_ptr<State>& s, const std::shared_ptr<call>& c,
                                   const K& key, F&& fn) {
    std::exception_ptr thrown;
    try {
      detail::Store(fn(), c->val, c->err);
    } catch (...) {
      thrown = std::current_exception();
      c->panic = detail::newPanicError();
      c->err = Error(c->panic);
    }
    MutexLock l(s->mu);
    c->wg.Close();
    auto it = s->m.find(key);
    if (it != s->m.end() && it->second == c) s->m.erase(it);
    const Result<V> r{c->val, c->err, c->dups > 0};
    for (const Chan<Result<V>>& ch : c->chans) (void)ch.TrySend(r);  // room for one: never waits
    return thrown;
  }

  const std::shared_ptr<State> s;
};

}  // namespace hollin::singleflight
