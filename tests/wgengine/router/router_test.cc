#include "wgengine/router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin::router {
namespace {

netip::Prefix P(std::string_view s) { return netip::MustParsePrefix(s); }

Config full() {
  Config c;
  c.LocalAddrs = {{P("100.64.0.1/32")}};
  c.Routes = {{P("100.64.0.0/10"), P("0.0.0.0/0")}};
  c.LocalRoutes = {{P("192.168.1.0/24")}};
  c.SubnetRoutes = {{P("10.0.0.0/8")}};
  c.SNATSubnetRoutes = true;
  c.NetfilterMode = preftype::NetfilterMode::On;
  c.NetfilterKind = "nftables";
  return c;
}

TEST(ConfigTest, EqualAndClone) {
  struct Case {
    const char* name;
    void (*mutate)(Config&);
  } cases[] = {
      {"absent routes", [](Config& c) { c.Routes.reset(); }},
      {"empty routes", [](Config& c) { c.Routes.emplace(); }},
      {"reordered routes", [](Config& c) { std::swap((*c.Routes)[0], (*c.Routes)[1]); }},
      {"local route", [](Config& c) { c.LocalRoutes->push_back(P("192.168.2.0/24")); }},
      {"subnet routes", [](Config& c) { c.SubnetRoutes.reset(); }},
      {"mtu", [](Config& c) { c.NewMTU = 1280; }},
      {"stateful", [](Config& c) { c.StatefulFiltering = true; }},
      {"netfilter mode", [](Config& c) { c.NetfilterMode = preftype::NetfilterMode::NoDivert; }},
      {"netfilter kind", [](Config& c) { c.NetfilterKind = "iptables"; }},
      {"cgnat rule", [](Config& c) { c.RemoveCGNATDropRule = true; }},
  };
  const Config base = full();
  for (const auto& c : cases) {
    Config other = full();
    c.mutate(other);
    EXPECT_FALSE(Equal(&base, &other)) << c.name;
    auto cl = Clone(&other);
    EXPECT_TRUE(Equal(&other, cl.get())) << c.name;
  }
  // Absent against empty Routes, and their clones.
  Config absent, empty;
  empty.Routes.emplace();
  EXPECT_FALSE(Equal(&absent, &empty));
  EXPECT_TRUE(Equal(Clone(&empty).get(), &empty));
  EXPECT_TRUE(Equal(Clone(&absent).get(), &absent));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&base, nullptr));
  EXPECT_EQ(Clone(nullptr), nullptr);
}

TEST(FakeRouterTest, LogsAndSucceeds) {
  std::vector<std::string> logs;
  auto r = NewFake(LineLogf([&](std::string_view l) { logs.emplace_back(l); }));
  const Config c = full();
  EXPECT_FALSE(r->Up());
  EXPECT_FALSE(r->Set(&c));
  EXPECT_FALSE(r->Set(nullptr));
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "[v1] warning: fakeRouter.Up: not implemented.",
                      "[v1] warning: fakeRouter.Set: not implemented.",
                      "[v1] warning: fakeRouter.Set: not implemented.",
                      "[v1] warning: fakeRouter.Close: not implemented.",
                  }));
}

}  // namespace
}  // namespace hollin::router
