/*
 * Drives the socket-statistics logger through its public calls: enabling and disabling it, reading
 * its ID, and following a queued event until it appears as a line in the log buffer. The loggers
 * run on a FakeClock, so a period passes when a test advances the clock. The write test puts its
 * own buffer under the logvell logger and reads the stored lines back from there.
 */
#include "log/sockstatlog/sockstatlog.h"

#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/json/json.h"
#include "base/sync.h"
#include "logpolicy/logpolicy.h"

namespace hollin::sockstatlog {
namespace {

using namespace std::chrono_literals;

TEST(SockStatLog, EnableTwiceStartsOnceAndTheQueueIsKept) {
  FakeClock clock;
  Logger l(Logf(), nullptr, nullptr, nullptr, &clock);
  l.SetLoggingEnabled(false);
  EXPECT_EQ(l.Starts(), 0);
  l.SetLoggingEnabled(true);
  // Enabling while already enabled must change nothing: the count stays at 1 and reaches 2 only
  // after a disable in between.
  l.SetLoggingEnabled(true);
  EXPECT_EQ(l.Starts(), 1);
  Chan<Event> q = l.EventQueue();
  ASSERT_FALSE(q.IsNil());
  ASSERT_TRUE(q.TrySend(Event{.Time = 1}));
  l.SetLoggingEnabled(false);
  l.SetLoggingEnabled(true);
  EXPECT_EQ(l.Starts(), 2);
  // The same queue, still holding what was queued before the disabling.
  EXPECT_TRUE(l.EventQueue() == q);
  auto ev = q.TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Time, 1);
  l.Shutdown(Background());
}

TEST(SockStatLog, LogIDIsTheConfigsPublicID) {
  FakeClock clock;
  Logger none(Logf(), nullptr, nullptr, nullptr, &clock);
  EXPECT_EQ(none.LogID(), "");
  logpolicy::Config cfg = logpolicy::NewConfig("sockstats.example");
  auto lg = logvell::NewLogger({.Collection = cfg.Collection, .PrivateID = cfg.PrivateID, .Clock = &clock,
                                .Stderr = logvell::DiscardWriter()});
  Logger l(Logf(), std::move(lg), nullptr, nullptr, &clock);
  EXPECT_EQ(l.LogID(), cfg.PublicID.String());
  l.Shutdown(Background());
}

TEST(SockStatLog, EventJSON) {
  Event e{.Time = 5, .Duration = 100, .IsCellularInterface = 0, .Stats = {{"3", {10, 20}}}};
  // A zero IsCellularInterface is left out of the JSON, while 1 appears as "c":1; the stats pair
  // becomes a two-element array.
  EXPECT_EQ(*json::Marshal(e), R"({"t":5,"d":100,"s":{"3":[10,20]}})");
  e.IsCellularInterface = 1;
  EXPECT_EQ(*json::Marshal(e), R"({"t":5,"d":100,"c":1,"s":{"3":[10,20]}})");
}

// Keeps what the logger stores; only the logger's upload task may read a buffer, so this one
// gives it nothing.
class RecordingBuffer final : public logvell::Buffer {
 public:
  Result<bool> TryReadLine(std::string&) override { return false; }
  Result<size_t> Write(std::string_view record) override {
    // The logger may write while the test thread calls Records(), so both take the lock.
    MutexLock l(mu_);
    records_.emplace_back(record);
    return record.size();
  }
  std::vector<std::string> Records() {
    MutexLock l(mu_);
    return records_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> records_;
};

TEST(SockStatLog, QueuedEventsAreWrittenEachPeriod) {
  FakeClock clock;
  auto buf = std::make_shared<RecordingBuffer>();
  auto lg = logvell::NewLogger({.SkipClientTime = true, .Clock = &clock, .Stderr = logvell::DiscardWriter(),
                                .Buffer = buf, .FlushDelayFn = [] { return Duration(100000h); }});
  Logger l(Logf(), std::move(lg), nullptr, nullptr, &clock);
  size_t before = clock.PendingTimers();
  l.SetLoggingEnabled(true);
  ASSERT_TRUE(l.EventQueue().TrySend(Event{.Time = 7, .Duration = 10}));
  // Each tick of the 10 s period drains the queue: step the clock once the log task's ticker exists.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > before; }));
  // The clock is advanced on every poll, since a single step could come before the task waits on
  // its ticker.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(10s);
    return !buf->Records().empty();
  }));
  // Stats was never set, which gives null here and not an empty object.
  EXPECT_EQ(buf->Records().front(), R"({"t":7,"d":10,"s":null})" "\n");
  l.Shutdown(Background());
}

}  // namespace
}  // namespace hollin::sockstatlog
