/*
 * Checks that compressed bytes come back unchanged, through the append functions and through the
 * streaming coders, and that limits on size, window and checksum refuse bad frames. Most inputs
 * come from sample(). Streaming coders are borrowed, pointed at a stream with Reset, used, and
 * returned with putBack(); an encoder must be closed before its output is read. Some tests put
 * frames into files with tempFile() and use run() to let the zstd tool and Python's zstandard read
 * them.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/net/io.h"
#include "util/zstdframe/zstdframe.h"

namespace hollin::zstdframe {
namespace {

namespace fs = std::filesystem;

// Repeats a 17-character text and shifts its letters by 0, 1 or 2, changing every 1000 bytes. At i
// = 1000 the index is 14, an 'e', and the shift is 1, which gives 'f'. The data thus compresses
// well without being one plain repetition, and is the same on each call.
Bytes sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t("peer map entries "[i % 17] + (i / 1000) % 3);
  return b;
}

// Returns the command's output with its error text mixed in. The value put in rc is the raw status
// from pclose, or -1 if the command could not be started, so compare it with 0 and don't read it
// as an exit code.
std::string run(const std::string& cmd, int* rc = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int r = p ? pclose(p) : -1;
  if (rc) *rc = r;
  return out;
}

fs::path tempFile(const std::string& name, const Bytes& content) {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  // The process id in the directory name keeps test processes that run side by side from
  // overwriting each other's files. Within one process, reusing a name replaces the file.
  fs::path dir = (t ? fs::path(t) : fs::temp_directory_path()) / ("zstdframe-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path p = dir / name;
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file, so a tool started afterwards sees all of it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  return p;
}

TEST(ZstdFrame, RoundTripsUnderEveryOptionSet) {
  struct tc {
    std::string name;
    std::vector<Option> opts;
    size_t size;
  };
  const tc cases[] = {
      {"defaults", {}, 100000},
      {"empty", {}, 0},
      {"fastest", {FastestCompression}, 100000},
      {"best", {BestCompression}, 100000},
      {"no checksum", {WithChecksum(false)}, 5000},
      {"low memory, 64 KiB window", {FastestCompression, LowMemory(true), MaxWindowSize(65536)}, 300000},
      {"later option wins", {BestCompression, FastestCompression}, 4000},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes src = sample(c.size);
    // The three bytes already in the destination must survive, because encoding appends to the
    // buffer it is given.
    Bytes frame = AppendEncode(Bytes{'h', 'd', 'r'}, src, Options(c.opts));
    ASSERT_GE(frame.size(), 3u + 9);  // a frame is written even for empty input
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 3), (Bytes{'h', 'd', 'r'}));
    // Skipping the three prefix bytes makes the input start at the frame itself. The 'x' checks in
    // the same way that decoding appends.
    auto r = AppendDecode(Bytes{'x'}, std::span(frame).subspan(3));
    ASSERT_TRUE(r.err.ok()) << r.err.Message();
    Bytes want{'x'};
    want.insert(want.end(), src.begin(), src.end());
    EXPECT_EQ(r.dst, want);
  }
}

TEST(ZstdFrame, InitializerListsWork) {
  Bytes src = sample(2000);
  Bytes f = AppendEncode({}, src, {FastestCompression, WithChecksum(false)});
  auto r = AppendDecode({}, f, {MaxDecodedSize(2000)});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(r.dst, src);
}

TEST(ZstdFrame, ExactSizeLimit) {
  Bytes f1000 = AppendEncode({}, sample(1000));
  Bytes f1001 = AppendEncode({}, sample(1001));
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and 1001 do not.
  EXPECT_TRUE(AppendDecode({}, f1000, {MaxDecodedSize(1000)}).err.ok());
  auto r = AppendDecode({}, f1001, {MaxDecodedSize(1000)});
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.Message(), "decompressed size exceeds configured limit");
  // The limit counts the content of all frames together.
  Bytes two = f1000;
  // Two frames back to back decode as one run of 2000 bytes, so a limit of 1999 fails although
  // each frame alone would fit.
  two.insert(two.end(), f1000.begin(), f1000.end());
  EXPECT_FALSE(AppendDecode({}, two, {MaxDecodedSize(1999)}).err.ok());
  auto both = AppendDecode({}, two, {MaxDecodedSize(2000)});
  ASSERT_TRUE(both.err.ok());
  EXPECT_EQ(both.dst.size(), 2000u);
}

TEST(ZstdFrame, WindowLargerThanAllowedIsRefused) {
  // A frame without a content size must be decoded through its window, which the limit bounds.
  Bytes src = sample(200000);
  net::Buffer out;
  // The input of 200000 bytes is larger than the window of 131072, so the frame cannot get by with
  // a smaller window that just covers the content.
  auto enc = GetStreamingEncoder({MaxWindowSize(1 << 17)});
  enc.encoder->Reset(&out);
  ASSERT_TRUE(net::WriteAll(*enc.encoder, src).ok());
  // Close writes the end of the frame. It has to come before the encoder is given back and before
  // the buffer is read, or the frame would be incomplete.
  ASSERT_TRUE(enc.encoder->Close().ok());
  enc.putBack();
  std::string s = out.String();
  Bytes f(s.begin(), s.end());
  EXPECT_TRUE(AppendDecode({}, f, {MaxWindowSize(1 << 17)}).err.ok());
  EXPECT_FALSE(AppendDecode({}, f, {MaxWindowSize(1 << 12)}).err.ok());
  // A small size limit shrinks the accepted window with it.
  EXPECT_FALSE(AppendDecode({}, f, {MaxDecodedSizeLog2(12)}).err.ok());
}

// The header's content size is a claim of the sender: the output grows with what decodes.
TEST(ZstdFrame, ClaimedContentSizeDoesNotSizeTheOutput) {
  // Single-segment frame claiming 2^30 - 1 bytes, then one raw block of 5 that is not the last.
  const Bytes liar = {0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0xff, 0xff, 0xff, 0x3f, 0x28, 0x00, 0x00,
                      'h',  'e',  'l',  'l',  'o'};
  // The limit of 2^30 lies just above the claimed size, so the claim alone is no reason to refuse.
  // The frame fails because its last block never comes.
  auto r = AppendDecode({}, liar, {MaxDecodedSizeLog2(30)});
  ASSERT_FALSE(r.err.ok());
  // On failure the bytes decoded so far are still in dst.
  EXPECT_EQ(std::string(r.dst.begin(), r.dst.end()), "hello");
  // Reserving the claimed size up front would take about 1 GiB here.
  EXPECT_LE(r.dst.capacity(), 64u * 1024);

  // Honest frames far above the first reservation still decode whole: 8 MiB of one byte is a
  // frame of a few hundred bytes.
  Bytes big(8 << 20, 'z');
  // One odd byte in the run makes the comparison notice content that is shifted, not just content
  // of the wrong length.
  big[12345] = 'a';
  Bytes f = AppendEncode({}, big);
  ASSERT_LT(f.size(), 4096u);
  auto d = AppendDecode({}, f, {MaxDecodedSizeLog2(30)});
  ASSERT_TRUE(d.err.ok()) << d.err.Message();
  EXPECT_EQ(d.dst, big);
  // The buffer may grow by doubling, but no further: at most 16 MiB for 8 MiB of content.
  EXPECT_LE(d.dst.capacity(), 2 * big.size());
  // One byte over the limit is still caught.
  EXPECT_EQ(AppendDecode({}, f, {MaxDecodedSize(big.size() - 1)}).err.Message(),
            "decompressed size exceeds configured limit");
}

TEST(ZstdFrame, BrokenInputFails) {
  Bytes f = AppendEncode({}, sample(50000));
  struct tc {
    std::string name;
    Bytes in;
  };
  Bytes flipped = f;
  // The checksum fills the last four bytes of the frame, so this byte lies inside it and the
  // compressed blocks stay intact.
  flipped[flipped.size() - 2] ^= 0xff;  // the checksum
  const tc cases[] = {
      {"truncated", Bytes(f.begin(), f.end() - 10)},
      {"header only", Bytes(f.begin(), f.begin() + 6)},
      {"garbage", Bytes(64, 0x42)},
      {"bad checksum", flipped},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(AppendDecode({}, c.in).err.ok());
  }
  // Without checksum verification the flipped checksum goes unnoticed.
  EXPECT_TRUE(AppendDecode({}, flipped, {WithChecksum(false)}).err.ok());
}

TEST(ZstdFrame, PoolsBuildNoCoderInSteadyState) {
  Bytes src = sample(1024);
  // This first round trip uses the same options as the loop below, so the coders those options
  // need already exist when the counter is read.
  Bytes f = AppendEncode({}, src, {BetterCompression});
  (void)AppendDecode({}, f, {MaxDecodedSizeLog2(20)});
  uint64_t before = CodersBuilt();
  for (int i = 0; i < 100; i++) {
    f = AppendEncode({}, src, {BetterCompression});
    EXPECT_TRUE(AppendDecode({}, f, {MaxDecodedSizeLog2(20)}).err.ok());
  }
  // A hundred more round trips must reuse those coders; building even one would raise the count.
  EXPECT_EQ(CodersBuilt(), before);
}

TEST(ZstdFrame, StreamingCoders) {
  Bytes src = sample(70000);
  net::Buffer out;
  auto enc = GetStreamingEncoder({FastestCompression});
  enc.encoder->Reset(&out);
  ASSERT_TRUE(net::WriteAll(*enc.encoder, src).ok());
  ASSERT_TRUE(enc.encoder->Close().ok());
  enc.putBack();
  std::string frame = out.String();

  auto dec = GetDecoder();
  net::StringReader in(frame);
  dec.decoder->Reset(&in);
  auto got = net::ReadAll(*dec.decoder);
  // The decoder goes back before the result is checked, because a failing ASSERT leaves the
  // function at once and would skip the return.
  dec.putBack();
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(*got, std::string(src.begin(), src.end()));
}

TEST(ZstdFrame, TheZstdToolReadsOurFrames) {
  Bytes src = sample(123456);
  fs::path p = tempFile("frame.zst", AppendEncode({}, src));
  int rc = 0;
  std::string list = run("zstd -lv " + p.string(), &rc);
  ASSERT_EQ(rc, 0) << list;
  // The tool prints the exact byte count from the frame header, so this also shows that
  // AppendEncode records the content size.
  EXPECT_THAT(list, testing::HasSubstr("(123456 B)\nRatio"));
  EXPECT_THAT(list, testing::HasSubstr("Check: XXH64"));
  std::string out = run("zstd -dc " + p.string(), &rc);
  ASSERT_EQ(rc, 0);
  // Error text is mixed into the output by run(), so an exact match also requires that the tool
  // print no message.
  EXPECT_EQ(out, std::string(src.begin(), src.end()));

  fs::path nc = tempFile("nocheck.zst", AppendEncode({}, src, {WithChecksum(false)}));
  list = run("zstd -lv " + nc.string(), &rc);
  EXPECT_THAT(list, testing::HasSubstr("Check: None"));

  fs::path empty = tempFile("empty.zst", AppendEncode({}, {}));
  out = run("zstd -dc " + empty.string(), &rc);
  EXPECT_EQ(rc, 0);
  // Empty input still makes a complete frame, which the tool accepts and decodes to nothing.
  EXPECT_EQ(out, "");
}

TEST(ZstdFrame, PythonZstandardReadsOurFramesAndWeReadItsFrames) {
  Bytes src = sample(40000);
  fs::path p = tempFile("py.zst", AppendEncode({}, src, {BestCompression}));
  fs::path raw = tempFile("py.raw", src);
  fs::path theirs = p.parent_path() / "theirs.zst";
  int rc = 0;
  // The script goes to the shell in double quotes, so its own strings use single quotes. A failed
  // assert ends Python with a non-zero status, and the traceback lands in out. Its arguments are
  // our frame, the raw bytes and the path for the frame it writes.
  std::string script =
      "import zstandard,sys; d=open(sys.argv[1],'rb').read(); raw=open(sys.argv[2],'rb').read();"
      "p=zstandard.get_frame_parameters(d); assert p.content_size==len(raw), p.content_size;"
      "assert p.has_checksum;"
      "assert zstandard.ZstdDecompressor().decompress(d)==raw;"
      "open(sys.argv[3],'wb').write(zstandard.ZstdCompressor(level=19,write_checksum=True).compress(raw))";
  std::string out = run("/usr/bin/python3 -c \"" + script + "\" " + p.string() + " " + raw.string() +
                            " " + theirs.string(),
                        &rc);
  ASSERT_EQ(rc, 0) << out;
  std::ifstream f(theirs, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  Bytes frame((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto r = AppendDecode({}, frame);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_EQ(r.dst, src);
}

TEST(ZstdFrameDeathTest, MaxWindowSizeBounds) {
  // The option stores the base-two logarithm of the size: 65536 is 2^16, so its value is 16.
  // Accepted sizes are powers of two from 1024 to 2^29.
  EXPECT_EQ(MaxWindowSize(65536).value, 16u);
  EXPECT_EQ(MaxWindowSize(1024).value, 10u);
  EXPECT_EQ(MaxWindowSize(uint64_t(1) << 29).value, 29u);
  // 1000 is not a power of two either, yet the message is about the minimum, so the lower bound is
  // checked first. 3000 lies within the bounds and fails for its form alone.
  EXPECT_DEATH(MaxWindowSize(1000), "maximum window size cannot be less than 1024");
  EXPECT_DEATH(MaxWindowSize(3000), "maximum window size must be a power-of-two");
  EXPECT_DEATH(MaxWindowSize(uint64_t(1) << 30), "maximum window size cannot be greater than 536870912");
}

}  // namespace
}  // namespace hollin::zstdframe
