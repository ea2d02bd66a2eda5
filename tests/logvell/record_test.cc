/*
 * Pins the exact bytes of the records the logger stores, one input at a time. Most tests go
 * through a fixture that writes one input and returns the newest line of a recording buffer, and
 * the golden records are then parsed again by Python as a second opinion on the JSON. The later
 * tests build their own logger or buffer to look at refused writes, over-long records, the echo
 * and the log taps. Uploading plays no part, since the buffers given to these loggers hand nothing
 * to the upload task.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "logvell/logvell.h"
#include "support.h"

namespace hollin::logvell {
namespace {

using namespace std::chrono_literals;
using testing::RecordingBuffer;

// The fake clock is not advanced here, so each golden record carries its starting time, Unix
// second 1700000000. The fragment has no outer brace or trailing comma; each row adds what
// follows.
constexpr std::string_view kCT = R"("logvell":{"client_time":"2023-11-14T22:13:20Z"})";

// Overrides the clock, buffer, echo and flush delay of the given configuration and passes the rest
// through. The logger is declared last so that it is destroyed first, while the clock it points to
// still exists.
struct Fixture {
  FakeClock clock;
  std::shared_ptr<RecordingBuffer> buf = std::make_shared<RecordingBuffer>();
  std::unique_ptr<Logger> lg;
  explicit Fixture(LoggerConfig cfg = {}) {
    cfg.Clock = &clock;
    cfg.Buffer = buf;
    cfg.Stderr = DiscardWriter();
    cfg.FlushDelayFn = [] { return Duration(1h); };
    lg = NewLogger(std::move(cfg));
  }
  std::string Record(std::string_view in) {
    size_t before = buf->Records().size();
    (void)lg->Write(in);
    auto recs = buf->Records();
    return recs.size() > before ? recs.back() : "<none>";
  }
};

// Python's json, refusing duplicate members and writing the members back in the order read,
// must give every record back byte for byte.
void CheckWithPython(const std::vector<std::string>& records) {
  char path[] = "/tmp/logvellrecXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the reserved name is needed; the stream below opens the file again by path.
  close(fd);
  {
    // The inner scope closes the stream, so the records are on disk before Python reads them.
    std::ofstream f(path, std::ios::binary);
    for (const auto& r : records) f << r;
  }
  std::string py = std::string(path) + ".py";
  // The temporary stream ends with this statement, which flushes the script before it is run. In
  // the script, the [:-1] drops the empty piece after the last line feed: "r1\nr2\n" splits into
  // r1, r2 and an empty string.
  std::ofstream(py) << "import json,sys\n"
                       "def hook(pairs):\n"
                       "  keys=[k for k,_ in pairs]\n"
                       "  assert len(keys)==len(set(keys)), keys\n"
                       "  return dict(pairs)\n"
                       "data=open(sys.argv[1],'rb').read().decode('utf-8')\n"
                       "for i,line in enumerate(data.split('\\n')[:-1]):\n"
                       "  v=json.loads(line,object_pairs_hook=hook)\n"
                       "  assert json.dumps(v,separators=(',',':'),ensure_ascii=False)==line,(i,line[:200])\n";
  // A failed assertion in the script gives a non-zero status, and so does a missing interpreter,
  // so the test fails in both cases.
  int rc = std::system(("/usr/bin/python3 " + py + " " + path).c_str());
  unlink(py.c_str());
  unlink(path);
  EXPECT_EQ(rc, 0);
}

TEST(Record, Goldens) {
  Fixture fx({.MetricsDelta = [] { return std::string("N0efoo_barS020a"); }});
  Fixture plain;
  // The text is cut at 16384 bytes and the rest is counted after the ellipsis: 20000 - 16384 =
  // 3616.
  const std::string big(20000, 'a');
  // 16383 + 2 = 16385 bytes, one over the limit. A cut at 16384 would split the two-byte
  // character, so the cut moves back to 16383 and the record says +2.
  std::string cut = std::string(16383, 'b') + "\xC3\xA9";
  struct Row {
    Fixture* fx;
    // Strings rather than C literals, because some inputs contain a NUL byte and are built with an
    // explicit length.
    std::string in, want;
    // Whether Python writes the record back byte for byte (it drops white space the input kept).
    bool exact = true;
  } rows[] = {
      {&fx, "[v1] hi", "{" + std::string(kCT) + R"(,"metrics":"N0efoo_barS020a","v":1,"text":"hi"})"},
      {&plain, "[v1] a [v1] b", "{" + std::string(kCT) + R"(,"v":1,"text":"a b"})"},
      {&plain, "[v2] two", "{" + std::string(kCT) + R"(,"v":2,"text":"two"})"},
      {&plain, "[v3] three", "{" + std::string(kCT) + R"(,"text":"[v3] three"})"},
      {&plain, std::string("junk[v\0JSON]1{\"a\":1}", 20), "{" + std::string(kCT) + R"(,"v":1,"a":1})"},
      {&plain, std::string("[v\0JSON]1", 9), "{" + std::string(kCT) + R"(,"text":"[v\u0000JSON]1"})"},
      // The object's own "v" wins over the prefix's level: two would make the record invalid.
      {&plain, std::string("[v\0JSON]1{\"v\":[1]}", 18), "{" + std::string(kCT) + R"(,"v":[1]})"},
      {&plain, big, "{" + std::string(kCT) + R"(,"text":")" + std::string(16384, 'a') + "\xE2\x80\xA6+3616\"}"},
      {&plain, cut, "{" + std::string(kCT) + R"(,"text":")" + std::string(16383, 'b') + "\xE2\x80\xA6+2\"}"},
      {&plain, "a\x01\x1f\b\f\n\r\t\"\\<>&\x7f\xff\xc3\xa9",
       "{" + std::string(kCT) + R"(,"text":"a\u0001\u001f\b\f\n\r\t\"\\<>&)" "\x7f\xEF\xBF\xBD\xC3\xA9\"}"},
      {&plain, "{\"a\": 1,\n \"b\":[1, 2]}", "{" + std::string(kCT) + R"(,"a": 1, "b":[1, 2]})", false},
      {&plain, R"({"a":1,"a":2})", "{" + std::string(kCT) + R"(,"text":"{\"a\":1,\"a\":2}"})"},
      {&plain, R"({"a":{"b":1,"b":2}})", "{" + std::string(kCT) + R"(,"text":"{\"a\":{\"b\":1,\"b\":2}}"})"},
      {&plain, R"({"a":1} x)", "{" + std::string(kCT) + R"(,"text":"{\"a\":1} x"})"},
      {&plain, R"({"a":1,"logvell":{"x":[1,2]},"b":3})",
       R"({"logvell":{"client_time":"2023-11-14T22:13:20Z","error":{"detail":"duplicate logvell member","bad_data":{"x":[1,2]}}},"a":1,"b":3})"},
      {&plain, R"({"log\u0076ell":5,"b":3})",
       R"({"logvell":{"client_time":"2023-11-14T22:13:20Z","error":{"detail":"duplicate logvell member","bad_data":5}},"b":3})"},
      {&plain, R"({"a":1,"logvell":"x"})",
       R"({"logvell":{"client_time":"2023-11-14T22:13:20Z","error":{"detail":"duplicate logvell member","bad_data":"x"}},"a":1})"},
      {&plain, "{}", "{" + std::string(kCT) + "}"},
      {&plain, "{ }", "{" + std::string(kCT) + "}"},
  };
  std::vector<std::string> all;
  for (const auto& r : rows) {
    std::string got = r.fx->Record(r.in);
    EXPECT_EQ(got, r.want + "\n") << r.in.substr(0, 80);
    if (r.exact) all.push_back(got);
  }
  CheckWithPython(all);
}

TEST(Record, EmptyObjectWithoutMetadataAndTooLarge) {
  Fixture fx({.SkipClientTime = true});
  EXPECT_EQ(fx.Record("{}"), "{}\n");
  // Empty input stores no record at all, unlike the empty object above.
  EXPECT_EQ(fx.Record(""), "<none>");
  // The framing takes 8 bytes, 6 before the x's and 2 after them, so the input is exactly 300000
  // bytes.
  std::string in = "{\"a\":\"" + std::string(300000 - 8, 'x') + "\"}";
  ASSERT_EQ(in.size(), 300000u);
  std::string got = fx.Record(in);
  // The oversized object is no longer embedded as JSON but quoted as a cut string. Its first 43690
  // input bytes are kept, 6 of them the opening {"a":" and 43684 x's, which leaves 300000 - 43690
  // = 256310 to report.
  std::string want = R"({"logvell":{"error":{"detail":"entry too large: 300000 bytes","bad_data":"{\"a\":\")" +
                     std::string(43690 - 6, 'x') + "\xE2\x80\xA6+256310\"}}}\n";
  EXPECT_EQ(got, want);
  CheckWithPython({got});
}

// The sequence starts at 1 and counts text and object inputs alike. Of the process ID only the
// position is checked, because the test does not fix its value.
TEST(Record, ProcSequenceAndID) {
  Fixture fx({.SkipClientTime = true, .IncludeProcSequence = true});
  EXPECT_EQ(fx.Record("a"), R"({"logvell":{"proc_seq":1},"text":"a"})" "\n");
  EXPECT_EQ(fx.Record("{\"b\":2}"), R"({"logvell":{"proc_seq":2},"b":2})" "\n");
  Fixture withID({.SkipClientTime = true, .IncludeProcID = true});
  std::string r = withID.Record("x");
  EXPECT_EQ(r.rfind(R"({"logvell":{"proc_id":)", 0), 0u) << r;
}

// Trailing zeros of the fraction are dropped: 120000000 ns becomes .12, and a zero fraction leaves
// out the point too. The last row is a leap day in a century year.
TEST(Record, RFC3339Nano) {
  struct Row {
    Time t;
    const char* want;
  } rows[] = {
      {Time::Unix(1700000000, 0), "2023-11-14T22:13:20Z"},
      {Time::Unix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {Time::Unix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::Unix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::Unix(951782400, 0), "2000-02-29T00:00:00Z"},
  };
  for (const auto& r : rows) {
    // A fresh string for each row, since the function appends to what is there.
    std::string out;
    detail::AppendRFC3339Nano(out, r.t);
    EXPECT_EQ(out, r.want);
  }
}

TEST(Record, MemoryBufferFull) {
  BufferPtr b = NewMemoryBuffer(2);
  EXPECT_TRUE(b->Write("r1\n").ok());
  EXPECT_TRUE(b->Write("r2\n").ok());
  // Both slots are taken, so these two writes are refused, and each one adds to the count in the
  // later notice.
  for (int i = 0; i < 2; i++) {
    auto w = b->Write("lost\n");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.err().Message(), "logvell: buffer full");
  }
  std::string out;
  ASSERT_TRUE(*b->TryReadLine(out));
  // The read above freed one slot, so this record is accepted. The drop notice must come between
  // r2 and r3, where the lost records would have stood.
  EXPECT_TRUE(b->Write("r3\n").ok());
  ASSERT_TRUE(*b->TryReadLine(out));
  ASSERT_TRUE(*b->TryReadLine(out));
  ASSERT_TRUE(*b->TryReadLine(out));
  // The reads append to the same string, so one comparison checks the content and the order. The
  // notice has no line feed of its own.
  EXPECT_EQ(out, "r1\nr2\n----------- 2 logs dropped ----------r3\n");
  EXPECT_FALSE(*b->TryReadLine(out));
}

// A buffer that refuses every record.
class FullBuffer final : public Buffer {
 public:
  Result<bool> TryReadLine(std::string&) override { return false; }
  Result<size_t> Write(std::string_view) override { return NewError("logvell: buffer full"); }
};

// The buffer's error must reach the caller of the logger's Write with its text unchanged.
TEST(Record, WriteReportsBufferError) {
  FakeClock clock;
  auto lg = NewLogger({.Clock = &clock, .Stderr = DiscardWriter(), .Buffer = std::make_shared<FullBuffer>(),
                       .FlushDelayFn = [] { return Duration(1h); }});
  auto w = lg->Write("two");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.err().Message(), "logvell: buffer full");
  lg.reset();
}

TEST(Record, RecordTooLongForTheBufferBecomesShortErrorRecord) {
  char dir[] = "/tmp/logvellfXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The 500-byte text cannot fit in a line of 100 bytes. The replacement record leaves out
  // bad_data and takes 62 bytes with its line feed, so it fits.
  auto f = filch::Filch::New(std::string(dir) + "/x", {.MaxLineSize = 100});
  ASSERT_TRUE(f.ok());
  // Shared between the logger's buffer and the test, which reads back from the same object what
  // the logger wrote.
  std::shared_ptr<filch::Filch> fp(std::move(*f));
  FakeClock clock;
  // Writes reach the file buffer; the upload task reads nothing, so the test reads the line.
  class WriteOnly final : public Buffer {
   public:
    explicit WriteOnly(BufferPtr b) : b_(std::move(b)) {}
    Result<bool> TryReadLine(std::string&) override { return false; }
    Result<size_t> Write(std::string_view r) override { return b_->Write(r); }

   private:
    BufferPtr b_;
  };
  auto lg = NewLogger({.SkipClientTime = true, .Clock = &clock, .Stderr = DiscardWriter(),
                       .Buffer = std::make_shared<WriteOnly>(FilchBuffer(fp)),
                       .FlushDelayFn = [] { return Duration(1h); }});
  (void)lg->Write(std::string(500, 'z'));
  std::string line;
  ASSERT_TRUE(*fp->TryReadLine(line));
  EXPECT_EQ(line, R"({"logvell":{"error":{"detail":"entry too large: 500 bytes"}}})" "\n");
  // The logger goes before the directory holding its buffer files is removed.
  lg.reset();
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(Record, EchoUpToStderrLevel) {
  FakeClock clock;
  auto echo = std::make_shared<testing::EchoWriter>();
  auto lg = NewLogger({.Clock = &clock, .Stderr = echo, .StderrLevel = 1, .Buffer = std::make_shared<RecordingBuffer>(),
                       .FlushDelayFn = [] { return Duration(1h); }});
  (void)lg->Write("zero");
  (void)lg->Write("[v1] one\n");
  (void)lg->Write("[v2] two");
  // Text without a prefix counts as level 0, and level 2 is above the limit of 1. The echo drops
  // the prefix and ends each line with exactly one line feed, whether or not the input had one.
  EXPECT_EQ(echo->Text(), "zero\none\n");
  lg.reset();
}

TEST(Record, TapsEachRegistrationDistinct) {
  Fixture fx({.SkipClientTime = true});
  // Room for the two copies that one write produces while both registrations are active.
  Chan<std::string> q(4);
  auto un1 = RegisterLogTap(q);
  auto un2 = RegisterLogTap(q);
  (void)fx.lg->Write("t");
  EXPECT_EQ(q.TryRecv(), std::optional<std::string>(R"({"text":"t"})" "\n"));
  EXPECT_EQ(q.TryRecv(), std::optional<std::string>(R"({"text":"t"})" "\n"));
  // Removes only the first registration, although both name the same queue; the next write then
  // delivers one copy instead of two.
  un1();
  (void)fx.lg->Write("u");
  EXPECT_TRUE(q.TryRecv().has_value());
  EXPECT_FALSE(q.TryRecv().has_value());
  // Registration names no logger, so removing the last tap also keeps this queue out of later
  // tests.
  un2();
  (void)fx.lg->Write("v");
  EXPECT_FALSE(q.TryRecv().has_value());
}

}  // namespace
}  // namespace hollin::logvell
