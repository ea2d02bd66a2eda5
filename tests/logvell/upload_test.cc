/*
 * Drives the logger's upload task against a fake transport and checks the requests it sends, the
 * text it echoes and how it retries and shuts down. A test puts lines into the buffer, either
 * through the logger or directly, wakes the uploader and then polls until the expected requests
 * have been seen. Flush delays and retry sleeps run on a fake clock, so they end only when the
 * test advances it or a shutdown cuts them short. Work on other threads is awaited in real time.
 */
#include <gtest/gtest.h>

#include "base/zstd/zstd.h"
#include "logvell/logvell.h"
#include "net/netmon/netmon.h"
#include "support.h"
#include "util/eventbus/eventbus.h"

namespace hollin::logvell {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Eventually;
using testing::FakeTransport;
using testing::RecordingBuffer;
using testing::SeenRequest;

// The 64 equal digits make the ID easy to find: the upload URL must contain them and the echoed
// errors must not.
logid::PrivateID TestID() {
  auto id = logid::ParsePrivateID(std::string(64, 'a'));
  return *id;
}

// Holds a logger wired to the fakes. The logger is declared last and so destroyed first, before
// the clock it points to.
struct Rig {
  FakeClock clock;
  std::shared_ptr<RecordingBuffer> buf = std::make_shared<RecordingBuffer>();
  std::shared_ptr<testing::EchoWriter> echo = std::make_shared<testing::EchoWriter>();
  std::shared_ptr<FakeTransport> tr;
  std::unique_ptr<Logger> lg;

  explicit Rig(std::function<Answer(const SeenRequest&)> fn, LoggerConfig cfg = {}) {
    tr = std::make_shared<FakeTransport>(std::move(fn));
    // Set before the logger exists, so the upload task can take records from its first look on.
    buf->SetReadable(true);
    auto c = std::make_shared<http::Client>();
    c->Transport = tr;
    cfg.Collection = "coll.example";
    cfg.PrivateID = TestID();
    cfg.BaseURL = "http://127.0.0.1:9";
    cfg.HTTPC = c;
    cfg.Clock = &clock;
    cfg.Stderr = echo;
    cfg.Buffer = buf;
    cfg.SkipClientTime = true;
    // With no delay, a write wakes the uploader without the clock being advanced. A test that
    // studies the delay passes its own function, which is kept.
    if (!cfg.FlushDelayFn) cfg.FlushDelayFn = [] { return Duration::zero(); };
    lg = NewLogger(std::move(cfg));
    // The upload task looks at the buffer once as it starts; until it has, a record written now
    // could be taken alone by that first look instead of waiting for its wake.
    EXPECT_TRUE(Eventually([&] { return buf->Reads() >= 1; }));
  }
  // The sleep of the nth failed attempt. While a request runs its 45 s limit is armed instead.
  Duration WaitForRetryTimer(size_t n = 1) {
    // Kept outside the condition so that the value that satisfied it can be used afterwards. The
    // request count ties the timer to the nth attempt, so a timer from an earlier round is not
    // taken for it.
    std::optional<Time> t;
    EXPECT_TRUE(Eventually([&] {
      t = clock.NextTimer();
      return t.has_value() && t->Sub(clock.Now()) != Duration(45s) && tr->Seen().size() == n;
    }));
    // Gives zero if no timer was found, so the caller can go on after the failed expectation.
    return t ? t->Sub(clock.Now()) : Duration::zero();
  }
};

TEST(Upload, BatchOfThreeRecords) {
  Rig rig([](const SeenRequest&) { return Answer{}; });
  (void)rig.buf->Write("{\"a\":1}\n");
  (void)rig.buf->Write("{\"b\":2}\n");
  (void)rig.buf->Write("{\"c\":3}\n");
  rig.buf->SetReadable(true);
  // The records went straight into the buffer, past the logger, so nothing has woken the uploader
  // yet. All three are there before this wake and travel in one request.
  rig.lg->StartFlush();
  ASSERT_TRUE(Eventually([&] { return rig.tr->Seen().size() == 1; }));
  auto s = rig.tr->Seen()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.url, "http://127.0.0.1:9/c/coll.example/" + std::string(64, 'a'));
  // The batch is a JSON array. Each record keeps its line feed, and the commas go in front of the
  // second and third records.
  EXPECT_EQ(s.body, "[{\"a\":1}\n,{\"b\":2}\n,{\"c\":3}\n]");
  EXPECT_FALSE(s.header.Has("Content-Encoding"));
  EXPECT_EQ(s.header.Get("User-Agent"), "");
  rig.lg->Close();
}

TEST(Upload, RawLineAndReadError) {
  Rig rig([](const SeenRequest&) { return Answer{}; },
          {.MetricsDelta = [] { return std::string("I0206"); }});
  // A line that is not a JSON object, as captured standard error would leave it, is wrapped as
  // text and also echoed.
  rig.buf->Script(std::string("captured stderr\n"));
  rig.buf->Script(NewError("filch: line too long"));
  rig.buf->Script(std::string("more\n"));
  rig.buf->SetReadable(true);
  rig.lg->StartFlush();
  // The line after a failed read waits for the next wake (seen under ThreadSanitizer's timing),
  // so the wait keeps waking the uploader; what this test checks is the two batches' content.
  ASSERT_TRUE(Eventually([&] {
    rig.lg->StartFlush();
    return rig.tr->Seen().size() == 2;
  }));
  auto seen = rig.tr->Seen();
  // The read error becomes a record itself and ends the batch, so "more" goes into the next
  // request. The error record carries a client time even though the configuration skips it
  // elsewhere.
  EXPECT_EQ(seen[0].body,
            "[{\"metrics\":\"I0206\",\"text\":\"captured stderr\\n\"}\n,"
            "{\"logvell\":{\"client_time\":\"2023-11-14T22:13:20Z\",\"error\":{\"detail\":\"reading ringbuffer: filch: "
            "line too long\"}}}]");
  EXPECT_EQ(seen[1].body, "[{\"metrics\":\"I0206\",\"text\":\"more\\n\"}\n]");
  // The explanatory banner appears once, before the first raw line; the second raw line gets only
  // the prefix.
  EXPECT_EQ(rig.echo->Text(),
            "RAW-STDERR: ***\n"
            "RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logvell and probably come from a previous "
            "run of the program\n"
            "RAW-STDERR: ***\n"
            "RAW-STDERR:\n"
            "RAW-STDERR: captured stderr\n"
            "RAW-STDERR: more\n");
  rig.lg->Close();
}

TEST(Upload, Compression) {
  Rig rig([](const SeenRequest&) { return Answer{}; }, {.CompressLogs = true});
  // Small: never compressed.
  (void)rig.lg->Write("{\"small\":1}");
  // Waiting after each write keeps the three texts in separate batches, so seen[0] to seen[2]
  // match them in order.
  ASSERT_TRUE(Eventually([&] { return rig.tr->Seen().size() == 1; }));
  // Random text does not compress by more than 64 bytes.
  std::string noise;
  // A fixed start value gives the same text on each run. It must not be zero, because the shifts
  // and XORs below would then yield zero for ever.
  uint64_t x = 88172645463325252ULL;
  // Printable bytes at random (no quote or backslash): a batch just over 256 bytes saves less
  // than 64 by compression.
  while (noise.size() < 262) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // 94 characters from '!' (33) to '~' (126). Quote and backslash are left out below because
    // JSON would escape them and lengthen the body.
    char c = static_cast<char>('!' + x % 94);
    if (c != '"' && c != '\\') noise.push_back(c);
  }
  (void)rig.lg->Write(noise);
  ASSERT_TRUE(Eventually([&] { return rig.tr->Seen().size() == 2; }));
  // Repetitive text does.
  std::string rep;
  // 100 times 21 bytes is 2100, and the 14 bytes of framing make a body of 2114, which repeats
  // enough to be worth compressing.
  for (int i = 0; i < 100; i++) rep += "the same words again ";
  (void)rig.lg->Write(rep);
  ASSERT_TRUE(Eventually([&] { return rig.tr->Seen().size() == 3; }));
  auto seen = rig.tr->Seen();
  EXPECT_FALSE(seen[0].header.Has("Content-Encoding"));
  EXPECT_FALSE(seen[1].header.Has("Content-Encoding"));
  EXPECT_FALSE(seen[1].header.Has("Orig-Content-Length"));
  EXPECT_GT(seen[1].body.size(), 256u);
  ASSERT_EQ(seen[2].header.Get("Content-Encoding"), "zstd");
  zstd::Decoder dec;
  auto plain = dec.DecodeAll(seen[2].body);
  ASSERT_TRUE(plain.ok());
  // The header gives the size before compression, so it must equal the length of the decoded body.
  EXPECT_EQ(seen[2].header.Get("Orig-Content-Length"), std::to_string(plain->size()));
  EXPECT_EQ(*plain, "[{\"text\":\"" + rep + "\"}\n]");
  rig.lg->Close();
}

// A Retry-After of 120 s is followed as given and 900 s is capped at 300 s. An absent or
// unreadable value gives a delay from 30 s up to just under 60 s.
TEST(Upload, RetryDelays) {
  struct Row {
    const char* retryAfter;
    Duration lo, hi;
  } rows[] = {{"120", 120s, 120s}, {"900", 300s, 300s}, {"", 30s, 60s - 1ns}, {"soon", 30s, 60s - 1ns}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.retryAfter);
    // Atomic because the upload task's thread calls the function. Declared before the rig, so it
    // outlives the logger that uses it.
    std::atomic<int> calls{0};
    Rig rig([&](const SeenRequest&) {
      return calls++ == 0 ? Answer{503, r.retryAfter, " busy \n"} : Answer{};
    });
    (void)rig.lg->Write("x");
    Duration d = rig.WaitForRetryTimer();
    EXPECT_GE(d, r.lo);
    EXPECT_LE(d, r.hi);
    // Advancing by exactly the measured delay makes the timer due and releases the second attempt,
    // which succeeds.
    rig.clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return rig.tr->Seen().size() == 2; }));
    // The body [{"text":"x"} with its line feed and closing bracket is 15 bytes. The server's "
    // busy \n" is echoed without the white space around it.
    EXPECT_NE(rig.echo->Text().find("logvell: upload: log upload of 15 bytes not-compressed failed 503: busy\n"),
              std::string::npos)
        << rig.echo->Text();
    rig.lg->Close();
  }
}

TEST(Upload, RepeatedErrorEchoedOnceAndSuccessCounted) {
  std::atomic<int> calls{0};
  // The first three requests fail with the same answer and the fourth succeeds, so the failure
  // text must appear once and the count must say 3.
  Rig rig([&](const SeenRequest&) { return calls++ < 3 ? Answer{500, "10", "oops"} : Answer{}; });
  (void)rig.lg->Write("x");
  for (size_t i = 1; i <= 3; i++) {
    // Passing i makes each round wait for its own request before the clock moves on.
    ASSERT_EQ(rig.WaitForRetryTimer(i), Duration(10s));
    rig.clock.Advance(10s);
  }
  // Waits for the echoed text rather than the fourth request, because the success line is written
  // only after the answer has come back.
  ASSERT_TRUE(Eventually([&] { return rig.echo->Text().find("succeeded") != std::string::npos; }));
  EXPECT_EQ(rig.tr->Seen().size(), 4u);
  EXPECT_EQ(rig.echo->Text(),
            "x\n"
            "logvell: upload: log upload of 15 bytes not-compressed failed 500: oops\n"
            "logvell: upload succeeded after 3 failures and 10s\n");
  rig.lg->Close();
}

TEST(Upload, TransportErrorLeavesOutTheURL) {
  std::atomic<int> calls{0};
  Rig rig([&](const SeenRequest&) { return Answer{}; });
  rig.lg->Close();
  // A logger whose client cannot connect at all.
  FakeClock clock;
  auto echo = std::make_shared<testing::EchoWriter>();
  auto c = std::make_shared<http::Client>();
  auto tr = std::make_shared<http::Transport>();
  // Fails in place of opening a connection, so the real transport produces its own error without
  // touching the network.
  tr->DialContext = [](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
    return NewError("dial refused");
  };
  c->Transport = tr;
  auto lg = NewLogger({.Collection = "c", .PrivateID = TestID(), .BaseURL = "http://127.0.0.1:9", .HTTPC = c,
                       .SkipClientTime = true, .Clock = &clock, .Stderr = echo,
                       .Buffer = NewMemoryBuffer(16), .FlushDelayFn = [] { return Duration::zero(); }});
  (void)lg->Write("x");
  ASSERT_TRUE(Eventually([&] { return clock.NextTimer().has_value(); }));
  // An ended context lets Shutdown return without waiting out the retry, whose timer nobody
  // advances.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(lg->Shutdown(ctx));
  std::string text = echo->Text();
  EXPECT_NE(text.find("log upload of 15 bytes not-compressed failed: "), std::string::npos) << text;
  // The private ID is part of the URL path, so finding its digits in the echo would mean that the
  // URL had leaked into the error text.
  EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos) << text;
  (void)calls;
}

TEST(Upload, ShutdownWithEndedContextDropsTheBatch) {
  Rig rig([](const SeenRequest&) { return Answer{503, "100", ""}; });
  (void)rig.lg->Write("x");
  // Shutdown must find the batch asleep between attempts. The clock then stands still, so only the
  // ended context can release it, and the count below shows that no second attempt was made.
  rig.WaitForRetryTimer();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(rig.lg->Shutdown(ctx));
  // A second call returns at once, even with a context that never ends.
  EXPECT_FALSE(rig.lg->Shutdown(Background()));
  EXPECT_EQ(rig.tr->Seen().size(), 1u);
}

TEST(Upload, ShutdownFinishesTheBatchAndWritesTheClosingRecord) {
  Rig rig([](const SeenRequest&) { return Answer{}; });
  (void)rig.lg->Write("x");
  // The first batch is out of the way before the shutdown starts, so the newest record afterwards
  // is the closing one.
  ASSERT_TRUE(Eventually([&] { return rig.tr->Seen().size() == 1; }));
  EXPECT_FALSE(rig.lg->Shutdown(Background()));
  auto recs = rig.buf->Records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), "{\"text\":\"logger closing down\\n\"}\n");
  // Writing after shutdown still stores.
  (void)rig.lg->Write("late");
  EXPECT_EQ(rig.buf->Records().back(), "{\"text\":\"late\"}\n");
}

TEST(Upload, BurstGivesOneWakeAfterFlushDelay) {
  Rig rig([](const SeenRequest&) { return Answer{}; }, {.FlushDelayFn = [] { return Duration(2s); }});
  rig.buf->SetReadable(true);
  Time start = rig.clock.Now();
  (void)rig.lg->Write("a");
  rig.clock.Advance(500ms);
  (void)rig.lg->Write("b");
  rig.clock.Advance(1s);
  (void)rig.lg->Write("c");
  // The timer armed by the first write was not moved.
  ASSERT_EQ(rig.clock.NextTimer(), std::optional<Time>(start.Add(2s)));
  EXPECT_TRUE(rig.tr->Seen().empty());
  rig.clock.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return rig.tr->Seen().size() == 1; }));
  // One request carries all three records, so the burst caused a single wake.
  EXPECT_EQ(rig.tr->Seen()[0].body, "[{\"text\":\"a\"}\n,{\"text\":\"b\"}\n,{\"text\":\"c\"}\n]");
  rig.lg->Close();
}

TEST(Upload, NetworkChangeMessages) {
  eventbus::Bus bus = eventbus::New();
  Rig rig([](const SeenRequest&) { return Answer{}; }, {.Bus = bus});
  eventbus::Client pc = bus.Client("netmon.Monitor");
  auto pub = eventbus::Publish<netmon::ChangeDelta>(pc);
  auto up = std::make_shared<netmon::State>();
  // An IPv6 address alone counts as being up. The default state has neither, and the delta
  // published last sets no New state at all; both are reported as not up.
  up->HaveV6 = true;
  netmon::ChangeDelta toUp, toDown;
  toUp.New = up;
  toDown.New = std::make_shared<netmon::State>();
  pub.Publish(toUp);
  pub.Publish(toDown);
  pub.Publish(netmon::ChangeDelta{});
  // Compares the whole echo, so the messages must also come in the order of publishing.
  ASSERT_TRUE(Eventually([&] {
    return rig.echo->Text() ==
           "logvell: internet back up\nlogvell: network changed, but is not up\nlogvell: network changed, but is not up\n";
  }));
  // The logger was given the bus, so it is closed before the bus is.
  rig.lg->Close();
  pc.Close();
  bus.Close();
}

TEST(Upload, NoDestinationDropsEachBatch) {
  FakeClock clock;
  auto buf = NewMemoryBuffer(256);
  // Neither a base URL nor an HTTP client is set. The batches must then be dropped without an HTTP
  // call instead of staying in the buffer.
  auto lg = NewLogger({.Collection = "c", .PrivateID = TestID(), .Clock = &clock, .Stderr = DiscardWriter(),
                       .Buffer = buf, .FlushDelayFn = [] { return Duration::zero(); }});
  for (int i = 0; i < 10; i++) (void)lg->Write("x");
  ASSERT_TRUE(Eventually([&] {
    std::string s;
    return lg->HTTPDoCalls() == 0 && buf->TryReadLine(s).ok() && s.empty();
  }));
  lg->Close();
}

TEST(UploadDeathTest, DisableKeepsTapsAndStoresNothing) {
  // Disable names no logger and so acts on the whole process. The death test runs the block in a
  // child, which keeps later tests unaffected, and the exit status carries the result back. The
  // write must still report success and reach the tap while the buffer stays empty.
  EXPECT_EXIT(
      {
        FakeClock clock;
        auto buf = std::make_shared<RecordingBuffer>();
        auto lg = NewLogger({.SkipClientTime = true, .Clock = &clock, .Stderr = DiscardWriter(), .Buffer = buf,
                             .FlushDelayFn = [] { return Duration(1h); }});
        Chan<std::string> q(4);
        auto un = RegisterLogTap(q);
        Disable();
        auto w = lg->Write("after");
        bool ok = w.ok() && buf->Records().empty() && q.TryRecv() == std::optional<std::string>("{\"text\":\"after\"}\n");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hollin::logvell
