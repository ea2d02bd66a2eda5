#include "net/ping/ping.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/crypto/random.h"
#include "base/net/errors.h"
#include "base/net/netfd.h"
#include "base/netip/sockaddr.h"
#include "net/packet/checksum/checksum.h"

namespace hollin::ping {
namespace {

constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

class ICMPListener final : public nettype::PacketListenerWithNetIP {
 public:
  explicit ICMPListener(net::ListenConfig lc) : lc_(std::move(lc)) {}

  Result<nettype::PacketConnPtr> ListenPacket(const Context& ctx, std::string_view network,
                                              std::string_view address) override {
    (void)ctx;
    int family, type, proto;
    if (network == "ip4:icmp") {
      family = AF_INET, type = SOCK_RAW, proto = IPPROTO_ICMP;
    } else if (network == "ip6:icmp") {
      family = AF_INET6, type = SOCK_RAW, proto = IPPROTO_ICMPV6;
    } else if (network == "udp4") {
      family = AF_INET, type = SOCK_DGRAM, proto = IPPROTO_ICMP;
    } else if (network == "udp6") {
      family = AF_INET6, type = SOCK_DGRAM, proto = IPPROTO_ICMPV6;
    } else {
      return Errorf("listen %s: unknown network", network);
    }
    Result<netip::Addr> local = netip::ParseAddr(address);
    if (!local.ok()) return local.err();
    int fd = ::socket(family, type | SOCK_CLOEXEC, proto);
    if (fd < 0) return ErrnoErr(errno, "socket");
    auto fail = [fd](Error e) {
      ::close(fd);
      return e;
    };
    if (lc_.Control) {
      if (Error e = lc_.Control(network, address, fd)) return fail(e);
    }
    sockaddr_storage ss{};
    netip::AddrPort lap = netip::AddrPortFrom(*local, 0);
    Result<socklen_t> len = netip::ToSockaddr(lap, family, &ss);
    if (!len.ok()) return fail(len.err());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), *len) != 0) return fail(ErrnoErr(errno, "bind"));
    Result<std::unique_ptr<net::NetFD>> nfd = net::NetFD::Make(fd);
    if (!nfd.ok()) return fail(nfd.err());
    return nettype::FromUDPConn(std::make_shared<net::UDPConn>(std::move(*nfd), lap, netip::AddrPort()));
  }

 private:
  net::ListenConfig lc_;
};

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::shared_ptr<nettype::PacketListenerWithNetIP> NewICMPListener(net::ListenConfig lc) {
  return std::make_shared<ICMPListener>(std::move(lc));
}

std::unique_ptr<Pinger> Pinger::New(const Context& ctx, Logf logf,
                                    std::shared_ptr<nettype::PacketListenerWithNetIP> lp, Clock* clock) {
  (void)ctx;
  return std::unique_ptr<Pinger>(new Pinger(std::move(logf), std::move(lp), clock));
}

Pinger::Pinger(Logf logf, std::shared_ptr<nettype::PacketListenerWithNetIP> lp, Clock* clock)
    : logf_(logf ? std::move(logf) : StderrLogf()), lp_(std::move(lp)), clock_(clock ? clock : &DefaultClock()) {
  uint8_t b[2];
  crypto::RandomBytes(b);
  id_ = uint16_t(b[0] << 8 | b[1]);
}

Pinger::~Pinger() { (void)Close(); }

Result<Duration> Pinger::Send(const Context& ctx, std::string_view dest, std::span<const uint8_t> payload) {
  uint16_t seq;
  {
    MutexLock l(mu_);
    seq = ++seq_;
  }
  Result<netip::Addr> dst = netip::ParseAddr(dest);
  if (!dst.ok()) return dst.err();
  bool v4 = dst->Is4();
  std::string network = v4 ? (Unprivileged ? "udp4" : "ip4:icmp") : (Unprivileged ? "udp6" : "ip6:icmp");
  Result<nettype::PacketConnPtr> conn = getConn(ctx, network);
  if (!conn.ok()) return conn.err();

  // The echo message: type, code, checksum, identifier, sequence number, payload. The kernel
  // fills in the ICMPv6 checksum, which covers a pseudo-header.
  Bytes msg(8 + payload.size());
  msg[0] = v4 ? kEchoRequest4 : kEchoRequest6;
  msg[4] = uint8_t(id_ >> 8);
  msg[5] = uint8_t(id_);
  msg[6] = uint8_t(seq >> 8);
  msg[7] = uint8_t(seq);
  if (!payload.empty()) std::memcpy(msg.data() + 8, payload.data(), payload.size());
  if (v4) checksum::Store16(msg.data() + 2, checksum::Checksum(msg));

  Chan<Reply> ch(1);
  {
    MutexLock l(mu_);
    if (closed_.load()) return net::ErrClosed();
    pings_[seq] = Outstanding{ch, Bytes(payload.begin(), payload.end())};
  }
  Time start = clock_->Now();
  Result<size_t> n = (*conn)->WriteToUDPAddrPort(msg, netip::AddrPortFrom(*dst, 0));
  if (!n.ok()) return n.err();
  if (*n != msg.size()) return Errorf("conn.WriteTo: got %v; want %v", *n, msg.size());
  std::optional<Reply> r = ch.Recv(ctx);
  if (!r) return ctx.Err();
  if (r->err) return r->err;
  return r->at.Sub(start);
}

Result<nettype::PacketConnPtr> Pinger::getConn(const Context& ctx, const std::string& network) {
  MutexLock l(mu_);
  if (auto it = conns_.find(network); it != conns_.end()) return it->second;
  Result<nettype::PacketConnPtr> c = mkconn(ctx, network);
  if (!c.ok()) return c;
  conns_[network] = *c;
  return c;
}

Result<nettype::PacketConnPtr> Pinger::mkconn(const Context& ctx, const std::string& network) {
  if (closed_.load()) return net::ErrClosed();
  Result<nettype::PacketConnPtr> c = Unprivileged
      ? NewICMPListener({})->ListenPacket(ctx, network, network.back() == '4' ? "0.0.0.0" : "::")
      : lp_->ListenPacket(ctx, network, network.rfind("ip4", 0) == 0 ? "0.0.0.0" : "::");
  if (!c.ok()) return c;
  // The socket belongs to the pinger, not to this sender: no deadline of the caller's goes on it.
  nettype::PacketConnPtr conn = *c;
  wg_.Go("ping-reader", [this, conn, network] { run(conn, network); });
  return conn;
}

void Pinger::run(nettype::PacketConnPtr c, std::string network) {
  Bytes buf(1500);
  for (;;) {
    Result<nettype::UDPPacket> r = c->ReadFromUDPAddrPort(buf);
    if (!r.ok()) {
      if (IsTimeout(r.err()) && !closed_.load()) continue;
      break;
    }
    Time at = clock_->Now();
    handleResponse(std::span<const uint8_t>(buf).first(r->n), network, at);
  }
  (void)c->Close();
  MutexLock l(mu_);
  if (auto it = conns_.find(network); it != conns_.end() && it->second == c) conns_.erase(it);
}

void Pinger::handleResponse(std::span<const uint8_t> b, const std::string& network, Time at) {
  bool v4;
  if (network == "ip4:icmp" || network == "udp4") {
    v4 = true;
  } else if (network == "ip6:icmp" || network == "udp6") {
    v4 = false;
  } else {
    vlogf("handleResponse: unknown network %q", network);
    return;
  }
  // A raw IPv4 socket hands over the IP header too.
  if (v4 && network == "ip4:icmp" && !b.empty() && (b[0] >> 4) == 4) {
    size_t ihl = size_t(b[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > b.size()) {
      vlogf("handleResponse: invalid packet: %v", NewError("truncated IPv4 header"));
      return;
    }
    b = b.subspan(ihl);
  }
  if (b.size() < 4) {
    vlogf("handleResponse: invalid packet: %v", NewError("message too short"));
    return;
  }
  uint8_t want = v4 ? kEchoReply4 : kEchoReply6;
  if (b[0] != want) {
    vlogf("handleResponse: wanted m.Type=%d; got %d", int(want), int(b[0]));
    return;
  }
  if (b.size() < 8) {
    vlogf("handleResponse: unexpected body of %d bytes; want an echo", int(b.size() - 4));
    return;
  }
  uint16_t id = Be16(b.data() + 4), seq = Be16(b.data() + 6);
  std::span<const uint8_t> data = b.subspan(8);
  if (!Unprivileged && id != id_) {
    vlogf("handleResponse: wanted ID=%d; got %d", int(id_), int(id));
    return;
  }
  Chan<Reply> ch = Chan<Reply>::Nil();
  {
    MutexLock l(mu_);
    auto it = pings_.find(seq);
    if (it == pings_.end()) {
      vlogf("handleResponse: got response for unknown Seq %d", int(seq));
      return;
    }
    if (!std::equal(it->second.payload.begin(), it->second.payload.end(), data.begin(), data.end())) {
      vlogf("handleResponse: got response for Seq %d with mismatched data", int(seq));
      return;
    }
    ch = it->second.ch;
    pings_.erase(it);
  }
  (void)ch.TrySend(Reply{at, {}});
}

Error Pinger::Close() {
  closed_.store(true);
  std::map<std::string, nettype::PacketConnPtr> conns;
  {
    MutexLock l(mu_);
    conns.swap(conns_);
  }
  std::vector<Error> errs;
  for (auto& [net, c] : conns) errs.push_back(c->Close());
  wg_.Wait();
  std::map<uint16_t, Outstanding> pings;
  {
    MutexLock l(mu_);
    pings.swap(pings_);
  }
  for (auto& [seq, p] : pings) (void)p.ch.TrySend(Reply{Time(), net::ErrClosed()});
  return Join(std::move(errs));
}

}  // namespace hollin::ping
