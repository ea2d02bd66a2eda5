#include "wgengine/magicsock/magicsock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"
#include "base/task.h"
#include "net/netcheck/report.h"
#include "net/netmon/netmontest/netmontest.h"
#include "net/stun/stun.h"
#include "util/eventbus/eventbus.h"

namespace hollin::magicsock {
namespace {

// A binding success response for tx mapping to an IPv4 addr.
Bytes Response(const stun::TxID& tx, netip::AddrPort addr) {
  Bytes b = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  uint16_t port = addr.Port() ^ 0x2112;
  auto ip = addr.Addr().As4();
  b.insert(b.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port), uint8_t(ip[0] ^ 0x21),
                     uint8_t(ip[1] ^ 0x12), uint8_t(ip[2] ^ 0xa4), uint8_t(ip[3] ^ 0x42)});
  return b;
}

struct Sent {
  Bytes b;
  netip::AddrPort to;
};

// The report the magic socket sees is the netcheck client's: a STUN answer through
// ReceiveSTUNPacket gives UDP, the public address and the home region.
TEST(MagicsockChecker, ReportsThroughTheInterface) {
  eventbus::Bus bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus, &DefaultClock());
  netmon::State st;
  st.HaveV4 = true;
  mon->SetState(st);
  mon->Hint();
  auto sent = Chan<Sent>::Unbounded();
  NetCheckerConfig cfg;
  cfg.logf = LineLogf([](std::string_view) {});
  cfg.netMon = mon->Get();
  cfg.useDNSCache = false;
  cfg.sendPacket = [&sent](std::span<const uint8_t> b, netip::AddrPort to) -> Result<size_t> {
    sent.Send(Sent{Bytes(b.begin(), b.end()), to});
    return b.size();
  };
  std::unique_ptr<NetChecker> nc = DefaultNetChecker()(std::move(cfg));

  EXPECT_EQ(nc->GetReport(Background(), nullptr).err().Message(), "netcheck: GetReport: DERP map is nil");

  vellcfg::DERPMap dm;
  dm.Regions.emplace();
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(7);
  r.RegionCode = "r7";
  vellcfg::DERPNode n;
  n.Name = "7a";
  n.RegionID = r.RegionID;
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.STUNPort = 3478;
  r.Nodes.emplace();
  r.Nodes->push_back(n);
  (*dm.Regions)[r.RegionID] = r;

  const netip::AddrPort pub = netip::MustParseAddrPort("198.51.100.9:4242");
  WaitGroup wg;
  wg.Go("stun-responder", [&] {
    auto s = sent.Recv();
    if (!s) return;
    stun::TxID tx = stun::ParseBindingRequest(s->b).tx;
    nc->ReceiveSTUNPacket(Response(tx, pub), s->to);
  });
  auto rep = nc->GetReport(Background(), &dm);
  wg.Wait();
  ASSERT_TRUE(rep.ok()) << rep.err().Message();
  EXPECT_TRUE((*rep)->UDP);
  EXPECT_TRUE((*rep)->IPv4 && (*rep)->IPv4CanSend);
  EXPECT_EQ((*rep)->GlobalV4, pub);
  EXPECT_FALSE((*rep)->GlobalV6.IsValid());
  EXPECT_EQ((*rep)->PreferredDERP, 7);
  // The rest of the client's report comes along: latency per family, the whole report itself, and
  // a mapping nobody could compare (one server) left unset.
  EXPECT_EQ((*rep)->RegionLatency.count(7), 1u);
  EXPECT_EQ((*rep)->RegionV4Latency.count(7), 1u);
  EXPECT_TRUE((*rep)->RegionV6Latency.empty());
  EXPECT_EQ((*rep)->MappingVariesByDestIP.String(), "");
  ASSERT_NE((*rep)->Full, nullptr);
  EXPECT_EQ((*rep)->Full->GlobalV4, pub);
  bus.Close();
}

// In only-TCP-443 mode, read at each report, the client sends no STUN.
TEST(MagicsockChecker, OnlyTCP443SendsNoSTUN) {
  eventbus::Bus bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus, &DefaultClock());
  netmon::State st;
  st.HaveV4 = true;
  mon->SetState(st);
  mon->Hint();
  std::atomic<int> sent{0};
  std::atomic<int> asked{0};
  NetCheckerConfig cfg;
  cfg.logf = LineLogf([](std::string_view) {});
  cfg.netMon = mon->Get();
  cfg.useDNSCache = false;
  cfg.sendPacket = [&sent](std::span<const uint8_t> b, netip::AddrPort) -> Result<size_t> {
    sent++;
    return b.size();
  };
  cfg.onlyTCP443 = [&asked] {
    asked++;
    return true;
  };
  std::unique_ptr<NetChecker> nc = DefaultNetChecker()(std::move(cfg));
  vellcfg::DERPMap dm;
  dm.Regions.emplace();
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(7);
  r.RegionCode = "r7";
  vellcfg::DERPNode n;
  n.Name = "7a";
  n.RegionID = r.RegionID;
  n.HostName = "127.0.0.1";
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.STUNPort = 3478;
  n.DERPPort = 1;  // refused: the HTTPS check fails at once
  r.Nodes.emplace();
  r.Nodes->push_back(n);
  (*dm.Regions)[r.RegionID] = r;
  (void)nc->GetReport(Background(), &dm);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(sent.load(), 0);
  bus.Close();
}

}  // namespace
}  // namespace hollin::magicsock
