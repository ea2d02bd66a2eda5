#include "net/netx/netx.h"

#include <gtest/gtest.h>

#include <map>

#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"
#include "base/sync.h"
#include "net/memnet/memnet.h"

namespace hollin::netx {
namespace {

using netip::MustParseAddrPort;

// Dials that each wait for the test to release them with an outcome, recording their order.
struct Script {
  Mutex mu;
  CondVar cv;
  std::vector<std::string> started HOLLIN_GUARDED_BY(mu);
  std::map<std::string, Chan<bool>> release;  // true: connect, false: fail

  Script(std::initializer_list<std::string> addrs) {
    for (auto& a : addrs) release.emplace(a, Chan<bool>(1));
  }
  DialFunc Func() {
    return [this](const Context& ctx, std::string_view, std::string_view a) -> Result<net::ConnPtr> {
      Chan<bool> ch = release.at(std::string(a));
      {
        MutexLock l(mu);
        started.emplace_back(a);
        cv.Broadcast();
      }
      std::optional<bool> ok;
      Select({OnRecv(ch, [&](std::optional<bool> v) { ok = v; }), OnDone(ctx)});
      if (!ok) return ctx.Err();
      if (!*ok) return NewError("refused " + std::string(a));
      return memnet::NewConn(std::string(a), 64).first;
    };
  }
  size_t Started() {
    MutexLock l(mu);
    return started.size();
  }
  std::vector<std::string> Order() {
    MutexLock l(mu);
    return started;
  }
  // Waits (bounded) until n attempts have started.
  bool WaitStarted(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MutexLock l(mu);
    while (started.size() < n)
      if (!cv.WaitUntil(l, deadline)) return started.size() >= n;
    return true;
  }
};

// The stagger timer is armed only after the attempt before it has been started, so a test that
// moves the clock must first see it armed: advancing earlier moves the timer's deadline with it.
bool WaitTimerArmed(FakeClock& clock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!clock.NextTimer()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One RaceDial on its own task. Leaving the scope early (a failed assertion) cancels the race and
// waits for it, so no task outlives what the test lent it.
struct Race {
  decltype(WithCancel(Background())) cc = WithCancel(Background());
  Result<net::ConnPtr> got = NewError("unset");
  WaitGroup wg;
  Race(std::vector<netip::AddrPort> addrs, DialFunc dial, FakeClock& clock) {
    wg.Go("race", [this, addrs, dial, &clock] {
      got = RaceDial(cc.ctx, addrs, dial, std::chrono::milliseconds(300), &clock);
    });
  }
  void Wait() { wg.Wait(); }
  ~Race() {
    cc.cancel();
    wg.Wait();
  }
};

const std::vector<netip::AddrPort> kAddrs = {MustParseAddrPort("192.0.2.1:80"), MustParseAddrPort("192.0.2.2:80"),
                                             MustParseAddrPort("[2001:db8::1]:80")};

TEST(RaceDial, InterleavesFamiliesAndStaggers) {
  FakeClock clock;
  Script s{"192.0.2.1:80", "192.0.2.2:80", "[2001:db8::1]:80"};
  Race race(kAddrs, s.Func(), clock);
  ASSERT_TRUE(s.WaitStarted(1));
  ASSERT_TRUE(WaitTimerArmed(clock));
  EXPECT_EQ(s.Started(), 1u);
  clock.Advance(std::chrono::milliseconds(299));
  EXPECT_EQ(s.Started(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(s.WaitStarted(2));
  // A failure starts the next attempt at once, without the clock moving.
  s.release.at("192.0.2.1:80").Send(false);
  ASSERT_TRUE(s.WaitStarted(3));
  EXPECT_EQ(s.Order(), (std::vector<std::string>{"[2001:db8::1]:80", "192.0.2.1:80", "192.0.2.2:80"}));
  s.release.at("192.0.2.2:80").Send(true);
  race.Wait();  // no task remains once RaceDial returned
  auto& got = race.got;
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->LocalAddr()->String().empty(), false);
}

TEST(RaceDial, FirstErrorWins) {
  FakeClock clock;
  Script s{"192.0.2.1:80", "[2001:db8::1]:80"};
  Race race({kAddrs[0], kAddrs[2]}, s.Func(), clock);
  ASSERT_TRUE(s.WaitStarted(1));
  s.release.at("[2001:db8::1]:80").Send(false);
  ASSERT_TRUE(s.WaitStarted(2));
  s.release.at("192.0.2.1:80").Send(false);
  race.Wait();
  auto& got = race.got;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.err().Message(), "refused [2001:db8::1]:80");
}

TEST(RaceDial, LateWinnerIsClosed) {
  FakeClock clock;
  net::ConnPtr v6Peer, v6Conn;
  // The IPv6 dial ignores the cancel, as a connect already under way does, and completes only
  // once the race is over (the IPv4 connection won), so its connection must be closed.
  DialFunc dial = [&](const Context& ctx, std::string_view, std::string_view a) -> Result<net::ConnPtr> {
    auto p = memnet::NewConn(std::string(a), 64);
    if (a == "[2001:db8::1]:80") {
      v6Peer = p.second;
      v6Conn = p.first;
      ctx.Done().Wait();
    }
    return p.first;
  };
  Race race({kAddrs[0], kAddrs[2]}, dial, clock);
  ASSERT_TRUE(WaitTimerArmed(clock));
  clock.Advance(std::chrono::milliseconds(300));
  race.Wait();
  auto& got = race.got;
  ASSERT_TRUE(got);
  EXPECT_NE(*got, v6Conn) << "the IPv4 connection won";
  uint8_t b[1];
  auto n = v6Peer->Read(b);
  EXPECT_FALSE(n) << "the late connection was closed";
}

}  // namespace
}  // namespace hollin::netx
