#include "log/sockstatlog/sockstatlog.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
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
  EXPECT_EQ(*json::Marshal(e), R"({"t":5,"d":100,"s":{"3":[10,20]}})");
  e.IsCellularInterface = 1;
  EXPECT_EQ(*json::Marshal(e), R"({"t":5,"d":100,"c":1,"s":{"3":[10,20]}})");
}

TEST(SockStatLog, QueuedEventsAreWrittenEachPeriod) {
  FakeClock clock;
  auto buf = logvell::NewMemoryBuffer(16);
  auto lg = logvell::NewLogger({.SkipClientTime = true, .Clock = &clock, .Stderr = logvell::DiscardWriter(),
                                .Buffer = buf, .FlushDelayFn = [] { return Duration(100000h); }});
  Logger l(Logf(), std::move(lg), nullptr, nullptr, &clock);
  l.SetLoggingEnabled(true);
  ASSERT_TRUE(l.EventQueue().TrySend(Event{.Time = 7, .Duration = 10}));
  // Each tick of the 10 s period drains the queue; wait until the log task's ticker exists.
  std::string line;
  for (int i = 0; i < 100000 && line.empty(); i++) {
    clock.Advance(10s);
    (void)buf->TryReadLine(line);
    std::this_thread::yield();
  }
  EXPECT_EQ(line, R"({"t":7,"d":10,"s":null})" "\n");
  l.Shutdown(Background());
}

}  // namespace
}  // namespace hollin::sockstatlog
