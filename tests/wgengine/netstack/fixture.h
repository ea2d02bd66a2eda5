// The glue over a real TUN wrapper, with a fake WireGuard side that carries the wrapper's output
// to a kernel TUN device in a private network namespace and the kernel's packets back into the
// wrapper. The kernel is the peer at 100.64.0.1 and fd7a:115c:a1e0::1; the node is 100.64.0.2
// and fd7a:115c:a1e0::2.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "net/cvdial/cvdial.h"
#include "net/cvtun/cvtun.h"
#include "net/dns/manager.h"
#include "net/dns/osconfig.h"
#include "net/netmon/netmon.h"
#include "net/ustack/harness.h"
#include "proxymap/proxymap.h"
#include "support/netns_tun.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "vellcfg/filter.h"
#include "wgengine/filter/filter.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/wgenginetest/wgenginetest.h"

namespace hollin::netstack::testing {

inline const netip::Addr kPeer4 = netip::MustParseAddr("100.64.0.1");
inline const netip::Addr kNode4 = netip::MustParseAddr("100.64.0.2");
inline const netip::Addr kPeer6 = netip::MustParseAddr("fd7a:115c:a1e0::1");
inline const netip::Addr kNode6 = netip::MustParseAddr("fd7a:115c:a1e0::2");

// An engine that is only held.
class NullEngine final : public wgengine::Engine {
 public:
  void Close() override {}
  Signal Done() override { return done_; }
  std::shared_ptr<const filter::Filter> GetFilter() override { return nullptr; }
  std::shared_ptr<const filter::Filter> GetJailedFilter() override { return nullptr; }
  void InstallCaptureHook(cvtun::CaptureCallback) override {}
  void MarkDevicePeerForHandshake(const key::NodePublic&) override {}
  std::pair<std::shared_ptr<device::Peer>, bool> PeerByKey(const key::NodePublic&) override {
    return {nullptr, false};
  }
  void Ping(netip::Addr, std::string_view, int, wgengine::PingCallback) override {}
  void ProbeLocks() override {}
  Error Reconfig(const wgcfg::Config&, const router::Config*, std::shared_ptr<const dns::Config>) override {
    return {};
  }
  void RequestStatus() override {}
  Result<wgengine::Status> ResetAndStop() override { return wgengine::Status{}; }
  void SetFilter(std::shared_ptr<const filter::Filter>) override {}
  void SetJailedFilter(std::shared_ptr<const filter::Filter>) override {}
  void SetNetLogSource(std::shared_ptr<wgengine::NetLogSource>) override {}
  void SetPeerByIPPacketFunc(std::function<std::pair<key::NodePublic, bool>(netip::Addr)>) override {}
  void SetPeerConfigFunc(wgcfg::PeerConfigFunc) override {}
  void SetPeerForIPFunc(std::function<std::pair<wgengine::PeerForIP, bool>(netip::Addr)>) override {}
  void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const key::NodePublic&)>) override {}
  void SetPeerRoutes(netip::Addr, netip::Addr, std::shared_ptr<const routemanager::PeerRouteTable>) override {}
  void SetPeerSessionStateFunc(std::function<void(const key::NodePublic&, wgengine::PeerWireGuardState)>) override {}
  void SetSelfNode(vellcfg::NodeView) override {}
  void SetStatusCallback(wgengine::StatusCallback) override {}
  void SetWGPeerLookup(std::function<std::pair<std::string, bool>(const std::string&)>) override {}
  void SyncDevicePeer(const key::NodePublic&) override {}
  void UpdateStatus(ipnstate::StatusBuilder&) override {}

 private:
  Signal done_;
};

// A backend whose answers the test sets.
class FakeBackend final : public Backend {
 public:
  std::pair<uint16_t, bool> GetPeerAPIPort(netip::Addr a) override {
    peerAPIAsks++;
    if (peerAPIAddr == a) return {peerAPIPort, true};
    return {0, false};
  }
  bool ShouldInterceptTCPPort(uint16_t port) override { return port == interceptPort; }
  bool ShouldInterceptVIPServiceTCPPort(netip::AddrPort dst) override { return dst == vipTCP; }
  bool ShouldHandleViaIP(netip::Addr) override { return handleVia; }
  bool ShouldForwardToVia(netip::Addr) override { return forwardVia; }
  ConnHandler TCPHandlerForDst(netip::AddrPort, netip::AddrPort dst) override {
    if (dst.Port() == localServicePort && localService) return localService;
    return nullptr;
  }

  netip::Addr peerAPIAddr;
  uint16_t peerAPIPort = 0;
  std::atomic<int> peerAPIAsks{0};
  uint16_t interceptPort = 0;
  netip::AddrPort vipTCP;
  bool handleVia = false;
  bool forwardVia = false;
  uint16_t localServicePort = 0;
  ConnHandler localService;
};

inline std::shared_ptr<const filter::Filter> AllowAll() {
  // Every destination is the node's: the glue decides what it takes.
  static const std::vector<netip::Prefix> local = {netip::MustParsePrefix("0.0.0.0/0"),
                                                   netip::MustParsePrefix("::/0")};
  vellcfg::FilterRule r;
  r.SrcIPs = std::vector<std::string>{"*"};
  r.DstPorts = {{"*", std::nullopt, {0, 65535}}};
  auto [ms, err] = filter::MatchesFromFilterRules({r});
  return filter::New(ms, nullptr, &local, nullptr, nullptr, Discard());
}

inline netmap::NetworkMap SelfMap(std::vector<netip::Prefix> addrs,
                                  std::vector<netip::Prefix> allowed = {}) {
  auto n = std::make_shared<vellcfg::Node>();
  n->Addresses = std::move(addrs);
  n->AllowedIPs = std::move(allowed);
  netmap::NetworkMap nm;
  nm.SelfNode = n;
  return nm;
}

// The glue on a wrapper over the fake TUN, with its collaborators. No kernel.
struct Glue {
  explicit Glue(Clock* clock = nullptr, PingFunc ping = nullptr) {
    dialer->SetNetMon(netMon.get());
    wrapper = cvtun::Wrapper::Wrap(Discard(), cvtun::NewFake(), reg, bus);
    wrapper->SetFilter(AllowAll());
    wrapper->Start();
    dnsMgr = std::make_unique<dns::Manager>(Discard(), dns::NewNoopManager(), health, dialer.get(),
                                            nullptr, nullptr, "linux", bus);
    CreateOptions o;
    o.clock = clock;
    o.ping = std::move(ping);
    auto r = Impl::Create(LineLogf([this](std::string_view l) {
                            MutexLock lk(mu);
                            lines.emplace_back(l);
                          }),
                          wrapper.get(), &engine, &magic, dialer.get(), dnsMgr.get(), &pm, o);
    if (!r.ok()) Fatal("netstack.Create: " + r.err().Message());
    ns = *r;
    ns->ProcessLocalIPs = true;
    ns->ProcessSubnets = true;
  }
  ~Glue() { Stop(); }
  // The wrapper closes first: an injector waiting for room in it returns.
  void Stop() {
    if (!ns) return;
    (void)wrapper->Close();
    if (drainer.joinable()) drainer.join();
    ns->Close();
    ns.reset();
    (void)dnsMgr->Down();
    dnsMgr.reset();
    wrapper.reset();
    bus.Close();
  }
  // Reads and discards what the wrapper sends toward WireGuard, until it closes.
  void StartDraining() {
    drainer = std::thread([w = wrapper.get()] {
      std::vector<uint8_t> slab(65536 + 256);
      std::vector<tun::ReadPacket> pkts(cvtun::kBatchSize);
      while (!w->Read(slab, pkts).err) {
      }
    });
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu);
    return lines;
  }
  bool Logged(std::string_view prefix) {
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  usermetric::Registry reg;
  eventbus::Bus bus = eventbus::New();
  health::Tracker health = health::NewTracker(bus);
  std::unique_ptr<netmon::Monitor> netMon = netmon::Monitor::NewStatic();
  std::shared_ptr<cvdial::Dialer> dialer = std::make_shared<cvdial::Dialer>();
  std::unique_ptr<cvtun::Wrapper> wrapper;
  std::unique_ptr<dns::Manager> dnsMgr;
  NullEngine engine;
  wgenginetest::FakeMagicConn magic{nullptr, std::make_shared<wgenginetest::Recorder>()};
  proxymap::Mapper pm;
  std::shared_ptr<Impl> ns;
  std::thread drainer;
  Mutex mu;
  std::vector<std::string> lines HOLLIN_GUARDED_BY(mu);
};

// The kernel's side of the mesh on the namespace's TUN device, set up once.
inline std::string SetUpKernelPeer() {
  static std::string err = [] {
    std::string why;
    testsupport::Tun* t = testsupport::Tun::Get(&why);
    if (!t) return why;
    const std::string n = testsupport::kTunName;
    for (const std::string& c : std::vector<std::string>{
             "ip addr add 100.64.0.1/32 dev " + n,
             "ip route add 100.64.0.2/32 dev " + n + " src 100.64.0.1",
             "ip route add 100.100.100.100/32 dev " + n + " src 100.64.0.1",
             "ip -6 addr add fd7a:115c:a1e0::1/128 dev " + n + " nodad",
             "ip -6 route add fd7a:115c:a1e0::2/128 dev " + n + " src fd7a:115c:a1e0::1",
             "sysctl -w 'net.ipv4.ping_group_range=0 2147483647'",
         }) {
      if (testsupport::Sh(c) != 0) return "failed: " + c;
    }
    return std::string();
  }();
  return err;
}

// Moves the wrapper's output to the TUN and the TUN's packets into the wrapper, as WireGuard
// would between this node and the kernel peer.
// With a round trip, each direction holds packets for half of it.
class FakeWireGuard {
 public:
  FakeWireGuard(cvtun::Wrapper* w, int fd, std::chrono::microseconds rtt = {})
      : w_(w), fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)) {
    if (rtt.count() > 0) {
      toKernel_ = std::make_unique<ustack::harness::DelayLine>(
          rtt / 2, [fd](std::span<const uint8_t> p) { (void)!write(fd, p.data(), p.size()); });
      toWrapper_ = std::make_unique<ustack::harness::DelayLine>(rtt / 2, [w](std::span<const uint8_t> p) {
        static const std::array<uint8_t, 32> peer{};
        std::vector<uint8_t> b(16 + p.size());
        std::memcpy(b.data() + 16, p.data(), p.size());
        std::span<uint8_t> one[1] = {b};
        (void)w->Write(one, 16, tun::PeerKey(peer));
      });
    }
    std::vector<uint8_t> junk(65536);
    pollfd drain{fd_, POLLIN, 0};
    while (poll(&drain, 1, 0) == 1) (void)!read(fd_, junk.data(), junk.size());
    out_ = std::thread([this] {
      std::vector<uint8_t> slab(65536 + 256);
      std::vector<tun::ReadPacket> pkts(cvtun::kBatchSize);
      for (;;) {
        tun::Batch b = w_->Read(slab, pkts);
        if (b.err) return;
        for (int i = 0; i < b.n; i++) {
          std::span<const uint8_t> p(slab.data() + pkts[i].Offset, pkts[i].Size);
          if (toKernel_) {
            toKernel_->Push(p);
          } else {
            (void)!write(fd_, p.data(), p.size());
          }
        }
      }
    });
    in_ = std::thread([this] {
      constexpr int kMax = 64;
      std::vector<std::vector<uint8_t>> bufs(kMax, std::vector<uint8_t>(65536 + 16));
      std::vector<std::span<uint8_t>> spans;
      static const std::array<uint8_t, 32> peer{};
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        spans.clear();
        for (int i = 0; i < kMax; i++) {
          ssize_t n = read(fd_, bufs[i].data() + 16, bufs[i].size() - 16);
          if (n <= 0) break;
          if (toWrapper_) {
            toWrapper_->Push(std::span(bufs[i].data() + 16, size_t(n)));
            continue;
          }
          spans.emplace_back(bufs[i].data(), size_t(n) + 16);
        }
        if (!spans.empty()) (void)w_->Write(spans, 16, tun::PeerKey(peer));
      }
    });
  }
  // Stops feeding the wrapper; the reader stops when the wrapper closes.
  void StopIn() {
    if (!in_.joinable()) return;
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    in_.join();
  }
  ~FakeWireGuard() {
    StopIn();
    if (out_.joinable()) out_.join();
    toWrapper_.reset();
    toKernel_.reset();
    close(stop_);
  }

 private:
  cvtun::Wrapper* w_;
  int fd_;
  int stop_;
  std::unique_ptr<ustack::harness::DelayLine> toKernel_, toWrapper_;
  std::thread out_, in_;
};

// The glue joined to the kernel peer.
struct KernelGlue {
  explicit KernelGlue(std::chrono::microseconds rtt = {}) {
    int fd = testsupport::Tun::Get(&why) ? testsupport::Tun::Get(&why)->fd() : -1;
    glue.ns->UpdateNetstackIPs(SelfMap({netip::MustParsePrefix("100.64.0.2/32"),
                                        netip::MustParsePrefix("fd7a:115c:a1e0::2/128")}));
    dnsCfg.Hosts[dnsname::FQDN("peer-name.")] = {kPeer4};
    (void)glue.dnsMgr->Set(dnsCfg);
    wg = std::make_unique<FakeWireGuard>(glue.wrapper.get(), fd, rtt);
  }
  ~KernelGlue() {
    wg->StopIn();
    (void)glue.wrapper->Close();
    glue.ns->Close();
    wg.reset();
    glue.Stop();
  }
  std::string why;
  Glue glue;
  dns::Config dnsCfg;
  std::unique_ptr<FakeWireGuard> wg;
};

}  // namespace hollin::netstack::testing
