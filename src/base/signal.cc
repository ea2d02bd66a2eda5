/*
 * Closes a one-shot event and blocks tasks on it: waiters test the atomic flag without a lock,
 * then queue an entry under the state's mutex, where Close finds and claims it.
 */
#include "base/signal.h"

#include "base/clock.h"
#include "base/context.h"

namespace hollin {

bool Signal::Close() {
  if (!s_) Fatal("Close of Signal::Never()");
  // Our own reference: a task that sees the signal closed (even through Closed(), without any
  // lock) may destroy every other handle while this call is still unlocking.
  const std::shared_ptr<detail::SignalState> s = s_;
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::WakeList wakes;
  MutexLock l(s->mu);
  if (s->closed.load(std::memory_order_relaxed)) return false;
  s->closed.store(true, std::memory_order_release);
  while (detail::WaitEntry* e = s->waiters.front()) {
    s->waiters.Remove(e);
    if (e->waiter->TryClaim(e->idx)) wakes.Add(e);
  }
  return true;
}

void Signal::Wait() const {
  if (!s_) Fatal("Wait on Signal::Never() blocks forever");
  if (Closed()) return;
  MutexLock l(s_->mu);
  // Checked again under mu: a Close since the first test has already drained the queue and would
  // leave this waiter asleep.
  if (s_->closed.load(std::memory_order_relaxed)) return;
  detail::Waiter w;
  detail::WaitEntry e;
  e.waiter = &w;
  s_->waiters.PushBack(&e);
  l.Unlock();
  w.Wait();
}

bool Signal::WaitFor(Duration d) const {
  if (Closed()) return true;
  // The timeout can win just as Close runs, so the flag decides.
  return Select({OnSignal(*this), OnTimeout(d)}) == 0 || Closed();
}

bool Signal::WaitUntil(const Time& t) const {
  if (Closed()) return true;
  return WaitFor(t.Sub(DefaultClock().Now()));
}

Error Signal::Wait(const Context& ctx) const {
  if (Closed()) return {};
  if (ctx.Done().IsNever()) {
    Wait();
    return {};
  }
  detail::SignalCase<detail::NoCallback> sc(s_, {});
  detail::SignalCase<detail::NoCallback> dc(ctx.Done().state(), {});
  detail::CaseImpl* cases[] = {&sc, &dc};
  if (detail::RunSelect(cases, 2) == 0 || Closed()) return {};
  return ctx.Err();
}

}  // namespace hollin
