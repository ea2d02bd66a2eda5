/*
 * Checks the System registry: which values fill which slot, what a repeated Set does, and which
 * misuse ends the process. Most tests build a System around a fresh event bus and close that bus
 * last. The health tracker factory is global to the process, so a test that installs one clears it
 * again; the first test relies on finding none.
 */
#include "cvd/cvd.h"

#include <gtest/gtest.h>

#include "health/health.h"
#include "ipn/store/mem/mem.h"
#include "net/cvtun/cvtun.h"
#include "wireguard/tun/tuntest/tuntest.h"

namespace hollin::cvd {
namespace {

TEST(Registry, BusAndStateStore) {
  auto bus = eventbus::New();
  auto sys = NewSystemWithBus(bus);
  EXPECT_EQ(sys->Bus.Get(), bus);
  sys->Set(bus);  // the same bus again is fine
  auto [tracker, ok] = sys->HealthTracker.GetOK();
  EXPECT_FALSE(ok);  // no tracker factory installed in this test
  EXPECT_EQ(tracker, nullptr);

  auto store = std::make_shared<mem::Store>();
  sys->Set(store);
  sys->Set(store);
  EXPECT_EQ(sys->StateStore.Get().get(), store.get());
  EXPECT_FALSE(sys->IsNetstack());
  EXPECT_FALSE(sys->IsNetstackRouter());
  // Neither netstack flag was set by the store, so this shows that the router slot alone decides
  // IsNetstackRouter.
  sys->NetstackRouter.Set(true);
  EXPECT_TRUE(sys->IsNetstackRouter());
  // Comparing addresses proves that an unset policy client falls back to the global one, not to a
  // copy.
  EXPECT_EQ(&sys->PolicyClientOrDefault(), &policyclient::Get());
  bus.Close();
}

// Only a wrapper over the fake TUN makes the node netstack-only; a real device does not.
TEST(Registry, FakeTunWrapperMeansNetstack) {
  struct Case {
    const char* name;
    bool fake;
  };
  for (const Case& c : {Case{"fake TUN", true}, Case{"packet device", false}}) {
    SCOPED_TRACE(c.name);
    auto bus = eventbus::New();
    auto sys = NewSystemWithBus(bus);
    std::unique_ptr<tun::Device> dev;
    if (c.fake) {
      dev = cvtun::NewFake();
    } else {
      dev = std::make_unique<tuntest::FakeTUN>();
    }
    std::shared_ptr<cvtun::Wrapper> w =
        cvtun::Wrapper::Wrap(Discard(), std::move(dev), sys->UserMetricsRegistry(), bus);
    sys->Set(w);
    EXPECT_EQ(sys->IsNetstack(), c.fake);
    EXPECT_EQ(sys->IsNetstackRouter(), c.fake);
    (void)w->Close();
    bus.Close();
  }
}

TEST(Registry, HealthTrackerFactoryFillsSlot) {
  // The factory's result is only stored, never used, so any pointer will do.
  auto fake = std::shared_ptr<health::Tracker>(reinterpret_cast<health::Tracker*>(0x1), [](auto*) {});
  // The lambda refers to the local fake, so the factory must be cleared before this test returns.
  SetHealthTrackerFactory([&](const eventbus::Bus&) { return fake; });
  auto bus = eventbus::New();
  auto sys = NewSystemWithBus(bus);
  EXPECT_EQ(sys->HealthTracker.Get(), fake);
  SetHealthTrackerFactory(nullptr);
  bus.Close();
}

TEST(Registry, InitInstallsHealthTracker) {
  Init();
  auto bus = eventbus::New();
  auto sys = NewSystemWithBus(bus);
  auto tracker = sys->HealthTracker.Get();
  ASSERT_NE(tracker, nullptr);
  ASSERT_TRUE(*tracker);
  const health::Warnable* w = ipn::StateStoreHealthWarnable();
  tracker->SetUnhealthy(w, {{"error", "boom"}});
  EXPECT_TRUE(tracker->IsUnhealthy(w));
  SetHealthTrackerFactory(nullptr);
  // Drops the system before closing the bus it was built on.
  sys.reset();
  bus.Close();
}

// Each statement runs in a child process, so nothing it sets reaches the other tests. The expected
// texts are regular expressions, hence the escaped star. A second, different bus is fatal here,
// whereas setting the same one again is accepted above.
TEST(RegistryDeathTest, Fatals) {
  EXPECT_DEATH(NewSystemWithBus(eventbus::Bus()), "nil eventbus");
  EXPECT_DEATH(
      {
        auto sys = NewSystemWithBus(eventbus::New());
        sys->Set(eventbus::New());
      },
      "\\*eventbus.Bus is already set");
  EXPECT_DEATH(
      {
        System sys;
        sys.Engine.Get();
      },
      "wgengine.Engine is not set");
  // A typed null pointer must give the same message as the bare nullptr in the next case, although
  // its static type is known.
  EXPECT_DEATH(
      {
        System sys;
        sys.Set(std::shared_ptr<mem::Store>());
      },
      "unknown type <nil>");
  EXPECT_DEATH(
      {
        System sys;
        sys.Set(nullptr);
      },
      "unknown type <nil>");
}

}  // namespace
}  // namespace hollin::cvd
