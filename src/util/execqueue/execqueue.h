// ExecQueue runs the functions handed to it one after another, in the order they were added, on
// a worker task of its own. Add never waits for the work; no two functions of one queue run at
// the same time; the worker exists only while work is queued.
//
//   execqueue::ExecQueue q;          // ready in its zero value
//   q.Add([this, d] { ApplyDelta(d); });
//   ...
//   q.ShutdownAndWait(ctx);          // in Close: drop what is queued, wait for the running one
//
// Destroying a queue shuts it down and, unless that happens inside one of its own functions,
// waits for the running function to return; functions still queued never run.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace hollin::execqueue {

// "execqueue shut down": returned by Wait once the queue is shut down.
const Error& ErrExecQueueShutdown();

struct ExecQueueTestAccess;

class ExecQueue {
 public:
  ExecQueue();
  ~ExecQueue();
  ExecQueue(const ExecQueue&) = delete;
  ExecQueue& operator=(const ExecQueue&) = delete;

  // Queues f to run after everything added before it. After shutdown f is dropped unrun.
  void Add(std::function<void()> f);
  // Waits until the queue is idle (drained, including work added meanwhile). Returns ctx's error
  // if ctx ends first, ErrExecQueueShutdown() if the queue is or becomes shut down.
  Error Wait(const Context& ctx);
  // Marks the queue shut down and wakes every Wait; returns at once. The running function
  // completes; the rest of the queue is discarded.
  void Shutdown();
  // Shuts down and waits for the running function (if any) to return; ctx's error if ctx ends
  // first (the function still completes and the rest is still discarded).
  Error ShutdownAndWait(const Context& ctx);

 private:
  friend struct ExecQueueTestAccess;

  // The worker holds the state alive, so a queue destroyed from inside one of its own functions
  // leaves the worker something valid to finish with.
  struct State {
    Mutex mu;
    std::optional<Context> ctx HOLLIN_GUARDED_BY(mu);  // ends at shutdown; made on first need
    CancelFunc cancel HOLLIN_GUARDED_BY(mu);
    bool closed HOLLIN_GUARDED_BY(mu) = false;
    bool inFlight HOLLIN_GUARDED_BY(mu) = false;  // a worker task exists
    std::optional<Signal> doneWaiter HOLLIN_GUARDED_BY(mu);  // fired when the worker ends
    std::deque<std::function<void()>> queue HOLLIN_GUARDED_BY(mu);  // not yet started

    void initCtxLocked() HOLLIN_REQUIRES(mu);
  };
  static void run(std::shared_ptr<State> s, std::function<void()> f);
  // Starts a worker with f as its first function; the caller has set inFlight.
  static void startWorker(std::shared_ptr<State> s, std::function<void()> f);

  const std::shared_ptr<State> s;
};

}  // namespace hollin::execqueue
