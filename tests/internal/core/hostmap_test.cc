#include "internal/core/hostmap.h"

#include <gtest/gtest.h>

namespace hollin::core {
namespace {

TEST(ParseHostMap, Pieces) {
  struct Case {
    std::string text;
    HostMap want;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"a.example=100.64.0.1", {{"a.example", "100.64.0.1"}}},
      // Pieces are trimmed, but blanks around "=" belong to the name and the address.
      {"  a.example = 100.64.0.1 ,\tb=2\n", {{"a.example ", " 100.64.0.1"}, {"b", "2"}}},
      // Malformed pieces are skipped; the others still count.
      {"noequals,=addr,name=,,ok=1", {{"ok", "1"}}},
      // Only the first "=" splits; the address is kept as written.
      {"n=a=b", {{"n", "a=b"}}},
      // A later entry replaces an earlier one.
      {"n=1,n=2", {{"n", "2"}}},
      // No case folding, no validation.
      {"Portal.Example=not an address", {{"Portal.Example", "not an address"}}},
      // Unicode white space is trimmed too.
      {"\u00a0x=1\u3000", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseHostMap(c.text), c.want) << c.text;
  }
}

TEST(LookupHostMap, Rules) {
  struct Case {
    std::string entries;
    std::string host;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"portal.example=100.64.0.22", "portal.example", "100.64.0.22"},
      {"portal.example=100.64.0.22", "x.portal.example", "100.64.0.22"},
      {"portal.example=100.64.0.22", "shop-portal.example", "100.64.0.22"},
      {"portal.example=100.64.0.22", "a-b-portal.example", "100.64.0.22"},
      {"portal.example=100.64.0.22", "portal", std::nullopt},
      {"portal.example=100.64.0.22", "other.example", std::nullopt},
      {"portal.example=100.64.0.22", "y.x.portal.example", std::nullopt},
      {"portal.example=100.64.0.22", "portal-shop.example", std::nullopt},
      {"portal.example=100.64.0.22", "shop-portal.other", std::nullopt},
      // A first label that is only a dash and the key's label still ends in "-" and that label.
      {"portal.example=100.64.0.22", "-portal.example", "100.64.0.22"},
      // The other way round: the key's first label carries the dashed prefix.
      {"shop-portal.example=100.64.0.23", "portal.example", "100.64.0.23"},
      {"shop-portal.example=100.64.0.23", "hop-portal.example", std::nullopt},
      {"example=100.64.0.9", "anything.example", "100.64.0.9"},
      {"example=100.64.0.9", "example", "100.64.0.9"},
      {"example=100.64.0.9", "a.b.example", std::nullopt},
      {"100.64.0.15=100.64.0.16", "100.64.0.15", "100.64.0.16"},
      {"example=1", ".example", std::nullopt},
      // Case matters: names are stored and compared as written.
      {"portal.example=100.64.0.22", "Portal.example", std::nullopt},
      {"", "a.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupHostMap(parseHostMap(c.entries), c.host), c.want) << c.entries << " / " << c.host;
  }
}

TEST(LookupHostMap, ExactEntryWinsOverRelatedOnes) {
  auto m = parseHostMap("example=100.64.0.1,a.example=100.64.0.2");
  EXPECT_EQ(LookupHostMap(m, "a.example"), "100.64.0.2");
  EXPECT_EQ(LookupHostMap(m, "b.example"), "100.64.0.1");
}

TEST(LookupHostMap, SeveralMatchesPickTheSameEntryWhateverTheOrderWritten) {
  auto a = parseHostMap("zz-portal.example=100.64.0.3,portal.example=100.64.0.2,example=100.64.0.1");
  auto b = parseHostMap("example=100.64.0.1,portal.example=100.64.0.2,zz-portal.example=100.64.0.3");
  auto got = LookupHostMap(a, "shop-portal.example");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(LookupHostMap(b, "shop-portal.example"), got);
}

}  // namespace
}  // namespace hollin::core
