#include "wgengine/magicsock/rawdisco.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "base/net/sock.h"
#include "disco/disco.h"
#include "net/netns/netns.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relay.h"

namespace hollin::magicsock {

namespace {

constexpr uint32_t kMagic4 = uint32_t(disco::Magic[0]) << 24 | uint32_t(disco::Magic[1]) << 16 |
                             uint32_t(disco::Magic[2]) << 8 | disco::Magic[3];
constexpr uint32_t kMagic2 = uint32_t(disco::Magic[4]) << 8 | disco::Magic[5];
constexpr size_t kReadSize = 1500;

constexpr sock_filter op(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  return sock_filter{code, jt, jf, k};
}

}  // namespace

const std::array<sock_filter, 14>& magicsockFilterV4() {
  static constexpr std::array<sock_filter, 14> p = {
      op(BPF_LD | BPF_B | BPF_ABS, 0, 0, 9),
      op(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 17),
      op(BPF_RET | BPF_K, 0, 0, 0),
      op(BPF_LD | BPF_H | BPF_ABS, 0, 0, 6),
      op(BPF_JMP | BPF_JSET | BPF_K, 8, 0, 0x2000),
      op(BPF_JMP | BPF_JSET | BPF_K, 7, 0, 0x1fff),
      op(BPF_LDX | BPF_MSH | BPF_B, 0, 0, 0),
      op(BPF_LD | BPF_B | BPF_IND, 0, 0, 69),
      op(BPF_LD | BPF_W | BPF_IND, 0, 0, 8),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, kMagic4),
      op(BPF_LD | BPF_H | BPF_IND, 0, 0, 12),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, kMagic2),
      op(BPF_RET | BPF_K, 0, 0, 0xffffffff),
      op(BPF_RET | BPF_K, 0, 0, 0),
  };
  return p;
}

const std::array<sock_filter, 9>& magicsockFilterV6() {
  static constexpr std::array<sock_filter, 9> p = {
      op(BPF_LD | BPF_B | BPF_ABS, 0, 0, 109),
      op(BPF_LD | BPF_B | BPF_ABS, 0, 0, 6),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 17),
      op(BPF_LD | BPF_W | BPF_ABS, 0, 0, 48),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, kMagic4),
      op(BPF_LD | BPF_H | BPF_ABS, 0, 0, 52),
      op(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, kMagic2),
      op(BPF_RET | BPF_K, 0, 0, 0xffffffff),
      op(BPF_RET | BPF_K, 0, 0, 0),
  };
  return p;
}

parsedUDPPacket parseUDPPacket(std::span<const uint8_t> b, bool v6) {
  parsedUDPPacket out;
  size_t udp = 0;
  netip::Addr src, dst;
  if (v6) {
    if (b.size() < 48) return out;
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), b.data() + 8, 16);
    std::memcpy(d.data(), b.data() + 24, 16);
    src = netip::AddrFrom16(s);
    dst = netip::AddrFrom16(d);
    udp = 40;
  } else {
    if (b.size() < 20) return out;
    udp = size_t(b[0] & 0x0f) * 4;
    if (b.size() < udp + 8) return out;
    src = netip::AddrFrom4({b[12], b[13], b[14], b[15]});
    dst = netip::AddrFrom4({b[16], b[17], b[18], b[19]});
  }
  out.src = netip::AddrPortFrom(src, uint16_t(b[udp] << 8 | b[udp + 1]));
  out.dst = netip::AddrPortFrom(dst, uint16_t(b[udp + 2] << 8 | b[udp + 3]));
  out.payload = b.subspan(udp + 8);
  return out;
}

const Error& errRawDiscoClosed() {
  static const Error& e = *new Error(NewError("use of closed file"));
  return e;
}

rawDiscoSocket::~rawDiscoSocket() {
  ::close(fd_);
  ::close(wake_);
}

Result<std::unique_ptr<rawDiscoSocket>> rawDiscoSocket::Open(std::string_view family) {
  const bool v6 = family == "ip6";
  const uint16_t proto = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  if (fd < 0) return Errorf("creating AF_PACKET socket: %w", ErrnoErr(errno, "socket"));
  sock_fprog prog{};
  if (v6) {
    prog.len = uint16_t(magicsockFilterV6().size());
    prog.filter = const_cast<sock_filter*>(magicsockFilterV6().data());
  } else {
    prog.len = uint16_t(magicsockFilterV4().size());
    prog.filter = const_cast<sock_filter*>(magicsockFilterV4().data());
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("installing BPF filter: %w", ErrnoErr(e, "setsockopt"));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("creating AF_PACKET socket: %w", ErrnoErr(e, "eventfd"));
  }
  return std::unique_ptr<rawDiscoSocket>(new rawDiscoSocket(fd, wake));
}

void rawDiscoSocket::Close() {
  if (closed_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

namespace {

std::string printSockaddr(const sockaddr_ll& sa) {
  std::string addr;
  for (int i = 0; i < sa.sll_halen && i < 8; ++i) {
    addr += Sprintf(i ? ":%02x" : "%02x", sa.sll_addr[i]);
  }
  return Sprintf("link(ty=0x%04x,if=%d):[%s]", ntohs(sa.sll_protocol), sa.sll_ifindex, addr);
}

}  // namespace

Result<size_t> rawDiscoSocket::Read(std::span<uint8_t> b, std::string* from, Duration timeout,
                                    bool* outgoing) {
  for (;;) {
    if (closed_.load()) return errRawDiscoClosed();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ms = timeout > Duration::zero()
                       ? int(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())
                       : -1;
    const int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoErr(errno, "poll");
    }
    if (n == 0) return net::ErrDeadlineExceeded();
    if (closed_.load() || (fds[1].revents & POLLIN)) return errRawDiscoClosed();
    sockaddr_ll sa{};
    socklen_t sl = sizeof sa;
    const ssize_t r = ::recvfrom(fd_, b.data(), b.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sa), &sl);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return ErrnoErr(errno, "recvfrom");
    }
    if (from) *from = printSockaddr(sa);
    if (outgoing) *outgoing = sa.sll_pkttype == PACKET_OUTGOING;
    return size_t(r);
  }
}

// ---- the magic socket's side ----

Error Conn::listenRawDisco(std::string_view family) {
  if (!knobs::enableRawDisco()) return Errorf("raw disco not enabled: %w", net::ErrUnsupported());
  if (!netns::UseSocketMark()) return NewError("raw disco listening disabled, SO_MARK unavailable");
  if (family != "ip4" && family != "ip6") {
    return Errorf("unsupported address family %q", std::string(family));
  }
  const bool v6 = family == "ip6";
  auto sock = rawDiscoSocket::Open(family);
  if (!sock.ok()) return sock.err();
  std::shared_ptr<rawDiscoSocket> s(std::move(*sock));

  // Self-test: a disco-looking packet to the loopback must come through the filter.
  auto test = net::ListenPacket(v6 ? "udp6" : "udp4", v6 ? "[::]:0" : "0.0.0.0:0");
  if (!test.ok()) return Errorf("creating disco test socket: %w", test.err());
  std::vector<uint8_t> probe(62, 0);
  std::copy(disco::Magic.begin(), disco::Magic.end(), probe.begin());
  const netip::AddrPort to =
      netip::AddrPortFrom(netip::MustParseAddr(v6 ? "::1" : "127.0.0.1"), 1);
  auto w = (*test)->WriteToUDPAddrPort(probe, to);
  (void)(*test)->Close();
  if (!w.ok()) return Errorf("writing disco test packet: %w", w.err());
  std::vector<uint8_t> buf(kReadSize);
  const Time deadline = clock_->Now().Add(std::chrono::milliseconds(100));
  for (;;) {
    const Duration left = deadline.Sub(clock_->Now());
    if (left <= Duration::zero()) {
      return Errorf("reading during raw disco self-test: %w", net::ErrDeadlineExceeded());
    }
    auto n = s->Read(buf, nullptr, left);
    if (!n.ok()) return Errorf("reading during raw disco self-test: %w", n.err());
    auto p = parseUDPPacket(std::span<const uint8_t>(buf.data(), *n), v6);
    if (!p.payload) continue;
    if (p.payload->size() == probe.size() &&
        std::equal(p.payload->begin(), p.payload->end(), probe.begin())) {
      break;
    }
    discoLogf(Sprintf("listenRawDisco: self-test: received mismatched UDP packet of %d bytes",
                      p.payload->size()));
  }
  logf_("[v1] listenRawDisco: self-test passed for %s", family);
  if (!goTask(std::string("magicsock-raw-disco-") + std::string(family),
              [this, s, v6] { receiveDisco(s, v6); })) {
    return NewError("magicsock: closed before the raw disco listener started");
  }
  (v6 ? closeDisco6 : closeDisco4) = s;
  return {};
}

void Conn::discoLogf(const std::string& line) {
  if (knobs::debugRawDisco() || (debugLogging() && knobs::debugDisco())) logf_("%s", line);
}

void Conn::closeRawDisco() {
  if (closeDisco4) closeDisco4->Close();
  if (closeDisco6) closeDisco6->Close();
}

void Conn::receiveDisco(const std::shared_ptr<rawDiscoSocket>& s, bool v6) {
  const std::string prefix = v6 ? "disco raw ip6: " : "disco raw ip4: ";
  RebindingUDPConn& holder = v6 ? pconn6 : pconn4;
  clientmetric::Metric* recv = CatalogueCounter(v6 ? "magicsock_disco_recv_bpf_ipv6"
                                                   : "magicsock_disco_recv_bpf_ipv4");
  std::vector<uint8_t> buf(kReadSize);
  try {
    receiveDiscoLoop(*s, v6, prefix, holder, recv, buf);
  } catch (const std::exception& e) {
    logf_("[unexpected] recovered from panic in receiveDisco(isIPv6=%v): %v", v6, e.what());
  }
}

void Conn::receiveDiscoLoop(rawDiscoSocket& s, bool v6, const std::string& prefix,
                            RebindingUDPConn& holder, clientmetric::Metric* recv,
                            std::vector<uint8_t>& buf) {
  for (;;) {
    std::string from;
    bool outgoing = false;
    auto n = s.Read(buf, &from, Duration::zero(), &outgoing);
    if (knobs::debugRawDisco()) {
      logf_("%sread from %s = (%v, %v)", prefix, from, n.ok() ? *n : 0,
            n.ok() ? Error() : n.err());
    }
    if (!n.ok()) {
      if (!Is(n.err(), errRawDiscoClosed())) logf_("%sreader failed: %v", prefix, n.err());
      return;
    }
    // This host's own sends: the incoming copy follows when they are for this host.
    if (outgoing) continue;
    auto p = parseUDPPacket(std::span<const uint8_t>(buf.data(), *n), v6);
    if (!p.payload) continue;
    const uint16_t port = p.dst.Port();
    if (port == 0) logf_("%s[unexpected] received packet for port 0", prefix);
    const uint16_t accept = holder.Port();
    if (accept == 0) {
      discoLogf(Sprintf("%s[v1] dropping packet for port %d as acceptPort=0", prefix, port));
      continue;
    }
    if (port != accept) {
      discoLogf(Sprintf("%s[v1] dropping packet for port %d that isn't our local port", prefix,
                        port));
      continue;
    }
    if (recv) recv->Add(1);
    const packetLooks looks = packetLooksLike(*p.payload);
    if (looks.kind == packetKind::disco && !looks.geneve) {
      handleDiscoMessage(*p.payload, epAddr{p.src, {}}, false, key::NodePublic(),
                         discoRXPathRawSocket);
    }
  }
}

}  // namespace hollin::magicsock
