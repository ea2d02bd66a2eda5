// UPnP against miniupnpd (nftables backend) in a gateway namespace the test makes, reached over
// a veth pair from the test's own namespace. Needs root, network namespaces and nftables, as CI
// has; elsewhere the test is skipped with the reason.
#include <gtest/gtest.h>

#include "base/net/sock.h"
#include "net/portmapper/env.h"
#include "net/portmapper/gateway_ns.h"

namespace hollin::portmapper {
namespace {

const LAN kLAN{netip::MustParseAddr("192.168.77.1"), netip::MustParseAddr("192.168.77.2"),
               netip::MustParsePrefix("192.168.77.0/24")};

// miniupnpd answers a search after a random delay of up to its MX (2 s), often longer than a
// probe's 250 ms; these probes wait out the MX.
constexpr Duration kMX = std::chrono::milliseconds(2100);
// Just after start miniupnpd may miss a search; the magic socket would simply probe again.
std::pair<portmappertype::ProbeResult, Error> ProbeUntilUPnP(Env& e) {
  std::pair<portmappertype::ProbeResult, Error> r;
  for (int i = 0; i < 5; i++) {
    r = e.c->Probe(Background());
    if (r.second || r.first.UPnP) break;
  }
  return r;
}

TEST(Miniupnpd, UPnPMapping) {
  Gateway gw("11.0.0.1", /*natpmp=*/false);
  SKIP_WITHOUT(gw);
  DebugKnobs v;
  v.VerboseLogs = true;
  Env e(kLAN, v, kMX);
  auto [res, err] = ProbeUntilUPnP(e);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.UPnP) << e.Dump();
  EXPECT_FALSE(res.PMP);
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  portmappertype::Mapping m = e.NextEvent();
  EXPECT_EQ(m.Type, "upnp");
  EXPECT_EQ(m.External.Addr().String(), "11.0.0.1");
  std::string list = gw.List();
  EXPECT_NE(list.find(Sprintf("%d->192.168.77.2:41641 'corvane-portmap'", int(m.External.Port()))),
            std::string::npos)
      << list;
  EXPECT_FALSE(e.c->Close());
  list = gw.List();
  EXPECT_EQ(list.find("corvane-portmap"), std::string::npos) << list;
}

TEST(Miniupnpd, NATPMPWhenOn) {
  Gateway gw("11.0.0.1", /*natpmp=*/true);
  SKIP_WITHOUT(gw);
  Env e(kLAN, {}, kMX);
  auto [res, err] = e.c->Probe(Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.PMP) << e.Dump();
  ASSERT_FALSE(e.c->CreateMappingForTest(Background()));
  portmappertype::Mapping m = e.NextEvent();
  EXPECT_EQ(m.Type, "pmp");
  EXPECT_EQ(m.External.Addr().String(), "11.0.0.1");
  std::string list = gw.List();
  EXPECT_NE(list.find(Sprintf("%d->192.168.77.2:41641", int(m.External.Port()))), std::string::npos) << list;
}

TEST(Miniupnpd, PrivateWANReportsUnspecified) {
  // Started public, then given a private WAN address: miniupnpd has no usable external address.
  Gateway gw("11.0.0.1", /*natpmp=*/false);
  SKIP_WITHOUT(gw);
  ASSERT_TRUE(gw.SetWAN("10.99.0.1"));
  DebugKnobs v;
  v.VerboseLogs = true;
  Env e(kLAN, v, kMX);
  EXPECT_TRUE(ProbeUntilUPnP(e).first.UPnP);
  Error err = e.c->CreateMappingForTest(Background());
  EXPECT_TRUE(IsNoMappingError(err)) << err.Message();
  EXPECT_TRUE(e.Logged("UPnP returned unspecified external IP")) << e.Dump();
}

}  // namespace
}  // namespace hollin::portmapper
