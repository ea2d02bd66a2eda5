/*
 * Tests typed context keys: WithValue stores a value under a key in a new Context, Value reads it
 * back, and ValueOk also tells whether one was stored. The cases settle what a lookup gives when
 * nothing is stored, which keys count as the same, and what name a key prints.
 */
#include "util/ctxkey/ctxkey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace hollin::ctxkey {
namespace {

struct RequestID {
  std::string id;
  bool operator==(const RequestID&) const = default;
  // The record name doubles as the printed name of a key that has none of its own.
  HOLLIN_RECORD(RequestID, "cvweb.RequestID", HOLLIN_FIELD(id))
};

TEST(KeyTest, ValueOkAbsentGivesDefaultOrZero) {
  const auto withDefault = New<int64_t>("httpbody.maxSize", 1048576);
  const auto noDefault = New<int64_t>("other", 0);
  Context ctx = Background();
  EXPECT_EQ(withDefault.ValueOk(ctx), std::make_pair(int64_t{1048576}, false));
  EXPECT_EQ(noDefault.ValueOk(ctx), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(withDefault.Value(ctx), 1048576);
}

TEST(KeyTest, StoredZeroIsReturnedNotReplacedByDefault) {
  const auto k = New<int64_t>("httpbody.maxSize", 1048576);
  Context ctx = k.WithValue(Background(), 0);
  // The true tells a stored 0 from an absent value, which would give 1048576.
  EXPECT_EQ(k.ValueOk(ctx), std::make_pair(int64_t{0}, true));
  // A child context still sees it; a later value shadows it.
  auto [child, cancel] = WithCancel(ctx);
  EXPECT_EQ(k.Value(child), 0);
  EXPECT_EQ(k.Value(k.WithValue(child, 536870912)), 536870912);
  cancel();
}

TEST(KeyTest, KeysWithTheSameNameAreDistinct) {
  // The name is only a label; each call to New makes a key with its own identity.
  const auto a = New<std::string>("X-Corvane-Reason");
  const auto b = New<std::string>("X-Corvane-Reason");
  Context ctx = a.WithValue(Background(), "reason");
  EXPECT_EQ(a.ValueOk(ctx), std::make_pair(std::string("reason"), true));
  EXPECT_EQ(b.ValueOk(ctx), std::make_pair(std::string(), false));
  // A copy of a key is the same key.
  const auto c = a;
  EXPECT_EQ(c.Value(ctx), "reason");
}

TEST(KeyTest, ZeroKeysShareOneSlotPerTypeAndNeverMeetNewKeys) {
  const Key<RequestID> z1;
  const Key<RequestID> z2;
  // Has an empty name and prints the same text as z1, so only identity can keep the two apart.
  const auto made = New<RequestID>("");
  Context ctx = z1.WithValue(Background(), RequestID{"req-1"});
  EXPECT_EQ(z2.ValueOk(ctx), std::make_pair(RequestID{"req-1"}, true));
  EXPECT_FALSE(made.ValueOk(ctx).second);
  Context ctx2 = made.WithValue(Background(), RequestID{"req-2"});
  EXPECT_FALSE(z1.ValueOk(ctx2).second);
  // Another value type's zero key has a slot of its own.
  EXPECT_FALSE(Key<std::string>().ValueOk(ctx).second);
}

TEST(KeyTest, Names) {
  EXPECT_EQ(New<int64_t>("httpbody.maxSize", 1048576).String(), "httpbody.maxSize");
  EXPECT_EQ(New<RequestID>("").String(), "cvweb.RequestID");
  EXPECT_EQ(Key<RequestID>().String(), "cvweb.RequestID");
}

TEST(KeyTest, ZeroDefaultIsNoDefault) {
  const auto k = New<std::string>("name", "");
  // std::function can be compared only with nullptr, so keys must also work for value types
  // without a general ==.
  const auto fnKey = New<std::function<void(int)>>("callback", nullptr);
  EXPECT_EQ(k.ValueOk(Background()), std::make_pair(std::string(), false));
  EXPECT_FALSE(fnKey.Value(Background()));
  int got = 0;
  Context ctx = fnKey.WithValue(Background(), [&](int v) { got = v; });
  fnKey.Value(ctx)(7);
  EXPECT_EQ(got, 7);
}

}  // namespace
}  // namespace hollin::ctxkey
