#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <set>
#include <sstream>

#include "disco_fixture.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "wgengine/magicsock/relaymanager.h"

namespace hollin::magicsock::testing {
namespace {

namespace fs = std::filesystem;

class DiscoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.f.conn) << d.f.err.Message();
    peer = &d.AddPeer(1);
  }
  Fixture& f() { return d.f; }

  DiscoFixture d;
  DiscoPeer* peer = nullptr;
};

// Each message on each path: whether it is taken, what it counts, what it logs always and what
// only with CV_DEBUG_DISCO and debug logging.
TEST_F(DiscoTest, AcceptDropTable) {
  disco::BindUDPRelayEndpointChallenge challenge;
  disco::AllocateUDPRelayEndpointRequest allocOther;  // ClientDisco without the sender
  allocOther.ClientDisco = {DiscoKey(5), DiscoKey(6)};
  disco::CallMeMaybeVia via;
  via.UDPRelayEndpoint.AddrPorts = {netip::MustParseAddrPort("192.0.2.8:9")};
  disco::AllocateUDPRelayEndpointResponse resp;
  resp.UDPRelayEndpoint = via.UDPRelayEndpoint;
  epAddr vniUDP{peer->addr(), {}};
  vniUDP.vni.Set(7);
  epAddr vniDERP = DerpSrc(1);
  vniDERP.vni.Set(7);
  const key::NodePublic known = peer->pub();

  struct Case {
    std::string name;
    disco::Message m;
    epAddr src;
    key::NodePublic derpSrc;
    std::string counter;  // incremented by one
    std::string line;     // logged whatever the switches ("" for none)
    int toRelayManager = 0;
  };
  const Case cases[] = {
      {"ping over a relay, unknown sender", PingWith(1), DerpSrc(1), NodeKey(77),
       "magicsock_disco_recv_ping", "for node not in peers"},
      {"ping with VNI over a relay", PingWith(2), vniDERP, known, "magicsock_disco_recv_ping",
       "[unexpected] got Geneve-encapsulated disco ping from derp-1:vni:7"},
      {"ping with VNI over UDP", PingWith(3), vniUDP, {}, "magicsock_disco_recv_ping", "", 1},
      {"unclaimed pong, no VNI", disco::Pong{}, epAddr{peer->addr(), {}}, {},
       "magicsock_disco_recv_pong", ""},
      {"unclaimed pong with VNI", disco::Pong{}, vniUDP, {}, "magicsock_disco_recv_pong", "", 1},
      {"call-me-maybe over UDP", disco::CallMeMaybe{}, epAddr{peer->addr(), {}}, {},
       "magicsock_disco_recv_callmemaybe", "[unexpected] CallMeMaybe packets should only come via DERP"},
      {"call-me-maybe, no relay sender", disco::CallMeMaybe{}, DerpSrc(1), {},
       "magicsock_disco_recv_callmemaybe", "[unexpected] CallMeMaybe packets should only come via DERP"},
      {"call-me-maybe, unknown node", disco::CallMeMaybe{}, DerpSrc(1), NodeKey(77),
       "magicsock_disco_recv_callmemaybe_bad_node", "magicsock: disco: ignoring CallMeMaybe from"},
      {"call-me-maybe-via from a relay-capable peer", via, DerpSrc(1), known,
       "magicsock_disco_recv_callmemaybevia", "", 1},
      {"challenge without O bit", challenge, epAddr{peer->addr(), {}}, {},
       "magicsock_disco_recv_udp", ""},
      {"bind without O bit", disco::BindUDPRelayEndpoint{}, epAddr{peer->addr(), {}}, {},
       "magicsock_disco_recv_udp", ""},
      {"alloc request over UDP", allocOther, epAddr{peer->addr(), {}}, {},
       "magicsock_disco_recv_alloc_udp_relay_endpoint_request",
       "[unexpected] AllocateUDPRelayEndpointRequest packets should only come via DERP"},
      {"alloc request without the sender", allocOther, DerpSrc(1), known,
       "magicsock_disco_recv_alloc_udp_relay_endpoint_request",
       "does not contain sender's disco key"},
      {"alloc response, unknown node", resp, DerpSrc(1),
       NodeKey(77), "magicsock_disco_recv_alloc_udp_relay_endpoint_response",
       "magicsock: disco: ignoring AllocateUDPRelayEndpointResponse from"},
      {"alloc response from the peer", resp, DerpSrc(1), known,
       "magicsock_disco_recv_alloc_udp_relay_endpoint_response", "", 1},
  };
  for (bool loud : {false, true}) {
    KnobScope dd("CV_DEBUG_DISCO", loud ? "true" : "false");
    f().conn->SetDebugLoggingEnabled(loud);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (loud ? " (loud)" : " (quiet)"));
      f().logs.Clear();
      const int64_t before = CounterValue(c.counter);
      const int rm = f().conn->relayManagerRxCount.load();
      d.Deliver(d.Seal(*peer, c.m), c.src, c.derpSrc);
      EXPECT_EQ(CounterValue(c.counter), before + 1);
      EXPECT_EQ(f().conn->relayManagerRxCount.load(), rm + c.toRelayManager);
      if (!c.line.empty()) {
        EXPECT_EQ(f().logs.Count(c.line), 1);
      }
      EXPECT_EQ(f().logs.Count("magicsock: disco: got disco-looking frame from"), loud ? 1 : 0);
      EXPECT_EQ(f().logs.Count("magicsock: disco: disco.Parse = "), loud ? 1 : 0);
    }
  }
  // With the O bit only a challenge from a relay server with an active handshake is taken.
  {
    MutexLock l(f().conn->mu);
    discoInfo* rec = f().conn->discoInfoForKnownPeerLocked(peer->disco.Public());
    f().conn->relayMgr().addServerDiscoInfoForTest(std::make_shared<discoInfo>(*rec));
  }
  f().logs.Clear();
  const int rm = f().conn->relayManagerRxCount.load();
  const int64_t ch = CounterValue("magicsock_disco_recv_bind_udp_relay_endpoint_challenge");
  d.Deliver(d.Seal(*peer, challenge), vniUDP, {}, true);
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bind_udp_relay_endpoint_challenge"), ch + 1);
  EXPECT_EQ(f().conn->relayManagerRxCount.load(), rm + 1);
  d.Deliver(d.Seal(*peer, PingWith(9)), vniUDP, {}, true);
  EXPECT_EQ(f().logs.Count("[unexpected] Ping packets should not come from a relay server with "
                           "Geneve control bit set"),
            1);
  // A sender without an active handshake is dropped before anything is opened.
  const int64_t badKey = CounterValue("magicsock_disco_recv_bad_key");
  DiscoPeer stranger;
  d.Deliver(d.Seal(stranger, challenge), vniUDP, {}, true);
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bad_key"), badKey);
}

TEST_F(DiscoTest, DropsAreCounted) {
  const int64_t badPeer = CounterValue("magicsock_disco_recv_bad_peer");
  const int64_t badKey = CounterValue("magicsock_disco_recv_bad_key");
  DiscoPeer stranger;
  d.Deliver(d.Seal(stranger, PingWith(1)), epAddr{peer->addr(), {}});
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bad_peer"), badPeer + 1);
  {
    MutexLock l(f().conn->mu);
    EXPECT_EQ(f().conn->discoInfos.count(stranger.disco.Public()), 0u);
  }
  // A box that does not open leaves the peer's receive time alone; an authentic one sets it.
  endpoint* ep = f().EndpointFor(1);
  Bytes bad = d.Seal(*peer, PingWith(2));
  bad.back() ^= 1;
  d.Deliver(bad, epAddr{peer->addr(), {}});
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bad_key"), badKey + 1);
  {
    // The peer map files the address once a ping names the peer; before that, set by hand.
    MutexLock l(f().conn->mu);
    f().conn->peers.setNodeKeyForEpAddr(epAddr{peer->addr(), {}}, peer->pub());
  }
  d.Deliver(bad, epAddr{peer->addr(), {}});
  EXPECT_EQ(ep->lastRecvUDPAny.load(), 0);
  d.DeliverUDP(*peer, PingWith(3));
  EXPECT_NE(ep->lastRecvUDPAny.load(), 0);
  // Stopped (zero private key): dropped without counting.
  ASSERT_FALSE(f().conn->SetPrivateKey(key::NodePrivate()));
  const int64_t recv = CounterValue("magicsock_disco_recv_udp");
  d.Deliver(d.Seal(stranger, PingWith(4)), epAddr{peer->addr(), {}});
  d.DeliverUDP(*peer, PingWith(5));
  EXPECT_EQ(CounterValue("magicsock_disco_recv_udp"), recv);
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bad_peer"), badPeer + 1);
}

TEST_F(DiscoTest, PingOverUDPAnsweredOnce) {
  f().conn->SetDebugLoggingEnabled(true);
  d.DeliverUDP(*peer, PingWith(1));
  auto m = d.RecvMsg(*peer);
  ASSERT_TRUE(m);
  auto* pong = std::get_if<disco::Pong>(&*m);
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->TxID, PingWith(1).TxID);
  EXPECT_EQ(pong->Src, peer->addr());
  EXPECT_EQ(f().logs.Count("  got ping tx=010101010101 padding=0"), 1) << ::testing::PrintToString(f().logs.Lines());
  // The same ping again gets no answer: the next datagram answers the next ping.
  d.DeliverUDP(*peer, PingWith(1));
  d.DeliverUDP(*peer, PingWith(2));
  m = d.RecvMsg(*peer);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<disco::Pong>(*m).TxID, PingWith(2).TxID);
}

TEST_F(DiscoTest, PingOverRelayAnsweredEveryTime) {
  const int64_t attempts = CounterValue("magicsock_disco_send_derp");
  d.Deliver(d.Seal(*peer, PingWith(1)), DerpSrc(1), peer->pub());
  d.Deliver(d.Seal(*peer, PingWith(1)), DerpSrc(1), peer->pub());
  EXPECT_TRUE(Eventually([&] { return CounterValue("magicsock_disco_send_derp") == attempts + 2; }));
}

TEST_F(DiscoTest, SharedDiscoKeyIsOneOfMulti) {
  DiscoPeer& twin = d.AddPeer(2, 1, peer->disco.Public());
  f().conn->SetDebugLoggingEnabled(true);
  d.DeliverUDP(*peer, PingWith(4));
  EXPECT_EQ(f().logs.Count("([one-of-multi], " + peer->addr().String() + ")  got ping"), 1);
  auto m = d.RecvMsg(*peer);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<disco::Pong>(*m));
  (void)twin;
}

TEST_F(DiscoTest, NeverDirectUDPDropsUDPPings) {
  {
    KnobScope k("CV_DEBUG_NEVER_DIRECT_UDP", "true");
    d.DeliverUDP(*peer, PingWith(1));
  }
  d.DeliverUDP(*peer, PingWith(2));
  auto m = d.RecvMsg(*peer);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<disco::Pong>(*m).TxID, PingWith(2).TxID);
}

TEST_F(DiscoTest, PongDelayOnlyForIPv4UDP) {
  KnobScope k("CV_DISCO_PONG_IPV4_DELAY", "2s");
  const Time start = f().clock.Now();
  d.DeliverUDP(*peer, PingWith(1));
  // The pong waits on the socket's clock; a relay pong does not.
  ASSERT_TRUE(Eventually([&] {
    auto t = f().clock.NextTimer();
    return t && t->Sub(start) == std::chrono::seconds(2);
  }));
  const int64_t attempts = CounterValue("magicsock_disco_send_derp");
  d.Deliver(d.Seal(*peer, PingWith(2)), DerpSrc(1), peer->pub());
  EXPECT_TRUE(Eventually([&] { return CounterValue("magicsock_disco_send_derp") == attempts + 1; }));
  f().clock.Advance(std::chrono::seconds(2));
  auto m = d.RecvMsg(*peer);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<disco::Pong>(*m).TxID, PingWith(1).TxID);
}

TEST_F(DiscoTest, SendErrors) {
  auto [sent, err] = f().conn->sendDiscoMessage(epAddr{peer->addr(), {}}, {}, DiscoKey(9),
                                                PingWith(1), discoLogLevel::normal);
  EXPECT_FALSE(sent);
  EXPECT_EQ(err.Message(), "unknown peer");
  std::tie(sent, err) = f().conn->sendDiscoMessage(epAddr{peer->addr(), {}}, {}, DiscoKey(9),
                                                   disco::BindUDPRelayEndpoint{},
                                                   discoLogLevel::normal);
  EXPECT_EQ(err.Message(), "unknown relay server");
  ASSERT_FALSE(f().conn->Close());
  std::tie(sent, err) = f().conn->sendDiscoMessage(epAddr{peer->addr(), {}}, {},
                                                   peer->disco.Public(), PingWith(1),
                                                   discoLogLevel::normal);
  EXPECT_EQ(err.Message(), "Conn closed");
}

TEST_F(DiscoTest, CallMeMaybeFreshness) {
  auto ep = f().EndpointFor(1)->shared_from_this();
  const auto mine = netip::MustParseAddrPort("192.0.2.1:41641");
  auto setEndpoints = [&](Duration age) {
    MutexLock l(f().conn->mu);
    f().conn->lastEndpoints = {vellcfg::Endpoint{mine, vellcfg::EndpointType::STUN}};
    f().conn->lastEndpointsTime = f().conn->monoNow().Add(-age);
  };
  // 26 s old: sent at once (over the relay, whose writer comes with the relay connections).
  setEndpoints(std::chrono::seconds(26));
  const int64_t attempts = CounterValue("magicsock_disco_send_derp");
  f().conn->enqueueCallMeMaybe(DerpAddr(1), ep);
  EXPECT_TRUE(Eventually([&] { return CounterValue("magicsock_disco_send_derp") == attempts + 1; }));
  // 27 s old: nothing sent, one waiting task, a re-STUN; a second call replaces the task.
  setEndpoints(std::chrono::seconds(27));
  auto forPeering = [&] {
    MutexLock l(f().conn->mu);
    return std::count(f().conn->reSTUNReasons.begin(), f().conn->reSTUNReasons.end(),
                      "refresh-for-peering");
  };
  f().conn->enqueueCallMeMaybe(DerpAddr(1), ep);
  f().conn->enqueueCallMeMaybe(DerpAddr(1), ep);
  EXPECT_TRUE(Eventually([&] { return forPeering() == 2; }));
  {
    MutexLock l(f().conn->mu);
    EXPECT_EQ(f().conn->onEndpointRefreshed.size(), 1u);
    f().conn->lastEndpointsTime = f().conn->monoNow();
    f().conn->runEndpointRefreshedLocked();
    EXPECT_TRUE(f().conn->onEndpointRefreshed.empty());
  }
  EXPECT_TRUE(Eventually([&] { return CounterValue("magicsock_disco_send_derp") == attempts + 2; }));
  EXPECT_EQ(CounterValue("magicsock_disco_send_derp"), attempts + 2);
}

TEST_F(DiscoTest, CallMeMaybeOverRelayRunsHandler) {
  disco::CallMeMaybe cmm{{netip::MustParseAddrPort("192.0.2.9:1")}};
  d.Deliver(d.Seal(*peer, cmm), DerpSrc(1), peer->pub());
  endpoint* ep = f().EndpointFor(1);
  EXPECT_TRUE(Eventually([&] {
    MutexLock l(ep->mu);
    return ep->endpointStateMap.count(cmm.MyNumber[0]) == 1;
  }));
  // Under a key the peer does not have: refused.
  const int64_t bad = CounterValue("magicsock_disco_recv_callmemaybe_bad_disco");
  d.AddPeer(3, 1);
  Bytes fromWrongKey = d.Seal(*d.peers.back(), cmm);
  d.Deliver(fromWrongKey, DerpSrc(1), peer->pub());
  EXPECT_EQ(CounterValue("magicsock_disco_recv_callmemaybe_bad_disco"), bad + 1);
}

TEST_F(DiscoTest, CallMeMaybeViaGates) {
  disco::CallMeMaybeVia via;
  via.UDPRelayEndpoint.AddrPorts = {netip::MustParseAddrPort("192.0.2.8:9")};
  endpoint* ep = f().EndpointFor(1);
  {
    MutexLock l(ep->mu);
    ep->relayCapable = false;
  }
  f().logs.Clear();
  d.Deliver(d.Seal(*peer, via), DerpSrc(1), peer->pub());
  EXPECT_EQ(f().logs.Count("is not known to be relay capable"), 1);
  {
    MutexLock l(ep->mu);
    ep->relayCapable = true;
  }
  const int rm = f().conn->relayManagerRxCount.load();
  d.Deliver(d.Seal(*peer, via), DerpSrc(1), peer->pub());
  EXPECT_EQ(f().conn->relayManagerRxCount.load(), rm + 1);
  // The self node's attribute turns the peer-relay client off.
  auto self = std::make_shared<vellcfg::Node>(*d.self.AsStruct());
  self->CapMap["disable-relay-client"] = {};
  d.self = vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(self));
  d.Apply();
  const int64_t n = CounterValue("magicsock_disco_recv_callmemaybevia");
  d.Deliver(d.Seal(*peer, via), DerpSrc(1), peer->pub());
  EXPECT_EQ(f().logs.Count("disable-relay-client node attr is set"), 1);
  EXPECT_EQ(CounterValue("magicsock_disco_recv_callmemaybevia"), n + 1);
  EXPECT_EQ(f().conn->relayManagerRxCount.load(), rm + 1);
}

// ---- against PyNaCl ----

constexpr const char* Python = "/usr/bin/python3";

bool PythonHasNaCl() {
  return std::system((std::string(Python) + " -c 'import nacl.public, nacl.secret' >/dev/null 2>&1").c_str()) == 0;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
Bytes Unhex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

struct PyResult {
  std::map<std::string, std::string> got;
  std::map<std::string, std::vector<std::string>> pkts;
};

// Hands the captured packets to the PyNaCl peer and reads back what it saw and what it made.
void RunPeer(Conn& conn, const DiscoPeer& peer,
             const std::vector<std::pair<std::string, Bytes>>& captured, PyResult& py) {
  ASSERT_TRUE(PythonHasNaCl()) << Python << " cannot import nacl (Debian package python3-nacl)";
  auto& got = py.got;
  auto& pkts = py.pkts;
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = fs::path(tmp ? tmp : fs::temp_directory_path().string()) /
                 ("disco-nacl-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    in << "our_public " << Hex(conn.DiscoPublicKey().Raw32()) << "\n"
       << "peer_private " << Hex(peer.disco.Raw32()) << "\n";
    for (const auto& [label, b] : captured) in << "pkt " << label << " " << Hex(b) << "\n";
  }
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  const std::string cmd = std::string(Python) + " " + (src ? src : ".") +
                          "/tests/wgengine/magicsock/disco_nacl_peer.py " + (dir / "in.txt").string() +
                          " " + (dir / "out.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    std::ifstream out(dir / "out.txt");
    std::string line;
    while (std::getline(out, line)) {
      std::istringstream ls(line);
      std::string name;
      ls >> name;
      if (name == "pkt") {
        std::string label, gen, ok, nonce, text;
        ls >> label >> gen >> ok >> nonce >> text;
        pkts[label] = {gen, ok, nonce, text};
      } else {
        ls >> got[name];
      }
    }
  }
  fs::remove_all(dir);
}

TEST_F(DiscoTest, InteropWithPyNaCl) {
  // The packets sendDiscoMessage writes, read off the peer's socket.
  {
    MutexLock l(f().conn->mu);
    discoInfo* rec = f().conn->discoInfoForKnownPeerLocked(peer->disco.Public());
    f().conn->relayMgr().addServerDiscoInfoForTest(std::make_shared<discoInfo>(*rec));
  }
  disco::BindUDPRelayEndpoint bind;
  bind.VNI = 77;
  bind.Generation = 3;
  bind.Challenge.fill(0x5a);
  epAddr geneveDst{peer->addr(), {}};
  geneveDst.vni.Set(77);
  struct Out {
    std::string label;
    epAddr dst;
    disco::Message m;
  };
  const Out outs[] = {
      {"ping", {peer->addr(), {}}, PingWith(7)},
      {"pong", {peer->addr(), {}}, disco::Pong{PingWith(8).TxID, netip::MustParseAddrPort("192.0.2.4:5")}},
      {"cmm", {peer->addr(), {}}, disco::CallMeMaybe{{netip::MustParseAddrPort("192.0.2.4:5")}}},
      {"bind", geneveDst, bind},
  };
  std::vector<std::pair<std::string, Bytes>> captured;
  for (const Out& o : outs) {
    auto [sent, err] = f().conn->sendDiscoMessage(o.dst, peer->pub(), peer->disco.Public(), o.m,
                                                  discoLogLevel::normal);
    ASSERT_TRUE(sent) << o.label << ": " << err.Message();
    auto b = d.Recv(*peer);
    ASSERT_TRUE(b) << o.label;
    captured.emplace_back(o.label, *b);
  }

  PyResult py;
  ASSERT_NO_FATAL_FAILURE(RunPeer(*f().conn, *peer, captured, py));
  auto& pkts = py.pkts;
  auto& got = py.got;
  ASSERT_EQ(pkts.size(), 4u);
  for (const auto& [label, v] : pkts) EXPECT_EQ(v[1], "sender-ok") << label;
  EXPECT_EQ(pkts["ping"][0], "-");
  EXPECT_EQ(pkts["ping"][3], "ping_tx=070707070707070707070707_nodekey=0_padding=0");
  EXPECT_EQ(pkts["pong"][3], "pong_tx=080808080808080808080808_src=4:00000000000000000000ffffc0000204:5");
  EXPECT_EQ(pkts["cmm"][3], "cmm_eps=[4:00000000000000000000ffffc0000204:5]");
  EXPECT_EQ(pkts["bind"][0], "geneve:proto=7a11,control=1,vni=77");
  EXPECT_EQ(pkts["bind"][3].rfind("bind4_vni=77_gen=3_remote=", 0), 0u) << pkts["bind"][3];
  EXPECT_EQ(got["distinct_nonces"], "4");

  // What Python sealed: one pong for the ping, to the same address, with its TxID and that
  // address as Src; the others are counted and not answered.
  const int64_t badKey = CounterValue("magicsock_disco_recv_bad_key");
  const int64_t badPeer = CounterValue("magicsock_disco_recv_bad_peer");
  const int64_t badParse = CounterValue("magicsock_disco_recv_bad_parse");
  const epAddr from{peer->addr(), {}};
  d.Deliver(Unhex(got["tampered"]), from);
  d.Deliver(Unhex(got["unknown"]), from);
  d.Deliver(Unhex(got["badparse"]), from);
  d.Deliver(Unhex(got["ping"]), from);
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bad_key"), badKey + 1);
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bad_peer"), badPeer + 1);
  EXPECT_EQ(CounterValue("magicsock_disco_recv_bad_parse"), badParse + 1);
  auto m = d.RecvMsg(*peer);
  ASSERT_TRUE(m);
  auto* pong = std::get_if<disco::Pong>(&*m);
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(Hex(pong->TxID), got["txid"]);
  EXPECT_EQ(pong->Src, peer->addr());
}

// The same messages over a relay: the fake hub carries them to a client of the peer's key.
TEST(DiscoHub, InteropWithPyNaCl) {
  magicsocktest::Hub hub;
  DiscoFixture d(false, hub.Factory());
  ASSERT_TRUE(d.f.conn) << d.f.err.Message();
  DiscoPeer& peer = d.AddPeer(1, 1);
  d.f.conn->SetDERPMap(magicsocktest::OneRegionMap(), false);
  magicsock::RelayClientConfig pc;
  pc.privateKey = peer.node;
  auto peerClient = std::static_pointer_cast<magicsocktest::FakeClient>(hub.Factory()(pc));

  const epAddr relay{DerpAddr(1), {}};
  const std::pair<std::string, disco::Message> outs[] = {
      {"ping", PingWith(7)},
      {"pong", disco::Pong{PingWith(8).TxID, netip::MustParseAddrPort("192.0.2.4:5")}},
      {"cmm", disco::CallMeMaybe{{netip::MustParseAddrPort("192.0.2.4:5")}}},
  };
  std::vector<std::pair<std::string, Bytes>> captured;
  for (const auto& [label, msg] : outs) {
    auto [sent, err] = d.f.conn->sendDiscoMessage(relay, peer.pub(), peer.disco.Public(), msg,
                                                  discoLogLevel::normal);
    ASSERT_TRUE(sent) << label << ": " << err.Message();
    for (;;) {
      auto rm = peerClient->RecvDetail(nullptr);
      ASSERT_TRUE(rm.ok());
      if (auto* p = std::get_if<derp::ReceivedPacket>(&*rm)) {
        EXPECT_EQ(p->Source, d.f.conn->PublicKey());
        captured.emplace_back(label, Bytes(p->Data.begin(), p->Data.end()));
        break;
      }
    }
  }
  PyResult py;
  ASSERT_NO_FATAL_FAILURE(RunPeer(*d.f.conn, peer, captured, py));
  ASSERT_EQ(py.pkts.size(), 3u);
  for (const auto& [label, v] : py.pkts) {
    EXPECT_EQ(v[0], "-") << label;
    EXPECT_EQ(v[1], "sender-ok") << label;
  }
  EXPECT_EQ(py.pkts["ping"][3], "ping_tx=070707070707070707070707_nodekey=0_padding=0");
  EXPECT_EQ(py.pkts["cmm"][3], "cmm_eps=[4:00000000000000000000ffffc0000204:5]");
  EXPECT_EQ(py.got["distinct_nonces"], "3");
  (void)peerClient->Close();
}

// A socket whose relay regions are clients of the fake hub, and a peer with a client there, so
// that relay pongs can be read back as the peer receives them.
class RelayPongTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.f.conn) << d.f.err.Message();
    peer = &d.AddPeer(1, 1);
    auto m = std::make_shared<vellcfg::DERPMap>();
    m->Regions = vellcfg::DERPRegionMap{};
    for (int id : {1, 2}) {
      vellcfg::DERPNode n;
      n.Name = std::to_string(id) + "a";
      n.RegionID = vellcfg::DERPRegionID(id);
      n.HostName = "relay" + std::to_string(id);
      vellcfg::DERPRegion r;
      r.RegionID = vellcfg::DERPRegionID(id);
      r.RegionCode = "r" + std::to_string(id);
      r.Nodes = std::vector<std::optional<vellcfg::DERPNode>>{n};
      (*m->Regions)[vellcfg::DERPRegionID(id)] = r;
    }
    d.f.conn->SetDERPMap(m, false);
    magicsock::RelayClientConfig pc;
    pc.privateKey = peer->node;
    peerClient = std::static_pointer_cast<magicsocktest::FakeClient>(hub.Factory()(pc));
    d.f.conn->SetDebugLoggingEnabled(true);
  }
  void TearDown() override {
    if (peerClient) (void)peerClient->Close();
  }

  static disco::Ping Numbered(int i) {
    disco::Ping p;
    p.TxID.fill(0);
    p.TxID[0] = uint8_t(i >> 8);
    p.TxID[1] = uint8_t(i);
    return p;
  }
  void PingFrom(int i, uint16_t region = 1) {
    d.Deliver(d.Seal(*peer, Numbered(i)), DerpSrc(region), peer->pub());
  }
  // The numbers of the next n pongs the peer receives.
  std::vector<int> ReadPongs(int64_t n) {
    std::vector<int> out;
    while (int64_t(out.size()) < n) {
      auto rm = peerClient->RecvDetail(nullptr);
      if (!rm.ok()) break;
      auto* pkt = std::get_if<derp::ReceivedPacket>(&*rm);
      if (!pkt) continue;
      auto m = d.Open(*peer, pkt->Data);
      auto* pong = m ? std::get_if<disco::Pong>(&*m) : nullptr;
      if (!pong) {
        ADD_FAILURE() << "not a pong";
        continue;
      }
      out.push_back(pong->TxID[0] << 8 | pong->TxID[1]);
    }
    return out;
  }

  magicsocktest::Hub hub;
  DiscoFixture d{false, hub.Factory()};
  DiscoPeer* peer = nullptr;
  std::shared_ptr<magicsocktest::FakeClient> peerClient;
};

// While the pong task is held, more pings come than its queue holds: the queue keeps the oldest,
// the relay write queue the newest, and what reaches the peer is in ping order.
TEST_F(RelayPongTest, BurstLargerThanQueueKeepsOrder) {
  KnobScope k("CV_DEBUG_DISCO", "true");
  const int64_t queued0 = Metrics().sendDerpQueued->Value();
  const int64_t dropped0 = Metrics().sendDerpDropped->Value();
  d.f.logs.HoldNext("sent pong");
  PingFrom(0);
  ASSERT_TRUE(d.f.logs.AwaitHeld(true));
  const int burst = int(Conn::maxQueuedPongs) + 44;
  for (int i = 1; i <= burst; i++) PingFrom(i);
  d.f.logs.Release();
  const int64_t want = 1 + int64_t(Conn::maxQueuedPongs);
  ASSERT_TRUE(Eventually([&] { return Metrics().sendDerpQueued->Value() - queued0 == want; }));
  ASSERT_TRUE(Eventually([&] {
    return hub.Delivered() + (Metrics().sendDerpDropped->Value() - dropped0) == want;
  }));
  const std::vector<int> got = ReadPongs(hub.Delivered());
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) &&
              std::adjacent_find(got.begin(), got.end()) == got.end())
      << ::testing::PrintToString(got);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), int(Conn::maxQueuedPongs));
}

// Pongs queued behind each other go out on the region each ping came from, also when the region
// changes from one pong to the next (the pong task keeps one queue handle at a time).
TEST_F(RelayPongTest, EachPongOnItsPingsRegion) {
  KnobScope k("CV_DEBUG_DISCO", "true");
  const struct {
    std::vector<uint16_t> regions;  // of the pings queued while the pong task is held
  } cases[] = {
      {{1, 1, 1}},
      {{2, 1, 2, 2, 1}},
      {{2, 2, 1}},
  };
  int next = 0;
  for (const auto& c : cases) {
    // Every region is counted, with or without writes: the home relay, picked at random from
    // both, opens its client at a time of its own and writes nothing here.
    std::map<uint16_t, int> want{{1, 1}, {2, 0}};
    for (uint16_t r : c.regions) want[r]++;
    std::map<const void*, int64_t> before;
    for (auto& cl : hub.All()) before[cl.get()] = cl->sent.load();
    d.f.logs.HoldNext("sent pong");
    PingFrom(next++, 1);
    ASSERT_TRUE(d.f.logs.AwaitHeld(true));
    for (uint16_t r : c.regions) PingFrom(next++, r);
    d.f.logs.Release();
    const int total = 1 + int(c.regions.size());
    std::vector<int> got = ReadPongs(total);
    ASSERT_EQ(int(got.size()), total);
    // Two regions have two writers, so only the set is fixed across them.
    std::sort(got.begin(), got.end());
    for (int i = 0; i < total; i++) EXPECT_EQ(got[i], next - total + i);
    std::map<uint16_t, int> sent{{1, 0}, {2, 0}};
    for (auto& cl : hub.All()) {
      if (cl->self != d.f.conn->PublicKey()) continue;
      auto reg = cl->cfg.getRegion ? cl->cfg.getRegion() : std::nullopt;
      const int region = reg ? int(reg->RegionID.Int()) : 0;
      sent[uint16_t(region)] += int(cl->sent.load() - before[cl.get()]);
    }
    EXPECT_EQ(sent, want) << ::testing::PrintToString(c.regions);
  }
}

// The pong ring wraps past its size, and a pong task that left on going idle is followed by a new
// one that still finds each region's write queue: every pong arrives, in ping order. Rounds stay
// below the relay write queue's room, so nothing may be dropped.
TEST_F(RelayPongTest, RingWrapsAcrossPongTasks) {
  constexpr int kRound = 30;
  const int rounds = int(Conn::maxQueuedPongs) / kRound + 2;
  int next = 0;
  for (int round = 0; round < rounds; round++) {
    const uint16_t region = uint16_t(1 + round % 2);
    for (int i = 0; i < kRound; i++) PingFrom(next + i, region);
    const std::vector<int> got = ReadPongs(kRound);
    ASSERT_EQ(int(got.size()), kRound);
    for (int i = 0; i < kRound; i++) ASSERT_EQ(got[i], next + i) << "round " << round;
    next += kRound;
    ASSERT_TRUE(Eventually([c = d.f.conn] { return !c->pongTaskRunning(); }));
  }
}

// Close returns only once the pong task has left: here it is held inside a log line for at most
// a second, and Close must not come back while it is still there.
TEST_F(RelayPongTest, CloseWaitsForPongTask) {
  KnobScope k("CV_DEBUG_DISCO", "true");
  d.f.logs.HoldNext("sent pong", std::chrono::seconds(1));
  PingFrom(0);
  ASSERT_TRUE(d.f.logs.AwaitHeld(true));
  PingFrom(1);
  ASSERT_FALSE(d.f.conn->Close());
  EXPECT_FALSE(d.f.logs.Holding());
  EXPECT_EQ(d.f.logs.Count("sent pong"), 1);  // the queued pong is dropped once closing
}

}  // namespace
}  // namespace hollin::magicsock::testing
