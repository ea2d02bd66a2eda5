/*
 * Tests CloudInfo::GetPublicIPs() against a stub metadata service. On AWS it fetches a token,
 * lists the network interfaces, then asks each one for its public IPv4 and its IPv6 addresses and
 * returns them sorted. The tests look at the result and at the requests the stub recorded, since
 * some cases are about what must not be asked.
 */
#include "util/cloudinfo/cloudinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/metadata_stub.h"

namespace hollin::cloudinfo {
namespace {

using testsupport::MetadataStub;

const std::string kMacs = "GET /latest/meta-data/network/interfaces/macs/";
const std::string kToken = "PUT /latest/api/token";

// Keeps the order of v, so comparing the joined text also checks the sorting.
std::string Join(const std::vector<netip::Addr>& v) {
  std::string s;
  for (auto& a : v) s += (s.empty() ? "" : " ") + a.String();
  return s;
}

TEST(CloudInfo, NotAWSOrNoEndpointSendsNothing) {
  MetadataStub stub({});
  // Two of these are not on AWS and the third has no endpoint. Either is enough for an empty list
  // without an error and without a request.
  for (auto ci : {CloudInfo(Discard(), cloudenv::GCP, stub.Addr()), CloudInfo(Discard(), cloudenv::Cloud(), stub.Addr()),
                  CloudInfo(Discard(), cloudenv::AWS, "")}) {
    auto r = ci.GetPublicIPs(Background());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  EXPECT_TRUE(stub.Heads().empty());
  // The build's default names no metadata host.
  auto def = CloudInfo::New(Discard()).GetPublicIPs(Background());
  ASSERT_TRUE(def.ok());
  EXPECT_TRUE(def->empty());
}

TEST(CloudInfo, AWSCases) {
  struct Case {
    const char* name;
    // The path is the listed line, a slash and the kind of address. A line "0a:01/" keeps its own
    // slash and so gives "0a:01//ipv6s", while "m1" gives "m1/ipv6s".
    std::map<std::string, std::string> replies;
    std::string want;     // addresses
    std::string wantErr;  // prefix of the error text, empty for none
    std::vector<std::string> contains = {};
  } cases[] = {
      {"two interfaces, sorted, bad line dropped",
       {{kToken, MetadataStub::OK("tok")},
        {kMacs, MetadataStub::OK("0a:01/\n0a:02/\n")},
        {kMacs + "0a:01//public-ipv4s", MetadataStub::OK("203.0.113.9\n")},
        {kMacs + "0a:01//ipv6s", MetadataStub::OK("2001:db8::1\ngarbage\n")},
        {kMacs + "0a:02//public-ipv4s", MetadataStub::Status(404)},
        {kMacs + "0a:02//ipv6s", MetadataStub::OK("2001:db8::2")}},
       "203.0.113.9 2001:db8::1 2001:db8::2",
       ""},
      {"wrong server header", {{kToken, MetadataStub::OK("tok", false)}}, "",
       "unexpected server header: \"\""},
      {"interface list 404", {{kToken, MetadataStub::OK("tok")}}, "", ""},
      {"v4 500 skips v6; every fetch failing",
       {{kToken, MetadataStub::OK("tok")},
        {kMacs, MetadataStub::OK("m1\nm2")},
        {kMacs + "m1/public-ipv4s", MetadataStub::Status(500)},
        {kMacs + "m1/ipv6s", MetadataStub::OK("2001:db8::9")},
        {kMacs + "m2/public-ipv4s", MetadataStub::OK("")},
        {kMacs + "m2/ipv6s", MetadataStub::Status(503)}},
       "",
       "getting IP addresses: ",
       {"getting IPv4 addresses for \"m1\": unexpected status code: 500",
        "parsing IP address \"\"", "getting IPv6 addresses for \"m2\": unexpected status code: 503"}},
  };
  for (const auto& c : cases) {
    MetadataStub stub(c.replies);
    CloudInfo ci(Discard(), cloudenv::AWS, stub.Addr());
    auto r = ci.GetPublicIPs(Background());
    // Partial trouble is not an error: in the first case a 404 and a garbage line still leave
    // three addresses. In the last case no address is found, and the one error must name what went
    // wrong on both interfaces.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.err().Message();
      EXPECT_EQ(Join(*r), c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      std::string msg = r.err().Message();
      EXPECT_EQ(msg.rfind(c.wantErr, 0), 0u) << c.name << ": " << msg;
      for (auto& s : c.contains) EXPECT_NE(msg.find(s), std::string::npos) << c.name << ": " << msg;
    }
    // The stub holds a usable IPv6 reply for m1, so asking for it would also turn the expected
    // error into a success.
    if (std::string(c.name).rfind("v4 500", 0) == 0) {
      for (auto& l : stub.Lines()) EXPECT_NE(l, kMacs + "m1/ipv6s") << "asked v6 after a failed v4";
    }
  }
}

TEST(CloudInfo, TokenRequestAndHeaders) {
  MetadataStub stub({{kToken, MetadataStub::OK("sekrit")}, {kMacs, MetadataStub::OK("m")},
                     {kMacs + "m/public-ipv4s", MetadataStub::OK("198.51.100.4")}});
  CloudInfo ci(Discard(), cloudenv::AWS, stub.Addr());
  auto r = ci.GetPublicIPs(Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Join(*r), "198.51.100.4");
  auto heads = stub.Heads();
  // Guards the two indexes below: the first request fetches the token and the second must already
  // carry it.
  ASSERT_GE(heads.size(), 2u);
  EXPECT_NE(heads[0].find("X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 10"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("X-Aws-Ec2-Metadata-Token: sekrit"), std::string::npos) << heads[1];
}

TEST(CloudInfo, SilentServiceTimesOut) {
  MetadataStub stub({}, /*silent=*/true);
  CloudInfo ci(Discard(), cloudenv::AWS, stub.Addr());
  auto r = ci.GetPublicIPs(Background());
  ASSERT_FALSE(r.ok());
  // The time limit may surface as a context deadline or as a network timeout; both are accepted.
  EXPECT_TRUE(Is(r.err(), ErrDeadlineExceeded()) || IsTimeout(r.err())) << r.err().Message();
  // The prefix shows that the wait ended in the token step, before any interface was asked for.
  EXPECT_EQ(r.err().Message().rfind("making token request to metadata service: ", 0), 0u) << r.err().Message();
}

}  // namespace
}  // namespace hollin::cloudinfo
