// The home relay, network conditions and peer relays as the embedded node wires them: the node's
// own backend, neighbour adapter and magic socket against the scripted coordination server and two
// test relays (regions 1 and 2), on the private namespace's loopback.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/fmt.h"
#include "base/http/request.h"
#include "base/json/value.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "client/local/local.h"
#include "cvd/cvd.h"
#include "cvnet/server.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "support/controlserver/control_server.h"
#include "support/coturn.h"
#include "support/controlserver/machine_api.h"
#include "support/derpserver/derpserver.h"
#include "support/netns_tun.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::cvnet {
namespace {

using std::chrono::seconds;

struct relayHomeLog {
  Mutex mu;
  std::string text HOLLIN_GUARDED_BY(mu);
};

class RelayHome : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
    SetHostNodeKnobs();
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "1");
    char tmpl[] = "/tmp/cvnet_relayhome.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    derpserver::Options ro;
    ro.IPv6 = false;
    for (int i = 0; i < 2; ++i) relays_.push_back(derpserver::Server::Start(ro));
    cs_ = std::make_unique<testsupport::ControlServer>(testsupport::ControlServer::Options{});
    api_ = std::make_unique<testsupport::MachineAPI>(*cs_);
  }

  void TearDown() override {
    if (node_) (void)node_->Close();
    if (HasFailure()) {
      std::string t = logText();
      std::cerr << "--- node log\n" << (t.size() > 6000 ? t.substr(t.size() - 6000) : t) << "\n";
    }
    if (cs_) cs_->Close();
    envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "1");
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A node in the fixture's directory, started; registration has been asked for.
  void startNode() {
    node_ = std::make_shared<Server>();
    node_->Dir = dir_ + "/node";
    node_->ControlURL = "http://" + cs_->Addr();
    node_->AuthKey = "hskey-relay-home";
    node_->Hostname = "node-a";
    node_->UserLogf = hollin::Logf();
    node_->Logf = hollin::Logf([log = log_](std::string_view f, std::span<const FmtArg> a) {
      std::string line = VSprintf(f, a);
      MutexLock l(log->mu);
      log->text += line;
      if (line.empty() || line.back() != '\n') log->text += '\n';
    });
    ASSERT_FALSE(node_->Start());
    ASSERT_TRUE(Eventually([&] { return !api_->Requests("/machine/register").empty(); }));
    nodeKey_ = api_->Requests("/machine/register")[0].Find("NodeKey")->AsString();
  }

  // The relay map: region i+1 served by relays_[i], for the first regions_; stunPort < 0 probes
  // no STUN.
  std::string derpMapJSON(int stunPort = -1) const {
    std::string regions;
    for (size_t i = 0; i < regions_; ++i) {
      const int id = int(i) + 1;
      if (!regions.empty()) regions += ",";
      regions += Sprintf(
          R"("%d":{"RegionID":%d,"RegionCode":"r%d","Nodes":[{"Name":"%da","RegionID":%d,"HostName":"127.0.0.1",)"
          R"("IPv4":"127.0.0.1","IPv6":"none","STUNPort":%d,"DERPPort":%d,"CertName":"sha256-raw:%s"}]})",
          id, id, id, id, id, stunPort, int(relays_[i]->Port4()), relays_[i]->Leaf()->SHA256Hex());
    }
    return R"({"Regions":{)" + regions + "}}";
  }

  // One full map: this node (with selfExtra fields), the relay map, an allow-all filter before
  // extraRules, and the peers' JSON.
  void sendMap(const std::string& selfExtra = "", const std::string& extraRules = "",
               const std::string& peers = "", int stunPort = -1) {
    api_->SendMap(
        R"({"Node":{"ID":1,"StableID":"nA","Name":"node-a.hollin.test.","User":7,"Key":")" + nodeKey_ +
        R"(","Addresses":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],"MachineAuthorized":true)" + selfExtra +
        R"(},"DERPMap":)" + derpMapJSON(stunPort) +
        R"(,"PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]})" +
        extraRules + "]" + (peers.empty() ? "" : R"(,"Peers":[)" + peers + "]") + "}");
  }

  // PreferredDERP of every map request that carried NetInfo, in arrival order (0: none named).
  std::vector<int> preferredDERPs(size_t from = 0) const {
    std::vector<int> out;
    auto reqs = api_->Requests("/machine/map");
    for (size_t i = from; i < reqs.size(); ++i) {
      const json::Value* hi = reqs[i].Find("Hostinfo");
      const json::Value* ni = hi ? hi->Find("NetInfo") : nullptr;
      if (!ni || !ni->IsObject()) continue;
      const json::Value* p = ni->Find("PreferredDERP");
      out.push_back(p ? int(p->AsInt().value_or(-1)) : 0);
    }
    return out;
  }
  // The home region control last heard of, or -1.
  int lastPreferred(size_t from = 0) const {
    auto all = preferredDERPs(from);
    return all.empty() ? -1 : all.back();
  }
  bool waitRunning() {
    return Eventually([&] { return node_->Backend()->State() == ipn::State::Running; }, seconds(30));
  }

  std::shared_ptr<magicsock::Conn> sock() const { return node_->Backend()->Sys()->MagicSock.Get(); }

  // The local API's answer to one debug action: status and body.
  std::pair<int, std::string> debugAction(std::string_view action) {
    auto lc = node_->LocalAPIClient();
    if (!lc.ok()) return {0, lc.err().Message()};
    auto req = http::NewRequest(Background(), "POST",
                                "http://" + std::string(local::kLocalAPIHost) +
                                    "/localapi/v0/debug?action=" + std::string(action),
                                std::string());
    if (!req.ok()) return {0, req.err().Message()};
    auto res = (*lc)->DoLocalRequest(*req);
    if (!res.ok()) return {0, res.err().Message()};
    auto body = net::ReadAll(*(*res)->Body);
    (void)(*res)->Body->Close();
    return {(*res)->StatusCode, body.ok() ? *body : body.err().Message()};
  }

  std::string logText() const {
    MutexLock l(log_->mu);
    return log_->text;
  }
  bool logged(std::string_view s) const { return logText().find(s) != std::string::npos; }

  std::string dir_;
  std::vector<std::unique_ptr<derpserver::Server>> relays_;
  // One region unless a test needs another: two loopback relays are equally near, and the check
  // may move the home between them.
  size_t regions_ = 1;
  std::unique_ptr<testsupport::ControlServer> cs_;
  std::unique_ptr<testsupport::MachineAPI> api_;
  std::shared_ptr<relayHomeLog> log_ = std::make_shared<relayHomeLog>();
  std::shared_ptr<Server> node_;
  std::string nodeKey_;
};

// A new control client (here the backend's second start) hears the home region although nothing
// about the network changed since the first one heard it.
TEST_F(RelayHome, NewControlClientHearsTheUnchangedHome) {
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  sendMap();
  ASSERT_TRUE(waitRunning());
  ASSERT_TRUE(Eventually([&] { return lastPreferred() > 0; }, seconds(30)));
  const int home = lastPreferred();

  const size_t before = api_->Requests("/machine/map").size();
  ASSERT_FALSE(node_->Backend()->Start(ipn::Options{}));
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 2; }, seconds(30)));
  sendMap();
  ASSERT_TRUE(waitRunning());
  ASSERT_FALSE(node_->Backend()->DebugReSTUN());
  EXPECT_TRUE(Eventually([&] { return lastPreferred(before) == home; }, seconds(30)))
      << "map requests since the restart name " << lastPreferred(before);
}

// The debug switch moves the home to the other region: control hears it and the node connects
// to that region's relay.
TEST_F(RelayHome, PickNewDERPSwitchesTheHome) {
  regions_ = 2;
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  sendMap();
  ASSERT_TRUE(waitRunning());
  ASSERT_TRUE(Eventually([&] { return lastPreferred() > 0; }, seconds(30)));
  // Once the checks have settled, the home is the socket's.
  ASSERT_TRUE(Eventually([&] { return !sock()->endpointsUpdateActive(); }, seconds(30)));
  int home;
  {
    auto c = sock();
    MutexLock l(c->mu);
    home = c->myDerp;
  }
  ASSERT_GT(home, 0);
  const int other = home == 1 ? 2 : 1;
  const int accepted = relays_[size_t(other - 1)]->Accepted();

  auto [status, body] = debugAction("pick-new-derp");
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(Eventually([&] { return lastPreferred() == other; }, seconds(30)));
  EXPECT_TRUE(Eventually([&] { return relays_[size_t(other - 1)]->Accepted() > accepted; }, seconds(30)));
  EXPECT_TRUE(logged(Sprintf("magicsock: [debug] switching derp home to random %d (r%d)", other, other)));
}

// Homeless mode through the local API: the home connection goes and control hears no home; turning
// it off picks a home again.
TEST_F(RelayHome, HomelessThroughTheLocalAPI) {
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  sendMap();
  ASSERT_TRUE(waitRunning());
  ASSERT_TRUE(Eventually([&] { return lastPreferred() > 0; }, seconds(30)));
  ASSERT_TRUE(Eventually([&] { return sock()->DERPs() > 0; }, seconds(30)));

  auto [status, body] = debugAction("derp-set-homeless");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(sock()->DERPs(), 0);
  ASSERT_FALSE(node_->Backend()->DebugReSTUN());
  EXPECT_TRUE(Eventually([&] { return lastPreferred() == 0; }, seconds(30)));
  EXPECT_EQ(sock()->DERPs(), 0);

  auto [status2, body2] = debugAction("derp-unset-homeless");
  ASSERT_EQ(status2, 200) << body2;
  EXPECT_TRUE(Eventually([&] { return lastPreferred() > 0; }, seconds(30)));
  EXPECT_TRUE(Eventually([&] { return sock()->DERPs() > 0; }, seconds(30)));
}

// A node that starts from its cached map takes the cached home at once, forced, before control
// answers or any check has run.
TEST_F(RelayHome, CachedMapForcesTheCachedHome) {
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  sendMap(R"(,"CapMap":{"cache-network-maps":[]})");
  ASSERT_TRUE(waitRunning());
  ASSERT_TRUE(Eventually([&] { return lastPreferred() > 0; }, seconds(30)));
  const int home = lastPreferred();
  ASSERT_TRUE(Eventually([&] { return logged("updating netmap in disk cache"); }, seconds(30)));
  ASSERT_FALSE(node_->Close());
  node_.reset();

  // Control now leaves every request unanswered.
  for (int i = 0; i < 4; ++i) {
    testsupport::Reply hang;
    hang.Hang = true;
    api_->QueueRegister(hang);
    api_->QueueMap(hang);
  }
  {
    MutexLock l(log_->mu);
    log_->text.clear();
  }
  ASSERT_NO_FATAL_FAILURE(startNode());
  const std::string forced =
      Sprintf("magicsock: home DERP changing from derp-0 [0ms] to derp-%d [0ms] (forced=true)", home);
  EXPECT_TRUE(Eventually([&] { return logged(forced); }, seconds(30)));
  EXPECT_TRUE(Eventually([&] { return sock()->DERPs() > 0; }, seconds(30)));
}

// The peer relays the backend lists are the magic socket's candidates: this node and a peer the
// filter grants the relay-target capability.
TEST_F(RelayHome, PeerRelaysReachTheBackend) {
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  const std::string peerKey = key::NewNode().Public().String();
  const std::string peerDisco = key::NewDisco().Public().String();
  const std::string grant =
      std::string(R"(,{"SrcIPs":["100.64.0.1","100.64.0.2"],"CapGrant":[{"Dsts":["100.64.0.1/32"],"CapMap":{")") +
      std::string(magicsock::PeerCapabilityRelayTarget) + R"(":[]}}]})";
  sendMap("", grant,
          R"({"ID":2,"StableID":"nB","Name":"node-b.hollin.test.","User":7,"Key":")" + peerKey +
              R"(","DiscoKey":")" + peerDisco +
              R"(","Addresses":["100.64.0.2/32"],"AllowedIPs":["100.64.0.2/32"],"Cap":130,"HomeDERP":1,"MachineAuthorized":true})");
  ASSERT_TRUE(waitRunning());
  std::vector<std::string> got;
  EXPECT_TRUE(Eventually([&] {
    got.clear();
    for (const auto& a : node_->Backend()->DebugPeerRelayServers()) got.push_back(a.String());
    return got.size() == 2;
  }, seconds(30)));
  EXPECT_EQ(got, (std::vector<std::string>{"100.64.0.1", "100.64.0.2"}));
}

// With the self node's "only-tcp-443" attribute the network check sends no STUN; without it, it
// does (to the regions' STUN port, a socket of this test that never answers).
TEST_F(RelayHome, OnlyTCP443StopsSTUN) {
  envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "0");
  auto stun = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(stun.ok()) << stun.err().Message();
  const int stunPort = int((*stun)->LocalAddrPort().Port());
  // The datagrams that arrived so far, without waiting for more.
  auto drain = [&] {
    int n = 0;
    uint8_t buf[1500];
    (void)(*stun)->SetReadDeadline(Now());
    while ((*stun)->ReadFromUDPAddrPort(buf).ok()) ++n;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  sendMap("", "", "", stunPort);
  ASSERT_TRUE(waitRunning());
  ASSERT_TRUE(Eventually([&] { return drain() > 0; }, seconds(30))) << "no STUN probe arrived";

  sendMap(R"(,"CapMap":{"only-tcp-443":[]})", "", "", stunPort);
  ASSERT_TRUE(Eventually([&] {
    auto nm = node_->Backend()->NetMapNoPeers();
    return nm && nm->HasCap("only-tcp-443");
  }));
  // A check begun before the attribute may still be sending; its datagrams are drained.
  ASSERT_TRUE(Eventually([&] { return !sock()->endpointsUpdateActive(); }, seconds(30)));
  (void)drain();
  auto last = sock()->lastNetCheckReport();
  ASSERT_FALSE(node_->Backend()->DebugReSTUN());
  ASSERT_TRUE(Eventually([&] { return sock()->lastNetCheckReport() != last && !sock()->endpointsUpdateActive(); },
                         seconds(30)));
  EXPECT_EQ(drain(), 0);
  (void)(*stun)->Close();
}

// With UDP (not relay-only) and a real STUN server behind both regions, control hears the whole
// report: latency per family and the facts that were measured.
TEST_F(RelayHome, ControlHearsTheWholeReport) {
  envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "0");
  regions_ = 2;
  testsupport::Coturn stun;
  ASSERT_TRUE(stun.ok()) << "cannot start turnserver";
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  sendMap("", "", "", stun.port());
  ASSERT_TRUE(waitRunning());
  const json::Value* ni = nullptr;
  std::vector<json::Value> reqs;
  ASSERT_TRUE(Eventually([&] {
    reqs = api_->Requests("/machine/map");
    for (const auto& r : reqs) {
      const json::Value* hi = r.Find("Hostinfo");
      const json::Value* n = hi ? hi->Find("NetInfo") : nullptr;
      const json::Value* lat = n ? n->Find("DERPLatency") : nullptr;
      if (lat && lat->Find("1-v4") && lat->Find("2-v4")) {
        ni = n;
        return true;
      }
    }
    return false;
  }, seconds(30))) << "no NetInfo with both regions' IPv4 latency";
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ni->Find("DERPLatency")->Find("1-v6"), nullptr) << "IPv6 was never probed";
  ASSERT_NE(ni->Find("WorkingUDP"), nullptr);
  EXPECT_TRUE(ni->Find("WorkingUDP")->AsBool());
  // Facts the check always settles are sent, true or false.
  EXPECT_NE(ni->Find("OSHasIPv6"), nullptr);
  EXPECT_NE(ni->Find("WorkingICMPv4"), nullptr);
  // Two answers from one server show the same mapping.
  ASSERT_NE(ni->Find("MappingVariesByDestIP"), nullptr);
  EXPECT_FALSE(ni->Find("MappingVariesByDestIP")->AsBool());
  EXPECT_GT(lastPreferred(), 0);
}

// The endpoints of the last map request that carried any, as "address/type" (type as its number).
std::vector<std::string> controlEndpoints(const std::vector<json::Value>& reqs) {
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    const json::Value* eps = it->Find("Endpoints");
    if (!eps || eps->Elements().empty()) continue;
    const json::Value* types = it->Find("EndpointTypes");
    std::vector<std::string> out;
    for (size_t i = 0; i < eps->Elements().size(); ++i) {
      std::string t = "missing";
      if (types && i < types->Elements().size()) t = std::string(types->Elements()[i].NumberText());
      out.push_back(eps->Elements()[i].AsString() + "/" + t);
    }
    return out;
  }
  return {};
}

// Control hears the magic socket's own endpoints with their types: loopback "local" ones while
// no STUN server is known, then the same address found by STUN once the map names one.
TEST_F(RelayHome, ControlHearsEndpointTypes) {
  envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "0");
  ASSERT_NO_FATAL_FAILURE(startNode());
  ASSERT_TRUE(Eventually([&] { return api_->StreamsOpened() == 1; }));
  sendMap();
  ASSERT_TRUE(waitRunning());
  auto socketEndpoints = [&] {
    std::vector<std::string> out;
    auto c = sock();
    MutexLock l(c->mu);
    for (const auto& ep : c->lastEndpoints) out.push_back(ep.Addr.String() + "/" + std::to_string(int(ep.Type)));
    return out;
  };
  std::vector<std::string> got, want;
  auto settled = [&] {
    want = socketEndpoints();
    got = controlEndpoints(api_->Requests("/machine/map"));
    return !want.empty() && got == want;
  };
  ASSERT_TRUE(Eventually(settled, seconds(30))) << ::testing::PrintToString(got) << " vs socket "
                                                << ::testing::PrintToString(want);
  const uint16_t port = sock()->LocalPort();
  EXPECT_NE(std::find(got.begin(), got.end(), Sprintf("127.0.0.1:%d/1", port)), got.end())
      << ::testing::PrintToString(got);

  testsupport::Coturn stun;
  ASSERT_TRUE(stun.ok()) << "cannot start turnserver";
  sendMap("", "", "", stun.port());
  // The socket may rebind meanwhile (a link change): its port then is the one STUN must report.
  ASSERT_TRUE(Eventually([&] { return settled() && got.front() == Sprintf("127.0.0.1:%d/2", sock()->LocalPort()); },
                         seconds(30)))
      << ::testing::PrintToString(got) << " vs socket " << ::testing::PrintToString(want);
}

}  // namespace
}  // namespace hollin::cvnet
