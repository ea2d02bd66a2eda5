// Preference editing: access and consistency checks, then saving and applying complete prefs.
#include <memory>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"
#include "net/cvaddr/cvaddr.h"
#include "net/ipset/ipset.h"

namespace hollin::ipnlocal {

namespace {

constexpr std::string_view kAutoAnyExitNode = "auto:any";

// The edit rules that keep the three exit-node fields consistent with each other.
void applyExitNodeEditRules(const ipn::Prefs& cur, ipn::MaskedPrefs& mp) {
  if (mp.ExitNodeIDSet && mp.Prefs.ExitNodeID.empty() && !mp.InternalExitNodePriorSet) {
    mp.InternalExitNodePriorSet = true;
    mp.Prefs.InternalExitNodePrior = {};
  }
  if (mp.AutoExitNodeSet && mp.Prefs.AutoExitNode.empty() && cur.ExitNodeID == kAutoAnyExitNode) {
    mp.ExitNodeIDSet = true;
    mp.Prefs.ExitNodeID = {};
  }
  if ((mp.ExitNodeIDSet || mp.ExitNodeIPSet) && !mp.AutoExitNodeSet) {
    mp.AutoExitNodeSet = true;
    mp.Prefs.AutoExitNode = {};
  }
}

bool setsExitNode(const ipn::MaskedPrefs& mp) {
  return mp.ExitNodeIDSet || mp.ExitNodeIPSet || mp.AutoExitNodeSet;
}

std::vector<Error> checkAdvertiseRoutes(const ipn::Prefs& p) {
  std::vector<Error> errs;
  if (!p.AdvertiseRoutes) return errs;
  for (const auto& r : *p.AdvertiseRoutes) {
    netip::Prefix masked = r.Masked();
    if (masked != r) {
      errs.push_back(Errorf("route %s has non-address bits set; expected %s", r.String(),
                            masked.String()));
    }
  }
  return errs;
}

}  // namespace

Result<ipn::PrefsView> localBackendImpl::EditPrefs(const ipn::MaskedPrefs& mp) {
  return EditPrefsAs(mp, ipnauth::Unrestricted());
}

Result<ipn::PrefsView> localBackendImpl::EditPrefsAs(const ipn::MaskedPrefs& mp,
                                                 const ipnauth::Actor& actor) {
  if (mp.SetsInternal()) return Errorf("can't set Internal fields");
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  return editPrefsLocked(actor, mp);
}

Error localBackendImpl::CheckPrefs(const ipn::Prefs& p) {
  MutexLock l(mu);
  return checkPrefsLocked(p);
}


Result<ipn::PrefsView> localBackendImpl::editPrefsLocked(const ipnauth::Actor& actor,
                                                     const ipn::MaskedPrefs& mpIn) {
  ipn::PrefsView p0v = pm->CurrentPrefs();
  ipn::Prefs p0 = p0v.Valid() ? *p0v.AsStruct() : ipn::NewPrefs();
  ipn::MaskedPrefs mp = mpIn;

  // Access checks.
  std::vector<Error> accessErrs;
  if (mp.RunSSHSet && mp.Prefs.RunSSH && envknob::Bool("CV_DISABLE_SSH_SERVER")) {
    accessErrs.push_back(Errorf("Corvane SSH server administratively disabled"));
  }
  if (mp.WantRunningSet && !mp.Prefs.WantRunning && p0.WantRunning) {
    if (Error err = actor.CheckProfileAccess(pm->CurrentProfile(), ipnauth::Disconnect, {})) {
      accessErrs.push_back(err);
    }
  }
  if (setsExitNode(mp) && polc) {
    Error exitErr;
    auto managed = polc->HasAnyOf({"ExitNodeID", "ExitNodeIP"});
    if (!managed.ok()) {
      exitErr = Errorf("policy check failed: %w", managed.err());
    } else if (*managed) {
      auto allow = polc->GetBoolean("ExitNode.AllowOverride", false);
      if (!allow.ok() || !*allow) {
        exitErr = Errorf("managed by policy");
      } else {
        ipn::MaskedPrefs m2 = mp;
        applyExitNodeEditRules(p0, m2);
        ipn::Prefs tmp = p0;
        ipn::ApplyEdits(tmp, m2);
        if (!p0.ExitNodeID.empty() && tmp.ExitNodeID.empty()) exitErr = Errorf("managed by policy");
      }
    }
    if (exitErr) accessErrs.push_back(Errorf("exit node cannot be changed: %w", exitErr));
  }
  if (Error err = Join(std::move(accessErrs))) {
    logf("EditPrefs(%v): %v", mp.Pretty(), err);
    return err;
  }

  applyExitNodeEditRules(p0, mp);

  if (mp.EggSet) {
    mp.EggSet = false;
    egg = true;
    taskTracker_.Spawn("doSetHostinfoFilterServices", [wb = weak_from_this()] {
      if (auto b = wb.lock()) b->doSetHostinfoFilterServices();
    });
  }

  ipn::Prefs p1 = p0;
  ipn::ApplyEdits(p1, mp);
  if (Error err = checkPrefsLocked(p1)) {
    logf("EditPrefs check error: %v", err);
    return err;
  }
  if (p1.Equals(p0) && p0v.Valid()) {
    stripKeysFromPrefs(p0);
    return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p0)));
  }
  logf("EditPrefs: %v", mp.Pretty());

  // Side effects of an accepted edit.
  if (mp.WantRunningSet && !mp.Prefs.WantRunning && p0.WantRunning) {
    overrideAlwaysOn = true;
    Duration after{};
    if (polc) {
      auto d = polc->GetDuration("ReconnectAfter", Duration{});
      if (d.ok()) after = *d;
    }
    if (after > Duration{}) startReconnectTimerLocked(after);
  }
  if (p0.WantRunning != p1.WantRunning) overrideExitNodePolicy = false;
  if (setsExitNode(mp)) {
    bool allow = false;
    if (polc) {
      auto a = polc->GetBoolean("ExitNode.AllowOverride", false);
      allow = a.ok() && *a;
    }
    if (allow) {
      ipn::Prefs tmp = p1;
      overrideExitNodePolicy = applyExitNodeSysPolicyLocked(tmp);
    } else {
      overrideExitNodePolicy = false;
    }
  }
  if (mp.AdvertiseServicesSet) {
    auto [ns, ok] = sys_->Netstack.GetOK();
    if (ok && ns) ns->UpdateActiveVIPServices(p1.AdvertiseServices.value_or(std::vector<std::string>{}));
  }
  if (mp.WantRunningSet && p0.WantRunning != p1.WantRunning) {
    (p1.WantRunning ? pkgMetrics().prefsWantRunningEnabled : pkgMetrics().prefsWantRunningDisabled)
        ->Add(1);
  }
  if ((mp.ExitNodeIDSet || mp.ExitNodeIPSet) && !p1.ExitNodeID.empty()) {
    auto [peer, ok] = currentNode()->PeerByStableID(p1.ExitNodeID);
    if (ok) {
      pkgMetrics().prefsExitNodeEnabled->Add(1);
      if (p1.ExitNodeID == lastSuggestedExitNode) pkgMetrics().prefsExitNodeEnabledSuggested->Add(1);
      if (peer.Deref().IsWireGuardOnly) pkgMetrics().prefsExitNodeEnabledWireguardOnly->Add(1);
    }
  }

  ipn::PrefsView nv = setPrefsLocked(std::move(p1));
  ipn::Prefs out = *nv.AsStruct();
  stripKeysFromPrefs(out);
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(out)));
}

Error localBackendImpl::checkPrefsLocked(const ipn::Prefs& p) {
  std::vector<Error> errs;
  if (p.Hostname == "badhostname.corvane.") errs.push_back(Errorf("bad hostname [test]"));
  if (!p.ProfileName.empty()) {
    ipn::ProfileID id = pm->ProfileIDForName(p.ProfileName);
    if (!id.empty() && id != pm->CurrentProfile().ID()) {
      errs.push_back(Errorf("profile name %q already in use", p.ProfileName));
    }
  }
  if (p.RunSSH && !envknob::Bool("CV_DEBUG_SSH_IGNORE_VELLNET_POLICY") &&
      envknob::String("CV_DEBUG_SSH_POLICY_FILE").empty() &&
      !currentNode()->SelfHasCapOr("/cap/ssh", true)) {
    errs.push_back(Errorf("Unable to enable local Corvane SSH server; not enabled on Vellnet."));
  }
  if (p.ExitNodeIP.IsValid() || !p.ExitNodeID.empty()) {
    if (p.AdvertiseRoutes && cvaddr::ContainsExitRoutes(*p.AdvertiseRoutes)) {
      errs.push_back(Errorf("Cannot advertise an exit node and use an exit node at the same time."));
    }
  }
  for (auto& e : checkAdvertiseRoutes(p)) errs.push_back(std::move(e));
  return Join(std::move(errs));
}

ipn::PrefsView localBackendImpl::setPrefsLocked(ipn::Prefs n) {
  std::shared_ptr<nodeBackend> cn = currentNode();
  std::shared_ptr<const netmap::NetworkMap> nm = cn->NetMap();
  ipn::PrefsView p0v = pm->CurrentPrefs();
  bool oldWant = p0v.Valid() && p0v.WantRunning();
  bool oldSSH = p0v.Valid() && p0v.WantRunning() && p0v.RunSSH();
  bool oldShields = p0v.Valid() && p0v.ShieldsUp();
  bool oldCheck = p0v.Valid() && p0v.Deref().AutoUpdate.Check;

  setAtomicValuesFromPrefsLocked(ipn::View(std::make_shared<const ipn::Prefs>(n)));
  if (p0v.Valid()) n.Persist = p0v.Deref().Persist;  // an edit never changes the login state
  (void)reconcilePrefsLocked(n);

  auto nview = ipn::View(std::make_shared<const ipn::Prefs>(n));
  vellcfg::Hostinfo hi = hostinfo ? *hostinfo : vellcfg::Hostinfo{};
  applyPrefsToHostinfoLocked(hi, nview);
  bool hostInfoChanged = !hostinfo || !(hi == *hostinfo);
  hostinfo = std::make_shared<const vellcfg::Hostinfo>(std::move(hi));
  std::shared_ptr<controlclient::Client> c = cc;

  updateFilterLocked(nview);
  (void)oldSSH;  // no SSH server runs in this build

  if (nm && nm->SelfNode) {
    auto [up, ok] = cn->UserByID(nm->SelfNode->User);
    if (ok && !up.Deref().LoginName.empty()) {
      const std::string& name = up.Deref().LoginName;
      if (!p0v.Valid() || !p0v.Deref().Persist) {
        logf("active login: %s", name);
      } else {
        if (p0v.Deref().Persist->UserProfile.LoginName != name) {
          logf("active login: %q (changed from %q)", name, p0v.Deref().Persist->UserProfile.LoginName);
        }
        persist::Persist ps = *n.Persist;
        ps.UserProfile = up.Deref();
        n.Persist = Box<persist::Persist>(std::move(ps));
        nview = ipn::View(std::make_shared<const ipn::Prefs>(n));
      }
    }
  }

  ipn::NetworkProfile np = cn->NetworkProfile();
  if (np == ipn::NetworkProfile{}) np = pm->CurrentProfile().NetworkProfile();
  if (Error err = pm->SetPrefs(nview, np)) {
    logf("failed to save new controlclient state: %v", err);
  } else if (n.WantRunning) {
    resetAlwaysOnOverrideLocked();
  }
  pauseOrResumeControlClientLocked();
  updateWarnSync(nview);
  updateNoSNATWarning(nview);
  if (oldShields != n.ShieldsUp || hostInfoChanged) {
    taskTracker_.Spawn("doSetHostinfoFilterServices", [wb = weak_from_this()] {
      if (auto b = wb.lock()) b->doSetHostinfoFilterServices();
    });
  }
  if (nm && nm->DERPMap) {
    if (auto m = nb_.magicSock) m->SetDERPMap(nm->DERPMap, false);
  }
  if (!oldWant && n.WantRunning && c) {
    logf("transitioning to running; doing Login...");
    c->Login(controlclient::LoginFlags(loginFlags));
  }
  if (oldWant != n.WantRunning) {
    stateMachineLocked();
  } else {
    authReconfigLocked();
  }
  if (!oldCheck && n.AutoUpdate.Check && lastClientVersion) {
    ipn::Notify cv;
    cv.ClientVersion = std::make_shared<vellcfg::ClientVersion>(*lastClientVersion);
    sendLocked(std::move(cv));
  }
  ipn::Notify pn;
  pn.Prefs = std::make_shared<const ipn::Prefs>(n);
  sendLocked(std::move(pn));
  return nview;
}

void localBackendImpl::setAtomicValuesFromPrefsLocked(const ipn::PrefsView& p) {
  sshAtomicBool.store(p.Valid() && p.RunSSH() && !envknob::Bool("CV_DISABLE_SSH_SERVER"));
  exposeRemoteWebClientAtomicBool.store(p.Valid() && p.RunWebClient());
  if (!p.Valid()) {
    containsViaIPFuncAtomic.Store(std::make_shared<const viaRouteTest>());
    setTCPPortsIntercepted({});
    serveResetLocked();
    return;
  }
  std::vector<netip::Prefix> via;
  if (p.Deref().AdvertiseRoutes) {
    for (const auto& r : *p.Deref().AdvertiseRoutes) {
      if (cvaddr::IsViaPrefix(r)) via.push_back(r);
    }
  }
  containsViaIPFuncAtomic.Store(std::make_shared<const viaRouteTest>(via));
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(p);
}

bool localBackendImpl::isDefaultServerLocked() {
  ipn::PrefsView p = pm->CurrentPrefs();
  if (!p.Valid() || !polc) return true;
  return p.Deref().ControlURLOrDefault(*polc) == ipn::DefaultControlURL();
}

void localBackendImpl::startReconnectTimerLocked(Duration d) {
  resetReconnectTimerLocked();
  // An edit after Shutdown arms nothing that would log in later.
  if (shutdownCalled) return;
  uint64_t gen = reconnectGen;
  ipn::ProfileID profileID = pm->CurrentProfile().ID();
  std::string name = pm->CurrentProfile().Name();
  std::weak_ptr<localBackendImpl> weak = weak_from_this();
  reconnectTimer = clock_->AfterFunc(d, [weak, gen, profileID, name, d] {
    auto b = weak.lock();
    if (!b) return;
    MutexLock l(b->mu);
    // A stopped or replaced timer may still fire once; only the current one reconnects.
    if (!b->reconnectTimer || b->reconnectGen != gen) return;
    b->reconnectTimer = Timer();
    if (b->pm->CurrentProfile().ID() != profileID) return;
    ipn::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.Prefs.WantRunning = true;
    auto r = b->editPrefsLocked(ipnauth::Unrestricted(), mp);
    if (r.ok()) {
      b->logf("automatically reconnected as %q after %v", name, d);
    } else {
      b->logf("failed to automatically reconnect as %q after %v: %v", name, d, r.err());
    }
  });
  logf("reconnect for %q has been scheduled and will be performed in %v", name, d);
}

void localBackendImpl::resetAlwaysOnOverrideLocked() {
  overrideAlwaysOn = false;
  resetReconnectTimerLocked();
}

}  // namespace hollin::ipnlocal
