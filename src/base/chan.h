// Chan<T>: a typed queue between tasks, as in Go.
//
//   Chan<Packet> ch(64);          // bounded: Send blocks while 64 values wait
//   Chan<Event> ev;               // capacity 0 (rendezvous): Send blocks until a receiver takes it
//   auto q = Chan<Job>::Unbounded();
//
// Guarantees: values arrive in the order they were sent (per channel); every value is received
// exactly once; on a rendezvous channel Send returns only once a receiver has the value. Close()
// wakes every blocked receiver; values already buffered are still received, after which Recv
// returns nullopt. Closing twice, closing a nil channel and sending on a closed channel (even a
// sender blocked when Close came) are programming errors: Fatal, like Go's panics. A nil channel
// (Chan<T>::Nil()) is never ready in a Select; a plain blocking Send or Recv on one is Fatal.
// Chan is a handle: copies share one channel. All operations are thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/select.h"
#include "base/signal.h"

namespace hollin {

namespace detail {

// A FIFO that grows by doubling and never shrinks: no allocation once it has been as full as it
// gets, which a per-packet queue needs (an unbounded channel keeps its high-water mark).
template <class T>
class Ring {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  void PushBack(T&& v) {
    if (n_ == slots_.size()) Grow();
    slots_[(head_ + n_) & (slots_.size() - 1)].emplace(std::move(v));
    ++n_;
  }
  T PopFront() {
    std::optional<T>& s = slots_[head_];
    T v = std::move(*s);
    s.reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --n_;
    return v;
  }

 private:
  void Grow() {
    std::vector<std::optional<T>> next(slots_.empty() ? 4 : slots_.size() * 2);
    for (size_t i = 0; i < n_; ++i) {
      std::optional<T>& s = slots_[(head_ + i) & (slots_.size() - 1)];
      next[i].emplace(std::move(*s));
      s.reset();
    }
    slots_.swap(next);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;  // size is 0 or a power of two
  size_t head_ = 0;
  size_t n_ = 0;
};

template <class T>
struct RecvEntry : WaitEntry {
  std::optional<T>* slot = nullptr;  // the sender fills it; stays empty when Close woke us
};

template <class T>
struct SendEntry : WaitEntry {
  T* value = nullptr;   // the receiver moves it out
  bool closed = false;  // Close woke us: the send failed
};

enum ChanOpResult { kChanNotReady, kChanDone, kChanSelfTaken };

template <class T>
class ChanState {
 public:
  explicit ChanState(size_t cap) : cap(cap) {}

  // Receives if something is there (a buffered value, a blocked sender, or closed). self is the
  // caller's waiter when it is already registered elsewhere (so it must be claimed first), else
  // null.
  int RecvLocked(std::optional<T>& out, Waiter* self, int idx, WakeList& wakes) {
    if (!buf.empty() || closed) {
      if (self && !self->TryClaim(idx)) return kChanSelfTaken;
      if (buf.empty()) {
        out.reset();
        return kChanDone;
      }
      out.emplace(buf.PopFront());
      // A sender blocked on the full buffer moves up into the freed slot.
      for (WaitEntry* e = sendq.front(); e;) {
        WaitEntry* next = e->next;
        sendq.Remove(e);
        if (e->waiter->TryClaim(e->idx)) {
          buf.PushBack(std::move(*static_cast<SendEntry<T>*>(e)->value));
          wakes.Add(e);
          break;
        }
        e = next;
      }
      return kChanDone;
    }
    for (WaitEntry* e = sendq.front(); e;) {
      WaitEntry* next = e->next;
      if (e->waiter != self) {
        int r = Claim(self, idx, e);
        if (r == Waiter::kSelfTaken) return kChanSelfTaken;
        sendq.Remove(e);
        if (r == Waiter::kPairClaimed) {
          out.emplace(std::move(*static_cast<SendEntry<T>*>(e)->value));
          wakes.Add(e);
          return kChanDone;
        }
      }
      e = next;
    }
    return kChanNotReady;
  }

  // Sends if a receiver is blocked or the buffer has room; v is moved from only on success.
  int SendLocked(T& v, Waiter* self, int idx, WakeList& wakes) {
    if (closed) Fatal("send on closed channel");
    for (WaitEntry* e = recvq.front(); e;) {
      WaitEntry* next = e->next;
      if (e->waiter != self) {
        int r = Claim(self, idx, e);
        if (r == Waiter::kSelfTaken) return kChanSelfTaken;
        recvq.Remove(e);
        if (r == Waiter::kPairClaimed) {
          static_cast<RecvEntry<T>*>(e)->slot->emplace(std::move(v));
          wakes.Add(e);
          return kChanDone;
        }
      }
      e = next;
    }
    if (buf.size() < cap) {
      if (self && !self->TryClaim(idx)) return kChanSelfTaken;
      buf.PushBack(std::move(v));
      return kChanDone;
    }
    return kChanNotReady;
  }

  void CloseLocked(WakeList& wakes) {
    if (closed) Fatal("close of closed channel");
    closed = true;
    while (WaitEntry* e = recvq.front()) {
      recvq.Remove(e);
      if (e->waiter->TryClaim(e->idx)) wakes.Add(e);
    }
    while (WaitEntry* e = sendq.front()) {
      sendq.Remove(e);
      if (e->waiter->TryClaim(e->idx)) {
        static_cast<SendEntry<T>*>(e)->closed = true;
        wakes.Add(e);
      }
    }
  }

  std::mutex mu;
  const size_t cap;
  Ring<T> buf;          // guarded by mu
  WaitQueue recvq;      // guarded by mu; only non-empty while buf is empty
  WaitQueue sendq;      // guarded by mu; only non-empty while buf is full
  bool closed = false;  // guarded by mu

 private:
  // Claims the counterparty e (and self with it, when self is registered elsewhere).
  static int Claim(Waiter* self, int idx, WaitEntry* e) {
    if (self) return Waiter::ClaimPair(*self, idx, *e->waiter, e->idx);
    return e->waiter->TryClaim(e->idx) ? Waiter::kPairClaimed : Waiter::kOtherTaken;
  }
};

template <class T, class F>
class RecvCase final : public CaseImpl {
 public:
  RecvCase(std::shared_ptr<ChanState<T>> s, F fn) : s_(std::move(s)), fn_(std::move(fn)) {}
  bool Poll() override {
    if (!s_) return false;
    WakeList wakes;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->RecvLocked(result_, nullptr, 0, wakes) == kChanDone;
  }
  RegisterResult Register(Waiter& w, int idx, SelectDeadline&) override {
    if (!s_) return RegisterResult::kNever;
    WakeList wakes;
    std::lock_guard<std::mutex> l(s_->mu);
    int r = s_->RecvLocked(result_, &w, idx, wakes);
    if (r == kChanDone) return RegisterResult::kDone;
    if (r == kChanSelfTaken) return RegisterResult::kClaimed;
    entry_.waiter = &w;
    entry_.idx = idx;
    entry_.slot = &result_;
    s_->recvq.PushBack(&entry_);
    return RegisterResult::kWaiting;
  }
  void Unregister() override {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->mu);
    s_->recvq.Remove(&entry_);
  }
  void Run() override {
    if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
      fn_(std::move(result_));
    } else {
      RunCallback(fn_);
    }
  }
  std::optional<T>& result() { return result_; }

 private:
  std::shared_ptr<ChanState<T>> s_;
  RecvEntry<T> entry_;
  std::optional<T> result_;
  F fn_;
};

template <class T, class F>
class SendCase final : public CaseImpl {
 public:
  SendCase(std::shared_ptr<ChanState<T>> s, T v, F fn)
      : s_(std::move(s)), value_(std::move(v)), fn_(std::move(fn)) {}
  bool Poll() override {
    if (!s_) return false;
    WakeList wakes;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->SendLocked(value_, nullptr, 0, wakes) == kChanDone;
  }
  RegisterResult Register(Waiter& w, int idx, SelectDeadline&) override {
    if (!s_) return RegisterResult::kNever;
    WakeList wakes;
    std::lock_guard<std::mutex> l(s_->mu);
    int r = s_->SendLocked(value_, &w, idx, wakes);
    if (r == kChanDone) return RegisterResult::kDone;
    if (r == kChanSelfTaken) return RegisterResult::kClaimed;
    entry_.waiter = &w;
    entry_.idx = idx;
    entry_.value = &value_;
    s_->sendq.PushBack(&entry_);
    return RegisterResult::kWaiting;
  }
  void Unregister() override {
    if (!s_) return;
    std::lock_guard<std::mutex> l(s_->mu);
    s_->sendq.Remove(&entry_);
  }
  void Run() override {
    if (entry_.closed) Fatal("send on closed channel");
    RunCallback(fn_);
  }

 private:
  std::shared_ptr<ChanState<T>> s_;
  SendEntry<T> entry_;
  T value_;
  F fn_;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);

  // A rendezvous channel (capacity 0).
  Chan() : Chan(size_t{0}) {}
  // A channel buffering up to capacity values (kUnbounded: no limit, Send never blocks).
  explicit Chan(size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}
  static Chan Unbounded() { return Chan(kUnbounded); }
  // The nil channel: never ready.
  static Chan Nil() { return Chan(NilTag{}); }

  bool IsNil() const { return s_ == nullptr; }

  // Blocks until the value is buffered or taken by a receiver.
  void Send(T v) const {
    if (!s_) Fatal("send on nil channel blocks forever");
    detail::WakeList wakes;  // after the unlock: a woken receiver may free the channel
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->SendLocked(v, nullptr, 0, wakes) == detail::kChanDone) return;
    detail::Waiter w;
    detail::SendEntry<T> e;
    e.waiter = &w;
    e.value = &v;
    s_->sendq.PushBack(&e);
    l.unlock();
    w.Wait();
    if (e.closed) Fatal("send on closed channel");
  }
  // Like Send, but gives up when ctx ends first: returns ctx.Err() (the value is not sent).
  Error Send(T v, const Context& ctx) const {
    if (ctx.Done().IsNever()) {
      Send(std::move(v));
      return {};
    }
    detail::SendCase<T, detail::NoCallback> sc(s_, std::move(v), {});
    detail::SignalCase<detail::NoCallback> dc(ctx.Done().state(), {});
    detail::CaseImpl* cases[] = {&sc, &dc};
    if (detail::RunSelect(cases, 2) == 0) {
      sc.Run();
      return {};
    }
    return ctx.Err();
  }
  // Sends only if that needs no waiting; the value is moved from only when sent.
  bool TrySend(T&& v) const {
    if (!s_) return false;
    detail::WakeList wakes;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->SendLocked(v, nullptr, 0, wakes) == detail::kChanDone;
  }
  bool TrySend(const T& v) const {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Blocks for the next value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    if (!s_) Fatal("receive from nil channel blocks forever");
    std::optional<T> out;
    detail::WakeList wakes;
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->RecvLocked(out, nullptr, 0, wakes) == detail::kChanDone) return out;
    detail::Waiter w;
    detail::RecvEntry<T> e;
    e.waiter = &w;
    e.slot = &out;
    s_->recvq.PushBack(&e);
    l.unlock();
    w.Wait();
    return out;
  }
  // Like Recv, but also returns nullopt when ctx ends first (ctx.Err() tells which happened).
  std::optional<T> Recv(const Context& ctx) const {
    if (ctx.Done().IsNever()) return Recv();
    detail::RecvCase<T, detail::NoCallback> rc(s_, {});
    detail::SignalCase<detail::NoCallback> dc(ctx.Done().state(), {});
    detail::CaseImpl* cases[] = {&rc, &dc};
    if (detail::RunSelect(cases, 2) == 0) return std::move(rc.result());
    return std::nullopt;
  }
  // A value if one can be had without waiting; nullopt when none is there or the channel is
  // closed and drained.
  std::optional<T> TryRecv() const {
    if (!s_) return std::nullopt;
    std::optional<T> out;
    detail::WakeList wakes;
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->RecvLocked(out, nullptr, 0, wakes) != detail::kChanDone) return std::nullopt;
    return out;
  }

  void Close() const {
    if (!s_) Fatal("close of nil channel");
    detail::WakeList wakes;
    std::lock_guard<std::mutex> l(s_->mu);
    s_->CloseLocked(wakes);
  }

  // Values buffered now.
  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_ ? s_->cap : 0; }

  // Tasks queued in Send / Recv (or in a Select on this channel) right now. For tests and
  // diagnostics only: a select that just took another case may still be counted.
  size_t BlockedSenders() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->sendq.size();
  }
  size_t BlockedReceivers() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->recvq.size();
  }

  // Same channel.
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  const std::shared_ptr<detail::ChanState<T>>& state() const { return s_; }

 private:
  struct NilTag {};
  explicit Chan(NilTag) {}
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Ready when a value can be received or ch is closed; the callback (optional) takes the
// std::optional<T> received (nullopt: closed and drained) or nothing.
template <class T, class F = detail::NoCallback>
SelectCase OnRecv(const Chan<T>& ch, F fn = {}) {
  return SelectCase(std::make_unique<detail::RecvCase<T, F>>(ch.state(), std::move(fn)));
}

// Ready when ch can take v. If this case is not chosen, v is not sent.
template <class T, class U, class F = detail::NoCallback>
SelectCase OnSend(const Chan<T>& ch, U&& v, F fn = {}) {
  return SelectCase(
      std::make_unique<detail::SendCase<T, F>>(ch.state(), T(std::forward<U>(v)), std::move(fn)));
}

}  // namespace hollin
