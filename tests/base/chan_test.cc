/*
 * Tests channels, signals and select across threads. Most blocking tests start a worker in a
 * WaitGroup, poll with Eventually until a counter shows that it is parked, and only then act, so
 * the blocked path is really taken. The workers capture locals by reference, so wg.Wait() has to
 * run before those locals go out of scope. Copies of a Chan or Signal share one state, and Select
 * returns the position of the case it took in the list passed to it. A closed channel still
 * delivers what it has buffered, then yields nullopt.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "eventually.h"

namespace hollin {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, RendezvousSendWaitsForReceiver) {
  // Without a capacity the channel has no buffer, so Len stays 0 even while a sender waits with
  // its value.
  Chan<int> ch;
  Signal sent;
  WaitGroup wg;
  wg.Go("sender", [&] {
    ch.Send(42);
    sent.Close();
  });
  // The check on sent below proves something only after this: before it, the worker might not have
  // reached Send at all.
  EXPECT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1; }));
  EXPECT_FALSE(sent.Closed());  // parked in the queue: Send has not returned
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 42);
  // Returns only once Send has, which shows that the receive released the sender.
  sent.Wait();
  wg.Wait();
}

TEST(ChanTest, RendezvousReceiverWaitsForSender) {
  Chan<std::string> ch;
  // One slot lets the receiver report and finish even before the main thread reads the result.
  Chan<std::string> got(1);
  WaitGroup wg;
  wg.Go("receiver", [&] { got.Send(ch.Recv().value_or("none")); });
  // TrySend on a channel without a buffer succeeds only if a receiver is already parked, so this
  // wait can't be dropped.
  EXPECT_TRUE(Eventually([&] { return ch.BlockedReceivers() == 1; }));
  EXPECT_TRUE(ch.TrySend(std::string("hi")));  // a parked receiver takes it at once
  EXPECT_EQ(got.Recv(), "hi");
  wg.Wait();
  EXPECT_FALSE(ch.TrySend(std::string("x")));  // no receiver now
}

TEST(ChanTest, BoundedFullAndEmpty) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);

  // A sender blocked on the full buffer moves into the slot the next receive frees.
  WaitGroup wg;
  wg.Go("sender", [&] { ch.Send(3); });
  EXPECT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1; }));
  EXPECT_EQ(ch.Recv(), 1);
  wg.Wait();
  // Recv removed 1 and the waiting 3 took the free slot, so the buffer holds 2 and 3: a blocked
  // value queues behind those already buffered.
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, UnboundedNeverBlocksAndKeepsOrder) {
  auto ch = Chan<int>::Unbounded();
  EXPECT_EQ(ch.Cap(), Chan<int>::kUnbounded);
  // Nothing receives yet, so a bounded channel would hang this loop.
  for (int i = 0; i < 10000; ++i) ch.Send(i);
  EXPECT_EQ(ch.Len(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(ch.Recv(), i);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ch.Send(std::make_unique<int>(7));
  auto v = ch.Recv();
  // Two checks: the optional says that a value arrived, the pointer inside it that it is not null.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);

  // A failed TrySend leaves the value with the caller.
  auto p = std::make_unique<int>(8);
  EXPECT_TRUE(ch.TrySend(std::move(p)));
  auto q = std::make_unique<int>(9);
  // std::move is only a cast; q loses its pointer only if the call takes it, and the buffer is
  // full with 8.
  EXPECT_FALSE(ch.TrySend(std::move(q)));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, 9);
  // The buffered 8 makes case 0 ready. Default would return 1, and it is taken only when nothing
  // else is ready.
  EXPECT_EQ(Select({OnRecv(ch, [](std::optional<std::unique_ptr<int>> v) { EXPECT_EQ(**v, 8); }),
                    Default()}),
            0);
  // The select above emptied the buffer, so the send has room; with no Default it would otherwise
  // block.
  EXPECT_EQ(Select({OnSend(ch, std::make_unique<int>(10))}), 0);
  EXPECT_EQ(**ch.Recv(), 10);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndDrains) {
  Chan<int> ch(3);
  constexpr int kReceivers = 4;
  // Unbounded, so that no receiver can block while reporting its result.
  Chan<bool> results = Chan<bool>::Unbounded();
  WaitGroup wg;
  for (int i = 0; i < kReceivers; ++i) {
    wg.Go("receiver", [&] { results.Send(ch.Recv().has_value()); });
  }
  // All four must be parked before Close. A receiver that came later would just find the channel
  // closed and would not test the wake-up.
  EXPECT_TRUE(Eventually([&] { return ch.BlockedReceivers() == kReceivers; }));
  ch.Close();
  wg.Wait();
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(results.Recv(), false);

  // Values buffered before Close are still delivered, then the channel reads as closed.
  Chan<int> buffered(3);
  buffered.Send(1);
  buffered.Send(2);
  buffered.Close();
  EXPECT_EQ(buffered.Recv(), 1);
  EXPECT_EQ(buffered.TryRecv(), 2);
  EXPECT_EQ(buffered.Recv(), std::nullopt);
  EXPECT_EQ(buffered.TryRecv(), std::nullopt);
}

TEST(ChanTest, ContextEndsBlockedOperations) {
  struct Case {
    std::string name;
    std::function<Error(const Chan<int>&, const Context&)> op;
    // Chooses both the setup (a full buffer, so that Send must wait) and the counter that shows
    // the operation is parked.
    bool parksAsSender;
  };
  const std::vector<Case> cases = {
      {"send on full", [](const Chan<int>& ch, const Context& ctx) { return ch.Send(2, ctx); },
       true},
      // Recv reports the end of ctx as nullopt; ctx.Err() says why.
      {"recv on empty",
       [](const Chan<int>& ch, const Context& ctx) { return ch.Recv(ctx) ? Error() : ctx.Err(); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(1);
    if (c.parksAsSender) ch.Send(1);
    CancelContext cc = WithCancel(Background());
    Chan<Error> result(1);
    WaitGroup wg;
    wg.Go("op", [&] { result.Send(c.op(ch, cc.ctx)); });
    EXPECT_TRUE(Eventually([&] {
      return (c.parksAsSender ? ch.BlockedSenders() : ch.BlockedReceivers()) == 1;
    }));
    cc.cancel();
    Error err = *result.Recv();
    EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
    wg.Wait();
    // The cancelled operation must have left its queue; an entry left behind could be matched with
    // a later send or receive.
    EXPECT_EQ(ch.BlockedSenders() + ch.BlockedReceivers(), 0u);
    EXPECT_EQ(ch.Len(), c.parksAsSender ? 1u : 0u) << "the cancelled operation had no effect";
    // With the context already ended, an operation that would block fails at once.
    EXPECT_TRUE(Is(c.op(ch, cc.ctx), ErrCanceled()));
  }
}

TEST(ChanTest, ProgrammingErrorsAreFatal) {
  // This style runs the test binary anew for each death test instead of only forking, which
  // matters because one of the cases starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void()> fn;
    std::string message;
  };
  // A nil channel and Signal::Never() can't become ready, so a select with only these and no
  // Default ends the process instead of hanging.
  std::vector<Case> cases = {
      {"send on closed", [] { Chan<int> ch(1); ch.Close(); ch.Send(1); }, "send on closed channel"},
      {"try send on closed", [] { Chan<int> ch(1); ch.Close(); ch.TrySend(1); },
       "send on closed channel"},
      {"close twice", [] { Chan<int> ch; ch.Close(); ch.Close(); }, "close of closed channel"},
      {"close nil", [] { Chan<int>::Nil().Close(); }, "close of nil channel"},
      {"recv on nil", [] { Chan<int>::Nil().Recv(); }, "nil channel"},
      // Whether the sender is parked or arrives after Close, it must not return normally.
      {"sender blocked when closed",
       [] {
         Chan<int> ch;
         // The copy of ch refers to the same channel, so the thread sees the sender parked below
         // and closes the channel under it.
         std::thread closer([ch] {
           EXPECT_TRUE(Eventually([&] { return ch.BlockedSenders() == 1; }));
           ch.Close();
         });
         // Send is expected to end the process, so no join would be reached, and destroying a
         // joinable std::thread calls std::terminate.
         closer.detach();
         ch.Send(1);
       },
       "send on closed channel"},
      {"select with nothing that can happen",
       [] { Select({OnRecv(Chan<int>::Nil()), OnSignal(Signal::Never())}); }, "block forever"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.fn(), c.message);
  }
}

// The select the table below runs: one case of each kind, none ready unless a row makes it so.
struct SelectFixture {
  Chan<int> a{1};
  Chan<int> b{1};
  // Starts empty, so the send case is ready from the start; FillOut takes the one slot and turns
  // that off.
  Chan<int> out{1};
  Signal sig;
  CancelContext cc = WithCancel(Background());
  std::optional<int> got;
  // Tells a callback that ran with nullopt, for a closed channel, from one that did not run; got
  // looks the same in both.
  bool gotSet = false;

  // The order of the cases fixes the results the tables expect: 0 and 1 receive from a and b, 2
  // sends 5, 3 is the signal, 4 the context, 5 the timeout, 6 the nil channel, 7 the empty case
  // and 8 the default. A case added in the middle shifts the numbers after it. The default timeout
  // of 1h is long enough not to interfere.
  int Run(bool withDefault, Duration timeout = 1h) {
    std::vector<SelectCase> cases;
    cases.push_back(OnRecv(a, [&](std::optional<int> v) { got = v; gotSet = true; }));
    cases.push_back(OnRecv(b, [&](std::optional<int> v) { got = v; gotSet = true; }));
    cases.push_back(OnSend(out, 5));
    cases.push_back(OnSignal(sig));
    cases.push_back(OnDone(cc.ctx));
    cases.push_back(OnTimeout(timeout));
    cases.push_back(OnRecv(Chan<int>::Nil()));
    // An empty case is not taken but still uses up an index, which puts Default at 8 and not 7.
    cases.push_back(SelectCase());
    if (withDefault) cases.push_back(Default());
    return Select(cases);
  }
  void FillOut() { out.Send(0); }
};

TEST(SelectTest, TakesTheReadyCase) {
  struct Case {
    std::string name;
    std::function<void(SelectFixture&)> setup;
    int want;
    std::optional<int> wantValue;
  };
  const std::vector<Case> cases = {
      {"nothing ready takes default", [](SelectFixture& f) { f.FillOut(); }, 8, {}},
      {"buffered value", [](SelectFixture& f) { f.FillOut(); f.b.Send(9); }, 1, 9},
      {"closed channel", [](SelectFixture& f) { f.FillOut(); f.a.Close(); }, 0, std::nullopt},
      {"room to send", [](SelectFixture&) {}, 2, {}},
      {"closed signal", [](SelectFixture& f) { f.FillOut(); f.sig.Close(); }, 3, {}},
      {"ended context", [](SelectFixture& f) { f.FillOut(); f.cc.cancel(); }, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectFixture f;
    c.setup(f);
    EXPECT_EQ(f.Run(true), c.want);
    // Only cases 0 and 1 have a callback, so any other result must leave gotSet false.
    if (c.want <= 1) {
      EXPECT_TRUE(f.gotSet);
      EXPECT_EQ(f.got, c.wantValue);
    } else {
      EXPECT_FALSE(f.gotSet);
    }
    if (c.want == 2) {
      EXPECT_EQ(f.out.TryRecv(), 5);
    }
  }

  SelectFixture f;
  f.FillOut();
  // No Default and a full out: the elapsed timeout is the only case that can be ready.
  EXPECT_EQ(f.Run(false, 0s), 5) << "an elapsed timeout is ready";
  EXPECT_EQ(f.out.Len(), 1u) << "a send case not taken sends nothing";
}

TEST(SelectTest, BlockedSelectWakesForEachKindAndLeavesNoTrace) {
  struct Case {
    std::string name;
    std::function<void(SelectFixture&)> act;
    int want;
    std::optional<int> wantValue;
  };
  const std::vector<Case> cases = {
      {"send", [](SelectFixture& f) { f.b.Send(3); }, 1, 3},
      {"close", [](SelectFixture& f) { f.a.Close(); }, 0, std::nullopt},
      {"receiver frees room", [](SelectFixture& f) { EXPECT_EQ(f.out.Recv(), 0); }, 2, {}},
      {"signal", [](SelectFixture& f) { f.sig.Close(); }, 3, {}},
      {"cancel", [](SelectFixture& f) { f.cc.cancel(); }, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelectFixture f;
    f.FillOut();
    WaitGroup wg;
    wg.Go("actor", [&] {
      // Act only once the select is parked on every channel.
      EXPECT_TRUE(Eventually([&] {
        return f.a.BlockedReceivers() == 1 && f.b.BlockedReceivers() == 1 &&
               f.out.BlockedSenders() == 1;
      }));
      c.act(f);
    });
    // Runs on the test thread and blocks, since nothing is ready and there is no Default, until
    // the actor makes one case ready.
    EXPECT_EQ(f.Run(false), c.want);
    wg.Wait();
    if (c.want <= 1) {
      EXPECT_EQ(f.got, c.wantValue);
    }
    if (c.want == 2) {
      EXPECT_EQ(f.out.TryRecv(), 5);
    }
    // The cases not taken must leave their queues too, or a later send could be handed to a select
    // that has already returned.
    EXPECT_EQ(f.a.BlockedReceivers(), 0u);
    EXPECT_EQ(f.b.BlockedReceivers(), 0u);
    EXPECT_EQ(f.out.BlockedSenders(), 0u);
  }
}

TEST(SelectTest, CallbackRunsOutsideEveryLock) {
  // The callback uses the very channels of the select; a held lock would deadlock here.
  Chan<int> in(1), out(1);
  in.Send(1);
  // Receiving 1 empties the single slot, so the callback's Send fits without waiting. The second
  // case, a fresh channel nobody else holds, can't become ready.
  Select({OnRecv(in, [&](std::optional<int> v) { in.Send(*v + 1); }), OnRecv(Chan<int>())});
  EXPECT_EQ(in.TryRecv(), 2);
  // The callback runs after the value has been sent, so it can take the 7 back out itself.
  Select({OnSend(out, 7, [&] { EXPECT_EQ(out.TryRecv(), 7); }), OnSignal(Signal())});
  EXPECT_EQ(out.Len(), 0u);
}

TEST(SelectTest, ManyCases) {
  constexpr int kN = 40;  // more than fit the select's inline arrays
  std::vector<Chan<int>> chans;
  // Each channel is built separately; filling the vector with copies of one Chan would give 40
  // handles to the same channel.
  for (int i = 0; i < kN; ++i) chans.emplace_back(1);
  auto run = [&](int& got) {
    std::vector<SelectCase> cases;
    for (int i = 0; i < kN; ++i) {
      // Packs index and value into one number, so a callback paired with the wrong case shows up:
      // case 37 with value 5 gives 37005. The index is captured by value because the callback runs
      // after this loop.
      cases.push_back(OnRecv(chans[i], [&got, i](std::optional<int> v) { got = i * 1000 + *v; }));
    }
    return Select(cases);
  };
  chans[37].Send(5);
  int got = -1;
  EXPECT_EQ(run(got), 37);
  EXPECT_EQ(got, 37005);

  WaitGroup wg;
  wg.Go("sender", [&] {
    EXPECT_TRUE(Eventually([&] {
      for (auto& c : chans) {
        if (c.BlockedReceivers() != 1) return false;
      }
      return true;
    }));
    chans[3].Send(9);
  });
  EXPECT_EQ(run(got), 3);
  EXPECT_EQ(got, 3009);
  wg.Wait();
  for (auto& c : chans) EXPECT_EQ(c.BlockedReceivers(), 0u);
}

TEST(SelectTest, ReadyCasesAreChosenFairly) {
  Signal s1, s2;
  s1.Close();
  s2.Close();
  Chan<int> c1(1), c2(1);
  int counts[4] = {};
  for (int i = 0; i < 2000; ++i) {
    // Refills whichever channel the last round emptied; on a full one TrySend does nothing. The
    // closed signals stay ready, so all four cases compete in every round.
    c1.TrySend(1);
    c2.TrySend(2);
    counts[Select({OnSignal(s1), OnSignal(s2), OnRecv(c1), OnRecv(c2)})]++;
  }
  // An even split of 2000 rounds is 500 each. The bound of 200 leaves room for chance but fails if
  // the choice favours list order.
  for (int n : counts) EXPECT_GT(n, 200);
}

// Two selects meeting on a rendezvous channel, each also parked elsewhere: every value must be
// delivered exactly once, and neither side may believe a transfer happened that did not.
TEST(SelectTest, SelectMeetsSelectOnRendezvous) {
  constexpr int kN = 2000;
  Chan<int> ch;
  Chan<int> idleA, idleB;  // never used: extra queues to be parked in
  Signal stop;
  std::vector<int> received;
  WaitGroup wg;
  wg.Go("sender", [&] {
    for (int i = 0; i < kN; ++i) {
      // Nothing is sent on idleA, so only the send can complete; another index would mean a
      // transfer that did not happen.
      int r = Select({OnSend(ch, i), OnRecv(idleA)});
      ASSERT_EQ(r, 0);
    }
  });
  for (int i = 0; i < kN; ++i) {
    Select({OnRecv(ch, [&](std::optional<int> v) { received.push_back(*v); }), OnRecv(idleB),
            OnSignal(stop)});
  }
  wg.Wait();
  ASSERT_EQ(received.size(), static_cast<size_t>(kN));
  // With a single sender the values must also arrive in order, which rules out loss, repetition
  // and reordering together.
  for (int i = 0; i < kN; ++i) EXPECT_EQ(received[i], i);
  EXPECT_EQ(idleA.BlockedReceivers(), 0u);
  EXPECT_EQ(idleB.BlockedReceivers(), 0u);
}

TEST(SelectTest, ManyProducersAndConsumersLoseNothing) {
  // Covers direct handover, a small buffer that often fills, and a channel whose sends don't
  // block.
  for (size_t cap : {size_t{0}, size_t{4}, Chan<int>::kUnbounded}) {
    SCOPED_TRACE(cap);
    constexpr int kProducers = 4, kConsumers = 4, kPer = 2000;
    Chan<int> ch(cap);
    Chan<int> side(cap);
    std::atomic<int64_t> sum{0};
    std::atomic<int> count{0};
    WaitGroup producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.Go("producer", [&, p] {
        for (int i = 1; i <= kPer; ++i) {
          // Gives each number from 1 to 8000 to exactly one producer: p = 0 sends 1 to 2000, p = 3
          // sends 6001 to 8000. The count and the sum together then expose a lost or repeated
          // value.
          const int v = p * kPer + i;
          if (i % 2) {
            ch.Send(v);
          } else {
            // An even value may leave by either channel, but only by one of them; sending on both
            // would raise the count.
            Select({OnSend(ch, v), OnSend(side, v)});
          }
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.Go("consumer", [&, c] {
        auto take = [&](int v) {
          sum += v;
          ++count;
        };
        // Odd consumers read ch alone with plain Recv; the even ones select over both channels and
        // are the only ones to drain side.
        if (c % 2) {
          while (auto v = ch.Recv()) take(*v);
          return;
        }
        // Read both channels until both are closed and drained, dropping each as it ends.
        bool chOpen = true, sideOpen = true;
        while (chOpen || sideOpen) {
          // A closed, drained channel is ready at once with nullopt, so its case is switched off;
          // otherwise the loop could keep picking it while the other channel is still open. The
          // loop condition keeps at least one case on.
          Select({OnlyIf(chOpen, OnRecv(ch, [&](std::optional<int> v) {
                    if (v) take(*v); else chOpen = false;
                  })),
                  OnlyIf(sideOpen, OnRecv(side, [&](std::optional<int> v) {
                    if (v) take(*v); else sideOpen = false;
                  }))});
        }
      });
    }
    // The order matters: a send on a closed channel is fatal, so the producers must finish before
    // the closes, and the consumers stop only once their channels are closed.
    producers.Wait();
    side.Close();
    ch.Close();
    consumers.Wait();
    const int64_t n = int64_t{kProducers} * kPer;
    EXPECT_EQ(count.load(), n);
    // For n = 8000 the sum is 8000 * 8001 / 2 = 32004000.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  }
}

TEST(SignalTest, CloseOnceWakesAll) {
  Signal s;
  // The waiters use the copy while the original is closed, so they wake only if both share one
  // state.
  Signal copy = s;
  EXPECT_FALSE(s.Closed());
  constexpr int kWaiters = 5;
  WaitGroup wg;
  std::atomic<int> woke{0};
  for (int i = 0; i < kWaiters; ++i) {
    wg.Go("waiter", [&] {
      copy.Wait();
      ++woke;
    });
  }
  // Close reports whether this call did the closing. A second call returns false, where a second
  // Close on a channel is fatal.
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(copy.Closed());
  wg.Wait();
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_TRUE(s.WaitFor(0s));
  EXPECT_FALSE(Signal().WaitFor(0s));
  EXPECT_FALSE(Signal::Never().Closed());
  EXPECT_EQ(Select({OnSignal(Signal::Never()), Default()}), 1);
}

TEST(SignalTest, WaitWithContextOrDeadline) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal s;
  cancel();
  EXPECT_TRUE(Is(s.Wait(ctx), ErrCanceled()));
  s.Close();
  EXPECT_FALSE(s.Wait(ctx)) << "a closed signal wins over an ended context";

  // Timed waits follow the default clock.
  FakeClock fake;
  // Makes the fake clock the default for the rest of this scope, so the timed waits below move
  // only when the test advances it.
  ScopedDefaultClock use(fake);
  Signal open;
  Chan<bool> result(1);
  WaitGroup wg;
  wg.Go("waiter", [&] { result.Send(open.WaitFor(5s)); });
  // The timer must exist before the clock moves. If the wait began after the first Advance, its 5s
  // would count from there and 4s + 1s would not reach the end.
  EXPECT_TRUE(Eventually([&] { return fake.PendingTimers() == 1; }));
  fake.Advance(4s);
  EXPECT_EQ(result.TryRecv(), std::nullopt);
  fake.Advance(1s);
  // False means that the time ran out before the signal closed.
  EXPECT_EQ(result.Recv(), false);
  wg.Wait();

  // The clock is not advanced again, so only closing the signal can end this wait, and the result
  // is true.
  wg.Go("waiter", [&] { result.Send(open.WaitUntil(fake.Now().Add(1h))); });
  EXPECT_TRUE(Eventually([&] { return fake.PendingTimers() == 1; }));
  open.Close();
  EXPECT_EQ(result.Recv(), true);
  wg.Wait();
  EXPECT_EQ(fake.PendingTimers(), 0u) << "the wait's timer is stopped when it ends early";
}

}  // namespace
}  // namespace hollin
