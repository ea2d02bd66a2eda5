/*
 * Builds, rebinds and shuts down the magic socket, and applies changes to its settings. NewConn
 * stores the options, binds the IPv6 and IPv4 sockets through rebind, and then adds the network
 * checker and the raw disco listeners. Port changes and certain send errors lead back to the same
 * rebind, which swaps the connection inside pconn4 and pconn6, so code holding those objects
 * carries on with them. mu guards the peers, the private key and the relay state, while each
 * socket has a lock of its own. Background work enters through goTask, so that Close can refuse
 * new tasks and wait for running ones.
 */
#include <cerrno>

#include "base/net/addr.h"
#include "base/net/errors.h"
#include "base/strconv.h"
#include "net/neterror/neterror.h"
#include "net/netns/netns.h"
#include "net/sockopts/sockopts.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relaymanager.h"

namespace hollin::magicsock {

namespace {

// 7 MiB, or 7340032 bytes, requested for each direction.
constexpr int kSocketBufferSize = 7 << 20;

}  // namespace

// Readings of an injected clock are shifted by kOffset, while the real clock goes through
// mono::Now. Take the socket's times from monoNow rather than from the clock directly, or they
// cannot be compared.
mono::Time monoNowOn(Clock* c) {
  if (c == &RealClock::Get()) return mono::Now();
  return mono::Time(c->Mono() + mono::detail::kOffset);
}

// Gives a callable function even when the option is unset, so epFunc_ can be called without a
// test.
std::function<void(const std::vector<vellcfg::Endpoint>&)> Options::endpointsFunc() const {
  if (OnEndpoints) return OnEndpoints;
  return [](const std::vector<vellcfg::Endpoint>&) {};
}

std::function<void()> Options::derpActiveFunc() const {
  if (OnRelayActive) return OnRelayActive;
  return [] {};
}

// Every task and timer callback of the socket enters here; Close shuts the door and waits.
struct Conn::taskTracker {
  Mutex mu;
  CondVar cv;
  int n HOLLIN_GUARDED_BY(mu) = 0;
  bool done HOLLIN_GUARDED_BY(mu) = false;

  // A true result must be matched by one leave, or closeAndWait never returns.
  bool enter() {
    MutexLock l(mu);
    if (done) return false;
    ++n;
    return true;
  }
  void leave() {
    MutexLock l(mu);
    if (--n == 0) cv.Broadcast();
  }
  // done and n change under the same lock, so no task can slip in once the wait has begun. A task
  // must not call this, directly or through Close: it would wait for itself.
  void closeAndWait() {
    MutexLock l(mu);
    done = true;
    while (n > 0) cv.Wait(mu);
  }
};

// Returns false without running fn once the door is shut. The task holds the tracker by shared
// pointer, so leave still has a valid object if the Conn is gone by then.
bool Conn::goTask(std::string name, std::function<void()> fn) {
  auto t = tracker_;
  if (!t->enter()) return false;
  Go(std::move(name), [t, fn = std::move(fn)]() mutable {
    fn();
    // What the task holds (a relay client, its health tracker) goes before Close may return.
    fn = nullptr;
    t->leave();
  });
  return true;
}

// cloudInfo reads logf before logf_ moves it away, so cloudInfo has to stay declared ahead of
// logf_ in the class. metrics_ starts as an unregistered record, which gives the counters
// somewhere to go until NewConn registers one.
Conn::Conn(Logf logf, Clock* clock)
    : fallbackSeed(uint64_t(reinterpret_cast<uintptr_t>(this)) * 0x9E3779B97F4A7C15ull),
      cloudInfo(std::make_shared<const cloudinfo::CloudInfo>(cloudinfo::CloudInfo::New(logf))),
      logf_(std::move(logf)),
      clock_(clock),
      publicKeyAtomic_(std::make_shared<const key::NodePublic>()),
      metrics_(std::make_shared<struct metrics>()),
      tracker_(std::make_shared<taskTracker>()) {}

// A socket dropped without Close must not leave its counters in the aggregates.
Conn::~Conn() { unregisterMetricsRecord(*metrics_); }

mono::Time Conn::monoNow() const { return monoNowOn(clock_); }

void Conn::dlogf(std::string line) const {
  if (debugLogging_.load()) logf_("%s", line);
}

// Prints only when the crash-on-unexpected setting is on, and returns either way, so callers must
// still handle the bad case themselves.
void Conn::devPanicf(std::string msg) const {
  if (envknob::CrashOnUnexpected()) StderrLogf()("%s", msg);
}

// A missing network monitor or event bus is returned as an error, but a missing logger ends the
// process. Failure to bind IPv4 fails the start; failure to bind IPv6 does not.
Result<std::shared_ptr<Conn>> Conn::NewConn(Options opts) {
  Init();
  if (opts.NetMon == nullptr) return NewError("magicsock.Options.NetMon must be non-nil");
  if (!opts.EventBus) return NewError("magicsock.Options.EventBus must be non-nil");
  if (!opts.logf) Fatal("must provide magicsock.Options.logf");

  hollin::Clock* clock = opts.Clock ? opts.Clock : &DefaultClock();
  std::shared_ptr<Conn> c(new Conn(opts.logf, clock));
  {
    auto dk = key::NewDisco();
    auto pub = dk.Public();
    c->discoAtomic_.Store(std::make_shared<const discoKeyPair>(discoKeyPair{dk, pub, pub.ShortString()}));
  }
  c->initializedAtNs_.store(c->monoNow().Nanos());
  {
    MutexLock l(c->mu);
    c->peers.devPanic = [](std::string msg) {
      if (envknob::CrashOnUnexpected()) StderrLogf()("%s", msg);
    };
  }
  // A fixed key replaces the random one made above, before any socket is open to use it.
  if (!opts.FixedDiscoKey.IsZero()) {
    auto pub = opts.FixedDiscoKey.Public();
    c->discoAtomic_.Store(
        std::make_shared<const discoKeyPair>(discoKeyPair{opts.FixedDiscoKey, pub, pub.ShortString()}));
  }
  c->eventBus_ = opts.EventBus;
  c->port_.store(opts.ListenPort);
  c->controlKnobs_ = opts.Knobs;
  if (opts.Knobs) {
    MutexLock l(c->mu);
    c->appliedDisableUDPGRO_ = opts.Knobs->DisableUDPGRO.load();
    c->appliedDisableUDPGSO_ = opts.Knobs->DisableUDPGSO.load();
  }
  c->epFunc_ = opts.endpointsFunc();
  c->derpActiveFunc_ = opts.derpActiveFunc();
  c->idleFunc_ = opts.IdleTime;
  c->testOnlyPacketListener_ = opts.TestPacketListener;
  c->onDERPRecv_ = opts.OnRelayReceive;
  c->relayClientFactory_ = opts.RelayClient ? opts.RelayClient : DefaultRelayClient();

  c->eventClient_ = opts.EventBus.Client("magicsock.Conn");
  c->allocRelayEndpointPub_ = eventbus::Publish<UDPRelayAllocReq>(c->eventClient_);
  c->portUpdatePub_ = eventbus::Publish<router::PortUpdate>(c->eventClient_);
  c->homeDERPChangedPub_ = eventbus::Publish<HomeDERPChanged>(c->eventClient_);
  // The callbacks hold the socket weakly: an event after a failed start or a Close does nothing.
  const std::weak_ptr<Conn> weak = c;
  c->mappingSub_ = eventbus::SubscribeFunc<portmappertype::Mapping>(
      c->eventClient_, [weak](const portmappertype::Mapping&) {
        if (auto c = weak.lock()) c->onPortMapChanged();
      });
  // Both links are raw pointers: the host refers to this Conn and the manager to the host, so the
  // host must outlive the manager.
  c->relayHost_ = newConnRelayHost(c.get(), clock);
  c->relayManager_ = std::make_shared<relayManager>(c->relayHost_.get());
  c->allocRespSub_ = eventbus::SubscribeFunc<UDPRelayAllocResp>(
      c->eventClient_, [weak](const UDPRelayAllocResp& r) {
        if (auto c = weak.lock()) c->onUDPRelayAllocResp(r);
      });

  auto cc = WithCancel(Background());
  c->connCtx_ = cc.ctx;
  c->connCtxCancel_ = cc.cancel;

  // Created before the first rebind, which tells the mapper the local port.
  if (!opts.NoPortMapper) {
    // The port-mapping feature installs the constructor at load; without it there is no mapper.
    if (auto hook = portmappertype::PortMapperHook.GetOrNil()) {
      auto pmLogf = netmon::LinkChangeLogLimiter(c->connCtx_, WithPrefix(c->logf_, "portmapper: "),
                                                 opts.NetMon);
      std::function<bool()> disableUPnP;
      if (opts.Knobs) disableUPnP = [k = opts.Knobs] { return k->DisableUPnP.load(); };
      c->portMapper_ = hook(pmLogf, opts.EventBus, opts.NetMon, disableUPnP,
                            [weak] {
                              auto c = weak.lock();
                              return c && c->onlyTCP443_.load();
                            });
    }
  }
  c->netMon_ = opts.NetMon;
  c->health_ = opts.Health;
  c->extraRootCAs_ = opts.RootCAs;
  c->derpAppName_ = opts.RelayAppName;

  // By now the preferred port, knobs, port publisher, network monitor and health tracker have to
  // be set, because bindSocket and listenPacket use them. In particular, listenPacket ends the
  // process if netMon_ is still null.
  if (Error err = c->rebind(currentPortFate::keep)) {
    c->releaseAfterFailure();
    return err;
  }

  // Replaces the initial record before the Conn is handed out. Receive functions keep references
  // into the record that is current when they are made, so it must not be swapped after a binding
  // is opened.
  c->metrics_ = registerMetrics(opts.UserMetrics);

  NetCheckerConfig ncc{
      .logf = WithPrefix(c->logf_, "netcheck: "),
      .netMon = opts.NetMon,
      .sendPacket = [weak](std::span<const uint8_t> b, netip::AddrPort to) -> Result<size_t> {
        // The checker may outlast the socket, so a send then reports closed instead of touching
        // freed memory. When only TCP 443 is allowed, probes are refused as unsupported.
        auto c = weak.lock();
        if (!c) return net::ErrClosed();
        if (c->onlyTCP443_.load()) return net::ErrUnsupported();
        return (to.Addr().Is4() ? c->pconn4 : c->pconn6).WriteToUDPAddrPort(b, to);
      },
      .skipExternalNetwork = envknob::Bool("IN_CV_TEST"),
      .portMapper = c->portMapper_,
      .useDNSCache = true,
      .clock = c->clock_,
      .rootCAs = c->extraRootCAs_,
      .lastDERPActivity = [h = c->health_](int region) {
        return h.GetDERPRegionReceivedTime(vellcfg::DERPRegionID(region));
      },
      .onlyTCP443 = [weak] {
        auto c = weak.lock();
        return c && c->onlyTCP443_.load();
      }};
  c->netChecker_ = opts.NetChecker ? opts.NetChecker(std::move(ncc)) : DefaultNetChecker()(std::move(ncc));

  if (opts.UserMetrics) {
    c->homeDERPGauge_ = opts.UserMetrics->NewGauge(
        "corvaned_home_derp_region_id", "DERP region ID of this node's home relay server");
  }

  for (std::string_view fam : {"ip4", "ip6"}) {
    Error err = c->listenRawDisco(fam);
    if (!err) {
      c->logf_("[v1] using BPF disco receiver for %s", fam == "ip4" ? "IPv4" : "IPv6");
      continue;
    }
    // Raw listeners are optional. An unsupported platform is passed over in silence, other errors
    // are logged, and in both cases disco keeps arriving through the regular sockets.
    if (Is(err, net::ErrUnsupported())) continue;
    c->logf_("[v1] couldn't create raw %s disco listener, using regular listener instead: %v",
             fam == "ip4" ? "v4" : "v6", err);
  }

  c->logf_("magicsock: disco key = %v", c->discoAtomic_.Load()->shortString);
  return c;
}

// What a failed start made goes in reverse order, so nothing of it outlives the failure.
void Conn::releaseAfterFailure() {
  {
    MutexLock l(mu);
    closed = true;
  }
  // Set before the sockets go, so that code checking for shutdown sees it first.
  closing_.store(true);
  closeRawDisco();
  {
    MutexLock l(pconn4.mu);
    (void)pconn4.closeLocked();
  }
  {
    MutexLock l(pconn6.mu);
    (void)pconn6.closeLocked();
  }
  if (portMapper_) (void)portMapper_->Close();
  portMapper_.reset();
  connCtxCancel_();
  allocRespSub_.Close();
  mappingSub_.Close();
  homeDERPChangedPub_.Close();
  portUpdatePub_.Close();
  allocRelayEndpointPub_.Close();
  eventClient_.Close();
  // Comes last and without mu, because a running task may still need mu to finish.
  tracker_->closeAndWait();
}


void Conn::onPortMapChanged() { ReSTUN("portmap-changed"); }

// A second call returns early on closed, even while the first is still waiting for tasks. The
// event client is closed before mu is taken, so the lock is not held if that has to wait for a
// callback.
Error Conn::Close() {
  eventClient_.Close();
  {
    MutexLock l(mu);
    if (closed) return {};
    // Set ahead of closing the sockets, so the receive functions do not log the resulting errors
    // as unexpected.
    closing_.store(true);
    stopPeriodicReSTUNTimerLocked();
    if (portMapper_) (void)portMapper_->Close();
    peers.forEachEndpoint([](endpoint* ep) { ep->stopAndReset(); });
    // Set before the waits below, which release mu while they sleep; other threads that take mu
    // then see the socket as closed.
    closed = true;
    connCtxCancel_();
    closeAllDerpLocked("conn-close");
    (void)pconn6.Close();
    (void)pconn4.Close();
    closeRawDisco();
    while (endpointsUpdateActive_) muCond_.Wait(mu);
    // The first relay connect ends on the cancelled context; its task reports through muCond.
    if (activeDerps) {
      while (!derpStarted.Closed()) muCond_.Wait(mu);
    }
  }
  // The manager's sends take mu: it is closed without it.
  relayManager_->Close();
  // Tasks and timer callbacks may take mu, so they are waited for without it.
  tracker_->closeAndWait();
  deregisterMetrics();
  return {};
}

// Handles three changes: first key, different key and key removed. An equal key returns at once
// and keeps the relay connections.
Error Conn::SetPrivateKey(const key::NodePrivate& k) {
  MutexLock l(mu);
  if (k.Equal(privateKey_)) return {};
  const key::NodePrivate old = privateKey_;
  privateKey_ = k;
  // receiveIP reads this flag without mu and drops WireGuard packets while it is false.
  havePrivateKey_.store(!k.IsZero());
  publicKeyAtomic_.Store(std::make_shared<const key::NodePublic>(k.IsZero() ? key::NodePublic()
                                                                            : k.Public()));
  // Equal keys have returned already, so a zero old key means the new one is real. ReSTUN is left
  // to a task instead of being called with mu held.
  if (old.IsZero()) {
    everHadKey = true;
    logf_("magicsock: SetPrivateKey called (init)");
    (void)goTask("magicsock-restun", [w = weak_from_this()] {
      if (auto c = w.lock()) c->ReSTUN("set-private-key");
    });
  } else if (!k.IsZero()) {
    // The open relay connections were made under the old key, so they are closed and the home
    // relay is connected again below.
    logf_("magicsock: SetPrivateKey called (changed)");
    closeAllDerpLocked("new-private-key");
  } else {
    logf_("magicsock: SetPrivateKey called (zeroed)");
    closeAllDerpLocked("zero-private-key");
    stopPeriodicReSTUNTimerLocked();
  }
  if (myDerp != 0 && !k.IsZero()) {
    logf_("magicsock: private key changed, reconnecting to home derp-%d", myDerp);
    goDerpConnect(myDerp);
  }
  // Without a key the state of every peer is reset, though the peers stay in the map.
  if (k.IsZero()) peers.forEachEndpoint([](endpoint* ep) { ep->stopAndReset(); });
  return {};
}

void Conn::SetNetworkUp(bool up) {
  MutexLock l(mu);
  if (networkUp_.load() == up) return;
  logf_("magicsock: SetNetworkUp(%v)", up);
  // Stored before connecting, since relay writes check networkDown and would be refused under the
  // old value.
  networkUp_.store(up);
  if (up) {
    goDerpConnect(myDerp);
  } else {
    if (portMapper_) portMapper_->NoteNetworkDown();
    closeAllDerpLocked("network-down");
  }
}

void Conn::SetSilentDisco(bool on) {
  // The exchange makes a repeated setting a no-op without taking mu. A real change is pushed to
  // the endpoints that exist now.
  if (silentDiscoOn_.exchange(on) == on) return;
  MutexLock l(mu);
  peers.forEachEndpoint([on](endpoint* ep) { ep->setHeartbeatDisabled(on); });
}

void Conn::SetProbeUDPLifetime(bool on) {
  if (probeUDPLifetimeOn_.exchange(on) == on) return;
  MutexLock l(mu);
  peers.forEachEndpoint([on](endpoint* ep) { ep->setProbeUDPLifetimeOn(on); });
}

void Conn::InstallCaptureHook(CaptureCallback cb) {
  // An empty callback is stored as a non-null pointer to an empty function, so a reader has to
  // test the function as well as the pointer.
  captureHook_.Store(std::make_shared<const CaptureCallback>(std::move(cb)));
}

void Conn::SetConnectionCounter(ConnectionCounter c) {
  const bool set = bool(c);
  // When a counter is installed, it is stored before the flag, so a reader that sees the flag
  // normally finds the counter too. countConn still tests the pointer, because the two stores are
  // not one atomic step.
  connCounter_.Store(set ? std::make_shared<const ConnectionCounter>(std::move(c)) : nullptr);
  haveConnCounter_.store(set);
}

void Conn::SetRelayBusyFunc(std::function<void(bool busy)> f) {
  MutexLock l(relayBusy_->mu);
  relayBusy_->fn = std::move(f);
}

void Conn::countConn(netip::Addr node, netip::AddrPort underlay, uint64_t packets, uint64_t bytes,
                     bool recv) const {
  // A cheap exit for the data path when no counter is installed. Past it, the loaded shared
  // pointer keeps the counter alive through the call, even if it is replaced meanwhile.
  if (!haveConnCounter_.load(std::memory_order_relaxed)) return;
  if (auto c = connCounter_.Load(); c && *c) {
    (*c)(ipproto::Proto(0), netip::AddrPortFrom(node, 0), underlay, packets, bytes, recv);
  }
}

// ---- sockets ----

std::vector<uint16_t> bindCandidatePorts(uint16_t preferred, bool haveCurrent, uint16_t current,
                                         currentPortFate fate) {
  // Lists the ports to try, in order. Preferred 41641 with current 50000 and keep gives 41641,
  // 50000, 0; with drop it gives 41641, 0. The final 0 lets the kernel choose. Comparing with the
  // last entry is enough to avoid duplicates, as a preferred 0 is never added up front.
  std::vector<uint16_t> ports;
  auto add = [&](uint16_t p) {
    if (ports.empty() || ports.back() != p) ports.push_back(p);
  };
  if (preferred != 0) add(preferred);
  if (haveCurrent && fate == currentPortFate::keep) add(current);
  add(0);
  return ports;
}

Result<nettype::PacketConnPtr> Conn::listenPacket(std::string_view network, uint16_t port) {
  // No host part, so the socket listens on all local addresses of the family.
  const std::string addr = ":" + std::to_string(port);
  if (testOnlyPacketListener_) {
    auto pc = testOnlyPacketListener_->ListenPacket(Background(), network, addr);
    if (!pc.ok()) return pc.err();
    if (auto udp = std::dynamic_pointer_cast<net::UDPConn>(*pc)) return sockopts::FromUDPConn(udp);
    return NewError("magicsock: test listener made a socket that is not UDP");
  }
  if (netMon_ == nullptr) Fatal("netns.Listener called with nil netMon");
  auto lc = netns::Listener(logf_, netMon_);
  auto pc = lc.ListenPacket(Background(), network, addr);
  if (!pc.ok()) return pc.err();
  return sockopts::FromUDPConn(*pc);
}

// Failures are logged and the socket is used anyway, as a smaller buffer costs throughput and not
// correctness.
void Conn::trySetUDPSocketOptions(nettype::PacketConn& pc) {
  for (auto d : {sockopts::BufferDirection::Read, sockopts::BufferDirection::Write}) {
    auto r = sockopts::SetBufferSize(pc, d, kSocketBufferSize);
    if (r.force) {
      logf_("magicsock: [warning] failed to force-set UDP %v buffer size to %d: %v; using kernel "
            "default values (impacts throughput only)",
            sockopts::String(d), kSocketBufferSize, r.force);
    }
    if (r.portable) {
      logf_("magicsock: failed to set UDP %v buffer size to %d: %v", sockopts::String(d),
            kSocketBufferSize, r.portable);
    }
  }
}

// Leaves ruc with a connection in all cases: a bound socket, or one that blocks forever when
// nothing could be bound or UDP is turned off. Readers then wait instead of failing in a loop.
// ruc.mu is held throughout, so others taking that lock do not see the gap between the old socket
// and the new.
Error Conn::bindSocket(RebindingUDPConn& ruc, std::string_view network, currentPortFate fate) {
  const bool debug = knobs::debugBindSocket();
  if (debug) logf_("magicsock: bindSocket: network=%q curPortFate=%v", network, int(fate));
  MutexLock l(ruc.mu);
  if (knobs::debugAlwaysDERP()) {
    logf_("disabled %v per CV_DEBUG_ALWAYS_USE_DERP", network);
    (void)ruc.closeLocked();
    ruc.setConnLocked(newBlockForeverConn(), "", controlKnobs_);
    return {};
  }
  // Read before the loop, because the close inside it ends the old socket and its port with it.
  const bool have = ruc.hasConnLocked();
  const auto ports =
      bindCandidatePorts(uint16_t(port_.load()), have, have ? ruc.localAddrLocked().Port() : 0, fate);
  if (debug) logf_("magicsock: bindSocket: candidate ports: %+v", ports);
  for (uint16_t p : ports) {
    // The old socket must go before the new one opens, since the candidate may be the very port it
    // holds. On the first bind and on later rounds there is nothing left to close, and the two
    // errors filtered here are expected.
    if (Error err = ruc.closeLocked()) {
      if (!Is(err, net::ErrClosed()) && err.Message() != "nil pconn") {
        logf_("magicsock: bindSocket %v close failed: %v", network, err);
      }
    }
    auto pc = listenPacket(network, p);
    if (!pc.ok()) {
      logf_("magicsock: unable to bind %v port %d: %v", network, p, pc.err());
      continue;
    }
    if (portUpdatePub_.ShouldPublish()) {
      auto hp = net::SplitHostPort((*pc)->LocalAddr()->String());
      Result<int64_t> bound = hp.ok() ? ParseInt(hp->port, 10, 16) : Result<int64_t>(hp.err());
      if (!bound.ok()) {
        logf_("magicsock: failed to read back the bound port on %v: %v", network, bound.err());
      } else {
        portUpdatePub_.Publish(router::PortUpdate{uint16_t(*bound), std::string(network)});
      }
    }
    trySetUDPSocketOptions(**pc);
    if (debug) logf_("magicsock: bindSocket: successfully listened %v port %d", network, p);
    ruc.setConnLocked(*pc, network, controlKnobs_);
    if (network == "udp4") health_.SetUDP4Unbound(false);
    return {};
  }
  ruc.setConnLocked(newBlockForeverConn(), "", controlKnobs_);
  // Health tracks IPv4 alone, matching rebind, which treats a missing IPv6 socket as acceptable.
  if (network == "udp4") health_.SetUDP4Unbound(true);
  return Errorf("failed to bind any ports (tried %v)", ports);
}

// IPv6 goes first and may fail. The mapper is told the port only after IPv4 is bound; if that
// fails, the function returns with the mapper and the path MTU settings untouched.
Error Conn::rebind(currentPortFate fate) {
  if (Error err = bindSocket(pconn6, "udp6", fate)) {
    logf_("magicsock: Rebind ignoring IPv6 bind failure: %v", err);
  }
  if (Error err = bindSocket(pconn4, "udp4", fate)) {
    return Errorf("magicsock: Rebind IPv4 failed: %w", err);
  }
  if (portMapper_) portMapper_->SetLocalPort(LocalPort());
  updatePMTUD(true);
  return {};
}

// Must be called without mu, which resetEndpointStates takes. If IPv4 cannot be bound, the relay
// connections and endpoint states are left as they were.
void Conn::Rebind() {
  Metrics().rebindCalls->Add(1);
  if (Error err = rebind(currentPortFate::keep)) {
    logf_("%v", err);
    return;
  }
  std::string defIf;
  std::vector<netip::Prefix> ips;
  if (netMon_) {
    if (auto st = netMon_->InterfaceState()) {
      defIf = st->DefaultRouteInterface;
      if (auto it = st->InterfaceIPs.find(defIf); it != st->InterfaceIPs.end()) ips = it->second;
    }
  }
  logf_("Rebind; defIf=%q, ips=%v", defIf, ips);
  // With no known addresses on the default interface there is nothing to judge the relay
  // connections by, so they are kept.
  if (!ips.empty()) maybeCloseDERPsOnRebind(ips);
  resetEndpointStates();
}

void Conn::resetEndpointStates() {
  MutexLock l(mu);
  peers.forEachEndpoint([](endpoint* ep) { ep->noteConnectivityChange(); });
}

void Conn::SetPreferredPort(uint16_t port) {
  if (port_.load() == port) return;
  // Stored first because bindSocket reads it. The current port is dropped from the candidates, so
  // changing to 0 gets a port of the kernel's choice rather than keeping the old one.
  port_.store(port);
  if (Error err = rebind(currentPortFate::drop)) {
    logf_("%v", err);
    return;
  }
  resetEndpointStates();
}

std::pair<bool, std::string> Conn::shouldRebind(const Error& err) {
  // A holder's socket reports closed only once the binding or the socket itself was closed (a
  // swap retries on the new socket): rebinding then would reopen sockets behind the closed
  // binding, and its receive functions would wait on them for good.
  if (Is(err, net::ErrClosed())) return {false, ""};
  if (neterror::IsClosedPipeError(err)) return {true, "broken-pipe"};
  if (Is(err, ErrnoErr(EPERM))) return {true, "operation-not-permitted"};
  return {false, ""};
}

void Conn::maybeRebindOnError(const Error& err) {
  auto [ok, reason] = shouldRebind(err);
  if (!ok) return;
  const mono::Time now = monoNow();
  const int64_t last = lastErrRebindNs_.load();
  // At most one rebind for errors in five seconds, with 0 meaning none so far. After a rebind at
  // 10 s, an error at exactly 15 s is still throttled and a later one is not.
  if (last == 0 || now.Nanos() - last > std::chrono::nanoseconds(std::chrono::seconds(5)).count()) {
    logf_("magicsock: performing rebind due to %q", reason);
    // Stored before Rebind, so send errors raised while it runs are throttled and do not start
    // another.
    lastErrRebindNs_.store(now.Nanos());
    Rebind();
    (void)goTask("magicsock-restun", [w = weak_from_this(), reason = reason] {
      if (auto c = w.lock()) c->ReSTUN(reason);
    });
  } else {
    logf_("magicsock: not performing %q rebind due to throttle", reason);
  }
}

// Returns sent as true exactly when the final error is empty. If the resend without offload
// succeeded, RetryErr is empty and the batch counts as sent; if it failed, that error is returned
// without asking for a rebind.
std::pair<bool, Error> Conn::sendUDPBatch(const epAddr& addr,
                                          std::span<const std::span<uint8_t>> b, size_t offset) {
  const bool isIPv6 = addr.ap.Addr().Is6();
  Error err = (isIPv6 ? pconn6 : pconn4).WriteWireGuardBatchTo(b, addr, offset);
  if (err) {
    // The batch went out again without offload: its outcome is the resend's, not a failure.
    if (const auto* gso = As<neterror::ErrUDPGSODisabled>(err)) {
      logf_("magicsock: %s", gso->Message());
      err = gso->RetryErr;
    } else {
      maybeRebindOnError(err);
    }
  }
  return {!err, err};
}

}  // namespace hollin::magicsock
