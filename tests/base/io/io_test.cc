/*
 * Exercises the stream helpers and the buffered reader and writer against in-memory streams whose
 * chunk size, end and failure point are fixed by each test. One fake source returns its data in
 * small pieces and then an error, so a helper has to loop to get everything. One fake sink accepts
 * a set number of bytes and then fails, so the tests can check how many bytes got through as well
 * as which error came back.
 */
#include "base/io/io.h"

#include <gtest/gtest.h>

namespace hollin::io {
namespace {

// Any failure of the underlying stream.
const Error& ErrBroken() {
  static const Error e = NewError("broken stream");
  return e;
}

// Hands out its data in pieces of at most `step` bytes, then a final error.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string s, size_t step, Error end = ErrEOF()) : s_(std::move(s)), step_(step), end_(end) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // The end error comes alone, on the read after the last byte, and again on every later read.
    if (off_ == s_.size()) return end_;
    size_t n = std::min({p.size(), step_, s_.size() - off_});
    memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string s_;
  size_t off_ = 0, step_;
  Error end_;
};

// Takes at most `limit` bytes in total, then fails.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    // The subtraction cannot wrap, because got never grows past limit_. With a limit of 250 and
    // writes of 100 bytes, take is 100, 100, then 50, and the third write fails.
    size_t take = std::min(p.size(), limit_ - got.size());
    got.append(reinterpret_cast<const char*>(p.data()), take);
    if (take < p.size()) return PartialWrite(take, ErrBroken());
    return p.size();
  }
  std::string got;

 private:
  size_t limit_;
};

TEST(IO, ReadFullReportsHowTheStreamEnded) {
  struct Case {
    const char* name;
    std::string data;
    size_t want;
    Error err;
    size_t filled;
  };
  std::vector<Case> cases = {
      {"exact", "abcdef", 6, {}, 6},
      {"more than needed", "abcdefgh", 6, {}, 6},
      {"nothing", "", 6, ErrEOF(), 0},
      {"short", "abc", 6, ErrUnexpectedEOF(), 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r(c.data, 2);
    std::string buf(c.want, '\0');
    // 99 is no case's answer, so the empty stream shows that ReadFull really stores 0.
    size_t filled = 99;
    Error e = ReadFull(r, AsMutableBytes(buf), &filled);
    EXPECT_EQ(e, c.err);
    EXPECT_EQ(filled, c.filled);
  }
  ChunkReader failing("ab", 1, ErrBroken());
  uint8_t b[4];
  // An error other than end of stream passes through unchanged instead of becoming
  // ErrUnexpectedEOF, even with two of four bytes read.
  EXPECT_EQ(ReadFull(failing, b), ErrBroken());
}

TEST(IO, CopyCountsAndStopsOnWriteFailure) {
  ChunkReader src(std::string(100000, 'x'), 777);
  Buffer dst;
  auto n = Copy(dst, src);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 100000);
  EXPECT_EQ(dst.Len(), 100000u);

  ChunkReader src2(std::string(1000, 'y'), 100);
  FailingWriter w(250);
  int64_t written = -1;
  auto r = Copy(w, src2, &written);
  ASSERT_FALSE(r.ok());
  // The sink's error also carries a byte count, so the test asks Is for the cause instead of
  // comparing for equality.
  EXPECT_TRUE(Is(r.err(), ErrBroken()));
  EXPECT_EQ(written, 250);

  ChunkReader src3("hello world", 3);
  Buffer out;
  EXPECT_EQ(CopyN(out, src3, 5).value_or(-1), 5);
  EXPECT_EQ(out.String(), "hello");
  ChunkReader src4("hi", 3);
  EXPECT_EQ(CopyN(out, src4, 5).err(), ErrEOF());
}

TEST(IO, LimitedReaderAndReadAll) {
  ChunkReader src("0123456789", 4);
  // The source offers four bytes at a time, so the limit has to cut the second piece to two.
  LimitedReader lr(src, 6);
  auto all = ReadAll(lr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "012345");
  ChunkReader bad("abc", 1, ErrBroken());
  EXPECT_EQ(ReadAll(bad).err(), ErrBroken());
}

TEST(IO, WriteAllSurfacesPartialCount) {
  FailingWriter w(7);
  Error e = WriteString(w, "0123456789");
  ASSERT_TRUE(e);
  EXPECT_EQ(Written(e), 7u);
  EXPECT_EQ(e.Message(), "broken stream");
}

TEST(BufferedReader, PeekReadSliceAndHandBack) {
  ChunkReader src("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest-of-stream", 5);
  BufferedReader br(&src, 64);
  auto peek = br.Peek(3);
  ASSERT_TRUE(peek.ok());
  EXPECT_EQ(AsText(*peek), "GET");
  auto line = br.ReadSlice('\n');
  ASSERT_TRUE(line.ok());
  // Peek consumed nothing, so the line still starts with GET.
  EXPECT_EQ(AsText(*line), "GET / HTTP/1.1\r\n");
  auto s = br.ReadString('\n');
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "Host: a\r\n");
  ASSERT_TRUE(br.ReadSlice('\n').ok());
  // What the reader fetched beyond the head is handed back, then the stream continues.
  std::string ahead = br.TakeBuffered();
  EXPECT_EQ(br.Buffered(), 0u);
  std::string restOfIt = *ReadAll(br);
  EXPECT_EQ(ahead + restOfIt, "rest-of-stream");
}

TEST(BufferedReader, LimitsAndErrors) {
  ChunkReader src(std::string(100, 'a'), 50);
  BufferedReader br(&src, 16);
  EXPECT_EQ(br.Peek(17).err(), ErrBufferFull());
  // Sixteen bytes without a newline fill the buffer, so no longer slice can be formed.
  EXPECT_EQ(br.ReadSlice('\n').err(), ErrBufferFull());
  ChunkReader shortSrc("abc", 10);
  BufferedReader br2(&shortSrc, 16);
  EXPECT_EQ(br2.Peek(5).err(), ErrEOF());
  // The bytes stay readable after a failed Peek.
  EXPECT_EQ(*ReadAll(br2), "abc");
  ChunkReader tail("no newline", 4);
  BufferedReader br3(&tail, 64);
  EXPECT_EQ(br3.ReadSlice('\n').err(), ErrEOF());
  // Large reads bypass the buffer.
  ChunkReader big(std::string(1000, 'z'), 1000);
  BufferedReader br4(&big, 16);
  uint8_t buf[500];
  EXPECT_EQ(br4.Read(buf).value_or(0), 500u);
}

TEST(BufferedWriter, BatchesAndKeepsFailures) {
  Buffer sink;
  BufferedWriter bw(&sink, 8);
  ASSERT_FALSE(bw.WriteStr("abc"));
  EXPECT_EQ(sink.Len(), 0u);
  ASSERT_FALSE(bw.WriteStr("defghijklmnop"));
  ASSERT_FALSE(bw.Flush());
  EXPECT_EQ(sink.String(), "abcdefghijklmnop");

  FailingWriter w(5);
  BufferedWriter fw(&w, 16);
  Error e = fw.WriteStr("0123456789abcdefghij");
  ASSERT_TRUE(e);
  // The failure sticks: after the sink broke, Flush and a later small write both report it, and
  // nothing more reaches the sink.
  EXPECT_TRUE(fw.Flush());
  EXPECT_TRUE(fw.WriteStr("x"));
  EXPECT_EQ(w.got, "01234");
}

}  // namespace
}  // namespace hollin::io
