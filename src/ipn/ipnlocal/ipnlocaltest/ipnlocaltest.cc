/*
 * Builds a local backend on top of fakes for the engine, control client, magic socket, netstack,
 * store and policy, so that a test can steer them and see what the backend did. newTestRegistry
 * creates the fakes and registers them in a system object, Build makes the backend from that, and
 * newTestBackend does both; using the two halves separately leaves room to adjust a fake in
 * between. Many fake methods write to one recorder shared across the fakes, which gives a single
 * order of events, and keep their arguments behind a mutex for later inspection. TestBackend's
 * destructor shuts the backend down and waits for it before the fakes go.
 */
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "net/cvdial/cvdial.h"

namespace hollin::ipnlocaltest {

// ---- engine ----

void FakeEngine::Close() {
  // Recorded on every call, so repeated closes are visible, while done_ is closed only the first
  // time. That happens outside mu_, so whoever it wakes can call the engine at once.
  rec_->Add("engine.Close");
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  done_.Close();
}

std::shared_ptr<const filter::Filter> FakeEngine::GetFilter() {
  MutexLock l(mu_);
  return filter_;
}

std::shared_ptr<const filter::Filter> FakeEngine::GetJailedFilter() {
  MutexLock l(mu_);
  return jailed_;
}

// Answers at once on the caller's thread with a fixed latency of 1 ms. The caller must therefore
// not hold a lock that the callback takes.
void FakeEngine::Ping(netip::Addr ip, std::string_view type, int, wgengine::PingCallback cb) {
  rec_->Add("engine.Ping(" + std::string(type) + ")");
  ipnstate::PingResult r;
  r.IP = ip.String();
  r.NodeIP = ip.String();
  r.LatencySeconds = 0.001;
  cb(r);
}

void FakeEngine::ProbeLocks() {
  // Counted before the lock, so a test that holds probeMu can tell that a caller has arrived and
  // is blocked here.
  probes.fetch_add(1);
  MutexLock l(probeMu);
}

// The call is kept even when an error is set to be returned, and a null router config is stored as
// an empty one. The error applies to every call until SetReconfigErr replaces it.
Error FakeEngine::Reconfig(const wgcfg::Config& cfg, const router::Config* routerCfg,
                           std::shared_ptr<const dns::Config> dnsCfg) {
  rec_->Add("engine.Reconfig");
  MutexLock l(mu_);
  reconfigs_.push_back({cfg, routerCfg ? *routerCfg : router::Config{}, std::move(dnsCfg)});
  return reconfigErr_;
}

// Only records the request; a status reaches the backend when the test calls EmitStatus.
void FakeEngine::RequestStatus() {
  rec_->Add("engine.RequestStatus");
}

Result<wgengine::Status> FakeEngine::ResetAndStop() {
  rec_->Add("engine.ResetAndStop");
  MutexLock l(mu_);
  return status_;
}

void FakeEngine::SetFilter(std::shared_ptr<const filter::Filter> f) {
  rec_->Add("engine.SetFilter");
  MutexLock l(mu_);
  filter_ = std::move(f);
}

void FakeEngine::SetJailedFilter(std::shared_ptr<const filter::Filter> f) {
  rec_->Add("engine.SetJailedFilter");
  MutexLock l(mu_);
  jailed_ = std::move(f);
}

void FakeEngine::SetStatusCallback(wgengine::StatusCallback cb) {
  rec_->Add("engine.SetStatusCallback");
  MutexLock l(mu_);
  statusCb_ = std::move(cb);
}

// Runs the callback on the test's thread after releasing mu_, because the backend may answer by
// calling engine methods that lock it.
void FakeEngine::EmitStatus(const wgengine::Status& s) {
  wgengine::StatusCallback cb;
  {
    MutexLock l(mu_);
    cb = statusCb_;
  }
  if (cb) cb(&s, Error());
}

void FakeEngine::SetReconfigErr(Error err) {
  MutexLock l(mu_);
  reconfigErr_ = std::move(err);
}

std::vector<FakeEngine::ReconfigCall> FakeEngine::Reconfigs() {
  MutexLock l(mu_);
  return reconfigs_;
}

void FakeEngine::SetStatus(wgengine::Status s) {
  MutexLock l(mu_);
  status_ = std::move(s);
}

// ---- control client ----

FakeControlClient::~FakeControlClient() { observerQueue_.Shutdown(); }

// Nothing is logged in here: the flags are kept in call order, and the test reports the outcome
// itself through PushStatus.
void FakeControlClient::Login(controlclient::LoginFlags flags) {
  rec_->Add("cc.Login(" + std::to_string(flags) + ")");
  MutexLock l(mu_);
  logins_.push_back(flags);
}

Error FakeControlClient::Logout(const Context&) {
  rec_->Add("cc.Logout");
  return {};
}

void FakeControlClient::SetHostinfo(const vellcfg::Hostinfo*) { rec_->Add("cc.SetHostinfo"); }

void FakeControlClient::SetPaused(bool paused) {
  rec_->Add(paused ? "cc.SetPaused(true)" : "cc.SetPaused(false)");
  MutexLock l(mu_);
  paused_ = paused;
}

void FakeControlClient::Shutdown() {
  rec_->Add("cc.Shutdown");
  // Checked on every call, ahead of the part that runs once. The flag is never cleared here, so a
  // single shutdown made while the thread held the backend's mutex remains visible.
  if (backendMu != nullptr && backendMu->HeldByCurrentThread()) shutdownUnderLock.store(true);
  // The exchange lets only the first caller through, so opts.Shutdown runs at most once.
  if (!shutdownCalled.exchange(true)) {
    observerQueue_.Shutdown();
    if (opts.Shutdown) opts.Shutdown();
  }
}

// Endpoints appear as address/type, parted by spaces and in the order given, so a change of order
// changes the recorded text. An empty list is recorded as "cc.UpdateEndpoints()".
void FakeControlClient::UpdateEndpoints(const std::vector<vellcfg::Endpoint>& eps) {
  std::string text;
  for (const auto& ep : eps) {
    if (!text.empty()) text += " ";
    text += ep.Addr.String() + "/" + vellcfg::String(ep.Type);
  }
  rec_->Add("cc.UpdateEndpoints(" + text + ")");
}

// Delivers from the observer queue instead of the caller's thread, so locks the test holds are not
// held by the delivering thread. The observer is captured by value; call Flush to wait for what
// has been queued.
void FakeControlClient::PushStatus(controlclient::Status s) {
  auto obs = opts.Observer;
  observerQueue_.Add([this, obs, s = std::move(s)] {
    if (obs) obs->SetControlClientStatus(this, s);
  });
}

void FakeControlClient::Flush() { (void)observerQueue_.Wait(Background()); }

// Waits up to ten seconds for a delivery in progress, and shuts the queue down to do so. Use it as
// a last step, not between pushes.
void FakeControlClient::WaitDeliveryUnderWay() {
  CancelContext cc = WithTimeout(Background(), std::chrono::seconds(10), &RealClock::Get());
  (void)observerQueue_.ShutdownAndWait(cc.ctx);
  cc.cancel();
}

std::vector<controlclient::LoginFlags> FakeControlClient::Logins() {
  MutexLock l(mu_);
  return logins_;
}

std::optional<bool> FakeControlClient::LastPaused() {
  MutexLock l(mu_);
  return paused_;
}

ipnlocal::ControlClientFactory FakeControlClientFactory::Factory() {
  // The function holds a bare pointer to this factory, which must outlive the backend that uses
  // it.
  return [this](controlclient::Options o) -> Result<std::shared_ptr<controlclient::Client>> {
    MutexLock l(mu_);
    // While FailWith's error is set, no client is made and no "ccgen" is recorded.
    if (fail_) return fail_;
    auto c = std::make_shared<FakeControlClient>(std::move(o), rec_);
    // Copied into each client as it is created, so the factory's pointer has to be set before the
    // backend asks for its first client.
    c->backendMu = backendMu;
    // The extra reference keeps a client open to inspection after the backend has dropped it.
    clients_.push_back(c);
    rec_->Add("ccgen");
    return std::shared_ptr<controlclient::Client>(c);
  };
}

std::vector<std::shared_ptr<FakeControlClient>> FakeControlClientFactory::Clients() {
  MutexLock l(mu_);
  return clients_;
}

std::shared_ptr<FakeControlClient> FakeControlClientFactory::Last() {
  MutexLock l(mu_);
  return clients_.empty() ? nullptr : clients_.back();
}

void FakeControlClientFactory::FailWith(Error err) {
  MutexLock l(mu_);
  fail_ = std::move(err);
}

// ---- magic socket ----

void FakeMagicSock::SetNetworkMap(const vellcfg::NodeView&, std::span<const vellcfg::NodeView> peers,
                                  bool cached) {
  // Three peers are recorded as "magic.SetNetworkMap(3,cached)" for a cached map and as
  // "magic.SetNetworkMap(3)" otherwise.
  rec_->Add("magic.SetNetworkMap(" + std::to_string(peers.size()) + (cached ? ",cached)" : ")"));
}

void FakeNetstack::UpdateActiveVIPServices(const std::vector<std::string>& names) {
  rec_->Add("netstack.UpdateActiveVIPServices");
  MutexLock l(mu_);
  services_ = names;
}

void FakeNetstack::UpdateIPServiceMappings(const netmap::NetworkMap& nm) {
  rec_->Add("netstack.UpdateIPServiceMappings");
  MutexLock l(mu_);
  // A map without service mappings clears the earlier ones.
  mappings_ = nm.GetIPVIPServiceMap().value_or(netmap::IPServiceMappings{});
}

void FakeNetstack::UpdateNetstackIPs(const netmap::NetworkMap& nm) {
  // Runs before mu_ is taken, so the hook may call this object's methods; SelfAddrs still gives
  // the previous map's addresses at that point.
  if (onUpdateNetstackIPs) onUpdateNetstackIPs(nm);
  rec_->Add("netstack.UpdateNetstackIPs");
  MutexLock l(mu_);
  selfAddrs_ = nm.SelfNode && nm.SelfNode->Addresses ? *nm.SelfNode->Addresses
                                                     : std::vector<netip::Prefix>{};
}

std::vector<netip::Prefix> FakeNetstack::SelfAddrs() {
  MutexLock l(mu_);
  return selfAddrs_;
}

netmap::IPServiceMappings FakeNetstack::ServiceMappings() {
  MutexLock l(mu_);
  return mappings_;
}

std::vector<std::string> FakeNetstack::ActiveServices() {
  MutexLock l(mu_);
  return services_;
}

void FakeMagicSock::SetStaticEndpoints(const std::vector<netip::AddrPort>& eps) {
  rec_->Add("magic.SetStaticEndpoints");
  MutexLock l(mu_);
  // Appended, not replaced: StaticEndpoints returns the list of every call, which also shows
  // repeated ones.
  static_.push_back(eps);
}

std::vector<std::vector<netip::AddrPort>> FakeMagicSock::StaticEndpoints() {
  MutexLock l(mu_);
  return static_;
}

// The key is made on first use and stays the same until RotateDiscoKey replaces it.
key::DiscoPublic FakeMagicSock::DiscoPublicKey() {
  MutexLock l(mu_);
  if (!discoSet_) {
    disco_ = key::NewDisco().Public();
    discoSet_ = true;
  }
  return disco_;
}

void FakeMagicSock::RotateDiscoKey() {
  rec_->Add("magic.RotateDiscoKey");
  MutexLock l(mu_);
  disco_ = key::NewDisco().Public();
  discoSet_ = true;
}

void FakeMagicSock::SetDebugLoggingEnabled(bool v) {
  rec_->Add(v ? "magic.SetDebugLoggingEnabled(true)" : "magic.SetDebugLoggingEnabled(false)");
  debugLogging.store(v ? 1 : 0);
}

void FakeMagicSock::ProbeLocks() {
  // Recorded before blocking, so a test that holds probeMu can see the call arrive.
  rec_->Add("magic.ProbeLocks");
  MutexLock l(probeMu);
}

// A peer that SetEndpointChanges was never told about gives an error. A known one gives the stored
// result, which may itself be an error.
Result<std::vector<ipnlocal::EndpointChange>> FakeMagicSock::GetEndpointChanges(const vellcfg::NodeView& peer) {
  rec_->Add("magic.GetEndpointChanges");
  MutexLock l(mu_);
  auto it = changes_.find(peer.Key());
  if (it == changes_.end()) return Errorf("unknown peer");
  return it->second;
}

void FakeMagicSock::SetEndpointChanges(const key::NodePublic& k,
                                       Result<std::vector<ipnlocal::EndpointChange>> r) {
  MutexLock l(mu_);
  changes_.insert_or_assign(k, std::move(r));
}

// ---- DNS, TUN ----

Result<std::vector<uint8_t>> FakeDNSManager::Query(const Context&, std::span<const uint8_t> msg,
                                                   std::string_view network, netip::AddrPort) {
  // The query is echoed back as its own answer. lastQuery and lastNetwork are written without a
  // lock, so read them only once the query has finished.
  rec_->Add("dns.Query");
  lastQuery.assign(msg.begin(), msg.end());
  lastNetwork = std::string(network);
  return std::vector<uint8_t>(msg.begin(), msg.end());
}

void FakeTun::SetPeerAPIPort(std::function<std::pair<uint16_t, bool>(netip::Addr)> fn) {
  rec_->Add("tun.SetPeerAPIPort");
  peerAPIPort = std::move(fn);
}

// ---- store ----

CountingStore::CountingStore(std::shared_ptr<ipn::StateStore> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<mem::Store>()) {}

// A failure set by the test is answered without asking the inner store. mu_ is released before the
// inner read, so it guards only this class's own tables.
Result<Bytes> CountingStore::ReadState(std::string_view key) {
  {
    MutexLock l(mu_);
    auto it = failReads_.find(key);
    if (it == failReads_.end()) it = failReads_.find("");
    if (it != failReads_.end()) return it->second;
  }
  return inner_->ReadState(key);
}

Error CountingStore::WriteState(std::string_view key, ipn::StateValue value) {
  {
    MutexLock l(mu_);
    auto it = failWrites_.find(key);
    if (it == failWrites_.end()) it = failWrites_.find("");
    if (it != failWrites_.end()) return it->second;
    // A write refused by a set failure isn't counted. One that goes on to the inner store is, even
    // if that store then fails.
    writes_[std::string(key)]++;
  }
  return inner_->WriteState(key, value);
}

int CountingStore::Writes(std::string_view key) {
  MutexLock l(mu_);
  auto it = writes_.find(key);
  return it == writes_.end() ? 0 : it->second;
}

int CountingStore::TotalWrites() {
  MutexLock l(mu_);
  int n = 0;
  for (const auto& [k, v] : writes_) n += v;
  return n;
}

// A real error arms the failure and an empty Error removes it; FailWrites works the same way.
void CountingStore::FailReads(std::string key, Error err) {
  MutexLock l(mu_);
  if (err) {
    failReads_[key] = std::move(err);
  } else {
    failReads_.erase(key);
  }
}

void CountingStore::FailWrites(std::string key, Error err) {
  MutexLock l(mu_);
  if (err) {
    failWrites_[key] = std::move(err);
  } else {
    failWrites_.erase(key);
  }
}

// ---- policy ----

void FakePolicyClient::Set(std::string key, std::string value) {
  MutexLock l(mu_);
  values_[std::move(key)] = std::move(value);
}

Result<bool> FakePolicyClient::GetBoolean(const pkey::Key& key, bool def) const {
  MutexLock l(mu_);
  auto it = values_.find(key.String());
  if (it == values_.end()) return def;
  // Only the exact text "true" is true. Any other stored text gives false, not the default, which
  // is used only for a key that isn't set.
  return it->second == "true";
}

Result<std::string> FakePolicyClient::GetString(const pkey::Key& key, std::string def) const {
  MutexLock l(mu_);
  auto it = values_.find(key.String());
  if (it == values_.end()) return def;
  return it->second;
}

Result<Duration> FakePolicyClient::GetDuration(const pkey::Key& key, Duration def) const {
  MutexLock l(mu_);
  auto it = values_.find(key.String());
  if (it == values_.end()) return def;
  // Text that doesn't parse surfaces as the parser's error rather than as the default.
  return ParseDuration(it->second);
}

Result<ptype::PreferenceOption> FakePolicyClient::GetPreferenceOption(
    const pkey::Key& key, ptype::PreferenceOption def) const {
  MutexLock l(mu_);
  auto it = values_.find(key.String());
  if (it == values_.end()) return def;
  ptype::PreferenceOption o;
  (void)o.UnmarshalText(it->second);
  return o;
}

Result<std::vector<std::string>> FakePolicyClient::GetStringArray(
    const pkey::Key& key, std::vector<std::string> def) const {
  MutexLock l(mu_);
  auto it = values_.find(key.String());
  if (it == values_.end()) return def;
  std::vector<std::string> out;
  std::string_view v = it->second;
  // Splits at commas without trimming: "a,,b" gives "a", an empty string and "b". For "a," the
  // first pass takes "a" and removes two characters, which leaves nothing and ends the loop, so a
  // trailing comma adds no entry.
  while (!v.empty()) {
    size_t i = v.find(',');
    out.emplace_back(v.substr(0, i));
    if (i == std::string_view::npos) break;
    v.remove_prefix(i + 1);
  }
  return out;
}

void FakePolicyClient::Delete(std::string_view key) {
  MutexLock l(mu_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

// The key is ignored, so each callback hears of every change and has to ask HasChanged. The
// returned function unregisters by id through a bare pointer, so it must not be called after this
// client is gone.
Result<std::function<void()>> FakePolicyClient::RegisterChangeCallback(
    std::string_view, std::function<void(const policyclient::PolicyChange&)> cb) {
  MutexLock l(mu_);
  int id = nextCallback_++;
  callbacks_[id] = std::move(cb);
  return std::function<void()>([this, id] {
    MutexLock l(mu_);
    callbacks_.erase(id);
  });
}

void FakePolicyClient::Changed(std::vector<std::string> keys) {
  struct change final : policyclient::PolicyChange {
    std::vector<std::string> keys;
    bool HasChanged(const pkey::Key& k) const override {
      return std::find(keys.begin(), keys.end(), k.String()) != keys.end();
    }
    bool HasChangedAnyOf(std::initializer_list<pkey::Key> ks) const override {
      for (const auto& k : ks) {
        if (HasChanged(k)) return true;
      }
      return false;
    }
  } c;
  c.keys = std::move(keys);
  std::vector<std::function<void(const policyclient::PolicyChange&)>> cbs;
  {
    // Callbacks are copied under the lock and run after it is released, because they are likely to
    // read policy values or unregister, and both lock mu_. One unregistered during the loop is
    // still called this time.
    MutexLock l(mu_);
    for (const auto& [id, cb] : callbacks_) cbs.push_back(cb);
  }
  for (const auto& cb : cbs) cb(c);
}

Result<bool> FakePolicyClient::HasAnyOf(std::initializer_list<pkey::Key> keys) const {
  MutexLock l(mu_);
  for (const auto& k : keys) {
    if (values_.count(k.String()) != 0) return true;
  }
  return false;
}

// ---- logs ----

Logf LogSink::logf() {
  // The returned function points to this sink, so the sink must outlive whatever logs through it.
  return LineLogf([this](std::string_view line) {
    MutexLock l(mu_);
    lines_.emplace_back(line);
  });
}

std::vector<std::string> LogSink::Lines() {
  MutexLock l(mu_);
  return lines_;
}

bool LogSink::Has(std::string_view s) { return Count(s) > 0; }

int LogSink::Count(std::string_view s) {
  MutexLock l(mu_);
  int n = 0;
  // Counts lines, not occurrences: a line that contains the text twice adds one.
  for (const auto& line : lines_) n += line.find(s) != std::string::npos;
  return n;
}

// ---- the test backend ----

TestBackend::~TestBackend() {
  if (b) {
    b->Shutdown();
    // Tasks the backend started, and bus deliveries that locked it, may still hold it: the fakes
    // and the clock below must outlive every last use, so wait (boundedly) for them to let go.
    for (int i = 0; i < 10000 && b->taskTracker().RunningTasks() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Dropped here once this is the only holder, the backend is destroyed on this thread. When
    // another holder ends up last, its thread destroys it, and a weak_ptr expires before that
    // destructor runs: wait instead until it has let go of the system, which its destructor does
    // only after the members that use the clock, the fakes and the logs.
    for (int i = 0; i < 10000 && b.use_count() > 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    b.reset();
    for (int i = 0; i < 10000 && sys && sys.use_count() > 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Closed only after the backend has let go of it. The bus comes last because the network monitor
  // was created on it.
  if (dialer) (void)dialer->Close();
  netmon.reset();
  if (bus) bus.Close();
}

// dnsManager and tun stay null unless the options asked for them.
ipnlocal::Neighbours TestBackend::neighbours() {
  ipnlocal::Neighbours nb;
  nb.magicSock = magic;
  nb.dnsManager = dnsMgr;
  nb.tun = tun;
  nb.netstack = netstack;
  nb.clock = clock();
  return nb;
}

std::unique_ptr<TestBackend> newTestRegistry(const TestBackendOptions& o) {
  auto t = std::make_unique<TestBackend>();
  // Chosen before anything below asks for t->clock(), so that all the parts run on the same clock.
  if (!o.realClock) t->fakeClock = std::make_unique<FakeClock>();
  t->bus = eventbus::New();
  t->sys = std::make_shared<cvd::System>();
  t->sys->Set(t->bus);
  if (o.withHealth) {
    t->sys->Set(std::make_shared<health::Tracker>(health::NewTracker(t->bus, t->clock())));
  }
  t->netmon = netmontest::Monitor::New(t->bus, t->clock());
  t->dialer = std::make_shared<cvdial::Dialer>();
  t->dialer->SetNetMon(t->netmon->Get());
  t->sys->Set(t->dialer);
  t->engine = std::make_shared<FakeEngine>(t->rec);
  t->sys->Set(std::shared_ptr<wgengine::Engine>(t->engine));
  // With a store passed in, t->store stays null, so write counts and set failures are there only
  // for the default store.
  if (o.store) {
    t->sys->Set(o.store);
  } else {
    t->store = std::make_shared<CountingStore>();
    t->sys->Set(std::shared_ptr<ipn::StateStore>(t->store));
  }
  t->magic = std::make_shared<FakeMagicSock>(t->rec);
  if (o.withDNS) t->dnsMgr = std::make_shared<FakeDNSManager>(t->rec);
  if (o.withTun) t->tun = std::make_shared<FakeTun>(t->rec);
  t->sys->SetControlKnobs(std::make_shared<controlknobs::Knobs>());  // the node always has one
  t->netstack = std::make_shared<FakeNetstack>(t->rec);
  t->sys->Netstack.Set(t->netstack);
  t->policy = std::make_shared<FakePolicyClient>();
  t->sys->Set(std::shared_ptr<policyclient::Client>(t->policy));
  t->sys->InitialConfig = o.initialConfig;
  t->ccFactory = std::make_shared<FakeControlClientFactory>(t->rec);
  return t;
}

// A failed construction leaves its error in t.err and t.b null, so look at err before using b.
void Build(TestBackend& t, const TestBackendOptions& o) {
  auto r = ipnlocal::LocalBackend::NewLocalBackend(t.logs.logf(), logid::PublicID(), t.sys,
                                                   o.loginFlags, t.neighbours());
  if (!r.ok()) {
    t.err = r.err();
    return;
  }
  t.b = std::static_pointer_cast<ipnlocal::localBackendImpl>(*r);
  // Set before the factory is installed, so that each client it makes can tell whether it is shut
  // down under the backend's mutex.
  t.ccFactory->backendMu = &ipnlocal::LocalBackendTestAccess::mu(*t.b);
  t.b->SetControlClientGetterForTesting(t.ccFactory->Factory());
}

// Returns a TestBackend even if Build failed.
std::unique_ptr<TestBackend> newTestBackend(const TestBackendOptions& o) {
  auto t = newTestRegistry(o);
  Build(*t, o);
  return t;
}

}  // namespace hollin::ipnlocaltest
