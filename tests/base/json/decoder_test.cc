/*
 * Checks that Decoder splits a byte stream into whole JSON values wherever the reads happen to cut
 * it. Chunked serves a fixed text in small pieces, and All calls NextValue until it fails, then
 * returns the texts it gathered along with the error that ended the run. The tests compare both,
 * since an ordinary end and a cut-off value are told apart by that error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io/io.h"
#include "base/json/decoder.h"

namespace hollin::json {
namespace {

// Hands out its text in pieces of at most n bytes.
class Chunked final : public io::Reader {
 public:
  Chunked(std::string s, size_t n) : s_(std::move(s)), n_(n) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (off_ >= s_.size()) return io::ErrEOF();
    size_t k = std::min({p.size(), n_, s_.size() - off_});
    std::copy_n(s_.data() + off_, k, p.data());
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t n_, off_ = 0;
};

std::vector<std::string> All(Decoder& d, Error* end) {
  std::vector<std::string> out;
  for (;;) {
    auto v = d.NextValue();
    if (!v) {
      *end = v.err();
      return out;
    }
    out.emplace_back(*v);
  }
}

TEST(Decoder, FramesValuesAtEveryCut) {
  const std::string stream =
      "{\"a\":\"}{\\\"\",\"b\":[1,{\"c\":\"\\\\\"}]}\n"
      "  [\"]\",{}]\t\r\n"
      "\"s\\\"t\" 12 true null {\"x\":1}\n";
  const std::vector<std::string> want = {"{\"a\":\"}{\\\"\",\"b\":[1,{\"c\":\"\\\\\"}]}", "[\"]\",{}]",
                                         "\"s\\\"t\"", "12", "true", "null", "{\"x\":1}"};
  // A piece size of 1 cuts between every two bytes, even inside an escape; the largest gives the
  // whole stream at once.
  for (size_t n = 1; n <= stream.size(); ++n) {
    SCOPED_TRACE(n);
    Chunked r(stream, n);
    Decoder d(r);
    Error end;
    EXPECT_EQ(All(d, &end), want);
    EXPECT_EQ(end, io::ErrEOF());
  }
}

TEST(Decoder, TruncatedTail) {
  // In the last tail the escaped quote leaves the string open, so its closing brace is text and
  // the object never ends.
  for (std::string tail : {"{\"a\":1", "[1,2", "\"abc", "{\"a\":\"\\\"}"}) {
    SCOPED_TRACE(tail);
    Chunked r("{}\n" + tail, 3);
    Decoder d(r);
    Error end;
    EXPECT_EQ(All(d, &end), std::vector<std::string>{"{}"});
    EXPECT_EQ(end, io::ErrUnexpectedEOF());
  }
}

TEST(Decoder, BoundsOneValue) {
  // The first value has 7 bytes and passes; the second has 6 + 100 + 2 = 108, over the limit of
  // 50.
  Chunked r("{\"a\":1}\n{\"b\":\"" + std::string(100, 'x') + "\"}\n", 7);
  Decoder d(r);
  d.SetMaxValueSize(50);
  auto first = d.NextValue();
  ASSERT_TRUE(first.ok());
  auto second = d.NextValue();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err().Message(), "json: value exceeds 50 bytes");
  // The failure lasts: a further call does not skip ahead to new values.
  EXPECT_FALSE(d.NextValue().ok());
}

TEST(Decoder, DecodesIntoRecords) {
  Chunked r("{\"A\":1} {\"A\":2}", 2);
  Decoder d(r);
  std::map<std::string, int> m;
  ASSERT_FALSE(d.Decode(m));
  EXPECT_EQ(m["A"], 1);
  ASSERT_FALSE(d.Decode(m));
  EXPECT_EQ(m["A"], 2);
  EXPECT_EQ(d.Decode(m), io::ErrEOF());
}

}  // namespace
}  // namespace hollin::json
