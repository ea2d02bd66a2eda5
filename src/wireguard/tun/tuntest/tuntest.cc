/*
 * Plays the packet side of a TUN device in memory: Read serves a source callback or, without one,
 * the queue of injected packets, while Write keeps copies, only counts, or fails. One mutex and
 * condition variable serve blocked reads and tests waiting for writes. HandOver takes a separate
 * path under its own mutex: it runs the reader's function on the caller's thread, and clearing
 * that function waits for runs in progress.
 */
#include "wireguard/tun/tuntest/tuntest.h"

#include <chrono>

#include "base/net/errors.h"

namespace hollin::tuntest {

void FakeTUN::Inject(std::vector<uint8_t> packet) {
  MutexLock l(mu_);
  in_.push_back(std::move(packet));
  cv_.Broadcast();
}

void FakeTUN::SetSource(Source fill) {
  MutexLock l(mu_);
  // Shared ownership keeps a source alive while Read runs it unlocked, even if it is replaced
  // meanwhile.
  source_ = fill ? std::make_shared<const Source>(std::move(fill)) : nullptr;
  cv_.Broadcast();
}

void FakeTUN::Kick() {
  MutexLock l(mu_);
  kicks_++;
  cv_.Broadcast();
}

void FakeTUN::SetWriteError(Error err) {
  MutexLock l(mu_);
  writeErr_ = std::move(err);
}

bool FakeTUN::Closed() {
  MutexLock l(mu_);
  return closed_;
}

Error FakeTUN::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return {};
    closed_ = true;
    cv_.Broadcast();
  }
  events_.Close();
  return {};
}

Result<int> FakeTUN::MTU() {
  if (mtuFails_.load()) return NewError("faketun: no MTU");
  return mtu_.load();
}

void FakeTUN::SetDirect(tun::Reader::Direct d) {
  MutexLock l(directMu_);
  directsSet_.push_back(bool(d));
  // An empty function then waits for directBusy_ to reach 0, so it must not be set from inside a
  // hand-over, which would wait for itself.
  direct_ = std::move(d);
  while (!direct_ && directBusy_ > 0) directIdle_.Wait(directMu_);
}

size_t FakeTUN::HandOver(const std::vector<std::vector<uint8_t>>& packets) {
  tun::Reader::Direct d;
  {
    MutexLock l(directMu_);
    if (!direct_) return 0;
    // Copied and counted as busy under the lock, so the call itself can run without it.
    d = direct_;
    directBusy_++;
  }
  size_t size = 0, taken = 0;
  // Packets of 100 and 50 bytes give 155 + 105 = 260: the second lands at offset 179 and its tail
  // room ends at 260.
  for (const auto& p : packets) size += p.size() + 24 + 31;
  d(size, [&](std::span<uint8_t> slab, std::span<tun::ReadPacket> recs) -> tun::Batch {
    size_t off = 24;
    int n = 0;
    while (taken < packets.size() && size_t(n) < recs.size()) {
      const std::vector<uint8_t>& p = packets[taken];
      if (off + p.size() + 31 > slab.size()) break;
      std::copy(p.begin(), p.end(), slab.begin() + ptrdiff_t(off));
      recs[size_t(n++)] = {int64_t(off), int64_t(p.size())};
      off += p.size() + 31 + 24;
      taken++;
    }
    return {n, {}};
  });
  MutexLock l(directMu_);
  if (--directBusy_ == 0) directIdle_.Broadcast();
  return taken;
}

std::vector<bool> FakeTUN::DirectsSet() {
  MutexLock l(directMu_);
  return directsSet_;
}

tun::Batch FakeTUN::Read(std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) {
  MutexLock l(mu_);
  for (;;) {
    // Checked first, so packets still queued at Close are not delivered.
    if (closed_) return {0, net::ErrClosed()};
    if (source_ != nullptr) {
      std::shared_ptr<const Source> s = source_;
      const uint64_t kicks = kicks_;
      l.Unlock();
      const int n = (*s)(slab, packets);
      l.Lock();
      if (n >= 0) {
        readCount_.fetch_add(uint64_t(n));
        return {n, {}};
      }
      // A kick while the source ran means it may have more now; else wait for one (the timeout
      // only backs up a source whose owner never kicks).
      if (kicks_ == kicks) cv_.WaitFor(mu_, milliseconds(1));
      continue;
    }
    if (!in_.empty()) break;
    cv_.Wait(mu_);
  }
  // Offsets vary from 24 to 31 so the device sees unaligned packets.
  size_t off = 24 + (placed_ % 8);
  int n = 0;
  while (!in_.empty() && size_t(n) < packets.size()) {
    const std::vector<uint8_t>& p = in_.front();
    // A packet that does not fit stays at the front of the queue for the next Read.
    if (off + p.size() + 31 > slab.size()) break;
    std::copy(p.begin(), p.end(), slab.begin() + ptrdiff_t(off));
    packets[size_t(n)] = {int64_t(off), int64_t(p.size())};
    // The next packet's 24 bytes of front room start after this one's 31 bytes of tail room.
    off += p.size() + 31 + 24 + (placed_ % 3);
    placed_++;
    n++;
    in_.pop_front();
  }
  readCount_.fetch_add(uint64_t(n));
  return {n, {}};
}

tun::Batch FakeTUN::Write(std::span<const std::span<uint8_t>> bufs, int offset,
                          tun::PeerKey peer) {
  // This path comes before the error check and takes no lock, so a set write error has no effect
  // while discarding.
  if (discard_.load()) {
    writtenCount_.fetch_add(bufs.size());
    if (discardHook_) discardHook_();
    return {int(bufs.size()), {}};
  }
  MutexLock l(mu_);
  if (writeErr_) return {0, writeErr_};
  for (const std::span<uint8_t>& b : bufs) {
    Written w;
    w.packet.assign(b.begin() + offset, b.end());
    std::copy(peer.begin(), peer.end(), w.peer.begin());
    out_.push_back(std::move(w));
  }
  writtenCount_.fetch_add(bufs.size());
  cv_.Broadcast();
  return {int(bufs.size()), {}};
}

std::vector<Written> FakeTUN::WaitWritten(size_t n, Duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock l(mu_);
  while (out_.size() < n) {
    if (!cv_.WaitUntil(mu_, deadline) && out_.size() < n) break;
  }
  // A copy, not a drain: later calls return the same packets again, so n counts from the first one
  // kept.
  return std::vector<Written>(out_.begin(), out_.end());
}

}  // namespace hollin::tuntest
