#include "base/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/strconv.h"

namespace hollin {
namespace {

// Expected values from Python's zlib.crc32.
TEST(CRC32, KnownValues) {
  struct Case {
    std::string_view in;
    uint32_t want;
  } cases[] = {
      {"", 0},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
  };
  for (const auto& c : cases) EXPECT_EQ(CRC32(AsBytes(c.in)), c.want) << c.in;

  std::vector<uint8_t> b;
  for (int r = 0; r < 3; r++)
    for (int i = 0; i < 256; i++) b.push_back(uint8_t(i));
  EXPECT_EQ(CRC32(b), 0xb0c0df2au);
  // Continuing over every split point gives the same value as one pass, whatever the alignment.
  for (size_t cut = 0; cut <= 40; cut++) {
    std::span<const uint8_t> all(b);
    EXPECT_EQ(CRC32(all.subspan(cut), CRC32(all.first(cut))), 0xb0c0df2au) << cut;
  }
}

}  // namespace
}  // namespace hollin
