// The backend's state machine and its start.
#include <algorithm>
#include <utility>

#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "ipn/conffile/conffile.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/store.h"
#include "net/dns/config.h"
#include "types/logger/logger.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace hollin::ipnlocal {
namespace {

constinit envknob::BoolKnob knobPanicIfHitMainControl("CV_PANIC_IF_HIT_MAIN_CONTROL");

// Reads a "file:" auth key; any other key is returned as is.
Result<std::string> resolveAuthKey(const std::string& v) {
  if (v.rfind("file:", 0) != 0) return v;
  std::string path = v.substr(5);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ErrnoErr(errno, "open " + path);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!out.empty() && isSpace(out.back())) out.pop_back();
  size_t i = 0;
  while (i < out.size() && isSpace(out[i])) ++i;
  return out.substr(i);
}

std::string trimSpace(std::string s) {
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

ipn::State localBackendImpl::State() {
  MutexLock l(mu);
  return state;
}

bool localBackendImpl::hasNodeKeyLocked() {
  const auto& p = pm->CurrentPrefs();
  if (!p.Valid()) return false;
  auto ps = p.Persist();
  return ps.Valid() && !ps.PrivateNodeKey().IsZero();
}

ipn::State localBackendImpl::nextStateLocked() {
  using S = ipn::State;
  if (health_.IsUnhealthy(ipn::StateStoreHealthWarnable())) return S::NoState;
  const auto& p = pm->CurrentPrefs();
  bool wantRunning = p.Valid() && p.WantRunning();
  bool loggedOut = p.Valid() && p.LoggedOut();
  if (!wantRunning && !loggedOut && !blocked && hasNodeKeyLocked()) return S::Stopped;
  auto nm = currentNode()->NetMap();
  if (!nm) {
    if ((cc && cc->AuthCantContinue()) || loggedOut) return S::NeedsLogin;
    switch (state) {
      case S::NoState:
      case S::NeedsLogin:
      case S::Starting:
      case S::Running:
        return state;
      case S::Stopped:
        return S::Starting;
      default:
        logf("unexpected no-netmap state transition for %v", ipn::String(state));
        return state;
    }
  }
  if (!wantRunning) return S::Stopped;
  if (keyExpired) return S::NeedsLogin;
  if (!nm->SelfNode || !nm->SelfNode->MachineAuthorized) return S::NeedsMachineAuth;
  if (state == S::NeedsMachineAuth) return S::Starting;
  if (state == S::Starting) {
    return (engineStatus.NumLive > 0 || engineStatus.LiveDERPs > 0) ? S::Running : S::Starting;
  }
  if (state == S::Running) return S::Running;
  return S::Starting;
}

void localBackendImpl::stateMachineLocked() { enterStateLocked(nextStateLocked()); }

void localBackendImpl::setStateLocked(ipn::State s) {
  if (state == s) return;
  state = s;
  for (const auto& f : extHost_->Hooks().BackendStateChange) f(s);
}

void localBackendImpl::enterStateLocked(ipn::State newState) {
  using S = ipn::State;
  S oldState = state;
  auto nm = currentNode()->NetMap();
  std::string login = activeLogin;
  (void)login;
  setStateLocked(newState);

  const auto& prefs = pm->CurrentPrefs();
  bool wantRunning = prefs.Valid() && prefs.WantRunning();
  if (wantRunning && knobPanicIfHitMainControl() && !ipn::DefaultControlURL().empty() &&
      prefs.ControlURLOrDefault(*polc) == ipn::DefaultControlURL()) {
    Fatal("[unexpected] use of main control server in integration test");
  }

  if (newState == S::Running) {
    if (oldState != S::Running) {
      authURL.clear();
      authURLTime = Time();
      authActor.reset();
    }
    updateCertRefreshLoopLocked();
  } else if (oldState == S::Running) {
    closePeerAPIListenersLocked();
    updateCertRefreshLoopLocked();
  }
  pauseOrResumeControlClientLocked();
  health_.SetIPNState(ipn::String(newState), wantRunning);
  if (oldState == newState) return;

  logf("Switching ipn state %v -> %v (WantRunning=%v, nm=%v)", ipn::String(oldState),
       ipn::String(newState), wantRunning, nm != nullptr);
  {
    ipn::Notify n;
    n.State = newState;
    sendToLocked(std::move(n), "");
  }

  switch (newState) {
    case S::NeedsLogin:
      blockEngineUpdatesLocked(true);
      [[fallthrough]];
    case S::Stopped:
    case S::NoState: {
      router::Config rc;
      auto dc = std::make_shared<const dns::Config>();
      if (Error err = e->Reconfig(wgcfg::Config{}, &rc, dc)) logf("Reconfig(down): %v", err);
      break;
    }
    case S::Starting:
    case S::NeedsMachineAuth: {
      authReconfigLocked();
      auto eng = e;
      taskTracker_.Spawn("ipnlocal.RequestStatus", [eng] { eng->RequestStatus(); });
      break;
    }
    case S::Running:
      break;
    default:
      logf("[unexpected] unknown newState %#v", ipn::String(newState));
  }
}

// ---- engine status ----

void localBackendImpl::setWgengineStatus(const wgengine::Status* s, const Error& err) {
  if (err) {
    logf("wgengine status error: %v", err);
    return;
  }
  if (s == nullptr) {
    logf("[unexpected] non-error wgengine update with status=nil: %v", err);
    return;
  }
  MutexLock l(mu);
  if (s->AsOf.Before(lastStatusTime)) return;
  lastStatusTime = s->AsOf;
  setWgengineStatusLocked(*s);
}

void localBackendImpl::setWgengineStatusLocked(const wgengine::Status& s) {
  engineStatus = parseWgStatusLocked(s);
  // Address and type both count: control learns a type change too.
  const bool changed = s.LocalAddrs != endpoints;
  if (changed) endpoints = s.LocalAddrs;
  if (cc) {
    if (changed) cc->UpdateEndpoints(endpoints.value_or(std::vector<vellcfg::Endpoint>{}));
    stateMachineLocked();
  }
  ipn::Notify n;
  n.Engine = engineStatus;
  sendToLocked(std::move(n), "");
}

void localBackendImpl::stopEngineAndWaitLocked() {
  logf("stopEngineAndWait...");
  auto st = e->ResetAndStop();
  if (!st.ok()) {
    logf("stopEngineAndWait: ResetAndStop error: %v", st.err());
    return;
  }
  setWgengineStatusLocked(*st);
  logf("stopEngineAndWait: done.");
}

// ---- the control client ----

void localBackendImpl::setControlClientLocked(std::shared_ptr<controlclient::Client> c) {
  cc = std::move(c);
  ccAuto = std::dynamic_pointer_cast<controlclient::Auto>(cc);
  ignoreControlClientUpdates.store(cc == nullptr);
  if (nb_.magicSock) nb_.magicSock->ResetNetInfoLast();
}

std::shared_ptr<controlclient::Client> localBackendImpl::resetControlClientLocked() {
  if (!cc) return nullptr;
  authURL.clear();
  authURLTime = Time();
  authActor.reset();
  if (nmExpiryTimer) {
    nmExpiryTimer.Stop();
    nmExpiryTimer = Timer();
    numClientStatusCalls.fetch_add(1);
  }
  auto prev = cc;
  setControlClientLocked(nullptr);
  return prev;
}

Result<std::shared_ptr<controlclient::Client>> localBackendImpl::standardControlClient(
    controlclient::Options o) {
  auto c = controlclient::Auto::New(std::move(o));
  if (!c.ok()) return c.err();
  return std::shared_ptr<controlclient::Client>(std::move(*c));
}

// ---- start ----

Error localBackendImpl::Start(const ipn::Options& opts) {
  DeadlockCheck dc = CheckDeadlocks();
  DisconnectControl();
  MutexLock l(mu);
  return startLocked(opts);
}

Error localBackendImpl::startLocked(const ipn::Options& opts) {
  logf("Start");
  Logf slogf = WithPrefix(logf, "Start: ");

  startOnce.Do([&] { extHost_->Init(); });

  std::shared_ptr<controlclient::Client> prevCC;
  struct shutdownPrev {
    localBackendImpl* b;
    std::shared_ptr<controlclient::Client>* c;
    ~shutdownPrev() {
      if (*c) {
        auto prev = std::move(*c);
        b->taskTracker_.Spawn("ipnlocal.shutdownPrevCC", [prev] { prev->Shutdown(); });
      }
    }
  } shutdownOnExit{this, &prevCC};

  if (opts.UpdatePrefs) {
    if (Error err = checkPrefsLocked(*opts.UpdatePrefs)) return err;
  }

  std::string authKey = opts.AuthKey;
  if (state != ipn::State::Running && conf && conf->Parsed.AuthKey && !conf->Parsed.AuthKey->empty() &&
      authKey.empty()) {
    auto k = resolveAuthKey(*conf->Parsed.AuthKey);
    if (!k.ok()) return Errorf("error reading config file authKey: %w", k.err());
    authKey = std::move(*k);
  }
  if (state != ipn::State::Running && !conf && authKey.empty()) {
    auto pk = polc->GetString("AuthKey", "");
    std::string v = pk.ok() ? *pk : std::string();
    if (!v.empty()) {
      if (!pm->Profiles().empty() && state != ipn::State::NeedsLogin) {
        slogf("not setting opts.AuthKey from syspolicy; login profiles exist, state=%v",
              ipn::String(state));
      } else {
        slogf("setting opts.AuthKey by syspolicy, len=%v", v.size());
        authKey = trimSpace(v);
      }
    }
  }

  // Host information.
  vellcfg::Hostinfo hi = hostinfo::New();
  if (conf && conf->Parsed.Hostname) hi.Hostname = *conf->Parsed.Hostname;
  hi.BackendLogID = backendLogID.String();
  hi.FrontendLogID = opts.FrontendLogID;
  hi.Userspace = opt::NewBool(sys_->IsNetstack());
  hi.UserspaceRouter = opt::NewBool(sys_->IsNetstackRouter());
  hi.AppConnector = opt::NewBool(false);
  hi.StateEncrypted = opt::NewBool(dynamic_cast<ipn::EncryptedStateStore*>(store.get()) != nullptr);
  logger::JSON(slogf, 1, "Hostinfo", hi);

  prevCC = resetControlClientLocked();

  if (hostinfo) hi.Services = hostinfo->Services;
  hostinfo = std::make_shared<const vellcfg::Hostinfo>(hi);
  setStateLocked(ipn::State::NoState);

  // Working preferences.
  std::vector<std::string> reasons;
  ipn::Prefs prefs;
  if (opts.UpdatePrefs) {
    prefs = *opts.UpdatePrefs;
    reasons.push_back("opts.UpdatePrefs");
  } else {
    prefs = (*pm->CurrentPrefs().AsStruct());
  }
  if (reconcilePrefsLocked(prefs)) reasons.push_back("reconcilePrefsLocked");
  {
    auto cur = pm->CurrentPrefs();
    prefs.Persist = cur.Valid() && cur.Persist().Valid()
                        ? Box<persist::Persist>(*cur.Persist().AsStruct())
                        : Box<persist::Persist>();
  }
  if (!hardwareAttested.load() && prefs.Persist && !prefs.Persist->AttestationKey.IsZero()) {
    prefs.Persist->AttestationKey = {};
    reasons.push_back("removeAttestationKey");
  }
  ipn::PrefsView pv = ipn::View(std::make_shared<const ipn::Prefs>(prefs));
  if (!reasons.empty()) {
    std::string joined;
    for (size_t i = 0; i < reasons.size(); ++i) joined += (i ? " " : "") + reasons[i];
    slogf("updated prefs: %v, reason: %v", prefs.pretty("linux"), "[" + joined + "]");
    if (Error err = pm->SetPrefs(pv, currentNode()->NetworkProfile())) {
      slogf("failed to save updated and reconciled prefs (but still using updated prefs in memory): %v",
            err);
    }
  }

  overrideAlwaysOn = false;
  setAtomicValuesFromPrefsLocked(pv);
  updateNoSNATWarning(pv);

  if (prefs.WantRunning) {
    if (Error err = initMachineKeyLocked()) return Errorf("initMachineKeyLocked: %w", err);
  }

  bool loggedOut = prefs.LoggedOut;
  std::string serverURL = prefs.ControlURLOrDefault(*polc);
  if (prefs.ForceDaemon) slogf("serverMode=%v", prefs.ForceDaemon);
  {
    vellcfg::Hostinfo h2 = *hostinfo;
    applyPrefsToHostinfoLocked(h2, pv);
    hostinfo = std::make_shared<const vellcfg::Hostinfo>(std::move(h2));
  }
  updateWarnSync(pv);
  persist::Persist persistv = prefs.Persist ? *prefs.Persist : persist::Persist{};

  if (envknob::BoolDefaultTrue("CV_USE_CACHED_NETMAP")) {
    auto [cached, ok] = loadDiskCacheLocked();
    if (ok && cached) {
      slogf("loaded netmap from disk cache; %d peers", cached->Peers.size());
      if (cached->SelfNode && sys_->ControlKnobs()) {
        sys_->ControlKnobs()->UpdateFromNodeAttributes(cached->SelfNode->CapMap);
      }
      controlclient::Status st;
      st.LoggedIn = true;
      st.NetMap = cached;
      setControlClientStatusLocked(nullptr, st);
    }
  }

  controlclient::Options co;
  co.Persist = persistv;
  {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    co.GetMachinePrivateKey = machinePrivKeyGetter();
    co.PopBrowserURL = [wb](const std::string& url) {
      if (auto b = wb.lock()) b->tellClientToBrowseToURL(url);
    };
  }
  co.ServerURL = serverURL;
  co.AuthKey = authKey;
  co.Clock = clock_;
  co.Hostinfo = hostInfoWithServicesLocked();
  if (nb_.magicSock) co.DiscoPublicKey = nb_.magicSock->DiscoPublicKey();
  co.PolicyClient = std::shared_ptr<const policyclient::Client>(std::shared_ptr<void>(), polc);
  co.Logf = WithPrefix(logf, "control: ");
  co.HTTPTestClient = httpTestClient;
  if (sys_->IsNetstackRouter() || sys_->IsNetstack()) co.DebugFlags.push_back("netstack");
  for (const auto& f : getControlDebugFlags()) co.DebugFlags.push_back(f);
  co.HealthTracker = health_;
  co.Dialer = dialer_;
  co.C2NHandler = c2nHandler();
  co.ControlKnobs = sys_->ControlKnobs();
  co.Bus = sys_->Bus.Get();
  co.StartPaused = shouldPauseControlClientLocked(pv);
  co.Observer = observer_;
  co.Pinger = pinger_;
  co.DialPlan = dialPlan;
  auto cleanups = std::make_shared<std::vector<std::function<void()>>>();
  co.Shutdown = [cleanups] {
    for (const auto& f : *cleanups) f();
  };
  if (!ccGen) ccGen = &localBackendImpl::standardControlClient;
  auto ncc = ccGen(std::move(co));
  if (!ncc.ok()) return ncc.err();
  *cleanups = extHost_->NotifyNewControlClient(**ncc, pm->CurrentProfile());
  setControlClientLocked(*ncc);

  if (Error err = initVKALocked()) slogf("initVKALocked: %v", err);
  std::string head = vkaHeadLocked();
  if (endpoints) cc->UpdateEndpoints(*endpoints);
  cc->SetVKAHead(head);

  slogf("Backend: logs: be:%v fe:%v", backendLogID.String(), opts.FrontendLogID);
  {
    ipn::Notify n;
    ipn::Prefs sp = prefs;
    stripKeysFromPrefs(sp);
    n.Prefs = std::make_shared<const ipn::Prefs>(std::move(sp));
    sendToLocked(std::move(n), "");
  }

  if (!loggedOut && (hasNodeKeyLocked() || (conf && prefs.WantRunning))) cc->Login(loginFlags);
  stateMachineLocked();
  return {};
}

}  // namespace hollin::ipnlocal
