#include "feature/useproxy/useproxy.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "net/netmon/netmon.h"

namespace hollin::useproxy {
namespace {

TEST(UseProxy, FillsTheHooks) {
  Init();
  EXPECT_TRUE(feature::HookProxyFromEnvironment.IsSet());
  EXPECT_TRUE(feature::HookProxyGetAuthHeader.IsSet());
  ASSERT_TRUE(netmon::GetHooks().ProxyFromEnvironment);
  // The host cleared the variables: the snapshot's lookup finds no proxy.
  auto p = netmon::GetHooks().ProxyFromEnvironment("https://control.invalid/");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "");
}

}  // namespace
}  // namespace hollin::useproxy
