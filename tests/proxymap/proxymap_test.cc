#include "proxymap/proxymap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/eventually.h"
#include "base/signal.h"

namespace hollin::proxymap {
namespace {

using std::chrono::milliseconds;

netip::AddrPort AP(const char* s) { return netip::MustParseAddrPort(s); }
netip::Addr A(const char* s) { return netip::MustParseAddr(s); }

TEST(Mapper, RegisterUnregisterAndText) {
  FakeClock clock;
  Mapper m(clock);
  EXPECT_EQ(m.String(), "no mappings");
  ASSERT_FALSE(m.RegisterIPPortIdentity("tcp", AP("127.0.0.1:4000"), A("100.64.0.1")));
  ASSERT_FALSE(m.RegisterIPPortIdentity("udp", AP("127.0.0.1:4000"), A("100.64.0.3")));
  Error dup = m.RegisterIPPortIdentity("tcp", AP("127.0.0.1:4000"), A("100.64.0.2"));
  EXPECT_EQ(dup.Message(),
            "proxymap: RegisterIPPortIdentity: already registered: tcp/127.0.0.1:4000=>100.64.0.1");
  EXPECT_EQ(m.WhoIsIPPort("tcp", AP("127.0.0.1:4000")), std::make_pair(A("100.64.0.1"), true));
  EXPECT_EQ(m.WhoIsIPPort("udp", AP("127.0.0.1:4000")), std::make_pair(A("100.64.0.3"), true));
  m.UnregisterIPPortIdentity("udp", AP("127.0.0.1:4000"));
  m.UnregisterIPPortIdentity("udp", AP("127.0.0.1:4000"));  // absent: fine
  EXPECT_EQ(m.String(), "tcp/127.0.0.1:4000=>100.64.0.1\n");
}

// Runs WhoIsIPPort on another thread against a fake clock.
struct Lookup {
  std::optional<std::pair<netip::Addr, bool>> result;
  Signal done;
  std::thread t;
  Lookup(Mapper& m, const char* proto, netip::AddrPort ap)
      : t([this, &m, proto, ap] {
          result = m.WhoIsIPPort(proto, ap);
          done.Close();
        }) {}
  ~Lookup() { t.join(); }
};

TEST(Mapper, WhoIsRetriesOnTheClock) {
  FakeClock clock;
  Mapper m(clock);
  {
    Lookup l(m, "tcp", AP("127.0.0.1:5000"));
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));  // missed once, waiting 10 ms
    clock.Advance(milliseconds(10));
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));  // missed twice, waiting 20 ms
    clock.Advance(milliseconds(5));
    ASSERT_FALSE(m.RegisterIPPortIdentity("tcp", AP("127.0.0.1:5000"), A("100.64.0.7")));
    EXPECT_FALSE(l.done.Closed());
    clock.Advance(milliseconds(15));  // 30 ms: the third lookup
    l.done.Wait();
    EXPECT_EQ(*l.result, std::make_pair(A("100.64.0.7"), true));
  }
  {
    Lookup l(m, "tcp", AP("127.0.0.1:5001"));
    int64_t waited = 0;
    while (!l.done.Closed()) {
      if (clock.PendingTimers() == 0) {
        std::this_thread::yield();
        continue;
      }
      const int64_t before = clock.Mono();
      clock.AdvanceToNext();
      waited += clock.Mono() - before;
    }
    l.done.Wait();
    EXPECT_EQ(*l.result, std::make_pair(netip::Addr(), false));
    EXPECT_EQ(waited, int64_t(180) * 1000000);
  }
}

}  // namespace
}  // namespace hollin::proxymap
