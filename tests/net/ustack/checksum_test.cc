// The sum lwIP uses for every segment it sends and checks: against RFC 1071's two-bytes-at-a-time
// definition, at every alignment and for odd and even lengths, where a word-at-a-time sum slips.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" uint16_t hollin_ustack_chksum(const void* dataptr, int len);

namespace {

// Big-endian 16-bit words, an odd last byte padded with zero, end-around carry; then in host
// order, as lwIP wants it.
uint16_t reference(const uint8_t* p, int n) {
  uint32_t s = 0;
  for (int i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  const uint16_t be = uint16_t(s);
  const uint16_t one = 1;
  return *reinterpret_cast<const uint8_t*>(&one) ? uint16_t(be << 8 | be >> 8) : be;
}

TEST(UstackChecksum, MatchesTheDefinitionAtEveryAlignmentAndLength) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1600 + 8);
  for (auto& b : buf) b = uint8_t(rng());
  std::vector<int> lengths;
  for (int n = 0; n <= 80; n++) lengths.push_back(n);
  for (int n : {255, 256, 1239, 1240, 1499, 1500, 1600}) lengths.push_back(n);
  for (int off = 0; off < 8; off++) {
    for (int n : lengths) {
      const uint8_t* p = buf.data() + off;
      EXPECT_EQ(hollin_ustack_chksum(p, n), reference(p, n)) << "offset " << off << " length " << n;
    }
  }
  // All ones: the carries wrap around many times.
  std::vector<uint8_t> ff(1501, 0xff);
  for (int n : {2, 3, 1500, 1501}) EXPECT_EQ(hollin_ustack_chksum(ff.data(), n), reference(ff.data(), n));
}

}  // namespace
