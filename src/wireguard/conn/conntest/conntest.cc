#include "wireguard/conn/conntest/conntest.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>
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

// ---- UDPBind ----

namespace {

class UDPEndpoint final : public conn::Endpoint {
 public:
  explicit UDPEndpoint(netip::AddrPort ap) : ap_(ap) {}
  void ClearSrc() override {}
  netip::Addr DstIP() const override { return ap_.Addr(); }
  std::string DstToBytes() const override {
    std::string s;
    if (ap_.Addr().Is4()) {
      auto b = ap_.Addr().As4();
      s.assign(b.begin(), b.end());
    } else {
      auto b = ap_.Addr().As16();
      s.assign(b.begin(), b.end());
    }
    s += char(ap_.Port() & 0xff);
    s += char(ap_.Port() >> 8);
    return s;
  }
  std::string DstToString() const override { return ap_.String(); }
  netip::Addr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
  netip::AddrPort ap() const { return ap_; }

 private:
  const netip::AddrPort ap_;
};

}  // namespace

std::shared_ptr<conn::Endpoint> UDPBind::EndpointFor(netip::AddrPort ap) {
  MutexLock l(mu_);
  std::shared_ptr<conn::Endpoint>& ep = eps_[ap];
  if (ep == nullptr) ep = std::make_shared<UDPEndpoint>(ap);
  return ep;
}

Error UDPBind::Close() {
  std::shared_ptr<net::NetFD> fd;
  {
    MutexLock l(mu_);
    fd = std::move(fd_);
  }
  if (fd != nullptr) fd->Close();
  return {};
}

Result<conn::OpenResult> UDPBind::Open(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ErrnoErr(errno, "socket");
  // Room for the bursts a batch sends: past the kernel's cap where allowed, else up to it.
  const int buf = 4 << 20;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  if (::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  // Coalesced runs of equal datagrams arrive as one buffer; receive splits them again.
  const int on = 1;
  (void)::setsockopt(s, SOL_UDP, UDP_GRO, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Error err = ErrnoErr(errno, "bind");
    ::close(s);
    return err;
  }
  Result<std::unique_ptr<net::NetFD>> made = net::NetFD::Make(s);
  if (!made.ok()) {
    ::close(s);
    return made.err();
  }
  std::shared_ptr<net::NetFD> fd = std::move(*made);
  {
    MutexLock l(mu_);
    fd_ = fd;
  }
  conn::OpenResult r;
  r.port = ntohs(sa.sin_port);
  r.fns.push_back(conn::ReceiveFunc{
      "receiveIPv4", [this, fd](std::span<uint8_t> slab, std::span<conn::ReceivedPacket> pkts) {
        return receive(*fd, slab, pkts);
      }});
  return r;
}

conn::ReceiveResult UDPBind::receive(net::NetFD& fd, std::span<uint8_t> slab,
                                     std::span<conn::ReceivedPacket> pkts) {
  constexpr size_t kMaxMsgs = 8;
  const size_t k = std::min({pkts.size(), slab.size() / kMaxCoalesced, kMaxMsgs});
  if (k == 0) return {0, NewError("udpbind: receive buffer too small")};
  std::array<mmsghdr, kMaxMsgs> msgs{};
  std::array<iovec, kMaxMsgs> iov{};
  std::array<sockaddr_in, kMaxMsgs> from{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMaxMsgs> ctl{};
  net::NetFD::Ref ref(fd);
  if (ref.err()) return {0, ref.err()};
  MutexLock dir(fd.DirMu(net::NetFD::kRead));
  for (;;) {
    for (size_t i = 0; i < k; i++) {
      iov[i] = {slab.data() + i * kMaxCoalesced, kMaxCoalesced};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = ctl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctl[i].size();
    }
    const int n = ::recvmmsg(ref.fd(), msgs.data(), unsigned(k), MSG_DONTWAIT, nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = fd.WaitReady(net::NetFD::kRead)) return {0, err};
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, ErrnoErr(errno, "recvmmsg")};
    }
    size_t got = 0;
    for (size_t i = 0; i < size_t(n); i++) {
      msghdr& h = msgs[i].msg_hdr;
      if ((h.msg_flags & MSG_TRUNC) != 0) continue;
      size_t seg = msgs[i].msg_len;
      // musl's CMSG_NXTHDR compares a signed with an unsigned length.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(c), sizeof g);
          if (g > 0) seg = size_t(g);
        }
      }
#pragma GCC diagnostic pop
      const uint32_t a = ntohl(from[i].sin_addr.s_addr);
      const auto src = netip::AddrPortFrom(
          netip::AddrFrom4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}),
          ntohs(from[i].sin_port));
      std::shared_ptr<conn::Endpoint> ep = EndpointFor(src);
      // Segments past what pkts holds are lost, as a full socket would lose them.
      for (size_t off = 0; off < msgs[i].msg_len && got < pkts.size(); off += seg) {
        pkts[got].Offset = int64_t(i * kMaxCoalesced + off);
        pkts[got].Size = int64_t(std::min(seg, size_t(msgs[i].msg_len) - off));
        pkts[got].Endpoint = ep;
        got++;
      }
    }
    if (got > 0) return {int(got), {}};
  }
}

Result<std::shared_ptr<conn::Endpoint>> UDPBind::ParseEndpoint(std::string_view s) {
  Result<netip::AddrPort> ap = netip::ParseAddrPort(s);
  if (!ap.ok()) return ap.err();
  return EndpointFor(*ap);
}

Error UDPBind::Send(std::span<const std::span<uint8_t>> bufs,
                    const std::shared_ptr<conn::Endpoint>& ep, int offset) {
  std::shared_ptr<net::NetFD> fd;
  {
    MutexLock l(mu_);
    fd = fd_;
  }
  if (fd == nullptr) return net::ErrClosed();
  auto* u = dynamic_cast<UDPEndpoint*>(ep.get());
  if (u == nullptr) return NewError("udpbind: foreign endpoint");
  if (!u->ap().Addr().Is4()) return NewError("udpbind: IPv4 only");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(u->ap().Port());
  const auto b4 = u->ap().Addr().As4();
  std::memcpy(&to.sin_addr.s_addr, b4.data(), 4);

  // Runs of equal sizes (the last may be shorter) go out as one segmented send each.
  constexpr size_t kMaxMsgs = 16, kMaxSegs = 64, kMaxSend = 65000;
  std::array<mmsghdr, kMaxMsgs> msgs{};
  std::array<std::array<iovec, kMaxSegs>, kMaxMsgs> iov{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, kMaxMsgs> ctl{};
  net::NetFD::Ref ref(*fd);
  if (ref.err()) return ref.err();
  MutexLock dir(fd->DirMu(net::NetFD::kWrite));
  for (size_t done = 0; done < bufs.size();) {
    size_t m = 0, next = done;
    while (m < kMaxMsgs && next < bufs.size()) {
      const size_t segSize = bufs[next].size() - size_t(offset);
      size_t segs = 0, total = 0;
      while (next < bufs.size() && segs < kMaxSegs) {
        std::span<uint8_t> b = bufs[next].subspan(size_t(offset));
        if (b.size() > segSize || total + b.size() > kMaxSend) break;
        iov[m][segs++] = {b.data(), b.size()};
        total += b.size();
        next++;
        if (b.size() < segSize) break;  // a short one ends the run
      }
      msgs[m] = {};
      msghdr& h = msgs[m].msg_hdr;
      h.msg_name = &to;
      h.msg_namelen = sizeof to;
      h.msg_iov = iov[m].data();
      h.msg_iovlen = segs;
      if (segs > 1) {
        h.msg_control = ctl[m].data();
        h.msg_controllen = ctl[m].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto g = uint16_t(segSize);
        std::memcpy(CMSG_DATA(c), &g, sizeof g);
      }
      m++;
    }
    const int n = ::sendmmsg(ref.fd(), msgs.data(), unsigned(m), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = fd->WaitReady(net::NetFD::kWrite)) return err;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr(errno, "sendmmsg");
    }
    for (int i = 0; i < n; i++) done += msgs[size_t(i)].msg_hdr.msg_iovlen;
  }
  return {};
}

}  // namespace hollin::conntest
