// Fakes of the backend's neighbours, shared by every backend test: an engine, a control client
// and its factory, a magic socket, a DNS manager, a TUN wrapper, stack glue, a state store with
// write counts and injected failures, a policy client with a settable map, and newTestBackend,
// which fills a registry with them. Later tests extend these rather than copy them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "cvd/cvd.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store/mem/mem.h"
#include "net/netmon/netmontest/netmontest.h"
#include "util/execqueue/execqueue.h"
#include "wgengine/wgenginetest/wgenginetest.h"

namespace hollin::ipnlocaltest {

using wgenginetest::Recorder;

// Records every call in order ("engine.Reconfig", ...). Reconfig answers reconfigErr.
class FakeEngine final : public wgengine::Engine {
 public:
  explicit FakeEngine(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}

  void Close() override;
  Signal Done() override { return done_; }
  std::shared_ptr<const filter::Filter> GetFilter() override;
  std::shared_ptr<const filter::Filter> GetJailedFilter() override;
  void InstallCaptureHook(cvtun::CaptureCallback) override { rec_->Add("engine.InstallCaptureHook"); }
  void MarkDevicePeerForHandshake(const key::NodePublic&) override {
    rec_->Add("engine.MarkDevicePeerForHandshake");
  }
  std::pair<std::shared_ptr<device::Peer>, bool> PeerByKey(const key::NodePublic&) override {
    return {nullptr, false};
  }
  void Ping(netip::Addr ip, std::string_view type, int size, wgengine::PingCallback cb) override;
  void ProbeLocks() override;
  Error Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                 std::shared_ptr<const dns::Config> dnsCfg) override;
  void RequestStatus() override;
  Result<wgengine::Status> ResetAndStop() override;
  void SetFilter(std::shared_ptr<const filter::Filter> f) override;
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) override;
  void SetNetLogSource(std::shared_ptr<wgengine::NetLogSource>) override {
    rec_->Add("engine.SetNetLogSource");
  }
  void SetPeerByIPPacketFunc(std::function<std::pair<key::NodePublic, bool>(netip::Addr)>) override {
    rec_->Add("engine.SetPeerByIPPacketFunc");
  }
  void SetPeerConfigFunc(wgcfg::PeerConfigFunc) override { rec_->Add("engine.SetPeerConfigFunc"); }
  void SetPeerForIPFunc(std::function<std::pair<wgengine::PeerForIP, bool>(netip::Addr)>) override {
    rec_->Add("engine.SetPeerForIPFunc");
  }
  void SetPeerPriorityMessageOnEstablishmentFunc(
      std::function<std::vector<uint8_t>(const key::NodePublic&)>) override {
    rec_->Add("engine.SetPeerPriorityMessageOnEstablishmentFunc");
  }
  void SetPeerRoutes(netip::Addr, netip::Addr,
                     std::shared_ptr<const routemanager::PeerRouteTable>) override {
    rec_->Add("engine.SetPeerRoutes");
  }
  void SetPeerSessionStateFunc(
      std::function<void(const key::NodePublic&, wgengine::PeerWireGuardState)>) override {
    rec_->Add("engine.SetPeerSessionStateFunc");
  }
  void SetSelfNode(vellcfg::NodeView) override { rec_->Add("engine.SetSelfNode"); }
  void SetStatusCallback(wgengine::StatusCallback cb) override;
  void SetWGPeerLookup(std::function<std::pair<std::string, bool>(const std::string&)>) override {
    rec_->Add("engine.SetWGPeerLookup");
  }
  void SyncDevicePeer(const key::NodePublic&) override { rec_->Add("engine.SyncDevicePeer"); }
  void UpdateStatus(ipnstate::StatusBuilder&) override { rec_->Add("engine.UpdateStatus"); }

  // Hands s to the backend's status callback, as the engine's status task does.
  void EmitStatus(const wgengine::Status& s);
  // Reconfig's answer from now on (wgengine::ErrNoChanges() too).
  void SetReconfigErr(Error err);
  // The configurations of every Reconfig, in order.
  struct ReconfigCall {
    wgcfg::Config wg;
    router::Config router;
    std::shared_ptr<const dns::Config> dns;
  };
  std::vector<ReconfigCall> Reconfigs();
  // The status RequestStatus and ResetAndStop hand out.
  void SetStatus(wgengine::Status s);
  // ProbeLocks takes this lock; a test holds it to stall a probe.
  Mutex probeMu;
  std::atomic<int> probes{0};

 private:
  std::shared_ptr<Recorder> rec_;
  Signal done_;
  Mutex mu_;
  Error reconfigErr_ HOLLIN_GUARDED_BY(mu_);
  std::vector<ReconfigCall> reconfigs_ HOLLIN_GUARDED_BY(mu_);
  wgengine::StatusCallback statusCb_ HOLLIN_GUARDED_BY(mu_);
  wgengine::Status status_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> filter_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> jailed_ HOLLIN_GUARDED_BY(mu_);
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
};

// A control client that records what the backend asks of it and pushes statuses to its observer
// through its own queue, one at a time, as the real client does.
class FakeControlClient final : public controlclient::Client {
 public:
  FakeControlClient(controlclient::Options opts, std::shared_ptr<Recorder> rec)
      : opts(std::move(opts)), rec_(std::move(rec)) {}
  ~FakeControlClient() override;

  bool AuthCantContinue() override { return authCantContinue.load(); }
  int64_t ClientID() override { return 1; }
  void Login(controlclient::LoginFlags flags) override;
  Error Logout(const Context&) override;
  void SetDiscoPublicKey(const key::DiscoPublic&) override { rec_->Add("cc.SetDiscoPublicKey"); }
  void SetHostinfo(const vellcfg::Hostinfo* hi) override;
  void SetIPForwardingBroken(bool) override { rec_->Add("cc.SetIPForwardingBroken"); }
  void SetNetInfo(const vellcfg::NetInfo*) override { rec_->Add("cc.SetNetInfo"); }
  void SetPaused(bool paused) override;
  void SetVKAHead(std::string head) override { rec_->Add("cc.SetVKAHead(" + head + ")"); }
  void Shutdown() override;
  void UpdateEndpoints(const std::vector<vellcfg::Endpoint>& eps) override;

  // Queues s for the observer; Flush waits until the queue is idle.
  void PushStatus(controlclient::Status s);
  void Flush();
  // Drops what is queued and waits (at most 10 s) for a delivery already under way: one that
  // began before Shutdown still reaches the observer after it.
  void WaitDeliveryUnderWay();

  const controlclient::Options opts;
  std::atomic<bool> authCantContinue{false};
  std::atomic<bool> shutdownCalled{false};
  // Whether Shutdown ran while the backend's lock was held (it must not be).
  std::atomic<bool> shutdownUnderLock{false};
  Mutex* backendMu = nullptr;
  std::vector<controlclient::LoginFlags> Logins();
  std::optional<bool> LastPaused();

 private:
  std::shared_ptr<Recorder> rec_;
  execqueue::ExecQueue observerQueue_;
  Mutex mu_;
  std::vector<controlclient::LoginFlags> logins_ HOLLIN_GUARDED_BY(mu_);
  std::optional<bool> paused_ HOLLIN_GUARDED_BY(mu_);
};

// Makes FakeControlClients; keeps every one it made. failWith: the factory's answer instead.
class FakeControlClientFactory {
 public:
  explicit FakeControlClientFactory(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  ipnlocal::ControlClientFactory Factory();
  std::vector<std::shared_ptr<FakeControlClient>> Clients();
  std::shared_ptr<FakeControlClient> Last();
  void FailWith(Error err);
  Mutex* backendMu = nullptr;

 private:
  std::shared_ptr<Recorder> rec_;
  Mutex mu_;
  std::vector<std::shared_ptr<FakeControlClient>> clients_ HOLLIN_GUARDED_BY(mu_);
  Error fail_ HOLLIN_GUARDED_BY(mu_);
};

class FakeMagicSock final : public ipnlocal::MagicSock {
 public:
  explicit FakeMagicSock(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  void SetNetworkMap(const vellcfg::NodeView& self, std::span<const vellcfg::NodeView> peers,
                     bool cached) override;
  void UpsertPeer(const vellcfg::NodeView&) override { rec_->Add("magic.UpsertPeer"); }
  void RemovePeer(vellcfg::NodeID) override { rec_->Add("magic.RemovePeer"); }
  void UpdateNetmapDelta(const std::vector<netmap::NodeMutation>&) override {
    rec_->Add("magic.UpdateNetmapDelta");
  }
  void SetDERPMap(std::shared_ptr<const vellcfg::DERPMap>, bool) override { rec_->Add("magic.SetDERPMap"); }
  void SetFilter(std::shared_ptr<const filter::Filter>) override { rec_->Add("magic.SetFilter"); }
  void SetSilentDisco(bool v) override {
    rec_->Add("magic.SetSilentDisco");
    silentDisco = v;
  }
  void SetProbeUDPLifetime(bool v) override {
    rec_->Add("magic.SetProbeUDPLifetime");
    probeUDPLifetime = v;
  }
  void SetOnlyTCP443(bool) override { rec_->Add("magic.SetOnlyTCP443"); }
  void SetStaticEndpoints(const std::vector<netip::AddrPort>& eps) override;
  void SetNetInfoCallback(std::function<void(const vellcfg::NetInfo&)>) override {
    rec_->Add("magic.SetNetInfoCallback");
  }
  void ResetNetInfoLast() override { rec_->Add("magic.ResetNetInfoLast"); }
  void MaybeSetNearestDERP(std::shared_ptr<const netcheck::Report>, bool) override {
    rec_->Add("magic.MaybeSetNearestDERP");
  }
  std::shared_ptr<const netcheck::Report> GetLastNetcheckReport() override { return report; }
  std::optional<std::map<int, Duration>> GetDERPRegionLatency() override { return latencies; }
  int DERPs() override { return derps.load(); }
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic&) override { return {}; }
  key::DiscoPublic DiscoPublicKey() override;
  void RotateDiscoKey() override;
  void Rebind() override { rec_->Add("magic.Rebind"); }
  void ReSTUN(std::string_view why) override { rec_->Add("magic.ReSTUN(" + std::string(why) + ")"); }
  void DebugBreakDERPConns() override { rec_->Add("magic.DebugBreakDERPConns"); }
  Error DebugPickNewDERP() override { return Errorf("no derpmap"); }
  void DebugForcePreferDERP(int) override { rec_->Add("magic.DebugForcePreferDERP"); }
  // A key not in SetEndpointChanges: "unknown peer", as the socket answers for a non-peer.
  Result<std::vector<ipnlocal::EndpointChange>> GetEndpointChanges(const vellcfg::NodeView& peer) override;
  std::vector<netip::Addr> PeerRelays() override { return {}; }
  void SetDebugLoggingEnabled(bool v) override;
  void ProbeLocks() override;
  void SetEndpointChanges(const key::NodePublic& k, Result<std::vector<ipnlocal::EndpointChange>> r);

  std::atomic<int> derps{0};
  std::shared_ptr<const netcheck::Report> report;
  std::optional<std::map<int, Duration>> latencies;
  std::atomic<int> debugLogging{-1};  // -1: never set
  std::atomic<int> silentDisco{-1};
  std::atomic<int> probeUDPLifetime{-1};
  Mutex probeMu;
  std::vector<std::vector<netip::AddrPort>> StaticEndpoints();

 private:
  std::shared_ptr<Recorder> rec_;
  Mutex mu_;
  key::DiscoPublic disco_ HOLLIN_GUARDED_BY(mu_);
  bool discoSet_ HOLLIN_GUARDED_BY(mu_) = false;
  std::vector<std::vector<netip::AddrPort>> static_ HOLLIN_GUARDED_BY(mu_);
  std::map<key::NodePublic, Result<std::vector<ipnlocal::EndpointChange>>> changes_ HOLLIN_GUARDED_BY(mu_);
};

class FakeDNSManager final : public ipnlocal::DNSManager {
 public:
  explicit FakeDNSManager(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Result<std::vector<uint8_t>> Query(const Context& ctx, std::span<const uint8_t> msg,
                                     std::string_view network, netip::AddrPort from) override;
  void ProbeLocks() override { rec_->Add("dns.ProbeLocks"); }
  Result<dns::OSConfig> GetBaseConfig() override { return Errorf("getting OS base config is not supported"); }
  std::vector<dnstype::Resolver> GetUpstreamResolvers(std::string_view) override { return upstreams; }
  void SetQuillDNSHosts(std::shared_ptr<resolver::QuillDNSHosts>) override {
    rec_->Add("dns.SetQuillDNSHosts");
  }
  void SetDebugLoggingEnabled(bool) override { rec_->Add("dns.SetDebugLoggingEnabled"); }

  std::vector<dnstype::Resolver> upstreams;
  // The last query's bytes and network.
  std::vector<uint8_t> lastQuery;
  std::string lastNetwork;

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeTun final : public ipnlocal::TunWrapper {
 public:
  explicit FakeTun(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  void SetPeerAPIPort(std::function<std::pair<uint16_t, bool>(netip::Addr)> fn) override;
  void SetDiscoKey(const key::DiscoPublic&) override { rec_->Add("tun.SetDiscoKey"); }
  Result<std::string> Name() override { return std::string("fake-tun"); }
  void ProbeLocks() override { rec_->Add("tun.ProbeLocks"); }
  std::function<std::pair<uint16_t, bool>(netip::Addr)> peerAPIPort;

 private:
  std::shared_ptr<Recorder> rec_;
};

class FakeNetstack final : public cvd::NetstackImpl {
 public:
  explicit FakeNetstack(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Error Start(std::shared_ptr<void>) override {
    rec_->Add("netstack.Start");
    return {};
  }
  void UpdateActiveVIPServices(const std::vector<std::string>& names) override;
  void UpdateIPServiceMappings(const netmap::NetworkMap& nm) override;
  // Runs onUpdateNetstackIPs (when set) with the map before recording the call.
  void UpdateNetstackIPs(const netmap::NetworkMap& nm) override;

  // Called inside UpdateNetstackIPs; set it before the backend runs or under its lock.
  std::function<void(const netmap::NetworkMap&)> onUpdateNetstackIPs;
  // The last arguments: the self addresses handed over, the service mappings, the active services.
  std::vector<netip::Prefix> SelfAddrs();
  netmap::IPServiceMappings ServiceMappings();
  std::vector<std::string> ActiveServices();

 private:
  std::shared_ptr<Recorder> rec_;
  Mutex mu_;
  std::vector<netip::Prefix> selfAddrs_ HOLLIN_GUARDED_BY(mu_);
  netmap::IPServiceMappings mappings_ HOLLIN_GUARDED_BY(mu_);
  std::vector<std::string> services_ HOLLIN_GUARDED_BY(mu_);
};

// An in-memory store (or any store) that counts writes and fails on demand.
class CountingStore final : public ipn::StateStore {
 public:
  explicit CountingStore(std::shared_ptr<ipn::StateStore> inner = nullptr);
  Result<Bytes> ReadState(std::string_view key) override;
  Error WriteState(std::string_view key, ipn::StateValue value) override;
  std::string String() const override { return inner_->String(); }

  // Writes that reached the inner store, per key.
  int Writes(std::string_view key);
  int TotalWrites();
  // The next reads or writes of key fail with err (empty key: every key).
  void FailReads(std::string key, Error err);
  void FailWrites(std::string key, Error err);
  ipn::StateStore& inner() { return *inner_; }

 private:
  std::shared_ptr<ipn::StateStore> inner_;
  Mutex mu_;
  std::map<std::string, int, std::less<>> writes_ HOLLIN_GUARDED_BY(mu_);
  std::map<std::string, Error, std::less<>> failReads_ HOLLIN_GUARDED_BY(mu_);
  std::map<std::string, Error, std::less<>> failWrites_ HOLLIN_GUARDED_BY(mu_);
};

// Answers lookups from a settable map of key to text; the default otherwise.
class FakePolicyClient final : public policyclient::Client {
 public:
  void Set(std::string key, std::string value);
  Result<bool> GetBoolean(const pkey::Key& key, bool def) const override;
  // A set value is read as a duration text ("5m").
  Result<Duration> GetDuration(const pkey::Key& key, Duration def) const override;
  Result<std::shared_ptr<const setting::Snapshot>> GetPolicySnapshot(std::string_view) const override {
    return std::shared_ptr<const setting::Snapshot>();
  }
  // A set value is read as "never", "always" or anything else (the user decides).
  Result<ptype::PreferenceOption> GetPreferenceOption(const pkey::Key& key,
                                                      ptype::PreferenceOption def) const override;
  Result<std::string> GetString(const pkey::Key& key, std::string def) const override;
  // A set value is read as a list split at ","; the empty text is the empty list.
  Result<std::vector<std::string>> GetStringArray(const pkey::Key& key,
                                                  std::vector<std::string> def) const override;
  Result<uint64_t> GetUint64(const pkey::Key&, uint64_t def) const override { return def; }
  Result<ptype::Visibility> GetVisibility(const pkey::Key&) const override {
    return ptype::VisibleByPolicy;
  }
  Result<bool> HasAnyOf(std::initializer_list<pkey::Key> keys) const override;
  Result<std::function<void()>> RegisterChangeCallback(
      std::string_view, std::function<void(const policyclient::PolicyChange&)> cb) override;
  void SetDebugLoggingEnabled(bool v) override { debugLogging = v; }
  std::atomic<bool> debugLogging{false};
  void Delete(std::string_view key);
  // Tells every registered callback that keys changed (on the caller's task).
  void Changed(std::vector<std::string> keys);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string, std::less<>> values_ HOLLIN_GUARDED_BY(mu_);
  std::map<int, std::function<void(const policyclient::PolicyChange&)>> callbacks_
      HOLLIN_GUARDED_BY(mu_);
  int nextCallback_ HOLLIN_GUARDED_BY(mu_) = 0;
};

// Collects log lines.
class LogSink {
 public:
  Logf logf();
  std::vector<std::string> Lines();
  bool Has(std::string_view substr);
  int Count(std::string_view substr);

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HOLLIN_GUARDED_BY(mu_);
};

struct TestBackendOptions {
  std::shared_ptr<ipn::StateStore> store;  // null: a new CountingStore over a memory store
  int loginFlags = ipnlocal::LoginFlagOSNeutralProfiles;
  bool withTun = true;
  bool withDNS = true;
  bool withHealth = true;
  bool realClock = false;  // else a FakeClock
  std::shared_ptr<const conffile::Config> initialConfig;
};

// A registry filled with fakes, and (unless construction failed) the backend built on it.
struct TestBackend {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<FakeClock> fakeClock;
  eventbus::Bus bus;
  std::shared_ptr<cvd::System> sys;
  std::unique_ptr<netmontest::Monitor> netmon;
  std::shared_ptr<cvdial::Dialer> dialer;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<CountingStore> store;  // when the options gave none
  std::shared_ptr<FakeMagicSock> magic;
  std::shared_ptr<FakeDNSManager> dnsMgr;
  std::shared_ptr<FakeTun> tun;
  std::shared_ptr<FakeNetstack> netstack;
  std::shared_ptr<FakePolicyClient> policy;
  std::shared_ptr<FakeControlClientFactory> ccFactory;
  LogSink logs;
  std::shared_ptr<ipnlocal::localBackendImpl> b;
  Error err;  // the constructor's error

  ~TestBackend();
  ipnlocal::Neighbours neighbours();
  Clock* clock() { return fakeClock ? static_cast<Clock*>(fakeClock.get()) : &DefaultClock(); }
};

// The registry and the fakes; construction left to the caller (Build).
std::unique_ptr<TestBackend> newTestRegistry(const TestBackendOptions& o = {});
// Builds the backend over t's registry; the factory is installed when construction succeeds.
void Build(TestBackend& t, const TestBackendOptions& o = {});
// Both.
std::unique_ptr<TestBackend> newTestBackend(const TestBackendOptions& o = {});

}  // namespace hollin::ipnlocaltest

namespace hollin::ipnlocal {

// Test-only reach into the backend's private parts.
struct LocalBackendTestAccess {
  static void initPeerAPIListener(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.initPeerAPIListenerLocked();
  }
  static void closePeerAPIListeners(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.closePeerAPIListenersLocked();
  }
  static std::vector<std::shared_ptr<peerAPIListener>> peerAPIListeners(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.peerAPIListeners;
  }
  static void setWebClientFlags(LocalBackend& base, bool permitted, bool exposed) {
    localBackendImpl& b = implOf(base);
    b.webClientAtomicBool.store(permitted);
    b.exposeRemoteWebClientAtomicBool.store(exposed);
  }
  static Result<vellcfg::WebClientAuthResponse> webClientNoiseRequest(LocalBackend& base, const Context& ctx,
                                                                      std::string_view id,
                                                                      vellcfg::NodeID src) {
    localBackendImpl& b = implOf(base);
    return b.doWebClientNoiseRequest(ctx, id, src);
  }
  static void setWebClientNoise(LocalBackend& base,
                                std::function<Result<http::ResponsePtr>(http::RequestPtr)> f) {
    localBackendImpl& b = implOf(base);
    b.webClientNoiseForTest = std::move(f);
  }
  static void webClientShutdown(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    b.webClientShutdown();
  }
  static void reloadServeConfig(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.reloadServeConfigLocked(b.pm->CurrentPrefs());
  }
  static std::vector<vellcfg::Service> peerAPIServices(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.peerAPIServicesLocked();
  }
  static Mutex& mu(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.mu;
  }
  static void setNetMap(LocalBackend& base, std::shared_ptr<const netmap::NetworkMap> nm) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.setNetMapLocked(std::move(nm));
  }
  static ipn::State nextState(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.nextStateLocked();
  }
  static void enterState(LocalBackend& base, ipn::State s) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.enterStateLocked(s);
  }
  static void setState(LocalBackend& base, ipn::State s) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.state = s;
  }
  static void setBlocked(LocalBackend& base, bool v) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.blocked = v;
  }
  static void setKeyExpired(LocalBackend& base, bool v) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.keyExpired = v;
  }
  static void setEngineStatus(LocalBackend& base, ipn::EngineStatus es) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.engineStatus = std::move(es);
  }
  static ipn::EngineStatus engineStatus(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.engineStatus;
  }
  static profileManager& pm(LocalBackend& base) HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
    localBackendImpl& b = implOf(base);
    return *b.pm;
  }
  static std::shared_ptr<const vellcfg::Hostinfo> hostinfo(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.hostinfo;
  }
  static void setWgengineStatus(LocalBackend& base, const wgengine::Status& s) {
    localBackendImpl& b = implOf(base);
    b.setWgengineStatus(&s, Error());
  }
  static Error setConfig(LocalBackend& base, std::shared_ptr<const conffile::Config> c) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.setConfigLocked(std::move(c));
  }
  static void homeDERPUpdate(LocalBackend& base, int64_t o, int64_t n) {
    localBackendImpl& b = implOf(base);
    b.onHomeDERPUpdate(o, n);
  }
  static Result<std::string> profileDataPath(LocalBackend& base, const std::string& id) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.profileDataPathLocked(id);
  }
  static Result<std::string> profileMkdirAll(LocalBackend& base, const std::string& id) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.profileMkdirAllLocked(id);
  }
  static void doneDeadlockCheck(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    b.doneDeadlockCheck();
  }
  static int64_t checksInFlight(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return b.deadlockChecksInFlight.load();
  }
  // Returns once no lock probe is running (a probe holds the timer lock for its whole run).
  static void waitProbeIdle(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.deadlockTimerMu);
  }
  static Logf keyLogf(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    return logOnChange::AsLogf(b.keyLogf);
  }
  // Reports a peer's session state as the engine does and waits until it was handled.
  static void peerState(LocalBackend& base, const key::NodePublic& k, wgengine::PeerWireGuardState st) {
    localBackendImpl& b = implOf(base);
    b.onPeerWireGuardState(k, st);
    (void)b.peerWGStateQueue.Wait(Background());
  }
  static std::map<vellcfg::StableNodeID, ipn::PeerState> peerStates(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.peerWGState;
  }
  static bool interceptsTCPPort(LocalBackend& base, uint16_t port) {
    localBackendImpl& b = implOf(base);
    auto f = b.shouldInterceptTCPPortAtomic.Load();
    return f && (*f)(port);
  }
  static void setAuthURL(LocalBackend& base, std::string url, Time at) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.authURL = std::move(url);
    b.authURLTime = at;
  }
  static bool reconnectArmed(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return bool(b.reconnectTimer);
  }
};

}  // namespace hollin::ipnlocal
