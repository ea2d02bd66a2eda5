/*
 * Holds the checksum routines to a slow reference, to known sums and to full recomputation. Random
 * data comes from fixed seeds, so a failure repeats with the same bytes. The optional seed links
 * the tests: a pseudo-header sum passed as the seed must count as if those bytes stood before the
 * data.
 */
#include "net/packet/checksum/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace hollin::checksum {
namespace {

// Word-at-a-time reference straight from RFC 1071.
uint16_t RefSum(std::span<const uint8_t> b, uint32_t init = 0) {
  uint32_t s = init;
  for (size_t i = 0; i < b.size(); i += 2) {
    // An odd last byte is the high half of a word padded with zero: a lone 0xab adds 0xab00.
    uint32_t w = uint32_t{b[i]} << 8;
    if (i + 1 < b.size()) w |= b[i + 1];
    s += w;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

TEST(Checksum, KnownVectors) {
  // RFC 1071 section 3's example.
  const std::vector<uint8_t> rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // 0001 + f203 = f204; adding f4f5 gives 1e6f9, folded to e6fa; adding f6f7 gives 1ddf1, folded
  // to ddf2.
  EXPECT_EQ(Sum(rfc), 0xddf2);
  // A real IPv4 header; its stored checksum is b861.
  std::vector<uint8_t> ip = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // Bytes 10 and 11 must still be zero here, since the field is part of the summed header.
  EXPECT_EQ(Checksum(ip), 0xb861);
  ip[10] = 0xb8;
  ip[11] = 0x61;
  EXPECT_TRUE(Verify(ip));
  EXPECT_EQ(Sum({}), 0);
  EXPECT_EQ(Sum({}, 0x1234), 0x1234);
}

TEST(Checksum, AgreesWithReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(300);
  for (auto& c : buf) c = static_cast<uint8_t>(rng());
  // Offsets 0 to 8 reach each alignment within an 8-byte word, whatever the buffer's own address.
  for (size_t off = 0; off < 9; off++) {
    for (size_t n = 0; n + off <= buf.size(); n++) {
      std::span<const uint8_t> b(buf.data() + off, n);
      ASSERT_EQ(Sum(b, 0xfedc), RefSum(b, 0xfedc)) << off << " " << n;
    }
  }
  std::vector<uint8_t> ones(1500, 0xff);
  EXPECT_EQ(Sum(ones), 0xffff);
}

TEST(Checksum, PseudoHeaderChainsIntoTransportSum) {
  const uint8_t src4[] = {10, 0, 0, 1}, dst4[] = {10, 0, 0, 2};
  // The pseudo-header laid out as bytes, summed by the reference.
  std::vector<uint8_t> ph4 = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0x01, 0x2c};
  EXPECT_EQ(PseudoHeaderSum(17, src4, dst4, 300), RefSum(ph4));

  uint8_t src6[16] = {0xfd, 0x7a, 0x11, 0x5c}, dst6[16] = {0xfd, 0x7a};
  src6[15] = 1;
  dst6[15] = 0xfe;
  std::vector<uint8_t> ph6(src6, src6 + 16);
  ph6.insert(ph6.end(), dst6, dst6 + 16);
  // 65540 is 0x00010004, so a length cut to 16 bits would give a different sum.
  const uint8_t tail[] = {0, 1, 0, 4, 0, 0, 0, 58};  // 65540 bytes, ICMPv6
  ph6.insert(ph6.end(), tail, tail + 8);
  EXPECT_EQ(PseudoHeaderSum(58, src6, dst6, 65540), RefSum(ph6));

  // A UDP datagram whose field is set from the chained sum verifies with the same seed.
  std::vector<uint8_t> udp = {0x30, 0x39, 0x00, 0x35, 0x00, 0x0b, 0x00, 0x00, 'a', 'b', 'c'};
  uint16_t ph = PseudoHeaderSum(17, src4, dst4, udp.size());
  Store16(&udp[6], Checksum(udp, ph));
  EXPECT_TRUE(Verify(udp, ph));
  EXPECT_FALSE(Verify(udp, PseudoHeaderSum(17, dst4, dst4, udp.size())));
}

TEST(Checksum, IncrementalUpdatesMatchRecomputation) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 2000; iter++) {
    std::vector<uint8_t> pkt(40 + rng() % 60);
    for (auto& c : pkt) c = static_cast<uint8_t>(rng());
    pkt[0] = pkt[1] = 0;
    Store16(pkt.data(), Checksum(pkt));
    ASSERT_TRUE(Verify(pkt));
    // The offset is even, from 2 to 16, and at most 16 bytes change. The range thus ends by byte
    // 32 of at least 40, keeps to word boundaries and misses the field in bytes 0 and 1.
    size_t at = 2 + 2 * (rng() % 8), len = iter % 2 ? 4 : 16;
    std::vector<uint8_t> old(pkt.begin() + at, pkt.begin() + at + len), neu(len);
    for (auto& c : neu) c = static_cast<uint8_t>(rng());
    if (iter % 5 == 0) neu = old;
    std::copy(neu.begin(), neu.end(), pkt.begin() + at);
    std::vector<uint8_t> a = pkt, b = pkt;
    UpdateField(std::span(a).first(2), old, neu);
    UpdateFieldSkipEqual(std::span(b).first(2), old, neu);
    ASSERT_TRUE(Verify(a)) << iter;
    ASSERT_TRUE(Verify(b)) << iter;
    // Only the skipping variant must keep the bytes identical. The other need only verify, as
    // one's complement has two zeros, 0x0000 and 0xffff.
    if (old == neu) {
      EXPECT_EQ(b, pkt) << "an unchanged address must leave the field alone";
    }
  }
}

TEST(ChecksumDeath, UpdateFieldRejectsMismatchedLengths) {
  uint8_t f[2] = {};
  const uint8_t a[4] = {}, b[2] = {}, c[3] = {};
  EXPECT_DEATH(UpdateField(f, a, b), "old and new must be the same length");
  EXPECT_DEATH(UpdateField(f, c, c), "old and new must be of even length");
}

}  // namespace
}  // namespace hollin::checksum
