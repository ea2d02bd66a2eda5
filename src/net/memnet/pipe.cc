/*
 * Moves bytes from writers to readers through a growing ring, with one mutex over all changing
 * state. Read and Write loop on their condition variables and recheck closure, deadline and ring
 * after each wake-up, so a spurious or stale wake does no harm. Deadline timers carry no result of
 * their own; they only make the waiters look again.
 */
#include "net/memnet/pipe.h"

#include <algorithm>
#include <cstring>

namespace hollin::memnet {

Pipe::Pipe(std::string name, size_t maxBuf) : name_(std::move(name)), maxBuf_(maxBuf) {}

Pipe::~Pipe() {
  MutexLock l(mu_);
  readTimer_.Stop();
  writeTimer_.Stop();
}

bool Pipe::PassedLocked(const Time& deadline) {
  // The exact deadline instant already counts as passed, and a zero time means no deadline.
  return !deadline.IsZero() && !DefaultClock().Now().Before(deadline);
}

void Pipe::AppendLocked(std::span<const uint8_t> p) {
  if (ring_.size() < size_ + p.size()) {
    // Grow to the next power of two (capped at maxBuf_), unrolling the ring into the new space.
    size_t cap = std::max<size_t>(ring_.size(), 4096);
    while (cap < size_ + p.size()) cap *= 2;
    // The cap still fits the data because callers append no more than RoomLocked(). With 3000
    // bytes unread and 2000 arriving, 4096 doubles to 8192.
    cap = std::min(cap, maxBuf_);
    std::vector<uint8_t> grown(cap);
    size_t first = std::min(size_, ring_.size() - head_);
    if (size_ > 0) {
      memcpy(grown.data(), ring_.data() + head_, first);
      memcpy(grown.data() + first, ring_.data(), size_ - first);
    }
    ring_ = std::move(grown);
    head_ = 0;
  }
  // Needs a non-empty p, or the ring could still have size zero here. In a ring of 4096 with head
  // 4000 and 50 unread, the tail is 4050, so 100 new bytes split into 46 at the end and 54 at the
  // front.
  size_t tail = (head_ + size_) % ring_.size();
  size_t first = std::min(p.size(), ring_.size() - tail);
  memcpy(ring_.data() + tail, p.data(), first);
  memcpy(ring_.data(), p.data() + first, p.size() - first);
  size_ += p.size();
}

size_t Pipe::TakeLocked(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), size_);
  // Callers check that size_ is above zero, which also guarantees a non-empty ring for the modulo
  // below.
  size_t first = std::min(n, ring_.size() - head_);
  memcpy(p.data(), ring_.data() + head_, first);
  memcpy(p.data() + first, ring_.data(), n - first);
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

Result<size_t> Pipe::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  MutexLock l(mu_);
  for (;;) {
    // Tested before the queue, so a passed deadline fails the read even when bytes are waiting.
    if (PassedLocked(readTimeout_)) return net::ErrDeadlineExceeded();
    if (size_ > 0) {
      size_t n = TakeLocked(p);
      writable_.Broadcast();
      return n;
    }
    if (closed_) return net::ErrEOF();
    readable_.Wait(mu_);
  }
}

Result<size_t> Pipe::Write(std::span<const uint8_t> p) {
  MutexLock l(mu_);
  size_t done = 0;
  while (done < p.size()) {
    if (closed_) return net::PartialWrite(done, net::ErrClosed());
    if (PassedLocked(writeTimeout_)) return net::PartialWrite(done, net::ErrDeadlineExceeded());
    size_t room = RoomLocked();
    if (room == 0) {
      writable_.Wait(mu_);
      continue;
    }
    // A write larger than the room goes in by pieces, so readers can drain the first part while
    // the writer waits to queue the rest.
    size_t n = std::min(room, p.size() - done);
    AppendLocked(p.subspan(done, n));
    done += n;
    readable_.Broadcast();
  }
  return done;
}

Error Pipe::Close() {
  MutexLock l(mu_);
  closed_ = true;
  readTimer_.Stop();
  readTimer_ = Timer();
  writeTimer_.Stop();
  writeTimer_ = Timer();
  readable_.Broadcast();
  writable_.Broadcast();
  return {};
}

void Pipe::SetDeadlineLocked(Time t, Time& slot, Timer& timer) {
  slot = t;
  timer.Stop();
  timer = Timer();
  if (t.IsZero()) return;
  // One timer on the clock's thread, not a thread per deadline; it only wakes waiters, which
  // then see the deadline has passed.
  std::weak_ptr<Pipe> weak = weak_from_this();
  // The weak pointer keeps a pending timer from prolonging the pipe's life. The lock guard sits
  // inside the scope of self, so the mutex is released before what may be the last reference.
  auto wake = [weak] {
    if (auto self = weak.lock()) {
      MutexLock l(self->mu_);
      self->readable_.Broadcast();
      self->writable_.Broadcast();
    }
  };
  if (!AfterFuncAt(DefaultClock(), t, wake, &timer)) {
    // Broadcasts directly, since the caller holds mu_ and wake would lock it again.
    readable_.Broadcast();
    writable_.Broadcast();
  }
}

Error Pipe::SetReadDeadline(Time t) {
  MutexLock l(mu_);
  SetDeadlineLocked(t, readTimeout_, readTimer_);
  return {};
}

Error Pipe::SetWriteDeadline(Time t) {
  MutexLock l(mu_);
  SetDeadlineLocked(t, writeTimeout_, writeTimer_);
  return {};
}

}  // namespace hollin::memnet
