// The glue's decisions and lifecycle over the TUN wrapper, without the kernel as a peer.
#include <gtest/gtest.h>

#include <latch>

#include "base/task.h"
#include "envknob/envknob.h"
#include "fixture.h"
#include "net/cvaddr/cvaddr.h"
#include "packets.h"
#include "support/dnsupstream/dnstest.h"
#include "support/dnsupstream/dnsupstream.h"

namespace hollin::netstack::testing {
namespace {

using namespace std::chrono_literals;
using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;

const std::array<uint8_t, 32> kPeerKey{};

// Writes packets into the wrapper as WireGuard does, in one batch.
void WriteFromPeer(cvtun::Wrapper& w, const std::vector<std::vector<uint8_t>>& pkts) {
  std::vector<std::vector<uint8_t>> bufs;
  for (const auto& p : pkts) {
    std::vector<uint8_t> b(16);
    b.insert(b.end(), p.begin(), p.end());
    bufs.push_back(std::move(b));
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  (void)w.Write(spans, 16, tun::PeerKey(kPeerKey));
}

// The wrapper's next outbound packets, as WireGuard reads them.
std::vector<std::vector<uint8_t>> ReadToPeer(cvtun::Wrapper& w) {
  std::vector<uint8_t> slab(65536 + 256);
  std::vector<tun::ReadPacket> pkts(cvtun::kBatchSize);
  tun::Batch b = w.Read(slab, pkts);
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < b.n; i++) {
    out.emplace_back(slab.begin() + pkts[i].Offset, slab.begin() + pkts[i].Offset + pkts[i].Size);
  }
  return out;
}

class NetstackGlue : public ::testing::Test {
 protected:
  void SetUp() override { HOLLIN_REQUIRE_NETNS(); }
};

TEST_F(NetstackGlue, CreateRefusesMissingCollaboratorsInOrder) {
  Glue g;  // holds the process's stack; refusals never reach it
  struct Case {
    bool mc, tun, log, eng, pm, dialer;
    const char* want;
  };
  for (const Case& c : {
           Case{false, false, true, true, true, true, "nil magicsock.Conn"},
           Case{true, false, false, true, true, true, "nil tundev"},
           Case{true, true, false, false, true, true, "nil logger"},
           Case{true, true, true, false, false, true, "nil Engine"},
           Case{true, true, true, true, false, false, "nil proxymap.Mapper"},
           Case{true, true, true, true, true, false, "nil Dialer"},
       }) {
    auto r = Impl::Create(c.log ? StderrLogf() : Logf(), c.tun ? g.wrapper.get() : nullptr,
                          c.eng ? &g.engine : nullptr, c.mc ? &g.magic : nullptr,
                          c.dialer ? g.dialer.get() : nullptr, nullptr, c.pm ? &g.pm : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), c.want);
  }
}

TEST_F(NetstackGlue, LoopbackPortKnob) {
  struct Case {
    const char* v;
    std::optional<uint16_t> want;
  };
  for (const Case& c : {Case{"", std::nullopt}, Case{"70000", std::nullopt}, Case{"-1", std::nullopt},
                        Case{"x", std::nullopt}, Case{"0", 0}, Case{"8080", 8080}}) {
    envknob::Setenv("CV_DEBUG_NETSTACK_LOOPBACK_PORT", c.v);
    Glue g;
    EXPECT_EQ(g.ns->loopbackPort(), c.want) << c.v;
  }
  envknob::Setenv("CV_DEBUG_NETSTACK_LOOPBACK_PORT", "");
}

TEST_F(NetstackGlue, SecondStartAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Glue g;
        (void)g.ns->Start(std::shared_ptr<Backend>());
        (void)g.ns->Start(std::shared_ptr<Backend>());
      },
      "already started");
}

TEST_F(NetstackGlue, UpdateNetstackIPs) {
  Glue g;
  g.ns->ProcessSubnets = true;
  ASSERT_FALSE(g.ns->stack().AddAddress(MustParsePrefix("255.255.255.255/32")));
  auto self = SelfMap({MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a:115c:a1e0::2/128")},
                      {MustParsePrefix("100.64.0.2/32"), MustParsePrefix("10.1.0.0/24")});
  auto node = std::make_shared<vellcfg::Node>(*self.SelfNode);
  node->CapMap["service-host"] = {vellcfg::RawMessage(R"({"svc:web":["100.90.0.1","fd7a:115c:a1e0::99"]})")};
  self.SelfNode = node;
  g.ns->UpdateNetstackIPs(self);
  auto has = [&](const char* p) {
    for (auto q : g.ns->stack().Addresses())
      if (q == MustParsePrefix(p)) return true;
    return false;
  };
  for (const char* p : {"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "10.1.0.0/24", "100.90.0.1/32",
                        "fd7a:115c:a1e0::99/128", "255.255.255.255/32"}) {
    EXPECT_TRUE(has(p)) << p;
  }
  EXPECT_TRUE(g.ns->isLocalIP(MustParseAddr("100.64.0.2")));
  EXPECT_FALSE(g.ns->isLocalIP(MustParseAddr("10.1.0.5")));
  EXPECT_TRUE(g.ns->isVIPServiceIP(MustParseAddr("100.90.0.1")));

  // A map without a self node: only the broadcast address stays.
  netmap::NetworkMap none;
  g.ns->UpdateNetstackIPs(none);
  EXPECT_EQ(g.ns->stack().Addresses(), std::vector<netip::Prefix>{MustParsePrefix("255.255.255.255/32")});
  EXPECT_FALSE(g.ns->isLocalIP(MustParseAddr("100.64.0.2")));
  EXPECT_FALSE(g.ns->isVIPServiceIP(MustParseAddr("100.90.0.1")));
}

packet::Parsed Parse(std::vector<uint8_t>& b) {
  packet::Parsed p;
  p.Decode(b);
  return p;
}

TEST_F(NetstackGlue, ShouldProcessInboundRules) {
  Glue g;
  auto lb = std::make_shared<FakeBackend>();
  lb->peerAPIAddr = kNode4;
  lb->peerAPIPort = 5555;
  lb->interceptPort = 22;
  lb->vipTCP = MustParseAddrPort("100.90.0.1:443");
  auto self = SelfMap({MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a:115c:a1e0::2/128")});
  auto node = std::make_shared<vellcfg::Node>(*self.SelfNode);
  node->CapMap["service-host"] = {vellcfg::RawMessage(R"({"svc:web":["100.90.0.1"]})")};
  self.SelfNode = node;
  g.ns->UpdateNetstackIPs(self);
  ASSERT_FALSE(g.ns->Start(lb));
  const auto peer = MustParseAddrPort("100.64.0.1:40000");
  const auto via = cvaddr::MapVia(7, MustParsePrefix("10.0.0.0/24"));
  ASSERT_TRUE(via.ok());
  const netip::Addr viaAddr = via->Addr().Next();

  struct Case {
    const char* what;
    Pkt pkt;
    bool local, subnets, checkEndpoints, handleVia;
    bool want;
  };
  const auto tcp = [&](const char* dst, uint8_t flags = 0x02) {
    return Pkt{peer, MustParseAddrPort(dst), kTCP, flags};
  };
  const auto udp = [&](const char* dst) { return Pkt{peer, MustParseAddrPort(dst), kUDP}; };
  const auto echo = [&](const char* dst) { return Pkt{peer, MustParseAddrPort(dst), kICMP4, 0, 8}; };
  const std::vector<Case> cases = {
      {"peer API SYN", tcp("100.64.0.2:5555"), false, false, false, false, true},
      {"peer API ACK uses the cached port", tcp("100.64.0.2:5555", 0x10), false, false, false, false, true},
      {"intercepted port", tcp("100.64.0.2:22"), false, false, false, false, true},
      {"own address, local off", tcp("100.64.0.2:80"), false, false, false, false, false},
      {"own address, local on", tcp("100.64.0.2:80"), true, false, false, false, true},
      {"own address, endpoints checked, none", udp("100.64.0.2:53"), false, false, true, false, false},
      {"VIP echo", echo("100.90.0.1:0"), false, false, false, false, true},
      {"VIP intercepted TCP", tcp("100.90.0.1:443"), false, false, false, false, true},
      {"VIP other TCP", tcp("100.90.0.1:80"), true, true, false, false, false},
      {"VIP UDP without endpoint", udp("100.90.0.1:53"), true, true, false, false, false},
      {"subnet, subnets off", tcp("10.9.0.1:80"), true, false, false, false, false},
      {"subnet, subnets on", tcp("10.9.0.1:80"), false, true, false, false, true},
      {"4via6 not handled", Pkt{MustParseAddrPort("[fd7a:115c:a1e0::1]:4000"), netip::AddrPortFrom(viaAddr, 80)},
       true, true, false, false, false},
      {"4via6 handled", Pkt{MustParseAddrPort("[fd7a:115c:a1e0::1]:4000"), netip::AddrPortFrom(viaAddr, 80)},
       false, false, false, true, true},
  };
  for (const auto& c : cases) {
    g.ns->ProcessLocalIPs = c.local;
    g.ns->ProcessSubnets = c.subnets;
    g.ns->CheckLocalTransportEndpoints = c.checkEndpoints;
    lb->handleVia = c.handleVia;
    auto b = Build(c.pkt);
    auto p = Parse(b);
    EXPECT_EQ(g.ns->shouldProcessInbound(p), c.want) << c.what;
  }
  EXPECT_EQ(lb->peerAPIAsks.load(), 4) << "asked for SYNs to own addresses only";
}

TEST_F(NetstackGlue, ShouldHandlePing) {
  Glue g;
  auto lb = std::make_shared<FakeBackend>();
  ASSERT_FALSE(g.ns->Start(lb));
  const auto peer = MustParseAddrPort("100.64.0.1:0");
  const auto via = *cvaddr::MapVia(7, MustParsePrefix("10.0.0.0/24"));
  const netip::Addr viaAddr = via.Addr().Next();
  struct Case {
    const char* what;
    Pkt pkt;
    bool subnets, forwardVia;
    std::optional<netip::Addr> want;
  };
  const std::vector<Case> cases = {
      {"routed address", Pkt{peer, MustParseAddrPort("10.9.0.1:0"), kICMP4, 0, 8}, true, false, MustParseAddr("10.9.0.1")},
      {"routed, subnets off", Pkt{peer, MustParseAddrPort("10.9.0.1:0"), kICMP4, 0, 8}, false, false, std::nullopt},
      {"mesh address", Pkt{peer, MustParseAddrPort("100.64.0.9:0"), kICMP4, 0, 8}, true, false, std::nullopt},
      {"not an echo", Pkt{peer, MustParseAddrPort("10.9.0.1:0"), kICMP4, 0, 0}, true, false, std::nullopt},
      {"4via6 allowed", Pkt{MustParseAddrPort("[fd7a:115c:a1e0::1]:0"), netip::AddrPortFrom(viaAddr, 0), kICMP6, 0, 128},
       false, true, MustParseAddr("10.0.0.1")},
      {"4via6 refused", Pkt{MustParseAddrPort("[fd7a:115c:a1e0::1]:0"), netip::AddrPortFrom(viaAddr, 0), kICMP6, 0, 128},
       true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    g.ns->ProcessSubnets = c.subnets;
    lb->forwardVia = c.forwardVia;
    auto b = Build(c.pkt);
    auto p = Parse(b);
    auto [a, ok] = g.ns->shouldHandlePing(p);
    EXPECT_EQ(ok, c.want.has_value()) << c.what;
    if (ok && c.want) {
      EXPECT_EQ(a, *c.want) << c.what;
    }
  }
}

TEST_F(NetstackGlue, OutboundQueueForPacket) {
  Glue g;
  auto lb = std::make_shared<FakeBackend>();
  lb->handleVia = true;
  auto self = SelfMap({MustParsePrefix("100.64.0.2/32"), MustParsePrefix("fd7a:115c:a1e0::2/128")});
  auto node = std::make_shared<vellcfg::Node>(*self.SelfNode);
  node->CapMap["service-host"] = {vellcfg::RawMessage(R"({"svc:web":["100.90.0.1"]})")};
  self.SelfNode = node;
  g.ns->UpdateNetstackIPs(self);
  ASSERT_FALSE(g.ns->Start(lb));
  const netip::Addr viaAddr = cvaddr::MapVia(7, MustParsePrefix("10.0.0.0/24"))->Addr().Next();
  struct Case {
    const char* src;
    const char* dst;
    OutboundQueue want;
  };
  const std::string v = "[" + viaAddr.String() + "]:80";
  for (const Case& c : {
           Case{"100.64.0.2:1", "100.64.0.2:2", OutboundQueue::Loopback},
           Case{"100.64.0.2:1", "100.100.100.100:53", OutboundQueue::Loopback},
           Case{"[fd7a:115c:a1e0::2]:1", "[fd7a:115c:a1e0::53]:53", OutboundQueue::Loopback},
           Case{"100.100.100.100:53", "100.64.0.1:5000", OutboundQueue::ToHost},
           Case{"[fd7a:115c:a1e0::53]:53", "[fd7a:115c:a1e0::1]:5000", OutboundQueue::ToHost},
           Case{"100.100.100.100:53", "100.64.0.2:5000", OutboundQueue::Loopback},
           Case{"100.64.0.2:80", "100.64.0.1:5000", OutboundQueue::ToWireGuard},
           Case{"[fd7a:115c:a1e0::2]:80", "[fd7a:115c:a1e0::1]:5000", OutboundQueue::ToWireGuard},
           Case{v.c_str(), "[fd7a:115c:a1e0::1]:5000", OutboundQueue::ToWireGuard},
       }) {
    auto b = Build(Pkt{MustParseAddrPort(c.src), MustParseAddrPort(c.dst), kUDP});
    EXPECT_EQ(g.ns->outboundQueueForPacket(b), c.want) << c.src << " -> " << c.dst;
  }
}

// Packets for WireGuard from several tasks at once, some handed to the wrapper inline and some
// queued for the injector: none lost, and each task's packets in its own order.
TEST_F(NetstackGlue, OutputToWireGuardKeepsEachSendersOrder) {
  Glue g;
  g.ns->UpdateNetstackIPs(SelfMap({MustParsePrefix("100.64.0.2/32")}));
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  constexpr int kSenders = 4, kEach = 400;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([ns = g.ns, s] {
      for (int i = 0; i < kEach; i++) {
        Pkt p{MustParseAddrPort("100.64.0.2:80"), MustParseAddrPort("100.64.0.1:5000"), kUDP};
        p.payload = {uint8_t(s), uint8_t(i >> 8), uint8_t(i)};
        ns->output(Build(p));
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  int got = 0;
  while (got < kSenders * kEach) {
    auto pkts = ReadToPeer(*g.wrapper);
    ASSERT_FALSE(pkts.empty());
    for (const auto& b : pkts) {
      ASSERT_GE(b.size(), 3u);
      const uint8_t* pl = b.data() + b.size() - 3;
      const int s = pl[0], i = pl[1] << 8 | pl[2];
      ASSERT_LT(s, kSenders);
      EXPECT_EQ(i, next[size_t(s)]) << "sender " << s;
      next[size_t(s)] = i + 1;
      got++;
    }
  }
  for (auto& t : senders) t.join();
  for (int s = 0; s < kSenders; s++) EXPECT_EQ(next[size_t(s)], kEach);
  // After Close a packet goes nowhere and nothing is left outstanding.
  g.ns->Close();
  Pkt p{MustParseAddrPort("100.64.0.2:80"), MustParseAddrPort("100.64.0.1:5000"), kUDP};
  g.ns->output(Build(p));
  EXPECT_EQ(g.ns->outstandingPacketBuffers(), 0);
}

// A query for peer-name's A record (id 0x1234), which ServePeerName has the glue answer with
// kPeer4.
const uint8_t kPeerNameQuery[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'p', 'e', 'e',
                                  'r', '-', 'n', 'a', 'm', 'e', 0, 0, 1, 0, 1};
void ServePeerName(Glue& g) {
  g.ns->UpdateNetstackIPs(SelfMap({MustParsePrefix("100.64.0.2/32")}));
  dns::Config cfg;
  cfg.Hosts[dnsname::FQDN("peer-name.")] = {kPeer4};
  ASSERT_FALSE(g.dnsMgr->Set(cfg));
}

TEST_F(NetstackGlue, TheNodesOwnDNSQueriesOverUDPAndTheIdleFlow) {
  FakeClock clock;
  Glue g(&clock);
  ServePeerName(g);
  // Every other flow is claimed: the service's own flow still answers.
  g.ns->GetUDPHandlerForFlow = [](netip::AddrPort, netip::AddrPort) {
    return std::make_pair(PacketConnHandler(), true);
  };
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  auto c = g.ns->DialContextUDPWithBind(Background(), kNode4, MustParseAddrPort("100.100.100.100:53"));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  ASSERT_FALSE((*c)->SetReadDeadline(Now().Add(10s)));
  auto ask = [&] {
    ASSERT_TRUE((*c)->Write(kPeerNameQuery).ok());
    uint8_t buf[512];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    ASSERT_GE(*n, 16u);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(std::vector<uint8_t>(buf + *n - 4, buf + *n), (std::vector<uint8_t>{100, 64, 0, 1}));
  };
  ask();
  ask();
  EXPECT_EQ(g.ns->stack().GetStats().udpForwardFlows, 1u);
  const uint64_t conns = g.ns->stack().GetStats().udpConns;
  clock.Advance(150ms);
  EXPECT_TRUE(Eventually([&] { return g.ns->stack().GetStats().udpConns == conns - 1; }));
  ask();
  EXPECT_EQ(g.ns->stack().GetStats().udpForwardFlows, 2u);
}

// The node's own names are answered where the query arrives; a name for an upstream is answered
// from a task, and the same flow goes on answering both.
TEST_F(NetstackGlue, TheNodesDNSFlowAnswersOwnAndUpstreamNames) {
  // The upstream listens on this namespace's loopback.
  ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
  testsupport::DNSUpstream up(R"({"www.corp.example.": {"A": ["10.1.2.3"]}})");
  ASSERT_TRUE(up.ok());
  Glue g;
  g.ns->UpdateNetstackIPs(SelfMap({MustParsePrefix("100.64.0.2/32")}));
  dns::Config cfg;
  cfg.Hosts[dnsname::FQDN("peer-name.")] = {kPeer4};
  dnstype::Resolver r;
  r.Addr = up.Addr();
  cfg.Routes[dnsname::FQDN("corp.example.")] = {r};
  ASSERT_FALSE(g.dnsMgr->Set(cfg));
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  auto c = g.ns->DialContextUDPWithBind(Background(), kNode4, MustParseAddrPort("100.100.100.100:53"));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  ASSERT_FALSE((*c)->SetReadDeadline(Now().Add(10s)));
  auto ask = [&](std::string_view name, uint16_t id) {
    EXPECT_TRUE((*c)->Write(dnstest::Query(name, dnsmessage::TypeA, id)).ok());
    uint8_t buf[512];
    auto n = (*c)->Read(buf);
    if (!n.ok()) return std::string("read: ") + n.err().Message();
    auto rep = dnstest::Parse({buf, *n});
    if (rep.h.ID != id) return std::string("wrong id");
    return rep.answers.empty() ? "rcode " + std::to_string(int(rep.h.RCode)) : rep.answers[0];
  };
  EXPECT_EQ(ask("peer-name.", 1), "A 100.64.0.1");
  EXPECT_EQ(ask("www.corp.example.", 2), "A 10.1.2.3");
  EXPECT_EQ(up.Queries("www.corp.example."), 1);
  EXPECT_EQ(ask("peer-name.", 3), "A 100.64.0.1");
  EXPECT_EQ(ask("www.corp.example.", 4), "A 10.1.2.3");
  EXPECT_EQ(up.Queries("peer-name."), 0);
  EXPECT_EQ(g.ns->stack().GetStats().udpForwardFlows, 1u);
}

// A burst of queries opens a flow each, and between queries a flow holds no thread; once they
// have all ended, only a few of their 64 KiB buffers stay kept.
TEST_F(NetstackGlue, ABurstOfDNSFlowsLeavesFewBuffersKept) {
  FakeClock clock;
  Glue g(&clock);
  ServePeerName(g);
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  constexpr int kFlows = 3 * int(kIdleUDPBuffersKept);
  const uint64_t conns0 = g.ns->stack().GetStats().udpConns;
  std::vector<std::shared_ptr<ustack::UdpConn>> clients;
  for (int i = 0; i < kFlows; i++) {
    auto c = g.ns->DialContextUDPWithBind(Background(), kNode4,
                                          MustParseAddrPort("100.100.100.100:53"));
    ASSERT_TRUE(c.ok()) << c.err().Message();
    ASSERT_FALSE((*c)->SetReadDeadline(Now().Add(10s)));
    ASSERT_TRUE((*c)->Write(kPeerNameQuery).ok());
    uint8_t buf[512];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    clients.push_back(*c);
  }
  ASSERT_EQ(g.ns->stack().GetStats().udpForwardFlows, uint64_t(kFlows));
  ASSERT_EQ(g.ns->stack().GetStats().udpConns, conns0 + 2 * uint64_t(kFlows));
  auto serving = [] {
    size_t n = 0;
    for (const auto& t : LiveTasks()) n += t.name == "netstack.dnsUDP";
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return serving() == 0; })) << DumpTasks();
  clock.Advance(150ms);
  ASSERT_TRUE(Eventually(
      [&] { return g.ns->stack().GetStats().udpConns == conns0 + uint64_t(kFlows); }));
  // Closing the glue waits for the flows' tasks, which give their buffers back last.
  for (auto& c : clients) (void)c->Close();
  g.Stop();
  EXPECT_LE(IdleUDPBuffersForTest(), kIdleUDPBuffersKept);
}

TEST_F(NetstackGlue, HostPings) {
  // The default in-process echo, to an address of this namespace.
  ASSERT_EQ(SetUpKernelPeer(), "");
  {
    Glue g;
    ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
    WriteFromPeer(*g.wrapper, {Build(Pkt{MustParseAddrPort("100.64.0.1:0"), MustParseAddrPort("127.0.0.1:0"), kICMP4, 0, 8})});
    auto got = ReadToPeer(*g.wrapper);
    ASSERT_EQ(got.size(), 1u);
    auto p = Parse(got[0]);
    EXPECT_TRUE(p.IsEchoResponse());
    EXPECT_EQ(p.Src.Addr(), MustParseAddr("127.0.0.1"));
    EXPECT_EQ(p.Dst.Addr(), kPeer4);
  }
  // 20 at once; the 21st is consumed silently.
  std::atomic<int> calls{0};
  Signal release;
  Glue g(nullptr, [&](netip::Addr, Duration) {
    calls++;
    release.Wait();
    return Error();
  });
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  std::vector<std::vector<uint8_t>> reqs;
  for (int i = 0; i < 21; i++) {
    reqs.push_back(Build(Pkt{MustParseAddrPort("100.64.0.1:0"),
                             netip::AddrPortFrom(MustParseAddr("10.9.0.1"), 0), kICMP4, 0, 8}));
  }
  WriteFromPeer(*g.wrapper, reqs);
  EXPECT_TRUE(Eventually([&] { return calls.load() == 20; }));
  release.Close();
  size_t replies = 0;
  while (replies < 20) {
    auto got = ReadToPeer(*g.wrapper);
    ASSERT_FALSE(got.empty());
    replies += got.size();
  }
  EXPECT_EQ(replies, 20u);
  EXPECT_EQ(calls.load(), 20);
}

TEST_F(NetstackGlue, PerClientAttemptLimit) {
  Glue g;
  g.ns->UpdateNetstackIPs(SelfMap({MustParsePrefix("100.64.0.2/32")}));
  std::atomic<int> held{0}, others{0};
  Signal release;
  g.ns->GetTCPHandlerForFlow = [&](netip::AddrPort client, netip::AddrPort) {
    if (client.Addr() == kPeer4) {
      held++;
      release.Wait();
    } else {
      others++;
    }
    return std::make_pair(ConnHandler(), true);
  };
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  const auto dst = MustParseAddrPort("100.64.0.2:80");
  std::vector<std::vector<uint8_t>> batch;
  for (int i = 0; i < kMaxInFlightConnectionAttemptsPerClient; i++) {
    batch.push_back(Build(Pkt{netip::AddrPortFrom(kPeer4, uint16_t(10000 + i)), dst}));
    if (batch.size() == 128) {
      WriteFromPeer(*g.wrapper, batch);
      batch.clear();
    }
  }
  WriteFromPeer(*g.wrapper, batch);
  // Minutes, not seconds, under emulation.
  ASSERT_TRUE(Eventually([&] { return held.load() == kMaxInFlightConnectionAttemptsPerClient; }, 240s));
  // One more from the same client is reset and logged; another client is still served.
  WriteFromPeer(*g.wrapper, {Build(Pkt{netip::AddrPortFrom(kPeer4, 9999), dst})});
  auto rst = ReadToPeer(*g.wrapper);
  ASSERT_EQ(rst.size(), 1u);
  auto p = Parse(rst[0]);
  EXPECT_EQ(p.Dst.Port(), 9999);
  EXPECT_EQ(p.TCPFlags & packet::TCPRst, packet::TCPRst);
  // The held attempts' resets are to come.
  g.StartDraining();
  EXPECT_EQ(g.ns->forwardInFlightPerClientDropped(), 1);
  EXPECT_TRUE(g.Logged("netstack: ignoring a new TCP connection from 100.64.0.1 to 100.64.0.2"));
  WriteFromPeer(*g.wrapper, {Build(Pkt{MustParseAddrPort("100.64.0.3:1000"), dst})});
  EXPECT_TRUE(Eventually([&] { return others.load() == 1; }));
  release.Close();
  EXPECT_TRUE(Eventually([&] { return g.ns->inFlightClientsForTest() == 0; }, 240s));
}

TEST_F(NetstackGlue, AttemptsEndingByEveryPathLeaveNoCount) {
  Glue g;
  g.ns->UpdateNetstackIPs(SelfMap({MustParsePrefix("100.64.0.2/32")}));
  Signal release;
  std::atomic<int> calls{0};
  g.ns->GetTCPHandlerForFlow = [&](netip::AddrPort client, netip::AddrPort) {
    calls++;
    if (client.Port() == 3) release.Wait();  // the client resets meanwhile
    if (client.Port() == 1) return std::make_pair(ConnHandler([](net::ConnPtr c) { (void)c->Close(); }), true);
    return std::make_pair(ConnHandler(), true);
  };
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  g.StartDraining();
  const auto dst = MustParseAddrPort("100.64.0.2:80");
  // Accept (the handshake never completes: the peer is silent), Reset, and gone before its
  // handler answered.
  WriteFromPeer(*g.wrapper, {Build(Pkt{netip::AddrPortFrom(kPeer4, 1), dst}),
                             Build(Pkt{netip::AddrPortFrom(kPeer4, 2), dst}),
                             Build(Pkt{netip::AddrPortFrom(kPeer4, 3), dst})});
  ASSERT_TRUE(Eventually([&] { return calls.load() == 3; }));
  WriteFromPeer(*g.wrapper, {Build(Pkt{netip::AddrPortFrom(kPeer4, 3), dst, kTCP, 0x04})});
  release.Close();
  // The accepted attempt waits for the peer's ACK until the stack gives up; Close ends it.
  g.ns->Close();
  EXPECT_EQ(g.ns->inFlightClientsForTest(), 0u);
}

}  // namespace
}  // namespace hollin::netstack::testing

namespace hollin::netstack::testing {
namespace {

TEST(NetstackGlueChecksum, ASynWithABadChecksumIsDroppedAndCounted) {
  HOLLIN_REQUIRE_NETNS();
  Glue g;
  g.ns->UpdateNetstackIPs(SelfMap({netip::MustParsePrefix("100.64.0.2/32")}));
  std::atomic<int> calls{0};
  g.ns->GetTCPHandlerForFlow = [&](netip::AddrPort, netip::AddrPort) {
    calls++;
    return std::make_pair(ConnHandler(), true);
  };
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  g.StartDraining();
  Pkt bad(netip::MustParseAddrPort("100.64.0.1:1234"), netip::MustParseAddrPort("100.64.0.2:80"));
  bad.badChecksum = true;
  Pkt good(netip::MustParseAddrPort("100.64.0.1:1235"), netip::MustParseAddrPort("100.64.0.2:80"));
  WriteFromPeer(*g.wrapper, {Build(bad), Build(good)});
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(g.ns->stack().GetStats().droppedChecksum, 1u);
}

}  // namespace
}  // namespace hollin::netstack::testing

namespace hollin::netstack::testing {
namespace {

TEST(NetstackGlueHangup, AClientThatGivesUpCancelsTheForwardedDial) {
  HOLLIN_REQUIRE_NETNS();
  Glue g;
  Signal dialing, cancelled;
  g.ns->forwardDialFunc = [&](const Context& ctx, std::string_view, std::string_view) -> Result<net::ConnPtr> {
    dialing.Close();
    ctx.Done().Wait();
    cancelled.Close();
    return ctx.Err();
  };
  ASSERT_FALSE(g.ns->Start(std::shared_ptr<Backend>()));
  g.StartDraining();
  const auto client = netip::MustParseAddrPort("100.64.0.1:4000");
  const auto dst = netip::MustParseAddrPort("10.9.0.1:80");
  WriteFromPeer(*g.wrapper, {Build(Pkt(client, dst))});
  ASSERT_TRUE(dialing.WaitFor(std::chrono::seconds(20)));
  EXPECT_FALSE(cancelled.Closed());
  WriteFromPeer(*g.wrapper, {Build(Pkt(client, dst, kTCP, 0x04))});
  ASSERT_TRUE(cancelled.WaitFor(std::chrono::seconds(20))) << "the dial went on after the client reset";
  EXPECT_TRUE(Eventually([&] { return g.ns->inFlightClientsForTest() == 0; }));
}

}  // namespace
}  // namespace hollin::netstack::testing
