// Values worked out on first use and then kept, and initialisation lists run once.
//
//   static lazy::SyncValue<std::string> distroName;
//   const std::string& name = distroName.Get([] { return Detect(); });
//
// Every call site of one SyncValue passes the same fill function; whichever caller comes first
// runs it, later callers wait for it and then read the value with one atomic load.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace hollin::lazy {

template <class T>
class SyncValue {
 public:
  SyncValue() = default;
  SyncValue(const SyncValue&) = delete;
  SyncValue& operator=(const SyncValue&) = delete;

  // The value, running fill (returning T) on the first use.
  template <class F>
  const T& Get(F&& fill) {
    once.Do([&] { v = std::forward<F>(fill)(); });
    return v;
  }

  // The value and the error of the one fill. fill returns std::pair<T, Error> or Result<T>. A
  // failed fill is not retried: every later call gets the same value and error.
  template <class F>
  std::pair<const T&, const Error&> GetErr(F&& fill) {
    once.Do([&] {
      auto r = std::forward<F>(fill)();
      if constexpr (std::is_same_v<decltype(r), Result<T>>) {
        if (r.ok()) {
          v = std::move(*r);
        } else {
          err = r.err();
        }
      } else {
        v = std::move(r.first);
        err = std::move(r.second);
      }
    });
    return {v, err};
  }

  // Whether a fill has finished.
  bool Done() const { return once.Done(); }

 private:
  // A fill that throws does not count as run: the exception goes to its caller and the next
  // caller fills again, so nobody is handed an empty value as if it were the real one.
  Once once;
  T v{};
  Error err;
};

// An ordered list of initialisation functions that the first Do runs once; every Do returns the
// result of that run.
class DeferredInit {
 public:
  DeferredInit() = default;
  DeferredInit(const DeferredInit&) = delete;
  DeferredInit& operator=(const DeferredInit&) = delete;

  // Adds fn to the list; false (fn dropped) once a run has finished.
  bool Defer(std::function<Error()> fn) HOLLIN_EXCLUDES(mu_);

  // Runs the functions in order on the first call, stopping at the first error, and returns the
  // stored result. A function that throws ends the run with ErrInitAborted() stored, so later
  // calls report the failure instead of a success.
  Error Do() HOLLIN_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::function<Error()>> funcs_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<bool> done_{false};  // set after result_ is written
  Error result_;
};

// "lazy: deferred initialisation aborted": what DeferredInit keeps after a function threw.
const Error& ErrInitAborted();

}  // namespace hollin::lazy
