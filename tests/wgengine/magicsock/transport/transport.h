// A magic socket over the fake relay hub and network-conditions client, on a fake clock.
#pragma once

#include "wgengine/magicsock/fixture.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "util/usermetric/usermetric.h"

namespace hollin::magicsock::testing {

// Builds a region with a single node: id 1 gives node "1a" on host "relay1".
inline vellcfg::DERPRegion region(int id, std::string code) {
  vellcfg::DERPNode n;
  n.Name = std::to_string(id) + "a";
  n.RegionID = vellcfg::DERPRegionID(id);
  n.HostName = "relay" + std::to_string(id);
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(id);
  r.RegionCode = std::move(code);
  r.Nodes = std::vector<std::optional<vellcfg::DERPNode>>{n};
  return r;
}

// Each call builds a new map, so two calls with the same ids give equal contents behind different
// pointers. A repeated id overwrites its own entry.
inline std::shared_ptr<const vellcfg::DERPMap> relayMap(std::vector<int> ids) {
  auto m = std::make_shared<vellcfg::DERPMap>();
  m->Regions.emplace();
  for (int id : ids) (*m->Regions)[vellcfg::DERPRegionID(id)] = region(id, "r" + std::to_string(id));
  return m;
}

// The same byte gives the same key, so a test can build the key again to compare public halves.
inline key::NodePrivate PrivKey(uint8_t b) {
  return key::NodePrivateFromRaw32(std::vector<uint8_t>(32, b));
}

// Builds a socket from fakes that the object itself owns, so a test can steer the relay hub, clock
// and reports directly and read the socket's state through the accessors, which lock conn->mu.
class Transport {
 public:
  struct Config {
    bool relayOnly = true;
    health::Tracker health;
    std::shared_ptr<nettype::PacketListener> listener;
    controlknobs::Knobs* knobs = nullptr;
    std::function<Duration()> idle;
  };
  Transport() : Transport(Config{}) {}
  explicit Transport(Config cfg)
      : relayOnly_("CV_DEBUG_ALWAYS_USE_DERP", cfg.relayOnly ? "true" : "false") {
    // The monitor is built on the bus, and the socket takes both, which fixes this order.
    bus = eventbus::New();
    mon = netmontest::Monitor::New(bus, &clock);
    Options o;
    o.EventBus = bus;
    o.logf = logs.logf();
    o.NetMon = mon->Get();
    o.Clock = &clock;
    o.NoPortMapper = true;
    o.Health = cfg.health;
    o.TestPacketListener = cfg.listener;
    o.Knobs = cfg.knobs;
    o.IdleTime = cfg.idle;
    o.UserMetrics = &registry;
    o.RelayClient = hub.Factory();
    // Background refreshes pick no home unless a test gives a report.
    nc.FailReports(NewError("no report in this test"));
    o.NetChecker = nc.Factory();
    auto c = Conn::NewConn(std::move(o));
    EXPECT_TRUE(c.ok());
    // On failure conn stays null and the test is marked failed, but construction goes on, so the
    // destructor has to check conn.
    if (c.ok()) conn = *c;
  }
  // The drain thread uses this object and the socket, so it is joined first. The socket is then
  // closed and released before the monitor and bus it was given.
  ~Transport() {
    StopDrain();
    if (conn) (void)conn->Close();
    conn.reset();
    mon.reset();
    bus.Close();
  }

  // Opens the binding and takes every relay packet it delivers into Got().
  void Drain(size_t slab = 2048) {
    auto bind = conn->Bind();
    auto r = bind->Open(0);
    ASSERT_TRUE(r.ok());
    fns = r->fns;
    // The thread reuses one buffer, so each packet is copied out before the next receive. It ends
    // when receiveDERP returns an error, which closing the binding brings about.
    drainer = std::thread([this, bind, slab] {
      std::vector<uint8_t> buf(slab);
      std::vector<conn::ReceivedPacket> pkts(1);
      for (;;) {
        auto res = bind->receiveDERP(buf, pkts);
        if (res.err) return;
        // Locked only after the receive returns, so Got() is not held up while the thread waits
        // for a packet.
        MutexLock l(mu);
        got.emplace_back(buf.begin(), buf.begin() + pkts[0].Size);
        gotEP.push_back(pkts[0].Endpoint);
      }
    });
  }
  void StopDrain() {
    // Makes a second call, such as the one from the destructor, do nothing.
    if (!drainer.joinable()) return;
    (void)conn->Bind()->Close();
    drainer.join();
  }
  std::vector<std::vector<uint8_t>> Got() {
    MutexLock l(mu);
    return got;
  }

  // A key, a relay map and the given home.
  void Start(std::vector<int> regions, int home = 0) {
    ASSERT_FALSE(conn->SetPrivateKey(PrivKey(7)));
    conn->SetDERPMap(relayMap(std::move(regions)), false);
    // Home 0 means none is chosen and the socket keeps only its key and map.
    if (home != 0) {
      ASSERT_TRUE(conn->setNearestDERP(home));
    }
  }
  // Null means that the region has no connection now. The shared pointer keeps an old client alive
  // after its region closes, so comparing it with a later client cannot be fooled by a reused
  // address. The cast is unchecked and relies on clients coming from the hub's factory.
  std::shared_ptr<magicsocktest::FakeClient> ClientOf(int region) {
    MutexLock l(conn->mu);
    if (!conn->activeDerps) return nullptr;
    auto it = conn->activeDerps->find(region);
    if (it == conn->activeDerps->end()) return nullptr;
    return std::static_pointer_cast<magicsocktest::FakeClient>(it->second.c);
  }
  std::vector<int> Regions() {
    MutexLock l(conn->mu);
    std::vector<int> out;
    if (conn->activeDerps) {
      for (const auto& [r, ad] : *conn->activeDerps) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> CloseReasons() {
    MutexLock l(conn->mu);
    return conn->derpCloseReasons;
  }
  std::vector<std::string> ReSTUNs() {
    MutexLock l(conn->mu);
    return conn->reSTUNReasons;
  }

  // Declared first, so the knob is set before the constructor body creates the socket and is
  // destroyed after the other members.
  KnobScope relayOnly_;
  FakeClock clock;
  Logs logs;
  magicsocktest::Hub hub;
  magicsocktest::FakeNetChecker nc;
  usermetric::Registry registry;
  eventbus::Bus bus;
  std::unique_ptr<netmontest::Monitor> mon;
  std::shared_ptr<Conn> conn;
  std::vector<conn::ReceiveFunc> fns;
  std::thread drainer;
  Mutex mu;
  std::vector<std::vector<uint8_t>> got HOLLIN_GUARDED_BY(mu);
  std::vector<std::shared_ptr<conn::Endpoint>> gotEP HOLLIN_GUARDED_BY(mu);
};

// Values are cut to 8 bits, so 256 becomes 0.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}

}  // namespace hollin::magicsock::testing
