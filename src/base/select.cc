/*
 * Carries out a select: polls the cases in random order and, if none is ready and there is no
 * default, registers one stack-held Waiter with them and sleeps until a case is claimed. Select
 * passes the cases to RunSelect as plain pointers and runs the chosen callback after it returns,
 * when the losing cases have left their queues. The decision lives in the Waiter's sel_: whoever
 * first changes it from -1 wins, and done_ then tells the sleeper that the transfer is complete.
 */
#include "base/select.h"

#include <algorithm>
#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"

namespace hollin {
namespace detail {

namespace {

// Cheap per-thread randomness for the order cases are tried in (xorshift64*).
uint64_t NextRandom() {
  thread_local uint64_t state = 0;
  if (state == 0) {
    state = static_cast<uint64_t>(MonoNanos()) ^ reinterpret_cast<uintptr_t>(&state) ^
            0x9e3779b97f4a7c15ull;
    // Zero would mark the state as unseeded, and xorshift can never leave it.
    if (state == 0) state = 1;
  }
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545f4914f6cdd1dull;
}

int64_t SatAddNanos(int64_t a, int64_t b) {
  int64_t r;
  // A huge timeout becomes the latest possible deadline instead of wrapping round into the past.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
  return r;
}

// OnTimeout on the real clock is a deadline on the select's own wait; on any other clock it is a
// timer whose channel the select receives from.
class TimeoutCase final : public CaseImpl {
 public:
  TimeoutCase(Duration d, std::function<void()> fn, Clock* clock) : fn_(std::move(fn)) {
    Clock& c = clock ? *clock : DefaultClock();
    if (d <= Duration::zero()) {
      immediate_ = true;
    } else if (dynamic_cast<RealClock*>(&c) != nullptr) {
      deadline_ = SatAddNanos(MonoNanos(), d.count());
    } else {
      timer_ = c.NewTimer(d);
      inner_.emplace(timer_.C().state(), NoCallback{});
    }
  }
  ~TimeoutCase() override {
    // Another case may have won while the timer was still pending.
    if (timer_) timer_.Stop();
  }
  bool Poll() override {
    if (immediate_) return true;
    if (inner_) return inner_->Poll();
    return MonoNanos() >= deadline_;
  }
  RegisterResult Register(Waiter& w, int idx, SelectDeadline& dl) override {
    if (inner_) return inner_->Register(w, idx, dl);
    // Nothing is queued, so there is nothing to unregister. An immediate timeout never gets here,
    // because its Poll already ended the select.
    dl.Lower(deadline_, idx);
    return RegisterResult::kWaiting;
  }
  void Unregister() override {
    if (inner_) inner_->Unregister();
  }
  void Run() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
  bool immediate_ = false;
  int64_t deadline_ = 0;
  Timer timer_;
  std::optional<RecvCase<Time, NoCallback>> inner_;
};

}  // namespace

int Waiter::WaitUntil(int64_t deadline, int timeoutIdx) {
  // Waits are cut into pieces so a far deadline cannot overflow the condition variable's clock.
  constexpr int64_t kMaxPiece = int64_t{3600} * 1000000000;
  std::unique_lock<std::mutex> l(mu_);
  while (!done_) {
    // A claim beats the deadline: once sel_ is set, only Wake ends the wait, however late it
    // comes.
    if (sel_ != -1) {
      cv_.wait(l);  // claimed: the claimer is completing the transfer
      continue;
    }
    const int64_t now = MonoNanos();
    if (now >= deadline) {
      // Set under mu_, so a later TryClaim fails and a timeout cannot happen together with a
      // transfer.
      sel_ = timeoutIdx;
      done_ = true;
      break;
    }
    cv_.wait_for(l, std::chrono::nanoseconds(std::min(deadline - now, kMaxPiece)));
  }
  return sel_;
}

Waiter::ClaimPairResult Waiter::ClaimPair(Waiter& self, int selfIdx, Waiter& other, int otherIdx) {
  std::unique_lock<std::mutex> a(self.mu_, std::defer_lock);
  std::unique_lock<std::mutex> b(other.mu_, std::defer_lock);
  // Locking in address order keeps two selects that claim each other from deadlocking; std::less
  // orders unrelated pointers, which a plain < need not. The two waiters must differ.
  if (std::less<Waiter*>()(&self, &other)) {
    a.lock();
    b.lock();
  } else {
    b.lock();
    a.lock();
  }
  // Both checks come before either write, so a failure leaves both waiters as they were. If both
  // are taken, the answer is kSelfTaken.
  if (self.sel_ != -1) return kSelfTaken;
  if (other.sel_ != -1) return kOtherTaken;
  self.sel_ = selfIdx;
  other.sel_ = otherIdx;
  return kPairClaimed;
}

int RunSelect(CaseImpl* const* cases, size_t n) {
  if (n == 0) Fatal("select with no cases blocks forever");
  constexpr size_t kInline = 16;
  uint32_t inlineOrder[kInline];
  std::vector<uint32_t> heapOrder;
  uint32_t* order = inlineOrder;
  if (n > kInline) {
    heapOrder.resize(n);
    order = heapOrder.data();
  }
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // Fisher-Yates shuffle: with three cases, slot 2 swaps with one of 0 to 2, then slot 1 with 0 or
  // 1.
  for (size_t i = n - 1; i > 0; --i) {
    std::swap(order[i], order[NextRandom() % (i + 1)]);
  }

  int def = -1;
  for (size_t k = 0; k < n; ++k) {
    const int i = static_cast<int>(order[k]);
    CaseImpl* c = cases[i];
    if (c == nullptr) continue;
    if (c->IsDefault()) {
      // Only remembered, so that cases later in the shuffled order still get their Poll.
      def = i;
      continue;
    }
    if (c->Poll()) return i;
  }
  if (def >= 0) return def;

  Waiter w;
  SelectDeadline dl;
  size_t reg = 0;
  int chosen = -1;
  bool selfDone = false;
  bool anyWaiting = false;
  // After a break, reg stays on the case that broke, and the cleanup below covers just those
  // before it. A case returning kDone or kClaimed must therefore leave nothing queued.
  for (; reg < n; ++reg) {
    const int i = static_cast<int>(order[reg]);
    CaseImpl* c = cases[i];
    if (c == nullptr) continue;
    const RegisterResult r = c->Register(w, i, dl);
    if (r == RegisterResult::kDone) {
      chosen = i;
      selfDone = true;
      break;
    }
    if (r == RegisterResult::kClaimed) {
      // The claimer still has to finish its transfer, so this select must go on to wait for its
      // Wake.
      anyWaiting = true;
      break;
    }
    if (r == RegisterResult::kWaiting) anyWaiting = true;
  }
  if (!selfDone) {
    if (!anyWaiting && dl.idx < 0) Fatal("select: no case can ever be ready; it would block forever");
    chosen = dl.idx >= 0 ? w.WaitUntil(dl.when, dl.idx) : w.Wait();
  }
  // Leave every queue still holding us. The chosen case's entry, if it had one, was taken out by
  // whoever claimed us.
  for (size_t k = 0; k < reg; ++k) {
    const int i = static_cast<int>(order[k]);
    if (i == chosen || cases[i] == nullptr) continue;
    // w lives in this frame, so no queue may keep an entry pointing to it after the return.
    cases[i]->Unregister();
  }
  return chosen;
}

}  // namespace detail

SelectCase OnTimeout(Duration d, std::function<void()> fn, Clock* clock) {
  return SelectCase(std::make_unique<detail::TimeoutCase>(d, std::move(fn), clock));
}

namespace {
int SelectOver(const SelectCase* cases, size_t n) {
  constexpr size_t kInline = 16;
  detail::CaseImpl* inlinePtrs[kInline];
  std::vector<detail::CaseImpl*> heapPtrs;
  detail::CaseImpl** ptrs = inlinePtrs;
  if (n > kInline) {
    heapPtrs.resize(n);
    ptrs = heapPtrs.data();
  }
  // An empty SelectCase gives a null pointer that keeps its place, so the returned index still
  // matches the caller's list.
  for (size_t i = 0; i < n; ++i) ptrs[i] = cases[i].impl();
  const int i = detail::RunSelect(ptrs, n);
  ptrs[i]->Run();
  return i;
}
}  // namespace

int Select(std::initializer_list<SelectCase> cases) { return SelectOver(cases.begin(), cases.size()); }

int Select(const std::vector<SelectCase>& cases) { return SelectOver(cases.data(), cases.size()); }

}  // namespace hollin
