/*
 * Drives the appc-route-info route against a fake backend whose stored route info is replaced for
 * each case, and compares the status and the exact body.
 */
#include <gmock/gmock.h>

#include "ipn/localapi/fixture.h"
#include "ipn/store.h"

namespace hollin::localapi {
namespace {

class AppcRouteInfoTest : public LocalAPIFixture {};

TEST_F(AppcRouteInfoTest, StoredState) {
  appctype::RouteInfo full;
  full.Control = {netip::MustParsePrefix("10.0.0.0/24")};
  // A domain without addresses is included because its empty list has to come out as null, not as
  // [].
  full.Domains = {{"a.example", {netip::MustParseAddr("192.0.2.1"), netip::MustParseAddr("2001:db8::1")}},
                  {"b.example", {}}};
  full.Wildcards = {"corp.example"};
  struct Case {
    std::string name, method;
    std::optional<Result<appctype::RouteInfo>> stored;  // none: nothing stored
    int status;
    std::string body;
  };
  // An error that wraps ErrStateNotExist counts as nothing stored and gives 200 with {}, while
  // another read error gives 500 with its text.
  const std::vector<Case> cases = {
      {"nothing stored", "GET", std::nullopt, 200, "{}\n"},
      {"stored", "GET", full, 200,
       "{\"Control\":[\"10.0.0.0/24\"],\"Domains\":{\"a.example\":[\"192.0.2.1\",\"2001:db8::1\"],"
       "\"b.example\":null},\"Wildcards\":[\"corp.example\"]}\n"},
      {"read fails", "GET", Result<appctype::RouteInfo>(NewError("store broken")), 500,
       "{\"error\":\"store broken\"}\n"},
      {"not-exist wrapped", "GET", Result<appctype::RouteInfo>(Errorf("profile: %w", ipn::ErrStateNotExist())), 200,
       "{}\n"},
      {"post", "POST", full, 405, "only GET allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope releases the fake's mutex before the request is made.
      MutexLock l(fake_->mu);
      fake_->routeInfo = c.stored;
    }
    Reply r = Do(c.method, "/localapi/v0/appc-route-info");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The refused POST answers in plain text, so the JSON type is expected only of the other
    // cases.
    if (c.status != 405) {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      EXPECT_TRUE(fake_->Called("ReadRouteInfo"));
    }
  }
}

}  // namespace
}  // namespace hollin::localapi
