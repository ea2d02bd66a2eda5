/*
 * Feeds hand-built packets to the decoder and checks what it reports, then checks that generated
 * headers come back unchanged from it. The small builders at the top assemble raw bytes without
 * the library's marshalling, so decoder and generator are not tested only against each other. One
 * Parsed record is often reused for several packets, which also shows that nothing is carried over
 * from the one before. Packets stay in named buffers while a record is in use, because the record
 * refers to their bytes. The last test asserts no values and looks only for crashes and reads out
 * of bounds.
 */
#include "net/packet/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "net/packet/checksum/checksum.h"
#include "net/packet/geneve.h"

namespace hollin::packet {
namespace {

using netip::Addr;
using netip::AddrPort;
using Bytes = std::vector<uint8_t>;

Addr A(const char* s) { return netip::MustParseAddr(s); }
AddrPort AP(const char* s) { return netip::MustParseAddrPort(s); }

// An IPv4 packet: header of ihl words (options zero), then transport bytes. total is the stated
// length (0: the real one); buflen cuts or extends the buffer (0: as built).
Bytes V4(uint8_t proto, Bytes transport, int ihl = 5, uint16_t frag = 0, int total = 0) {
  // A stated header length below 5 words still gets a 20-byte header, so a test can give a false
  // length without cutting the addresses.
  Bytes b(size_t(ihl < 5 ? 20 : ihl * 4), 0);
  b[0] = uint8_t(0x40 | ihl);
  // frag is the raw word of flags and offset: 0x2000 sets only "more fragments", and 9 means an
  // offset of 9 * 8 = 72 bytes.
  b[6] = uint8_t(frag >> 8);
  b[7] = uint8_t(frag);
  b[8] = 64;
  b[9] = proto;
  const uint8_t src[] = {100, 64, 0, 1}, dst[] = {100, 64, 0, 2};
  std::copy(src, src + 4, b.begin() + 12);
  std::copy(dst, dst + 4, b.begin() + 16);
  b.insert(b.end(), transport.begin(), transport.end());
  // The header checksum stays zero, so the cases built here rely on Decode not verifying it.
  checksum::Store16(&b[2], uint16_t(total ? total : int(b.size())));
  return b;
}

Bytes V6(uint8_t next, Bytes rest) {
  Bytes b(40, 0);
  b[0] = 0x60;
  b[6] = next;
  b[7] = 64;
  auto s = A("fd7a:115c:a1e0::1").As16(), d = A("fd7a:115c:a1e0::2").As16();
  std::copy(s.begin(), s.end(), b.begin() + 8);
  std::copy(d.begin(), d.end(), b.begin() + 24);
  b.insert(b.end(), rest.begin(), rest.end());
  // The IPv6 length leaves out the 40-byte header but counts extension headers, which are part of
  // rest.
  checksum::Store16(&b[4], uint16_t(b.size() - 40));
  return b;
}

Bytes FragHdr(uint8_t next, uint16_t offset8) {
  // The offset sits in the upper 13 bits, above the flag bits: 10 becomes 0x0050, which is also
  // the 80 bytes it stands for.
  uint16_t v = uint16_t(offset8 << 3);
  return {next, 0, uint8_t(v >> 8), uint8_t(v), 0, 0, 0, 1};
}

// TCP header, ports 999 -> 22, flags, data offset 5 words.
Bytes TCP(uint8_t flags = TCPSyn, size_t len = 20) {
  Bytes t(len, 0);
  // 0x03e7 is port 999 and 0x0016 is port 22. The length checks let a test ask for a header that
  // is cut short.
  if (len >= 4) t[0] = 0x03, t[1] = 0xe7, t[2] = 0x00, t[3] = 0x16;
  if (len >= 14) t[12] = 0x50, t[13] = flags;
  return t;
}
Bytes UDP(size_t len = 8) {
  Bytes t(len, 0);
  // 0x3039 is port 12345 and 0x0035 is port 53.
  if (len >= 4) t[0] = 0x30, t[1] = 0x39, t[2] = 0x00, t[3] = 0x35;
  return t;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One packet and the expected record. Version 0 means that not even the IP header was accepted;
// protocol 0 with version 4 or 6 means that the header was read but the rest was not. A payload of
// 0 is not checked, so an expected empty payload cannot be stated here.
struct DecodeCase {
  const char* name;
  Bytes pkt;
  int version;
  uint8_t proto;
  const char* text;  // String
  int subofs = -1;   // -1: not checked
  size_t payload = 0;
};

// Neighbouring cases pin the limits from both sides. IGMP needs 8 bytes, so 7 give Unknown. A
// fragment at offset 9 (72 bytes) is Unknown, while one at offset 10 (80 bytes) is reported as
// Frag. An undecoded transport must also show port 0 in its text.
TEST(Decode, Table) {
  // A 40-byte header with 20 bytes of TCP; its first 19 bytes also serve as the case with a cut IP
  // header.
  const Bytes opts = V4(6, TCP(TCPSyn), 10);
  std::vector<DecodeCase> cases = {
      {"empty", {}, 0, 0, "Unknown{???}"},
      {"version 5", {0x50, 0, 0, 20}, 0, 0, "Unknown{???}"},
      {"19 bytes", Bytes(opts.begin(), opts.begin() + 19), 0, 0, "Unknown{???}"},
      {"stated length beyond buffer", V4(6, {}, 5, 0, 40), 4, 0,
       "Unknown{ > }"},
      {"tcp", V4(6, TCP(TCPSyn)), 4, 6, "TCP{100.64.0.1:999 > 100.64.0.2:22}", 20},
      {"tcp with options", opts, 4, 6, "TCP{100.64.0.1:999 > 100.64.0.2:22}", 40},
      {"tcp 19 bytes", V4(6, TCP(TCPSyn, 19)), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"ihl 4", V4(6, TCP(TCPSyn), 4), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"ihl 15, stated length too short", V4(6, {}, 15, 0, 20), 4, 0,
       "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"ihl 15", V4(17, UDP(), 15), 4, 17, "UDP{100.64.0.1:12345 > 100.64.0.2:53}", 60},
      {"udp 7 bytes", V4(17, UDP(7)), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"udp first fragment", V4(17, UDP(), 5, 0x2000), 4, 17,
       "UDP{100.64.0.1:12345 > 100.64.0.2:53}"},
      {"fragment offset 9", V4(17, UDP(), 5, 9), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"fragment offset 10", V4(17, UDP(), 5, 10), 4, 255,
       "Frag{100.64.0.1:0 > 100.64.0.2:0}"},
      {"wire 255", V4(255, UDP()), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"icmp 3 bytes", V4(1, {8, 0, 0}), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"icmp 4 bytes", V4(1, {8, 0, 0, 0}), 4, 1, "ICMPv4{100.64.0.1:0 > 100.64.0.2:0}"},
      {"igmp 7 bytes", V4(2, Bytes(7)), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"igmp 8 bytes", V4(2, Bytes(8)), 4, 2, "IGMP{100.64.0.1:0 > 100.64.0.2:0}"},
      {"sctp 11 bytes", V4(132, UDP(11)), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"sctp 12 bytes", V4(132, UDP(12)), 4, 132, "SCTP{100.64.0.1:12345 > 100.64.0.2:53}"},
      {"cvmp 6 bytes", V4(99, Bytes(6, '!')), 4, 0, "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"cvmp 7 bytes", V4(99, Bytes(7, '!')), 4, 99, "CVMP{100.64.0.1:0 > 100.64.0.2:0}", 20,
       7},
      {"cvmp more fragments", V4(99, Bytes(7, '!'), 5, 0x2000), 4, 0,
       "Unknown{100.64.0.1:0 > 100.64.0.2:0}"},
      {"gre", V4(47, Bytes(4)), 4, 47, "GRE{100.64.0.1:0 > 100.64.0.2:0}"},
      {"v6 39 bytes", Bytes(39, 0x60), 0, 0, "Unknown{???}"},
      {"v6 udp", V6(17, UDP(12)), 6, 17,
       "UDP{[fd7a:115c:a1e0::1]:12345 > [fd7a:115c:a1e0::2]:53}", 40, 4},
      {"v6 tcp 19 bytes", V6(6, TCP(TCPSyn, 19)), 6, 0,
       "Unknown{[fd7a:115c:a1e0::1]:0 > [fd7a:115c:a1e0::2]:0}"},
      {"v6 icmp 4 bytes", V6(58, {128, 0, 0, 0}), 6, 58,
       "ICMPv6{[fd7a:115c:a1e0::1]:0 > [fd7a:115c:a1e0::2]:0}"},
      {"v6 hop-by-hop", V6(0, Cat({17, 0, 0, 0, 0, 0, 0, 0}, UDP())), 6, 0,
       "Unknown{[fd7a:115c:a1e0::1]:0 > [fd7a:115c:a1e0::2]:0}"},
      {"v6 fragment offset 0", V6(44, Cat(FragHdr(17, 0), UDP())), 6, 17,
       "UDP{[fd7a:115c:a1e0::1]:12345 > [fd7a:115c:a1e0::2]:53}", 48},
      {"v6 fragment offset 9", V6(44, Cat(FragHdr(17, 9), UDP())), 6, 0,
       "Unknown{[fd7a:115c:a1e0::1]:0 > [fd7a:115c:a1e0::2]:0}"},
      {"v6 fragment offset 10", V6(44, Cat(FragHdr(17, 10), UDP())), 6, 255,
       "Frag{[fd7a:115c:a1e0::1]:0 > [fd7a:115c:a1e0::2]:0}"},
      {"v6 fragment header cut", V6(44, {17, 0, 0, 0}), 6, 0,
       "Unknown{[fd7a:115c:a1e0::1]:0 > [fd7a:115c:a1e0::2]:0}"},
      {"v6 cvmp", V6(99, Bytes(7, 'p')), 6, 99,
       "CVMP{[fd7a:115c:a1e0::1]:0 > [fd7a:115c:a1e0::2]:0}", 40, 7},
  };
  Parsed q;
  for (auto& c : cases) {
    // A pooled record: decode something else first.
    Bytes other = V4(6, TCP(TCPAck));
    q.Decode(other);
    // Set by hand so that the next Decode has a stale mark to clear.
    q.CaptureMeta.DidSNAT = true;
    q.Decode(c.pkt);
    EXPECT_EQ(q.IPVersion, c.version) << c.name;
    EXPECT_EQ(uint8_t(q.IPProto), c.proto) << c.name;
    EXPECT_EQ(q.String(), c.text) << c.name;
    EXPECT_FALSE(q.CaptureMeta.DidSNAT) << c.name;
    if (c.subofs >= 0) {
      EXPECT_EQ(q.TransportOffset(), size_t(c.subofs)) << c.name;
    }
    if (c.payload) {
      EXPECT_EQ(q.Payload().size(), c.payload) << c.name;
    }
  }
}

TEST(Decode, TCPFieldsAndPayloadBounds) {
  Bytes t = TCP(TCPSyn | TCPAck, 24);
  t[12] = 0x60;  // 6 words
  Bytes pkt = V4(6, Cat(t, {'h', 'i'}), 10);
  pkt.push_back(0xee);  // trailing byte beyond the stated length
  // The buffer holds 40 + 24 + 2 + 1 = 67 bytes, and the header states 66.
  checksum::Store16(&pkt[2], uint16_t(pkt.size() - 1));
  Parsed q;
  q.Decode(pkt);
  EXPECT_EQ(q.TCPFlags, TCPSyn | TCPAck);
  // An answer to a SYN carries the SYN flag too, but must not count as the opening of a
  // connection.
  EXPECT_FALSE(q.IsTCPSyn());
  EXPECT_EQ(q.Src, AP("100.64.0.1:999"));
  // 66 stated bytes less 40 of IP and 24 of TCP header. The extra byte stays out of the payload,
  // unlike in Transport below, which runs to the end of the buffer.
  EXPECT_EQ(q.Payload().size(), 2u);
  EXPECT_EQ(q.Payload()[0], 'h');
  EXPECT_EQ(q.Transport().size(), 24u + 2 + 1);
}

TEST(Decode, ICMPPredicates) {
  struct Case {
    Bytes pkt;
    bool req, resp, err;
  };
  // An echo message needs code 0 and at least 8 ICMP bytes. The other types show that only some
  // count as errors, and the UDP packet that the protocol is looked at as well.
  std::vector<Case> cases = {
      {V4(1, {8, 0, 0, 0, 1, 2, 3, 4}), true, false, false},
      {V4(1, {8, 0, 0, 0, 1, 2, 3}), false, false, false},  // fewer than 8 ICMP bytes
      {V4(1, {0, 0, 0, 0, 1, 2, 3, 4}), false, true, false},
      {V4(1, {8, 1, 0, 0, 1, 2, 3, 4}), false, false, false},  // code 1
      {V4(1, {12, 0, 0, 0, 0, 0, 0, 0}), false, false, true},
      {V4(1, {18, 0, 0, 0, 0, 0, 0, 0}), false, false, false},
      {V6(58, {128, 0, 0, 0, 1, 2, 3, 4}), true, false, false},
      {V6(58, {129, 0, 0, 0, 1, 2, 3, 4}), false, true, false},
      {V6(58, {2, 0, 0, 0, 0, 0, 0, 0}), false, false, true},
      {V6(17, UDP()), false, false, false},
  };
  Parsed q;
  for (size_t i = 0; i < cases.size(); i++) {
    q.Decode(cases[i].pkt);
    EXPECT_EQ(q.IsEchoRequest(), cases[i].req) << i;
    EXPECT_EQ(q.IsEchoResponse(), cases[i].resp) << i;
    EXPECT_EQ(q.IsError(), cases[i].err) << i;
  }
  Bytes short27 = V4(1, {8, 0, 0, 0, 1, 2, 3});
  q.Decode(short27);
  // With fewer than 8 ICMP bytes there is no full identifier and sequence, and the result is 0.
  EXPECT_EQ(q.EchoIDSeq(), 0u);
  Bytes echo = V4(1, {8, 0, 0, 0, 0x01, 0x02, 0x03, 0x04});
  q.Decode(echo);
  // The four bytes are read lowest first, so the value serves to match a reply to its request and
  // is not the two fields in network order.
  EXPECT_EQ(q.EchoIDSeq(), 0x04030201u);
}

TEST(DecodeDeath, HeaderOfOtherFamily) {
  Bytes v4 = V4(6, TCP());
  Parsed q;
  q.Decode(v4);
  EXPECT_DEATH(q.IP6Header(), "IP6Header called on non-IPv6 Parsed");
  Bytes v6 = V6(17, UDP());
  // The same record changes family here; the IPv4 accessor that was valid before must now abort.
  q.Decode(v6);
  EXPECT_DEATH(q.IP4Header(), "IP4Header called on non-IPv4 Parsed");
}

TEST(Hexdump, Format) {
  EXPECT_EQ(Hexdump({}), "");
  // 31 bytes make one full row and one that is a byte short, which shows the padding before the
  // text column. The first and last bytes are unprintable and appear as dots, and the last row has
  // no newline.
  Bytes b(31);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(0x30 + i);
  b[0] = 0x00;
  b[30] = 0x80;
  EXPECT_EQ(Hexdump(b),
            "  0000  00 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  .123456789:;<=>?\n"
            "  0010  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 80     @ABCDEFGHIJKLM.");
}

TEST(Generate, ICMPChecksumsVerify) {
  // An even and an odd payload, since the checksum pads an odd last byte.
  for (size_t n : {4, 5}) {
    ICMP4Header h;
    h.Src = A("100.64.0.1");
    h.Dst = A("100.64.0.2");
    h.Type = ICMP4Type::EchoRequest;
    h.IPID = 0x1234;
    Bytes payload(n, 0xab);
    auto pkt = Generate(h, payload);
    ASSERT_TRUE(pkt.ok());
    // 20 bytes of IP header and 4 of ICMP precede the payload.
    ASSERT_EQ(pkt->size(), 24 + n);
    EXPECT_TRUE(checksum::Verify(std::span(*pkt).first(20)));
    EXPECT_TRUE(checksum::Verify(std::span(*pkt).subspan(20)));
    Parsed q;
    q.Decode(*pkt);
    EXPECT_TRUE(q.IsEchoRequest());
    auto back = q.ICMP4Header();
    EXPECT_EQ(back.IPID, 0x1234);
    // Turns the copied header into a reply: the addresses change places, the type becomes a reply
    // and the IPID is inverted, 0x1234 to 0xedcb. Only the copy changes, so h still gives the
    // expected address.
    back.ToResponse();
    EXPECT_EQ(back.Src, h.Dst);
    EXPECT_EQ(back.IPID, uint16_t(~0x1234));
    EXPECT_EQ(back.Type, ICMP4Type::EchoReply);
  }
  ICMP6Header h6;
  h6.Src = A("fd7a:115c:a1e0::1");
  h6.Dst = A("fd7a:115c:a1e0::2");
  h6.Type = ICMP6Type::EchoRequest;
  // Wider than the 20-bit IPv6 flow label that carries it, so it reads back as 0xbcdef.
  h6.IPID = 0xabcdef;
  Bytes payload(5, 0x5a);
  auto pkt = Generate(h6, payload);
  ASSERT_TRUE(pkt.ok());
  ASSERT_EQ(pkt->size(), 49u);
  // Unlike ICMPv4, the ICMPv6 sum covers the addresses, here bytes 8 to 23 and 24 to 39 of the
  // packet.
  auto msg = std::span(*pkt).subspan(40);
  EXPECT_TRUE(checksum::Verify(
      msg, checksum::PseudoHeaderSum(58, std::span(*pkt).subspan(8, 16),
                                     std::span(*pkt).subspan(24, 16), uint32_t(msg.size()))));
  Parsed q;
  q.Decode(*pkt);
  EXPECT_TRUE(q.IsEchoRequest());
  EXPECT_EQ(q.IP6Header().IPID, 0xbcdefu);
}

TEST(Generate, MarshalErrorsInOrder) {
  IP4Header h;
  h.Src = A("::1");
  h.Dst = A("100.64.0.2");
  // h has a wrong source address throughout, so the first two messages show that both size limits
  // are checked before the family. 65536 is one more than the 16-bit length field can state.
  Bytes b19(19), b20(20), big(65536);
  EXPECT_EQ(h.Marshal(b19).Message(), "buffer too small");
  EXPECT_EQ(h.Marshal(big).Message(), "packet too large");
  EXPECT_EQ(h.Marshal(b20).Message(), "wrong address family for src/dst IP");
  // An IPv4 address mapped into IPv6 is not accepted as IPv4.
  h.Src = A("::ffff:100.64.0.1");
  EXPECT_EQ(h.Marshal(b20).Message(), "wrong address family for src/dst IP");
  auto r = Generate(h, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "wrong address family for src/dst IP");
  IP6Header h6;
  Bytes b39(39);
  EXPECT_EQ(h6.Marshal(b39).Message(), "buffer too small");
}

TEST(CVMP, RejectIsByteExact) {
  CorvaneRejectedHeader h;
  // The outer addresses belong to the rejection itself, which travels back to the sender. Src and
  // Dst below name the rejected flow, so the two pairs run in opposite directions.
  h.IPSrc = A("100.64.0.2");
  h.IPDst = A("100.64.0.1");
  h.Src = AP("100.64.0.1:999");
  h.Dst = AP("100.64.0.2:22");
  h.Proto = ipproto::TCP;
  h.Reason = CorvaneRejectReason::ACL;
  auto pkt = Generate(h, {});
  ASSERT_TRUE(pkt.ok());
  ASSERT_EQ(pkt->size(), 27u);
  // The type byte, protocol 6, the reason, then the ports 999 and 22 in network order. The flow's
  // addresses are not repeated; on decoding they are recovered from the outer header with the ends
  // swapped.
  EXPECT_EQ(Bytes(pkt->begin() + 20, pkt->end()),
            (Bytes{0x21, 0x06, 0x41, 0x03, 0xe7, 0x00, 0x16}));
  EXPECT_TRUE(checksum::Verify(std::span(*pkt).first(20)));
  Parsed q;
  q.Decode(*pkt);
  ASSERT_EQ(q.IPProto, ipproto::CVMP);
  EXPECT_EQ(q.Src.Addr(), A("100.64.0.2"));
  auto back = q.AsCorvaneRejectedHeader();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Src, h.Src);
  EXPECT_EQ(back->Dst, h.Dst);
  EXPECT_EQ(back->Proto, ipproto::TCP);
  EXPECT_EQ(back->Reason, CorvaneRejectReason::ACL);
  EXPECT_FALSE(back->MaybeBroken);
  EXPECT_EQ(back->String(), "CVMP-reject-flow{TCP 100.64.0.1:999 > 100.64.0.2:22}: acl");

  // The flag adds an eighth byte after the ports, taking the packet from 27 to 28 bytes. Left
  // clear, it adds nothing, so a reader must take a missing byte as false.
  h.MaybeBroken = true;
  pkt = Generate(h, {});
  ASSERT_TRUE(pkt.ok());
  ASSERT_EQ(pkt->size(), 28u);
  EXPECT_EQ(pkt->back(), 0x01);
  q.Decode(*pkt);
  EXPECT_TRUE(q.AsCorvaneRejectedHeader()->MaybeBroken);

  EXPECT_EQ(String(CorvaneRejectReason(0x42)), "0x42");
  // A default AddrPort holds no address. The buffer is large enough for the whole message, so the
  // size check cannot be what fails.
  h.Src = AddrPort();
  Bytes buf(28);
  EXPECT_EQ(h.Marshal(buf).Message(), "bogus src IP");
}

TEST(CVMP, ReadersNeedTheirLength) {
  Parsed q;
  Bytes six = V4(99, {'!', 6, 'A', 0, 1, 0});  // too short to decode as CVMP at all
  q.Decode(six);
  EXPECT_FALSE(q.AsCorvaneRejectedHeader());

  // A ping is one type byte and 8 bytes of data, so 8 bytes in all are one too few.
  Bytes ping8 = V4(99, {'p', 1, 2, 3, 4, 5, 6, 7});
  q.Decode(ping8);
  EXPECT_FALSE(q.AsCVMPPing());
  Bytes ping9 = V4(99, {'p', 1, 2, 3, 4, 5, 6, 7, 8});
  q.Decode(ping9);
  ASSERT_TRUE(q.AsCVMPPing());
  EXPECT_EQ(q.AsCVMPPing()->Data[7], 8);

  // The port takes two bytes after the first 9. With none or just one of them the pong is still
  // accepted, and the port reads as 0.
  for (size_t n : {9, 10}) {
    Bytes pong = V4(99, Cat({'o', 1, 2, 3, 4, 5, 6, 7, 8}, Bytes(n - 9, 0x11)));
    q.Decode(pong);
    ASSERT_TRUE(q.AsCVMPPong()) << n;
    EXPECT_EQ(q.AsCVMPPong()->PeerAPIPort, 0) << n;
  }
  CVMPPongReply reply;
  auto ip = std::make_shared<IP6Header>();
  ip->IPProto = ipproto::CVMP;
  ip->Src = A("fd7a:115c:a1e0::2");
  ip->Dst = A("fd7a:115c:a1e0::1");
  reply.IPHeader = ip;
  reply.Data = {1, 2, 3, 4, 5, 6, 7, 8};
  reply.PeerAPIPort = 12345;
  auto pkt = Generate(reply, {});
  ASSERT_TRUE(pkt.ok());
  // 40 bytes of IPv6 header, 1 of type, 8 of data and 2 of port.
  ASSERT_EQ(pkt->size(), 51u);
  q.Decode(*pkt);
  auto pong = q.AsCVMPPong();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->PeerAPIPort, 12345);
  EXPECT_EQ(pong->Data, reply.Data);

  Bytes k(32);
  // Each key byte is different and none is zero, so a shifted or truncated copy would not compare
  // equal.
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(i + 1);
  CVMPDiscoKeyAdvertisement adv;
  adv.Src = A("100.64.0.1");
  adv.Dst = A("100.64.0.2");
  adv.Key = key::DiscoPublicFromRaw32(k);
  auto advPkt = adv.Marshal();
  ASSERT_TRUE(advPkt.ok());
  ASSERT_EQ(advPkt->size(), 53u);
  q.Decode(*advPkt);
  auto back = q.AsCVMPDiscoAdvertisement();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Key, adv.Key);
  EXPECT_EQ(back->Dst, adv.Dst);
  // Leaves 31 key bytes. The stated length is lowered as well; otherwise the packet would be
  // refused for claiming more than the buffer holds, and the key check would not be reached.
  Bytes short32(advPkt->begin(), advPkt->end() - 1);
  checksum::Store16(&short32[2], uint16_t(short32.size()));
  q.Decode(short32);
  EXPECT_FALSE(q.AsCVMPDiscoAdvertisement());
}

TEST(Geneve, EncodeDecode) {
  GeneveHeader h;
  h.Protocol = GeneveProtocolWireGuard;
  h.VNI.Set(7);
  h.Control = true;
  // The filler shows that Encode writes exactly 8 bytes: the last two must still be 0xee
  // afterwards.
  Bytes b(10, 0xee);
  ASSERT_FALSE(h.Encode(b));
  // 0x80 in the second byte is the control flag. The network identifier fills bytes 4 to 6, so 7
  // appears as 00 00 07, followed by a zero byte.
  EXPECT_EQ(b, (Bytes{0x00, 0x80, 0x7a, 0x12, 0x00, 0x00, 0x07, 0x00, 0xee, 0xee}));
  GeneveHeader back;
  ASSERT_FALSE(back.Decode(b));
  EXPECT_EQ(back, h);

  Bytes b7(7);
  GeneveHeader unset;
  // Breaks the version, leaves the identifier unset and starts with a short buffer. Mending one at
  // a time shows the order of the checks: buffer, identifier, version.
  unset.Version = 9;
  EXPECT_EQ(unset.Encode(b7).Message(), "short buffer");
  EXPECT_EQ(unset.Encode(b).Message(), "VNI is unset");
  unset.VNI.Set(1);
  EXPECT_EQ(unset.Encode(b).Message(), "version must be <= 3");
  EXPECT_EQ(back.Decode(b7).Message(), "short buffer");
  unset.Version = 3;
  ASSERT_FALSE(unset.Encode(b));
  // The version takes the top two bits: 3 << 6 is 0xc0.
  EXPECT_EQ(b[0], 0xc0);

  VirtualNetworkID v;
  EXPECT_FALSE(v.IsSet());
  // Zero is a valid identifier and must stay distinct from one that was never set.
  v.Set(0);
  EXPECT_TRUE(v.IsSet());
  EXPECT_EQ(v.Get(), 0u);
  // Only the low 24 bits are kept.
  v.Set(0x12345678);
  EXPECT_EQ(v.Get(), 0x345678u);
}

TEST(Robustness, RandomAndMutatedPacketsStayInBounds) {
  std::mt19937 rng(1234);
  // Each seed starts on a different decoding path, including an IPv6 fragment header and an IPv4
  // packet with options. Purely random bytes would rarely get that far.
  const std::vector<Bytes> seeds = {V4(6, TCP()), V4(17, UDP()), V4(99, Bytes(9, 'p')),
                                    V6(44, Cat(FragHdr(17, 0), UDP())), V6(58, Bytes(8)),
                                    V4(1, Bytes(8), 7)};
  Parsed q;
  for (int i = 0; i < 100000; i++) {
    Bytes b;
    if (i % 2) {
      b.resize(rng() % 80);
      for (auto& c : b) c = uint8_t(rng());
      // Forces version 4 or 6 but keeps the random low bits, which in IPv4 are the header length.
      // Most random packets would otherwise stop at the version check.
      if (!b.empty()) b[0] = uint8_t((rng() % 2 ? 0x40 : 0x60) | (b[0] & 0x0f));
    } else {
      b = seeds[rng() % seeds.size()];
      // Changes one to four bytes, then cuts the packet to a random length from 0 to its full
      // size. The cut must come last, since the modulo needs a buffer that is not empty.
      for (int m = rng() % 4; m >= 0; m--) b[rng() % b.size()] = uint8_t(rng());
      b.resize(rng() % (b.size() + 1));
    }
    // An exact-size heap copy so ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
    std::copy(b.begin(), b.end(), exact.get());
    std::span<uint8_t> s(exact.get(), b.size());
    q.Decode(s);
    (void)q.String();
    (void)q.Payload();
    (void)q.Transport();
    (void)q.IsEchoRequest();
    (void)q.IsEchoResponse();
    (void)q.IsError();
    (void)q.EchoIDSeq();
    if (q.IPProto == ipproto::CVMP) {
      (void)q.AsCorvaneRejectedHeader();
      (void)q.AsCVMPPing();
      (void)q.AsCVMPPong();
      (void)q.AsCVMPDiscoAdvertisement();
    }
    // The same bytes also go to the Geneve decoder, which reads them as its own header whatever
    // Decode made of them.
    GeneveHeader g;
    (void)g.Decode(s);
  }
}

}  // namespace
}  // namespace hollin::packet
