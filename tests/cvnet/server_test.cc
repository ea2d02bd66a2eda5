#include "cvnet/server.h"

#include <gtest/gtest.h>

#include "base/net/errors.h"

namespace hollin::cvnet {
namespace {

// Until the node's components exist, every operation says so, and the failed start stays failed.
TEST(Server, ReportsThatItCannotStartANode) {
  Server s;
  s.Dir = "/nonexistent";
  Error first = s.Start();
  ASSERT_TRUE(first);
  EXPECT_TRUE(Is(first, ErrNodeNotBuilt()));
  EXPECT_EQ(first.Message(), "cvnet: " + ErrNodeNotBuilt().Message());
  EXPECT_EQ(s.Start(), first);  // the stored result, not a second attempt

  auto up = s.Up(Background());
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.err().Message(), "cvnet.Up: " + first.Message());
  auto lc = s.LocalClient();
  ASSERT_FALSE(lc.ok());
  EXPECT_EQ(lc.err(), first);
  auto c = s.Dial(Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err(), first);
}

TEST(Server, CloseRunsOnce) {
  Server s;
  EXPECT_FALSE(s.Close());
  Error again = s.Close();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Is(again, net::ErrClosed()));
  EXPECT_EQ(again.Message().rfind("cvnet: ", 0), 0u);
}

}  // namespace
}  // namespace hollin::cvnet
