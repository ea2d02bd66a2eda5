#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace hollin::device {
namespace {

TEST(WaitPoolTest, GrowsInStepsAndReusesWhatItMade) {
  struct Rec {
    int v = 0;
    std::vector<int> room;
  };
  WaitPool<Rec> p(0, WaitPool<Rec>::InBlocks{}, [](Rec& r) { r.room.reserve(4); });
  std::vector<Rec*> out;
  for (int i = 0; i < 100; i++) out.push_back(p.Get());
  EXPECT_EQ(std::set<Rec*>(out.begin(), out.end()).size(), 100u);
  EXPECT_EQ(out[0]->room.capacity(), 4u);
  const size_t made = p.Made();
  EXPECT_GE(made, 100u);
  EXPECT_LE(made, 125u);  // a quarter more at most
  for (Rec* r : out) p.Put(r);
  for (int round = 0; round < 3; round++) {
    for (auto& r : out) r = p.Get();
    for (Rec* r : out) p.Put(r);
  }
  EXPECT_EQ(p.Made(), made);
}

TEST(WaitPoolTest, BoundHoldsGetUntilPut) {
  WaitPool<int> p(2, [] { return std::make_unique<int>(0); });
  int* a = p.Get();
  int* b = p.Get();
  std::atomic<bool> got{false};
  std::thread t([&] {
    int* c = p.Get();
    got = true;
    p.Put(c);
  });
  EXPECT_FALSE(got.load());
  p.Put(a);
  t.join();
  EXPECT_TRUE(got.load());
  p.Put(b);
  EXPECT_EQ(p.Made(), 2u);
}

}  // namespace
}  // namespace hollin::device
