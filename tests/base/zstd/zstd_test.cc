/*
 * Tests of compression and decompression through the one-shot calls, the reusable coders and the
 * streaming reader and writer. Generated data is compressed, sometimes cut short or altered, then
 * decoded under a size limit, and the result is compared with the input or with the expected
 * error. Functions that return a bare Error convert to true on failure, so ASSERT_FALSE(w.Close())
 * demands success, while Result values are asked with ok(). The last two tests exchange files with
 * the zstd command-line tool and are skipped where it is not installed.
 */
#include "base/zstd/zstd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace hollin::zstd {
namespace {

// 16 MiB, well above the largest input decoded under it (3 MiB), so tests using it do not fail on
// size by accident.
constexpr uint64_t kLimit = 16 << 20;

// The generator is seeded explicitly, so equal arguments give equal bytes. DecoderWindowLimit
// relies on this to build two identical halves.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Compressible but not strictly periodic: each sentence ends in the length so far modulo 97. The
// sentence has 44 characters, so the numbers run 0, 45, 91, then 137 % 97 = 40. The loop
// overshoots n and the resize cuts the excess.
std::string Repetitive(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size() % 97);
  s.resize(n);
  return s;
}

TEST(Zstd, RoundTrip) {
  struct Case {
    const char* name;
    std::string data;
    int level;
  };
  // Level 0 selects zstd's default level. The last case is 3 MiB, and a zstd block holds at most
  // 128 KiB, so that frame needs at least 24 blocks.
  std::vector<Case> cases = {
      {"empty", "", 0},
      {"one byte", "x", 1},
      {"text fastest", Repetitive(100000), 1},
      {"text best", Repetitive(100000), 19},
      {"random", RandomBytes(300000, 1), 3},
      {"bigger than one block", Repetitive(3 << 20), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = Compress(c.data, c.level);
    ASSERT_TRUE(z.ok()) << z.err().Message();
    auto d = Decompress(*z, kLimit);
    ASSERT_TRUE(d.ok()) << d.err().Message();
    EXPECT_EQ(*d, c.data);
  }
}

TEST(Zstd, DecodedSizeLimit) {
  std::string data = Repetitive(10000);
  auto z = Compress(data);
  ASSERT_TRUE(z.ok());
  // The limit is inclusive: 10000 decoded bytes pass a limit of 10000 and fail one of 9999.
  EXPECT_TRUE(Decompress(*z, 10000).ok());
  auto over = Decompress(*z, 9999);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.err(), ErrDecodedSizeExceeded()));

  // A frame that does not state its size is caught while decoding.
  io::Buffer buf;
  Writer w(&buf);
  ASSERT_TRUE(w.Write(AsBytes(data)).ok());
  ASSERT_FALSE(w.Close());
  auto streamed = Decompress(buf.View(), 5000);
  ASSERT_FALSE(streamed.ok());
  EXPECT_TRUE(Is(streamed.err(), ErrDecodedSizeExceeded()));
  EXPECT_TRUE(Decompress(buf.View(), 10000).ok());
}

// Compresses through the Writer, which gives a frame without a stated size, unlike Compress. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::string Streamed(const std::string& data) {
  io::Buffer buf;
  Writer w(&buf);
  EXPECT_TRUE(w.Write(AsBytes(data)).ok());
  EXPECT_FALSE(w.Close());
  return buf.String();
}

// Without a limit of its own a decoder still has one.
TEST(Zstd, DefaultLimit) {
  // One byte over the default limit; big.substr(1) below is exactly at it and must decode.
  std::string big(kDefaultMaxDecodedSize + 1, 'z');
  Decoder d;
  // Covers both ways to notice the excess: from the size stated in the frame, and from counting
  // while decoding. The list holds copies, so the temporaries live as long as the loop. The same
  // decoder must still work after both refusals.
  for (const std::string& z : {*Compress(big), Streamed(big)}) {
    auto got = d.DecodeAll(z);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.err(), ErrDecodedSizeExceeded()));
  }
  EXPECT_TRUE(d.DecodeAll(*Compress(big.substr(1))).ok());
}

// A failed decode leaves in the output only frames that decoded whole.
TEST(Zstd, FailedDecodeKeepsOnlyWholeFrames) {
  std::string first = Repetitive(200000), second = RandomBytes(300000, 4);
  std::string a = Streamed(first), b = Streamed(second);
  std::string corrupt = b;
  corrupt[corrupt.size() - 2] ^= 1;  // the checksum: every block decodes, the frame fails
  struct Case {
    const char* name;
    std::string input;
    uint64_t limit;
    std::string kept;
  };
  // With a limit of 1000 the first frame (200000 bytes) already fails. With 201000 the first fits
  // and the second, 300000 bytes more, does not, so what the second frame had produced must be
  // taken back.
  std::vector<Case> cases = {
      {"truncated first", a.substr(0, a.size() - 3), kLimit, ""},
      {"truncated second", a + b.substr(0, b.size() - 3), kLimit, first},
      {"bad checksum", a + corrupt, kLimit, first},
      {"over the limit in the first", a + b, 1000, ""},
      {"over the limit in the second", a + b, first.size() + 1000, first},
      {"garbage after", a + "not a frame at all", kLimit, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderOptions o;
    o.maxDecodedSize = c.limit;
    Decoder d(o);
    // Decoding appends, so the 7 bytes already there must survive a failure as well. When the
    // first frame is kept, the final size is 7 + 200000 = 200007.
    std::string dst = "before:";
    EXPECT_TRUE(d.DecodeAll(AsBytes(c.input), dst));
    EXPECT_EQ(dst.size(), 7 + c.kept.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of several hundred
    // kilobytes.
    EXPECT_TRUE(dst == "before:" + c.kept);
  }
}

TEST(Zstd, BadInput) {
  std::string good = *Compress(Repetitive(50000));
  struct Case {
    const char* name;
    std::string input;
  };
  std::string corrupt = good;
  // XOR with a non-zero value is certain to change the byte, whatever it held.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() - 10)},
      {"header only", good.substr(0, 6)},
      {"corrupt", corrupt},
      {"not zstd", "hello, world, this is not a zstd frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decompress(c.input, kLimit);
    EXPECT_FALSE(d.ok());
  }
}

TEST(Zstd, ConcatenatedFrames) {
  std::string a = *Compress("first,"), b = *Compress("second");
  // Frames laid end to end decode into one output, in order.
  auto d = Decompress(a + b, kLimit);
  ASSERT_TRUE(d.ok()) << d.err().Message();
  EXPECT_EQ(*d, "first,second");
}

TEST(Zstd, DecoderWindowLimit) {
  EncoderOptions eo;
  // A window of 2^23 bytes (8 MiB) lets the encoder refer back over the whole 2 MiB input. The
  // random halves do not compress by themselves; the gain is in matching the second against the
  // first, 1 MiB back.
  eo.windowLog = 23;
  std::string data = RandomBytes(1 << 20, 7) + RandomBytes(1 << 20, 7);  // needs the long window
  io::Buffer buf;
  Writer w(&buf, eo);
  ASSERT_TRUE(w.Write(AsBytes(data)).ok());
  ASSERT_FALSE(w.Close());
  DecoderOptions small;
  // Allows windows up to 2^20 bytes, less than the frame asks for, so decoding is refused although
  // the data is intact. The default decoder below accepts the same bytes.
  small.maxWindowLog = 20;
  Decoder d(small);
  EXPECT_FALSE(d.DecodeAll(buf.View()).ok());
  Decoder big;
  auto ok = big.DecodeAll(buf.View());
  ASSERT_TRUE(ok.ok()) << ok.err().Message();
  EXPECT_EQ(*ok, data);
}

// One encoder and one decoder serve five inputs of 1000 to 5000 bytes, so state left from one call
// would show up in the next.
TEST(Zstd, ReusedCoders) {
  Encoder enc;
  Decoder dec;
  for (int i = 0; i < 5; i++) {
    std::string data = Repetitive(1000 * (i + 1));
    auto z = enc.EncodeAll(data);
    ASSERT_TRUE(z.ok());
    auto d = dec.DecodeAll(*z);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, data);
  }
}

// A reader that hands out its input a few bytes at a time, the way a network does.
class TrickleReader final : public io::Reader {
 public:
  explicit TrickleReader(std::string s) : s_(std::move(s)) {}
  // Gives at most 7 bytes a call: a 20-byte input read into a large buffer arrives as 7, 7 and 6,
  // and the call after that returns EOF.
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (off_ == s_.size()) return io::ErrEOF();
    size_t n = std::min({p.size(), s_.size() - off_, size_t(7)});
    memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(Zstd, StreamingFlushMakesDataReadable) {
  io::Buffer buf;
  Writer w(&buf);
  ASSERT_TRUE(w.Write(AsBytes(std::string_view("part one;"))).ok());
  ASSERT_FALSE(w.Flush());
  // Everything flushed so far decodes, although the frame is not finished.
  std::string flushed(buf.View());
  TrickleReader tr(flushed);
  Reader r(&tr);
  std::string got;
  uint8_t tmp[64];
  for (;;) {
    auto n = r.Read(tmp);
    // The loop has no other exit: the reader must end with an error, and one other than EOF, since
    // a clean EOF would hide that the frame was cut off.
    if (!n.ok()) {
      // The stream ends inside the frame: the reader reports truncation after the data.
      EXPECT_FALSE(n.err() == io::ErrEOF());
      break;
    }
    got.append(reinterpret_cast<char*>(tmp), *n);
  }
  EXPECT_EQ(got, "part one;");

  ASSERT_TRUE(w.Write(AsBytes(std::string_view("part two"))).ok());
  ASSERT_FALSE(w.Close());
  // The buffer still holds the flushed bytes, so this reads the frame from its beginning, across
  // the flush, to its proper end.
  TrickleReader all(std::string(buf.View()));
  Reader r2(&all);
  auto whole = io::ReadAll(r2);
  ASSERT_TRUE(whole.ok()) << whole.err().Message();
  EXPECT_EQ(*whole, "part one;part two");
}

TEST(Zstd, StreamingReaderLimit) {
  std::string z = *Compress(Repetitive(100000));
  TrickleReader tr(z);
  DecoderOptions o;
  o.maxDecodedSize = 1000;
  Reader r(&tr, o);
  auto all = io::ReadAll(r);
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(Is(all.err(), ErrDecodedSizeExceeded()));
}

// Interoperability with the zstd command-line tool, both ways.
class ZstdTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here with dir_ still empty, and TearDown takes that as nothing to
    // remove.
    if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd tool";
    const char* base = getenv("HOLLIN_TEST_TMP");
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::string(base ? base : "/tmp") + "/zstd_test_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir_).c_str());
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  static void WriteFile(const std::string& path, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is written out before a
    // tool command opens the file.
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(ZstdTool, ToolDecodesOurFrames) {
  std::string data = Repetitive(200000) + RandomBytes(5000, 3);
  WriteFile(dir_ + "/ours.zst", *Compress(data, 5));
  io::Buffer streamed;
  Writer w(&streamed);
  ASSERT_TRUE(w.Write(AsBytes(data)).ok());
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Close());
  WriteFile(dir_ + "/stream.zst", streamed.String());
  for (const char* name : {"ours", "stream"}) {
    std::string cmd = "zstd -q -d -f -o " + dir_ + "/" + name + ".out " + dir_ + "/" + name + ".zst";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << name;
    EXPECT_EQ(ReadFile(dir_ + "/" + name + ".out"), data) << name;
  }
}

TEST_F(ZstdTool, WeDecodeToolFrames) {
  std::string data = Repetitive(300000);
  WriteFile(dir_ + "/in", data);
  // The flags vary what the frame carries: --no-check drops the checksum and --no-content-size the
  // stated size. Decoding must need neither.
  for (const char* flags : {"-1", "-19 --no-check", "--ultra -22", "-3 --no-content-size"}) {
    SCOPED_TRACE(flags);
    std::string cmd = std::string("zstd -q -f ") + flags + " -o " + dir_ + "/t.zst " + dir_ + "/in";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto d = Decompress(ReadFile(dir_ + "/t.zst"), kLimit);
    ASSERT_TRUE(d.ok()) << d.err().Message();
    EXPECT_EQ(*d, data);
  }
}

}  // namespace
}  // namespace hollin::zstd
