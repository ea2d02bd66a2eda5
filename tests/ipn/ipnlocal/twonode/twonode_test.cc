// Two backends in one process on real engines and magic sockets (fake TUN, no user-space stack:
// there is one per process), joined by the test coordination server in network mode and the test
// relay, all on the private namespace's loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "base/signal.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/task.h"
#include "control/controlknobs/controlknobs.h"
#include "cvd/cvd.h"
#include "cvnet/server.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/notify.h"
#include "ipn/store/mem/mem.h"
#include "net/cvdial/cvdial.h"
#include "net/cvtun/cvtun.h"
#include "net/dns/manager.h"
#include "net/netmon/netmon.h"
#include "support/controlserver/control_server.h"
#include "support/derpserver/derpserver.h"
#include "support/meshcontrol/mesh_control.h"
#include "support/netns_tun.h"
#include "types/logid/id.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/wgengine.h"
#include "wgengine/wgenginetest/wgenginetest.h"

namespace hollin::ipnlocal {
namespace {

constexpr const char* kAuthKey = "hskey-two-nodes";

int64_t gauge(std::string_view name) {
  for (const auto* m : clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

// One node: registry, network monitor, dialer, real engine and magic socket over the engine's fake
// TUN, a memory store, and the backend over them.
struct Node {
  std::string name;
  ipnlocaltest::LogSink logs;
  std::shared_ptr<cvd::System> sys;
  std::shared_ptr<netmon::Monitor> mon;
  std::shared_ptr<cvdial::Dialer> dialer;
  std::shared_ptr<wgengine::Engine> engine;
  cvtun::Wrapper* tun = nullptr;
  std::shared_ptr<LocalBackend> b;
  Mutex mu;
  std::vector<std::string> received HOLLIN_GUARDED_BY(mu);  // payloads of UDP packets from the peer
  // What a watcher asking for peer session states got, and one asking for nothing.
  std::vector<ipn::Notify> notes HOLLIN_GUARDED_BY(mu);
  std::vector<ipn::Notify> plainNotes HOLLIN_GUARDED_BY(mu);
  Context watchCtx;
  CancelFunc watchCancel;
  WaitGroup watching;

  explicit Node(std::string n) : name(std::move(n)) {}

  // The failure, or empty.
  std::string Build() {
    Logf logf = logs.logf();
    sys = cvd::NewSystem();
    if (!sys->ControlKnobs()) sys->SetControlKnobs(std::make_shared<controlknobs::Knobs>());
    mon = std::shared_ptr<netmon::Monitor>(netmon::Monitor::NewStatic());
    sys->Set(mon);
    dialer = std::make_shared<cvdial::Dialer>();
    dialer->Logf = logf;
    dialer->SetBus(sys->Bus.Get());
    sys->Set(dialer);
    wgengine::Config c;
    c.NetMon = mon.get();
    c.HealthTracker = *sys->HealthTracker.Get();
    c.Metrics = &sys->UserMetricsRegistry();
    c.Dialer = dialer;
    c.ControlKnobs = sys->ControlKnobs().get();
    c.EventBus = sys->Bus.Get();
    auto s = sys;
    c.NewMagicConn = [s](wgengine::MagicConnOptions o) {
      std::shared_ptr<magicsock::Conn> sock;
      auto m = wgengine::NewMagicConn(std::move(o), &sock);
      if (m.ok()) s->Set(sock);
      return m;
    };
    c.SetSubsystem = [this](std::string_view kind, void* p) {
      // The engine owns these and outlives every reader of the registry.
      if (kind == "tun" && p) {
        tun = static_cast<cvtun::Wrapper*>(p);
        sys->Set(std::shared_ptr<cvtun::Wrapper>(std::shared_ptr<void>(), tun));
      } else if (kind == "dns" && p) {
        sys->Set(std::shared_ptr<dns::Manager>(std::shared_ptr<void>(), static_cast<dns::Manager*>(p)));
      }
    };
    auto e = wgengine::NewUserspaceEngine(logf, std::move(c));
    if (!e.ok()) return "engine: " + e.err().Message();
    engine = *e;
    sys->Set(engine);
    sys->HealthTracker.Get()->SetMetricsRegistry(&sys->UserMetricsRegistry());
    sys->Set(std::shared_ptr<ipn::StateStore>(std::make_shared<mem::Store>()));
    if (!tun) return "the engine named no TUN wrapper";
    tun->PostFilterPacketInboundFromWireGuard.Set(
        [this](packet::Parsed& p, cvtun::Wrapper&, cvtun::InboundBatch* batch) {
          if (p.IPProto == ipproto::UDP) {
            auto pl = p.Payload();
            MutexLock l(mu);
            received.emplace_back(pl.begin(), pl.end());
          }
          return std::pair{filter::Response::Accept, batch};
        });
    Neighbours nb = cvnet::neighboursOf(*sys);
    auto lb = LocalBackend::NewLocalBackend(logf, logid::PublicID(), sys, LoginFlagOSNeutralProfiles, nb);
    if (!lb.ok()) return "backend: " + lb.err().Message();
    b = *lb;
    auto cc = WithCancel(Background());
    watchCtx = cc.ctx;
    watchCancel = cc.cancel;
    for (auto [mask, into] : {std::pair{ipn::NotifyPeerWireGuardState, &notes}, std::pair{uint64_t(0), &plainNotes}}) {
      Signal added;
      std::function<void()> fire = [added]() mutable { (void)added.Close(); };
      watching.Go("twonode.watch", [this, fire, mask = mask, into = into] {
        b->WatchNotifications(watchCtx, mask, fire, [this, into](const ipn::Notify& n) {
          MutexLock l(mu);
          into->push_back(n);
          return true;
        });
      });
      added.Wait();
    }
    return {};
  }

  // Starts as the embedded-node server does: the preferences and the auth key, then an
  // interactive login while the backend needs one.
  Error Up(const std::string& controlURL) {
    ipn::Options o;
    ipn::Prefs p = ipn::NewPrefs();
    p.ControlURL = controlURL;
    p.WantRunning = true;
    p.Hostname = name;
    o.UpdatePrefs = p;
    o.AuthKey = kAuthKey;
    if (Error e = b->Start(o)) return e;
    if (b->State() == ipn::State::NeedsLogin) return b->StartLoginInteractive(Background());
    return {};
  }

  netip::Addr Addr4() {
    auto self = b->currentNode()->Self();
    if (!self.Valid() || !self.Deref().Addresses) return {};
    for (const auto& pfx : *self.Deref().Addresses) {
      if (pfx.Addr().Is4()) return pfx.Addr();
    }
    return {};
  }

  std::vector<std::string> Received() {
    MutexLock l(mu);
    return received;
  }

  // The session states watchers were told for the peer, in order.
  std::vector<ipn::PeerWireGuardState> StatesOf(const std::string& stableID, bool plain = false) {
    MutexLock l(mu);
    std::vector<ipn::PeerWireGuardState> out;
    for (const auto& n : plain ? plainNotes : notes) {
      auto it = n.PeerState.find(stableID);
      if (it != n.PeerState.end()) out.push_back(it->second.PeerWireGuardState);
    }
    return out;
  }

  void Close() {
    if (b) watchCancel();
    watching.Wait();
    if (b) b->Shutdown();
    b.reset();
    if (dialer) (void)dialer->Close();
    if (mon) (void)mon->Close();
    if (sys) sys->Bus.Get().Close();
  }

  std::string LogTail() {
    std::string out;
    for (const auto& l : logs.Lines()) out += l + "\n";
    return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
  }
};

std::string peerStableID(Node& n) {
  auto peers = n.b->currentNode()->Peers();
  return peers.size() == 1 ? peers[0].Deref().StableID.String() : std::string();
}

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
    // Relay only, plain dials, on the namespace's loopback.
    cvnet::SetHostNodeKnobs();
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "1");
    cvd::Init();
    baseline_ = LiveTasks().size();
    derpserver::Options ro;
    ro.IPv6 = false;
    relay_ = derpserver::Server::Start(ro);
    ASSERT_NE(relay_, nullptr);
    cs_ = std::make_unique<testsupport::ControlServer>(testsupport::ControlServer::Options{});
    testsupport::MeshControl::Options mo;
    mo.AuthKeys = {kAuthKey};
    mo.RelayPort = relay_->Port4();
    mo.RelayCertName = "sha256-raw:" + relay_->Leaf()->SHA256Hex();
    mc_ = std::make_unique<testsupport::MeshControl>(*cs_, mo);
  }

  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (HasFailure() && n->b) std::cerr << "--- " << n->name << " log\n" << n->LogTail();
      n->Close();
    }
    if (mc_) mc_->Close();
    if (cs_) cs_->Close();
    relay_.reset();
    if (cs_) {
      EXPECT_TRUE(Eventually([&] { return LiveTasks().size() <= baseline_; }))
          << LiveTasks().size() << " tasks, " << baseline_ << " before";
    }
  }

  std::string URL() const { return "http://" + cs_->Addr(); }

  Node a_{"node-a"}, b_{"node-b"};
  size_t baseline_ = 0;
  std::unique_ptr<derpserver::Server> relay_;
  std::unique_ptr<testsupport::ControlServer> cs_;
  std::unique_ptr<testsupport::MeshControl> mc_;
};

// The backend's neighbour over the assembled magic socket forgets the last NetInfo on request,
// so a new control client hears the home relay even when nothing changed.
TEST_F(TwoNodes, ResetNetInfoLastReachesTheMagicSocket) {
  ASSERT_EQ(a_.Build(), "");
  auto [sock, ok] = a_.sys->MagicSock.GetOK();
  ASSERT_TRUE(ok && sock);
  Neighbours nb = cvnet::neighboursOf(*a_.sys);
  ASSERT_NE(nb.magicSock, nullptr);
  std::atomic<int> heard{0};
  nb.magicSock->SetNetInfoCallback([&](const vellcfg::NetInfo& ni) {
    if (ni.PreferredDERP == vellcfg::DERPRegionID(1)) heard++;
  });
  vellcfg::NetInfo ni;
  ni.PreferredDERP = vellcfg::DERPRegionID(1);
  sock->callNetInfoCallback(ni);
  ASSERT_TRUE(Eventually([&] { return heard.load() == 1; }));
  sock->callNetInfoCallback(ni);
  nb.magicSock->ResetNetInfoLast();
  sock->callNetInfoCallback(ni);
  ASSERT_TRUE(Eventually([&] { return heard.load() == 2; }));
}

TEST_F(TwoNodes, RunningExchangePacketsAndPeerSessionStates) {
  const int64_t handshake0 = gauge("localbackend_peer_wireguard_state_handshake");
  const int64_t established0 = gauge("localbackend_peer_wireguard_state_established");
  for (Node* n : {&a_, &b_}) {
    std::string err = n->Build();
    ASSERT_EQ(err, "") << n->name;
  }
  for (Node* n : {&a_, &b_}) {
    Error e = n->Up(URL());
    ASSERT_FALSE(e) << n->name << ": " << e.Message();
  }
  for (Node* n : {&a_, &b_}) {
    ASSERT_TRUE(Eventually([&] { return n->b->State() == ipn::State::Running; }, std::chrono::seconds(60)))
        << n->name << " is " << ipn::String(n->b->State());
  }
  // Each map names the other node once both have told the server their discovery keys.
  ASSERT_TRUE(Eventually([&] { return !peerStableID(a_).empty() && !peerStableID(b_).empty(); },
                         std::chrono::seconds(30)));
  const netip::Addr a4 = a_.Addr4(), b4 = b_.Addr4();
  ASSERT_TRUE(a4.IsValid() && b4.IsValid());
  ASSERT_NE(a4, b4);
  const std::string aID = peerStableID(b_), bID = peerStableID(a_);
  EXPECT_NE(aID, bID);

  // A to B: the first packet waits for the handshake, which crosses the relay.
  ASSERT_FALSE(a_.tun->InjectOutbound(wgenginetest::UDP4(a4, b4, AsBytes("from a"))));
  ASSERT_TRUE(Eventually([&] { return !b_.Received().empty(); }, std::chrono::seconds(30)))
      << "B received nothing from A";
  EXPECT_EQ(b_.Received()[0], "from a");
  // B to A over the session A opened.
  ASSERT_FALSE(b_.tun->InjectOutbound(wgenginetest::UDP4(b4, a4, AsBytes("from b"))));
  ASSERT_TRUE(Eventually([&] { return !a_.Received().empty(); }, std::chrono::seconds(30)))
      << "A received nothing from B";
  EXPECT_EQ(a_.Received()[0], "from b");
  EXPECT_EQ(b_.Received().size(), 1u);

  // The initiator's session goes handshake then established; the responder's is established.
  ASSERT_TRUE(Eventually([&] {
    auto s = a_.StatesOf(bID);
    return !s.empty() && s.back() == ipn::PeerWireGuardState::Established;
  })) << "A's watcher never saw B established";
  const auto as = a_.StatesOf(bID);
  ASSERT_GE(as.size(), 2u);
  EXPECT_EQ(as[0], ipn::PeerWireGuardState::Handshake);
  EXPECT_EQ(as[1], ipn::PeerWireGuardState::Established);
  ASSERT_TRUE(Eventually([&] {
    auto s = b_.StatesOf(aID);
    return !s.empty() && s.back() == ipn::PeerWireGuardState::Established;
  })) << "B's watcher never saw A established";
  // Only a watcher that asked for them gets session states.
  EXPECT_TRUE(a_.StatesOf(bID, /*plain=*/true).empty());
  EXPECT_TRUE(b_.StatesOf(aID, /*plain=*/true).empty());
  // The backends' tables and the process-wide gauges (both backends count into them) agree.
  EXPECT_EQ(LocalBackendTestAccess::peerStates(*a_.b).at(vellcfg::StableNodeID(bID)).PeerWireGuardState,
            ipn::PeerWireGuardState::Established);
  EXPECT_EQ(LocalBackendTestAccess::peerStates(*b_.b).at(vellcfg::StableNodeID(aID)).PeerWireGuardState,
            ipn::PeerWireGuardState::Established);
  EXPECT_TRUE(Eventually([&] {
    return gauge("localbackend_peer_wireguard_state_established") - established0 == 2 &&
           gauge("localbackend_peer_wireguard_state_handshake") - handshake0 == 0;
  })) << "established +" << gauge("localbackend_peer_wireguard_state_established") - established0
      << ", handshake +" << gauge("localbackend_peer_wireguard_state_handshake") - handshake0;
  EXPECT_GE(relay_->Accepted(), 2);
}

}  // namespace
}  // namespace hollin::ipnlocal
