/*
 * Splits large TCP and UDP packets into segments and checks the results against slow, independent
 * arithmetic. Builders make an IPv4 or IPv6 packet, GSOSplit writes its segments into a slab and
 * describes them in records, and CheckSegment recomputes lengths and checksums before handing back
 * the payload, so that the pieces can be joined and compared with the input. A table covers bad
 * options and outputs too small for the whole packet. The last test holds the fast checksum to the
 * same plain sum.
 */
#include "wireguard/tun/offload.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace hollin::tun {
namespace {

// RFC 1071, one 16-bit word at a time: the reference the fast sum must equal.
uint16_t PlainSum(std::span<const uint8_t> b, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i] << 8 | b[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero: {1, 2, 3} sums as 0x0102
  // + 0x0300 = 0x0402.
  if (b.size() % 2 == 1) s += uint32_t(b.back() << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v >> 16)), Put16(p + 2, uint16_t(v)); }

// The TCP/UDP pseudo-header of RFC 793 and 768 (IPv4) and RFC 8200 section 8.1 (IPv6).
uint16_t PlainPseudo(bool v6, const uint8_t* ip, uint8_t proto, uint32_t len) {
  std::vector<uint8_t> ph;
  // Source and destination addresses lie side by side in both headers, so one copy of twice the
  // address length takes both.
  const size_t at = v6 ? 8 : 12, alen = v6 ? 16 : 4;
  ph.insert(ph.end(), ip + at, ip + at + 2 * alen);
  if (v6) {
    ph.insert(ph.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0,
                         0, 0, proto});
  } else {
    ph.insert(ph.end(), {0, proto, uint8_t(len >> 8), uint8_t(len)});
  }
  // The sum is folded but not inverted, so it can go straight into PlainSum as the starting value
  // for the transport bytes.
  return PlainSum(ph);
}

std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(n);
  for (uint8_t& b : p) b = uint8_t(rng());
  return p;
}

// The TCP checksum field stays zero; a test that needs a value there writes it itself.
std::vector<uint8_t> TCPv4(const std::vector<uint8_t>& payload, uint16_t id, uint32_t seq) {
  std::vector<uint8_t> p(40);
  p[0] = 0x45;
  Put16(&p[2], uint16_t(40 + payload.size()));
  Put16(&p[4], id);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {100, 64, 0, 1, 100, 64, 0, 2};
  std::copy(addrs, addrs + 8, &p[12]);
  Put16(&p[20], 443);
  Put16(&p[22], 51000);
  Put32(&p[24], seq);
  Put32(&p[28], 777);
  p[32] = 5 << 4;
  p[33] = 0x10 | 0x08 | 0x01;  // ACK PSH FIN
  Put16(&p[34], 65535);
  // This must follow the other IPv4 header fields and run while the checksum field is still zero,
  // or the stored value would not match the header.
  Put16(&p[10], uint16_t(~PlainSum(std::span(p).first(20))));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::vector<uint8_t> UDPv6(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(48);
  p[0] = 0x60;
  Put16(&p[4], uint16_t(8 + payload.size()));
  p[6] = 17;
  p[7] = 64;
  for (int i = 0; i < 16; i++) p[8 + i] = uint8_t(0xfd + i), p[24 + i] = uint8_t(0x20 + i);
  Put16(&p[40], 5353);
  Put16(&p[42], 41641);
  Put16(&p[44], uint16_t(8 + payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Checks one segment from the RFCs' rules and returns its payload.
std::vector<uint8_t> CheckSegment(std::span<const uint8_t> s, bool v6, bool tcp) {
  const size_t ipLen = v6 ? 40 : 20;
  if (v6) {
    EXPECT_EQ(s[0] >> 4, 6);
    EXPECT_EQ(Get16(&s[4]), s.size() - 40) << "IPv6 payload length";
  } else {
    EXPECT_EQ(s[0], 0x45);
    EXPECT_EQ(Get16(&s[2]), s.size()) << "IPv4 total length";
    // The stored checksum is the complement of the sum of the other words, so summing the header
    // with it included gives all ones.
    EXPECT_EQ(PlainSum(s.first(20)), 0xffff) << "IPv4 header checksum";
  }
  const std::span<const uint8_t> t = s.subspan(ipLen);
  // TCP gives its header length in 32-bit words in the high four bits: 5 means 20 bytes. A UDP
  // header is a fixed 8.
  const size_t thLen = tcp ? size_t(t[12] >> 4) * 4 : 8;
  if (!tcp) {
    EXPECT_EQ(Get16(&t[4]), t.size()) << "UDP length";
  }
  const uint16_t stored = Get16(&t[tcp ? 16 : 6]);
  EXPECT_NE(stored, 0);
  EXPECT_EQ(PlainSum(t, PlainPseudo(v6, s.data(), tcp ? 6 : 17, uint32_t(t.size()))), 0xffff)
      << "transport checksum";
  return {t.begin() + thLen, t.end()};
}

TEST(GSOSplit, TCPv4ThreeSegmentsInPlace) {
  const std::vector<uint8_t> payload = Payload(3000, 1);
  const std::vector<uint8_t> pkt = TCPv4(payload, 1000, 0xfffff000);
  const int spacing = 16;
  // Each segment takes a stride of 16 + 40 + 1400 = 1456 bytes. The input overlaps the output: the
  // second payload moves from 1456 to 1512 and ends at 2912, past 2856 where the third still
  // waits, so moving payloads front to back would destroy data not yet moved.
  std::vector<uint8_t> slab(3 * (spacing + 40 + 1400) + spacing);
  // The input sits where the first segment goes.
  std::copy(pkt.begin(), pkt.end(), slab.begin() + spacing);
  ReadPacket recs[8];
  // Headers are 40 bytes, the checksum starts at byte 20 and its field is 16 further on, at byte
  // 36, with up to 1400 payload bytes per segment.
  GSOOptions o{GSOType::TCPv4, 40, 20, 16, 1400, false};
  Batch b = GSOSplit({slab.data() + spacing, pkt.size()}, o, slab, recs, spacing);
  ASSERT_TRUE(b.err.ok()) << b.err.Message();
  ASSERT_EQ(b.n, 3);
  std::vector<uint8_t> joined;
  const size_t sizes[] = {1400, 1400, 200};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::span<const uint8_t> s(slab.data() + recs[i].Offset, size_t(recs[i].Size));
    EXPECT_EQ(recs[i].Offset, spacing + i * (spacing + 40 + 1400));
    std::vector<uint8_t> part = CheckSegment(s, false, true);
    EXPECT_EQ(part.size(), sizes[i]);
    joined.insert(joined.end(), part.begin(), part.end());
    EXPECT_EQ(Get16(&s[4]), 1000 + i) << "IPv4 identification";
    EXPECT_EQ(Get32(&s[24]), 0xfffff000u + uint32_t(i) * 1400) << "sequence number (wrapping)";
    // The mask 0x09 is PSH (0x08) with FIN (0x01). Either one on an early segment would announce
    // an end before the remaining data; ACK, checked next, belongs on all three.
    EXPECT_EQ(s[33] & 0x09, i == 2 ? 0x09 : 0) << "FIN and PSH only on the last";
    EXPECT_EQ(s[33] & 0x10, 0x10);
  }
  EXPECT_EQ(joined, payload);
}

TEST(GSOSplit, UDPv6ExactMultiple) {
  const std::vector<uint8_t> payload = Payload(3 * 1200, 2);
  const std::vector<uint8_t> pkt = UDPv6(payload);
  std::vector<uint8_t> slab(8000);
  // There is room for a fourth record, so a count of 3 shows that an exact multiple leaves no
  // empty segment at the end.
  ReadPacket recs[4];
  GSOOptions o{GSOType::UDPL4, 48, 40, 6, 1200, false};
  Batch b = GSOSplit(pkt, o, slab, recs, 0);
  ASSERT_TRUE(b.err.ok()) << b.err.Message();
  ASSERT_EQ(b.n, 3);
  std::vector<uint8_t> joined;
  for (int i = 0; i < 3; i++) {
    std::span<const uint8_t> s(slab.data() + recs[i].Offset, size_t(recs[i].Size));
    EXPECT_EQ(s.size(), 48u + 1200);
    std::vector<uint8_t> part = CheckSegment(s, true, false);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, payload);
}

// A UDP segment whose checksum computes to zero carries 0xffff: zero would mean "no checksum".
TEST(GSOSplit, UDPChecksumOfZeroIsSentAsAllOnes) {
  std::vector<uint8_t> payload = Payload(2 * 1200, 3);
  // These two bytes are the last word of the first segment. Zeroing them lets the sum of
  // everything else be taken first and the word then be chosen to fit.
  payload[1198] = payload[1199] = 0;
  std::vector<uint8_t> first = UDPv6(std::vector<uint8_t>(payload.begin(), payload.begin() + 1200));
  // The length 1208 is the 8-byte UDP header plus 1200 bytes, as the finished segment will have,
  // not the length of the whole input.
  const uint16_t s = PlainSum(std::span(first).subspan(40), PlainPseudo(true, first.data(), 17, 1208));
  Put16(&payload[1198], uint16_t(0xffff - s));  // the first segment's sum becomes 0xffff
  const std::vector<uint8_t> pkt = UDPv6(payload);
  std::vector<uint8_t> slab(8000);
  ReadPacket recs[4];
  GSOOptions o{GSOType::UDPL4, 48, 40, 6, 1200, false};
  Batch b = GSOSplit(pkt, o, slab, recs, 0);
  ASSERT_TRUE(b.err.ok()) << b.err.Message();
  ASSERT_EQ(b.n, 2);
  std::span<const uint8_t> seg(slab.data() + recs[0].Offset, size_t(recs[0].Size));
  // The UDP checksum sits at byte 40 + 6 = 46. All ones is another form of zero in this
  // arithmetic, so CheckSegment still accepts the segment.
  EXPECT_EQ(Get16(&seg[46]), 0xffff);
  CheckSegment(seg, true, false);
}

TEST(GSOSplit, ShortPayloadIsCopiedWithItsChecksumCompleted) {
  const std::vector<uint8_t> payload = Payload(301, 3);
  std::vector<uint8_t> pkt = TCPv4(payload, 9, 5);
  // What a stack leaves for checksum offload: the pseudo-header sum in the field.
  Put16(&pkt[36], PlainPseudo(false, pkt.data(), 6, uint32_t(pkt.size() - 20)));
  std::vector<uint8_t> slab(2000);
  ReadPacket recs[2];
  // The 301 payload bytes fit in one segment of 1400, so a single record comes out. The TCP part
  // is 321 bytes, an odd length, so the completed checksum has to cover a padded last byte too.
  GSOOptions o{GSOType::TCPv4, 40, 20, 16, 1400, true};
  Batch b = GSOSplit(pkt, o, slab, recs, 10);
  ASSERT_EQ(b.n, 1);
  ASSERT_TRUE(b.err.ok());
  EXPECT_EQ(recs[0].Offset, 10);
  std::span<const uint8_t> s(slab.data() + 10, pkt.size());
  EXPECT_EQ(CheckSegment(s, false, true), payload);
  EXPECT_EQ(s[33], pkt[33]) << "flags untouched";
}

TEST(GSOSplit, Refusals) {
  const std::vector<uint8_t> pkt = TCPv4(Payload(3000, 4), 1, 1);
  std::vector<uint8_t> slab(10000);
  ReadPacket recs[4];
  GSOOptions o{GSOType::TCPv4, 40, 20, 16, 1400, false};
  struct Case {
    const char* name;
    // Edits, in order, the options, the packet, the record count, the slab length and the spacing;
    // the expected n counts the segments finished before the error. With a slab of 2980 bytes, two
    // segments of 1440 fit, but the third needs 240 more and would end at 3120.
    std::function<void(GSOOptions&, std::vector<uint8_t>&, size_t&, size_t&, int&)> change;
    int n;
    std::string err;
  };
  const Case cases[] = {
      {"two records", [](auto&, auto&, size_t& nrec, auto&, int&) { nrec = 2; }, 2,
       "too many segments"},
      {"slab for two", [](auto&, auto&, auto&, size_t& slabLen, int&) { slabLen = 2 * 1440 + 100; },
       2, "too many segments"},
      {"spacing above half the slab", [](auto&, auto&, auto&, size_t& slabLen, int& sp) {
         slabLen = 20, sp = 16;
       }, 0, "too many segments"},
      {"negative spacing", [](auto&, auto&, auto&, auto&, int& sp) { sp = -1; }, 0,
       "spacing must be nonnegative"},
      {"zero GSOSize", [](GSOOptions& o, auto&, auto&, auto&, int&) { o.GSOSize = 0; }, 0,
       "invalid GSOType (GSOTCPv4) with zero GSOSize"},
      {"IPv4 as TCPv6", [](GSOOptions& o, auto&, auto&, auto&, int&) {
         o.GSOType = GSOType::TCPv6;
       }, 0, "ip header version: 4, GSO type: GSOTCPv6"},
      {"version 5", [](auto&, std::vector<uint8_t>& p, auto&, auto&, int&) { p[0] = 0x55; }, 0,
       "invalid ip header version: 5"},
      {"short packet", [](auto&, std::vector<uint8_t>& p, auto&, auto&, int&) { p.resize(38); }, 0,
       "length of packet (38) < GSO HdrLen (40)"},
      {"checksum past the end", [](GSOOptions& o, auto&, auto&, auto&, int&) {
         // The field's last byte would be at 20 + 5000 + 1 = 5021, which is the number in the
         // message.
         o.CsumOffset = 5000;
       }, 0, "end of checksum offset (5021) exceeds packet length (3040)"},
      {"header shorter than checksum start", [](GSOOptions& o, auto&, auto&, auto&, int&) {
         o.HdrLen = 18, o.CsumStart = 20;
       }, 0, "GSO HdrLen (18) < GSO CsumStart (20)"},
      {"TCP header beyond HdrLen", [](GSOOptions& o, auto&, auto&, auto&, int&) { o.HdrLen = 30; },
       0, "TCP header at offset 20 exceeds GSO header length 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options, packet and limits are fresh for each case, so one case's edits can't reach the
    // next. The spans passed to GSOSplit are built after the edit and so carry the altered
    // lengths.
    GSOOptions opt = o;
    std::vector<uint8_t> p = pkt;
    size_t nrec = 4, slabLen = slab.size();
    int sp = 0;
    c.change(opt, p, nrec, slabLen, sp);
    Batch b = GSOSplit(p, opt, {slab.data(), slabLen}, {recs, nrec}, sp);
    EXPECT_EQ(b.n, c.n);
    EXPECT_EQ(b.err.Message(), c.err);
    // Segments counted alongside an error must still be complete and valid; with n of 0 the loop
    // checks nothing.
    for (int i = 0; i < b.n; i++) {
      CheckSegment({slab.data() + recs[i].Offset, size_t(recs[i].Size)}, false, true);
    }
  }
  EXPECT_EQ(GSOTypeString(GSOType(9)), "unknown");
}

TEST(Checksum, EqualsThePlainLoop) {
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(Checksum(three, 0), 0x0402);
  std::mt19937 rng(1071);
  // Running through every length from 0 to 300 covers whatever tail is left after wider steps, and
  // the random starting sums bring in carries.
  for (size_t n = 0; n <= 300; n++) {
    std::vector<uint8_t> b = Payload(n, uint32_t(n));
    for (int k = 0; k < 4; k++) {
      const uint16_t initial = uint16_t(rng());
      ASSERT_EQ(Checksum(b, initial), PlainSum(b, initial)) << n;
      // Unaligned starts too.
      if (n > 1) {
        const std::span<const uint8_t> odd = std::span(b).subspan(1);
        ASSERT_EQ(Checksum(odd, initial), PlainSum(odd, initial)) << n;
      }
    }
  }
  const uint8_t s4[4] = {10, 0, 0, 1}, d4[4] = {10, 0, 0, 2};
  // After the two addresses come a zero byte, protocol 17 and the length, 0x05dc = 1500.
  uint8_t ph[12] = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0x05, 0xdc};
  EXPECT_EQ(PseudoHeaderChecksum(17, s4, d4, 1500), PlainSum(ph));
  EXPECT_DEATH(PseudoHeaderChecksum(17, std::span(s4).first(3), std::span(d4).first(3), 1),
               "bad addr length");
}

}  // namespace
}  // namespace hollin::tun
