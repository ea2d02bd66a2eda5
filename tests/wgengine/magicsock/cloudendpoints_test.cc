// The cloud instance's public addresses among the node's own endpoints: no interface carries
// them, so only the metadata service tells the socket about them.
#include "fixture.h"
#include "support/metadata_stub.h"
#include "util/cloudenv/cloudenv.h"
#include "util/cloudinfo/cloudinfo.h"

namespace hollin::magicsock::testing {
namespace {

using testsupport::MetadataStub;

TEST(CloudEndpoints, PublicAddressesJoinAsLocalWithTheSocketsPorts) {
  const std::string macs = "GET /latest/meta-data/network/interfaces/macs/";
  MetadataStub md({{"PUT /latest/api/token", MetadataStub::OK("tok")},
                   {macs, MetadataStub::OK("0a:01/\n")},
                   {macs + "0a:01//public-ipv4s", MetadataStub::OK("203.0.113.9\n")},
                   {macs + "0a:01//ipv6s", MetadataStub::OK("2001:db8::1\n")}});
  for (bool omitLocal : {false, true}) {
    SCOPED_TRACE(omitLocal ? "local addresses omitted" : "local addresses offered");
    KnobScope omit("CV_DEBUG_OMIT_LOCAL_ADDRS", omitLocal ? "true" : "false");
    Fixture::Config cfg;
    cfg.relayOnly = false;
    cfg.listener = std::make_shared<LoopbackListener>();
    Fixture f(cfg);
    ASSERT_TRUE(f.conn) << f.err.Message();
    f.conn->cloudInfo = std::make_shared<const cloudinfo::CloudInfo>(Discard(), cloudenv::AWS, md.Addr());
    auto eps = f.conn->determineEndpoints(Background());
    ASSERT_TRUE(eps.ok()) << eps.err().Message();

    std::vector<vellcfg::Endpoint> want;
    if (!omitLocal) {
      const uint16_t p4 = f.conn->pconn4.Port(), p6 = f.conn->pconn6.Port();
      ASSERT_NE(p4, 0);
      want.push_back({netip::AddrPortFrom(netip::MustParseAddr("203.0.113.9"), p4), vellcfg::EndpointType::Local});
      // An IPv6 socket that could not bind has no port to offer the address with.
      if (p6 != 0) {
        want.push_back({netip::AddrPortFrom(netip::MustParseAddr("2001:db8::1"), p6), vellcfg::EndpointType::Local});
      }
      want.push_back({f.conn->pconn4.LocalAddr(), vellcfg::EndpointType::Local});
    }
    EXPECT_EQ(*eps, want);
  }
}

}  // namespace
}  // namespace hollin::magicsock::testing
