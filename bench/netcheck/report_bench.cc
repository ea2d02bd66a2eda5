// One network report over 30 regions whose STUN servers answer at once (the responder answers
// inside SendPacket), on the real clock.
#include <benchmark/benchmark.h>

#include "net/netcheck/netcheck.h"
#include "net/netmon/netmontest/netmontest.h"
#include "net/stun/stun.h"

namespace hollin::netcheck {
namespace {

// Builds a map of 30 single-node regions and times GetReport against a SendPacket that plays the
// STUN server. Each request is parsed for its transaction ID, and a binding response with that ID
// goes straight to ReceiveSTUNPacket, before SendPacket returns. The client therefore takes in a
// response while its own send is still on the stack. A report that shows no UDP marks the run as
// failed.
void BM_Report30Regions(benchmark::State& state) {
  eventbus::Bus bus = eventbus::New();
  auto mon = netmontest::Monitor::New(bus);
  netmon::State st;
  st.HaveV4 = true;
  mon->SetState(st);
  mon->Hint();
  vellcfg::DERPMap dm;
  dm.Regions.emplace();
  for (int i = 1; i <= 30; i++) {
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(i);
    vellcfg::DERPNode n;
    n.Name = "n" + std::to_string(i);
    n.RegionID = r.RegionID;
    n.IPv4 = "127.0.0.1";
    n.IPv6 = "none";
    r.Nodes.emplace();
    r.Nodes->push_back(n);
    (*dm.Regions)[r.RegionID] = r;
  }
  Client c;
  c.NetMon = mon->Get();
  c.Logf = Discard();
  const netip::AddrPort pub = netip::MustParseAddrPort("198.51.100.9:4242");
  c.SendPacket = [&c, pub](std::span<const uint8_t> b, netip::AddrPort to) -> Result<size_t> {
    stun::TxID tx = stun::ParseBindingRequest(b).tx;
    uint8_t resp[32] = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
    std::copy(tx.begin(), tx.end(), resp + 8);
    // STUN sends the mapped port XORed with the top half of the magic cookie: 4242 is 0x1092,
    // which goes out as 0x3180. The address below is XORed with all four cookie bytes.
    uint16_t port = pub.Port() ^ 0x2112;
    auto ip = pub.Addr().As4();
    const uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port),
                              uint8_t(ip[0] ^ 0x21), uint8_t(ip[1] ^ 0x12), uint8_t(ip[2] ^ 0xa4), uint8_t(ip[3] ^ 0x42)};
    std::copy(attr, attr + 12, resp + 20);
    c.ReceiveSTUNPacket(resp, to);
    return b.size();
  };
  for (auto _ : state) {
    auto r = c.GetReport(Background(), &dm, nullptr);
    if (!r.ok() || !(*r)->UDP) state.SkipWithError("report without UDP");
  }
  bus.Close();
}
BENCHMARK(BM_Report30Regions)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace hollin::netcheck
