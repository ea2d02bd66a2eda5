/*
 * Checks that rewriting an address in a decoded packet leaves the same bytes as building the
 * packet anew with that address. Build makes both the input and the expected packet, and
 * TransportVerifies sums the transport independently of the update code. Decode ties the record to
 * the buffer, so the update calls change the packet bytes as well as the record's own fields. The
 * remaining tests cover transports too short for a checksum, unchanged addresses, UDP's special
 * zero and mixed families.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"

namespace hollin::checksum {
namespace {

using Bytes = std::vector<uint8_t>;
using netip::Addr;

Addr A(const char* s) { return netip::MustParseAddr(s); }

// A packet with a valid IP header checksum and transport checksum, built from the RFC rules.
Bytes Build(Addr src, Addr dst, uint8_t proto, size_t tlen, bool withChecksum = true) {
  // The family comes from src alone, so dst must be of the same one.
  const bool v4 = src.Is4();
  const size_t hl = v4 ? 20 : 40;
  Bytes b(hl + tlen, 0);
  // The filler depends only on the index, so two builds of equal shape differ just in addresses
  // and checksums.
  for (size_t i = hl; i < b.size(); i++) b[i] = uint8_t(i * 7);
  if (v4) {
    b[0] = 0x45;
    Store16(&b[2], uint16_t(b.size()));
    b[8] = 64;
    b[9] = proto;
    auto s = src.As4(), d = dst.As4();
    std::copy(s.begin(), s.end(), b.begin() + 12);
    std::copy(d.begin(), d.end(), b.begin() + 16);
    Store16(&b[10], 0);
    Store16(&b[10], Checksum(std::span(b).first(20)));
  } else {
    b[0] = 0x60;
    Store16(&b[4], uint16_t(tlen));
    b[6] = proto;
    auto s = src.As16(), d = dst.As16();
    std::copy(s.begin(), s.end(), b.begin() + 8);
    std::copy(d.begin(), d.end(), b.begin() + 24);
  }
  auto t = std::span(b).subspan(hl);
  // Offset of the checksum within the transport header; -1 leaves other protocols without one.
  int at = proto == 6 ? 16 : proto == 17 ? 6 : proto == 58 ? 2 : proto == 1 ? 2 : -1;
  // Overwrites the filler with a data offset of 5 words, which would otherwise be an arbitrary
  // header length.
  if (proto == 6 && tlen >= 13) t[12] = 0x50;
  if (at >= 0 && tlen >= size_t(at + 2)) {
    Store16(&t[at], 0);
    // ICMPv4 sums only its own message, while the other protocols also cover the addresses,
    // protocol and length.
    uint16_t ph = proto == 1 ? 0
                             : PseudoHeaderSum(proto, std::span(b).subspan(v4 ? 12 : 8, v4 ? 4 : 16),
                                               std::span(b).subspan(v4 ? 16 : 24, v4 ? 4 : 16),
                                               uint32_t(tlen));
    if (withChecksum) Store16(&t[at], Checksum(t, ph));
  }
  return b;
}

// Takes the transport to start right after a 20 or 40 byte header, so it suits only packets
// without options or extension headers, such as those from Build.
bool TransportVerifies(const Bytes& b, uint8_t proto) {
  const bool v4 = (b[0] >> 4) == 4;
  const size_t hl = v4 ? 20 : 40;
  auto t = std::span(b).subspan(hl);
  uint16_t ph = proto == 1 ? 0
                           : PseudoHeaderSum(proto, std::span(b).subspan(v4 ? 12 : 8, v4 ? 4 : 16),
                                             std::span(b).subspan(v4 ? 16 : 24, v4 ? 4 : 16),
                                             uint32_t(t.size()));
  return Verify(t, ph);
}

TEST(Rewrite, ChecksumsStayValid) {
  struct Case {
    const char *src, *dst, *to;
    uint8_t proto;
    size_t tlen;
  };
  const Case cases[] = {
      {"100.64.0.1", "100.64.0.2", "10.1.2.3", 6, 40},
      {"100.64.0.1", "100.64.0.2", "10.1.2.3", 17, 33},
      {"100.64.0.1", "100.64.0.2", "192.168.77.1", 1, 16},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", "fd00::99:1", 6, 40},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", "fd00::99:1", 17, 9},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2", "fe80::1234", 58, 12},
  };
  for (const auto& c : cases) {
    for (bool src : {true, false}) {
      Bytes b = Build(A(c.src), A(c.dst), c.proto, c.tlen);
      ASSERT_TRUE(TransportVerifies(b, c.proto));
      packet::Parsed q;
      q.Decode(b);
      // Copied before the update, which overwrites the address in q.
      const auto before = src ? q.Src : q.Dst;
      if (src) {
        UpdateSrcAddr(q, A(c.to));
      } else {
        UpdateDstAddr(q, A(c.to));
      }
      Bytes want = src ? Build(A(c.to), A(c.dst), c.proto, c.tlen)
                       : Build(A(c.src), A(c.to), c.proto, c.tlen);
      EXPECT_EQ(b, want) << c.to << " " << src;
      // The IPv6 cases are those whose source starts with 'f'; an IPv6 header has no checksum to
      // verify.
      if (c.src[0] != 'f') {
        EXPECT_TRUE(Verify(std::span(b).first(20)));
      }
      EXPECT_TRUE(TransportVerifies(b, c.proto)) << c.to;
      EXPECT_EQ(src ? q.CaptureMeta.OriginalSrc : q.CaptureMeta.OriginalDst, before);
      EXPECT_EQ(src ? q.CaptureMeta.DidSNAT : q.CaptureMeta.DidDNAT, true);
      EXPECT_EQ((src ? q.Src : q.Dst).Addr(), A(c.to));
      EXPECT_EQ((src ? q.Src : q.Dst).Port(), before.Port());
      // A fresh decode must agree with the record that was updated in place.
      packet::Parsed again;
      again.Decode(b);
      EXPECT_EQ(again.String(), q.String());
    }
  }
}

TEST(Rewrite, ShortTransportKeepsItsChecksum) {
  Bytes b = Build(A("100.64.0.1"), A("100.64.0.2"), 6, 20);
  // 19 bytes is one short of a TCP header. The stated length and header checksum are redone to
  // match the cut, so the packet is short but consistent, and the rewrite may touch only the IP
  // header.
  b.resize(20 + 19);
  Store16(&b[2], uint16_t(b.size()));
  Store16(&b[10], 0);
  Store16(&b[10], Checksum(std::span(b).first(20)));
  Bytes tcp(b.begin() + 20, b.end());
  packet::Parsed q;
  q.Decode(b);
  UpdateSrcAddr(q, A("10.0.0.9"));
  EXPECT_TRUE(Verify(std::span(b).first(20)));
  EXPECT_EQ(Bytes(b.begin() + 20, b.end()), tcp);
}

TEST(Rewrite, IPv6SameAddressLeavesChecksumAlone) {
  Bytes b = Build(A("fd7a:115c:a1e0::1"), A("fd7a:115c:a1e0::2"), 6, 20);
  const Bytes orig = b;
  packet::Parsed q;
  q.Decode(b);
  UpdateSrcAddr(q, A("fd7a:115c:a1e0::1"));
  EXPECT_EQ(b, orig);
}

TEST(Rewrite, UDPWithoutChecksum) {
  // IPv4 UDP sent without a checksum keeps none.
  Bytes b = Build(A("100.64.0.1"), A("100.64.0.2"), 17, 12, /*withChecksum=*/false);
  packet::Parsed q;
  q.Decode(b);
  UpdateDstAddr(q, A("127.0.0.1"));
  // Byte 26 is the UDP checksum: 20 bytes of IP header plus 6.
  EXPECT_EQ(Load16(&b[26]), 0);
  EXPECT_TRUE(Verify(std::span(b).first(20)));

  // A rewrite whose result sums to zero is written as all ones: find one by scanning.
  for (uint32_t x = 0; x < 65536; x++) {
    Bytes u = Build(A("100.64.0.1"), A("100.64.0.2"), 17, 12);
    // x runs through each value of one 16-bit word of the address, so the sum can reach the value
    // whose complement is zero.
    Addr to = netip::AddrFrom4({10, 0, uint8_t(x >> 8), uint8_t(x)});
    Bytes want = Build(A("100.64.0.1"), to, 17, 12);
    if (Load16(&want[26]) != 0) continue;  // a full recomputation gives 0 here
    q.Decode(u);
    UpdateDstAddr(q, to);
    // Zero in this field would mean that no checksum was sent. 0xffff is the other one's
    // complement zero, so the datagram still verifies.
    EXPECT_EQ(Load16(&u[26]), 0xffff);
    EXPECT_TRUE(TransportVerifies(u, 17));
    return;
  }
  FAIL() << "no address gives a zero-sum datagram";
}

TEST(RewriteDeath, AcrossFamilies) {
  Bytes b = Build(A("100.64.0.1"), A("100.64.0.2"), 6, 20);
  packet::Parsed q;
  q.Decode(b);
  EXPECT_DEATH(UpdateSrcAddr(q, A("::1")), "UpdateSrcAddr: cannot write IPv6 address to v4 packet");
  Bytes b6 = Build(A("::1"), A("::2"), 6, 20);
  // The death statement ran in a child process, so q can be reused here.
  q.Decode(b6);
  EXPECT_DEATH(UpdateDstAddr(q, A("1.2.3.4")),
               "UpdateDstAddr: cannot write IPv4 address to v6 packet");
}

}  // namespace
}  // namespace hollin::checksum
