// The systemd-resolved configurator's connection handling, over a fake bus: connect failures and
// the back-off, a lost connection, and what SetDNS answers meanwhile.
#include "net/dns/resolved.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/eventually.h"

namespace hollin::dns {
namespace {

struct FakeBus {
  std::mutex mu;
  std::vector<std::string> calls, log;
  std::vector<bool> fail;  // scripted outcomes of the next connects (then success)
  std::function<void()> drop;

  DBusConnector connector();
  Logf logf() {
    return LineLogf([this](std::string_view s) {
      std::lock_guard l(mu);
      log.emplace_back(s);
    });
  }
  size_t count(std::string_view prefix) {
    std::lock_guard l(mu);
    return size_t(std::count_if(log.begin(), log.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  size_t ncalls() {
    std::lock_guard l(mu);
    return calls.size();
  }
};

class FakeConn final : public DBusConn {
 public:
  explicit FakeConn(FakeBus& b) : b_(b) {}
  Error Call(std::string_view, std::string_view, std::string_view, std::string_view member, const std::vector<DBusArg>&,
             Duration) override {
    std::lock_guard l(b_.mu);
    b_.calls.emplace_back(member);
    return {};
  }
  Result<Value> GetProperty(std::string_view, std::string_view, std::string_view, std::string_view,
                            Duration) override {
    return NewError("no properties");
  }
  Error WatchNameOwnerChanged(std::function<void(std::string, std::string, std::string)>) override { return {}; }
  void WatchClosed(std::function<void()> fn) override {
    std::lock_guard l(b_.mu);
    b_.drop = std::move(fn);
  }

 private:
  FakeBus& b_;
};

DBusConnector FakeBus::connector() {
  return [this]() -> Result<std::unique_ptr<DBusConn>> {
    {
      std::lock_guard l(mu);
      if (!fail.empty()) {
        bool f = fail.front();
        fail.erase(fail.begin());
        if (f) return NewError("no bus");
      }
    }
    return std::unique_ptr<DBusConn>(std::make_unique<FakeConn>(*this));
  };
}

OSConfig One() {
  OSConfig c;
  c.Nameservers.push_back(netip::MustParseAddr("100.100.100.100"));
  return c;
}

TEST(ResolvedConnection, BacksOffAndReconnectsAfterALoss) {
  FakeClock clock;
  FakeBus bus;
  bus.fail = {true};
  resolvedManager m(bus.logf(), health::Tracker(), 7, bus.connector(), &clock);
  ASSERT_TRUE(Eventually([&] { return bus.count("dns: dbus connection error: no bus") == 1; }));
  EXPECT_EQ(m.SetDNS(One()).Message(), "resolved DBus does not have a connection");

  // The back-off's timer is armed on a task of its own; time moves until it has fired.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(std::chrono::milliseconds(10));
    return bus.count("dns: [v1] dbus connected") == 1;
  }));
  ASSERT_FALSE(m.SetDNS(One()));
  const size_t n = bus.ncalls();
  EXPECT_EQ(n, 8u);

  // The connection is lost and the first reconnect fails: no connection until the back-off ends.
  {
    std::lock_guard l(bus.mu);
    bus.fail = {true};
  }
  std::function<void()> drop;
  {
    std::lock_guard l(bus.mu);
    drop = bus.drop;
  }
  ASSERT_TRUE(drop);
  drop();
  ASSERT_TRUE(Eventually([&] { return bus.count("dns: [v1] SystemBus reconnect error ") == 1; }));
  EXPECT_EQ(m.SetDNS(One()).Message(), "resolved DBus does not have a connection");
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(std::chrono::milliseconds(10));
    return bus.count("dns: [v1] dbus connected") == 2;
  }));
  ASSERT_FALSE(m.SetDNS(One()));
  EXPECT_EQ(bus.ncalls(), 2 * n);
  ASSERT_FALSE(m.Close());
  EXPECT_EQ(bus.ncalls(), 2 * n + 1);  // RevertLink
}

}  // namespace
}  // namespace hollin::dns
