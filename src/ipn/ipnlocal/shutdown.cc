// Shutdown, network and health changes, system policy.
#include "base/json/json.h"
#include "ipn/ipnlocal/appc_routes.h"
#include "ipn/ipnlocal/exit_node.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void localBackendImpl::Shutdown() {
  shutdownOnce.Do([this] {
    DeadlockCheck dc = CheckDeadlocks();
    // Closing a bus client waits for its running handler, and handlers take mu: close them first.
    appcTask.Shutdown();
    peerWGStateQueue.Shutdown();
    eventClient.Close();
    if (em) em->close();
    std::shared_ptr<controlclient::Client> c;
    {
      MutexLock l(mu);
      shutdownCalled = true;
      resetReconnectTimerLocked();
    }
    if (loginFlags & LoginFlagEphemeral) {
      auto [lctx, lcancel] = WithTimeout(ctx_, std::chrono::seconds(5), clock_);
      Time start = clock_->Now();
      Error err = Logout(lctx, ipnauth::Unrestricted());
      lcancel(Error());
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Since(start));
      if (err) {
        logf("failed to log out ephemeral node on shutdown after %v: %v", Duration(took), err);
      } else {
        logf("logged out ephemeral node on shutdown");
      }
    }
    {
      MutexLock l(mu);
      c = cc;
      closePeerAPIListenersLocked();
      if (appConnector) appConnector->Close();
      appConnector.reset();
    }
    webClientShutdown();
    serveListenersShutdown();
    certShutdown();
    if (unregisterSysPolicyWatch) unregisterSysPolicyWatch();
    if (c) c->Shutdown();
    Error cause = Errorf("shutting down");
    ctxCancel_(cause);
    currentNode()->shutdown(cause);
    extHost_->Shutdown();
    e->Close();
    e->Done().Wait();
  });
}

void localBackendImpl::resetReconnectTimerLocked() {
  if (reconnectTimer) reconnectTimer.Stop();
  reconnectTimer = Timer();
  ++reconnectGen;
}

ipn::PrefsView localBackendImpl::Prefs() {
  MutexLock l(mu);
  ipn::Prefs p = (*pm->CurrentPrefs().AsStruct());
  stripKeysFromPrefs(p);
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

void localBackendImpl::stripKeysFromPrefs(ipn::Prefs& p) {
  if (!p.Persist) return;
  p.Persist->PrivateNodeKey = key::NodePrivate();
  p.Persist->OldPrivateNodeKey = key::NodePrivate();
  p.Persist->NetworkLockKey = key::NLPrivate();
  p.Persist->AttestationKey = {};
}

namespace {

// Preferences that policy may force on or off, in the order they are applied.
struct prefOption {
  std::string_view key;
  bool (*get)(const ipn::Prefs&);
  void (*set)(ipn::Prefs&, bool);
};

const prefOption kPrefOptions[] = {
    {"AllowIncomingConnections", [](const ipn::Prefs& p) { return !p.ShieldsUp; },
     [](ipn::Prefs& p, bool v) { p.ShieldsUp = !v; }},
    {"UnattendedMode", [](const ipn::Prefs& p) { return p.ForceDaemon; },
     [](ipn::Prefs& p, bool v) { p.ForceDaemon = v; }},
    {"ExitNodeAllowLANAccess", [](const ipn::Prefs& p) { return p.ExitNodeAllowLANAccess; },
     [](ipn::Prefs& p, bool v) { p.ExitNodeAllowLANAccess = v; }},
    {"UseCorvaneDNSSettings", [](const ipn::Prefs& p) { return p.CorpDNS; },
     [](ipn::Prefs& p, bool v) { p.CorpDNS = v; }},
    {"UseCorvaneSubnets", [](const ipn::Prefs& p) { return p.RouteAll; },
     [](ipn::Prefs& p, bool v) { p.RouteAll = v; }},
    {"CheckUpdates", [](const ipn::Prefs& p) { return p.AutoUpdate.Check; },
     [](ipn::Prefs& p, bool v) { p.AutoUpdate.Check = v; }},
    {"InstallUpdates", [](const ipn::Prefs& p) { return p.AutoUpdate.Apply.EqualBool(true); },
     [](ipn::Prefs& p, bool v) { p.AutoUpdate.Apply.Set(v); }},
    {"AdvertiseExitNode", [](const ipn::Prefs& p) { return p.AdvertisesExitNode(); },
     [](ipn::Prefs& p, bool v) { p.SetAdvertiseExitNode(v); }},
};

}  // namespace

bool localBackendImpl::applySysPolicyLocked(ipn::Prefs& p) {
  if (!polc) return false;
  bool changed = false;
  if (auto u = polc->GetString("LoginURL", p.ControlURL); u.ok() && *u != p.ControlURL) {
    p.ControlURL = *u;
    changed = true;
  }
  if (auto h = polc->GetString("Hostname", "HostnameDefaultValue"); h.ok()) {
    if (h->empty()) {
      p.Hostname.clear();
      changed = true;
    } else if (*h != "HostnameDefaultValue" && *h != p.Hostname) {
      p.Hostname = *h;
      changed = true;
    }
  }
  if (!overrideExitNodePolicy && applyExitNodeSysPolicyLocked(p)) changed = true;
  if (auto on = polc->GetBoolean("AlwaysOn.Enabled", false);
      on.ok() && *on && !overrideAlwaysOn && !p.WantRunning) {
    p.WantRunning = true;
    changed = true;
  }
  for (const auto& o : kPrefOptions) {
    auto opt = polc->GetPreferenceOption(o.key, ptype::UserDecides);
    if (!opt.ok()) continue;
    bool cur = o.get(p);
    bool want = opt->ShouldEnable(cur);
    if (want != cur) {
      o.set(p, want);
      changed = true;
    }
  }
  return changed;
}

bool localBackendImpl::applyExitNodeSysPolicyLocked(ipn::Prefs& p) {
  if (!polc) return false;
  auto idv = polc->GetString("ExitNodeID", "");
  if (idv.ok() && !idv->empty()) {
    bool changed = false;
    const std::string& v = *idv;
    auto [expr, isAuto] = ipn::ParseAutoExitNodeString(v);
    if (p.AutoExitNode != expr) {
      p.AutoExitNode = expr;
      changed = true;
    }
    vellcfg::StableNodeID target(isAuto ? std::string(kAutoAnyExitNodeID) : v);
    if (p.ExitNodeID != target) {
      if (!isAuto || !isAllowedAutoExitNodeID(polc, p.ExitNodeID)) {
        p.ExitNodeID = target;
        changed = true;
      }
    }
    if (p.ExitNodeIP.IsValid()) {
      p.ExitNodeIP = netip::Addr();
      changed = true;
    }
    return changed;
  }
  auto ipv = polc->GetString("ExitNodeIP", "");
  if (ipv.ok() && !ipv->empty()) {
    bool changed = false;
    if (!p.AutoExitNode.empty()) {
      p.AutoExitNode = {};
      changed = true;
    }
    auto ip = netip::ParseAddr(*ipv);
    if (!ip.ok()) return changed;
    if (!p.ExitNodeID.empty() || p.ExitNodeIP != *ip) changed = true;
    p.ExitNodeID = {};
    p.ExitNodeIP = *ip;
    return changed;
  }
  return false;
}

std::pair<ipn::Prefs, bool> localBackendImpl::reconcilePrefs() {
  MutexLock l(mu);
  ipn::PrefsView cur = pm->CurrentPrefs();
  ipn::Prefs p = cur.Valid() ? *cur.AsStruct() : ipn::NewPrefs();
  if (!reconcilePrefsLocked(p)) return {std::move(p), false};
  ipn::PrefsView v = setPrefsLocked(p);
  return {*v.AsStruct(), true};
}

Result<std::function<void()>> localBackendImpl::registerSysPolicyWatch() {
  std::function<void()> unregister = [] {};
  if (polc) {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    auto r = polc->RegisterChangeCallback("", [wb](const policyclient::PolicyChange& c) {
      if (auto b = wb.lock()) b->sysPolicyChanged(c);
    });
    if (!r.ok()) {
      return Errorf("syspolicy: LocalBackend failed to register policy change callback: %v", r.err());
    }
    unregister = std::move(*r);
  }
  if (auto [p, changed] = reconcilePrefs(); changed) {
    logf("syspolicy: changed initial profile prefs: %v", p.pretty(osName.empty() ? "linux" : osName));
  }
  refreshAllowedSuggestions();
  return unregister;
}

void localBackendImpl::sysPolicyChanged(const policyclient::PolicyChange& c) {
  DeadlockCheck dc = CheckDeadlocks();
  if (c.HasChangedAnyOf({"AlwaysOn.Enabled", "AlwaysOn.OverrideWithReason"})) {
    MutexLock l(mu);
    overrideAlwaysOn = false;
  }
  if (c.HasChangedAnyOf({"ExitNodeID", "ExitNodeIP", "ExitNode.AllowOverride"})) {
    MutexLock l(mu);
    overrideExitNodePolicy = false;
  }
  if (c.HasChanged("AllowedSuggestedExitNodes")) {
    refreshAllowedSuggestions();
    auto r = SuggestExitNode();
    if (!r.ok() && !Is(r.err(), ErrNoPreferredDERP())) {
      logf("failed to select auto exit node: %v", r.err());
    }
  }
  if (auto [p, changed] = reconcilePrefs(); changed) {
    logf("syspolicy: changed profile prefs: %v", p.pretty(osName.empty() ? "linux" : osName));
  }
}

// ---- network and health changes ----

void localBackendImpl::linkChange(const netmon::ChangeDelta& d) {
  MutexLock l(mu);
  linkChangeLocked(d);
}

void localBackendImpl::linkChangeLocked(const netmon::ChangeDelta& d) {
  interfaceState = d.New;
  pauseOrResumeControlClientLocked();
  ipn::PrefsView prefs = pm->CurrentPrefs();
  bool needReconfig = false;
  if (d.RebindLikelyRequired && prefs.Valid()) {
    if (!prefs.Deref().AutoExitNode.empty()) refreshAutoExitNode = true;
    if (!prefs.Deref().ExitNodeID.empty() && prefs.Deref().ExitNodeAllowLANAccess) {
      logf("linkChange: in state %v; updating LAN routes", state);
      needReconfig = true;
    }
  }
  if (d.HasPACOrProxyConfigChanged) {
    logf("linkChange: in state %v; PAC or proxyConfig changed; updating routes", state);
    needReconfig = true;
  }
  if (needReconfig && state != ipn::State::NoState && state != ipn::State::Stopped) {
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    taskTracker_.Spawn("linkChange.authReconfig", [wb] {
      if (auto b = wb.lock()) b->authReconfig();
    });
  }
  updateFilterLocked(prefs);
}

void localBackendImpl::refreshInterfaceState() {
  netmon::StatePtr now = dialer_ && dialer_->NetMon() ? dialer_->NetMon()->InterfaceState() : nullptr;
  netmon::StatePtr old;
  {
    MutexLock l(mu);
    old = interfaceState;
  }
  if (netmon::Equal(old.get(), now.get())) return;
  auto delta = netmon::NewChangeDelta(old, now, Duration(0), false);
  if (!delta.ok()) {
    logf("[unexpected] refreshInterfaceState: %v", delta.err());
    return;
  }
  logf("refreshInterfaceState: network changed during LocalBackend construction");
  linkChange(*delta);
}

void localBackendImpl::onHealthChange(const health::Change& c) {
  if (c.WarnableChanged && c.Warnable) {
    if (c.UnhealthyState) {
      logf("health(warnable=%s): error: %s", c.Warnable->Code, c.UnhealthyState->Text);
    } else {
      logf("health(warnable=%s): ok", c.Warnable->Code);
    }
  }
  health::State st = health_.CurrentState();
  const bool ipForwardingBroken = st.Warnings.count("ip-forwarding-off") > 0;
  ipn::Notify n;
  if (auto j = json::Marshal(st); j.ok()) n.Health = json::RawMessage(*j);
  send(std::move(n));
  MutexLock l(mu);
  if (cc) cc->SetIPForwardingBroken(ipForwardingBroken);
}

}  // namespace hollin::ipnlocal
