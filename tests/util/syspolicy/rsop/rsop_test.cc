/*
 * Exercises the effective policy of a scope: how it is obtained and shared, how store notices lead
 * to a delayed reload with change callbacks, and how it ends. A changed store value reaches the
 * policy through a notice followed by the passing of fake time, or through an explicit Reload.
 * Sources, clock and definitions are process-wide, so tests that ask for a policy first call
 * ResetForTest, directly or through Fixture.
 */
#include "util/syspolicy/rsop/rsop.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/syspolicy/fakestore.h"

namespace hollin::rsop {
namespace {

using namespace std::chrono_literals;
using setting::Definition;
using setting::RawItemWith;
using setting::Scope;
using setting::Type;
using syspolicytest::FakeStore;

// Polls with the real steady clock, not the fake one, so it still ends when fake time stands
// still. The condition may run many times and must be repeatable. After 60 seconds it gives false,
// which lets the caller's assertion fail instead of hanging.
template <class F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs during static initialization, so "str" is registered before a test can read the
// definitions, which fixes them.
const bool kRegistered = [] {
  (void)setting::RegisterDefinition(std::make_shared<Definition>("str", Scope::Device, Type::String));
  return true;
}();

TEST(PolicyFor, WithoutSources) {
  ResetForTest();
  auto p = PolicyFor(PolicyScope::Device());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Get()->String(), "{Empty, Device}");
  // While a policy is open, asking for the same scope again gives the same object.
  EXPECT_EQ(*PolicyFor(PolicyScope::Device()), *p);
  // With no source there is nothing to watch, so Reload must start no task and return the snapshot
  // already held.
  size_t tasks = LiveTaskCount();
  auto again = (*p)->Reload();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (*p)->Get());
  EXPECT_EQ(LiveTaskCount(), tasks);
  (*p)->Close();
  EXPECT_TRUE((*p)->Done().Closed());
  EXPECT_EQ(*(*p)->Reload(), (*p)->Get()) << "no watcher: the last snapshot";
  // A closed policy is not handed out again; the next request builds a new one.
  auto fresh = PolicyFor(PolicyScope::Device());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *p);
  (*fresh)->Close();
}

TEST(PolicyChange, HasChanged) {
  // Builds a snapshot with one item under "k", or with none. The map is a local, so the snapshot
  // outlives it.
  auto snap = [](std::optional<setting::RawItem> item) {
    setting::ItemMap m;
    if (item) m.emplace("k", *item);
    return setting::NewSnapshot(&m);
  };
  auto text = RawItemWith(std::string("a"), {}, nullptr);
  auto list = RawItemWith(std::vector<std::string>{"a"}, {}, nullptr);
  // A change of type counts even if the text looks alike: "a" against the list ["a"]. Two
  // valueless items that differ only in error text, "x" and "y", count as unchanged. A null
  // snapshot compares like an empty one.
  const struct {
    SnapshotRef newS, oldS;
    bool want;
  } cases[] = {
      {snap(std::nullopt), snap(std::nullopt), false},
      {snap(text), snap(std::nullopt), true},
      {snap(std::nullopt), snap(text), true},
      {snap(text), snap(text), false},
      {snap(text), snap(list), true},
      {snap(RawItemWith(setting::RawValue(), NewError("x"), nullptr)),
       snap(RawItemWith(setting::RawValue(), NewError("y"), nullptr)), false},
      {nullptr, snap(std::nullopt), false},
  };
  for (const auto& c : cases) {
    PolicyChange ch(c.newS, c.oldS);
    EXPECT_EQ(ch.HasChanged("k"), c.want) << setting::String(c.newS.get()) << " vs " << setting::String(c.oldS.get());
  }
  // One changed key among those asked for is enough; "other" is in neither snapshot.
  EXPECT_TRUE(PolicyChange(snap(text), nullptr).HasChangedAnyOf({"other", "k"}));
}

// The reset comes first so that a policy left by an earlier test cannot run on this clock. The
// store holds its first value before the source is registered, so the first snapshot already has
// "a".
struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<source::Source> src;
  Fixture() {
    ResetForTest();
    SetClockForTest(&clock);
    store->SetString("str", "a");
    src = std::make_shared<source::Source>("fake", PolicyScope::Device(), store);
    RegisterSourceForTest(src);
  }
  // The reset runs while the fake clock is still installed. The clock pointer is then cleared
  // before the member it points to is destroyed, which happens after this body.
  ~Fixture() {
    ResetForTest();
    SetClockForTest(nullptr);
    (void)src->Close();
  }
};

TEST(PolicyFor, NoticesCoalesceIntoOneReloadAfterFiveSeconds) {
  Fixture f;
  auto p = *PolicyFor(PolicyScope::Device());
  EXPECT_EQ(p->Get()->String(), "{fake (Device)}\nstr = a - {fake (Device)}");
  std::atomic<int> calls{0};
  Signal called;
  // The callback can run on another task, hence the atomic counter and the signal, which is closed
  // on the first call only.
  auto unregister = p->RegisterChangeCallback([&](const PolicyChange& ch) {
    EXPECT_TRUE(ch.HasChanged("str"));
    EXPECT_NE(p->Get(), nullptr);  // a callback may read the policy
    if (++calls == 1) called.Close();
  });
  Time start = f.clock.Now();
  f.store->SetString("str", "b");
  f.store->Notify();
  // The notice is handled on another task. Advancing the clock before the timer is armed would
  // move its due time and upset the sums below.
  ASSERT_TRUE(Eventually([&] { return f.clock.NextTimer().has_value(); }));
  f.clock.Advance(1s);
  f.store->Notify();
  f.clock.Advance(3900ms);
  ASSERT_TRUE(f.clock.NextTimer().has_value());
  // Fake time is now 1 s + 3.9 s = 4.9 s. The timer is still due at 5 s, not 6 s, so the notice at
  // 1 s did not push it back. The last 100 ms make it fire.
  EXPECT_EQ(f.clock.NextTimer()->Sub(start), Duration(5s));
  EXPECT_EQ(calls.load(), 0);
  f.clock.Advance(100ms);
  called.Wait();
  // The signal was closed from inside the callback, so the new snapshot must be in place before
  // callbacks run.
  EXPECT_EQ(p->Get()->String(), "{fake (Device)}\nstr = b - {fake (Device)}");
  unregister();
  p->Close();
  EXPECT_TRUE(p->Done().Closed());
  auto r = p->Reload();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "effective policy closed");
}

TEST(PolicyFor, UnchangedItemsRunNoCallback) {
  Fixture f;
  auto p = *PolicyFor(PolicyScope::Device());
  std::atomic<int> calls{0};
  auto unregister = p->RegisterChangeCallback([&](const PolicyChange&) { ++calls; });
  auto before = p->Get();
  auto r = p->Reload();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(setting::EqualItems(r->get(), before.get()));
  EXPECT_EQ(calls.load(), 0);
  f.store->SetString("str", "c");
  // No notice is sent and no time passes: an explicit Reload reads the store itself.
  r = p->Reload();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(calls.load(), 1) << "Reload waits for the callbacks";
  p->Close();
}

TEST(PolicyFor, ExpiredStoreClosesPolicy) {
  Fixture f;
  auto p = *PolicyFor(PolicyScope::Device());
  (void)p->Reload();  // starts the watchers
  f.store->Expire();
  p->Done().Wait();
  EXPECT_FALSE(p->IsValid());
  // Drops the registered source, whose store has expired, so the new policy is built without it.
  ResetForTest();
  auto fresh = PolicyFor(PolicyScope::Device());
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, p);
  (*fresh)->Close();
}

}  // namespace
}  // namespace hollin::rsop
