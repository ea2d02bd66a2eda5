// What the port mapper's tests share: a client on the loopback of the test's namespace whose
// sockets refuse any destination off loopback, its log lines and its Mapping events.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "base/eventually.h"
#include "base/net/sock.h"
#include "net/netmon/netmontest/netmontest.h"
#include "net/portmapper/portmapper.h"
#include "support/netns_tun.h"
#include "support/pxpgateway/pxp_gateway.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::portmapper {

using namespace std::chrono_literals;
using testsupport::PxPGateway;

const netip::Addr kLo = netip::MustParseAddr("127.0.0.1");
constexpr uint16_t kLocalPort = 41641;  // a2a9
constexpr uint16_t kSSDPPort = 1;        // nothing listens there
// Used as the NAT-PMP/PCP port when an Env is built without a gateway.
constexpr uint16_t kSilentPort = 9;
const std::string kSelf16 = "00000000000000000000ffff7f000001";

// Fails the test on a datagram to anywhere but loopback or the test's own network (lan).
class LoopbackConn final : public nettype::PacketConn {
 public:
  LoopbackConn(nettype::PacketConnPtr c, bool eperm, netip::Prefix lan = {})
      : c_(std::move(c)), eperm_(eperm), lan_(lan) {}
  Error Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Result<nettype::UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t> b) override { return c_->ReadFromUDPAddrPort(b); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort to) override {
    // The default lan is an invalid prefix, which leaves loopback as the only permitted
    // destination.
    bool mine = to.Addr().IsLoopback() || (lan_.IsValid() && lan_.Contains(to.Addr()));
    // Multicast to the SSDP group stays on the test's own links.
    if (!mine && !(lan_.IsValid() && to.Addr().IsMulticast())) {
      ADD_FAILURE() << "datagram to " << to.String() << " leaves the test's network";
    }
    // Comes after the destination check, so a test that simulates a blocked send still fails on a
    // wrong destination.
    if (eperm_) return ErrnoErr(EPERM, "sendto");
    return c_->WriteToUDPAddrPort(b, to);
  }

 private:
  nettype::PacketConnPtr c_;
  bool eperm_;
  netip::Prefix lan_;
};

// The test's own network behind a gateway in another namespace.
struct LAN {
  // gw is the router's address and self the test's own; SetGateway passes both to the client.
  // prefix is the range LoopbackConn accepts besides loopback.
  netip::Addr gw, self;
  netip::Prefix prefix;
};

class Env {
 public:
  // ssdpPort 0: a port where nothing listens; pxp false: no NAT-PMP/PCP gateway either.
  explicit Env(DebugKnobs knobs = {}, Clock* clock = nullptr, bool eperm = false, uint16_t ssdpPort = 0,
               bool pxp = true) {
    if (!testsupport::InNetns()) ADD_FAILURE() << testsupport::NetnsError();
    // Static, so the command runs once per process and later Envs check the stored result.
    static bool lo = testsupport::Sh("ip link set lo up") == 0;
    EXPECT_TRUE(lo);
    Options o;
    if (pxp) {
      gw = PxPGateway::Start();
      if (!gw) {
        ADD_FAILURE() << "gateway script did not start";
        // Leaves c null, which the destructor allows for. A test must not use c after this
        // failure.
        return;
      }
      o.testPxPPort = gw->Port();
    } else {
      o.testPxPPort = kSilentPort;
    }
    o.testUPnPPort = ssdpPort ? ssdpPort : kSSDPPort;
    // Sends discovery to loopback instead of the multicast group, which LoopbackConn would report
    // as leaving the network.
    o.ssdpGroup = kLo;
    o.clock = clock;
    // Every socket the client opens through this hook comes back wrapped, so its writes are
    // checked. eperm is copied in because the hook outlives the constructor.
    o.listenPacket = [eperm](const Context& ctx, std::string_view network, std::string_view addr)
        -> Result<nettype::PacketConnPtr> {
      auto c = net::ListenConfig{}.ListenPacket(ctx, network, addr);
      if (!c.ok()) return c.err();
      return nettype::PacketConnPtr(std::make_shared<LoopbackConn>(nettype::FromUDPConn(*c), eperm));
    };
    mon = netmontest::Monitor::New(bus);
    watcher = bus.Client("test");
    // The callback only queues the event; NextEvent() takes it out on the test's side. It captures
    // this, so an Env must stay at one address.
    sub = eventbus::SubscribeFunc<portmappertype::Mapping>(watcher, [this](const portmappertype::Mapping& m) {
      events.Send(m);
    });
    c = Client::New(bus, LineLogf([this](std::string_view l) { Log(std::string(l)); }), mon->Get(), &knobs,
                    nullptr, o);
    SetGateway(true);
    c->SetLocalPort(kLocalPort);
  }
  // A client on lan with the SSDP defaults and the socket policy's sockets kept apart by the seam.
  Env(const LAN& lan, DebugKnobs knobs, Duration probeWait) : lan_(lan) {
    Options o;
    // Set by the caller; the ports and the SSDP group keep the defaults of Options.
    o.probeWait = probeWait;
    o.listenPacket = [p = lan.prefix](const Context& ctx, std::string_view network, std::string_view addr)
        -> Result<nettype::PacketConnPtr> {
      auto c = net::ListenConfig{}.ListenPacket(ctx, network, addr);
      if (!c.ok()) return c.err();
      return nettype::PacketConnPtr(std::make_shared<LoopbackConn>(nettype::FromUDPConn(*c), false, p));
    };
    mon = netmontest::Monitor::New(bus);
    watcher = bus.Client("test");
    sub = eventbus::SubscribeFunc<portmappertype::Mapping>(watcher, [this](const portmappertype::Mapping& m) {
      events.Send(m);
    });
    c = Client::New(bus, LineLogf([this](std::string_view l) { Log(std::string(l)); }), mon->Get(), &knobs,
                    nullptr, o);
    SetGateway(true);
    c->SetLocalPort(kLocalPort);
  }
  ~Env() {
    // The client's log callback uses mu and logs, which are declared after c and so are destroyed
    // before it. Closing the client, then the subscriber and the bus, has to happen while all
    // members still exist.
    if (c) (void)c->Close();
    watcher.Close();
    bus.Close();
  }
  // With ok false the lookup returns an empty HomeRouter, as if the machine had no gateway. The
  // router is copied into the lookup, so a later change means calling this again.
  void SetGateway(bool ok) {
    netmon::HomeRouter r = lan_ ? netmon::HomeRouter{lan_->gw, lan_->self, true} : netmon::HomeRouter{kLo, kLo, true};
    c->SetGatewayLookupFunc([ok, r] { return ok ? r : netmon::HomeRouter{}; });
  }
  void Log(std::string s) {
    // The client may log from its own threads while the test searches the lines, so every access
    // to logs takes mu.
    MutexLock l(mu);
    logs.push_back(std::move(s));
  }
  bool Logged(std::string_view part) {
    MutexLock l(mu);
    for (auto& s : logs)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  std::string Dump() {
    MutexLock l(mu);
    std::string out;
    for (auto& s : logs) out += s + "\n";
    return out;
  }
  // At least n requests (waiting for them), and any others already there.
  std::vector<std::string> Requests(size_t n) {
    std::vector<std::string> v;
    while (gw && v.size() < n) {
      std::optional<Bytes> r = gw->NextRequest();
      if (!r) break;
      v.push_back(HexEncode(*r));
    }
    // Picks up extra requests as well, so a test that compares the whole list notices one it did
    // not expect.
    for (const auto& s : Requests()) v.push_back(s);
    return v;
  }
  // Takes what has already arrived without waiting for more; a request returned once is not
  // returned again.
  std::vector<std::string> Requests() {
    std::vector<std::string> v;
    if (!gw) return v;
    for (auto& b : gw->Drain()) v.push_back(HexEncode(b));
    return v;
  }
  portmappertype::Mapping NextEvent() {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto m = events.Recv(ctx);
    cancel();
    EXPECT_TRUE(m.has_value()) << "no Mapping event";
    // After 10 seconds without an event the test is marked failed, but the caller still gets a
    // default Mapping and runs on.
    return m.value_or(portmappertype::Mapping{});
  }

  // Declared first so that it is destroyed last, after the monitor, subscriber and client that
  // were built on it.
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon;
  std::unique_ptr<PxPGateway> gw;
  eventbus::Client watcher;
  eventbus::SubscriberFunc<portmappertype::Mapping> sub;
  Chan<portmappertype::Mapping> events = Chan<portmappertype::Mapping>::Unbounded();
  std::shared_ptr<Client> c;
  std::optional<LAN> lan_;
  Mutex mu;
  std::vector<std::string> logs;
};

// Returns 0 for a name that is not registered, so a misspelt name looks like a counter that has
// not moved.
inline int64_t Metric(const std::string& name) {
  for (auto* m : clientmetric::Metrics())
    if (m->Name() == name) return m->Value();
  return 0;
}

}  // namespace hollin::portmapper
