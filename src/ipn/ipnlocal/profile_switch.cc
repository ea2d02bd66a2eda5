// Profile switching, interactive login and other backend operations (the side requests and host
// checks are in side_requests.cc).
#include <filesystem>
#include <system_error>

#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

std::vector<ipn::LoginProfileView> localBackendImpl::ListProfiles() {
  MutexLock l(mu);
  return pm->Profiles();
}

ipn::LoginProfileView localBackendImpl::CurrentProfile() {
  MutexLock l(mu);
  return pm->CurrentProfile();
}

namespace {
// A login URL younger than this is shown again instead of asking control for a new one.
constexpr Duration kAuthURLReuse = std::chrono::hours(167);
}  // namespace

// The health check comes before mu is taken and before any profile changes. The dial plan is
// dropped unconditionally here, whereas SwitchProfile first compares control URLs.
Error localBackendImpl::NewProfile() {
  if (health_.IsUnhealthy(ipn::StateStoreHealthWarnable())) {
    return Errorf("cannot log in when state store is unhealthy");
  }
  MutexLock l(mu);
  auto r = pm->SwitchToNewProfile();
  if (!r.ok()) return r.err();
  resetDialPlan();
  return resetForProfileChangeLocked();
}

// The old control URL must be read before SwitchToProfileByID, which replaces the manager's
// current prefs. If the manager reports no change (the ID is already current), the running node is
// left alone and nothing is reset.
Error localBackendImpl::SwitchProfile(const ipn::ProfileID& id) {
  MutexLock l(mu);
  std::string oldURL;
  ipn::PrefsView p0 = pm->CurrentPrefs();
  if (p0.Valid() && polc) oldURL = p0.Deref().ControlURLOrDefault(*polc);
  auto r = pm->SwitchToProfileByID(id);
  if (!r.ok()) return r.err();
  if (!r->second) return {};
  ipn::PrefsView p1 = pm->CurrentPrefs();
  std::string newURL = p1.Valid() && polc ? p1.Deref().ControlURLOrDefault(*polc) : std::string();
  if (newURL != oldURL) resetDialPlan();
  return resetForProfileChangeLocked();
}

// An ID the manager does not know counts as success, so deleting the same profile twice is
// harmless to the caller; that path returns before any directory is touched.
Error localBackendImpl::DeleteProfile(const ipn::ProfileID& id) {
  MutexLock l(mu);
  // Worked out before the deletion, because deleting the current profile makes the manager switch
  // to a new one and the comparison would then fail.
  bool current = pm->CurrentProfile().Valid() && pm->CurrentProfile().ID() == id;
  if (Error err = pm->DeleteProfile(id)) {
    if (err.Message() == "profile not found") return {};
    return err;
  }
  if (!id.empty() && !CorvaneVarRoot().empty()) {
    // The path helper refuses IDs that are not profile IDs, so nothing outside the profile-data
    // directory is removed; remove_all never follows symbolic links.
    auto dir = profileDataPathLocked(id);
    if (dir.ok() && !dir->empty()) {
      // The error_code overload keeps a filesystem failure from throwing. The profile is already
      // gone from the manager by now, so leftover files are logged and do not fail the call.
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
      if (ec) logf("warning: removing profile data for %q: %v", id, ec.message());
    }
  }
  if (current) return resetForProfileChangeLocked();
  return {};
}

// The control client is detached before the machine key and profiles it was started with are
// cleared. Its Shutdown is handed to the task tracker instead of being called here with mu held.
Error localBackendImpl::ResetAuth() {
  MutexLock l(mu);
  if (auto prev = resetControlClientLocked()) {
    taskTracker_.Spawn("ResetAuth.ccShutdown", [prev] { prev->Shutdown(); });
  }
  if (Error err = clearMachineKeyLocked()) return err;
  if (Error err = pm->DeleteAllProfilesForUser()) return err;
  resetDialPlan();
  return resetForProfileChangeLocked();
}

Error localBackendImpl::StartLoginInteractive(const Context& ctx) {
  return StartLoginInteractiveAs(ctx, ipnauth::Unrestricted());
}

Error localBackendImpl::StartLoginInteractiveAs(const Context&, const ipnauth::Actor& actor) {
  if (health_.IsUnhealthy(ipn::StateStoreHealthWarnable())) {
    return Errorf("cannot log in when state store is unhealthy");
  }
  MutexLock l(mu);
  // Without a control client (a failed start or reset) there is nobody to ask.
  if (!cc) return Errorf("not running");
  // The comparison is strict: a URL 166 hours old is shown again, one exactly 167 hours old is
  // not.
  bool reuse = !authURL.empty() && clock_->Since(authURLTime) < kAuthURLReuse;
  auto name = actor.Username();
  const std::string who = name.ok() ? *name : std::string();
  const authRecipient asker{who, toNotificationTarget(actor)};
  // On reuse the asker is passed straight to popBrowserAuthNowLocked. Otherwise it is stored
  // before Login, so it is already in place when a new URL comes back.
  if (!reuse) authActor = asker;
  logf("StartLoginInteractiveAs(%q): url=%v", who, reuse);
  if (reuse) {
    popBrowserAuthNowLocked(authURL, keyExpired, &asker);
  } else {
    cc->Login(controlclient::LoginFlags(loginFlags | LoginFlagInteractive));
  }
  return {};
}

void localBackendImpl::resetDialPlan() {
  if (dialPlan->Reset()) logf("resetDialPlan: did reset");
}

// Rebuilds the per-node state around whatever profile the manager now holds, so callers change the
// profile first and keep mu held throughout. After shutdown it does nothing and reports success.
Error localBackendImpl::resetForProfileChangeLocked() {
  if (shutdownCalled) return {};
  auto nb = nodeBackend::newNodeBackend(ctx_, logf, sys_->Bus.Get());
  auto prev = currentNode();
  // The new node backend is published before the old one is shut down, so currentNode() does not
  // hand out one that is already stopped.
  currentNodeAtomic->Store(std::make_shared<const currentNodeRecord>(currentNodeRecord{nb}));
  if (prev) prev->shutdown(Errorf("profile changed"));
  // The destructor marks the new backend ready on each return path below, including the early
  // error return, and after startLocked has finished.
  struct readyOnExit {
    std::shared_ptr<nodeBackend> n;
    ~readyOnExit() { n->ready(); }
  } ready{nb};

  // The null map, invalid prefs and empty node view clear what the previous profile left in the
  // net map, filter and engine.
  setNetMapLocked(nullptr);
  updateFilterLocked(ipn::PrefsView());
  e->SetSelfNode(vellcfg::NodeView());
  if (auto old = resetControlClientLocked()) {
    taskTracker_.Spawn("resetForProfileChange.ccShutdown", [old] { old->Shutdown(); });
  }
  // The error is held back so that the remaining fields are still reset and extensions still hear
  // of the new profile; it is returned just before startLocked, which is then skipped.
  Error vkaErr = initVKALocked();
  lastSuggestedExitNode = {};
  keyExpired = false;
  overrideExitNodePolicy = false;
  resetAlwaysOnOverrideLocked();
  extHost_->NotifyProfileChange(pm->CurrentProfile(), pm->CurrentPrefs(), false);
  setAtomicValuesFromPrefsLocked(pm->CurrentPrefs());
  enterStateLocked(ipn::State::NoState);
  health_.SetLocalLogConfigHealth(Error());
  if (vkaErr) return vkaErr;
  return startLocked(ipn::Options{});
}

void localBackendImpl::SwitchToBestProfile(std::string_view) {}

Result<std::vector<EndpointChange>> localBackendImpl::GetPeerEndpointChanges(const Context&, netip::Addr ip) {
  auto [p, ok] = lookups_->PeerForIP(ip);
  if (!ok) return Errorf("no matching peer");
  if (p.IsSelf) return Errorf("%v is local Corvane IP", ip);
  if (!nb_.magicSock) return Errorf("getting endpoint changes: no magic socket");
  auto r = nb_.magicSock->GetEndpointChanges(p.Node);
  if (!r.ok()) return Errorf("getting endpoint changes: %w", r.err());
  return std::move(*r);
}

std::shared_ptr<const vellcfg::DERPMap> localBackendImpl::DERPMap() { return currentNode()->DERPMap(); }

}  // namespace hollin::ipnlocal
