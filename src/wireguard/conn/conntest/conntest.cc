#include "wireguard/conn/conntest/conntest.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/net/errors.h"

namespace hollin::conntest {

// ---- MemEndpoint ----

netip::Addr MemEndpoint::DstIP() const {
  // A stable per-name address for the rate limiter: 127.x.y.z from the name's bytes.
  uint32_t h = 2166136261u;
  for (char c : dst_) h = (h ^ uint8_t(c)) * 16777619u;
  return netip::AddrFrom4({127, uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)});
}

void MemEndpoint::FromPeer(std::span<const uint8_t, 32> pk) {
  fromPeer.fetch_add(1, std::memory_order_relaxed);
  MutexLock l(mu_);
  std::copy(pk.begin(), pk.end(), lastFromPeer_.begin());
}

void MemEndpoint::InitiationMessagePublicKey(std::span<const uint8_t, 32> pk) {
  MutexLock l(mu_);
  std::array<uint8_t, 32> k;
  std::copy(pk.begin(), pk.end(), k.begin());
  initiations_.push_back(k);
}

std::vector<std::array<uint8_t, 32>> MemEndpoint::Initiations() {
  MutexLock l(mu_);
  return initiations_;
}

std::array<uint8_t, 32> MemEndpoint::LastFromPeer() {
  MutexLock l(mu_);
  return lastFromPeer_;
}

// ---- MemNetwork ----

std::shared_ptr<MemBind> MemNetwork::NewBind(std::string name, int receiveFuncs, int batch) {
  auto b = std::make_shared<MemBind>(*this, name, receiveFuncs, batch);
  MutexLock l(mu_);
  binds_[name] = b;
  return b;
}

void MemNetwork::SetTap(Tap t) {
  MutexLock l(mu_);
  tap_ = t ? std::make_shared<const Tap>(std::move(t)) : nullptr;
}

std::shared_ptr<MemEndpoint> MemNetwork::Endpoint(const std::string& name) {
  MutexLock l(mu_);
  std::shared_ptr<MemEndpoint>& ep = endpoints_[name];
  if (ep == nullptr) ep = std::make_shared<MemEndpoint>(name);
  return ep;
}

void MemNetwork::Inject(const std::string& to, const std::string& from,
                        std::span<const uint8_t> b) {
  std::shared_ptr<MemBind> dst;
  {
    MutexLock l(mu_);
    auto it = binds_.find(to);
    if (it != binds_.end()) dst = it->second.lock();
  }
  if (dst == nullptr) return;
  dst->Push(Endpoint(from), std::span<const std::span<const uint8_t>>(&b, 1), 0);
}

void MemNetwork::Deliver(const std::string& from, const std::string& to,
                         std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // One lock and no copies of names per batch: both directions of a pair share this network.
  std::shared_ptr<const Tap> tap;
  std::shared_ptr<MemBind> dst;
  std::shared_ptr<MemEndpoint> src;
  {
    MutexLock l(mu_);
    tap = tap_;
    auto it = binds_.find(to);
    if (it != binds_.end()) dst = it->second.lock();
    if (dst == nullptr) return;
    std::shared_ptr<MemEndpoint>& ep = endpoints_[from];
    if (ep == nullptr) ep = std::make_shared<MemEndpoint>(from);
    src = ep;
  }
  if (tap == nullptr) {
    dst->Push(src, bufs, offset);
    return;
  }
  // The tap runs outside every lock: it may inject.
  for (const std::span<uint8_t>& b : bufs) {
    const std::span<uint8_t> d = b.subspan(offset);
    const int copies = (*tap)(from, to, d);
    for (int i = 0; i < copies; i++) dst->Push(src, std::span<const std::span<uint8_t>>(&d, 1), 0);
  }
}

// ---- MemBind ----

namespace {
constexpr size_t kDatagramMax = 65535;
}  // namespace

MemBind::MemBind(MemNetwork& net, std::string name, int receiveFuncs, int batch)
    : net_(net), name_(std::move(name)), nfuncs_(receiveFuncs), batch_(batch) {}

MemBind::~MemBind() = default;

Error MemBind::Close() {
  MutexLock l(mu_);
  open_ = false;
  cv_.Broadcast();
  return {};
}

void MemBind::SetOpenError(Error err) {
  MutexLock l(mu_);
  openErr_ = std::move(err);
}

void MemBind::QueueReceiveErrors(std::vector<Error> errs) {
  MutexLock l(mu_);
  for (Error& e : errs) recvErrs_.push_back(std::move(e));
  cv_.Broadcast();
}

size_t MemBind::Pending() {
  MutexLock l(mu_);
  return queue_.size();
}

Result<conn::OpenResult> MemBind::Open(uint16_t port) {
  MutexLock l(mu_);
  if (openErr_) return openErr_;
  open_ = true;
  opens_.fetch_add(1);
  conn::OpenResult r;
  r.port = port != 0 ? port : 51820;
  static const char* const names[] = {"receiveIPv4", "receiveIPv6", "receiveDERP"};
  for (int i = 0; i < nfuncs_; i++) {
    std::weak_ptr<MemBind> w = weak_from_this();
    r.fns.push_back(conn::ReceiveFunc{
        names[i % 3], [w](std::span<uint8_t> slab, std::span<conn::ReceivedPacket> pkts) {
          std::shared_ptr<MemBind> b = w.lock();
          if (b == nullptr) return conn::ReceiveResult{0, net::ErrClosed()};
          return b->Receive(slab, pkts);
        }});
  }
  return r;
}

Result<std::shared_ptr<conn::Endpoint>> MemBind::ParseEndpoint(std::string_view s) {
  return std::shared_ptr<conn::Endpoint>(net_.Endpoint(std::string(s)));
}

Error MemBind::Send(std::span<const std::span<uint8_t>> bufs,
                    const std::shared_ptr<conn::Endpoint>& ep, int offset) {
  {
    MutexLock l(mu_);
    if (!open_) return net::ErrClosed();
  }
  if (const auto* me = dynamic_cast<const MemEndpoint*>(ep.get())) {
    net_.Deliver(name_, me->Name(), bufs, size_t(offset));
  } else {
    net_.Deliver(name_, ep->DstToString(), bufs, size_t(offset));
  }
  return {};
}

template <class Bytes>
void MemBind::Push(const std::shared_ptr<conn::Endpoint>& from, std::span<const Bytes> bufs,
                   size_t offset) {
  MutexLock l(mu_);
  size_t pushed = 0;
  for (const Bytes& whole : bufs) {
    const std::span<const uint8_t> b = std::span<const uint8_t>(whole).subspan(offset);
    // Like a socket: a closed binding or a full queue drops the datagram, but a full queue first
    // waits a little, so tests and benchmarks lose nothing to a momentarily slow reader.
    if (open_ && queue_.size() >= Queue::kCap) {
      if (pushed > 0) cv_.Broadcast();
      pushed = 0;
      while (open_ && queue_.size() >= Queue::kCap) cv_.WaitFor(mu_, milliseconds(50));
    }
    if (!open_ || queue_.size() >= Queue::kCap || b.size() > kDatagramMax) continue;
    if (free_.empty()) growLocked();
    Datagram* d = free_.back();
    free_.pop_back();
    d->inBig = b.size() > kSlot;
    if (d->inBig) d->big.assign(b.begin(), b.end());
    std::copy(b.begin(), b.end(), d->data());
    d->n = b.size();
    d->from = from;
    queue_.push_back(d);
    pushed++;
    net_.delivered_.fetch_add(1, std::memory_order_relaxed);
  }
  // One wake-up per batch, as a socket's reader sees a batch arrive at once.
  if (pushed > 0) cv_.Broadcast();
}

void MemBind::growLocked() {
  const size_t n = std::max<size_t>(64, made_ / 4);
  if (free_.capacity() < made_ + n) free_.reserve(std::max(made_ + n, 2 * free_.capacity()));
  blocks_.push_back(std::make_unique<Datagram[]>(n));
  slots_.push_back(std::make_unique<uint8_t[]>(n * kSlot));
  for (size_t i = 0; i < n; i++) {
    blocks_.back()[i].slot = slots_.back().get() + i * kSlot;
    free_.push_back(&blocks_.back()[i]);
  }
  made_ += n;
}

conn::ReceiveResult MemBind::Receive(std::span<uint8_t> slab,
                                     std::span<conn::ReceivedPacket> pkts) {
  MutexLock l(mu_);
  while (open_ && queue_.empty() && recvErrs_.empty()) cv_.Wait(mu_);
  if (!open_) return {0, net::ErrClosed()};
  if (!recvErrs_.empty()) {
    Error e = std::move(recvErrs_.front());
    recvErrs_.pop_front();
    return {0, e};
  }
  size_t off = 0;
  int n = 0;
  while (!queue_.empty() && size_t(n) < pkts.size()) {
    Datagram* d = queue_.front();
    if (off + d->n > slab.size()) break;
    std::copy(d->data(), d->data() + d->n, slab.begin() + ptrdiff_t(off));
    pkts[size_t(n)].Offset = int64_t(off);
    pkts[size_t(n)].Size = int64_t(d->n);
    pkts[size_t(n)].Endpoint = std::move(d->from);
    off += d->n;
    n++;
    queue_.pop_front();
    free_.push_back(d);
  }
  cv_.Broadcast();
  return {n, {}};
}

}  // namespace hollin::conntest
