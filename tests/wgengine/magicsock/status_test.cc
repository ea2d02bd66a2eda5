/*
 * Checks what the socket reports about itself: status, ping results, endpoint changes, receive
 * activity, the debug page and metrics. Tests write connection and endpoint fields directly under
 * their locks, release the locks, call the public query and compare its output. A fake clock makes
 * ages and latencies exact. The HTML and the metrics text are also handed to external parsers
 * through a shell, so python3 with prometheus_client, and promtool, have to be installed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "disco_fixture.h"

namespace hollin::magicsock::testing {
namespace {

// Fills in the ID and code of each region and nothing else. Regions is an optional and has to be
// emplaced before it is dereferenced in the loop. A repeated ID keeps the last code given.
std::shared_ptr<const vellcfg::DERPMap> MapOf(std::vector<std::pair<int, std::string>> regions) {
  vellcfg::DERPMap m;
  m.Regions.emplace();
  for (const auto& [id, code] : regions) {
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(id);
    r.RegionCode = code;
    (*m.Regions)[vellcfg::DERPRegionID(id)] = r;
  }
  return std::make_shared<const vellcfg::DERPMap>(std::move(m));
}

// Runs cmd with text on its standard input; the exit status and what it printed.
std::pair<int, std::string> RunWith(const std::string& cmd, const std::string& text) {
  // A writable array, because mkstemp replaces the X characters in place. The input goes through a
  // file since popen gives a pipe in one direction only, and that one is needed for the output.
  char in[] = "/tmp/hollin-magicsock-XXXXXX";
  const int fd = mkstemp(in);
  if (fd < 0) return {-1, ""};
  const bool wrote = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  if (!wrote) return {-1, ""};
  FILE* p = popen((cmd + " < " + in + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads to the end of the output before pclose; a null p from a failed popen skips the loop.
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = p ? pclose(p) : -1;
  unlink(in);
  // A command ended by a signal gives -1. A tool that is not installed gives the shell's 127, with
  // its message in the output because standard error is redirected there.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Keeps a response in memory. Write takes the whole span and leaves status alone, so status stays
// 0 unless the handler calls WriteHeader.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int code) override { status = code; }
  Error Flush() override { return {}; }
  int Status() const override { return status; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  http::Header h;
  std::string body;
  int status = 0;
};

class StatusTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests may use conn without
  // checking it.
  void SetUp() override { ASSERT_TRUE(d.f.conn) << d.f.err.Message(); }
  Fixture& f() { return d.f; }
  DiscoFixture d;
};

TEST_F(StatusTest, UpdateStatus) {
  DiscoPeer& p = d.AddPeer(1);
  {
    MutexLock l(f().conn->mu);
    f().conn->lastEndpoints = {{netip::MustParseAddrPort("192.0.2.1:41641"), {}},
                               {netip::MustParseAddrPort("[2001:db8::1]:41641"), {}}};
    f().conn->myDerp = 1;
  }
  auto take = [&](bool wantPeers) {
    ipnstate::StatusBuilder sb;
    sb.WantPeers = wantPeers;
    f().conn->UpdateStatus(sb);
    return sb.Status();
  };
  // No relay map yet: no relay code.
  ipnstate::Status st = take(false);
  ASSERT_TRUE(st.Self);
  EXPECT_EQ(*st.Self->Addrs, (std::vector<std::string>{"192.0.2.1:41641", "[2001:db8::1]:41641"}));
  EXPECT_EQ(st.Self->Relay, "");
  EXPECT_TRUE(st.Peer.empty());
  {
    MutexLock l(f().conn->mu);
    f().conn->derpMap = MapOf({{1, "r1"}});
  }
  st = take(true);
  EXPECT_EQ(st.Self->Relay, "r1");
  ASSERT_EQ(st.Peer.count(p.pub()), 1u);
  EXPECT_TRUE(st.Peer.at(p.pub())->InMagicSock);
}

// A peer shows its home relay always, and a path only once traffic went out and while that path
// alone carries it.
TEST_F(StatusTest, PeerStatusPathAndRelay) {
  d.AddPeer(1);
  endpoint* ep = f().EndpointFor(1);
  ASSERT_NE(ep, nullptr);
  {
    MutexLock l(f().conn->mu);
    f().conn->derpMap = MapOf({{1, "r1"}, {2, "r2"}});
  }
  packet::VirtualNetworkID vni;
  vni.Set(7);
  // The two paths differ in kind by the VNI: without one the address is a direct path and belongs
  // in CurAddr, with one it goes through a peer relay and belongs in PeerRelay, VNI included.
  const epAddr direct{netip::MustParseAddrPort("192.0.2.9:41641"), {}};
  const epAddr viaPeerRelay{netip::MustParseAddrPort("192.0.2.10:7777"), vni};
  struct Case {
    const char* name;
    bool sent;
    epAddr best;
    bool trusted;
    std::string wantCur, wantPeerRelay;
  } cases[] = {
      {"nothing sent yet", false, direct, true, "", ""},
      {"trusted direct path", true, direct, true, direct.ap.String(), ""},
      {"untrusted direct path", true, direct, false, "", ""},
      {"trusted peer-relay path", true, viaPeerRelay, true, "", viaPeerRelay.String()},
      {"untrusted peer-relay path", true, viaPeerRelay, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The scope ends before UpdateStatus, which has to read this endpoint itself. The cases
      // reuse one endpoint, so each writes all four fields and inherits nothing from the one
      // before.
      MutexLock l(ep->mu);
      const mono::Time n = f().conn->monoNow();
      ep->derpAddr = DerpAddr(2);
      ep->bestAddr = addrQuality{c.best, {}, std::chrono::milliseconds(1), 1280};
      // Trust is a deadline: 5 s ahead counts as trusted, 1 s ago as expired. A zero lastSendExt
      // below means that nothing was sent.
      ep->trustBestAddrUntil = c.trusted ? n.Add(std::chrono::seconds(5)) : n.Add(-std::chrono::seconds(1));
      ep->lastSendExt = c.sent ? n : mono::Time();
    }
    ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    f().conn->UpdateStatus(sb);
    ipnstate::Status st = sb.Status();
    ASSERT_EQ(st.Peer.count(ep->publicKey()), 1u);
    const auto& ps = *st.Peer.at(ep->publicKey());
    EXPECT_EQ(ps.Relay, "r2");
    EXPECT_EQ(ps.CurAddr, c.wantCur);
    EXPECT_EQ(ps.PeerRelay, c.wantPeerRelay);
    // Active follows the recent send alone, so an untrusted path still leaves the peer active,
    // with both path fields empty.
    EXPECT_EQ(ps.Active, c.sent);
  }
}

TEST_F(StatusTest, PingResults) {
  DiscoPeer& p = d.AddPeer(1, 7);
  std::vector<ipnstate::PingResult> got;
  auto cb = [&](const ipnstate::PingResult& r) { got.push_back(r); };
  // Unknown peer; then a peer whose name has dots; the endpoint has no disco path to answer
  // yet, so only the early answers reach the callback here.
  f().conn->Ping(Node(50, 50, 0), {}, maxPingSize + 1, cb);
  // The count is checked without waiting: these early answers reach the callback before Ping
  // returns. The size is one over the limit here too, so the unknown peer is reported ahead of the
  // size.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Err, "unknown peer");
  EXPECT_EQ(got[0].NodeIP, "100.64.0.51");
  f().conn->Ping(p.view, {}, maxPingSize + 1, cb);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].NodeName, "peer1");
  EXPECT_EQ(got[1].Err, "ping size too big");
  // A copy of the node with its name cleared, so the name reported has to come from the host info.
  auto n = std::make_shared<vellcfg::Node>(*p.view.AsStruct());
  n->Name = "";
  auto hi = std::make_shared<vellcfg::Hostinfo>();
  hi->Hostname = "laptop";
  n->Hostinfo = vellcfg::HostinfoView(std::shared_ptr<const vellcfg::Hostinfo>(hi));
  f().conn->Ping(vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(n)), {}, maxPingSize + 1, cb);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].NodeName, "laptop");
  EXPECT_EQ(peerDebugName(vellcfg::NodeView()), "");
  // A relay pong from region 7, which the map lacks: ID 7, empty code.
  ipnstate::PingResult r;
  {
    MutexLock l(f().conn->mu);
    f().conn->derpMap = MapOf({{1, "r1"}});
    f().conn->populateCLIPingResponseLocked(r, std::chrono::milliseconds(1500), epAddr{DerpAddr(7), {}});
  }
  EXPECT_EQ(r.DERPRegionID, vellcfg::DERPRegionID(7));
  EXPECT_EQ(r.DERPRegionCode, "");
  // 1500 ms is reported in seconds, as 1.5.
  EXPECT_DOUBLE_EQ(r.LatencySeconds, 1.5);
  // Stopped.
  ASSERT_FALSE(f().conn->SetPrivateKey(key::NodePrivate()));
  f().conn->Ping(p.view, {}, 0, cb);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].Err, "local corvaned stopped");
}

// The local API's endpoint-change query: the peer's own log in order, and the two refusals.
TEST_F(StatusTest, EndpointChanges) {
  DiscoPeer& p = d.AddPeer(1);
  endpoint* ep = f().EndpointFor(1);  // looked up under the socket's lock, so not under ep->mu
  ASSERT_NE(ep, nullptr);
  // A snapshot from before the change below, used to show that older entries keep their place.
  const std::vector<EndpointChange> logged = ep->debugUpdates().GetAll();
  ASSERT_FALSE(logged.empty()) << "the map's install logs the peer's endpoints";
  // Moves time on before the next change, so that change's time stamp can be told from the earlier
  // ones and must equal the clock's present time.
  f().clock.Advance(std::chrono::seconds(3));
  {
    MutexLock l(ep->mu);
    ep->setEndpointsLocked(std::vector<netip::AddrPort>{});
  }
  auto got = f().conn->GetEndpointChanges(p.view);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  ASSERT_GT(got->size(), logged.size());
  // The earlier entries must come first and in the same order; the entries added by clearing the
  // endpoints follow them.
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ((*got)[i].What, logged[i].What) << i;
  EXPECT_TRUE(got->back().When.Equal(f().clock.Now())) << "the newest entry is last";

  auto unknown = f().conn->GetEndpointChanges(Node(50, 50, 0));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err().Message(), "unknown peer");
  ASSERT_FALSE(f().conn->SetPrivateKey(key::NodePrivate()));
  auto stopped = f().conn->GetEndpointChanges(p.view);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.err().Message(), "corvaned stopped");
}

TEST_F(StatusTest, LastRecvActivity) {
  DiscoPeer& p = d.AddPeer(1);
  // A known peer that has received nothing and a key that belongs to no peer give the same answer.
  EXPECT_EQ(f().conn->LastRecvActivityOfNodeKey(p.pub()), "never");
  EXPECT_EQ(f().conn->LastRecvActivityOfNodeKey(key::NodePublic()), "never");
  f().EndpointFor(1)->lastRecvWG.store(f().conn->monoNow().Nanos());
  // 65200 ms is 1 m 5.2 s, and the answer is given in whole seconds.
  f().clock.Advance(std::chrono::milliseconds(65200));
  EXPECT_EQ(f().conn->LastRecvActivityOfNodeKey(p.pub()), "1m5s");
}

TEST_F(StatusTest, DebugPage) {
  DiscoPeer& p = d.AddPeer(1);
  auto n = std::make_shared<vellcfg::Node>(*p.view.AsStruct());
  // Holds the five characters that HTML needs escaped. The heading is expected to show the part
  // before the first dot, in escaped form.
  n->Name = "a<&'\">b.example.";
  p.view = vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(n));
  // Installs the renamed peer before the endpoint is looked up and its state is filled in.
  d.Apply();
  endpoint* ep = f().EndpointFor(1);
  {
    MutexLock l(ep->mu);
    ep->lastSendExt = f().conn->monoNow();
    ep->bestAddr = addrQuality{epAddr{p.addr(), {}}, {}, std::chrono::milliseconds(2), 1360};
    ep->trustBestAddrUntil = f().conn->monoNow().Add(std::chrono::seconds(3));
    auto& st = *ep->endpointStateMap.at(p.addr());
    // Seven replies, from 1234 to 1240 µs, are two more than the page shows for an address.
    for (int i = 0; i < 7; ++i) {
      st.addPongReplyLocked(pongReply{std::chrono::microseconds(1234 + i), f().conn->monoNow(),
                                      p.addr(), p.addr()});
    }
  }
  Recorder w;
  http::Request req;
  f().conn->ServeHTTPDebug(w, req);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("<h1>magicsock</h1>"), std::string::npos);
  EXPECT_NE(w.body.find(" - a&lt;&amp;&#39;&#34;&gt;b</h3>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("<li><b>" + p.addr().String() + "</b>: (best)<ul>"), std::string::npos);
  // Five pongs of the seven, newest first.
  EXPECT_NE(w.body.find("in 1.2ms"), std::string::npos) << w.body;  // 1.234 ms to 100 µs
  size_t pongs = 0;
  // Stepping one past each match makes the next find move on instead of returning the same entry.
  for (size_t i = 0; (i = w.body.find("<li>pong ", i)) != std::string::npos; ++i) ++pongs;
  EXPECT_EQ(pongs, 5u);

  // The relay section: regions in order, the home one marked, codes escaped, only regions the
  // map has.
  {
    MutexLock l(f().conn->mu);
    f().conn->derpMap = MapOf({{1, "r1"}, {10, "<&'\">"}});
    f().conn->myDerp = 10;
    f().conn->activeDerps.emplace();
    const Time wall = f().clock.Now();
    // Added out of order, to show that the page sorts by region. Region 4 has a connection but no
    // entry in the map, so it must not be listed.
    for (int region : {10, 1, 4}) {
      activeDerp ad;
      // 90 s before the present appears as 1m30s, and the last write 5 s ago as 5s.
      ad.createTime = wall.Add(-std::chrono::seconds(90));
      ad.lastWrite = std::make_shared<Time>(wall.Add(-std::chrono::seconds(5)));
      (*f().conn->activeDerps)[region] = std::move(ad);
    }
  }
  Recorder w2;
  f().conn->ServeHTTPDebug(w2, req);
  {
    MutexLock l(f().conn->mu);
    f().conn->activeDerps.reset();  // no client behind these for Close to stop
  }
  const size_t r1 = w2.body.find("<li> 1 - r1: created 1m30s ago, write 5s ago</li>\n");
  const size_t r10 =
      w2.body.find("<li>\U0001F3E0 10 - &lt;&amp;&#39;&#34;&gt;: created 1m30s ago, write 5s ago</li>\n");
  EXPECT_NE(r1, std::string::npos) << w2.body;
  EXPECT_NE(r10, std::string::npos) << w2.body;
  EXPECT_LT(r1, r10);
  EXPECT_EQ(w2.body.find("<li> 4 -"), std::string::npos);

  // Every tag closes, checked by Python's own HTML parser.
  const char* check = R"(/usr/bin/python3 -c '
import sys
from html.parser import HTMLParser
VOID = {"br", "hr", "img", "meta", "input", "link"}
class P(HTMLParser):
    def __init__(self):
        super().__init__(); self.stack = []; self.bad = []
    def handle_starttag(self, t, a):
        if t not in VOID: self.stack.append(t)
    def handle_endtag(self, t):
        if not self.stack or self.stack[-1] != t: self.bad.append(t)
        else: self.stack.pop()
p = P(); p.feed(sys.stdin.read()); p.close()
print("open=%r bad=%r" % (p.stack, p.bad))
sys.exit(1 if p.stack or p.bad else 0)
')";
  // The script keeps a stack of open tags, leaving out those that take no end tag. It exits with 1
  // if an end tag does not match the top or if something is left open, and prints both lists for
  // the failure message.
  auto [status, out] = RunWith(check, w2.body);
  EXPECT_EQ(status, 0) << out << "\n" << w2.body;
}

TEST(StatusMetrics, ExpositionAndDrops) {
  // Declared before the fixture so that it outlives the connection, which is given a pointer to
  // it.
  usermetric::Registry reg;
  Fixture::Config cfg;
  cfg.userMetrics = &reg;
  Fixture f(cfg);
  ASSERT_TRUE(f.conn) << f.err.Message();
  f.conn->UpsertPeer(Node(1, 1, 1, {}, 1));
  // A failed send of five buffers counts five drops.
  f.conn->SetNetworkUp(false);
  std::vector<uint8_t> b(64);
  // Five spans over the same 64 bytes: drops are counted per buffer, so the contents do not matter
  // and the counter must read 5.
  std::vector<std::span<uint8_t>> bufs(5, std::span<uint8_t>(b));
  auto ep = f.EndpointFor(1)->shared_from_this();
  // An Error is true when it holds a failure, so this expects the send to fail while the network
  // is down.
  EXPECT_TRUE(f.conn->Send(bufs, ep, 8));
  std::string prom;
  reg.WritePrometheus(prom);
  EXPECT_NE(prom.find("corvaned_outbound_dropped_packets_total{reason=\"error\"} 5\n"),
            std::string::npos)
      << prom;
  auto [status, out] = RunWith("promtool check metrics", prom);
  EXPECT_EQ(status, 0) << out << "\n" << prom;
  // The parser drops the _total ending from counter names, so the family is looked up without it.
  // The five path labels must be present although no packet went out.
  auto [pst, labels] = RunWith(R"(/usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
paths = set()
for f in text_string_to_metric_families(sys.stdin.read()):
    if f.name == "corvaned_outbound_packets":
        paths |= {s.labels["path"] for s in f.samples}
print(" ".join(sorted(paths)))
')",
                           prom);
  EXPECT_EQ(pst, 0) << labels;
  EXPECT_EQ(labels, "derp direct_ipv4 direct_ipv6 peer_relay_ipv4 peer_relay_ipv6\n");
}

}  // namespace
}  // namespace hollin::magicsock::testing
