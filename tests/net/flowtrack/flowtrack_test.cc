/*
 * Checks the flow key and the bounded cache built on it. Tuples are compared, printed and sent
 * through JSON and back, then used as keys to fill a cache past its limit and see which entry
 * goes.
 */
#include "net/flowtrack/flowtrack.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hollin::flowtrack {
namespace {

netip::AddrPort AP(const char* s) { return netip::MustParseAddrPort(s); }

TEST(Tuple, TextJSONAndMappedEquality) {
  Tuple t = MakeTuple(ipproto::TCP, AP("100.64.0.1:999"), AP("100.64.0.2:22"));
  EXPECT_EQ(t.String(), "(TCP 100.64.0.1:999 => 100.64.0.2:22)");
  // IPv4-mapped IPv6 input must give the same key as plain IPv4, or one flow could occupy two
  // cache entries.
  EXPECT_EQ(t, MakeTuple(ipproto::TCP, AP("[::ffff:100.64.0.1]:999"),
                         AP("[::ffff:100.64.0.2]:22")));
  EXPECT_EQ(t.SrcAddr(), netip::MustParseAddr("100.64.0.1"));
  auto js = json::Marshal(t);
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(*js, R"({"proto":6,"src":"100.64.0.1:999","dst":"100.64.0.2:22"})");
  Tuple back;
  // Unmarshal returns an error, so false means success.
  ASSERT_FALSE(json::Unmarshal(*js, back));
  EXPECT_EQ(back, t);
  Tuple t6 = MakeTuple(ipproto::UDP, AP("[fd7a::1]:53"), AP("[fd7a::2]:5353"));
  EXPECT_EQ(*json::Marshal(t6), R"({"proto":17,"src":"[fd7a::1]:53","dst":"[fd7a::2]:5353"})");
}

TEST(Cache, EvictsLeastRecentlyUsed) {
  Cache c(3);
  // Only the destination port differs, so each number is a distinct flow.
  auto tup = [](int i) {
    return MakeTuple(ipproto::UDP, netip::AddrPortFrom(netip::AddrFrom4({10, 0, 0, 1}), 1000),
                     netip::AddrPortFrom(netip::AddrFrom4({10, 0, 0, 2}), uint16_t(i)));
  };
  c.Add(tup(1));
  c.Add(tup(2));
  c.Add(tup(3));
  EXPECT_TRUE(c.Get(tup(1)));  // 1 is now the most recent
  c.Add(tup(4));               // evicts 2
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_FALSE(c.Get(tup(2)));
  EXPECT_TRUE(c.Get(tup(1)));
  EXPECT_TRUE(c.Get(tup(3)));
  c.Add(tup(3));  // refresh, no growth
  c.Add(tup(5));  // evicts 4
  EXPECT_FALSE(c.Get(tup(4)));
  EXPECT_TRUE(c.Get(tup(5)));
  // The order is now 5, 3, 1 from newest to oldest, so 1 goes.
  c.RemoveOldest();
  EXPECT_EQ(c.Len(), 2u);

  // Without a limit nothing is evicted.
  Cache unbounded;
  for (int i = 0; i < 1000; i++) unbounded.Add(tup(i));
  EXPECT_EQ(unbounded.Len(), 1000u);
}

}  // namespace
}  // namespace hollin::flowtrack
