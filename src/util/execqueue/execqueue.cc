#include "util/execqueue/execqueue.h"

#include <exception>
#include <utility>

#include "base/select.h"
#include "base/task.h"

namespace hollin::execqueue {

namespace {
// The queue whose function this thread is running, so a queue destroyed from inside its own
// work does not wait for itself.
thread_local const void* runningQueue = nullptr;
}  // namespace

const Error& ErrExecQueueShutdown() {
  static const Error& err = *new Error(NewError("execqueue shut down"));
  return err;
}

ExecQueue::ExecQueue() : s(std::make_shared<State>()) {}

ExecQueue::~ExecQueue() {
  if (runningQueue == s.get()) {
    Shutdown();
    return;
  }
  (void)ShutdownAndWait(Background());
}

void ExecQueue::State::initCtxLocked() {
  if (ctx) return;
  CancelContext c = WithCancel(Background());
  ctx = c.ctx;
  cancel = c.cancel;
}

void ExecQueue::startWorker(std::shared_ptr<State> s, std::function<void()> f) {
  Go("execqueue", [s = std::move(s), f = std::move(f)]() mutable { run(std::move(s), std::move(f)); });
}

void ExecQueue::Add(std::function<void()> f) {
  {
    MutexLock l(s->mu);
    if (s->closed) return;
    s->initCtxLocked();
    if (s->inFlight) {
      s->queue.push_back(std::move(f));
      return;
    }
    s->inFlight = true;
  }
  // Outside the lock: starting a task may have to make a thread. inFlight already makes this
  // the one worker, so later Adds queue behind f.
  startWorker(s, std::move(f));
}

namespace {
// The worker's end: marks the queue idle, takes out what was left queued (to destroy outside
// the lock) and the completion signal (to fire once the lock is let go).
void Finish(std::deque<std::function<void()>>& queue, std::optional<Signal>& doneWaiter,
            bool& inFlight, std::deque<std::function<void()>>& dropped,
            std::optional<Signal>& done) {
  inFlight = false;
  dropped.swap(queue);
  done.swap(doneWaiter);
}
}  // namespace

void ExecQueue::run(std::shared_ptr<State> s, std::function<void()> f) {
  const void* outer = runningQueue;
  runningQueue = s.get();
  std::deque<std::function<void()>> dropped;
  std::optional<Signal> done;
  for (;;) {
    try {
      f();
    } catch (...) {
      // The failure ends this task and is reported with its name, as for any task. The process
      // carries on, so the queue must not stay marked busy with nobody to run it: a fresh worker
      // takes over the rest, in order.
      f = nullptr;
      runningQueue = outer;
      std::function<void()> next;
      {
        MutexLock l(s->mu);
        if (!s->queue.empty() && !s->closed) {
          next = std::move(s->queue.front());
          s->queue.pop_front();
        } else {
          Finish(s->queue, s->doneWaiter, s->inFlight, dropped, done);
        }
      }
      if (next) {
        startWorker(s, std::move(next));
      } else {
        dropped.clear();
        if (done) done->Close();
      }
      throw;
    }
    f = nullptr;  // what it captured goes now, outside the lock
    {
      MutexLock l(s->mu);
      if (s->queue.empty() || s->closed) {
        Finish(s->queue, s->doneWaiter, s->inFlight, dropped, done);
        break;
      }
      f = std::move(s->queue.front());
      s->queue.pop_front();
    }
  }
  runningQueue = outer;
  // Discarded functions are destroyed outside the lock: their captures may reach back.
  dropped.clear();
  if (done) done->Close();
}

Error ExecQueue::Wait(const Context& ctx) {
  Context qctx;
  bool closed;
  std::optional<Signal> done;
  {
    MutexLock l(s->mu);
    s->initCtxLocked();
    if (s->inFlight && !s->doneWaiter) s->doneWaiter.emplace();
    qctx = *s->ctx;
    closed = s->closed;
    done = s->doneWaiter;
  }
  if (closed) return ErrExecQueueShutdown();
  if (!done) return {};
  Error err;
  Select({
      OnDone(ctx, [&] { err = ctx.Err(); }),
      OnDone(qctx, [&] { err = ErrExecQueueShutdown(); }),
      OnSignal(*done),
  });
  return err;
}

void ExecQueue::Shutdown() {
  MutexLock l(s->mu);
  s->closed = true;
  s->cancel();
}

Error ExecQueue::ShutdownAndWait(const Context& ctx) {
  std::optional<Signal> done;
  {
    MutexLock l(s->mu);
    s->closed = true;
    s->cancel();
    if (s->inFlight && !s->doneWaiter) s->doneWaiter.emplace();
    done = s->doneWaiter;
  }
  if (!done) return {};
  Error err;
  Select({
      OnDone(ctx, [&] { err = ctx.Err(); }),
      OnSignal(*done),
  });
  return err;
}

}  // namespace hollin::execqueue
