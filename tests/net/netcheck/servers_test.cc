// Reports against real servers: coturn for STUN over both families, the test relay server for the
// HTTPS check. Durations are real here, so only regions and fields are asserted.

#include <gtest/gtest.h>

#include <string>

#include "base/net/sock.h"
#include "support/coturn.h"
#include "base/task.h"
#include "base/tls/x509.h"
#include "net/netcheck/netcheck.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "util/eventbus/eventbus.h"

namespace hollin::netcheck {
namespace {

using namespace std::chrono_literals;

using testsupport::Coturn;

class NoRawSockets final : public nettype::PacketListenerWithNetIP {
 public:
  Result<nettype::PacketConnPtr> ListenPacket(const Context&, std::string_view, std::string_view) override {
    return ErrnoErr(EPERM, "socket");
  }
};

vellcfg::DERPNode Node(int region, uint16_t stunPort, uint16_t derpPort) {
  vellcfg::DERPNode n;
  n.Name = std::to_string(region) + "a";
  n.RegionID = vellcfg::DERPRegionID(region);
  n.HostName = "localhost";  // the relay server's certificate names it; never resolved
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "::1";
  n.STUNPort = stunPort;
  n.DERPPort = derpPort;
  return n;
}

vellcfg::DERPMap Map(const std::vector<vellcfg::DERPNode>& nodes) {
  vellcfg::DERPMap dm;
  dm.Regions.emplace();
  for (const auto& n : nodes) {
    vellcfg::DERPRegion r;
    r.RegionID = n.RegionID;
    r.RegionCode = "r" + std::to_string(n.RegionID.Int());
    r.Nodes.emplace();
    r.Nodes->push_back(n);
    (*dm.Regions)[r.RegionID] = r;
  }
  return dm;
}

struct Env {
  Env() {
    mon = netmontest::Monitor::New(bus, &DefaultClock());
    netmon::State st;
    st.HaveV4 = st.HaveV6 = true;
    mon->SetState(st);
    mon->Hint();
    c.NetMon = mon->Get();
    c.Verbose = true;
    c.Logf = LineLogf([this](std::string_view l) {
      MutexLock lk(mu);
      logs.emplace_back(l);
    });
    c.ICMPListener = std::make_shared<NoRawSockets>();
  }
  ~Env() { bus.Close(); }
  std::string LastReportLine() {
    MutexLock lk(mu);
    for (auto it = logs.rbegin(); it != logs.rend(); ++it)
      if (it->rfind("[v1] report: ", 0) == 0) return *it;
    return "";
  }
  bool Logged(std::string_view s) {
    MutexLock lk(mu);
    for (auto& l : logs)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }

  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon;
  Client c;
  Mutex mu;
  std::vector<std::string> logs;
};

TEST(NetcheckServers, CoturnOnBothFamilies) {
  Coturn a;
  Coturn b(a.port());
  ASSERT_TRUE(a.ok() && b.ok()) << "cannot start turnserver";
  auto s4 = net::ListenPacket("udp4", "127.0.0.1:0");
  auto s6 = net::ListenPacket("udp6", "[::1]:0");
  ASSERT_TRUE(s4.ok() && s6.ok());
  Env e;
  e.c.SendPacket = [&](std::span<const uint8_t> p, netip::AddrPort to) -> Result<size_t> {
    return (to.Addr().Is4() ? *s4 : *s6)->WriteToUDPAddrPort(p, to);
  };
  WaitGroup readers;
  for (auto* s : {&*s4, &*s6}) {
    readers.Go("stun-reader", [&e, sock = *s] {
      uint8_t buf[1500];
      for (;;) {
        auto got = sock->ReadFromUDPAddrPort(buf);
        if (!got.ok()) return;
        e.c.ReceiveSTUNPacket(std::span<const uint8_t>(buf, got->n), got->from);
      }
    });
  }
  vellcfg::DERPMap dm = Map({Node(1, a.port(), 1), Node(2, b.port(), 1)});
  // coturn is ready once it answers; a report without UDP is retried. A probe is skipped once its
  // region has a latency and its family has one from any region, so which regions a family lists
  // depends on how the answers race the later probes (under emulation they often win).
  Result<std::shared_ptr<const Report>> r = NewError("no report");
  for (int i = 0; i < 10 && (!r.ok() || !(*r)->UDP || (*r)->RegionLatency.size() < 2 ||
                             (*r)->RegionV4Latency.empty() || (*r)->RegionV6Latency.empty());
       i++) {
    r = e.c.GetReport(Background(), &dm, nullptr);
  }
  (void)(*s4)->Close();
  (void)(*s6)->Close();
  readers.Wait();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  const Report& rep = **r;
  const netip::AddrPort v4 = (*s4)->LocalAddrPort(), v6 = (*s6)->LocalAddrPort();
  EXPECT_TRUE(rep.UDP);
  EXPECT_TRUE(rep.IPv4 && rep.IPv6);
  EXPECT_EQ(rep.GlobalV4, v4);
  EXPECT_EQ(rep.GlobalV6, v6);
  EXPECT_EQ(rep.MappingVariesByDestIP.String(), "false");
  EXPECT_EQ(rep.RegionLatency.size(), 2u);
  EXPECT_TRUE(rep.RegionLatency.count(1) && rep.RegionLatency.count(2));
  for (const RegionLatency* m : {&rep.RegionV4Latency, &rep.RegionV6Latency}) {
    EXPECT_FALSE(m->empty());
    for (const auto& [region, lat] : *m) {
      // The combined figure is the lower of the families'.
      ASSERT_TRUE(rep.RegionLatency.count(region)) << region;
      EXPECT_LE(rep.RegionLatency.at(region), lat) << region;
    }
  }
  auto [g4, g6] = rep.GetGlobalAddrs();
  EXPECT_EQ(g4, std::vector<netip::AddrPort>{v4});
  EXPECT_EQ(g6, std::vector<netip::AddrPort>{v6});
  EXPECT_TRUE(rep.PreferredDERP == 1 || rep.PreferredDERP == 2);
}

// Relay-only: every send is swallowed, so after the STUN wait each region is measured with one
// GET of the latency check over the relay client's TLS connection.
TEST(NetcheckServers, RelayOnlyMeasuresOverHTTPS) {
  derpserver::Options big;
  big.IPv6 = false;
  big.LatencyBodySize = 20000;  // more than is read: still a latency
  derpserver::Options refusing;
  refusing.IPv6 = false;
  refusing.LatencyStatus = 503;
  refusing.LatencyBodySize = 10;
  auto ok = derpserver::Server::Start(big);
  auto bad = derpserver::Server::Start(refusing);
  Env e;
  e.c.SendPacket = [](std::span<const uint8_t> p, netip::AddrPort) -> Result<size_t> { return p.size(); };
  auto cfg = std::make_shared<tls::Config>();
  auto pool = std::make_shared<tls::CertPool>();
  ASSERT_TRUE(pool->AppendCertsFromPEM(ok->CAPEM()) && pool->AppendCertsFromPEM(bad->CAPEM()));
  cfg->RootCAs = pool;
  e.c.DERPTLSConfig = cfg;
  vellcfg::DERPNode n1 = Node(1, 1, ok->Port4()), n2 = Node(2, 1, bad->Port4());
  n1.IPv6 = n2.IPv6 = "none";
  vellcfg::DERPMap dm = Map({n1, n2});
  auto r = e.c.GetReport(Background(), &dm, nullptr);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  const Report& rep = **r;
  EXPECT_FALSE(rep.UDP);
  EXPECT_TRUE(rep.IPv4CanSend);
  EXPECT_TRUE(rep.IPv4);
  EXPECT_EQ(rep.RegionLatency.size(), 1u);
  EXPECT_TRUE(rep.RegionLatency.count(1));
  EXPECT_TRUE(rep.RegionV4Latency.empty() && rep.RegionV6Latency.empty());
  EXPECT_FALSE(rep.GlobalV4.IsValid() || rep.GlobalV6.IsValid());
  EXPECT_EQ(rep.PreferredDERP, 1);
  EXPECT_EQ(e.LastReportLine(),
            "[v1] report: udp=false icmpv4=false v6=false v6os=true mapvarydest= portmap=? derp=1 derpdist=");
  EXPECT_TRUE(e.Logged("[v1] netcheck: measuring HTTPS latency of r2 (2): unexpected status code: 503 "
                       "(Service Unavailable)"));
  EXPECT_EQ(ok->LatencyChecks(), 1);
  EXPECT_EQ(bad->LatencyChecks(), 1);
  EXPECT_EQ(ok->LatencyCheckHost(), "localhost");
}

}  // namespace
}  // namespace hollin::netcheck
