/*
 * Checks that the registered feature builds a connector that starts from the stored routes it is
 * given.
 */
#include "appc/appcfeature/appcfeature.h"

#include <gtest/gtest.h>

#include "feature/feature.h"

namespace hollin::appcfeature {
namespace {

TEST(Feature, MakesConnectorsForTheBackend) {
  Init();
  EXPECT_TRUE(feature::IsRegistered("appconnectors"));
  eventbus::Bus bus = eventbus::New();
  appctype::RouteInfo stored;
  stored.Domains = {{"a.example", {netip::MustParseAddr("192.0.2.1")}}};
  auto c = NewConnector({LineLogf([](std::string_view) {}), bus, stored, true});
  EXPECT_TRUE(c->ShouldStoreRoutes());
  EXPECT_EQ(c->DomainRoutes(), stored.Domains);
  // Three bytes cannot hold the 12-byte DNS header, so observing them must return an error.
  const uint8_t shortHeader[] = {0, 1, 0x81};
  EXPECT_TRUE(c->ObserveDNSResponse(shortHeader));
  c->Close();
  bus.Close();
}

}  // namespace
}  // namespace hollin::appcfeature
