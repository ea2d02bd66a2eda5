#include "net/netcheck/netcheck.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "net/netmon/netmontest/netmontest.h"
#include "net/stun/stun.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::netcheck {
namespace {

using namespace std::chrono_literals;

int64_t Metric(const std::string& name) {
  for (auto* m : clientmetric::Metrics())
    if (m->Name() == name) return m->Value();
  return 0;
}

vellcfg::DERPMap ThreeRegions() {
  vellcfg::DERPMap dm;
  dm.Regions.emplace();
  for (int i = 1; i <= 3; i++) {
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(i);
    r.RegionCode = "r" + std::to_string(i);
    vellcfg::DERPNode n;
    n.Name = "n" + std::to_string(i);
    n.RegionID = r.RegionID;
    n.IPv4 = "127.0.0.1";
    n.IPv6 = "none";
    n.STUNPort = 3478 + i;
    r.Nodes.emplace();
    r.Nodes->push_back(n);
    (*dm.Regions)[r.RegionID] = r;
  }
  return dm;
}

// A binding success response for tx mapping to addr.
Bytes Response(const stun::TxID& tx, netip::AddrPort addr) {
  Bytes b = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  uint16_t port = addr.Port() ^ 0x2112;
  auto ip = addr.Addr().As4();
  b.insert(b.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port), uint8_t(ip[0] ^ 0x21),
                     uint8_t(ip[1] ^ 0x12), uint8_t(ip[2] ^ 0xa4), uint8_t(ip[3] ^ 0x42)});
  return b;
}

// Refuses raw sockets, as for an application without the right to open them.
class NoRawSockets final : public nettype::PacketListenerWithNetIP {
 public:
  Result<nettype::PacketConnPtr> ListenPacket(const Context&, std::string_view, std::string_view) override {
    return ErrnoErr(EPERM, "socket");
  }
};

struct Sent {
  Bytes b;
  netip::AddrPort to;
};

class Harness {
 public:
  Harness() {
    mon = netmontest::Monitor::New(bus, &clock);
    netmon::State st;
    st.HaveV4 = true;
    mon->SetState(st);
    mon->Hint();
    c.NetMon = mon->Get();
    c.TimeNow = &clock;
    c.Logf = LineLogf([this](std::string_view l) {
      MutexLock lk(mu);
      logs.emplace_back(l);
    });
    c.ICMPListener = std::make_shared<NoRawSockets>();
  }
  ~Harness() { bus.Close(); }

  // Starts a report on a task; Wait returns it.
  void Start() {
    while (sent.TryRecv()) {
    }  // what earlier reports sent
    done = Signal();
    wg.Go("report", [this] {
      result = c.GetReport(Background(), &dm, nullptr);
      done.Close();
    });
  }
  Result<std::shared_ptr<const Report>> Wait() {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    Error e = done.Wait(ctx);
    cancel();
    EXPECT_FALSE(e) << "report did not finish";
    wg.Wait();
    return result;
  }
  bool Logged(std::string_view s) {
    MutexLock lk(mu);
    for (auto& l : logs)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::string LastReportLine() {
    MutexLock lk(mu);
    for (auto it = logs.rbegin(); it != logs.rend(); ++it)
      if (it->rfind("[v1] report: ", 0) == 0) return *it;
    return "";
  }

  FakeClock clock;
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon;
  vellcfg::DERPMap dm = ThreeRegions();
  Client c;
  Chan<Sent> sent = Chan<Sent>::Unbounded();
  Signal done;
  WaitGroup wg;
  Result<std::shared_ptr<const Report>> result = NewError("not run");
  Mutex mu;
  std::vector<std::string> logs;
};

TEST(Netcheck, OptionAndCallErrors) {
  Harness h;
  int64_t before = Metric("netcheck_report");
  GetReportOpts both;
  both.OnlySTUN = both.OnlyTCP443 = true;
  auto r = h.c.GetReport(Background(), &h.dm, &both);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  EXPECT_EQ(Metric("netcheck_report"), before);
  EXPECT_EQ(h.c.GetReport(Background(), nullptr, nullptr).err().Message(), "netcheck: GetReport: DERP map is nil");
}

TEST(Netcheck, STUNAnswersEndTheWaitEarly) {
  Harness h;
  h.c.SendPacket = [&h](std::span<const uint8_t> b, netip::AddrPort to) -> Result<size_t> {
    h.sent.Send(Sent{Bytes(b.begin(), b.end()), to});
    return b.size();
  };
  const netip::AddrPort pub = netip::MustParseAddrPort("198.51.100.9:4242");
  int64_t full = Metric("netcheck_report_full");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    h.Start();
    std::vector<Sent> s;
    for (int i = 0; i < 3; i++) s.push_back(*h.sent.Recv());
    // Our own request coming back and unrelated bytes change nothing.
    h.c.ReceiveSTUNPacket(s[0].b, s[0].to);
    h.c.ReceiveSTUNPacket(AsBytes("not stun at all, but twenty bytes or more"), s[0].to);
    h.clock.Advance(10ms);
    for (auto& x : s) h.c.ReceiveSTUNPacket(Response(stun::ParseBindingRequest(x.b).tx, pub), x.to);
    // Enough regions: the wait ends after twice the largest latency in a full report, once in an
    // incremental one.
    h.clock.Advance(round == 0 ? 20ms : 10ms);
    auto r = h.Wait();
    ASSERT_TRUE(r.ok()) << r.err().Message();
    const Report& rep = **r;
    EXPECT_TRUE(rep.UDP);
    EXPECT_TRUE(rep.IPv4);
    EXPECT_EQ(rep.RegionLatency, (RegionLatency{{1, 10ms}, {2, 10ms}, {3, 10ms}}));
    EXPECT_EQ(rep.RegionV4Latency.size(), 3u);
    EXPECT_EQ(rep.MappingVariesByDestIP.String(), "false");
    EXPECT_EQ(rep.GlobalV4, pub);
    EXPECT_EQ(rep.PreferredDERP, 1);
    EXPECT_EQ(h.LastReportLine(), "[v1] report: udp=true v6=false v6os=true mapvarydest=false portmap=? "
                                  "v4a=198.51.100.9:4242 derp=1 derpdist=1v4:10ms,2v4:10ms,3v4:10ms");
  }
  EXPECT_EQ(Metric("netcheck_report_full"), full + 1);
  EXPECT_TRUE(h.Logged("netcheck: received unexpected STUN message response from"));
  EXPECT_EQ(h.c.RecentRegionLatency().size(), 3u);
}

TEST(Netcheck, RelayOnlyFallsBackToHTTPS) {
  Harness h;
  h.c.SendPacket = [&h](std::span<const uint8_t> b, netip::AddrPort to) -> Result<size_t> {
    h.sent.Send(Sent{Bytes(b.begin(), b.end()), to});
    return b.size();  // swallowed: nothing ever answers
  };
  h.c.MeasureHTTPSLatency = [](const Context&, const vellcfg::DERPRegion& r) {
    if (r.RegionID.Int() == 3) return HTTPSLatency{0ms, {}, NewError("unexpected status code: 503 (x)")};
    return HTTPSLatency{r.RegionID.Int() == 1 ? 20ms : 30ms, netip::MustParseAddr("127.0.0.1"), {}};
  };
  int64_t full = Metric("netcheck_report_full");
  h.Start();
  for (int i = 0; i < 3; i++) (void)h.sent.Recv();
  // A second report while this one runs is refused.
  EXPECT_EQ(h.c.GetReport(Background(), &h.dm, nullptr).err().Message(), "invalid concurrent call to GetReport");
  h.clock.Advance(3s);
  auto r = h.Wait();
  ASSERT_TRUE(r.ok()) << r.err().Message();
  const Report& rep = **r;
  EXPECT_FALSE(rep.UDP);
  EXPECT_TRUE(rep.IPv4CanSend);
  EXPECT_TRUE(rep.IPv4);
  EXPECT_FALSE(rep.ICMPv4);
  EXPECT_EQ(rep.RegionLatency, (RegionLatency{{1, 20ms}, {2, 30ms}}));
  EXPECT_TRUE(rep.RegionV4Latency.empty() && rep.RegionV6Latency.empty());
  EXPECT_FALSE(rep.GlobalV4.IsValid());
  EXPECT_EQ(rep.PreferredDERP, 1);
  EXPECT_EQ(h.LastReportLine(),
            "[v1] report: udp=false icmpv4=false v6=false v6os=true mapvarydest= portmap=? derp=1 derpdist=");
  EXPECT_TRUE(h.Logged("netcheck: UDP is blocked, trying HTTPS"));
  EXPECT_TRUE(h.Logged("UDP is blocked, trying ICMP"));

  // The next report is incremental; 300 s after the full one, full again.
  auto again = [&h] {
    h.Start();
    for (int i = 0; i < 3; i++) (void)h.sent.Recv();
    h.clock.Advance(3s);
    return h.Wait();
  };
  h.clock.Advance(10s);
  ASSERT_TRUE(again().ok());
  EXPECT_EQ(Metric("netcheck_report_full"), full + 1);
  h.clock.Advance(301s);
  ASSERT_TRUE(again().ok());
  EXPECT_EQ(Metric("netcheck_report_full"), full + 2);
}

}  // namespace
}  // namespace hollin::netcheck
