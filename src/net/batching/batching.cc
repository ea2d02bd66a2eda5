/*
 * Sends and receives UDP datagrams in batches on Linux, using kernel segmentation offload (GSO)
 * and receive coalescing (GRO) where the socket has them. TryUpgradeToConn probes a socket and
 * wraps it, or hands it back unchanged. Writes pack datagrams into few large messages, and reads
 * cut large messages back into datagrams described by offsets into the caller's slab. Both take
 * scratch message arrays from a locked pool and pass through io, which deals with sockets that are
 * not ready. A write that fails because of GSO turns it off for the connection and sends again
 * without it.
 */
#include "net/batching/batching.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "base/net/addr.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "net/neterror/neterror.h"
#include "net/sockopts/sockopts.h"
#include "util/clientmetric/clientmetric.h"

#ifndef UDP_SEGMENT
// Headers may lack these names. The numbers are Linux's own, and the probe in tryUpgradeToConnOS
// finds out at run time whether the kernel accepts them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SO_RXQ_OVFL
#define SO_RXQ_OVFL 40
#endif

namespace hollin::batching {

namespace {

// The largest UDP payload: 65535 less 20 bytes of IPv4 header and 8 of UDP header gives 65507. The
// IPv6 length field leaves out its own header, so there just the 8 come off, giving 65527.
constexpr size_t maxIPv4Payload = 65507;
constexpr size_t maxIPv6Payload = 65527;
constexpr size_t maxSegments = 64;
// When equal-sized tails are to be avoided, batches with fewer datagrams than this are sent plain,
// without GSO and its pad.
constexpr size_t plainSendThreshold = 8;
// Extra last segment that coalesceMessages adds to make a run end in a short one.
const uint8_t endPad[1] = {0x07};

class systemRW final : public xpc {
 public:
  Result<int> SendMsgs(int fd, std::span<mmsghdr> msgs) override {
    for (;;) {
      int n = ::sendmmsg(fd, msgs.data(), unsigned(msgs.size()), 0);
      if (n >= 0) return n;
      // A signal that interrupts the call is no failure, so it is repeated. Other errors,
      // including would-block, go back to io.
      if (errno != EINTR) return ErrnoErr(errno, "sendmmsg");
    }
  }
  Result<int> RecvMsgs(int fd, std::span<mmsghdr> msgs) override {
    for (;;) {
      int n = ::recvmmsg(fd, msgs.data(), unsigned(msgs.size()), 0, nullptr);
      if (n >= 0) return n;
      if (errno != EINTR) return ErrnoErr(errno, "recvmmsg");
    }
  }
};

// The socket's family, not the destination's, picks the layout. The returned length must match
// that layout, as it becomes msg_namelen.
socklen_t fillAddr(sockaddr_storage& ss, netip::AddrPort dst, bool v6) {
  std::memset(&ss, 0, sizeof ss);
  const netip::Addr a = dst.Addr();
  if (!v6) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(dst.Port());
    const auto b = a.Unmap().As4();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(dst.Port());
  const auto b = a.As16();
  std::memcpy(&s6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

netip::AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s4->sin_addr, 4);
    return netip::AddrPortFrom(netip::AddrFrom4(b), ntohs(s4->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    return netip::AddrPortFrom(netip::AddrFrom16(b), ntohs(s6->sin6_port));
  }
  // An unknown family gives an empty address, not an error.
  return {};
}

void setGSOSizeInControl(msghdr& h, uint8_t* control, uint16_t size) {
  std::memset(control, 0, controlSize);
  auto* cm = reinterpret_cast<cmsghdr*>(control);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  // The length counts header and data without the trailing padding, while msg_controllen below
  // includes it: 18 and 24 bytes on a 64-bit system.
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  h.msg_control = control;
  h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
}

// The data of the first control message of level and type with at least minLen bytes.
Result<std::span<const uint8_t>> getDataFromControl(std::span<const uint8_t> control, int level,
                                                    int type, size_t minLen) {
  size_t off = 0;
  // The subtraction is unsigned, so off must not pass control.size(); the break at the end of the
  // loop ensures that when padding would step over the end.
  while (control.size() - off > sizeof(cmsghdr)) {
    cmsghdr h;
    std::memcpy(&h, control.data() + off, sizeof h);
    // A length below the header size would make dataLen wrap, and a length of zero would keep the
    // loop in place for good.
    if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > control.size() - off) {
      return Errorf("error parsing socket control message: %w", ErrnoErr(EINVAL));
    }
    const size_t dataLen = h.cmsg_len - CMSG_LEN(0);
    if (h.cmsg_level == level && h.cmsg_type == type && dataLen >= minLen) {
      return control.subspan(off + CMSG_LEN(0), dataLen);
    }
    off += CMSG_ALIGN(h.cmsg_len);
    if (off > control.size()) break;
  }
  // Not finding the message is no error: callers see an empty span and check its size.
  return std::span<const uint8_t>();
}

Mutex metricsMu;
std::map<std::string, clientmetric::Metric*, std::less<>>& rxqMetrics() {
  static auto* m = new std::map<std::string, clientmetric::Metric*, std::less<>>();
  return *m;
}

// Connections that use the same metric name add to one counter. An empty name turns counting off.
clientmetric::Metric* getRXQOverflowsMetric(std::string_view name) {
  if (name.empty()) return nullptr;
  MutexLock l(metricsMu);
  auto& m = rxqMetrics();
  if (auto it = m.find(name); it != m.end()) return it->second;
  // Another package may have published the counter already: share it.
  clientmetric::Metric* c = nullptr;
  if (auto r = clientmetric::NewCounterChecked(name); r.ok()) {
    c = *r;
  } else {
    for (auto* x : clientmetric::Metrics()) {
      if (x->Name() == name) c = x;
    }
  }
  // A failed lookup is not remembered, so the next connection tries again.
  if (c != nullptr) m.emplace(std::string(name), c);
  return c;
}

}  // namespace

std::unique_ptr<xpc> systemXPC() { return std::make_unique<systemRW>(); }

msgsBatch::msgsBatch() { clear(batchSize); }

// Points the first n messages back at their own iovec arrays. Resetting the count to 1 puts later
// iovecs from a coalesced send out of reach, so they need no wiping.
void msgsBatch::clear(size_t n) {
  for (size_t i = 0; i < n && i < batchSize; ++i) {
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = iovs[i].data();
    msgs[i].msg_hdr.msg_iovlen = 1;
    iovs[i][0] = iovec{};
  }
}

// The socket is moved into pc_, so sys_ has to be taken from pc_ and not from the emptied
// parameter. The neverGSOEqualTail flag is borrowed: it must outlive the connection, and each
// write reads it afresh.
linuxBatchingConn::linuxBatchingConn(nettype::PacketConnPtr pc, int fd, bool v6, bool txOffload,
                                     bool rxOffload, clientmetric::Metric* rxqOverflows,
                                     const std::atomic<bool>* neverGSOEqualTail)
    : pc_(std::move(pc)),
      sys_(sockopts::AsSystemConn(*pc_)),
      fd_(fd),
      v6_(v6),
      xpc_(systemXPC()),
      rxOffload_(rxOffload),
      txOffload_(txOffload),
      rxqOverflowsMetric_(rxqOverflows),
      neverGSOEqualTail_(neverGSOEqualTail) {}

std::unique_ptr<msgsBatch> linuxBatchingConn::getBatch() {
  {
    MutexLock l(poolMu_);
    if (!pool_.empty()) {
      auto b = std::move(pool_.back());
      pool_.pop_back();
      return b;
    }
  }
  // Allocates after the lock is released. A new batch is made just when the pool is empty, so the
  // pool grows no larger than the peak number in use at once.
  return std::make_unique<msgsBatch>();
}

void linuxBatchingConn::putBatch(std::unique_ptr<msgsBatch> b) {
  MutexLock l(poolMu_);
  pool_.push_back(std::move(b));
}

Result<nettype::UDPPacket> linuxBatchingConn::ReadFromUDPAddrPort(std::span<uint8_t>) {
  return NewError("single packet reads are unsupported");
}

// Packs consecutive datagrams into GSO messages and returns how many messages it filled. The first
// datagram of a run sets the segment size. Sizes 1200, 1200, 800, 1200 give two messages: three
// datagrams with segment size 1200, then one alone, because the 800 ended the run. With 64
// datagrams of 1200 bytes over IPv4, the payload limit comes first: 54 make 64800 bytes, and the
// other 10 go into a second message.
size_t linuxBatchingConn::coalesceMessages(msgsBatch& b, socklen_t addrLen,
                                           std::span<const std::span<uint8_t>> datagrams, bool v4,
                                           bool neverGSOEqualTail) {
  size_t maxPayload = v4 ? maxIPv4Payload : maxIPv6Payload;
  size_t maxSegs = maxSegments;
  if (neverGSOEqualTail) {
    // Reserves one segment and one byte, so the pad still fits into a full run.
    maxSegs--;
    maxPayload--;
  }
  int cur = -1;
  size_t gsoSize = 0, count = 0, total = 0;
  bool endOfRun = false;
  auto close = [&] {
    // A single datagram needs no segment size and goes out as a plain message.
    if (cur < 0 || count <= 1) return;
    msghdr& h = b.msgs[cur].msg_hdr;
    // A run that already ended in a shorter datagram has an unequal tail, so it gets no pad.
    if (neverGSOEqualTail && !endOfRun) {
      b.iovs[cur][h.msg_iovlen++] = iovec{const_cast<uint8_t*>(endPad), 1};
    }
    setGSOSizeInControl(h, b.control[cur].data(), uint16_t(gsoSize));
  };
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const auto d = datagrams[i];
    // With neverGSOEqualTail, joined datagrams have at least 2 bytes and fit the segment size, so
    // that size is at least 2 and the one-byte pad is shorter than it.
    if (cur >= 0 && total + d.size() <= maxPayload && d.size() <= gsoSize && count < maxSegs &&
        !endOfRun && (!neverGSOEqualTail || d.size() > 1)) {
      msghdr& h = b.msgs[cur].msg_hdr;
      b.iovs[cur][h.msg_iovlen++] = iovec{d.data(), d.size()};
      count++;
      total += d.size();
      // The kernel cuts the payload at fixed steps, so only the last segment may be short.
      // Anything appended after it would be merged into the wrong datagram.
      endOfRun = d.size() < gsoSize;
      continue;
    }
    close();
    cur++;
    msghdr& h = b.msgs[cur].msg_hdr;
    h.msg_name = &b.addr;
    h.msg_namelen = addrLen;
    h.msg_control = nullptr;
    h.msg_controllen = 0;
    h.msg_iov = b.iovs[cur].data();
    h.msg_iovlen = 1;
    b.iovs[cur][0] = iovec{d.data(), d.size()};
    gsoSize = total = d.size();
    count = 1;
    endOfRun = false;
  }
  close();
  return size_t(cur + 1);
}

namespace {

bool wouldBlock(const Error& e) { return Is(e, ErrnoErr(EAGAIN)) || Is(e, ErrnoErr(EWOULDBLOCK)); }

}  // namespace

// Runs one batched send or receive and returns the number of messages handled, which may be less
// than asked for.
Result<int> linuxBatchingConn::io(bool write, std::span<mmsghdr> msgs) {
  struct call {
    xpc* x;
    bool write;
    std::span<mmsghdr> msgs;
    Result<int> r = 0;
  } c{xpc_.get(), write, msgs};
  // One pointer of capture fits std::function's inline storage: no allocation per batch.
  auto fn = [p = &c](int fd) {
    p->r = p->write ? p->x->SendMsgs(fd, p->msgs) : p->x->RecvMsgs(fd, p->msgs);
    // False reports that the socket was not ready, so the operation is not done. Other errors
    // count as done and stay in c.r for the caller.
    return p->r.ok() || !wouldBlock(p->r.err());
  };
  Result<int>& r = c.r;
  const auto& udp = sys_->UDP();
  Error err = udp ? (write ? udp->RawWrite(fn) : udp->RawRead(fn)) : Error();
  // Without a UDP object there is nothing to wait on: the call runs once on fd_, and a would-block
  // error reaches the caller.
  if (!udp) (void)fn(fd_);
  if (err) return err;
  return r;
}

Error linuxBatchingConn::writeBatch(std::span<mmsghdr> msgs) {
  size_t head = 0;
  while (head < msgs.size()) {
    auto r = io(true, msgs.subspan(head));
    if (!r.ok()) return r.err();
    // The kernel may take part of the batch. If it accepts 3 of 5 messages, the next call starts
    // at the fourth.
    head += size_t(*r);
  }
  return {};
}

// Sends the buffers to dst, one datagram per buffer. The first offset bytes of each are headroom:
// when a VNI is set the Geneve header is encoded into the buffer and the buffer is sent whole,
// otherwise the headroom is skipped.
Error linuxBatchingConn::WriteBatchTo(std::span<const std::span<uint8_t>> buffs,
                                      netip::AddrPort dst, const packet::GeneveHeader& gh,
                                      size_t offset) {
  if (buffs.size() > batchSize) return Errorf("batching: %d buffers exceed %d", buffs.size(), batchSize);
  auto b = getBatch();
  std::array<std::span<uint8_t>, batchSize> datagrams;
  for (size_t i = 0; i < buffs.size(); ++i) {
    if (buffs[i].size() < offset) {
      // The batch has not been filled yet, so it can go back to the pool without a clear.
      putBatch(std::move(b));
      return NewError("batching: buffer shorter than its headroom");
    }
    if (gh.VNI.IsSet()) {
      if (Error err = gh.Encode(buffs[i])) {
        putBatch(std::move(b));
        return err;
      }
      datagrams[i] = buffs[i];
    } else {
      datagrams[i] = buffs[i].subspan(offset);
    }
  }
  const std::span<const std::span<uint8_t>> ds(datagrams.data(), buffs.size());
  const socklen_t addrLen = fillAddr(b->addr, dst, v6_);
  const bool v4 = dst.Addr().Unmap().Is4();
  const bool never = neverGSOEqualTail_ != nullptr && neverGSOEqualTail_->load();
  bool fellBack = false;
  Error err;
  for (;;) {
    size_t n;
    // Read once per pass, so the error check below judges the mode this pass really used.
    const bool tx = txOffload_.load();
    if (!tx || (never && ds.size() < plainSendThreshold)) {
      for (size_t i = 0; i < ds.size(); ++i) {
        msghdr& h = b->msgs[i].msg_hdr;
        h.msg_name = &b->addr;
        h.msg_namelen = addrLen;
        h.msg_iov = b->iovs[i].data();
        h.msg_iovlen = 1;
        h.msg_control = nullptr;
        h.msg_controllen = 0;
        b->iovs[i][0] = iovec{ds[i].data(), ds[i].size()};
      }
      n = ds.size();
    } else {
      n = coalesceMessages(*b, addrLen, ds, v4, never);
    }
    err = writeBatch(std::span<mmsghdr>(b->msgs.data(), n));
    // Each message carries at least one datagram, so n is at most ds.size() and this clears all
    // that were used.
    b->clear(ds.size());
    if (err && tx && neterror::ShouldDisableUDPGSO(err)) {
      // Later writes on this connection also skip GSO. The next pass sends all of ds as plain
      // messages and, with tx false, cannot come back here.
      txOffload_.store(false);
      fellBack = true;
      continue;
    }
    break;
  }
  putBatch(std::move(b));
  // Returned even when the plain resend worked, so the caller learns that GSO is now off; err
  // carries the result of the resend.
  if (fellBack) return neterror::NewErrUDPGSODisabled(pc_->LocalAddr()->String(), err);
  return err;
}

// Reads up to n messages into equal pieces of slab and describes each datagram in pkts by offset,
// length and source. The payload is not copied again.
Result<size_t> linuxBatchingConn::ReadBatch(std::span<uint8_t> slab,
                                            std::span<ReceivedPacket> pkts) {
  if (slab.size() < ReadSlabMultiple) {
    return Errorf("len(slab): %d < ReadSlabMultiple(%d)", slab.size(), ReadSlabMultiple);
  }
  if (pkts.size() < MinimumReadBatchSize) {
    return Errorf("len(packets): %d < MinimumReadBatchSize(%d)", pkts.size(),
                  MinimumReadBatchSize);
  }
  // Held for the whole read, which also protects the last overflow count in rxqOverflows_.
  MutexLock l(readOpMu_);
  auto b = getBatch();
  const size_t per = rxOffload_ ? 65535 : 16383;
  // A coalesced message may hold many datagrams, so with GRO 64 entries of pkts are set aside for
  // each. With 128 entries and a slab of 262140 bytes, n is the least of 128 / 64 = 2, 262140 /
  // 65535 = 4 and batchSize.
  size_t n = pkts.size() / (rxOffload_ ? 64 : 1);
  n = std::min({n, slab.size() / per, batchSize});
  // Still reads one message when the division gives zero; the min below then trims its buffer to a
  // short slab.
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; ++i) {
    msghdr& h = b->msgs[i].msg_hdr;
    const size_t start = i * per;
    b->iovs[i][0] = iovec{slab.data() + start, std::min(per, slab.size() - start)};
    h.msg_iov = b->iovs[i].data();
    h.msg_iovlen = 1;
    h.msg_control = b->control[i].data();
    // The kernel overwrites both lengths with what it stored, so they are set to full capacity
    // before each receive.
    h.msg_controllen = controlSize;
    h.msg_name = &b->from[i];
    h.msg_namelen = sizeof(sockaddr_storage);
  }
  auto r = io(false, std::span<mmsghdr>(b->msgs.data(), n));
  if (!r.ok()) {
    b->clear(n);
    putBatch(std::move(b));
    return r.err();
  }
  const size_t got = size_t(*r);
  if (got > 0 && rxqOverflowsMetric_ != nullptr) {
    // The kernel reports a running total of dropped packets, so the last message has the newest
    // one. Just the difference is added: 14 after 10 adds 4.
    const msghdr& h = b->msgs[got - 1].msg_hdr;
    auto d = getDataFromControl({b->control[got - 1].data(), h.msg_controllen}, SOL_SOCKET,
                                SO_RXQ_OVFL, 4);
    if (d.ok() && d->size() >= 4) {
      uint32_t v;
      std::memcpy(&v, d->data(), 4);
      if (v != rxqOverflows_) {
        rxqOverflowsMetric_->Add(int64_t(v) - int64_t(rxqOverflows_));
        rxqOverflows_ = v;
      }
    }
  }
  size_t filled = 0;
  Error err;
  for (size_t j = 0; j < got && !err; ++j) {
    const msghdr& h = b->msgs[j].msg_hdr;
    const size_t len = b->msgs[j].msg_len;
    size_t seg = 0;
    if (rxOffload_) {
      auto d = getDataFromControl({b->control[j].data(), h.msg_controllen}, SOL_UDP, UDP_GRO, 2);
      if (!d.ok()) {
        err = d.err();
        break;
      }
      if (d->size() >= 2) {
        uint16_t v;
        std::memcpy(&v, d->data(), 2);
        seg = v;
      }
    }
    // Without a GRO size the whole message is one datagram. An empty message takes 1, so the step
    // is not zero.
    if (seg == 0) seg = len == 0 ? 1 : len;
    const netip::AddrPort src = fromSockaddr(b->from[j]);
    // A message of 3000 bytes with segment size 1200 gives pieces of 1200, 1200 and 600 at offsets
    // 0, 1200 and 2400 from its start in the slab. An empty datagram still yields one entry of
    // length 0.
    for (size_t start = 0; start < len || (len == 0 && start == 0); start += seg) {
      if (filled == pkts.size()) {
        err = Errorf("%w: filling received packet metadata resulted in overflow",
                     packet::ErrShortBuffer());
        break;
      }
      pkts[filled++] = ReceivedPacket{j * per + start, std::min(seg, len - start), src};
      if (len == 0) break;
    }
  }
  b->clear(n);
  putBatch(std::move(b));
  // An error discards the whole read, including entries already written to pkts.
  if (err) return err;
  return filled;
}

nettype::PacketConnPtr tryUpgradeToConnOS(nettype::PacketConnPtr pc, std::string_view network,
                                          std::string_view rxqOverflowsMetricName,
                                          controlknobs::Knobs* knobs, std::string_view osVersion) {
  // Kernel 2.x predates sendmmsg, so such systems keep the plain socket.
  if (!pc || (network != "udp4" && network != "udp6") || osVersion.substr(0, 2) == "2.") {
    return pc;
  }
  sockopts::SystemConn* sc = sockopts::AsSystemConn(*pc);
  if (sc == nullptr) return pc;
  static const auto disableGSO = envknob::RegisterBool("CV_DEBUG_DISABLE_UDP_GSO");
  static const auto disableGRO = envknob::RegisterBool("CV_DEBUG_DISABLE_UDP_GRO");
  const bool wantGSO = !disableGSO() && !(knobs && knobs->DisableUDPGSO.load());
  const bool wantGRO = !disableGRO() && !(knobs && knobs->DisableUDPGRO.load());
  int fd = -1;
  bool tx = false, rx = false, ovfl = false;
  Error cerr = sc->Control([&](int d) {
    fd = d;
    if (wantGSO) {
      int v = 0;
      socklen_t l = sizeof v;
      // Reading the option changes nothing; success shows that the kernel knows GSO. GRO, in
      // contrast, has to be switched on for the socket.
      tx = ::getsockopt(d, SOL_UDP, UDP_SEGMENT, &v, &l) == 0;
    }
    if (wantGRO) {
      int one = 1;
      rx = ::setsockopt(d, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    }
    int one = 1;
    // If this fails the metric stays null and ReadBatch skips the drop count, but the upgrade goes
    // on.
    ovfl = ::setsockopt(d, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) == 0;
  });
  // Until here pc has not been moved, so a failed probe can return the caller's socket.
  if (cerr || fd < 0) return pc;
  clientmetric::Metric* m = ovfl ? getRXQOverflowsMetric(rxqOverflowsMetricName) : nullptr;
  return std::make_shared<linuxBatchingConn>(std::move(pc), fd, network == "udp6", tx, rx, m,
                                             knobs ? &knobs->NeverGSOEqualTail : nullptr);
}

nettype::PacketConnPtr TryUpgradeToConn(nettype::PacketConnPtr pc, std::string_view network,
                                        std::string_view rxqOverflowsMetricName,
                                        controlknobs::Knobs* knobs) {
  return tryUpgradeToConnOS(std::move(pc), network, rxqOverflowsMetricName, knobs,
                            hostinfo::GetOSVersion());
}

}  // namespace hollin::batching
