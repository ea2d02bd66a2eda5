// The port mapper as the node runs it: the feature installs the constructor at load, the engine
// builds the magic socket, the socket makes the mapper, and the mapper finds the gateway through
// the network monitor's default route and speaks to it on the standard ports. What the gateway
// grants must reach the engine as a "portmap" endpoint, and follow the socket's port and the
// network going down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/eventually.h"
#include "base/strconv.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/portmapper/portmapper.h"
#include "health/health.h"
#include "net/dns/config.h"
#include "net/netcheck/report.h"
#include "net/netmon/netmon.h"
#include "net/portmapper/gateway_ns.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"
#include "wgengine/wgengine.h"

namespace hollin::wgengine {
namespace {

using portmapper::Gateway;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(30);

void loadPortMapperFeature() {
  static Once once;
  once.Do([] {
    feature::Init();
    portmapper::Init();
  });
}

struct GatewayCase {
  const char* name;
  Gateway::Daemon daemon;
  const char* external;  // the address the gateway maps to
};

class PortMapLog {
 public:
  Logf logf() {
    return LineLogf([this](std::string_view l) {
      MutexLock g(mu_);
      lines_.emplace_back(l);
    });
  }
  std::string dump() {
    MutexLock g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HOLLIN_GUARDED_BY(mu_);
};

// One node: the real engine and everything it makes, on a bus the test watches for mappings.
struct PortMapNode {
  eventbus::Bus bus = eventbus::New();
  health::Tracker health = health::NewTracker(bus);
  usermetric::Registry metrics;
  controlknobs::Knobs knobs;
  std::unique_ptr<netmon::Monitor> mon;
  std::shared_ptr<Engine> engine;
  MagicConn* magic = nullptr;
  eventbus::Client watcher = bus.Client("test");
  eventbus::SubscriberFunc<portmappertype::Mapping> sub;
  std::atomic<int> mappings{0};
  Mutex mu;
  std::optional<portmappertype::Mapping> lastMapping HOLLIN_GUARDED_BY(mu);
  std::vector<vellcfg::Endpoint> endpoints HOLLIN_GUARDED_BY(mu);
  PortMapLog log;

  ~PortMapNode() {
    if (engine) engine->Close();
    watcher.Close();
    if (mon) (void)mon->Close();
    bus.Close();
  }

  Logf logf() { return log.logf(); }
  std::string dump() { return log.dump(); }

  Error start() {
    sub = eventbus::SubscribeFunc<portmappertype::Mapping>(watcher, [this](const portmappertype::Mapping& m) {
      {
        MutexLock g(mu);
        lastMapping = m;
      }
      mappings.fetch_add(1);
    });
    auto m = netmon::Monitor::New(bus, logf());
    if (!m.ok()) return m.err();
    mon = std::move(*m);
    Config c;
    c.NetMon = mon.get();
    c.HealthTracker = health;
    c.Metrics = &metrics;
    c.EventBus = bus;
    c.ControlKnobs = &knobs;
    c.SetSubsystem = [this](std::string_view kind, void* p) {
      if (kind == "magicsock") magic = static_cast<MagicConn*>(p);
    };
    auto e = NewUserspaceEngine(logf(), std::move(c));
    if (!e.ok()) return e.err();
    engine = *e;
    engine->SetStatusCallback([this](const Status* s, const Error&) {
      if (s == nullptr || !s->LocalAddrs) return;
      MutexLock g(mu);
      endpoints = *s->LocalAddrs;
    });
    router::Config rc;
    return engine->Reconfig(wgcfg::Config{key::NewNode(), {netip::MustParsePrefix("100.64.0.1/32")}}, &rc,
                            std::make_shared<dns::Config>());
  }

  // The "portmap" endpoint the engine last reported, if any.
  std::optional<netip::AddrPort> portmapEndpoint() {
    MutexLock g(mu);
    for (const auto& ep : endpoints) {
      if (ep.Type == vellcfg::EndpointType::Portmapped) return ep.Addr;
    }
    return std::nullopt;
  }
  portmappertype::Mapping mapping() {
    MutexLock g(mu);
    return lastMapping.value_or(portmappertype::Mapping{});
  }
};

class PortMapAssembled : public ::testing::TestWithParam<GatewayCase> {};

// Whether the gateway holds (or was asked for) a mapping to the node's local port.
bool gatewayMapsPort(Gateway& gw, std::vector<std::string>& requests, uint16_t port) {
  if (auto* s = gw.Scripted()) {
    for (const auto& b : s->Drain()) requests.push_back(HexEncode(b));
    // A NAT-PMP UDP mapping request for the port with a non-zero lifetime.
    const std::string head = Sprintf("00010000%04x", int(port));
    return std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
      return r.starts_with(head) && !r.ends_with("00000000");
    });
  }
  return gw.List().find(Sprintf("->192.168.77.2:%d", int(port))) != std::string::npos;
}

TEST_P(PortMapAssembled, GatewayMappingReachesTheEngineAndFollowsTheSocket) {
  HOLLIN_REQUIRE_NETNS();
  Gateway gw("11.0.0.1", GetParam().daemon);
  SKIP_WITHOUT(gw);
  ASSERT_TRUE(gw.RouteDefault());
  loadPortMapperFeature();
  // There is no relay map here: the test knob lets a STUN-less endpoint list through before one.
  struct TestKnob {
    TestKnob() { envknob::Setenv("IN_CV_TEST", "1"); }
    ~TestKnob() { envknob::Setenv("IN_CV_TEST", ""); }
  } inTest;

  PortMapNode n;
  ASSERT_FALSE(n.start());
  ASSERT_NE(n.magic, nullptr);

  // The first key's refresh starts a mapping; its event asks for another refresh, which offers it.
  ASSERT_TRUE(Eventually([&] { return n.portmapEndpoint().has_value(); }, kWait)) << n.dump();
  const netip::AddrPort ext = *n.portmapEndpoint();
  EXPECT_EQ(ext.Addr().String(), GetParam().external);
  // The mapper's event reaches this watcher on its own task, maybe after the endpoint went out.
  EXPECT_TRUE(Eventually([&] { return n.mapping().External == ext; }, kWait)) << n.dump();
  EXPECT_EQ(n.mapping().Type, "pmp");
  const uint16_t port1 = n.magic->LocalPort();
  ASSERT_NE(port1, 0);
  std::vector<std::string> requests;
  EXPECT_TRUE(Eventually([&] { return gatewayMapsPort(gw, requests, port1); }, kWait));

  // The network going down makes the mapper forget its mapping: the next refresh makes one anew.
  const int before = n.mappings.load();
  n.magic->SetNetworkUp(false);
  n.magic->SetNetworkUp(true);
  n.magic->ReSTUN("test-after-network-down");
  EXPECT_TRUE(Eventually([&] { return n.mappings.load() > before; }, kWait)) << n.dump();
  EXPECT_TRUE(Eventually([&] { return n.portmapEndpoint().has_value(); }, kWait)) << n.dump();

  // A new local port is handed to the mapper, which maps that one instead.
  const uint16_t port2 = port1 == 40999 ? 40998 : 40999;
  n.magic->SetPreferredPort(port2);
  ASSERT_EQ(n.magic->LocalPort(), port2);
  n.magic->ReSTUN("test-after-port-change");
  EXPECT_TRUE(Eventually([&] { return gatewayMapsPort(gw, requests, port2); }, kWait)) << n.dump();
  EXPECT_TRUE(Eventually([&] { return n.mapping().External != ext; }, kWait)) << n.dump();
  EXPECT_TRUE(Eventually([&] { return n.portmapEndpoint() == n.mapping().External; }, kWait)) << n.dump();
}

// Below the engine, with a canned report: what one refresh makes of the mapping and the report.
TEST(PortMapSocket, MappingFirstThenEveryGlobalAddressAndNetInfoSaysMapped) {
  HOLLIN_REQUIRE_NETNS();
  Gateway gw("11.0.0.1", Gateway::Daemon::ScriptedPxP);
  SKIP_WITHOUT(gw);
  ASSERT_TRUE(gw.RouteDefault());
  loadPortMapperFeature();

  // Two IPv4 mappings seen more than once, one seen once, and one IPv6 mapping.
  auto ap = [](const char* s) { return netip::MustParseAddrPort(s); };
  auto full = std::make_shared<netcheck::Report>();
  full->UDP = full->IPv4 = full->IPv4CanSend = true;
  full->PreferredDERP = 1;
  full->GlobalV4 = ap("198.51.100.1:4000");
  full->GlobalV4Counters = {{ap("198.51.100.1:4000"), 3}, {ap("198.51.100.2:4001"), 2}, {ap("198.51.100.3:4002"), 1}};
  full->GlobalV6 = ap("[2001:db8::1]:4000");
  magicsock::NetReport r = magicsock::NetReportOf(*full);
  r.Full = full;
  magicsocktest::FakeNetChecker nc(r);
  magicsocktest::Hub hub;

  eventbus::Bus bus = eventbus::New();
  PortMapLog logs;
  auto mon = netmon::Monitor::New(bus, logs.logf());
  ASSERT_TRUE(mon.ok());
  Mutex mu;
  std::vector<vellcfg::Endpoint> eps;
  std::vector<vellcfg::NetInfo> netInfos;
  magicsock::Options o;
  o.EventBus = bus;
  o.logf = logs.logf();
  o.NetMon = mon->get();
  o.Health = health::NewTracker(bus);
  o.NetChecker = nc.Factory();
  o.RelayClient = hub.Factory();
  o.OnEndpoints = [&](const std::vector<vellcfg::Endpoint>& v) {
    MutexLock l(mu);
    eps = v;
  };
  auto c = magicsock::Conn::NewConn(std::move(o));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  (*c)->SetNetInfoCallback([&](const vellcfg::NetInfo& n) {
    MutexLock l(mu);
    netInfos.push_back(n);
  });
  (*c)->SetDERPMap(magicsocktest::OneRegionMap(), false);
  ASSERT_FALSE((*c)->SetPrivateKey(key::NewNode()));

  auto first = [&]() -> std::vector<vellcfg::Endpoint> {
    MutexLock l(mu);
    return {eps.begin(), eps.begin() + std::min<size_t>(eps.size(), 4)};
  };
  const std::vector<vellcfg::Endpoint> want = {
      {ap("203.0.113.5:40000"), vellcfg::EndpointType::Portmapped},
      {ap("198.51.100.1:4000"), vellcfg::EndpointType::STUN},
      {ap("198.51.100.2:4001"), vellcfg::EndpointType::STUN},
      {ap("[2001:db8::1]:4000"), vellcfg::EndpointType::STUN},
  };
  EXPECT_TRUE(Eventually([&] { return first() == want; }, kWait)) << logs.dump();
  EXPECT_TRUE(Eventually([&] {
    MutexLock l(mu);
    // The last one delivered is what the backend keeps.
    return !netInfos.empty() && netInfos.back().HavePortMap &&
           netInfos.back().PreferredDERP == vellcfg::DERPRegionID(1);
  }, kWait));
  (void)(*c)->Close();
  (void)(*mon)->Close();
  bus.Close();
}

INSTANTIATE_TEST_SUITE_P(Gateways, PortMapAssembled,
                         ::testing::Values(GatewayCase{"scripted_pmp", Gateway::Daemon::ScriptedPxP, "203.0.113.5"},
                                           GatewayCase{"miniupnpd_natpmp", Gateway::Daemon::MiniUPnPDWithNATPMP,
                                                       "11.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollin::wgengine
