// Race runs two attempts at one result, the second after a delay or as soon as the first fails,
// and returns the first success.
//
//   auto r = race::New<Response>(2s, exchange, exchange);   // the second starts after 2 s
//   Result<Response> got = r.Start(ctx);
//
// Start returns as soon as one attempt succeeds; the other is cancelled through its context and
// may still be running, so an attempt function must own (capture by value) what it uses. When both
// fail, the error joins both errors in the order they arrived: their texts separated by "\n", and
// Is matches either. A context that ends before the second attempt starts counts as its error.
// A Race serves one Start.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/time.h"

namespace hollin::race {

template <class T>
using Func = std::function<Result<T>(const Context&)>;

// Which attempt a result came from.
enum class resultType : int { first = 0, second = 1 };

template <class T>
struct queryResult {
  resultType ty;
  std::optional<T> res;
  Error err;
};

struct RaceTestAccess;

template <class T>
class Race {
 public:
  // clock (null: the process clock) times the delay of the second attempt.
  Race(Duration d, Func<T> func1, Func<T> func2, Clock* clock = nullptr)
      : func1(std::move(func1)), func2(std::move(func2)), d(d), results(2),
        clock(clock != nullptr ? clock : &DefaultClock()) {}

  // The first successful attempt's value, or an error joining both attempts' errors.
  Result<T> Start(const Context& ctx) {
    CancelContext cc = WithCancel(ctx);
    struct CancelOnReturn {
      CancelFunc cancel;
      ~CancelOnReturn() { cancel(); }
    } cancelOnReturn{cc.cancel};
    const Context c = cc.ctx;

    Go("race.first", [f = func1, c, out = results] {
      out.Send(Finish(resultType::first, f(c)));
    });
    Go("race.second", [f = func2, c, out = results, fallback = startFallback, d = d,
                       clock = clock] {
      Timer t = clock->NewTimer(d);
      bool ended = false;
      Select({
          OnTimer(t),
          OnSignal(fallback),
          OnDone(c, [&] { ended = true; }),
      });
      t.Stop();
      if (ended) {
        out.Send(queryResult<T>{resultType::second, std::nullopt, c.Err()});
        return;
      }
      out.Send(Finish(resultType::second, f(c)));
    });

    std::vector<Error> errs;
    for (int i = 0; i < 2; ++i) {
      std::optional<queryResult<T>> r = results.Recv();
      if (!r->err) return std::move(*r->res);
      errs.push_back(r->err);
      if (r->ty == resultType::first) startFallback.Close();
    }
    return Join(std::move(errs));
  }

 private:
  friend struct RaceTestAccess;

  static queryResult<T> Finish(resultType ty, Result<T> r) {
    if (r.ok()) return queryResult<T>{ty, std::move(*r), {}};
    return queryResult<T>{ty, std::nullopt, r.err()};
  }

  Func<T> func1;
  Func<T> func2;
  Duration d;
  Chan<queryResult<T>> results;  // room for both results, so neither attempt blocks
  Signal startFallback;          // starts the second attempt early
  Clock* clock;
};

template <class T>
Race<T> New(Duration d, Func<T> func1, Func<T> func2, Clock* clock = nullptr) {
  return Race<T>(d, std::move(func1), std::move(func2), clock);
}

}  // namespace hollin::race
