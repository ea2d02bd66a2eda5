#include "types/result/result.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strconv.h"

namespace hollin::result {
namespace {

TEST(OfTest, ValueAndErrorResults) {
  const hollin::Error readErr = NewError("read /proc/net/route: input/output error");
  Of<Bytes> ok = Value(Bytes{'a', 'b'});
  Of<Bytes> failed = Error<Bytes>(readErr);
  Of<Bytes> zero;

  auto [v, err] = ok.Value();
  EXPECT_EQ(v, (Bytes{'a', 'b'}));
  EXPECT_FALSE(err);
  EXPECT_FALSE(ok.Err());

  auto [fv, ferr] = failed.Value();
  EXPECT_TRUE(fv.empty());
  EXPECT_EQ(ferr, readErr);
  EXPECT_EQ(failed.Err(), readErr);

  EXPECT_FALSE(zero.Err());
  EXPECT_TRUE(zero.Value().first.empty());

  std::string s = "line";
  auto moved = Value(std::move(s)).Value();
  EXPECT_EQ(moved.first, "line");
}

}  // namespace
}  // namespace hollin::result
