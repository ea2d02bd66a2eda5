// The proxy's DNS client against an independent responder on loopback, dialed through the node.
#include <gtest/gtest.h>

#include "internal/core/netutil/dns.h"
#include "internal/harmony/harness.h"
#include "internal/harmony/proxy.h"

namespace hollin::harmony {
namespace {

using harmonytest::LoopbackNode;
using harmonytest::Responder;

class DNSClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(responder_.ok()) << "the DNS responder did not start";
    node_.Redirect(std::string(VellnetDNSAddr), responder_.Addr());
  }
  Responder responder_;
  LoopbackNode node_;
};

TEST_F(DNSClient, Lookups) {
  struct Case {
    std::string name;
    std::string want;  // an address, or "err: " and the error
    std::vector<std::string> queries;
  };
  std::vector<Case> cases = {
      {"v4.test", "100.64.0.7", {"v4.test 1"}},
      // A first; only when that fails, AAAA.
      {"v6.test", "fd7a:115c:a1e0::9", {"v6.test 1", "v6.test 28"}},
      {"both.test", "100.64.0.8", {"both.test 1"}},
      {"cname.test", "100.64.0.10", {"cname.test 1"}},
      {"Case.Test", "100.64.0.11", {"case.test 1"}},
      // One query, one reply each: a reply that fails a check is not waited past.
      {"wrongid.test", "err: A: dns 事务 ID 不符", {"wrongid.test 1", "wrongid.test 28"}},
      {"tc.test", "err: A: dns reply truncated (TC bit); AAAA: dns reply truncated (TC bit)",
       {"tc.test 1", "tc.test 28"}},
      {"loop.test",
       "err: A: dns name has more than 16 compression pointers; AAAA: dns name has more than 16 compression pointers",
       {"loop.test 1", "loop.test 28"}},
      {"nx.test", "err: A: dns rcode 3; AAAA: dns rcode 3", {"nx.test 1", "nx.test 28"}},
  };
  for (const auto& c : cases) {
    auto got = resolveVellnetName(node_, c.name);
    if (c.want.rfind("err: ", 0) == 0) {
      ASSERT_FALSE(got.ok()) << c.name << " gave " << got->String();
      EXPECT_EQ(got.err().Message().rfind(c.want.substr(5), 0), 0u) << c.name << ": " << got.err().Message();
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Message();
      EXPECT_EQ(got->String(), c.want) << c.name;
    }
    EXPECT_EQ(responder_.Queries(), c.queries) << c.name;
  }
}

TEST_F(DNSClient, WrongIDNamesBothIDs) {
  auto got = netstackLookup(node_, "wrongid.test", netutil::TypeA);
  ASSERT_FALSE(got.ok());
  // The responder flips bits of the first ID byte.
  EXPECT_TRUE(got.err().Message().rfind("dns 事务 ID 不符: got 0x", 0) == 0) << got.err().Message();
  EXPECT_NE(got.err().Message().find(" want 0x"), std::string::npos);
  responder_.Queries();
}

TEST_F(DNSClient, QueriesGoThroughTheNodeOverUDP) {
  ASSERT_TRUE(resolveVellnetName(node_, "v4.test").ok());
  auto dials = node_.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0], (LoopbackNode::DialRecord{"udp", "100.100.100.100:53"}));
  responder_.Queries();
}

TEST_F(DNSClient, ResolverAddressIsUsedAsGiven) {
  auto got = netstackLookupAt(node_, "v6.test", netutil::TypeAAAA, responder_.Addr());
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->String(), "fd7a:115c:a1e0::9");
  EXPECT_EQ(node_.Dials().back(), (LoopbackNode::DialRecord{"udp", responder_.Addr()}));
  responder_.Queries();
}

TEST_F(DNSClient, FailuresBeforeAnyQuery) {
  // A name BuildQuery refuses is never sent; a dial failure is returned as it is.
  auto bad = netstackLookup(node_, "host.example.", netutil::TypeA);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "bad label in \"host.example.\"");
  auto unreachable = netstackLookupAt(node_, "v4.test", netutil::TypeA, "192.0.2.1:53");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.err().Message(), "test node: 192.0.2.1:53 is out of reach");
  EXPECT_EQ(responder_.Queries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hollin::harmony
