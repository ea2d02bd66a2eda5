/*
 * Drives the log wrappers with a FakeClock and compares the lines that reach a Sink. Time moves
 * only when a test advances it, so token refills and repeat intervals are exact. The rate-limit
 * and on-change tests run in one thread, while the slow-logger tests need a second one, because
 * the call under test blocks until the clock moves or its context ends. The structured tests look
 * at the format and the arguments as well as the finished line.
 */
#include "types/logger/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/record.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::logger {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Collects formatted lines; safe to use from several threads.
class Sink {
 public:
  // The returned Logf points back to this Sink, which must therefore outlive every wrapper built
  // on it.
  Logf logf() {
    return LineLogf([this](std::string_view l) {
      MutexLock g(mu_);
      lines_.emplace_back(l);
    });
  }
  // Takes the lines out as well as returning them, so each check sees only what was logged since
  // the previous one.
  std::vector<std::string> Take() {
    MutexLock g(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_;
};

class RateLimitTest : public ::testing::Test {
 protected:
  // A token returns each minute, and burst is both the size of a new bucket and its upper limit.
  Logf Limited(int64_t burst, int cache) {
    return RateLimitedFnWithClock(sink_.logf(), minutes(1), burst, cache,
                                  [this] { return clock_.Now(); });
  }
  FakeClock clock_;
  Sink sink_;
};

using Lines = std::vector<std::string>;

TEST_F(RateLimitTest, FloodIsCutToBurst) {
  Logf l = Limited(2, 10);
  l("tick %d", 1);
  l("tick %d", 2);
  l("tick %d", 3);
  // The notice comes with "tick 2", which takes the last token; "tick 3" is then dropped silently.
  EXPECT_EQ(sink_.Take(), (Lines{"tick 1", "tick 2", "[RATELIMIT] format(\"tick %d\")"}));

  // One token back is not enough to resume.
  clock_.Advance(minutes(1));
  l("tick %d", 4);
  EXPECT_EQ(sink_.Take(), Lines{});

  clock_.Advance(minutes(1));
  l("tick %d", 5);
  // Two minutes bring back two tokens, enough to resume. The count covers "tick 3" and "tick 4".
  // "tick 5" leaves one token, so no new notice follows.
  EXPECT_EQ(sink_.Take(), (Lines{"[RATELIMIT] format(\"tick %d\") (2 dropped)", "tick 5"}));
  // Other formats have their own buckets.
  l("tock");
  EXPECT_EQ(sink_.Take(), Lines{"tock"});
}

TEST_F(RateLimitTest, DroppedCountAfterTwoTicks) {
  Logf l = Limited(2, 10);
  l("x");
  l("x");
  l("x");
  sink_.Take();
  clock_.Advance(minutes(2));
  l("x");
  EXPECT_EQ(sink_.Take(), (Lines{"[RATELIMIT] format(\"x\") (1 dropped)", "x"}));
}

TEST_F(RateLimitTest, NoDroppedCountWhenNothingWasDropped) {
  Logf l = Limited(2, 10);
  l("y");
  l("y");
  EXPECT_EQ(sink_.Take(), (Lines{"y", "y", "[RATELIMIT] format(\"y\")"}));
  clock_.Advance(minutes(5));
  l("y");
  // The bucket ran empty but no line was lost, so logging resumes without a notice.
  EXPECT_EQ(sink_.Take(), Lines{"y"});
}

TEST_F(RateLimitTest, BurstOfOneRecovers) {
  // A bucket that never holds two tokens must not silence its format for good.
  Logf l = Limited(1, 10);
  l("z");
  l("z");
  l("z");
  EXPECT_EQ(sink_.Take(), (Lines{"z", "[RATELIMIT] format(\"z\")"}));
  clock_.Advance(minutes(10));
  l("z");
  // With a burst of one, the line that resumes also empties the bucket, so a second notice follows
  // at once.
  EXPECT_EQ(sink_.Take(),
            (Lines{"[RATELIMIT] format(\"z\") (2 dropped)", "z", "[RATELIMIT] format(\"z\")"}));
}

TEST_F(RateLimitTest, ExemptFormats) {
  Logf l = Limited(1, 10);
  for (int i = 0; i < 50; i++) {
    l("diag: round %d", i);
    l("magicsock: disco: ping %d", i);
    l("[v1] SetPrefs: %v", i);
  }
  // 50 rounds of three formats. A limited format would give just two lines here, its first one and
  // the notice.
  EXPECT_EQ(sink_.Take().size(), 150u);
}

TEST_F(RateLimitTest, LeastRecentlyUsedFormatIsForgotten) {
  struct Case {
    int cache;
    bool f0Logged;  // the eleventh format evicted f0, so it starts afresh
  };
  // f0 to f10 are eleven formats. A cache of 10 has to forget f0, whose bucket is then full again;
  // a cache of 11 still knows that it is empty.
  for (const Case& c : std::vector<Case>{{10, true}, {11, false}}) {
    SCOPED_TRACE(c.cache);
    Logf l = Limited(1, c.cache);
    l("f0");
    l("f0");
    for (int i = 1; i <= 10; i++) l(Sprintf("f%d", i));
    sink_.Take();
    l("f0");
    EXPECT_EQ(sink_.Take(), c.f0Logged ? (Lines{"f0", "[RATELIMIT] format(\"f0\")"}) : Lines{});
  }
}

TEST_F(RateLimitTest, RecencyIsRefreshedByUse) {
  Logf l = Limited(1, 2);
  l("a");  // a's bucket is empty from here on
  l("b");
  l("a");  // dropped, but moves a to the front
  l("c");  // evicts b, not a
  sink_.Take();
  l("a");
  EXPECT_EQ(sink_.Take(), Lines{}) << "a must still be limited";
}

TEST_F(RateLimitTest, DebugKnobTurnsLimitingOff) {
  envknob::Setenv("CV_DEBUG_LOG_RATE", "all");
  Logf l = Limited(1, 10);
  envknob::Setenv("CV_DEBUG_LOG_RATE", "");
  for (int i = 0; i < 5; i++) l("same");
  // The knob is cleared before the first line, yet nothing is limited, so the setting was read
  // when the Logf was wrapped.
  EXPECT_EQ(sink_.Take(), Lines(5, "same")) << "the knob counts at wrap time";

  Logf limited = Limited(1, 10);
  envknob::Setenv("CV_DEBUG_LOG_RATE", "all");
  for (int i = 0; i < 5; i++) limited("same");
  envknob::Setenv("CV_DEBUG_LOG_RATE", "");
  EXPECT_EQ(sink_.Take().size(), 2u);
}

TEST(LogOnChangeTest, DropsUnchangedRepeats) {
  FakeClock clock;
  Sink sink;
  Logf l = LogOnChange(sink.logf(), minutes(5), [&] { return clock.Now(); });
  l("");  // equal to the initial last line, within the interval
  l("state %s", "a");
  l("state %s", "a");
  l("state %s", "b");
  l("state %s", "a");
  EXPECT_EQ(sink.Take(), (Lines{"state a", "state b", "state a"}));
  clock.Advance(minutes(4));
  // Dropped at minute 4, and the drop does not restart the interval: the same line passes one
  // minute later.
  l("state %s", "a");
  EXPECT_EQ(sink.Take(), Lines{});
  clock.Advance(minutes(1));
  l("state %s", "a");
  l("state %s", "a");
  EXPECT_EQ(sink.Take(), Lines{"state a"}) << "the interval counts from the last logged line";
}

class SlowLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No flags means no time stamp, so error lines can be compared exactly.
    stdlog::SetFlags(0);
    stdlog::SetOutput([this](std::string_view line) {
      MutexLock g(mu_);
      errs_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The output function refers to this fixture and must be removed before the fixture is
    // destroyed.
    stdlog::SetOutput(nullptr);
    stdlog::SetFlags(stdlog::StdFlags);
  }
  // Waits (without a deadline: the test harness has one) until a caller is waiting on a timer.
  void AwaitTimer() {
    while (!clock_.NextTimer()) std::this_thread::yield();
  }

  FakeClock clock_;
  Sink sink_;
  Mutex mu_;
  std::vector<std::string> errs_;
};

TEST_F(SlowLoggerTest, WaitsForAToken) {
  Logf l = SlowLoggerWithClock(Background(), sink_.logf(), seconds(1), 1, clock_);
  l("one");
  std::thread t([&] { l("two %d", 2); });
  // The clock may move only once the call waits on its timer. If it moved earlier, the timer would
  // start after the jump and join would hang.
  AwaitTimer();
  EXPECT_EQ(sink_.Take(), Lines{"one"});
  clock_.Advance(seconds(2));
  t.join();
  EXPECT_EQ(sink_.Take(), Lines{"two 2"});
}

TEST_F(SlowLoggerTest, ContextEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Background());
  Logf l = SlowLoggerWithClock(ctx, sink_.logf(), seconds(1), 1, clock_);
  l("one");
  std::thread t([&] { l("two"); });
  AwaitTimer();
  cancel();
  t.join();
  l("three");  // the context is over: dropped at once
  EXPECT_EQ(sink_.Take(), Lines{"one"});
  EXPECT_FALSE(clock_.NextTimer()) << "the timer of the abandoned wait is stopped";
}

TEST_F(SlowLoggerTest, EmptyBucketAfterTheWait) {
  // A burst of 0 never yields a token, so the line is lost even after the wait and a report goes
  // to stdlog instead.
  Logf l = SlowLoggerWithClock(Background(), sink_.logf(), seconds(1), 0, clock_);
  std::thread t([&] { l("never"); });
  AwaitTimer();
  clock_.Advance(seconds(2));
  t.join();
  EXPECT_EQ(sink_.Take(), Lines{});
  MutexLock g(mu_);
  EXPECT_EQ(errs_, Lines{"[unexpected] error rate-limiting in SlowLoggerWithClock\n"});
}

struct Rec {
  std::string Name;
  int Count = 0;
  HOLLIN_RECORD(Rec, "logger.Rec", HOLLIN_FIELD(Name), HOLLIN_FIELD(Count))
};

struct Bad {
  // NaN has no JSON form, which makes every Bad fail to encode.
  double X = NAN;
  HOLLIN_RECORD(Bad, "logger.Bad", HOLLIN_FIELD(X))
};

// Records the format and formatted line of each call.
struct Capture {
  std::vector<std::pair<std::string, std::string>> calls;
  Logf logf() {
    return Logf([this](std::string_view format, std::span<const FmtArg> args) {
      calls.emplace_back(std::string(format), VSprintf(format, args));
    });
  }
};

TEST(StructuredTest, Records) {
  struct Case {
    int level;
    std::string digit;
  };
  // The level is written as one digit. The expected values fit the level modulo 10, brought into 0
  // to 9: 12 gives 2 and -3 gives 7.
  for (const Case& c : std::vector<Case>{{0, "0"}, {1, "1"}, {12, "2"}, {-3, "7"}}) {
    Capture cap;
    JSON(cap.logf(), c.level, "peer<&>", Rec{"a\"b", 3});
    ASSERT_EQ(cap.calls.size(), 1u);
    // The literal contains a NUL, so its length is passed explicitly: 8 characters of marker and 4
    // of "%d%s". Without it the string would end after "[v".
    EXPECT_EQ(cap.calls[0].first, std::string("[v\0JSON]%d%s", 12));
    EXPECT_EQ(cap.calls[0].second,
              std::string("[v\0JSON]", 8) + c.digit +
                  "{\"peer\\u003c\\u0026\\u003e\":{\"Name\":\"a\\\"b\",\"Count\":3}}");
  }

  Capture cap;
  JSON(cap.logf(), 1, "bad", Bad{});
  ASSERT_EQ(cap.calls.size(), 1u);
  EXPECT_EQ(cap.calls[0].second,
            "[unexpected]: failed to encode structured JSON log record of type \"bad\" / "
            "logger.Bad: json: unsupported value: NaN");
  // Maps, lists: any encodable value.
  JSON(cap.logf(), 2, "m", std::map<std::string, int>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(cap.calls.back().second, std::string("[v\0JSON]", 8) + "2{\"m\":{\"a\":1,\"b\":2}}");
}

TEST(StructuredTest, AsJSONAndArgWriter) {
  Sink sink;
  Logf l = sink.logf();
  // An encoding failure becomes part of the text in place of the value, and the rest of the line
  // is still logged.
  l("rec=%v bad=%v", AsJSON(Rec{"n", 1}), AsJSON(Bad{}));
  EXPECT_EQ(sink.Take(),
            Lines{"rec={\"Name\":\"n\",\"Count\":1} bad=%!JSON-ERROR:json: unsupported value: NaN"});

  int runs = 0;
  ArgWriter w([&](std::string& out) {
    runs++;
    out += "<written>";
  });
  Discard()("dropped %v", w);
  EXPECT_EQ(runs, 0) << "an argument writer runs only when the line is formatted";
  l("[%v]", w);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sink.Take(), Lines{"[<written>]"});
}

}  // namespace
}  // namespace hollin::logger
