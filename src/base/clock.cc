/*
 * Armed timers sit in a binary heap ordered by deadline and guarded by mu_, whichever clock owns
 * them. When one falls due, FireDueLocked either puts a time in the timer's one-slot channel or
 * hands its callback back for the driver to start once mu_ is released. The real clock is driven
 * by a detached thread that sleeps until the earliest deadline, the fake one by whoever calls
 * Advance. Timer and Ticker handles reach their clock through the shared TimerState, and the free
 * functions at the end forward to a replaceable process-wide clock.
 */
#include "base/clock.h"

#include <pthread.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/task.h"

namespace hollin {

namespace detail {

constexpr size_t kNotArmed = static_cast<size_t>(-1);

// Shared by the heap, while armed, and by the handles, so a callback timer still fires after its
// handle is dropped. Either ch or fn is set, not both. The clock is a bare pointer that Stop and
// Reset follow, so it must outlive the handles.
struct TimerState {
  explicit TimerState(TimerClock* c) : clock(c) {}
  TimerClock* const clock;
  Chan<Time> ch = Chan<Time>::Nil();                  // channel timers and tickers
  std::shared_ptr<const std::function<void()>> fn;    // AfterFunc timers
  // Guarded by clock->mu_:
  int64_t when = 0;
  int64_t period = 0;  // tickers
  uint64_t seq = 0;
  // Position in heap_, kept current by each move within the heap; it lets Stop and Reset remove a
  // timer without searching.
  size_t idx = kNotArmed;
};

namespace {

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Two addends overflow only when their signs agree, so the sign of b alone tells which end to
    // clamp to.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace

bool TimerClock::Less(size_t a, size_t b) const {
  const TimerState& x = *heap_[a];
  const TimerState& y = *heap_[b];
  // Equal deadlines fire in the order they were armed.
  return x.when != y.when ? x.when < y.when : x.seq < y.seq;
}

void TimerClock::Place(size_t i, std::shared_ptr<TimerState> t) {
  t->idx = i;
  heap_[i] = std::move(t);
}

void TimerClock::SiftUp(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!Less(i, p)) break;
    std::swap(heap_[i], heap_[p]);
    heap_[i]->idx = i;
    heap_[p]->idx = p;
    i = p;
  }
}

void TimerClock::SiftDown(size_t i) {
  const size_t n = heap_.size();
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && Less(l, m)) m = l;
    if (r < n && Less(r, m)) m = r;
    if (m == i) break;
    std::swap(heap_[i], heap_[m]);
    heap_[i]->idx = i;
    heap_[m]->idx = m;
    i = m;
  }
}

// t must not be in the heap already. It takes a fresh seq, so a re-armed timer goes behind others
// with the same deadline.
void TimerClock::PushLocked(const std::shared_ptr<TimerState>& t) {
  t->seq = seq_++;
  heap_.push_back(nullptr);
  Place(heap_.size() - 1, t);
  SiftUp(t->idx);
  if (t->idx == 0) EarliestChangedLocked(t->when);
}

void TimerClock::RemoveLocked(TimerState& t) {
  const size_t i = t.idx;
  // Stopping a timer that has fired or was stopped before ends here.
  if (i == kNotArmed) return;
  const size_t last = heap_.size() - 1;
  std::shared_ptr<TimerState> keep = std::move(heap_[i]);  // t may be owned only by the heap
  if (i != last) {
    Place(i, std::move(heap_[last]));
    heap_.pop_back();
    // The element moved in from the end may be out of order in either direction, and at most one
    // of these calls moves it. With deadlines 1, 10, 2, 11, 12, 3, 4, removing the 11 puts 4 below
    // 10, so it has to go up.
    SiftDown(i);
    SiftUp(i);
  } else {
    heap_.pop_back();
  }
  t.idx = kNotArmed;
}

int64_t TimerClock::NextDeadlineLocked() const {
  return heap_.empty() ? std::numeric_limits<int64_t>::max() : heap_[0]->when;
}

// Callbacks are only collected in out: mu_ is held here, and a callback that arms or stops a timer
// on this clock would lock it again. The caller runs them after unlocking.
void TimerClock::FireDueLocked(int64_t now,
                               std::vector<std::shared_ptr<const std::function<void()>>>& out,
                               bool onlyFirst) {
  while (!heap_.empty() && heap_[0]->when <= now) {
    std::shared_ptr<TimerState> t = heap_[0];
    RemoveLocked(*t);
    const int64_t due = t->when;
    // With due 100, period 10 and now 135, the next deadline is 100 + 10 * (1 + 3) = 140. It lies
    // after now, so the loop does not pick the same ticker again, and ticks stay on multiples of
    // the period.
    if (t->period > 0) {
      // The next tick after now; ticks a slow clock or reader missed are dropped.
      t->when = SatAdd(due, t->period * (1 + (now - due) / t->period));
      PushLocked(t);
    }
    if (!t->ch.IsNil()) {
      // If the previous value is still unread the slot is full and this one is dropped; the send
      // cannot block while mu_ is held.
      t->ch.TrySend(FireTime(due));
    } else if (t->fn) {
      out.push_back(t->fn);
    }
    if (onlyFirst) break;
  }
}

size_t TimerClock::PendingTimers() {
  std::lock_guard<std::mutex> l(mu_);
  return heap_.size();
}

// True if the stop prevented a delivery. For a callback timer, false can mean that the callback
// was already handed out; it may still be running, and nothing here waits for it.
bool TimerClock::StopTimer(TimerState& t) {
  std::lock_guard<std::mutex> l(mu_);
  const bool armed = t.idx != kNotArmed;
  RemoveLocked(t);
  // A value fired but not yet received counts as armed; taking it keeps it from being received.
  const bool drained = !t.ch.IsNil() && t.ch.TryRecv().has_value();
  return armed || drained;
}

// Removing, draining and re-arming happen under one hold of mu_, so no value from the old deadline
// can slip in between. A period of 0 makes the timer fire once.
bool TimerClock::ResetTimer(const std::shared_ptr<TimerState>& ts, Duration d, int64_t period) {
  TimerState& t = *ts;
  std::lock_guard<std::mutex> l(mu_);
  const bool armed = t.idx != kNotArmed;
  RemoveLocked(t);
  const bool drained = !t.ch.IsNil() && t.ch.TryRecv().has_value();
  t.when = SatAdd(MonoLocked(), std::max<int64_t>(d.count(), 0));
  t.period = period;
  PushLocked(ts);
  return armed || drained;
}

Timer TimerClock::AfterFunc(Duration d, std::function<void()> fn) {
  if (!fn) Fatal("AfterFunc with an empty function");
  auto t = std::make_shared<TimerState>(this);
  t->fn = std::make_shared<const std::function<void()>>(std::move(fn));
  std::lock_guard<std::mutex> l(mu_);
  // A negative delay counts as zero. Even then fn is not called from here, but by the clock's
  // driver.
  t->when = SatAdd(MonoLocked(), std::max<int64_t>(d.count(), 0));
  PushLocked(t);
  return Timer(t);
}

Timer TimerClock::NewTimer(Duration d) {
  auto t = std::make_shared<TimerState>(this);
  // One slot lets the value wait for a late reader; with capacity 0, TrySend would lose it unless
  // a receiver was already blocked.
  t->ch = Chan<Time>(1);
  std::lock_guard<std::mutex> l(mu_);
  t->when = SatAdd(MonoLocked(), std::max<int64_t>(d.count(), 0));
  PushLocked(t);
  return Timer(t);
}

Ticker TimerClock::NewTicker(Duration d) {
  // A period of 0 would pass for a one-shot timer in FireDueLocked.
  if (d <= Duration::zero()) Fatal("NewTicker: non-positive interval");
  auto t = std::make_shared<TimerState>(this);
  t->ch = Chan<Time>(1);
  t->period = d.count();
  std::lock_guard<std::mutex> l(mu_);
  t->when = SatAdd(MonoLocked(), d.count());
  PushLocked(t);
  return Ticker(t);
}

}  // namespace detail

// ---- Timer, Ticker ----

namespace {
const Chan<Time>& NilTimeChan() {
  static const Chan<Time>* nil = new Chan<Time>(Chan<Time>::Nil());
  return *nil;
}
}  // namespace

const Chan<Time>& Timer::C() const { return s_ ? s_->ch : NilTimeChan(); }
bool Timer::Stop() const { return s_ ? s_->clock->StopTimer(*s_) : false; }
bool Timer::Reset(Duration d) const { return s_ ? s_->clock->ResetTimer(s_, d, 0) : false; }

const Chan<Time>& Ticker::C() const { return s_ ? s_->ch : NilTimeChan(); }
void Ticker::Stop() const {
  if (s_) s_->clock->StopTimer(*s_);
}
void Ticker::Reset(Duration d) const {
  if (d <= Duration::zero()) Fatal("Ticker.Reset: non-positive interval");
  if (s_) s_->clock->ResetTimer(s_, d, d.count());
}

// ---- Clock ----

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  Timer t = NewTimer(d);
  t.C().Recv();
}

Error Clock::Sleep(Duration d, const Context& ctx) {
  // Checked before the duration, so an ended context is reported even when there is nothing to
  // sleep.
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return {};
  if (Select({OnTimeout(d, {}, this), OnDone(ctx)}) == 1) return ctx.Err();
  return {};
}

// ---- the clock hold ----

namespace detail {

// One reading serves this call and the next kReuse calls. wallRead is cleared because the stored
// wall time no longer belongs to the new mono.
int64_t HeldMonoNanos() {
  ClockHoldState& h = t_clockHold;
  if (h.reuse > 0) {
    h.reuse--;
    return h.mono;
  }
  h.mono = ReadMonoNanos();
  h.wallRead = false;
  h.reuse = ClockHold::kReuse;
  return h.mono;
}

void ReadWallAndMono(struct timespec& wall, int64_t& mono) {
  ClockHoldState& h = t_clockHold;
  if (h.depth == 0) {
    clock_gettime(CLOCK_REALTIME, &wall);
    mono = ReadMonoNanos();
    return;
  }
  if (h.reuse == 0 || !h.wallRead) {
    clock_gettime(CLOCK_REALTIME, &h.wall);
    h.mono = ReadMonoNanos();
    h.wallRead = true;
    // One more than in HeldMonoNanos, since this call takes its own share just below; both draw on
    // the same count.
    h.reuse = ClockHold::kReuse + 1;
  }
  h.reuse--;
  wall = h.wall;
  mono = h.mono;
}

}  // namespace detail

// ---- RealClock ----

namespace {
int64_t ProcessStartMono() {
  static const int64_t start = MonoNanos();
  return start;
}
// Fixes the start during static initialisation; an initialiser that asks for the time earlier gets
// it fixed by the function's local static.
[[maybe_unused]] const int64_t kProcessStartInit = ProcessStartMono();
}  // namespace

RealClock& RealClock::Get() {
  // Never destroyed: its timer thread runs until the process exits.
  static RealClock* c = new RealClock();
  return *c;
}

Time RealClock::Now() {
  struct timespec wall;
  int64_t mono;
  detail::ReadWallAndMono(wall, mono);
  Time t;
  t.sec_ = wall.tv_sec;
  t.nsec_ = static_cast<int32_t>(wall.tv_nsec);
  t.mono_ = mono - ProcessStartMono() + 1;
  return t;
}

Time RealClock::FireTime(int64_t) { return Now(); }

void RealClock::EarliestChangedLocked(int64_t when) {
  if (!started_) {
    started_ = true;
    std::thread([this] { Loop(); }).detach();
  }
  // While the thread is awake sleepUntil_ is the minimum, so no notify is sent; the thread looks
  // at the heap again before it waits.
  if (when < sleepUntil_) cv_.notify_one();
}

void RealClock::Loop() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "hollin-timer");
#endif
  std::vector<std::shared_ptr<const std::function<void()>>> fns;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    const int64_t next = NextDeadlineLocked();
    const int64_t now = MonoNanos();
    if (next > now) {
      // A timer moved later or stopped leaves this deadline in place: one early wake-up, cheaper
      // than waking the thread on every Reset.
      sleepUntil_ = next;
      if (next == std::numeric_limits<int64_t>::max()) {
        cv_.wait(l);
      } else {
        constexpr int64_t kMaxPiece = int64_t{3600} * 1000000000;
        // A wait lasts an hour at most. Waking early for any reason is harmless, as the loop reads
        // the deadline and the clock afresh.
        cv_.wait_for(l, std::chrono::nanoseconds(std::min(next - now, kMaxPiece)));
      }
      sleepUntil_ = std::numeric_limits<int64_t>::min();
      continue;
    }
    FireDueLocked(now, fns, false);
    if (fns.empty()) continue;
    l.unlock();
    // Each callback gets its own task, so a slow one does not hold up later timers.
    for (auto& f : fns) Go("timer", [f] { (*f)(); });
    fns.clear();
    l.lock();
  }
}

void RealClock::Sleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

Error RealClock::Sleep(Duration d, const Context& ctx) { return Clock::Sleep(d, ctx); }

// ---- FakeClock ----

FakeClock::FakeClock(Time start) : start_(start.StripMono()) {}

Time FakeClock::TimeAtLocked(int64_t mono) const {
  const int64_t ns = static_cast<int64_t>(start_.nsec_) + mono + wallAdj_;
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division truncates toward zero, so a negative total needs a borrow: -1 ns gives sec 0 and nsec
  // -1, which becomes sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  Time t = start_;
  t.sec_ = start_.sec_ + sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.mono_ = mono + 1;
  return t;
}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return TimeAtLocked(mono_);
}

int64_t FakeClock::Mono() {
  std::lock_guard<std::mutex> l(mu_);
  return mono_;
}

// Fires one timer at a time with mono_ set to its deadline, so a callback sees the time it was
// due. Callbacks run on the calling thread without mu_, and timers they arm up to target fire in
// this same call.
void FakeClock::Advance(Duration d) {
  std::vector<std::shared_ptr<const std::function<void()>>> fns;
  std::unique_lock<std::mutex> l(mu_);
  const int64_t target = detail::SatAdd(mono_, std::max<int64_t>(d.count(), 0));
  for (;;) {
    const int64_t next = NextDeadlineLocked();
    if (next > target) break;
    if (next > mono_) mono_ = next;
    FireDueLocked(mono_, fns, true);
    if (fns.empty()) continue;
    l.unlock();
    (*fns[0])();
    fns.clear();
    l.lock();
  }
  // A callback or another thread may have advanced past target meanwhile; mono_ must not go back.
  if (target > mono_) mono_ = target;
}

// Moving forward fires the timers on the way. Moving back shifts only the wall time, leaving mono_
// and pending deadlines alone.
void FakeClock::Set(const Time& t) {
  Duration d;
  {
    std::lock_guard<std::mutex> l(mu_);
    d = t.StripMono().Sub(TimeAtLocked(mono_).StripMono());
    if (d < Duration::zero()) {
      wallAdj_ += d.count();
      return;
    }
  }
  Advance(d);
}

void FakeClock::JumpWall(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  wallAdj_ += d.count();
}

bool FakeClock::AdvanceToNext() {
  Duration d;
  {
    std::lock_guard<std::mutex> l(mu_);
    const int64_t next = NextDeadlineLocked();
    if (next == std::numeric_limits<int64_t>::max()) return false;
    d = Duration(std::max<int64_t>(next - mono_, 0));
  }
  Advance(d);
  return true;
}

std::optional<Time> FakeClock::NextTimer() {
  std::lock_guard<std::mutex> l(mu_);
  const int64_t next = NextDeadlineLocked();
  if (next == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return TimeAtLocked(next);
}

// ---- the process clock ----

namespace {
std::atomic<Clock*> g_defaultClock{nullptr};
}  // namespace

Clock& DefaultClock() {
  Clock* c = g_defaultClock.load(std::memory_order_acquire);
  return c ? *c : RealClock::Get();
}

// Passing null brings back the real clock. The result is never null, so it can be passed back
// later to restore the earlier clock; ownership is not taken.
Clock* SetDefaultClock(Clock* c) {
  Clock* prev = g_defaultClock.exchange(c, std::memory_order_acq_rel);
  return prev ? prev : &RealClock::Get();
}

Time Now() { return DefaultClock().Now(); }
Duration Since(const Time& t) { return DefaultClock().Since(t); }
Duration Until(const Time& t) { return DefaultClock().Until(t); }
void Sleep(Duration d) { DefaultClock().Sleep(d); }
Error Sleep(Duration d, const Context& ctx) { return DefaultClock().Sleep(d, ctx); }
Timer AfterFunc(Duration d, std::function<void()> fn) {
  return DefaultClock().AfterFunc(d, std::move(fn));
}
Timer NewTimer(Duration d) { return DefaultClock().NewTimer(d); }
Ticker NewTicker(Duration d) { return DefaultClock().NewTicker(d); }

// Returns false, with nothing left armed, once t is no longer ahead of the clock; the caller then
// has to act itself.
bool AfterFuncAt(Clock& clock, Time t, const std::function<void()>& fn, Timer* timer) {
  // The real clock is late by the arming's own nanoseconds; any other clock holds still unless a
  // thread moves it, and then the timer is armed again.
  const bool real = &clock == &RealClock::Get();
  for (;;) {
    const Time before = clock.Now();
    const Duration left = t.Sub(before);
    timer->Stop();
    if (left <= Duration::zero()) return false;
    *timer = clock.AfterFunc(left, fn);
    // If a fake clock moves from 0 to 3 between reading and arming for t = 10, the timer is set
    // for 13. The changed time shows this, and the next round arms it with 7.
    if (real || clock.Now() == before) return true;
  }
}

}  // namespace hollin
