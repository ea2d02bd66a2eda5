/*
 * Sends and receives UDP datagrams in batches over one IPv4 and one IPv6 socket. Open creates both
 * on one port and hands back a receive function for each family present; these call receive, which
 * splits coalesced reads into packet records sharing one endpoint. Send picks the socket by
 * destination family, and sendOn packs runs of equal-sized datagrams into segmented messages. The
 * socket pointers are guarded by mu_, but system calls on the data path run without it: a shared
 * reference keeps a Sock alive, and a NetFD reference keeps its descriptor usable, while Close
 * runs.
 */
#include "wireguard/conn/stdnetbind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/net/errors.h"

#ifndef UDP_SEGMENT
// Used when the system headers lack the constant. Whether the running kernel knows the option is
// found out in listen.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace hollin::conn {

namespace {

constexpr size_t kCmsgHdr = CMSG_LEN(0);
constexpr size_t kPktinfo4Size = CMSG_SPACE(sizeof(in_pktinfo));
constexpr size_t kPktinfo6Size = CMSG_SPACE(sizeof(in6_pktinfo));
// On a 64-bit system a header takes 16 bytes, so IPv4 needs 16 + 12 = 28, padded to 32, and IPv6
// needs 16 + 20 = 36, padded to 40. The two sizes differ, which lets sendOn tell the family of a
// stored source by its length alone.
static_assert(kPktinfo4Size == 32 && kPktinfo6Size == 40);
// sendOn writes a source message and then a segment-size message into one buffer of this size; at
// most 40 + 24 = 64 bytes.
static_assert(kPktinfo6Size + CMSG_SPACE(sizeof(int)) <= ControlMessageSize);
// The kernel's cap on segments per send, and a total that fits a datagram of either family.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// Room per message in a receive slab: a whole coalesced read, or one large datagram.
constexpr size_t kCoalescedRoom = 65535;
// A datagram longer than its room is flagged as truncated by the kernel and dropped by receive.
constexpr size_t kDatagramRoom = 16383;

// Rounds up to the next multiple of the word size, where the next control message starts: with
// 8-byte words, 28 becomes 32 and 32 stays 32.
size_t CmsgAlign(size_t n) { return (n + sizeof(size_t) - 1) & ~(sizeof(size_t) - 1); }

// Builds one control message ready to be passed back to the kernel. The header's length leaves out
// the padding, while the vector includes it, zero-filled. The caller must pass a space that holds
// the header plus data.
std::vector<uint8_t> PktinfoMessage(int level, int type, std::span<const uint8_t> data,
                                    size_t space) {
  std::vector<uint8_t> m(space);
  cmsghdr h{};
  h.cmsg_len = kCmsgHdr + data.size();
  h.cmsg_level = level;
  h.cmsg_type = type;
  std::memcpy(m.data(), &h, sizeof h);
  std::memcpy(m.data() + kCmsgHdr, data.data(), data.size());
  return m;
}

// Any family other than AF_INET is read as IPv6, so callers must pass an address the kernel filled
// in for one of the two socket kinds.
netip::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sa.sin_addr, 4);
    return netip::AddrPortFrom(netip::AddrFrom4(b), ntohs(sa.sin_port));
  }
  const auto& sa = reinterpret_cast<const sockaddr_in6&>(ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &sa.sin6_addr, 16);
  return netip::AddrPortFrom(netip::AddrFrom16(b), ntohs(sa.sin6_port));
}

// The form follows the socket's family, not the address's: for an IPv4 socket an IPv4-mapped
// address is unwrapped first. Returns the length the socket calls expect.
socklen_t ToSockaddr(netip::AddrPort ap, bool v6, sockaddr_storage& ss) {
  ss = {};
  if (!v6) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap.Port());
    const auto b = ap.Addr().Unmap().As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    return sizeof sa;
  }
  auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ap.Port());
  const auto b = ap.Addr().As16();
  std::memcpy(&sa.sin6_addr, b.data(), 16);
  return sizeof sa;
}

// Takes the error number as an argument because errno may change before the error is built.
Error SockErr(std::string_view op, int e) {
  return net::OpErr(std::string(op), "udp", nullptr, nullptr, ErrnoErr(e, op));
}

// Per sending thread, so concurrent senders share nothing but the socket.
struct SendScratch {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<std::array<uint8_t, ControlMessageSize>> ctl;
};

}  // namespace

const Error& ErrBindAlreadyOpen() {
  static const Error e = NewError("bind is already open");
  return e;
}

const Error& ErrWrongEndpointType() {
  static const Error e = NewError("endpoint type does not correspond with bind type");
  return e;
}

// Walks the messages by offset, copying each header out so that the buffer needs no alignment. A
// 28-byte packet-information message at 0 puts the next one at 32. Malformed input ends the walk,
// and what was read before it is kept.
ReceiveControl ParseReceiveControl(std::span<const uint8_t> control) {
  ReceiveControl rc;
  size_t off = 0;
  while (off + kCmsgHdr <= control.size()) {
    cmsghdr h;
    std::memcpy(&h, control.data() + off, sizeof h);
    const size_t len = h.cmsg_len;
    // A length below the header size would make the data length wrap around, and a zero length
    // would leave the offset where it is, looping forever.
    if (len < kCmsgHdr || len > control.size() - off) break;
    const std::span<const uint8_t> data = control.subspan(off + kCmsgHdr, len - kCmsgHdr);
    if (h.cmsg_level == IPPROTO_IP && h.cmsg_type == IP_PKTINFO &&
        data.size() >= sizeof(in_pktinfo)) {
      rc.pktinfo = PktinfoMessage(IPPROTO_IP, IP_PKTINFO, data.first(sizeof(in_pktinfo)),
                                  kPktinfo4Size);
    } else if (h.cmsg_level == IPPROTO_IPV6 && h.cmsg_type == IPV6_PKTINFO &&
               data.size() >= sizeof(in6_pktinfo)) {
      rc.pktinfo = PktinfoMessage(IPPROTO_IPV6, IPV6_PKTINFO, data.first(sizeof(in6_pktinfo)),
                                  kPktinfo6Size);
    } else if (h.cmsg_level == SOL_UDP && h.cmsg_type == UDP_GRO) {
      // The segment size is accepted as an int or as 16 bits, the wider form being tested first.
      // Zero or a negative value counts as not coalesced.
      if (data.size() >= sizeof(int)) {
        int g;
        std::memcpy(&g, data.data(), sizeof g);
        rc.groSize = g > 0 ? size_t(g) : 0;
      } else if (data.size() >= sizeof(uint16_t)) {
        uint16_t g;
        std::memcpy(&g, data.data(), sizeof g);
        rc.groSize = g;
      }
    }
    off += CmsgAlign(len);
  }
  return rc;
}

// One socket of an Open, kept alive by its receive function after Close.
struct StdNetBind::Sock {
  // Owns the descriptor once listen has handed it over.
  std::unique_ptr<net::NetFD> fd;
  bool v6 = false;
  uint16_t port = 0;
  // Set in listen before the Sock is shared and not changed later, so receive reads it without a
  // lock.
  bool gro = false;
  // Atomic because concurrent senders read it, and any of them may clear it, without holding mu_.
  std::atomic<bool> gso{false};
  std::string laddr;
  // The receive function's own: only its task calls it.
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> from;
  std::vector<std::array<uint8_t, ControlMessageSize>> ctl;
};

StdNetBind::StdNetBind() = default;

StdNetBind::~StdNetBind() { (void)Close(); }

// Until NetFD::Make takes the descriptor over, each failing path has to close it here. errno is
// saved first where it is still needed, since close may overwrite it.
Result<std::shared_ptr<StdNetBind::Sock>> StdNetBind::listen(bool v6, uint16_t port) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoErr(errno, "socket");
  const std::string_view network = v6 ? "udp6" : "udp4";
  // These run before bind, so options that matter at bind time are already in place.
  for (const ControlFn& fn : ControlFns()) {
    if (Error err = fn(network, fd)) {
      ::close(fd);
      return err;
    }
  }
  if (mark_ != 0 && ::setsockopt(fd, SOL_SOCKET, FwmarkSockopt, &mark_, sizeof mark_) != 0) {
    const int e = errno;
    ::close(fd);
    return ErrnoErr(e, "setsockopt");
  }
  sockaddr_storage ss;
  const socklen_t len =
      ToSockaddr(netip::AddrPortFrom(v6 ? netip::IPv6Unspecified() : netip::IPv4Unspecified(), port),
                 v6, ss);
  // getsockname overwrites the requested address with the bound one, so port 0 is replaced by the
  // port the kernel chose.
  socklen_t got = sizeof ss;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0) {
    const int e = errno;
    ::close(fd);
    return ErrnoErr(e, "bind");
  }
  auto s = std::make_shared<Sock>();
  s->v6 = v6;
  const netip::AddrPort local = FromSockaddr(ss);
  s->laddr = local.String();
  s->port = local.Port();
  int v = 0;
  socklen_t vl = sizeof v;
  // Only a probe: reading the option succeeds when the kernel supports segmented sends, and
  // nothing is changed on the socket.
  s->gso.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &vl) == 0);
  // Asked again, since the control functions ignore its outcome: with coalescing on, a read may
  // be a whole run and needs room for it.
  const int on = 1;
  s->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  Result<std::unique_ptr<net::NetFD>> made = net::NetFD::Make(fd);
  if (!made.ok()) return made.err();  // Make closed fd
  s->fd = std::move(*made);
  return s;
}

// The sockets are stored only after everything has succeeded, so a failed Open leaves the binding
// closed and Open can be called again.
Result<OpenResult> StdNetBind::Open(uint16_t port) {
  MutexLock l(mu_);
  if (v4_ != nullptr || v6_ != nullptr) return ErrBindAlreadyOpen();
  // With any port, the one the IPv4 socket got may be taken for IPv6: try another.
  for (int tries = 0;; tries++) {
    std::shared_ptr<Sock> s4, s6;
    uint16_t p = port;
    Result<std::shared_ptr<Sock>> r4 = listen(false, p);
    if (r4.ok()) {
      s4 = *r4;
      // IPv6 must use the port IPv4 really got, which differs from the request when that was 0.
      p = s4->port;
    } else if (!Is(r4.err(), ErrnoErr(EAFNOSUPPORT))) {
      return r4.err();
    }
    Result<std::shared_ptr<Sock>> r6 = listen(true, p);
    if (r6.ok()) {
      // Example: port 0 gives IPv4 40000, and IPv6 finds 40000 taken. The IPv4 socket is closed
      // and the next round starts from port 0 again. A port the caller named is not retried, and
      // after 100 retries the error is returned.
      s6 = *r6;
    } else if (Is(r6.err(), ErrnoErr(EADDRINUSE)) && port == 0 && s4 != nullptr && tries < 100) {
      s4->fd->Close();
      // A host without IPv6 is no failure: the binding then runs on IPv4 alone.
      continue;
    } else if (!Is(r6.err(), ErrnoErr(EAFNOSUPPORT)) && !Is(r6.err(), ErrnoErr(EADDRNOTAVAIL))) {
      if (s4 != nullptr) s4->fd->Close();
      return r6.err();
    }
    if (s4 == nullptr && s6 == nullptr) return r6.err();
    OpenResult r;
    r.port = p;
    if (s4 != nullptr) {
      // The function holds its own reference to the socket, but also the binding's address, so it
      // must not be called once the binding is destroyed.
      r.fns.push_back(ReceiveFunc{
          "receiveIPv4", [this, s4](std::span<uint8_t> slab, std::span<ReceivedPacket> pkts) {
            return receive(*s4, slab, pkts);
          }});
    }
    if (s6 != nullptr) {
      r.fns.push_back(ReceiveFunc{
          "receiveIPv6", [this, s6](std::span<uint8_t> slab, std::span<ReceivedPacket> pkts) {
            return receive(*s6, slab, pkts);
          }});
    }
    v4_ = std::move(s4);
    v6_ = std::move(s6);
    return r;
  }
}

// Moving the pointers out makes a second Close find nothing to do. The lock is released before the
// closes because they can wait, and Send needs mu_ to pick its socket.
Error StdNetBind::Close() {
  std::shared_ptr<Sock> s4, s6;
  {
    MutexLock l(mu_);
    s4 = std::move(v4_);
    s6 = std::move(v6_);
  }
  // NetFD's close wakes a waiting receive and waits until none is inside a call on the socket.
  if (s4 != nullptr) s4->fd->Close();
  if (s6 != nullptr) s6->fd->Close();
  return {};
}

Error StdNetBind::SetMark(uint32_t mark) {
  MutexLock l(mu_);
  // Stored even when nothing is open, so that a later Open applies it in listen.
  mark_ = mark;
  for (const std::shared_ptr<Sock>& s : {v4_, v6_}) {
    if (s == nullptr) continue;
    net::NetFD::Ref ref(*s->fd);
    // A socket that is already closed is skipped.
    if (ref.err()) continue;
    if (::setsockopt(ref.fd(), SOL_SOCKET, FwmarkSockopt, &mark, sizeof mark) != 0) {
      return ErrnoErr(errno, "setsockopt");
    }
  }
  return {};
}

bool StdNetBind::SegmentationOffload(bool v6) {
  MutexLock l(mu_);
  const std::shared_ptr<Sock>& s = v6 ? v6_ : v4_;
  return s != nullptr && s->gso.load();
}

void StdNetBind::SetSendMsgsForTest(SendMsgsFn fn) {
  MutexLock l(seamMu_);
  // Held through a shared pointer so that a send already running the old function keeps it alive
  // while it is replaced.
  sendSeam_ = fn ? std::make_shared<const SendMsgsFn>(std::move(fn)) : nullptr;
  hasSeam_.store(sendSeam_ != nullptr);
}

int StdNetBind::sendMsgs(int fd, std::span<mmsghdr> msgs) {
  // The flag only spares the usual path a lock. The pointer is read under seamMu_ and checked
  // again, so relaxed order is enough.
  if (hasSeam_.load(std::memory_order_relaxed)) {
    std::shared_ptr<const SendMsgsFn> seam;
    {
      MutexLock l(seamMu_);
      seam = sendSeam_;
    }
    if (seam != nullptr) return (*seam)(fd, msgs);
  }
  // Does not block: a full socket gives EAGAIN, and sendOn then waits through NetFD, which Close
  // can interrupt.
  return ::sendmmsg(fd, msgs.data(), unsigned(msgs.size()), MSG_DONTWAIT);
}

Result<std::shared_ptr<Endpoint>> StdNetBind::ParseEndpoint(std::string_view s) {
  Result<std::shared_ptr<StdNetEndpoint>> e = ParseStdNetEndpoint(s);
  if (!e.ok()) return e.err();
  return std::shared_ptr<Endpoint>(*e);
}

ReceiveResult StdNetBind::receive(Sock& s, std::span<uint8_t> slab,
                                  std::span<ReceivedPacket> pkts) {
  // A coalesced read may hold up to kMaxSegments datagrams, each needing a record.
  size_t room = s.gro ? kCoalescedRoom : kDatagramRoom;
  // With coalescing on, 128 records allow 128 / 64 = 2 messages, for which the slab must hold 2 *
  // 65535 bytes. Without it, 128 records allow up to 128 messages of 16383 bytes each.
  size_t n = std::min({pkts.size() / (s.gro ? kMaxSegments : 1), slab.size() / room,
                       size_t(IdealBatchSize)});
  if (n == 0) {
    if (pkts.empty() || slab.empty()) return {0, NewError("receive: no room for a datagram")};
    // Too few records or too small a slab for the normal layout: read one message and give it the
    // whole slab.
    n = 1;
    room = slab.size();
  }
  net::NetFD::Ref ref(*s.fd);
  if (ref.err()) return {0, ref.err()};
  MutexLock dir(s.fd->DirMu(net::NetFD::kRead));
  s.msgs.resize(n);
  s.iov.resize(n);
  s.from.resize(n);
  s.ctl.resize(n);
  for (;;) {
    for (size_t i = 0; i < n; i++) {
      s.iov[i] = {slab.data() + i * room, room};
      // Filled in again for each attempt, since the kernel overwrites the name length, control
      // length and flags.
      s.msgs[i] = {};
      msghdr& h = s.msgs[i].msg_hdr;
      h.msg_iov = &s.iov[i];
      h.msg_iovlen = 1;
      h.msg_name = &s.from[i];
      h.msg_namelen = sizeof s.from[i];
      h.msg_control = s.ctl[i].data();
      h.msg_controllen = s.ctl[i].size();
    }
    const int got = ::recvmmsg(ref.fd(), s.msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (Error err = s.fd->WaitReady(net::NetFD::kRead)) return {0, err};
        continue;
      }
      return {0, SockErr("recvmmsg", e)};
    }
    size_t filled = 0;
    for (size_t i = 0; i < size_t(got) && filled < pkts.size(); i++) {
      const msghdr& h = s.msgs[i].msg_hdr;
      const size_t len = s.msgs[i].msg_len;
      // A cut datagram is dropped instead of being passed on incomplete.
      if ((h.msg_flags & MSG_TRUNC) != 0) continue;
      ReceiveControl rc = ParseReceiveControl(
          std::span<const uint8_t>(s.ctl[i].data(), std::min(size_t(h.msg_controllen), s.ctl[i].size())));
      netip::AddrPort src = FromSockaddr(s.from[i]);
      // Mapped addresses are reported as plain IPv4, the form the IPv4 socket yields.
      if (src.Addr().Is4In6()) src = netip::AddrPortFrom(src.Addr().Unmap(), src.Port());
      auto ep = std::make_shared<StdNetEndpoint>(src, std::move(rc.pktinfo));
      const size_t seg = rc.groSize > 0 ? rc.groSize : len;
      // Segments past what pkts holds are lost, as a full socket would lose them.
      for (size_t off = 0; off < len && filled < pkts.size(); off += seg) {
        pkts[filled].Offset = int64_t(i * room + off);
        pkts[filled].Size = int64_t(std::min(seg, len - off));
        pkts[filled].Endpoint = ep;
        filled++;
      }
    }
    // When the whole batch was truncated or empty, read again, so a result without an error holds
    // at least one packet.
    if (filled > 0) return {int(filled), {}};
  }
}

Error StdNetBind::Send(std::span<const std::span<uint8_t>> bufs,
                       const std::shared_ptr<Endpoint>& ep, int offset) {
  // A null endpoint fails this cast too and gets the same error.
  const auto* se = dynamic_cast<const StdNetEndpoint*>(ep.get());
  if (se == nullptr) return ErrWrongEndpointType();
  const netip::Addr dst = se->DstIP();
  // An IPv4-mapped destination goes out on the IPv4 socket.
  const bool v6 = dst.Is6() && !dst.Is4In6();
  std::shared_ptr<Sock> s;
  {
    MutexLock l(mu_);
    if (v4_ == nullptr && v6_ == nullptr) return net::ErrClosed();
    // The copy keeps the Sock alive if Close runs meanwhile; sendOn then gets an error from its
    // NetFD reference.
    s = v6 ? v6_ : v4_;
  }
  if (s == nullptr) return NewError(v6 ? "no IPv6 socket" : "no IPv4 socket");
  if (bufs.empty()) return {};
  // Read once, so that an EIO from a send that was not segmented is returned as it is and does not
  // start a retry.
  const bool gso = s->gso.load();
  Error err = sendOn(*s, bufs, *se, size_t(offset), gso);
  if (gso && Is(err, ErrnoErr(EIO))) {
    // The device cannot checksum segmented sends: turn segmentation off and send them singly.
    s->gso.store(false);
    return NewErrUDPGSODisabled(s->laddr, sendOn(*s, bufs, *se, size_t(offset), false));
  }
  return err;
}

// Each buffer must be at least offset bytes long, or the size subtraction wraps around. The
// messages point into this frame and the thread's scratch, so both must stay untouched until the
// send loop ends.
Error StdNetBind::sendOn(Sock& s, std::span<const std::span<uint8_t>> bufs,
                         const StdNetEndpoint& ep, size_t offset, bool gso) {
  thread_local SendScratch sc;
  sockaddr_storage to;
  const socklen_t toLen = ToSockaddr(ep.Dst(), s.v6, to);
  std::array<uint8_t, kPktinfo6Size> src{};
  size_t srcLen = ep.CopySrc(src);
  // A source of the other family cannot be used on this socket.
  if (srcLen != (s.v6 ? kPktinfo6Size : kPktinfo4Size)) srcLen = 0;

  // Sized for the worst case, one message per buffer, before any pointer is taken: growing the
  // vectors later would leave the messages pointing at freed memory.
  sc.msgs.resize(bufs.size());
  sc.iov.resize(bufs.size());
  sc.ctl.resize(bufs.size());
  size_t m = 0;
  for (size_t i = 0; i < bufs.size();) {
    const size_t start = i;
    const size_t segSize = bufs[i].size() - offset;
    size_t total = 0;
    do {
      const size_t b = bufs[i].size() - offset;
      // With segmentation, payloads of 1400, 1400, 600 and 1400 become two messages: the first
      // three, ended by the short one, then the last. A larger payload starts a new message as
      // well. Runs of 1400 stop at 46, as 47 would make 65800 bytes. The first buffer is exempt,
      // so the outer loop always advances.
      if (i > start && (b > segSize || total + b > kMaxSegmentedBytes)) break;
      sc.iov[i] = {bufs[i].data() + offset, b};
      total += b;
      i++;
      if (b < segSize) break;  // a short one ends the run
    } while (gso && i < bufs.size() && i - start < kMaxSegments);
    mmsghdr& mm = sc.msgs[m];
    mm = {};
    msghdr& h = mm.msg_hdr;
    h.msg_name = &to;
    h.msg_namelen = toLen;
    h.msg_iov = &sc.iov[start];
    h.msg_iovlen = i - start;
    uint8_t* ctl = sc.ctl[m].data();
    size_t ctlLen = 0;
    if (srcLen > 0) {
      std::memcpy(ctl, src.data(), srcLen);
      ctlLen = srcLen;
    }
    // A lone datagram needs no segment size.
    if (i - start > 1) {
      cmsghdr c{};
      c.cmsg_len = CMSG_LEN(sizeof(uint16_t));
      c.cmsg_level = SOL_UDP;
      c.cmsg_type = UDP_SEGMENT;
      std::memcpy(ctl + ctlLen, &c, sizeof c);
      // Fits in 16 bits, because a run of two or more totals at most 65000 bytes.
      const auto g = uint16_t(segSize);
      std::memcpy(ctl + ctlLen + kCmsgHdr, &g, sizeof g);
      ctlLen += CMSG_SPACE(sizeof(uint16_t));
    }
    if (ctlLen > 0) {
      h.msg_control = ctl;
      h.msg_controllen = ctlLen;
    }
    m++;
  }

  net::NetFD::Ref ref(*s.fd);
  if (ref.err()) return ref.err();
  MutexLock dir(s.fd->DirMu(net::NetFD::kWrite));
  // The kernel may take only part of the batch, so sending resumes at the first message not yet
  // accepted.
  for (size_t done = 0; done < m;) {
    const int n = sendMsgs(ref.fd(), std::span<mmsghdr>(sc.msgs.data() + done, m - done));
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (Error err = s.fd->WaitReady(net::NetFD::kWrite)) return err;
        continue;
      }
      // Send looks for EIO in this error to decide whether to turn segmentation off.
      return SockErr("sendmmsg", e);
    }
    done += size_t(n);
  }
  return {};
}

}  // namespace hollin::conn
