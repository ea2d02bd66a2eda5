/*
 * Joins the packet device, the WireGuard device, magicConn, the router, DNS and the network
 * monitor into one Engine. NewUserspaceEngine builds it in a fixed order: constructor, init, up,
 * finish, startWatchers; a failure in init or up runs the closing actions collected so far.
 * Packets pass between tundev_ and magicConn_ through wgdev_, while Reconfig compares new settings
 * with the last ones under wgLock_ and applies them. Link changes come over the event bus and are
 * queued to linkChange. Status data, pending pings and the closing flag share mu_, which is
 * released before the caller's callbacks run.
 */
#include <atomic>
#include <map>
#include <set>
#include <tuple>

#include "base/crypto/random.h"
#include "net/packet/header.h"

#include "base/sync.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/forwarder.h"
#include "net/ipset/ipset.h"
#include "util/clientmetric/clientmetric.h"
#include "util/execqueue/execqueue.h"
#include "wgengine/opentrack.h"
#include "wgengine/wgengine.h"
#include "wgengine/wglog/wglog.h"

namespace hollin::wgengine {

// Allocated once and not freed, so the reference stays valid until the process ends. ResetAndStop
// tests for it with Is and takes it as success.
const Error& ErrNoChanges() {
  static const Error& e = *new Error(NewError("no changes made to Engine config"));
  return e;
}

std::vector<netip::Prefix> dnsIPsOverCorvane(const dns::Config& cfg, const router::Config& rcfg) {
  static const std::vector<netip::Prefix> none;
  const auto& routes = rcfg.Routes ? *rcfg.Routes : none;
  const auto& local = rcfg.LocalRoutes ? *rcfg.LocalRoutes : none;
  auto in = [](const std::vector<netip::Prefix>& ps, netip::Addr ip) {
    for (const auto& p : ps)
      if (p.Contains(ip)) return true;
    return false;
  };
  std::set<netip::Addr> seen;
  std::vector<netip::Prefix> out;
  auto add = [&](const dnstype::Resolver& r) {
    netip::Addr ip;
    if (auto a = netip::ParseAddr(r.Addr); a.ok()) {
      ip = *a;
    } else if (auto ap = netip::ParseAddrPort(r.Addr); ap.ok()) {
      ip = ap->Addr();
    } else {
      return;  // a URL: reached however its host resolves
    }
    // Without the zone, fe80::1%eth0 and fe80::1 count as one address in the duplicate check and
    // in the result.
    ip = ip.WithZone("");
    // The insert into seen stands last, so it runs just for addresses that passed both route
    // tests; a failed insert means a duplicate.
    if (!in(routes, ip) || in(local, ip) || !seen.insert(ip).second) return;
    out.push_back(netip::PrefixFrom(ip, ip.BitLen()));
  };
  for (const auto& r : cfg.DefaultResolvers) add(r);
  for (const auto& [_, rs] : cfg.Routes)
    for (const auto& r : rs) add(r);
  return out;
}

namespace {

key::NodePublic nodeKey(const device::NoisePublicKey& pk) {
  return key::NodePublicFromRaw32(pk.span());
}
device::NoisePublicKey noiseKey(const key::NodePublic& nk) {
  return device::NoisePublicKey(std::span<const uint8_t, 32>(nk.Raw32()));
}

// The cast relies on both enums numbering the same states alike. A device state above the last
// known one is fatal rather than turned into a value that callers can't interpret.
PeerWireGuardState peerWireGuardStateFromDevice(device::PeerSessionState s) {
  if (s > device::PeerSessionStateExpired) Fatal(Sprintf("unknown peer session state %d", int(s)));
  return PeerWireGuardState(s);
}

class userspaceEngine;

// Tells the DNS forwarder which link to send a query through. The engine owns the selector, so the
// plain pointer back to the engine does not extend its life.
class fwdDNSLinkSelector final : public resolver::ForwardLinkSelector {
 public:
  fwdDNSLinkSelector(userspaceEngine* ue, std::string tunName)
      : ue_(ue), tunName_(std::move(tunName)) {}
  std::string PickLink(netip::Addr ip) override;

 private:
  userspaceEngine* ue_;
  std::string tunName_;
};

// Must be owned by a shared_ptr before init runs, because init takes weak_from_this for the
// callbacks it hands out. Where both locks are held, wgLock_ is taken before mu_.
class userspaceEngine final : public Engine, public std::enable_shared_from_this<userspaceEngine> {
 public:
  userspaceEngine(Logf logf, Config& conf);
  ~userspaceEngine() override;

  // Construction after the fields are filled; on failure the caller has the pool run.
  Error init(Config& conf, std::vector<std::function<void()>>& pool);
  Error up();
  void startWatchers();
  void finish(Config& conf);

  void Close() override;
  Signal Done() override { return waitCh_; }
  std::shared_ptr<const filter::Filter> GetFilter() override { return tundev_->GetFilter(); }
  std::shared_ptr<const filter::Filter> GetJailedFilter() override {
    return tundev_->GetJailedFilter();
  }
  // Both layers get the hook: tundev_ takes a copy and magicConn_ the original, so the move has to
  // come second.
  void InstallCaptureHook(cvtun::CaptureCallback cb) override {
    tundev_->InstallCaptureHook(cb);
    magicConn_->InstallCaptureHook(std::move(cb));
  }
  void MarkDevicePeerForHandshake(const key::NodePublic& nk) override;
  std::pair<std::shared_ptr<device::Peer>, bool> PeerByKey(const key::NodePublic& nk) override;
  void Ping(netip::Addr ip, std::string_view type, int size, PingCallback cb) override;
  // Takes and releases each lock in turn, so it blocks for as long as some other thread holds one
  // of them. The two are not held together, which keeps this order within the rule that wgLock_
  // comes before mu_.
  void ProbeLocks() override {
    { MutexLock l(mu_); }
    { MutexLock l(wgLock_); }
  }
  Error Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                 std::shared_ptr<const dns::Config> dnsCfg) override;
  void RequestStatus() override;
  Result<Status> ResetAndStop() override;
  void SetFilter(std::shared_ptr<const filter::Filter> f) override {
    tundev_->SetFilter(std::move(f));
  }
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) override {
    tundev_->SetJailedFilter(std::move(f));
  }
  void SetNetLogSource(std::shared_ptr<NetLogSource> src) override {
    netLogSource_.Store(std::move(src));
  }
  void SetPeerByIPPacketFunc(
      std::function<std::pair<key::NodePublic, bool>(netip::Addr)> fn) override;
  void SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) override;
  // An empty function is stored as a null pointer, which peerForIP reads as "no peer known".
  void SetPeerForIPFunc(std::function<std::pair<PeerForIP, bool>(netip::Addr)> fn) override {
    peerForIPFn_.Store(fn ? std::make_shared<const PeerForIPFunc>(std::move(fn)) : nullptr);
  }
  void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const key::NodePublic&)> fn) override;
  void SetPeerRoutes(netip::Addr v4, netip::Addr v6,
                     std::shared_ptr<const routemanager::PeerRouteTable> routes) override {
    tundev_->SetPeerRoutes(v4, v6, std::move(routes));
  }
  void SetPeerSessionStateFunc(
      std::function<void(const key::NodePublic&, PeerWireGuardState)> fn) override;
  void SetSelfNode(vellcfg::NodeView self) override;
  // RequestStatus copies the callback under the same lock and calls it later, so a call already
  // under way may still reach the previous callback after this returns.
  void SetStatusCallback(StatusCallback cb) override {
    MutexLock l(mu_);
    statusCallback_ = std::move(cb);
  }
  void SetWGPeerLookup(
      std::function<std::pair<std::string, bool>(const std::string&)> fn) override {
    wgPeerLookup_.Store(fn ? std::make_shared<const WGPeerLookup>(std::move(fn)) : nullptr);
  }
  void SyncDevicePeer(const key::NodePublic& nk) override;
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;

  Result<Status> getStatus();
  std::pair<ipnstate::PeerStatusLite, bool> getPeerStatusLite(const key::NodePublic& nk);
  std::pair<PeerForIP, bool> peerForIP(netip::Addr ip);
  // Takes neither engine lock, so a DNS query does not wait for a running Reconfig.
  bool dnsIPOverTunnel(netip::Addr ip) {
    auto f = isDNSIPOverCorvane_.Read();
    return f && (*f)(ip);
  }

 private:
  using PeerForIPFunc = std::function<std::pair<PeerForIP, bool>(netip::Addr)>;
  using WGPeerLookup = std::function<std::pair<std::string, bool>(const std::string&)>;

  void handleDiscoKeyAdvertisement(const events::DiscoKeyAdvertisement& ad);
  Result<netip::Addr> mySelfIPMatchingFamily(netip::Addr dst);
  void sendPing(netip::Addr dst, const PeerForIP& peer, bool cvmp, ipnstate::PingResult res,
                PingCallback cb);
  void onPong(const packet::CVMPPongReply& pong);
  bool onEchoResponse(const packet::Parsed& p);
  void linkChange(const netmon::ChangeDelta& d);
  void watchUpDown();
  void watchDeviceClosed();

  eventbus::Bus eventBus_;
  eventbus::Client eventClient_;
  // Moves linkChange off the event bus handler; Close gives the queue a limited time to finish
  // before it tears the components down.
  execqueue::ExecQueue linkChangeQueue_;
  const Logf logf_;
  Clock& clock_;
  std::unique_ptr<wglog::Logger> wgLogger_;
  // Lets status requests that overlap share one report; see RequestStatus.
  std::atomic<bool> reqPending_{false};
  // Closed by Close once the components are down. Done hands it out, and watchDeviceClosed waits
  // on it.
  Signal waitCh_;
  std::shared_ptr<cvtun::Wrapper> tundev_;
  std::shared_ptr<device::Device> wgdev_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<cvdial::Dialer> dialer_;
  const uint16_t confListenPort_;
  std::unique_ptr<fwdDNSLinkSelector> linkSel_;
  std::unique_ptr<dns::Manager> dns_;
  std::shared_ptr<MagicConn> magicConn_;
  // Points at the caller's monitor or at ownedNetMon_, and does not itself own either.
  netmon::Monitor* netMon_ = nullptr;
  // Set just when the caller supplied no monitor. Close closes this one and leaves a caller's
  // monitor running.
  std::unique_ptr<netmon::Monitor> ownedNetMon_;
  health::Tracker health_;
  controlknobs::Knobs* const controlKnobs_;
  // Replaced as a whole by Reconfig, so a reader sees either the old set of addresses or the new
  // one and not a mixture.
  AtomicCell<ipset::ContainsFunc> isDNSIPOverCorvane_;
  // Optional. Runs after DNS settings were applied without error, both in Reconfig and in
  // linkChange.
  std::function<Error()> reconfigureVPN_;
  std::shared_ptr<NetLogger> netlogger_;
  // Null when CV_DEBUG_CONNECT_FAILURES is off, hence the test in Close.
  std::shared_ptr<openConnTracker> openTrack_;
  AtomicCell<NetLogSource> netLogSource_;
  AtomicCell<PeerForIPFunc> peerForIPFn_;
  AtomicCell<wgcfg::PeerConfigFunc> peerConfigFn_;
  AtomicCell<WGPeerLookup> wgPeerLookup_;
  WaitGroup tasks_;      // the watchers
  WaitGroup pingTasks_;  // ping answers; Close waits for them

  // Held through the whole of Reconfig and while single device peers are changed, so those changes
  // cannot interleave.
  Mutex wgLock_ HOLLIN_ACQUIRED_BEFORE(mu_);
  wgcfg::Config lastCfg_ HOLLIN_GUARDED_BY(wgLock_);
  // Null until the first Reconfig, which therefore counts as a router change whatever it carries.
  std::unique_ptr<router::Config> lastRouter_ HOLLIN_GUARDED_BY(wgLock_);
  // Null until the first Reconfig. linkChange reads it to apply the same settings again after a
  // major change.
  std::shared_ptr<const dns::Config> lastDNSConfig_ HOLLIN_GUARDED_BY(wgLock_);

  Mutex mu_;
  // The knob values last seen by up or SetSelfNode, against which SetSelfNode detects a knob being
  // turned on.
  bool lastAppliedDisableTUNUDPGRO_ HOLLIN_GUARDED_BY(mu_) = false;
  bool lastAppliedDisableTUNTCPGRO_ HOLLIN_GUARDED_BY(mu_) = false;
  std::optional<vellcfg::NodeView> selfNode_ HOLLIN_GUARDED_BY(mu_);
  // Set once by Close and not reset. From then on getStatus fails and neither new pings nor their
  // answers are taken.
  bool closing_ HOLLIN_GUARDED_BY(mu_) = false;
  // Tells the destructor whether construction succeeded, and so whether Close must run.
  bool started_ HOLLIN_GUARDED_BY(mu_) = false;
  StatusCallback statusCallback_ HOLLIN_GUARDED_BY(mu_);
  // Empty until magicConn_ first reports endpoints, which differs from a report with no endpoints
  // in it.
  std::optional<std::vector<vellcfg::Endpoint>> endpoints_ HOLLIN_GUARDED_BY(mu_);
  // Pending pings: each with its time-out timer, stopped by the answer or by Close.
  struct pendingPing {
    // Receives the pong for a CVMP ping and null for an ICMP echo, which carries no pong data.
    std::function<void(const packet::CVMPPongReply*)> fn;
    Timer timer;
  };
  // Keyed by the 8 random bytes that sendPing puts into the ping.
  std::map<std::array<uint8_t, 8>, pendingPing> pongCallback_ HOLLIN_GUARDED_BY(mu_);
  // Keyed by the value ICMPEchoPayload returns, which is compared with EchoIDSeq of the reply.
  std::map<uint32_t, pendingPing> icmpEchoResponseCallback_ HOLLIN_GUARDED_BY(mu_);
};

// Names the tunnel for resolver addresses that the last Reconfig found to be routed through it,
// and returns an empty string for the rest. Before the first Reconfig the stored predicate answers
// false.
std::string fwdDNSLinkSelector::PickLink(netip::Addr ip) {
  return ue_->dnsIPOverTunnel(ip) ? tunName_ : std::string();
}

// Copies the simple settings. Tun and DNSConfigurator stay in conf for init to move out, and work
// that needs weak_from_this waits for init, since no shared_ptr owns the object yet.
userspaceEngine::userspaceEngine(Logf logf, Config& conf)
    : eventBus_(conf.EventBus),
      logf_(std::move(logf)),
      clock_(conf.clock ? *conf.clock : DefaultClock()),
      router_(conf.Router),
      dialer_(conf.Dialer),
      confListenPort_(conf.ListenPort),
      health_(conf.HealthTracker),
      controlKnobs_(conf.ControlKnobs),
      reconfigureVPN_(conf.ReconfigureVPN) {}

// After a failed construction the pool has already closed the components, so Close is skipped.
// Waiting for tasks_ afterwards keeps the fields alive until both watchers, which use a plain
// this, have returned.
userspaceEngine::~userspaceEngine() {
  bool started;
  {
    MutexLock l(mu_);
    started = started_;
  }
  if (started) Close();
  tasks_.Wait();
}

// Builds the parts in the order they depend on each other: tundev_, monitor, DNS, magicConn_, and
// last the device that needs tundev_ and magicConn_. A part's closing action goes into pool right
// after the part exists, so an early return leaves the caller a list of what to close.
Error userspaceEngine::init(Config& conf, std::vector<std::function<void()>>& pool) {
  auto wrap = conf.IsTAP ? cvtun::Wrapper::WrapTAP : cvtun::Wrapper::Wrap;
  tundev_ = wrap(logf_, std::move(conf.Tun), *conf.Metrics, eventBus_, {.clock = &clock_});
  tundev_->Start();
  pool.push_back([t = tundev_] { (void)t->Close(); });
  if (conf.OnWrapperForTest) conf.OnWrapperForTest(*tundev_);

  if (!conf.BIRDSocket.empty())
    return NewError("wgengine: Config.BIRDSocket set but the feature/bird package is not linked in");
  // Gives PickLink an answer before there are routes: no address is reached through the tunnel.
  isDNSIPOverCorvane_.Store(
      std::make_shared<const ipset::ContainsFunc>([](netip::Addr) { return false; }));

  if (conf.NetMon != nullptr) {
    netMon_ = conf.NetMon;
  } else {
    auto m = netmon::Monitor::New(eventBus_, logf_);
    if (!m.ok()) return m.err();
    ownedNetMon_ = std::move(*m);
    netMon_ = ownedNetMon_.get();
    // Captures a plain this, which holds because NewUserspaceEngine runs the pool while its own
    // shared_ptr to the engine is still alive.
    pool.push_back([this] { (void)ownedNetMon_->Close(); });
  }

  // A device that cannot give its name is tolerated. tunName is then empty, and PickLink returns
  // the same empty string for tunnel addresses as for others.
  auto name = tundev_->Unwrap()->Name();
  const std::string tunName = name.ok() ? *name : std::string();
  dialer_->SetTUNName(tunName);
  dialer_->SetNetMon(netMon_);
  dialer_->SetBus(eventBus_);

  // Must exist before dns_, which is given a plain pointer to it. The fields are declared in the
  // same order, so dns_ is destroyed first.
  linkSel_ = std::make_unique<fwdDNSLinkSelector>(this, tunName);
  dns_ = std::make_unique<dns::Manager>(logf_, std::move(conf.DNSConfigurator), health_,
                                        dialer_.get(), linkSel_.get(), controlKnobs_, "linux",
                                        eventBus_, &clock_);

  // May be null, in which case a placeholder is logged and the null is passed on to AnyInterfaceUp
  // below.
  auto st = netMon_->InterfaceState();
  if (st) {
    logf_("link state: %+v", *st);
  } else {
    logf_("link state: %+v", std::string("<nil>"));
  }

  // The engine owns the components that store these callbacks. A shared pointer in them would form
  // a cycle and keep the engine from being destroyed; a weak one turns late calls into no-ops.
  std::weak_ptr<userspaceEngine> weak = weak_from_this();
  MagicConnOptions mo;
  mo.EventBus = eventBus_;
  mo.logf = logf_;
  mo.ListenPort = conf.ListenPort;
  mo.OnEndpoints = [weak](const std::vector<vellcfg::Endpoint>& eps) {
    auto e = weak.lock();
    if (!e) return;
    {
      // The inner block releases mu_ before RequestStatus, which locks it again through getStatus.
      MutexLock l(e->mu_);
      e->endpoints_ = eps;
    }
    e->RequestStatus();
  };
  mo.OnRelayActive = [weak] {
    if (auto e = weak.lock()) e->RequestStatus();
  };
  mo.IdleTime = [t = tundev_.get()] { return t->IdleDuration(); };
  mo.NetMon = netMon_;
  mo.Health = health_;
  mo.UserMetrics = conf.Metrics;
  mo.Knobs = controlKnobs_;
  mo.RootCAs = conf.ExtraRootCAs;
  mo.RelayAppName = conf.DERPAppName;
  // PeerByKey takes wgLock_, so a thread that already holds that lock must not come through here.
  mo.PeerByKey = [weak](const key::NodePublic& nk) -> std::pair<std::shared_ptr<device::Peer>, bool> {
    if (auto e = weak.lock()) return e->PeerByKey(nk);
    return {nullptr, false};
  };
  mo.FixedDiscoKey = conf.DiscoPrivateKey;
  mo.OnRelayReceive = conf.OnDERPRecv;
  mo.clock = &clock_;
  auto mc = conf.NewMagicConn ? conf.NewMagicConn(std::move(mo)) : NewMagicConn(std::move(mo));
  if (!mc.ok()) return Errorf("wgengine: %v", mc.err());
  magicConn_ = std::move(*mc);
  pool.push_back([m = magicConn_] { (void)m->Close(); });

  // Sets the starting state; later changes reach magicConn_ through linkChange.
  magicConn_->SetNetworkUp(netmon::AnyInterfaceUp(st.get()));

  // A factory from the caller wins over the registered hook. With neither, netlogger_ stays null
  // and Reconfig and Close skip it.
  if (!conf.NewNetLogger) conf.NewNetLogger = HookNewNetLogger.GetOrNil();
  if (conf.NewNetLogger) {
    netlogger_ = conf.NewNetLogger(NetLoggerDeps{
        logf_, tundev_.get(), magicConn_.get(), netMon_, health_, eventBus_,
        [weak]() -> std::shared_ptr<NetLogSource> {
          // The cell gives out pointers to const. SetNetLogSource stored the object through a
          // non-const pointer, so casting the const away is allowed.
          auto e = weak.lock();
          return e ? std::const_pointer_cast<NetLogSource>(e->netLogSource_.Load()) : nullptr;
        }});
  }

  tundev_->SetDiscoKey(magicConn_->DiscoPublicKey());
  // Answers IPv4 echo requests on the spot and sends the same payload back. The request itself is
  // still accepted and goes on as usual, and IPv6 requests get no answer here.
  if (conf.RespondToPing) {
    tundev_->PostFilterPacketInboundFromWireGuard.Set(
        [](packet::Parsed& p, cvtun::Wrapper& w, cvtun::InboundBatch* b) {
          if (p.IPVersion == 4 && p.IPProto == ipproto::ICMPv4 && p.IsEchoRequest()) {
            auto h = p.ICMP4Header();
            h.ToResponse();
            if (auto pkt = packet::Generate(h, p.Payload()); pkt.ok()) {
              (void)w.InjectOutbound(std::move(*pkt));
            }
          }
          return std::pair{filter::Response::Accept, b};
        });
  }
  // Accepts every packet, so nothing is intercepted at this stage.
  tundev_->PreFilterPacketOutboundToWireGuardEngineIntercept.Set(
      [](packet::Parsed&, cvtun::Wrapper&) { return filter::Response::Accept; });

  // On unless the variable turns it off. The tracker needs both filter hooks for itself, so a hook
  // that is already set ends construction with an error instead of being overwritten.
  if (envknob::BoolDefaultTrue("CV_DEBUG_CONNECT_FAILURES")) {
    if (tundev_->PreFilterPacketInboundFromWireGuard.Read())
      return NewError("unexpected PreFilterIn already set");
    if (tundev_->PostFilterPacketOutboundToWireGuard.Read())
      return NewError("unexpected PostFilterOut already set");
    openTrack_ = std::make_shared<openConnTracker>(openTrackDeps{
        logf_, &clock_,
        [weak](netip::Addr ip) -> std::pair<PeerForIP, bool> {
          auto e = weak.lock();
          return e ? e->peerForIP(ip) : std::pair<PeerForIP, bool>{};
        },
        [weak](const key::NodePublic& k) {
          auto e = weak.lock();
          return e && e->getPeerStatusLite(k).second;
        },
        [weak](const key::NodePublic& k) {
          auto e = weak.lock();
          return e ? e->magicConn_->LastRecvActivityOfNodeKey(k) : std::string("never");
        }});
    tundev_->PreFilterPacketInboundFromWireGuard.Set(
        [t = openTrack_.get()](packet::Parsed& p, cvtun::Wrapper&) {
          return t->trackOpenPreFilterIn(p);
        });
    tundev_->PostFilterPacketOutboundToWireGuard.Set(
        [t = openTrack_.get()](packet::Parsed& p, cvtun::Wrapper&) {
          return t->trackOpenPostFilterOut(p);
        });
  }

  // Created before the device, which takes its DeviceLogger. Until SetWGPeerLookup supplies a
  // function, the lookup reports each name as not found.
  wgLogger_ = std::make_unique<wglog::Logger>(
      logf_, [weak](const std::string& s) -> std::pair<std::string, bool> {
        auto e = weak.lock();
        if (!e) return {"", false};
        auto fn = e->wgPeerLookup_.Read();
        if (!fn) return {"", false};
        return (*fn)(s);
      });

  tundev_->OnCVMPPongReceived.Set([weak](const packet::CVMPPongReply& pong) {
    if (auto e = weak.lock()) e->onPong(pong);
  });
  // The result tells tundev_ whether the reply belonged to a ping sent by this engine. Once the
  // engine is gone, the answer is no.
  tundev_->OnICMPEchoResponseReceived.Set([weak](const packet::Parsed& p) {
    auto e = weak.lock();
    return e && e->onEchoResponse(p);
  });

  logf_("Creating WireGuard device...");
  // The device sits between the two ends: it reads plain packets from tundev_ and exchanges
  // encrypted ones through the bind of magicConn_.
  wgdev_ = wgcfg::NewDevice(tundev_, magicConn_->Bind(), wgLogger_->DeviceLogger,
                            {device::WithClock(clock_)});
  pool.push_back([d = wgdev_] { d->Close(); });
  pool.push_back([m = magicConn_, l = logf_] {
    if (auto err = m->Close()) l("error closing magicconn: %v", err);
  });
  return {};
}

// Starts the device before the router and stops at the first error, which makes NewUserspaceEngine
// run the pool.
Error userspaceEngine::up() {
  logf_("Bringing WireGuard device up...");
  if (auto err = wgdev_->Up()) return Errorf("wgdev.Up: %w", err);
  logf_("Bringing router up...");
  if (auto err = router_->Up()) return Errorf("router.Up: %w", err);
  tundev_->SetLinkFeaturesPostUp();
  if (controlKnobs_ != nullptr) {
    MutexLock l(mu_);
    // These values become the baseline, so SetSelfNode reacts to knobs turned on after this point
    // and not to those already on.
    lastAppliedDisableTUNUDPGRO_ = controlKnobs_->DisableTUNUDPGRO.load();
    lastAppliedDisableTUNTCPGRO_ = controlKnobs_->DisableTUNTCPGRO.load();
  }
  logf_("Clearing router settings...");
  // Clears the router without touching lastRouter_, which stays null, so the first Reconfig calls
  // Set even for a default configuration.
  if (auto err = router_->Set(nullptr)) return Errorf("router.Set(nil): %w", err);
  return {};
}

// started_ is set before the threads run, so the destructor knows that it has to call Close. The
// watchers hold a plain this; a shared pointer in them would keep the engine from reaching its
// destructor.
void userspaceEngine::startWatchers() {
  auto self = shared_from_this();
  {
    MutexLock l(mu_);
    started_ = true;
  }
  tasks_.Go("wgengine-updown", [this] { watchUpDown(); });
  tasks_.Go("wgengine-devclosed", [this] { watchDeviceClosed(); });
}

// Reports changes of state and not single events: up, up, down gives two reports. An event with
// both bits set that arrives while down is reported as up and then as down. The loop ends when the
// channel has no more to give.
void userspaceEngine::watchUpDown() {
  bool up = false;
  auto ch = tundev_->EventsUpDown();
  while (auto ev = ch.Recv()) {
    const auto bits = uint32_t(*ev);
    if ((bits & uint32_t(tun::EventUp)) && !up) {
      logf_("external route: up");
      RequestStatus();
      up = true;
    }
    if ((bits & uint32_t(tun::EventDown)) && up) {
      logf_("external route: down");
      RequestStatus();
      up = false;
    }
  }
}

void userspaceEngine::watchDeviceClosed() {
  // Wakes on whichever comes first, the end of Close or the end of the device.
  Select({OnSignal(waitCh_, [] {}), OnSignal(wgdev_->Wait(), [] {})});
  if (waitCh_.Closed()) return;
  {
    // Close closes the device before waitCh_, so the device signal can win although a Close is
    // already running. closing_ tells that case from a device that stopped by itself.
    MutexLock l(mu_);
    if (closing_) return;
  }
  logf_("Closing the engine because the WireGuard device has been closed...");
  // Runs after mu_ is released, because Close locks it.
  Close();
}

// Returns no error, so construction can no longer fail from here on. The link change handler is
// subscribed before the monitor starts, so changes from the start onwards find a listener.
void userspaceEngine::finish(Config& conf) {
  eventClient_ = eventBus_.Client("userspaceEngine");
  eventbus::SubscribeFunc<netmon::ChangeDelta>(eventClient_, [this](const netmon::ChangeDelta& d) {
    // The queued work may run after the handler has returned, when the reference it was given is
    // no longer good; hence the copy. The proxy cache is invalidated at once and not queued.
    netmon::ChangeDelta copy = d;
    if (auto [inv, ok] = feature::HookProxyInvalidateCache.GetOk(); ok) inv();
    linkChangeQueue_.Add([this, copy] { linkChange(copy); });
  });
  logf_("Starting network monitor...");
  netMon_->Start();
  // The pointers handed over are borrowed. The engine keeps ownership, except for a monitor that
  // belongs to the caller.
  if (conf.SetSubsystem) {
    conf.SetSubsystem("tun", tundev_.get());
    conf.SetSubsystem("magicsock", magicConn_.get());
    conf.SetSubsystem("dns", dns_.get());
    conf.SetSubsystem("router", router_.get());
    conf.SetSubsystem("dialer", dialer_.get());
    conf.SetSubsystem("netmon", netMon_);
  }
  eventbus::SubscribeFunc<events::DiscoKeyAdvertisement>(
      eventClient_, [this](const events::DiscoKeyAdvertisement& ad) { handleDiscoKeyAdvertisement(ad); });
}

// Treats a change as major when a rebind is likely needed. With all links down it records the
// state, pauses magicConn_ and stops there, even for a major change; with a link up it also
// restores DNS, rebinds if major, and runs ReSTUN.
void userspaceEngine::linkChange(const netmon::ChangeDelta& d) {
  static clientmetric::Metric* const majorChanges = clientmetric::NewCounter("wgengine_major_changes");
  static clientmetric::Metric* const minorChanges = clientmetric::NewCounter("wgengine_minor_changes");
  const bool up = d.AnyInterfaceUp();
  const bool major = d.RebindLikelyRequired;
  if (!up) {
    logf_("LinkChange: all links down; pausing: %v", d.StateDesc());
  } else if (major) {
    logf_("LinkChange: major, rebinding: %v", d.StateDesc());
  } else {
    logf_("[v1] LinkChange: minor");
  }
  health_.SetAnyInterfaceUp(up);
  if (major && up) {
    std::shared_ptr<const dns::Config> cfg;
    {
      // The lock covers just the copy of the pointer. dns_->Set runs without it and so does not
      // hold up a Reconfig, while the shared pointer keeps the settings alive.
      MutexLock l(wgLock_);
      cfg = lastDNSConfig_;
    }
    // Still null when the link changes before the first Reconfig; there is then nothing to apply
    // again.
    if (cfg) {
      if (auto err = dns_->Set(*cfg)) {
        logf_("wgengine: error setting DNS config after major link change: %v", err);
      } else if (reconfigureVPN_) {
        if (auto verr = reconfigureVPN_()) {
          logf_("wgengine: error reconfiguring VPN after major link change: %v", verr);
        } else {
          logf_("wgengine: set DNS config again after major link change");
        }
      } else {
        logf_("wgengine: set DNS config again after major link change");
      }
    }
  }
  // Comes before Rebind and ReSTUN, so magicConn_ knows that the network is up when they start.
  magicConn_->SetNetworkUp(up);
  (major ? majorChanges : minorChanges)->Add(1);
  if (!up) return;
  if (major) magicConn_->Rebind();
  magicConn_->ReSTUN(major ? "link-change-major" : "link-change-minor");
}

// Finds the peer through the source address of the advertisement. One from an address that belongs
// to no known peer is logged and dropped.
void userspaceEngine::handleDiscoKeyAdvertisement(const events::DiscoKeyAdvertisement& ad) {
  logf_("[v1] wgengine: got CVMP disco key advertisement from %v via eventbus", ad.Src);
  if (!magicConn_) {
    logf_("wgengine: no magicConn");
    return;
  }
  auto [p, ok] = peerForIP(ad.Src);
  if (!ok) {
    logf_("wgengine: no peer found for %v", ad.Src);
    return;
  }
  magicConn_->HandleDiscoKeyAdvertisement(p.Node, ad);
}

// Stops the sources of work first, then the components. A repeated call returns at the closing_
// test, without waiting for a first call that may still be running.
void userspaceEngine::Close() {
  eventClient_.Close();
  {
    // With eventClient_ closed, the queue gets up to 5 seconds on the engine's clock. Close goes
    // on after that whether or not the queue has finished.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5), &clock_);
    (void)linkChangeQueue_.ShutdownAndWait(ctx);
    cancel();
  }
  {
    MutexLock l(mu_);
    if (closing_) return;
    closing_ = true;
    // Pending pings would answer into freed components: stop their timers and forget them.
    for (auto& [_, pp] : pongCallback_) pp.timer.Stop();
    for (auto& [_, pp] : icmpEchoResponseCallback_) pp.timer.Stop();
    pongCallback_.clear();
    icmpEchoResponseCallback_.clear();
  }
  if (openTrack_) openTrack_->Close();
  (void)magicConn_->Close();
  if (ownedNetMon_) (void)ownedNetMon_->Close();
  (void)dns_->Down();
  (void)router_->Close();
  // This also wakes watchDeviceClosed, which finds closing_ set and returns without calling Close
  // again.
  wgdev_->Close();
  (void)tundev_->Close();
  // Closed after the components, so whoever waits on Done sees them already shut down. The net
  // logger and running ping callbacks may still be finishing.
  waitCh_.Close();
  if (netlogger_) netlogger_->Shutdown();
  // closing_ keeps new answers from being added, so the wait covers a fixed set. It runs without
  // mu_, and a callback in this group that called Close would wait for itself.
  pingTasks_.Wait();
}

// Compares each setting with the current state and returns ErrNoChanges if nothing differs.
// Otherwise it sets keys, port and path MTU, then the router, then DNS. A router error does not
// stop the DNS step, and the router, DNS and VPN errors are returned together.
Error userspaceEngine::Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                                std::shared_ptr<const dns::Config> dnsCfg) {
  if (routerCfg == nullptr) Fatal("routerCfg must not be nil");
  if (dnsCfg == nullptr) Fatal("dnsCfg must not be nil");
  MutexLock l(wgLock_);
  tundev_->SetWGConfig();

  uint16_t listenPort = confListenPort_;
  if (controlKnobs_ && controlKnobs_->RandomizeClientPort.load()) listenPort = 0;
  const bool wantPMTU = magicConn_->ShouldPMTUD();
  const bool engineChanged = !lastCfg_.Equal(cfg);
  // The comparison is exact: going from an absent route list to an empty one counts as a change.
  const bool routerChanged = !router::Equal(lastRouter_.get(), routerCfg);
  if (routerChanged) lastRouter_ = router::Clone(routerCfg);
  // Compares contents and not pointers, so a new object with equal settings is no change. The null
  // test has to come first.
  const bool dnsChanged = !lastDNSConfig_ || !lastDNSConfig_->Equal(*dnsCfg);
  if (dnsChanged) lastDNSConfig_ = dnsCfg;
  const bool portChanged = listenPort != magicConn_->LocalPort();
  const bool pmtuChanged = magicConn_->PeerMTUEnabled() != wantPMTU;
  // Called on each Reconfig, because its answer alone can be the reason to go on.
  const bool netLogChanged = netlogger_ && netlogger_->Reconfig(*routerCfg, routerChanged);
  if (!engineChanged && !routerChanged && !dnsChanged && !portChanged && !pmtuChanged &&
      !netLogChanged)
    return ErrNoChanges();

  // Stored before dns_->Set below, so queries made under the new settings already pick the right
  // link.
  const auto over = dnsIPsOverCorvane(*dnsCfg, *routerCfg);
  isDNSIPOverCorvane_.Store(std::make_shared<const ipset::ContainsFunc>(ipset::NewContainsIPFunc(over)));

  // Needs the previous key, so lastCfg_ may be replaced only after this block. An unchanged key is
  // not set again.
  if (!cfg.PrivateKey.Equal(lastCfg_.PrivateKey)) {
    if (auto err = magicConn_->SetPrivateKey(cfg.PrivateKey))
      logf_("wgengine: Reconfig: SetPrivateKey: %v", err);
    device::NoisePrivateKey sk;
    auto raw = cfg.PrivateKey.Raw32();
    std::copy(raw.begin(), raw.end(), sk.data());
    if (auto err = wgdev_->SetPrivateKey(sk))
      logf_("wgengine: Reconfig: wgdev.SetPrivateKey: %v", err);
  }
  // Keeps a copy of its own, so later edits to the caller's object cannot affect the next
  // comparison.
  lastCfg_ = cfg.Clone();
  magicConn_->SetPreferredPort(listenPort);
  magicConn_->UpdatePMTUD();

  Error routerErr, dnsErr, vpnErr;
  if (routerChanged) {
    logf_("wgengine: Reconfig: configuring router");
    routerErr = router_->Set(routerCfg);
    health_.SetRouterHealth(routerErr);
    if (routerErr)
      logf_("wgengine: Reconfig: router config failed (%v); continuing to DNS config so name "
            "resolution still works",
            routerErr);
  }
  // A route change alone is enough to come here, since the dialer's routes are taken from
  // routerCfg.
  if (routerChanged || dnsChanged) {
    static const std::vector<netip::Prefix> none;
    if (resolver::ShouldUseRoutes(controlKnobs_)) {
      logf_("wgengine: Reconfig: user dialer");
      dialer_->SetRoutes(routerCfg->Routes ? *routerCfg->Routes : none,
                         routerCfg->LocalRoutes ? *routerCfg->LocalRoutes : none);
    } else {
      // Empties both lists, so routes from an earlier call do not remain after the choice has
      // changed.
      dialer_->SetRoutes(none, none);
    }
    logf_("wgengine: Reconfig: configuring DNS");
    dnsErr = dns_->Set(*dnsCfg);
    health_.SetDNSHealth(dnsErr);
    // Runs with wgLock_ held, so the function must not call Reconfig or another method that takes
    // this lock.
    if (!dnsErr && reconfigureVPN_) vpnErr = reconfigureVPN_();
  }
  if (netlogger_) netlogger_->ReconfigDone();
  logf_("[v1] wgengine: Reconfig done");
  return Join({routerErr, dnsErr, vpnErr});
}

// Applies empty settings. ErrNoChanges means they were empty before, which is as good as success
// here; other errors are returned in place of the status.
Result<Status> userspaceEngine::ResetAndStop() {
  router::Config empty;
  auto err = Reconfig(wgcfg::Config{}, &empty, std::make_shared<const dns::Config>());
  if (err && !Is(err, ErrNoChanges())) return err;
  return getStatus();
}

// Requires a function. The same one serves SyncDevicePeer and the device's own lookup, so both see
// the same peer settings; the lookup holds the function and not the engine.
void userspaceEngine::SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) {
  if (!fn) Fatal("SetPeerConfigFunc: nil fn");
  auto shared = std::make_shared<const wgcfg::PeerConfigFunc>(std::move(fn));
  peerConfigFn_.Store(shared);
  wgdev_->SetPeerLookupFunc(wgcfg::NewPeerLookupFunc(
      logf_, wgdev_->Bind(), [shared](const key::NodePublic& nk) { return (*shared)(nk); }));
}

// Brings the device in line with the current settings of one peer: an unknown peer is removed and
// an active one is updated in place. A known peer that is not active is left alone, because the
// function given to SetPeerLookupFunc supplies its settings. Does nothing before
// SetPeerConfigFunc.
void userspaceEngine::SyncDevicePeer(const key::NodePublic& nk) {
  auto fn = peerConfigFn_.Load();
  if (!fn) return;
  MutexLock l(wgLock_);
  wgLogger_->Invalidate();
  // Called with wgLock_ held, so the function must not come back through Reconfig, PeerByKey or
  // this method.
  auto [pc, ok] = (*fn)(nk);
  if (!ok) {
    wgdev_->RemovePeer(noiseKey(nk));
    return;
  }
  if (auto p = wgdev_->LookupActivePeer(noiseKey(nk))) {
    p->SetPresharedKey(pc.PresharedKey);
    p->SetAllowedIPs(std::move(pc.AllowedIPs));
  }
}

// Takes wgLock_ so that the mark cannot fall into the middle of a Reconfig or a SyncDevicePeer.
void userspaceEngine::MarkDevicePeerForHandshake(const key::NodePublic& nk) {
  MutexLock l(wgLock_);
  wgLogger_->Invalidate();
  wgdev_->ScheduleHandshakeOnUserSend(noiseKey(nk));
}

// Chooses the peer by destination address alone; source and packet bytes are ignored. An empty
// function removes the hook, and an address without a peer gives nullopt.
void userspaceEngine::SetPeerByIPPacketFunc(
    std::function<std::pair<key::NodePublic, bool>(netip::Addr)> fn) {
  if (!fn) {
    wgdev_->SetPeerByIPPacketFunc(nullptr);
    return;
  }
  wgdev_->SetPeerByIPPacketFunc(
      [fn = std::move(fn)](const netip::Addr&, const netip::Addr& dst,
                           std::span<const uint8_t>) -> std::optional<device::NoisePublicKey> {
        auto [nk, ok] = fn(dst);
        if (!ok) return std::nullopt;
        return noiseKey(nk);
      });
}

// An empty function is accepted: the hook is installed all the same and returns at once.
void userspaceEngine::SetPeerSessionStateFunc(
    std::function<void(const key::NodePublic&, PeerWireGuardState)> fn) {
  wgdev_->SetSessionStateFunc(
      [fn = std::move(fn)](const device::NoisePublicKey& pk, device::PeerSessionState s) {
        if (!fn) return;
        fn(nodeKey(pk), peerWireGuardStateFromDevice(s));
      });
}

void userspaceEngine::SetPeerPriorityMessageOnEstablishmentFunc(
    std::function<std::vector<uint8_t>(const key::NodePublic&)> fn) {
  // Passed on as null, since a wrapper around an empty std::function would throw when called.
  if (!fn) {
    wgdev_->SetPriorityMessageOnEstablishmentFunc(nullptr);
    return;
  }
  wgdev_->SetPriorityMessageOnEstablishmentFunc(
      [fn = std::move(fn)](const device::NoisePublicKey& pk) { return fn(nodeKey(pk)); });
}

// Keeps the node for mySelfIPMatchingFamily and uses the occasion to check the GRO knobs. Going
// from off to on applies them. Going from on to off is just recorded, so turning the knob on once
// more applies it again.
void userspaceEngine::SetSelfNode(vellcfg::NodeView self) {
  bool changed = false, udp = false, tcp = false;
  {
    MutexLock l(mu_);
    selfNode_ = std::move(self);
    if (controlKnobs_ == nullptr) return;
    udp = controlKnobs_->DisableTUNUDPGRO.load();
    tcp = controlKnobs_->DisableTUNTCPGRO.load();
    // Only a knob turning on is applied; turning one off waits for the next start.
    changed = (udp && !lastAppliedDisableTUNUDPGRO_) || (tcp && !lastAppliedDisableTUNTCPGRO_);
    lastAppliedDisableTUNUDPGRO_ = udp;
    lastAppliedDisableTUNTCPGRO_ = tcp;
  }
  if (!changed) return;
  logf_("wgengine: TUN GRO knobs changed (DisableTUNUDPGRO=%v DisableTUNTCPGRO=%v); applying", udp,
        tcp);
  // Works outside mu_, on values copied while the lock was held.
  tundev_->ApplyGROKnobs();
}

// Serves pings, key advertisements and the connection tracker. An invalid address or an unset
// function means no peer, and the function runs without an engine lock.
std::pair<PeerForIP, bool> userspaceEngine::peerForIP(netip::Addr ip) {
  if (!ip.IsValid()) return {{}, false};
  auto fn = peerForIPFn_.Read();
  if (!fn) return {{}, false};
  return (*fn)(ip);
}

// Finds active peers only. The lock covers the copy of the device pointer, and the lookup itself
// runs after its release.
std::pair<std::shared_ptr<device::Peer>, bool> userspaceEngine::PeerByKey(
    const key::NodePublic& nk) {
  std::shared_ptr<device::Device> d;
  {
    MutexLock l(wgLock_);
    d = wgdev_;
  }
  if (!d) return {nullptr, false};
  auto p = d->LookupActivePeer(noiseKey(nk));
  return {p, p != nullptr};
}

std::pair<ipnstate::PeerStatusLite, bool> userspaceEngine::getPeerStatusLite(
    const key::NodePublic& nk) {
  auto [p, ok] = PeerByKey(nk);
  if (!ok) return {{}, false};
  ipnstate::PeerStatusLite st;
  st.NodeKey = nk;
  // The counters are read one after another while traffic goes on, so they may stem from slightly
  // different moments.
  st.RxBytes = int64_t(p->rxBytes.load());
  st.TxBytes = int64_t(p->txBytes.load());
  // Zero means that no handshake has taken place, and LastHandshake keeps its default.
  if (const int64_t ns = p->lastHandshakeNano.load(); ns != 0) st.LastHandshake = Time::UnixNano(ns);
  return {st, true};
}

// Takes wgLock_ through PeerByKey after releasing mu_, which keeps to the lock order. Fails once
// Close has begun.
Result<Status> userspaceEngine::getStatus() {
  const int derps = magicConn_->DERPs();
  Status st;
  {
    MutexLock l(mu_);
    if (closing_) return NewError("engine closing; no status");
    st.LocalAddrs = endpoints_;
  }
  std::vector<key::NodePublic> keys;
  keys.reserve(wgdev_->PeerCount());
  // Used to walk the peers: the predicate returns false each time, so none is removed. It just
  // gathers keys, because looking up a peer from inside would re-enter the device during the walk.
  wgdev_->RemoveMatchingPeers([&](const device::NoisePublicKey& pk, device::Peer&) {
    keys.push_back(nodeKey(pk));
    return false;
  });
  st.Peers.reserve(keys.size());
  // A peer that disappeared since its key was gathered is left out.
  for (const auto& k : keys)
    if (auto [p, ok] = getPeerStatusLite(k); ok) st.Peers.push_back(p);
  st.AsOf = clock_.Now();
  st.DERPs = derps;
  return st;
}

// Merges overlapping requests. If A and B both set the flag and A clears it first, B finds it
// false and returns; A reads the status after B's request, so its report covers both.
void userspaceEngine::RequestStatus() {
  reqPending_.store(true);
  if (!reqPending_.exchange(false)) return;  // another call took the request
  auto st = getStatus();
  StatusCallback cb;
  {
    // Copied so that the callback runs without mu_ and may call back into the engine.
    MutexLock l(mu_);
    cb = statusCallback_;
  }
  if (!cb) return;
  if (st.ok()) {
    // Points to a local value, so the callback must not keep the pointer after it returns.
    cb(&*st, Error());
  } else {
    cb(nullptr, st.err());
  }
}

// Adds nothing to sb when the engine is closing. Per-peer data is skipped unless the builder asks
// for it, while magicConn_ adds its part in both cases.
void userspaceEngine::UpdateStatus(ipnstate::StatusBuilder& sb) {
  auto st = getStatus();
  if (!st.ok()) {
    logf_("wgengine: getStatus: %v", st.err());
    return;
  }
  if (sb.WantPeers) {
    for (const auto& p : st->Peers) {
      auto ps = std::make_shared<ipnstate::PeerStatus>();
      ps->RxBytes = p.RxBytes;
      ps->TxBytes = p.TxBytes;
      ps->LastHandshake = p.LastHandshake;
      ps->InEngine = true;
      sb.AddPeer(p.NodeKey, ps);
    }
  }
  magicConn_->UpdateStatus(sb);
}

// Errors found here go to cb before Ping returns. "disco" is handled by magicConn_, while "ICMP"
// and "CVMP" go through the tunnel by sendPing, which makes no use of size. The type is matched
// exactly, so "icmp" is unsupported.
void userspaceEngine::Ping(netip::Addr ip, std::string_view type, int size, PingCallback cb) {
  ipnstate::PingResult res;
  res.IP = ip.String();
  auto [p, ok] = peerForIP(ip);
  if (!ok) {
    logf_("ping(%v): no matching peer", ip);
    res.Err = "no matching peer";
    cb(res);
    return;
  }
  if (p.IsSelf) {
    res.Err = Sprintf("%v is local Corvane IP", ip);
    res.IsLocalIP = true;
    cb(res);
    return;
  }
  if (type == "disco") {
    logf_("ping(%v): sending %v ping to %v %v ...", ip, type, p.Node.Key().ShortString(),
          p.Node.ComputedName());
    magicConn_->Ping(p.Node, std::move(res), size, std::move(cb));
    return;
  }
  if (type == "ICMP" || type == "CVMP") {
    logf_("ping(%v): sending %v ping to %v %v ...", ip, type, p.Node.Key().ShortString(),
          p.Node.ComputedName());
    sendPing(ip, p, type == "CVMP", std::move(res), std::move(cb));
    return;
  }
  res.Err = Sprintf("unsupported ping type %q", type);
  cb(res);
}

Result<netip::Addr> userspaceEngine::mySelfIPMatchingFamily(netip::Addr dst) {
  MutexLock l(mu_);
  if (!selfNode_ || !selfNode_->Valid()) return NewError("no self node");
  auto addrs = selfNode_->Addresses();
  if (addrs.Len() == 0) return NewError("no self address");
  for (size_t i = 0; i < addrs.Len(); i++) {
    const auto& a = addrs.At(i);
    if (a.IsSingleIP() && a.Addr().BitLen() == dst.BitLen()) return a.Addr();
  }
  return NewError("no self address matching address family");
}

// Builds the packet, registers the callback and then sends, so that even a very quick answer finds
// its entry.
void userspaceEngine::sendPing(netip::Addr dst, const PeerForIP& peer, bool cvmp,
                               ipnstate::PingResult res, PingCallback cb) {
  auto src = mySelfIPMatchingFamily(dst);
  if (!src.ok()) {
    res.Err = src.err().Message();
    cb(res);
    return;
  }
  std::unique_ptr<packet::Header> h;
  Bytes payload;
  std::array<uint8_t, 8> data{};
  uint32_t echoKey = 0;
  if (cvmp) {
    // The payload is 'p' followed by 8 random bytes, 9 in all. onPong uses the bytes in the pong
    // to find this ping again.
    crypto::RandomBytes(data);
    payload.push_back('p');
    payload.insert(payload.end(), data.begin(), data.end());
    if (src->Is4()) {
      auto ip = std::make_unique<packet::IP4Header>();
      ip->IPProto = ipproto::CVMP, ip->Src = *src, ip->Dst = dst;
      h = std::move(ip);
    } else {
      auto ip = std::make_unique<packet::IP6Header>();
      ip->IPProto = ipproto::CVMP, ip->Src = *src, ip->Dst = dst;
      h = std::move(ip);
    }
  } else {
    std::tie(payload, echoKey) = packet::ICMPEchoPayload();
    if (src->Is4()) {
      auto ip = std::make_unique<packet::ICMP4Header>();
      ip->IPProto = ipproto::ICMPv4, ip->Src = *src, ip->Dst = dst;
      ip->Type = packet::ICMP4Type::EchoRequest;
      h = std::move(ip);
    } else {
      auto ip = std::make_unique<packet::ICMP6Header>();
      ip->IPProto = ipproto::ICMPv6, ip->Src = *src, ip->Dst = dst;
      ip->Type = packet::ICMP6Type::EchoRequest;
      h = std::move(ip);
    }
  }
  const Time start = clock_.Now();
  // Holds a plain this, which stays valid because Close waits for pingTasks_. The peer's name is
  // copied, as the reference to peer ends with this call. An answer after 250 ms gives a
  // LatencySeconds of 0.25.
  auto done = [this, start, dst, name = peer.Node.ComputedName(), res,
               cb = std::move(cb)](const packet::CVMPPongReply* pong) mutable {
    res.LatencySeconds = std::chrono::duration<double>(clock_.Now().Sub(start)).count();
    res.NodeIP = dst.String();
    res.NodeName = name;
    if (pong) res.PeerAPIPort = pong->PeerAPIPort;
    cb(res);
  };
  {
    // Held from making the timer until the entry is stored. A timer that fires early waits here
    // and cannot try to erase an entry that is not there yet.
    MutexLock l(mu_);
    // Once Close has begun the ping is dropped, and cb is not called.
    if (closing_) return;
    // The time-out only forgets the ping: an unanswered ping never calls back.
    auto timer = clock_.AfterFunc(std::chrono::seconds(10), [weak = weak_from_this(), cvmp, data,
                                                             echoKey] {
      // The timer can outlive the engine and then does nothing. If an answer has already taken the
      // entry, erasing its key has no effect.
      auto e = weak.lock();
      if (!e) return;
      MutexLock g(e->mu_);
      if (cvmp) {
        e->pongCallback_.erase(data);
      } else {
        e->icmpEchoResponseCallback_.erase(echoKey);
      }
    });
    if (cvmp) {
      pongCallback_[data] = pendingPing{std::move(done), timer};
    } else {
      icmpEchoResponseCallback_[echoKey] = pendingPing{std::move(done), timer};
    }
  }
  // Sent after mu_ is released, since the handlers for the answer take it. If no packet results,
  // the entry stays until its timer removes it.
  auto pkt = packet::Generate(*h, payload);
  if (pkt.ok() && !pkt->empty()) (void)tundev_->InjectOutbound(std::move(*pkt));
}

// Takes the entry out of the map, so a repeated pong with the same bytes finds nothing and a ping
// is answered at most once.
void userspaceEngine::onPong(const packet::CVMPPongReply& pong) {
  std::optional<pendingPing> pp;
  {
    MutexLock l(mu_);
    auto it = pongCallback_.find(pong.Data);
    if (it != pongCallback_.end()) {
      pp = std::move(it->second);
      pongCallback_.erase(it);
    }
    logf_("wgengine: got CVMP pong %02x, peerAPIPort=%v; cb=%v", std::span<const uint8_t>(pong.Data),
          pong.PeerAPIPort, pp.has_value());
    if (!pp || closing_) return;
    pp->timer.Stop();
    // Runs the callback away from the thread that delivered the packet, with its own copy of the
    // pong. Adding it under mu_ after the closing_ test makes sure that Close waits for it.
    pingTasks_.Go("wgengine-pong", [fn = std::move(pp->fn), pong] { fn(&pong); });
  }
}

// Returns true when the reply matches a pending ping, even if closing means that the callback is
// not run. Other replies return false and are not consumed here.
bool userspaceEngine::onEchoResponse(const packet::Parsed& p) {
  const uint32_t k = p.EchoIDSeq();
  MutexLock l(mu_);
  auto it = icmpEchoResponseCallback_.find(k);
  if (it == icmpEchoResponseCallback_.end()) return false;
  auto pp = std::move(it->second);
  icmpEchoResponseCallback_.erase(it);
  logf_("wgengine: got diagnostic ICMP response %02x", k);
  if (closing_) return true;
  pp.timer.Stop();
  pingTasks_.Go("wgengine-echo", [fn = std::move(pp.fn)] { fn(nullptr); });
  return true;
}

}  // namespace

// Metrics is the one setting the caller must give; a missing Tun, Router, DNSConfigurator or
// Dialer gets a default. conf is taken by value because init moves parts out of it.
Result<std::shared_ptr<Engine>> NewUserspaceEngine(Logf logf, Config conf) {
  std::vector<std::function<void()>> pool;
  // Runs the closing actions in the order they were added. The engine still exists at that point,
  // which the action that captures this depends on.
  auto fail = [&pool](Error err) -> Result<std::shared_ptr<Engine>> {
    for (auto& f : pool) f();
    return err;
  };
  if (conf.Metrics == nullptr)
    return NewError(
        "NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry");
  if (!conf.Tun) {
    logf("[v1] using fake (no-op) tun device");
    conf.Tun = cvtun::NewFake();
  }
  if (!conf.Router) {
    logf("[v1] using fake (no-op) OS network configurator");
    conf.Router = router::NewFake(logf);
  }
  if (!conf.DNSConfigurator) {
    logf("[v1] using fake (no-op) DNS configurator");
    conf.DNSConfigurator = dns::NewNoopManager();
  }
  if (!conf.Dialer) {
    conf.Dialer = std::make_shared<cvdial::Dialer>();
    conf.Dialer->Logf = logf;
  }
  // Passes conf as a reference, so what the constructor leaves in it is still there for init and
  // finish.
  auto e = std::make_shared<userspaceEngine>(logf, conf);
  if (auto err = e->init(conf, pool)) return fail(err);
  if (auto err = e->up()) return fail(err);
  e->finish(conf);
  // The watchers start only once nothing can fail, so a failed construction closes the device
  // through the pool and never runs Close.
  e->startWatchers();
  logf("Engine created.");
  return std::shared_ptr<Engine>(std::move(e));
}

}  // namespace hollin::wgengine
