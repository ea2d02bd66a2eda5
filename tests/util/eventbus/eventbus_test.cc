/*
 * Exercises the event bus with real tasks: a publisher hands an event to the bus's one router, the
 * router appends it to the queue of each client subscribed to that exact type, and a delivery task
 * per client passes it on to a callback or a channel. Tests subscribe before they publish, because
 * an event nobody wants is dropped. They order the tasks with Signals and with Eventually polling
 * bus.state() or the Debugger, and use a FakeClock where timeouts matter. Callbacks share Seen and
 * Logs with the test through a mutex; locals captured by reference must outlive the deliveries
 * that use them.
 */
#include "util/eventbus/eventbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json/json.h"
#include "base/record.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"

namespace hollin::eventbus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The record name "health.Change" is what the slow-subscriber log lines and the
// double-subscription messages below contain, so renaming it breaks those checks.
struct Change {
  int64_t Seq = 0;
  HOLLIN_RECORD(Change, "health.Change", HOLLIN_FIELD(Seq))
};
// EvA and EvB have the same fields but are separate topics, since routing goes by type. Src tells
// publishers apart and Seq numbers the events of one publisher.
struct EvA {
  int64_t Src = 0;
  int64_t Seq = 0;
  HOLLIN_RECORD(EvA, "test.A", HOLLIN_FIELD(Src), HOLLIN_FIELD(Seq))
};
struct EvB {
  int64_t Src = 0;
  int64_t Seq = 0;
  HOLLIN_RECORD(EvB, "test.B", HOLLIN_FIELD(Src), HOLLIN_FIELD(Seq))
};

// Waits for cond (checked whenever another task may have moved), failing after a generous bound
// instead of hanging.
template <class F>
bool Eventually(F cond) {
  // The deadline runs on the real clock even in tests with a FakeClock, because it bounds how long
  // other threads may take. The condition runs on the calling thread while those threads work, so
  // whatever it reads must do its own locking.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Collects log lines.
class Logs {
 public:
  // The returned function keeps a pointer to this object and may be called from the bus's tasks,
  // so a Logs has to outlive the bus it is given to.
  Logf logf() {
    return LineLogf([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Matching(std::string_view part) {
    MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_) {
      if (s.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_;
};

// A thread-safe list of what a subscriber saw.
template <class T>
class Seen {
 public:
  void Add(T v) {
    MutexLock l(mu_);
    vals_.push_back(std::move(v));
  }
  // Returns a copy taken under the lock, so the caller can compare it while subscribers go on
  // adding.
  std::vector<T> Get() {
    MutexLock l(mu_);
    return vals_;
  }
  size_t Len() {
    MutexLock l(mu_);
    return vals_.size();
  }

 private:
  Mutex mu_;
  std::vector<T> vals_;
};

// 0, 1, ..., n-1.
std::vector<int64_t> Upto(int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(EventTypeTest, IdentityIsExactAndNamesFollowTheRecord) {
  EXPECT_EQ(TypeOf<Change>(), TypeOf<Change>());
  EXPECT_NE(TypeOf<Change>(), TypeOf<std::shared_ptr<Change>>());
  EXPECT_EQ(TypeOf<Change>().Name(), "health.Change");
  EXPECT_EQ(TypeOf<std::shared_ptr<Change>>().Name(), "*health.Change");
}

TEST(QueueTest, BoundedQueue) {
  detail::Queue<int> q(16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_FALSE(q.Full());
    q.Add(i);
  }
  EXPECT_TRUE(q.Full());
  // Frees the front slot while the last entry still sits at the end of the storage, so the next
  // Add finds room by count but not at the tail.
  q.Drop();
  EXPECT_FALSE(q.Full());
  q.Add(16);  // moves the live entries to the front
  EXPECT_TRUE(q.Full());
  EXPECT_EQ(q.Peek(), 1);
  std::vector<int> want;
  for (int i = 1; i <= 16; ++i) want.push_back(i);
  EXPECT_EQ(q.Snapshot(), want);
  while (!q.Empty()) q.Drop();
  EXPECT_EQ(q.Len(), 0u);
}

TEST(QueueDeathTest, AddOnFullQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        detail::Queue<int> q(2);
        q.Add(1);
        q.Add(2);
        q.Add(3);
      },
      "Add on a full queue");
}

// Event 1 has no subscriber and event 2 is published as a shared_ptr, a different topic. Event 3
// goes through the same router after them, so once it has arrived, seeing 3 alone proves the other
// two were not merely late.
TEST(BusTest, RoutesByExactTypeAndDropsUnsubscribed) {
  Bus bus = New();
  Client pc = bus.Client("pub");
  auto pubA = Publish<EvA>(pc);
  auto pubPtr = Publish<std::shared_ptr<EvA>>(pc);
  EXPECT_FALSE(pubA.ShouldPublish());
  pubA.Publish(EvA{0, 1});  // nobody subscribes: gone

  Client sc = bus.Client("sub");
  Seen<int64_t> seen;
  Signal got;
  auto sub = SubscribeFunc<EvA>(sc, [&](const EvA& e) {
    seen.Add(e.Seq);
    if (e.Seq == 3) got.Close();
  });
  EXPECT_TRUE(pubA.ShouldPublish());
  EXPECT_FALSE(pubPtr.ShouldPublish());
  pubPtr.Publish(std::make_shared<EvA>(EvA{0, 2}));
  pubA.Publish(EvA{0, 3});
  ASSERT_TRUE(got.WaitFor(60s));
  EXPECT_THAT(seen.Get(), ElementsAre(3));
  bus.Close();
}

TEST(BusTest, ClientReceivesItsOwnEventsThroughItsChannel) {
  Bus bus = New();
  Client c = bus.Client("self");
  auto sub = Subscribe<EvA>(c);
  auto pub = Publish<EvA>(c);
  Go("publisher", [pub] {
    for (int i = 0; i < 3; ++i) pub.Publish(EvA{0, i});
  });
  for (int i = 0; i < 3; ++i) {
    std::optional<EvA> e = sub.Events().Recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Seq, i);
  }
  bus.Close();
}

// Every client sees what it subscribes in the one order the router took events in, whatever the
// mix of publishers, forms and types.
TEST(BusTest, OneOrderForTheWholeBus) {
  // Tells whether the client uses callbacks or channels, and whether it subscribes to EvA, EvB or
  // both. One of a and b must be set, because the client also publishes what it subscribes to.
  struct ClientSpec {
    bool callback;
    bool a, b;
  };
  struct Case {
    const char* name;
    int publishers;
    std::vector<ClientSpec> clients;
  };
  const std::vector<Case> cases = {
      {"two publishers, callbacks", 2, {{true, true, true}, {true, true, false}, {true, false, true}}},
      {"three publishers, channels", 3, {{false, true, true}, {false, true, false}, {false, true, true}}},
      {"four publishers, mixed", 4,
       {{true, true, true}, {false, true, true}, {true, false, true}, {false, true, false}}},
  };
  constexpr int kPerPublisher = 150;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bus bus = New();
    // The bus-wide order, as the router took events.
    Subscriber<RoutedEvent> watch = bus.Debugger().WatchBus();
    auto order = std::make_shared<Seen<std::pair<bool, int64_t>>>();
    Signal watchDone;
    Go("watch", [watch, order, watchDone]() mutable {
      for (;;) {
        std::optional<RoutedEvent> ev;
        // Whichever is ready first wins: an event fills ev, while a closed watcher leaves it empty
        // and ends the loop.
        Select({OnRecv(watch.Events(), [&](std::optional<RoutedEvent> e) { ev = std::move(e); }),
                OnSignal(watch.Done())});
        if (!ev) break;
        // An event is reduced to its type flag and one number: Src 2, Seq 17 becomes 200017. Seq
        // stays below 150 here, so two events of the same type never share a number.
        const bool isA = ev->Event.Type == TypeOf<EvA>();
        order->Add({isA, isA ? ev->Event.As<EvA>().Src * 100000 + ev->Event.As<EvA>().Seq
                             : ev->Event.As<EvB>().Src * 100000 + ev->Event.As<EvB>().Seq});
      }
      watchDone.Close();
    });

    struct Sub {
      Client c;
      ClientSpec spec;
      // Held by shared_ptr because the callbacks and the reader task keep their own reference,
      // while the Sub itself is moved into the vector.
      std::shared_ptr<Seen<std::pair<bool, int64_t>>> seen =
          std::make_shared<Seen<std::pair<bool, int64_t>>>();
      SubscriberFunc<EvA> fa;
      SubscriberFunc<EvB> fb;
      Monitor reader;
    };
    std::vector<Sub> subs;
    for (size_t i = 0; i < tc.clients.size(); ++i) {
      Sub s;
      s.c = bus.Client("client" + std::to_string(i));
      s.spec = tc.clients[i];
      auto seen = s.seen;
      if (s.spec.callback) {
        if (s.spec.a) {
          s.fa = SubscribeFunc<EvA>(s.c, [seen](const EvA& e) {
            seen->Add({true, e.Src * 100000 + e.Seq});
          });
        }
        if (s.spec.b) {
          s.fb = SubscribeFunc<EvB>(s.c, [seen](const EvB& e) {
            seen->Add({false, e.Src * 100000 + e.Seq});
          });
        }
      } else {
        std::optional<Subscriber<EvA>> ca;
        std::optional<Subscriber<EvB>> cb;
        if (s.spec.a) ca = Subscribe<EvA>(s.c);
        if (s.spec.b) cb = Subscribe<EvB>(s.c);
        // One task reads both channels, since two readers could record an EvA and an EvB in the
        // wrong order. A default SelectCase takes the place of a missing subscription, and the
        // client's Done ends the loop.
        s.reader = s.c.Monitor([ca, cb, seen](const Client& c) {
          for (bool done = false; !done;) {
            Select({ca ? OnRecv(ca->Events(),
                                [&](std::optional<EvA> e) {
                                  if (e) seen->Add({true, e->Src * 100000 + e->Seq});
                                })
                       : SelectCase(),
                    cb ? OnRecv(cb->Events(),
                                [&](std::optional<EvB> e) {
                                  if (e) seen->Add({false, e->Src * 100000 + e->Seq});
                                })
                       : SelectCase(),
                    OnSignal(c.Done(), [&] { done = true; })});
          }
        });
      }
      subs.push_back(std::move(s));
    }

    // Dedicated publishers, and every subscribing client publishing what it subscribes.
    WaitGroup wg;
    // Counts what the router must take: the first case has 2 publishers of 150 events and 3
    // clients of 50, so 450. The comparison starts only when the watcher has recorded that many.
    int total = 0;
    for (int p = 0; p < tc.publishers; ++p) {
      Client pc = bus.Client("publisher" + std::to_string(p));
      auto pa = Publish<EvA>(pc);
      auto pb = Publish<EvB>(pc);
      total += kPerPublisher;
      wg.Go("publish", [pa, pb, p] {
        for (int i = 0; i < kPerPublisher; ++i) {
          if (i % 2 == 0) {
            pa.Publish(EvA{p, i});
          } else {
            pb.Publish(EvB{p, i});
          }
        }
      });
    }
    for (size_t i = 0; i < subs.size(); ++i) {
      // Sources from 100 up keep the clients' own events apart from those of the dedicated
      // publishers, which count from 0.
      const int src = 100 + static_cast<int>(i);
      std::optional<Publisher<EvA>> pa;
      std::optional<Publisher<EvB>> pb;
      if (subs[i].spec.a) pa = Publish<EvA>(subs[i].c);
      if (subs[i].spec.b) pb = Publish<EvB>(subs[i].c);
      total += kPerPublisher / 3;
      wg.Go("publish own", [pa, pb, src] {
        for (int k = 0; k < kPerPublisher / 3; ++k) {
          // With both publishers the types alternate, and with only pa each event is an EvA. The
          // other branch relies on pb being set, which holds because each client in the table has
          // a or b.
          if (pa && (!pb || k % 2 == 0)) {
            pa->Publish(EvA{src, k});
          } else {
            pb->Publish(EvB{src, k});
          }
        }
      });
    }
    wg.Wait();
    ASSERT_TRUE(Eventually([&] { return order->Len() == static_cast<size_t>(total); }));
    const auto all = order->Get();
    for (auto& s : subs) {
      // The expected list is the watcher's order reduced to the types this client subscribes to,
      // so a swap between types or between publishers shows up as a difference.
      std::vector<std::pair<bool, int64_t>> want;
      for (const auto& e : all) {
        if ((e.first && s.spec.a) || (!e.first && s.spec.b)) want.push_back(e);
      }
      // Waits for at least the expected count and then compares whole lists, so a surplus event
      // already recorded fails the comparison too.
      ASSERT_TRUE(Eventually([&] { return s.seen->Len() >= want.size(); }));
      EXPECT_EQ(s.seen->Get(), want) << s.c.Name();
    }
    watch.Close();
    watchDone.Wait();
    // For callback clients reader is a default Monitor, whose Close returns at once.
    for (auto& s : subs) s.reader.Close();
    bus.Close();
  }
}

// Publishers that wait for the router are taken in the order they began to wait.
TEST(BusTest, WaitingPublishersAreTakenInOrder) {
  Bus bus = New();
  Client sc = bus.Client("sub");
  Seen<int64_t> seen;
  auto sub = SubscribeFunc<EvA>(sc, [&](const EvA& e) { seen.Add(e.Seq); });
  Client pc = bus.Client("pub");
  auto pub = Publish<EvA>(pc);
  // An unread monitor stops the router at its 101st event.
  Subscriber<RoutedEvent> mon = bus.Debugger().WatchBus();
  // Events 0 to 99 fill the monitor's buffer. The router takes event 100 and is held while handing
  // it to the monitor, so later publishers have to wait.
  for (int i = 0; i <= 100; ++i) pub.Publish(EvA{0, i});
  WaitGroup wg;
  std::vector<Publisher<EvA>> more;
  // The vector is filled before a task starts: the tasks refer to its elements, and a later
  // push_back could move them.
  for (int p = 1; p <= 5; ++p) more.push_back(Publish<EvA>(pc));
  for (int p = 1; p <= 5; ++p) {
    wg.Go("blocked publisher", [&more, p] { more[p - 1].Publish(EvA{0, 100 + p}); });
    // The next publisher starts only when this one is counted as waiting, which fixes the order of
    // waiting as 1 to 5. Without this step the tasks could arrive in any order.
    ASSERT_TRUE(Eventually([&] { return bus.state()->write.BlockedSenders() == size_t(p); }));
  }
  mon.Close();
  wg.Wait();
  // 101 events from the first loop and 5 from the waiting publishers make 106, numbered 0 to 105.
  ASSERT_TRUE(Eventually([&] { return seen.Len() == 106; }));
  EXPECT_EQ(seen.Get(), Upto(106));
  bus.Close();
}

TEST(BusTest, SlowChannelReaderDelaysOnlyItsOwnClient) {
  Bus bus = New();
  Client slow = bus.Client("slow");
  auto unread = Subscribe<EvA>(slow);
  Client fast = bus.Client("fast");
  auto sub = Subscribe<EvA>(fast);
  Client pc = bus.Client("pub");
  auto pub = Publish<EvA>(pc);
  Go("publisher", [pub] {
    for (int i = 0; i < 50; ++i) pub.Publish(EvA{0, i});
  });
  for (int i = 0; i < 50; ++i) {
    std::optional<EvA> e = sub.Events().Recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Seq, i);
  }
  // Nobody reads the slow client's channel, so its 50 events are still queued, including the one
  // its delivery task is currently offering.
  EXPECT_EQ(bus.Debugger().SubscribeQueue(slow).size(), 50u);
  bus.Close();
}

TEST(BusTest, QueuedEventOfAClosedSubscriberIsDropped) {
  Bus bus = New();
  Client c = bus.Client("c");
  Signal release, started;
  Seen<int64_t> seen;
  auto fa = SubscribeFunc<EvA>(c, [&](const EvA& e) {
    started.Close();
    release.Wait();
    seen.Add(e.Seq);
  });
  Signal gotB;
  auto fb = SubscribeFunc<EvB>(c, [&](const EvB& e) {
    seen.Add(100 + e.Seq);
    gotB.Close();
  });
  Client pc = bus.Client("pub");
  auto pa = Publish<EvA>(pc);
  auto pb = Publish<EvB>(pc);
  pa.Publish(EvA{0, 1});
  ASSERT_TRUE(started.WaitFor(60s));
  pa.Publish(EvA{0, 2});
  pb.Publish(EvB{0, 3});
  // The three are the event inside the callback and the two behind it. Waiting for them ensures
  // that event 2 is already queued when fa closes; otherwise the router would just skip the closed
  // subscriber and the drop from the queue would go untested.
  ASSERT_TRUE(Eventually([&] { return bus.Debugger().SubscribeQueue(c).size() == 3; }));
  // Closed while its callback is still held: event 1 finishes, event 2 is dropped, and the EvB
  // behind them still reaches the client's other subscriber as 103.
  fa.Close();
  release.Close();
  ASSERT_TRUE(gotB.WaitFor(60s));
  EXPECT_THAT(seen.Get(), ElementsAre(1, 103));
  bus.Close();
}

// A callback held for 12 s on the bus's clock: two slow lines naming the subscriber, then the
// queued events in order.
TEST(DeliveryTest, SlowCallbackIsLoggedEveryFiveSeconds) {
  FakeClock clk;
  Logs logs;
  Bus bus = NewWithOptions({logs.logf(), &clk});
  Client c = bus.Client("ipnlocal.LocalBackend");
  Seen<int64_t> seen;
  // The log prefix carries the file and line of the SubscribeFunc call, so that call must stay on
  // the very next line; putting anything between them breaks the expected text.
  const int line = __LINE__ + 1;
  auto sub = SubscribeFunc<Change>(c, [&](const Change& ch) {
    if (ch.Seq == 1) clk.Sleep(12s);
    seen.Add(ch.Seq);
  });
  Client pc = bus.Client("health.Tracker");
  auto pub = Publish<Change>(pc);
  for (int i = 1; i <= 3; ++i) pub.Publish(Change{i});
  // The watchdog and the callback's sleep are both armed.
  ASSERT_TRUE(Eventually([&] { return clk.PendingTimers() == 2; }));
  const std::string prefix = "util/eventbus eventbus_test.cc:" + std::to_string(line) + ": ";
  // Time moves in steps, each after the previous effect was seen, so that the watchdog is set
  // again before the clock moves on. The steps 5 + 5 + 2 add up to the callback's 12 s, which end
  // before a third slow line would be due at 15 s.
  clk.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return logs.Matching("is slow").size() == 1; }));
  clk.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return logs.Matching("is slow").size() == 2; }));
  EXPECT_THAT(logs.Matching("is slow"),
              ElementsAre(prefix + "subscriber for health.Change is slow (5s elapsed)",
                          prefix + "subscriber for health.Change is slow (10s elapsed)"));
  clk.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return seen.Len() == 3; }));
  EXPECT_THAT(seen.Get(), ElementsAre(1, 2, 3));
  EXPECT_EQ(logs.Matching("is slow").size(), 2u);
  bus.Close();
}

// A callback that never returns while its client closes: Close gives it 25 s on the bus's clock,
// logs once that it gives up, and returns. Events routed meanwhile skip the closing client, so
// neither the recipients after it nor a publisher of more than the router holds waits for it.
TEST(DeliveryTest, CloseGivesABlockedCallbackItsGracePeriod) {
  FakeClock clk;
  Logs logs;
  Bus bus = NewWithOptions({logs.logf(), &clk});
  Client blocked = bus.Client("blocked");
  Signal block, started;
  std::atomic<int> calls{0};
  // The Signals are captured by value because this callback is still blocked after Close has given
  // up on it. The copies share one state, so closing block at the end of the test reaches it.
  auto sb = SubscribeFunc<Change>(blocked, [block, started, &calls](const Change&) mutable {
    calls.fetch_add(1);
    started.Close();
    block.Wait();
  });
  Client later = bus.Client("later");
  Seen<int64_t> seen;
  auto sl = SubscribeFunc<Change>(later, [&](const Change& ch) { seen.Add(ch.Seq); });
  Client pc = bus.Client("health.Tracker");
  auto pub = Publish<Change>(pc);
  const Time t0 = clk.Now();
  pub.Publish(Change{0});
  ASSERT_TRUE(started.WaitFor(60s));

  Signal closed;
  Go("close", [blocked, closed]() mutable {
    blocked.Close();
    closed.Close();
  });
  // The earliest timer lying 25 s after the start means the grace period is running and no 5 s
  // slow-callback timer is pending. Advancing the clock before this point could leave the grace
  // timer to be set later and never fire.
  ASSERT_TRUE(Eventually([&] {
    auto next = clk.NextTimer();
    return next && next->Sub(t0) == 25s;
  }));

  Signal allPublished;
  // The fake clock stands still during this burst, so the publisher can finish only if nothing
  // waits for the closing client. The later client then has event 0 plus these 40.
  Go("publisher", [pub, allPublished]() mutable {
    for (int i = 1; i <= 40; ++i) pub.Publish(Change{i});
    allPublished.Close();
  });
  ASSERT_TRUE(allPublished.WaitFor(60s));
  ASSERT_TRUE(Eventually([&] { return seen.Len() == 41; }));
  EXPECT_EQ(seen.Get(), Upto(41));
  EXPECT_FALSE(closed.Closed());
  EXPECT_TRUE(logs.Matching("giving up").empty());

  clk.Advance(25s);
  ASSERT_TRUE(closed.WaitFor(60s));
  auto lines = logs.Matching("giving up");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("giving up on subscriber for health.Change after 25s at close"));
  // Lets the abandoned callback return at last. The count checked below stays 1 because the 40
  // later events never reached the closed client.
  block.Close();
  bus.Close();
  EXPECT_EQ(calls.load(), 1);
}

// Whether a task with this name is running.
bool TaskRunning(const std::string& name) {
  for (const auto& t : LiveTasks()) {
    if (t.name == name) return true;
  }
  return false;
}

// A client's delivery task runs only while events are queued for it: none before the first event,
// none once a burst is delivered, a new one for the next burst, and the order holds across them.
TEST(DeliveryTest, TaskRunsOnlyWhileEventsAreQueued) {
  struct Case {
    const char* name;
    bool callback;
  };
  const Case cases[] = {{"channel", false}, {"callback", true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bus bus = New();
    // The name differs per case because TaskRunning searches the tasks of the whole process by
    // name, and a shared name could match a task of the previous bus.
    const std::string client = std::string("on-demand ") + tc.name;
    const std::string task = "eventbus.deliver " + client;
    Client c = bus.Client(client);
    Seen<int64_t> seen;
    Subscriber<EvA> sub;
    SubscriberFunc<EvA> fsub;
    if (tc.callback) {
      fsub = SubscribeFunc<EvA>(c, [&](const EvA& e) { seen.Add(e.Seq); });
    } else {
      sub = Subscribe<EvA>(c);
    }
    EXPECT_FALSE(TaskRunning(task));
    Client pc = bus.Client("pub");
    auto pub = Publish<EvA>(pc);
    int64_t seq = 0;
    for (int burst = 0; burst < 3; ++burst) {
      for (int i = 0; i < 5; ++i) pub.Publish(EvA{0, seq++});
      if (!tc.callback) {
        // In the channel case the test itself is the reader; until it receives, the delivery task
        // stays alive offering the next event. In the callback case the callback fills seen
        // instead.
        while (seen.Len() < static_cast<size_t>(seq)) {
          std::optional<EvA> e = sub.Events().Recv();
          ASSERT_TRUE(e);
          seen.Add(e->Seq);
        }
      }
      ASSERT_TRUE(Eventually([&] { return seen.Len() == static_cast<size_t>(seq); }));
      // Polled rather than checked once, because the task ends a moment after handing over the
      // last event. The next burst starts only when it is gone, so that burst needs a new task.
      ASSERT_TRUE(Eventually([&] { return !TaskRunning(task); })) << "burst " << burst;
      EXPECT_TRUE(bus.Debugger().SubscribeQueue(c).empty());
    }
    EXPECT_EQ(seen.Get(), Upto(seq));
    bus.Close();
  }
}

// The task ends whenever its queue runs dry, often while the router is appending: no event is
// lost, repeated or reordered, whether the reader catches up every event or only now and then.
TEST(DeliveryTest, OrderHoldsWhileTheTaskComesAndGoes) {
  // With 1 the publisher waits for delivery after each event, so the queue keeps running dry; with
  // 1000 it waits just twice in 2000 events and the queue can grow long.
  const int catchUpEvery[] = {1, 3, 17, 1000};
  constexpr int kEvents = 2000;
  for (int every : catchUpEvery) {
    SCOPED_TRACE(every);
    Bus bus = New();
    Client c = bus.Client("c");
    Seen<int64_t> seen;
    auto sub = SubscribeFunc<EvA>(c, [&](const EvA& e) { seen.Add(e.Seq); });
    Client pc = bus.Client("pub");
    auto pub = Publish<EvA>(pc);
    for (int i = 0; i < kEvents; ++i) {
      pub.Publish(EvA{0, i});
      if ((i + 1) % every == 0) {
        ASSERT_TRUE(Eventually([&] { return seen.Len() == static_cast<size_t>(i + 1); }));
      }
    }
    ASSERT_TRUE(Eventually([&] { return seen.Len() == kEvents; }));
    EXPECT_EQ(seen.Get(), Upto(kEvents));
    bus.Close();
  }
}

// A client's Close waits for the callback in progress (within the grace period), delivers nothing
// queued behind it, and leaves no delivery task behind.
TEST(DeliveryTest, CloseWaitsForADeliveryInProgress) {
  FakeClock clk;
  Logs logs;
  Bus bus = NewWithOptions({logs.logf(), &clk});
  Client c = bus.Client("closing");
  Signal started, release;
  std::atomic<bool> finished{false};
  Seen<int64_t> seen;
  auto sub = SubscribeFunc<EvA>(c, [&](const EvA& e) {
    seen.Add(e.Seq);
    // Only event 0 blocks. Events 1 and 2 would be recorded without delay, so if Close let them
    // through they would show up in seen.
    if (e.Seq == 0) {
      started.Close();
      release.Wait();
      finished.store(true);
    }
  });
  Client pc = bus.Client("pub");
  auto pub = Publish<EvA>(pc);
  const Time t0 = clk.Now();
  for (int i = 0; i < 3; ++i) pub.Publish(EvA{0, i});
  ASSERT_TRUE(started.WaitFor(60s));
  // Events 1 and 2 must be in the queue before the close; otherwise the router would skip the
  // client and nothing would be discarded from its queue.
  ASSERT_TRUE(Eventually([&] { return bus.Debugger().SubscribeQueue(c).size() == 3; }));
  Signal closed;
  WaitGroup closer;
  closer.Go("close", [c, closed]() mutable {
    c.Close();
    closed.Close();
  });
  // The delivery task noticed the close and times the grace period.
  ASSERT_TRUE(Eventually([&] {
    auto next = clk.NextTimer();
    return next && next->Sub(t0) == 25s;
  }));
  EXPECT_FALSE(closed.Closed());
  release.Close();
  ASSERT_TRUE(closed.WaitFor(60s));
  closer.Wait();
  // finished is set after the callback is released, so finding it true once Close has returned
  // shows that Close waited for the callback to end.
  EXPECT_TRUE(finished.load());
  EXPECT_THAT(seen.Get(), ElementsAre(0));
  EXPECT_TRUE(Eventually([] { return !TaskRunning("eventbus.deliver closing"); }));
  EXPECT_TRUE(logs.Matching("giving up").empty());
  pub.Publish(EvA{0, 3});  // the closed client is skipped
  bus.Close();
  EXPECT_THAT(seen.Get(), ElementsAre(0));
}

TEST(LifecycleTest, CloseIsIdempotentEverywhere) {
  Bus bus = New();
  Client c = bus.Client("c");
  auto pub = Publish<EvA>(c);
  c.Close();
  c.Close();
  EXPECT_TRUE(c.Done().Closed());
  pub.Publish(EvA{});  // a closed publisher returns at once
  Client after = bus.Client("after");
  bus.Close();
  bus.Close();
  after.Close();  // closed by the bus already
  EXPECT_TRUE(after.Done().Closed());
}

TEST(LifecycleTest, PublishWaitingOnAnEndedRouterReturnsAtBusClose) {
  Bus bus = New();
  Client c = bus.Client("c");
  auto pub = Publish<EvA>(c);
  // Stopping just the router leaves the bus open with nobody taking events, so a publish is
  // certain to block.
  bus.state()->router.StopAndWait();  // as the first step of Close does
  Signal returned;
  Go("publisher", [pub, returned]() mutable {
    pub.Publish(EvA{});
    returned.Close();
  });
  // Close must come while the publisher is really waiting; if it came earlier, Publish would meet
  // a closed publisher and return by another path.
  ASSERT_TRUE(Eventually([&] { return bus.state()->write.BlockedSenders() == 1; }));
  bus.Close();
  EXPECT_TRUE(returned.WaitFor(60s));
}

TEST(LifecycleTest, PublisherClosedMidPublish) {
  Bus bus = New();
  Client c = bus.Client("c");
  auto pub = Publish<EvA>(c);
  bus.state()->router.StopAndWait();  // nobody takes events any more
  Signal returned;
  Go("publisher", [pub, returned]() mutable {
    pub.Publish(EvA{0, 99});
    returned.Close();
  });
  ASSERT_TRUE(Eventually([&] { return bus.state()->write.BlockedSenders() == 1; }));
  // Closing the publisher alone has to release its waiting call, and the client it belongs to
  // stays open.
  pub.Close();
  EXPECT_TRUE(returned.WaitFor(60s));
  EXPECT_FALSE(c.Done().Closed());
  bus.Close();
}

TEST(LifecycleTest, ZeroMonitor) {
  // A default Monitor has no task behind it: Done is already closed, so Wait and Close return at
  // once.
  Monitor m;
  EXPECT_TRUE(m.Done().Closed());
  m.Wait();
  m.Close();
}

TEST(LifecycleTest, MonitorLivesAsLongAsItsClient) {
  Bus bus = New();
  Client c = bus.Client("c");
  // The body waits for the client's Done, so m.Close has to close the client before it waits for
  // the body; the other way round it would never return.
  Monitor m = c.Monitor([](const Client& cli) { cli.Done().Wait(); });
  EXPECT_FALSE(m.Done().Closed());
  m.Close();
  EXPECT_TRUE(m.Done().Closed());
  EXPECT_TRUE(c.Done().Closed());
  bus.Close();
}

TEST(LifecycleTest, ProbeLocksWaitsForEitherLock) {
  Bus bus = New();
  bus.ProbeLocks();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "topics" : "clients");
    Mutex* mu = which == 0 ? &bus.state()->topicsMu : &bus.state()->clientsMu;
    Signal held, release, probed;
    WaitGroup wg;
    wg.Go("holder", [mu, held, release]() mutable {
      MutexLock l(*mu);
      held.Close();
      release.Wait();
    });
    // The probe may start only when the holder owns the lock, or it could slip through before the
    // lock is taken.
    held.Wait();
    wg.Go("probe", [bus, probed]() mutable {
      bus.ProbeLocks();
      probed.Close();
    });
    // Expects a timeout in real time: the probe must still be stuck on the lock. A slow machine
    // cannot make this fail, since the lock is released only afterwards.
    EXPECT_FALSE(probed.WaitFor(20ms));
    release.Close();
    wg.Wait();
    EXPECT_TRUE(probed.WaitFor(60s));
  }
  bus.Close();
}

// Shutdown races with work that is still starting: nothing may abort and every call returns.
TEST(LifecycleTest, ClientsRacingTheBusCloseAreHarmless) {
  for (int round = 0; round < 20; ++round) {
    Bus bus = New();
    Client listener = bus.Client("listener");
    auto sub = SubscribeFunc<EvA>(listener, [](const EvA&) {});
    std::atomic<int> loops{0};
    WaitGroup wg;
    for (int t = 0; t < 4; ++t) {
      wg.Go("racer", [bus, &loops] {
        for (int i = 0; i < 50; ++i) {
          Client c = bus.Client("localapi.Handler");
          auto p = Publish<EvA>(c);
          p.Publish(EvA{0, i});
          auto s = Subscribe<EvB>(c);
          p.Close();
          s.Close();
          c.Close();
          loops.fetch_add(1);
        }
      });
    }
    // Waits for 3 of the 200 loops, so the close usually falls while the racers are creating
    // clients, publishing and closing. They then run on against the closed bus, and wg.Wait keeps
    // loops alive until they finish.
    ASSERT_TRUE(Eventually([&] { return loops.load() >= 3; }));
    bus.Close();
    wg.Wait();
  }
}

// A client made on a closed bus gets handles that are already closed, whereas using a client
// closed by its own Close aborts, as the next test shows. Work that starts during shutdown depends
// on this difference.
TEST(LifecycleTest, ClientOnAClosedBusIsBornClosed) {
  Bus bus = New();
  bus.Close();
  Client c = bus.Client("late");
  EXPECT_TRUE(c.Done().Closed());
  auto p = Publish<EvA>(c);
  EXPECT_FALSE(p.ShouldPublish());
  p.Publish(EvA{});
  auto s = Subscribe<EvA>(c);
  EXPECT_TRUE(s.Done().Closed());
  auto f = SubscribeFunc<EvA>(c, [](const EvA&) {});
  EXPECT_TRUE(f.Done().Closed());
  EXPECT_TRUE(bus.Debugger().Clients().empty());
  c.Close();
}

TEST(LifecycleDeathTest, MisuseAborts) {
  // The threadsafe style runs the test binary afresh for each death check instead of only forking,
  // which matters because these cases start tasks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"double SubscribeFunc",
       [] {
         Bus b = New();
         Client c = b.Client("c");
         // The returned handle is discarded, yet the subscription stays registered with the
         // client, so the second call still counts as a double one.
         SubscribeFunc<Change>(c, [](const Change&) {});
         SubscribeFunc<Change>(c, [](const Change&) {});
       },
       "double subscription for event health.Change"},
      {"Subscribe then SubscribeFunc",
       [] {
         Bus b = New();
         Client c = b.Client("c");
         Subscribe<Change>(c);
         SubscribeFunc<Change>(c, [](const Change&) {});
       },
       "double subscription for event health.Change"},
      {"Publish on closed client",
       [] {
         Bus b = New();
         Client c = b.Client("c");
         c.Close();
         Publish<Change>(c);
       },
       "cannot Publish on a closed client"},
      {"Subscribe on closed client",
       [] {
         Bus b = New();
         Client c = b.Client("c");
         c.Close();
         Subscribe<Change>(c);
       },
       "cannot Subscribe on a closed client"},
      {"SubscribeFunc on closed client",
       [] {
         Bus b = New();
         Client c = b.Client("c");
         c.Close();
         SubscribeFunc<Change>(c, [](const Change&) {});
       },
       "cannot SubscribeFunc on a closed client"},
      {"wrong bus",
       [] {
         Bus b1 = New();
         Bus b2 = New();
         b1.Debugger().SubscribeTypes(b2.Client("other"));
       },
       "SubscribeQueue given client belonging to wrong bus"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_DEATH(tc.fn(), tc.msg);
  }
}

TEST(LifecycleTest, ResubscribeAfterClosingTheFirstSubscriber) {
  Bus bus = New();
  Client c = bus.Client("c");
  auto first = SubscribeFunc<Change>(c, [](const Change&) {});
  // Closing the first subscriber frees the type for this client; without it the next SubscribeFunc
  // would abort as a double subscription.
  first.Close();
  Signal got;
  auto second = SubscribeFunc<Change>(c, [got](const Change&) mutable { got.Close(); });
  first.Close();  // a second close must not remove the new subscription
  auto pub = Publish<Change>(c);
  pub.Publish(Change{1});
  EXPECT_TRUE(got.WaitFor(60s));
  bus.Close();
}

TEST(DebuggerTest, ClientsAreSortedAndIncludeClosedOnes) {
  Bus bus = New();
  Client b = bus.Client("b");
  Client a = bus.Client("a");
  Client c = bus.Client("c");
  // A closed client remains listed until the bus itself closes, after which the list is empty.
  c.Close();
  std::vector<std::string> names;
  for (const auto& cl : bus.Debugger().Clients()) names.push_back(cl.Name());
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));
  bus.Close();
  EXPECT_TRUE(bus.Debugger().Clients().empty());
}

TEST(DebuggerTest, QueuesAndTypes) {
  Bus bus = New();
  Debugger d = bus.Debugger();
  Client c = bus.Client("c");
  EXPECT_TRUE(d.SubscribeQueue(c).empty());
  auto p1 = Publish<Change>(c);
  auto p2 = Publish<Change>(c);
  auto p3 = Publish<EvA>(c);
  auto types = d.PublishTypes(c);
  // Each publisher is listed separately, so two publishers of one type appear twice. Counting
  // keeps the check independent of the list's order.
  EXPECT_EQ(std::count(types.begin(), types.end(), TypeOf<Change>()), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), TypeOf<EvA>()), 1);
  auto s = Subscribe<EvB>(c);
  EXPECT_THAT(d.SubscribeTypes(c), ElementsAre(TypeOf<EvB>()));
  EXPECT_TRUE(d.PublishQueue().empty());
  c.Close();
  EXPECT_TRUE(d.PublishTypes(c).empty());
  EXPECT_TRUE(d.SubscribeTypes(c).empty());
  bus.Close();
  EXPECT_TRUE(d.PublishQueue().empty());  // at once on an ended router
}

TEST(DebuggerTest, UnreadMonitorStopsTheRouterUntilClosed) {
  Bus bus = New();
  Debugger d = bus.Debugger();
  Client c = bus.Client("c");
  auto pub = Publish<EvA>(c);
  EXPECT_FALSE(pub.ShouldPublish());
  auto mon = d.WatchBus();
  EXPECT_TRUE(pub.ShouldPublish());  // nobody subscribes, but the monitor watches
  // 100 events fill the monitor's buffer and the router is held with the 101st, so the publish of
  // Seq 101 below is the first that cannot be taken.
  for (int i = 0; i < 101; ++i) pub.Publish(EvA{0, i});
  Signal returned;
  Go("publisher", [pub, returned]() mutable {
    pub.Publish(EvA{0, 101});
    returned.Close();
  });
  ASSERT_TRUE(Eventually([&] { return bus.state()->write.BlockedSenders() == 1; }));
  EXPECT_EQ(mon.Events().Len(), 100u);
  EXPECT_FALSE(returned.Closed());
  mon.Close();
  EXPECT_TRUE(returned.WaitFor(60s));
  // Events buffered before the monitor was closed can still be read from its channel.
  std::optional<RoutedEvent> first = mon.Events().TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Event.Type, TypeOf<EvA>());
  EXPECT_EQ(first->From, c);
  // Nobody subscribes to EvA, so the recipient list is empty, and the JSON below shows it as null
  // rather than as an empty array.
  EXPECT_TRUE(first->To.empty());
  DebugEvent de = MakeDebugEvent(0, *first);
  EXPECT_EQ(*json::Marshal(de),
            R"({"Count":0,"Type":"test.A","From":"c","To":null,"Event":{"Src":0,"Seq":0}})");
  EXPECT_FALSE(pub.ShouldPublish());
  bus.Close();
  EXPECT_LE(mon.Events().Len(), 100u);
}

}  // namespace
}  // namespace hollin::eventbus
