// Construction and wiring of the local backend.
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/netlog_source.h"

#include <algorithm>
#include <utility>

#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/cvdial/cvdial.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "wgengine/magicsock/magicsock_types.h"

namespace hollin::ipnlocal {
namespace {

// Read in init when LoginFlagOSNeutralProfiles is not set; an empty value then falls back to
// "linux".
constinit envknob::StringKnob knobOSOverride("CV_DEBUG_OS_OVERRIDE");
constinit envknob::StringKnob knobControlFlags("CV_DEBUG_CONTROL_FLAGS");

Mutex neighboursMu;
// Hold neighboursMu for as long as the returned reference is in use: it refers to the one shared
// function object, which is created on the first call.
NeighboursFromSystem& neighboursFn() {
  static NeighboursFromSystem f;
  return f;
}

}  // namespace

void SetNeighboursFromSystem(NeighboursFromSystem f) {
  MutexLock l(neighboursMu);
  neighboursFn() = std::move(f);
}

// Copies the registered function under the lock and calls it after release, so a slow function, or
// one that calls SetNeighboursFromSystem, cannot block on neighboursMu. With no function
// registered the result starts from default fields. The registry's netstack is only a fallback:
// one supplied by the function wins.
Neighbours neighboursFromSystem(cvd::System& sys) {
  NeighboursFromSystem f;
  {
    MutexLock l(neighboursMu);
    f = neighboursFn();
  }
  Neighbours nb;
  if (f) nb = f(sys);
  if (!nb.netstack) {
    auto [ns, ok] = sys.Netstack.GetOK();
    if (ok) nb.netstack = ns;
  }
  return nb;
}

// Splits the knob's text at commas once, on the first call; later changes to the knob do not alter
// the list. Empty pieces are kept, so "a,,b" yields "a", "" and "b", while an unset knob yields an
// empty list rather than one empty flag.
const std::vector<std::string>& getControlDebugFlags() {
  static const std::vector<std::string> flags = [] {
    std::vector<std::string> out;
    std::string v = knobControlFlags();
    if (v.empty()) return out;
    size_t start = 0;
    while (true) {
      size_t i = v.find(',', start);
      out.push_back(v.substr(start, i == std::string::npos ? std::string::npos : i - start));
      if (i == std::string::npos) break;
      start = i + 1;
    }
    return out;
  }();
  return flags;
}

// ---- the log-on-change filter ----

void logOnChange::Log(std::string_view format, std::span<const FmtArg> args) {
  std::string text = VSprintf(format, args);
  Time now = clock_->Now();
  {
    MutexLock l(mu_);
    // A line is dropped only if it equals the last line let through and came less than five
    // minutes after it. A drop leaves lastAt_ alone, so a steady repeat still shows up: passed at
    // 0:00, dropped at 4:59, passed again at 5:00. Alternating lines A, B, A all pass, because
    // only one line is remembered. any_ lets a first line through even when its text equals the
    // initial last_.
    if (any_ && text == last_ && now.Sub(lastAt_) < std::chrono::minutes(5)) return;
    any_ = true;
    last_ = std::move(text);
    lastAt_ = now;
  }
  // Written after mu_ is released, so a slow sink does not hold up other callers; two lines passed
  // at nearly the same time may therefore reach the sink in either order.
  logf_.Log(format, args);
}

// The closure shares ownership of the filter, which keeps the filter and its memory of the last
// line alive as long as any copy of the Logf.
Logf logOnChange::AsLogf(std::shared_ptr<logOnChange> f) {
  return Logf([f](std::string_view format, std::span<const FmtArg> args) { f->Log(format, args); });
}

// ---- the control client's views of the backend ----

class localBackendImpl::observerAdapter final : public controlclient::Observer,
                                             public controlclient::NetmapDeltaUpdater,
                                             public controlclient::PacketFilterUpdater,
                                             public controlclient::UserProfileUpdater {
 public:
  // Holds the backend weakly because the backend owns this adapter through observer_; a strong
  // pointer back would form a cycle and neither would be freed. Each method takes a strong
  // reference for the length of its call. Once the backend is gone, statuses are dropped and the
  // updaters answer false.
  explicit observerAdapter(std::weak_ptr<localBackendImpl> b) : b_(std::move(b)) {}
  void SetControlClientStatus(controlclient::Client* c, controlclient::Status s) override {
    if (auto b = b_.lock()) b->SetControlClientStatus(c, s);
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    auto b = b_.lock();
    return b && b->UpdateNetmapDelta(muts);
  }
  bool UpdatePacketFilter(controlclient::FilterRulesPtr r, controlclient::FilterMatchesPtr m) override {
    auto b = b_.lock();
    return b && b->UpdatePacketFilter(std::move(r), std::move(m));
  }
  bool UpdateUserProfiles(const controlclient::UserProfiles& ps) override {
    auto b = b_.lock();
    return b && b->UpdateUserProfiles(ps);
  }

 private:
  std::weak_ptr<localBackendImpl> b_;
};

// Lets the control client ping through the backend without keeping it alive, translating the
// backend's result into the client's own type field by field; a field added to one type must be
// copied here too. An error from Ping is returned as an error, whereas a result that carries text
// in Err is still a successful return.
class localBackendImpl::pingerAdapter final : public controlclient::Pinger {
 public:
  explicit pingerAdapter(std::weak_ptr<localBackendImpl> b) : b_(std::move(b)) {}
  Result<controlclient::PingResult> Ping(const Context& ctx, netip::Addr ip,
                                         const vellcfg::PingType& type, int size) override {
    auto b = b_.lock();
    if (!b) return Errorf("backend gone");
    auto r = b->Ping(ctx, ip, type, size);
    if (!r.ok()) return r.err();
    controlclient::PingResult out;
    out.IP = r->IP;
    out.NodeIP = r->NodeIP;
    out.NodeName = r->NodeName;
    out.Err = r->Err;
    out.LatencySeconds = r->LatencySeconds;
    out.Endpoint = r->Endpoint;
    out.PeerRelay = r->PeerRelay;
    out.DERPRegionID = r->DERPRegionID;
    out.DERPRegionCode = r->DERPRegionCode;
    out.PeerAPIPort = r->PeerAPIPort;
    out.IsLocalIP = r->IsLocalIP;
    return out;
  }

 private:
  std::weak_ptr<localBackendImpl> b_;
};

// ---- construction ----

Result<std::shared_ptr<LocalBackend>> LocalBackend::NewLocalBackend(
    Logf logf, logid::PublicID logID, std::shared_ptr<cvd::System> sys, int flags) {
  // Kept as its own statement because the call below moves sys away.
  Neighbours nb = neighboursFromSystem(*sys);
  return NewLocalBackend(std::move(logf), logID, std::move(sys), flags, std::move(nb));
}

Result<std::shared_ptr<LocalBackend>> LocalBackend::NewLocalBackend(
    Logf logf, logid::PublicID logID, std::shared_ptr<cvd::System> sys, int flags, Neighbours nb) {
  Init();
  // Construction has two phases because init hands out weak_from_this(), which is empty until
  // make_shared has finished. A failing init is unwound here, before the last reference goes.
  auto b = std::make_shared<localBackendImpl>(localBackendImpl::token{}, std::move(logf), logID, std::move(sys), flags,
                                          std::move(nb));
  if (Error err = b->init()) {
    b->unwindFailedInit();
    return err;
  }
  return b;
}

localBackendImpl::localBackendImpl(token, Logf lf, logid::PublicID logID, std::shared_ptr<cvd::System> sys,
                           int flags, Neighbours nb)
    : logf(std::move(lf)),
      sys_(std::move(sys)),
      backendLogID(logID),
      loginFlags(flags),
      nb_(std::move(nb)) {
  // Reads nb_ rather than the parameter, which has already been moved from. realClock_ is false
  // under any clock not derived from RealClock, such as a test's fake.
  clock_ = nb_.clock ? nb_.clock : &DefaultClock();
  realClock_ = dynamic_cast<RealClock*>(clock_) != nullptr;
}

localBackendImpl::~localBackendImpl() = default;

// Must cope with init having stopped at any step: a missing dialer, for example, fails before em,
// extHost_ and the first node exist, hence the check on each. Anything init sets up before a step
// that can fail needs its undoing here.
void localBackendImpl::unwindFailedInit() {
  if (eventClient) eventClient.Close();
  if (em) em->close();
  if (extHost_) extHost_->Shutdown();
  if (auto n = currentNode()) n->shutdown(Errorf("construction failed"));
}

Error localBackendImpl::init() {
  // Step 1: the engine, the store and the dialer.
  e = sys_->Engine.Get();
  store = sys_->StateStore.Get();
  auto [d, dok] = sys_->Dialer.GetOK();
  if (!dok || !d) return Errorf("dialer to NewLocalBackend must be set");
  // Checked up front because the initial network state further down dereferences NetMon() without
  // a test.
  if (d->NetMon() == nullptr) return Errorf("dialer to NewLocalBackend must have a NetMon");
  dialer_ = d;

  // Step 3: the profile manager.
  {
    auto [ht, hok] = sys_->HealthTracker.GetOK();
    if (hok && ht) health_ = *ht;
  }
  std::string pmOS;
  if ((loginFlags & LoginFlagOSNeutralProfiles) == 0) {
    pmOS = knobOSOverride();
    if (pmOS.empty()) pmOS = "linux";
  }
  // The result stays in a local until it is moved into pm under mu further down; a failure here
  // returns before the context, the metrics or the node exist.
  auto pmr = profileManager::newProfileManagerWithOS(store, logf, health_, pmOS, clock_);
  if (!pmr.ok()) return pmr.err();

  // Step 4: a store that dials.
  // (no store here takes a dialer.)
  // Step 5.
  envknob::LogCurrent(logf);
  // Step 6.
  {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    ctxCancel_ = cancel;
  }
  // Step 7: user metrics.
  auto& reg = sys_->UserMetricsRegistry();
  metrics.advertisedRoutes = reg.NewGauge(
      "corvaned_advertised_routes", "Number of advertised network routes (e.g. by a subnet router)");
  metrics.approvedRoutes = reg.NewGauge(
      "corvaned_approved_routes", "Number of approved network routes (e.g. by a subnet router)");
  metrics.serveBytesInbound = usermetric::NewMultiLabelMapWithRegistry<serviceLabel>(
      reg, "corvaned_serve_inbound_bytes_total", "counter",
      "Bytes received from peers on Serve connections for Corvane Services, labeled by Corvane "
      "Service name.");
  metrics.serveBytesOutbound = usermetric::NewMultiLabelMapWithRegistry<serviceLabel>(
      reg, "corvaned_serve_outbound_bytes_total", "counter",
      "Bytes sent to peers on Serve connections for Corvane Services, labeled by Corvane Service "
      "name.");
  // Step 8.
  keyLogf = std::make_shared<logOnChange>(logf, clock_);
  statsLogf = std::make_shared<logOnChange>(logf, clock_);
  // Step 9.
  polc = &sys_->PolicyClientOrDefault();
  em = std::make_shared<expiryManager>(logf, sys_->Bus.Get(), clock_);

  // Step 10 (the rest of the record) and the control client's views of the backend.
  {
    MutexLock l(mu);
    pm = std::move(*pmr);
    state = ipn::State::NoState;
  }
  observer_ = std::make_shared<observerAdapter>(weak_from_this());
  pinger_ = std::make_shared<pingerAdapter>(weak_from_this());

  // Step 11.
  installNoiseRoundTripper();

  // Step 12: the first node backend.
  auto nb = nodeBackend::newNodeBackend(ctx_, logf, sys_->Bus.Get());
  // The cell is shared with lookups_, so callbacks that hold the lookups read whichever node
  // record is current instead of being tied to this first node. It has to exist before the
  // callbacks below are installed, since they capture lookups_.
  currentNodeAtomic = std::make_shared<currentNodeCell>(
      std::make_shared<const currentNodeRecord>(currentNodeRecord{nb}));
  nb->ready();
  lookups_ = std::make_shared<const peerLookups>(currentNodeAtomic);

  // Step 13: the engine's callbacks, reaching the node backend only through the lookups.
  {
    auto lk = lookups_;
    e->SetPeerByIPPacketFunc([lk](netip::Addr a) { return lk->lookupPeerByIP(a); });
    // Converts the node backend's peer record to the engine's type; the preshared key is passed as
    // exactly 32 bytes. An unknown key gives an empty configuration and false.
    e->SetPeerConfigFunc([lk](const key::NodePublic& k) -> std::pair<wgcfg::PeerConfig, bool> {
      PeerConfig pc;
      if (!lk->peerConfig(k, pc)) return {{}, false};
      wgcfg::PeerConfig out;
      out.AllowedIPs = std::move(pc.AllowedIPs);
      out.PresharedKey = device::NoisePresharedKey(std::span<const uint8_t, 32>(pc.PresharedKey));
      return {std::move(out), true};
    });
    e->SetPeerForIPFunc([lk](netip::Addr a) -> std::pair<wgengine::PeerForIP, bool> {
      auto [p, ok] = lk->PeerForIP(a);
      return {wgengine::PeerForIP{p.Node, p.IsSelf, p.Route}, ok};
    });
    // Captured weakly because the engine keeps these callbacks: a strong capture would hold the
    // backend alive for as long as the engine does. A call that arrives after the backend is gone
    // does nothing or reports "not found".
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    e->SetPeerSessionStateFunc([wb](const key::NodePublic& k, wgengine::PeerWireGuardState st) {
      if (auto b = wb.lock()) b->onPeerWireGuardState(k, st);
    });
    e->SetNetLogSource(newNetLogNodeSource(weak_from_this()));
    auto ms = nb_.magicSock;
    e->SetPeerPriorityMessageOnEstablishmentFunc([ms](const key::NodePublic& k) {
      return ms ? ms->PriorityMessageForPeer(k) : std::vector<uint8_t>{};
    });
    e->SetWGPeerLookup([wb](const std::string& s) -> std::pair<std::string, bool> {
      if (auto b = wb.lock()) return b->lookupPeerWireGuardString(s);
      return {"", false};
    });
    // Step 14.
    dialer_->SetResolveQuillDNS(
        [lk](std::string_view host, std::string_view network) { return lk->resolveQuillDNS(host, network); });
    // Step 15.
    if (nb_.dnsManager) nb_.dnsManager->SetQuillDNSHosts(std::make_shared<quillDNSHosts>(lk));
  }

  // Step 16: the node configuration file.
  if (sys_->InitialConfig) {
    if (Error err = initPrefsFromConfig(*sys_->InitialConfig)) return err;
  }

  // Step 17: the extension host.
  {
    auto h = ExtensionHost::newExtensionHost(logf, this);
    if (!h.ok()) return Errorf("failed to create extension host: %w", h.err());
    extHost_ = std::move(*h);
    // Taken only after the host is built. Registering the host and sending its first notification
    // happen under one hold, so no profile change made under mu can fall between them.
    MutexLock l(mu);
    pm->SetExtensionHost(extHost_.get());
    extHost_->NotifyProfileChange(pm->CurrentProfile(), pm->CurrentPrefs(), false);
  }

  // Step 18: the policy watch; nothing after this fails.
  {
    // Placed after the other steps that can fail because unwindFailedInit does not remove this
    // watch. A new step that can fail belongs above it, or the unwinding must learn to unregister.
    auto unreg = registerSysPolicyWatch();
    if (!unreg.ok()) return unreg.err();
    unregisterSysPolicyWatch = std::move(*unreg);
  }

  // Step 19: no socket-statistics logger on this platform.

  // Step 20: allow nothing until the first map.
  {
    auto f = filter::NewAllowNone(logf, nullptr);
    setFilter(f);
    e->SetJailedFilter(f);
    setTCPPortsIntercepted({});
  }

  // Step 21.
  {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    // Installed once the profile manager, the node and the extension host are in place, since the
    // engine may report a status as soon as it has the callback.
    e->SetStatusCallback([wb](const wgengine::Status* s, const Error& err) {
      if (auto b = wb.lock()) b->setWgengineStatus(s, err);
    });
  }

  // Step 22: the initial network state.
  {
    netmon::StatePtr st = dialer_->NetMon()->InterfaceState();
    {
      MutexLock l(mu);
      interfaceState = st;
    }
    // There is no earlier state to compare with, so the old side is null. A failure is only logged
    // and construction goes on without the first linkChange, which is called outside mu here just
    // as it is from the bus handler.
    auto delta = netmon::NewChangeDelta(nullptr, st, Duration(0), false);
    if (!delta.ok()) {
      logf("[unexpected] setting initial netmon state failed: %v", delta.err());
    } else {
      linkChange(*delta);
    }
  }

  // Step 23: the TUN wrapper's peer-API port lookup.
  if (nb_.tun) {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    // Reads an atomically loaded map and does not take mu. The answer is {0, false} when the
    // backend is gone, no map has been stored or the address is not in it.
    nb_.tun->SetPeerAPIPort([wb](netip::Addr a) -> std::pair<uint16_t, bool> {
      auto b = wb.lock();
      if (!b) return {0, false};
      auto ports = b->peerAPIPorts.Load();
      if (!ports) return {0, false};
      auto it = ports->find(a);
      if (it == ports->end()) return {0, false};
      return {it->second, true};
    });
  } else {
    logf("[unexpected] failed to wire up PeerAPI port for engine %v", "wgengine.Engine");
  }

  // Step 24: component debug logging that outlived a restart.
  for (std::string_view c : {"magicsock", "sockstats", "syspolicy"}) {
    // The stored number is a Unix time in seconds at which logging ends. With 1000 stored, a clock
    // at 900 turns logging back on until 1000, while a clock at 1000 leaves it off because After
    // is strict. A missing or unreadable entry skips just that component.
    auto v = ipn::ReadStoreInt(*store, "_debug_" + std::string(c) + "_until");
    if (!v.ok()) continue;
    Time until = Time::Unix(*v, 0);
    if (until.After(clock_->Now())) (void)SetComponentDebugLogging(c, until);
  }

  // Step 25.
  subscribe();

  // Step 26.
  if (nb_.magicSock) {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    nb_.magicSock->SetNetInfoCallback([wb](const vellcfg::NetInfo& ni) {
      if (auto b = wb.lock()) b->setNetInfo(ni);
    });
  }
  // Step 27: no shared-folder file system in this program.
  return {};
}

// Handlers capture the backend weakly, so an event that arrives after it is gone is ignored. They
// can run as soon as they are subscribed, which is why init calls this only after the state they
// use has been built.
void localBackendImpl::subscribe() {
  eventClient = sys_->Bus.Get().Client("ipnlocal.LocalBackend");
  std::weak_ptr<localBackendImpl> wb = weak_from_this();
  (void)eventbus::SubscribeFunc<vellcfg::ClientVersion>(eventClient, [wb](const vellcfg::ClientVersion& v) {
    if (auto b = wb.lock()) b->onClientVersion(v);
  });
  (void)eventbus::SubscribeFunc<controlclient::AutoUpdate>(
      eventClient, [wb](const controlclient::AutoUpdate& au) {
        if (auto b = wb.lock()) b->onVellnetDefaultAutoUpdate(au.Value);
      });
  (void)eventbus::SubscribeFunc<netmon::ChangeDelta>(eventClient, [wb](const netmon::ChangeDelta& d) {
    if (auto b = wb.lock()) b->linkChange(d);
  });
  // Comes after the ChangeDelta subscription on purpose: a network change between init's first
  // snapshot and that subscription reached no handler here.
  refreshInterfaceState();
  (void)eventbus::SubscribeFunc<health::Change>(eventClient, [wb](const health::Change& c) {
    if (auto b = wb.lock()) b->onHealthChange(c);
  });
  (void)eventbus::SubscribeFunc<appctype::RouteUpdate>(
      eventClient, [wb](const appctype::RouteUpdate& ru) {
        auto b = wb.lock();
        if (!b) return;
        // Route edits are queued so that the bus handler returns at once. The task copies the
        // event, which is only a reference here, and locks the weak pointer again, because the
        // backend may be gone by the time it runs. A failed advertise is logged and does not stop
        // the unadvertise.
        b->appcTask.Add([wb, ru] {
          auto b = wb.lock();
          if (!b) return;
          if (Error err = b->AdvertiseRoute(ru.Advertise)) {
            b->logf("appc: failed to advertise routes: %v: %v", ru.Advertise, err);
          }
          if (Error err = b->UnadvertiseRoute(ru.Unadvertise)) {
            b->logf("appc: failed to unadvertise routes: %v: %v", ru.Unadvertise, err);
          }
        });
      });
  (void)eventbus::SubscribeFunc<appctype::RouteInfo>(eventClient, [wb](const appctype::RouteInfo& ri) {
    if (auto b = wb.lock()) b->onAppConnectorStoreRoutes(ri);
  });
  (void)eventbus::SubscribeFunc<magicsock::HomeDERPChanged>(
      eventClient, [wb](const magicsock::HomeDERPChanged& ev) {
        if (auto b = wb.lock()) b->onHomeDERPUpdate(ev.Old, ev.New);
      });
}

void localBackendImpl::SetVarRoot(std::string dir) {
  MutexLock l(varRootMu);
  varRoot = std::move(dir);
}

void localBackendImpl::SetTCPHandlerForIngrailFlow(IngrailFlowHandler h) {
  // Swaps in a new immutable object, so a reader that already loaded the previous handler can
  // finish using it.
  getTCPHandlerForIngrailFlow.Store(std::make_shared<const IngrailFlowHandler>(std::move(h)));
}

// Returns a strong reference, so the node outlives the call even if the record is replaced
// meanwhile. It is null before init creates the cell, and unwindFailedInit relies on that.
std::shared_ptr<nodeBackend> localBackendImpl::currentNode() const {
  if (!currentNodeAtomic) return nullptr;
  auto rec = currentNodeAtomic->Load();
  return rec ? rec->node : nullptr;
}

// Requires a current node. The returned reference does not own it, so it must not be kept across a
// change of node.
ipnext::NodeBackend& localBackendImpl::NodeBackendOf() { return *currentNode(); }

void localBackendImpl::SetControlClientGetterForTesting(ControlClientFactory f) {
  MutexLock l(mu);
  ccGen = std::move(f);
}

// ---- bus handlers of construction ----

void localBackendImpl::onHomeDERPUpdate(int64_t oldRegion, int64_t newRegion) {
  // Declared before the lock and so destroyed after it, which makes the check span both the wait
  // for mu and the time it is held.
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  onHomeDERPUpdateLocked(oldRegion, newRegion);
}

void localBackendImpl::onHomeDERPUpdateLocked(int64_t oldRegion, int64_t newRegion) {
  auto nb = currentNode();
  auto dm = nb->DERPMap();
  if (!dm || !dm->Regions || dm->Regions->empty()) return;
  // A region that the current map does not list is ignored, as is any event that arrives before
  // there is a map with regions.
  if (dm->Regions->find(vellcfg::DERPRegionID(newRegion)) == dm->Regions->end()) return;
  int64_t expected = oldRegion;
  // Applies the event only if the home region is still the one it started from. With home 1, an
  // event 1 to 2 stores 2 and writes the cache; a late event 1 to 3 then finds 2 and is dropped
  // without a write.
  if (!nb->homeDERP().compare_exchange_strong(expected, newRegion)) return;
  auto nm = nb->NetMap();
  if (Error err = writeNetmapToDiskLockedWithoutPeers(nm.get())) {
    logf("update netmap cache: %v", err);
  }
}

void localBackendImpl::onAppConnectorStoreRoutes(const appctype::RouteInfo& ri) {
  auto knobs = sys_->ControlKnobs();
  // Routes are stored only while the control knob is on; having no knobs counts as off.
  if (!knobs || !knobs->AppCStoreRoutes.load()) return;
  if (Error err = storeRouteInfo(ri)) logf("appc: failed to store route info: %v", err);
}

// ---- the configuration file ----

Error localBackendImpl::initPrefsFromConfig(const conffile::Config& conf) {
  MutexLock l(mu);
  ipn::Prefs p = (*pm->CurrentPrefs().AsStruct());
  auto mp = conf.Parsed.ToPrefs();
  if (!mp.ok()) return Errorf("error parsing config to prefs: %w", mp.err());
  // Overlays the file's edits on a copy of the current preferences, so nothing changes if the file
  // cannot be converted.
  ipn::ApplyEdits(p, *mp);
  ipn::PrefsView pv = ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
  if (Error err = pm->SetPrefs(pv, ipn::NetworkProfile{})) return err;
  updateWarnSync(pv);
  // Must run before conf is replaced, because it decides whether to push by comparing with the old
  // value. Here conf is still null, so only a non-empty list is pushed.
  setStaticEndpointsFromConfigLocked(conf);
  this->conf = std::make_shared<const conffile::Config>(conf);
  return {};
}

Error localBackendImpl::setConfigLocked(std::shared_ptr<const conffile::Config> c) {
  ipn::Prefs p = (*pm->CurrentPrefs().AsStruct());
  auto mp = c->Parsed.ToPrefs();
  // Returns before anything is touched, so a configuration that cannot be converted leaves the
  // endpoints, the preferences and conf as they were.
  if (!mp.ok()) return Errorf("error parsing config to prefs: %w", mp.err());
  setStaticEndpointsFromConfigLocked(*c);
  ipn::ApplyEdits(p, *mp);
  (void)setPrefsLocked(std::move(p));
  // Replaced last, since the endpoint comparison above needs the previous configuration.
  conf = std::move(c);
  return {};
}

Result<bool> localBackendImpl::ReloadConfig() {
  MutexLock l(mu);
  // False without an error means the backend runs without a configuration file, so there is
  // nothing to reload; true means the file was read again and handed on. If loading fails, the old
  // configuration stays in force.
  if (!conf) return false;
  auto c = conffile::Load(conf->Path);
  if (!c.ok()) return c.err();
  if (Error err = setConfigLocked(std::make_shared<const conffile::Config>(std::move(*c)))) {
    return Errorf("error setting config: %w", err);
  }
  return true;
}

void localBackendImpl::setStaticEndpointsFromConfigLocked(const conffile::Config& c) {
  const auto& eps = c.Parsed.StaticEndpoints;
  bool push;
  // The first configuration pushes only a non-empty list; later ones push on any difference,
  // including a change to empty, which is how old endpoints get cleared. Going from {A} to {}
  // pushes the empty list, {A} to {A} pushes nothing, and {A, B} to {B, A} counts as a change
  // because order is compared.
  if (!conf) {
    push = !eps.empty();
  } else {
    push = eps != conf->Parsed.StaticEndpoints;
  }
  if (!push) return;
  if (!nb_.magicSock) {
    logf("[unexpected] ReloadConfig: MagicSock not set");
    return;
  }
  nb_.magicSock->SetStaticEndpoints(eps);
}

}  // namespace hollin::ipnlocal
