// Resolver records: the plain-resolver address, equality, copies and the view.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "types/dnstype/dnstype.h"

namespace hollin::dnstype {
namespace {

TEST(Resolver, IPPort) {
  struct Case {
    std::string addr;
    std::string want;  // empty: none
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", "8.8.8.8:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"1.2.3.4:99", "1.2.3.4:99"},
      {"https://dns.example/dns-query", ""},
      {"tls://1.2.3.4", ""},
      {"h1.2.3.4", ""},
      {"t8.8.8.8", ""},
      {"dns.example", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto [ap, ok] = Resolver{c.addr, {}, false}.IPPort();
    EXPECT_EQ(ok, !c.want.empty());
    if (ok) {
      EXPECT_EQ(ap.String(), c.want);
    }
  }
}

TEST(Resolver, EqualCloneView) {
  Resolver a{"https://x", {netip::MustParseAddr("fe80::1%eth0")}, true};
  Resolver b = a;
  EXPECT_TRUE(a.Equal(b));
  // b has its own list, so only its zone changes, from eth0 to eth1, while a keeps the old one.
  b.BootstrapResolution[0] = netip::MustParseAddr("fe80::1%eth1");
  EXPECT_FALSE(a.Equal(b)) << "zones count";
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equal(a, std::nullopt));
  EXPECT_TRUE(Equal(a, a));

  // Clearing the clone's list must leave the one address in a.
  Resolver c = a.Clone();
  c.BootstrapResolution.clear();
  EXPECT_EQ(a.BootstrapResolution.size(), 1u);

  auto shared = std::make_shared<const Resolver>(a);
  ResolverView v = View(shared);
  // The same field address shows that the view reads the shared record in place instead of copying
  // it.
  EXPECT_EQ(&v.Addr(), &shared->Addr);
  EXPECT_EQ(v.BootstrapResolution().Len(), 1u);
  EXPECT_TRUE(v.UseWithExitNode());
  // This view is over a separate copy, so equality has to come from the contents.
  EXPECT_TRUE(v.Equal(View(std::make_shared<const Resolver>(a))));
  EXPECT_EQ(*json::Marshal(v), R"({"Addr":"https://x","BootstrapResolution":["fe80::1%eth0"],"UseWithExitNode":true})");
  EXPECT_EQ(*json::Marshal(Resolver{}), "{}");
  ResolverView empty;
  EXPECT_FALSE(empty.UnmarshalJSON(""));
  EXPECT_FALSE(empty.Valid());
  // A view that already holds a record refuses to be filled again.
  EXPECT_EQ(v.UnmarshalJSON("{}").Message(), "already initialized");
}

}  // namespace
}  // namespace hollin::dnstype
