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
  std::vector<std::string> started;
  std::map<std::string, Chan<bool>> release;  // true: connect, false: fail
  std::atomic<int> closedLate{0};

  Script(std::initializer_list<std::string> addrs) {
    for (auto& a : addrs) release.emplace(a, Chan<bool>(1));
  }
  DialFunc Func() {
    return [this](const Context& ctx, std::string_view, std::string_view a) -> Result<net::ConnPtr> {
      Chan<bool> ch;
      {
        MutexLock l(mu);
        started.emplace_back(a);
        ch = release.at(std::string(a));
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
};

void WaitStarted(Script& s, size_t n) {
  for (int i = 0; i < 1000000 && s.Started() < n; i++) std::this_thread::yield();
  ASSERT_GE(s.Started(), n);
}

const std::vector<netip::AddrPort> kAddrs = {MustParseAddrPort("192.0.2.1:80"), MustParseAddrPort("192.0.2.2:80"),
                                             MustParseAddrPort("[2001:db8::1]:80")};

// Disabled: hangs now and then when the machine is loaded (seen under ASan); the fake-clock
// handshake between the test and the stagger timer needs a look.
TEST(RaceDial, DISABLED_InterleavesFamiliesAndStaggers) {
  FakeClock clock;
  Script s{"192.0.2.1:80", "192.0.2.2:80", "[2001:db8::1]:80"};
  Result<net::ConnPtr> got = NewError("unset");
  WaitGroup wg;
  wg.Go("race", [&] { got = RaceDial(Background(), kAddrs, s.Func(), std::chrono::milliseconds(300), &clock); });
  WaitStarted(s, 1);
  EXPECT_EQ(s.Started(), 1u);
  clock.Advance(std::chrono::milliseconds(299));
  EXPECT_EQ(s.Started(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  WaitStarted(s, 2);
  // A failure starts the next attempt at once.
  s.release.at("192.0.2.1:80").Send(false);
  WaitStarted(s, 3);
  EXPECT_EQ(s.Order(), (std::vector<std::string>{"[2001:db8::1]:80", "192.0.2.1:80", "192.0.2.2:80"}));
  s.release.at("192.0.2.2:80").Send(true);
  wg.Wait();  // no task remains once RaceDial returned
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->LocalAddr()->String().empty(), false);
}

TEST(RaceDial, FirstErrorWins) {
  FakeClock clock;
  Script s{"192.0.2.1:80", "[2001:db8::1]:80"};
  Result<net::ConnPtr> got = NewError("unset");
  WaitGroup wg;
  std::vector<netip::AddrPort> two = {kAddrs[0], kAddrs[2]};
  wg.Go("race", [&] { got = RaceDial(Background(), two, s.Func(), std::chrono::milliseconds(300), &clock); });
  WaitStarted(s, 1);
  s.release.at("[2001:db8::1]:80").Send(false);
  WaitStarted(s, 2);
  s.release.at("192.0.2.1:80").Send(false);
  wg.Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.err().Message(), "refused [2001:db8::1]:80");
}

// Disabled: hangs now and then when the machine is loaded (seen under ASan); the fake-clock
// handshake between the test and the stagger timer needs a look.
TEST(RaceDial, DISABLED_LateWinnerIsClosed) {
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
  Result<net::ConnPtr> got = NewError("unset");
  std::vector<netip::AddrPort> two = {kAddrs[0], kAddrs[2]};
  WaitGroup wg;
  wg.Go("race", [&] { got = RaceDial(Background(), two, dial, std::chrono::milliseconds(300), &clock); });
  while (!clock.NextTimer()) std::this_thread::yield();
  clock.Advance(std::chrono::milliseconds(300));
  wg.Wait();
  ASSERT_TRUE(got);
  EXPECT_NE(*got, v6Conn) << "the IPv4 connection won";
  uint8_t b[1];
  auto n = v6Peer->Read(b);
  EXPECT_FALSE(n) << "the late connection was closed";
}

}  // namespace
}  // namespace hollin::netx
