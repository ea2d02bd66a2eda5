// Checksums against the kernel: packets the kernel writes into a TUN device decode to what its
// sockets sent, generated and readdressed packets written back are taken by it, and its own
// checksum-error counters show that it verified them.
#define HOLLIN_NETNS_MAIN
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/netip/sockaddr.h"
#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "support/netns_tun.h"

namespace hollin::packet {
namespace {

using Bytes = std::vector<uint8_t>;
using netip::Addr;
using testsupport::kKernel4;
using testsupport::kKernel6;
using testsupport::kStack4;
using testsupport::kStack6;

// ADD_FAILURE records the reason but does not stop the test, so callers must check for -1
// themselves before using the descriptor.
int TunFd() {
  std::string why;
  auto* t = testsupport::Tun::Get(&why);
  if (!t) ADD_FAILURE() << why;
  return t ? t->fd() : -1;
}

// The next packet from the kernel that pred accepts, within a few seconds.
std::optional<Bytes> ReadUntil(int fd, const std::function<bool(const Parsed&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint8_t buf[2048];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits let the deadline be checked on a silent device. Timeouts and errors are both
    // retried until then.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) continue;
    Bytes b(buf, buf + n);
    Parsed q;
    q.Decode(b);
    // A refused packet has been consumed and is dropped, so unrelated kernel traffic does not
    // disturb a test, but no later call can see it either. The bytes are returned rather than the
    // record, and callers decode them again.
    if (pred(q)) return b;
  }
  return std::nullopt;
}

// One write hands the device one whole packet, so a short count is a failure. The assertion leaves
// only this function; the calling test goes on.
void Write(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }

// A counter of /proc/net/snmp ("Udp", "InCsumErrors") or /proc/net/snmp6 ("Udp6InCsumErrors").
int64_t Snmp(bool v6, const std::string& group, const std::string& name) {
  // The two files differ in layout. snmp6 has one "name value" pair on a line, with group and name
  // run together. snmp has two lines for a group, both starting with "Udp:" or the like: first the
  // names, then the values in the same order.
  std::ifstream f(v6 ? "/proc/net/snmp6" : "/proc/net/snmp");
  std::string line, header;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (v6) {
      int64_t v;
      if (first == group + name && (in >> v)) return v;
      continue;
    }
    if (first != group + ":") continue;
    // The first line of the group holds the names and is kept until its values arrive on the next
    // match.
    if (header.empty()) {
      header = line;
      continue;
    }
    std::istringstream h(header);
    std::string key;
    // Drops the "Udp:" prefix. The prefix of the value line was already taken into first, so names
    // and values now advance in step.
    h >> key;
    int64_t v;
    while (h >> key && in >> v) {
      if (key == name) return v;
    }
  }
  // Reached when the file cannot be read or has no such counter.
  return -1;
}

// A failed conversion gives length 0, which makes bind fail, so the assertion in the caller
// reports it.
socklen_t SockAddr(netip::AddrPort ap, sockaddr_storage* ss) {
  auto len = netip::ToSockaddr(ap, ap.Addr().Is4() ? AF_INET : AF_INET6, ss);
  return len.ok() ? *len : 0;
}

// Owns one descriptor and closes it at the end of the scope, which frees the fixed ports for the
// next family or test. A socket that could not be created keeps fd at -1 and shows up as a failure
// of the first call that uses it.
struct Sock {
  int fd = -1;
  Sock(int family, int type, int proto = 0) : fd(socket(family, type | SOCK_CLOEXEC, proto)) {}
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  void Bind(netip::AddrPort ap) {
    sockaddr_storage ss;
    socklen_t len = SockAddr(ap, &ss);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  }
  void SendTo(netip::AddrPort ap, std::string_view data) {
    sockaddr_storage ss;
    socklen_t len = SockAddr(ap, &ss);
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              ssize_t(data.size()))
        << strerror(errno);
  }
  std::optional<std::string> Recv() {
    pollfd p{fd, POLLIN, 0};
    // The wait is bounded, so a datagram the kernel dropped ends in nullopt and a failed
    // comparison, not a hang. An empty datagram would give an empty string instead.
    if (poll(&p, 1, 3000) <= 0) return std::nullopt;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, size_t(n)));
  }
};

// What differs between the IPv4 and IPv6 runs of a test. Sockets bind to kernel, while packets
// sent to peer come out of the TUN device.
struct Family {
  const char* name;
  bool v6;
  Addr kernel, peer;
  int af;
};
// Built on first use: the addresses are inline variables of a header, which Clang initializes
// after this file's own globals.
const std::array<Family, 2>& families() {
  static const std::array<Family, 2> f = {Family{"v4", false, kKernel4, kStack4, AF_INET},
                                          Family{"v6", true, kKernel6, kStack6, AF_INET6}};
  return f;
}

// A datagram that does not decode as UDP is refused too, so a decoding fault appears as a timeout
// in ReadUntil.
bool IsUDPTo(const Parsed& q, uint16_t port) {
  return q.IPProto == ipproto::UDP && q.Dst.Port() == port;
}

TEST(Kernel, UDPDecodesAndReaddressedDatagramsArrive) {
  int tun = TunFd();
  ASSERT_GE(tun, 0);
  for (const auto& f : families()) {
    SCOPED_TRACE(f.name);
    // The datagram goes to port 4001 of the peer, and recv holds port 4001 of the kernel's
    // address. Swapping just the addresses, with the ports left alone, therefore turns the packet
    // read from the device into one for recv.
    Sock recv(f.af, SOCK_DGRAM), send(f.af, SOCK_DGRAM);
    recv.Bind(netip::AddrPortFrom(f.kernel, 4001));
    send.Bind(netip::AddrPortFrom(f.kernel, 4000));
    send.SendTo(netip::AddrPortFrom(f.peer, 4001), "hello kernel");
    auto pkt = ReadUntil(tun, [](const Parsed& q) { return IsUDPTo(q, 4001); });
    ASSERT_TRUE(pkt);
    Parsed q;
    q.Decode(*pkt);
    EXPECT_EQ(q.Src, netip::AddrPortFrom(f.kernel, 4000));
    EXPECT_EQ(q.Dst, netip::AddrPortFrom(f.peer, 4001));
    EXPECT_EQ(std::string(q.Payload().begin(), q.Payload().end()), "hello kernel");

    // Back to the kernel as if from the peer: checksums updated, not recomputed.
    const int64_t errs = Snmp(f.v6, f.v6 ? "Udp6" : "Udp", "InCsumErrors");
    Bytes good = *pkt;
    // Decodes the copy, because the updates write through q into the buffer it was decoded from.
    q.Decode(good);
    checksum::UpdateSrcAddr(q, f.peer);
    checksum::UpdateDstAddr(q, f.kernel);
    Write(tun, good);
    EXPECT_EQ(recv.Recv(), "hello kernel");
    // Delivery alone would not show that the sum was right, so the error counter must also stand
    // still.
    EXPECT_EQ(Snmp(f.v6, f.v6 ? "Udp6" : "Udp", "InCsumErrors"), errs);

    // One corrupted payload byte: the kernel notices.
    Bytes bad = good;
    // Flips one bit of the payload, 'l' to 'L', and leaves addresses, ports and lengths intact, so
    // only the checksum can give it away.
    bad.back() ^= 0x20;
    Write(tun, bad);
    // Linux can leave a UDP checksum unchecked until the socket is polled or read, so the loop
    // polls recv as well as waiting. It gives up after about two seconds.
    for (int i = 0; i < 100 && Snmp(f.v6, f.v6 ? "Udp6" : "Udp", "InCsumErrors") == errs; i++) {
      pollfd p{recv.fd, POLLIN, 0};
      poll(&p, 1, 20);  // bounded wait for the counter, nothing to order
    }
    EXPECT_EQ(Snmp(f.v6, f.v6 ? "Udp6" : "Udp", "InCsumErrors"), errs + 1);
  }
}

TEST(Kernel, IPv4UDPWithoutChecksumIsDelivered) {
  int tun = TunFd();
  ASSERT_GE(tun, 0);
  Sock recv(AF_INET, SOCK_DGRAM);
  recv.Bind(netip::AddrPortFrom(kKernel4, 4011));
  // A datagram sent without a checksum (0, RFC 768), from the peer to the kernel.
  const std::string text = "no checksum";
  // Ports 4010 and 4011, then the length 8 + 11 = 19, then a zero checksum.
  Bytes udp = {0x0f, 0xaa, 0x0f, 0xab, 0, uint8_t(8 + text.size()), 0, 0};
  udp.insert(udp.end(), text.begin(), text.end());
  IP4Header ip;
  ip.IPProto = ipproto::UDP;
  ip.Src = kStack4;
  ip.Dst = kKernel4;
  auto pkt = Generate(ip, udp);
  ASSERT_TRUE(pkt.ok());
  Write(tun, *pkt);
  EXPECT_EQ(recv.Recv(), text);
  // Readdressed, it still carries no checksum and is still delivered.
  Parsed q;
  q.Decode(*pkt);
  checksum::UpdateSrcAddr(q, netip::MustParseAddr("192.0.2.9"));
  // A nonzero value here would be taken as a real checksum, and a wrong one would have the
  // datagram dropped.
  EXPECT_EQ(checksum::Load16(&q.Transport()[6]), 0);
  Write(tun, *pkt);
  EXPECT_EQ(recv.Recv(), text);
}

TEST(Kernel, TCPSynDecodesAndReaddressedSynIsAnswered) {
  int tun = TunFd();
  ASSERT_GE(tun, 0);
  for (const auto& f : families()) {
    SCOPED_TRACE(f.name);
    // The client must not block: its SYN is answered by nobody until this same thread has read it
    // from the device.
    Sock listener(f.af, SOCK_STREAM), client(f.af, SOCK_STREAM | SOCK_NONBLOCK);
    listener.Bind(netip::AddrPortFrom(f.kernel, 5001));
    ASSERT_EQ(listen(listener.fd, 4), 0);
    client.Bind(netip::AddrPortFrom(f.kernel, 5000));
    sockaddr_storage ss;
    socklen_t len = SockAddr(netip::AddrPortFrom(f.peer, 5001), &ss);
    connect(client.fd, reinterpret_cast<sockaddr*>(&ss), len);  // in progress
    auto syn = ReadUntil(tun, [](const Parsed& q) {
      return q.IPProto == ipproto::TCP && q.Dst.Port() == 5001 && q.IsTCPSyn();
    });
    ASSERT_TRUE(syn);
    Parsed q;
    q.Decode(*syn);
    EXPECT_EQ(q.Src, netip::AddrPortFrom(f.kernel, 5000));
    EXPECT_EQ(q.TCPFlags & (TCPSyn | TCPAck), TCPSyn);

    // TCP's counters are one set for both families.
    const int64_t errs = Snmp(false, "Tcp", "InCsumErrors");
    // q still refers to the bytes of *syn, so these calls edit the packet that is written back.
    checksum::UpdateSrcAddr(q, f.peer);
    checksum::UpdateDstAddr(q, f.kernel);
    Write(tun, *syn);
    // The listener sees a SYN from peer:5000 and answers there, so the reply leaves through the
    // device. Requiring source port 5001 and both flags skips any SYN the client sends again from
    // port 5000.
    auto synack = ReadUntil(tun, [](const Parsed& r) {
      return r.IPProto == ipproto::TCP && r.Src.Port() == 5001 && r.Dst.Port() == 5000 &&
             (r.TCPFlags & (TCPSyn | TCPAck)) == (TCPSyn | TCPAck);
    });
    ASSERT_TRUE(synack);
    Parsed a;
    a.Decode(*synack);
    EXPECT_EQ(a.Dst.Addr(), f.peer);
    EXPECT_EQ(Snmp(false, "Tcp", "InCsumErrors"), errs);
  }
}

TEST(Kernel, GeneratedEchoRequestsAreAnswered) {
  int tun = TunFd();
  ASSERT_GE(tun, 0);
  for (const auto& f : families()) {
    SCOPED_TRACE(f.name);
    const uint8_t extra[] = {'h', 'o', 'l', 'l'};
    auto echo = ICMPEchoPayload(extra);
    const Bytes payload = echo.first;
    const uint32_t idseq = echo.second;
    // The header types differ by family, so the lambda brings both to one result type.
    Result<Bytes> pkt = [&]() -> Result<Bytes> {
      if (f.v6) {
        ICMP6Header h;
        h.Src = f.peer;
        h.Dst = f.kernel;
        h.Type = ICMP6Type::EchoRequest;
        return Generate(h, payload);
      }
      ICMP4Header h;
      h.Src = f.peer;
      h.Dst = f.kernel;
      h.Type = ICMP4Type::EchoRequest;
      return Generate(h, payload);
    }();
    ASSERT_TRUE(pkt.ok());
    Write(tun, *pkt);
    auto reply = ReadUntil(tun, [&](const Parsed& q) { return q.IsEchoResponse(); });
    ASSERT_TRUE(reply);
    Parsed q;
    q.Decode(*reply);
    EXPECT_EQ(q.Src.Addr(), f.kernel);
    // The predicate takes the first echo reply it sees; the identifier and sequence tie it to this
    // request.
    EXPECT_EQ(q.EchoIDSeq(), idseq);
  }
}

TEST(Kernel, KernelEchoRequestsDecode) {
  int tun = TunFd();
  ASSERT_GE(tun, 0);
  for (const auto& f : families()) {
    SCOPED_TRACE(f.name);
    Sock raw(f.af, SOCK_RAW, f.v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    ASSERT_GE(raw.fd, 0) << strerror(errno);
    // An echo request; the kernel fills the ICMPv6 checksum itself, the ICMPv4 one is ours.
    Bytes msg = {uint8_t(f.v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'k'};
    // The field is still zero when the sum is taken, as it must be.
    if (!f.v6) checksum::Store16(&msg[2], checksum::Checksum(msg));
    raw.SendTo(netip::AddrPortFrom(f.peer, 0),
               std::string_view(reinterpret_cast<char*>(msg.data()), msg.size()));
    auto pkt = ReadUntil(tun, [](const Parsed& q) { return q.IsEchoRequest(); });
    ASSERT_TRUE(pkt);
    Parsed q;
    q.Decode(*pkt);
    EXPECT_EQ(q.Src.Addr(), f.kernel);
    EXPECT_EQ(q.Dst.Addr(), f.peer);
    EXPECT_EQ(uint8_t(q.IPProto), f.v6 ? 58 : 1);
    // The message has 9 bytes and the ICMP header counts as 4, so the identifier and sequence
    // belong to the payload.
    EXPECT_EQ(q.Payload().size(), 5u);
  }
}

}  // namespace
}  // namespace hollin::packet
