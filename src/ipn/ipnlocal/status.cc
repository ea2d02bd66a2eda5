// Control-client status handling: each status becomes preference and profile updates, key-expiry
// bookkeeping, an installed network map, notifications and a state-machine run.
#include <algorithm>

#include "base/io/io.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/netcheck/report.h"
#include "util/vizerror/vizerror.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {

namespace {

// One interested session is enough. The answer decides whether a new map's users and full peer
// list are copied into a notification, so maps cost less while nobody listens for peers.
bool anyWatcherWantsPeers(const std::map<std::string, std::shared_ptr<watchSession>>& ws) {
  for (const auto& [id, s] : ws) {
    if (s->mask & (ipn::NotifyPeerChanges | ipn::NotifyPeerPatches)) return true;
  }
  return false;
}

}  // namespace

// Entry point for the control client's callbacks. The shutdown flag is read before mu is taken, so
// a callback that arrives during the client's shutdown returns without waiting for the lock.
void localBackendImpl::SetControlClientStatus(controlclient::Client* c, const controlclient::Status& st) {
  DeadlockCheck dc = CheckDeadlocks();
  if (ignoreControlClientUpdates.load()) {
    logf("ignoring SetControlClientStatus during controlclient shutdown");
    return;
  }
  MutexLock l(mu);
  setControlClientStatusLocked(c, st);
}

// Requires mu, but may release and retake it once around the lock sync below, so a caller must not
// rely on state it read under mu before the call.
void localBackendImpl::setControlClientStatusLocked(controlclient::Client* c,
                                                const controlclient::Status& in) {
  controlclient::Status st = in;
  // A replaced client can still deliver a late status. A null c passes only while cc is null too,
  // which is how a map is applied before any client exists.
  if (c != cc.get()) {
    logf("Ignoring SetControlClientStatus from old client");
    return;
  }
  // An error status ends here: a map or URL it carries is not applied, and the call count stays
  // put, so an expiry timer armed earlier remains valid.
  if (st.Err) {
    if (Is(st.Err, io::ErrEOF())) {
      logf("[v1] Received error: EOF");
      return;
    }
    logf("Received error: %v", st.Err);
    if (const vizerror::Error* ve = vizerror::As(st.Err)) {
      ipn::Notify n;
      n.ErrMessage = ve->Message();
      sendToLocked(std::move(n), "");
    }
    return;
  }
  // This number identifies the status. The timer armed below carries it, and handleNetmapExpiry
  // gives up once a later status has advanced the count.
  const int32_t callID = ++numClientStatusCalls;
  const Time now = clock_->Now();
  if (st.NetMap) {
    // Peers whose keys ran out must not stay usable; the map is copied only when one did.
    if (em) {
      auto flagged = std::make_shared<netmap::NetworkMap>(*st.NetMap);
      em->flagExpiredPeers(*flagged, now);
      // The flagged copy replaces the shared map only if flagging altered the peer list; otherwise
      // it is dropped and the original stays in use.
      if (!std::equal(flagged->Peers.begin(), flagged->Peers.end(), st.NetMap->Peers.begin(),
                      st.NetMap->Peers.end())) {
        st.NetMap = std::move(flagged);
      }
    }
    nmExpiryTimer.Stop();
    nmExpiryTimer = Timer();
    if (em) {
      auto next = em->nextPeerExpiry(st.NetMap.get(), now);
      if (!next.IsZero()) {
        // The ten extra seconds make the timer fire after the key has run out, not on the edge: an
        // expiry 60 s ahead arms a 70 s timer.
        Duration d = next.Sub(now) + std::chrono::seconds(10);
        // A weak pointer, so that a pending timer does not keep the backend alive.
        std::weak_ptr<localBackendImpl> wb = weak_from_this();
        // The timer re-applies this status with the map of its time, so it need not hold this one.
        controlclient::Status again = st;
        again.NetMap = nullptr;
        nmExpiryTimer = clock_->AfterFunc(d, [wb, callID, again = std::move(again), d] {
          if (auto b = wb.lock()) b->handleNetmapExpiry(callID, again, d);
        });
      }
    }
  }
  // Both values are captured before the steps below can unblock the engine or clear authURL,
  // because later decisions need the situation as the status found it.
  const bool wasBlocked = blocked;
  const bool authInProgress = !authURL.empty();
  bool extended = false;
  if (st.NetMap) {
    const auto& self = st.NetMap->SelfNode;
    // A zero KeyExpiry means the key does not expire, and a map without a self node counts as not
    // expired. So extended is true only on the change from expired to not expired.
    bool expired = self && !self->KeyExpiry.IsZero() && self->KeyExpiry.Before(now);
    extended = keyExpired && !expired;
    keyExpired = expired;
  }
  if (extended && wasBlocked) blockEngineUpdatesLocked(false);
  // A routine status from a logged-in client, with nothing blocked and no auth URL pending, skips
  // this block, so LoginFinished marks a real transition.
  if (st.LoggedIn && (wasBlocked || authInProgress)) {
    if (wasBlocked) blockEngineUpdatesLocked(false);
    authReconfigLocked();
    ipn::Notify n;
    n.LoginFinished = empty::Message{};
    sendToLocked(std::move(n), "");
  }

  auto nb = currentNode();
  ipn::Prefs prefs = *pm->CurrentPrefs().AsStruct();
  auto oldMap = nb->NetMap();
  // A status without a map borrows the names of the installed one, so saving preferences for it
  // does not blank the profile's domain and display name.
  const netmap::NetworkMap* describe = st.NetMap ? st.NetMap.get() : oldMap.get();
  bool changed = false;
  if (prefs.ControlURL.empty() && polc) {
    prefs.ControlURL = prefs.ControlURLOrDefault(*polc);
    changed = true;
  }
  if (st.Persist &&
      !(prefs.Persist && persist::Equals(st.Persist.get(), &*prefs.Persist))) {
    prefs.Persist = Box<persist::Persist>(*st.Persist);
    changed = true;
  }
  if (st.LoggedIn) {
    // A pending auth URL means this login completes an interactive one, so the URL, its time and
    // its actor are cleared together and WantRunning is switched on. Without one, WantRunning is
    // left as it was.
    if (authInProgress) {
      authURL.clear();
      authURLTime = Time();
      authActor.reset();
      if (!prefs.WantRunning) prefs.WantRunning = true;
      changed = true;
    }
    if (prefs.LoggedOut) {
      prefs.LoggedOut = false;
      changed = true;
    }
  }
  if (reconcilePrefsLocked(prefs)) changed = true;
  // The first map to name a domain forces a save even with unchanged preferences; otherwise the
  // profile would keep its empty domain.
  if (pm->CurrentProfile().NetworkProfile().DomainName.empty() && st.NetMap &&
      !st.NetMap->Domain.empty()) {
    changed = true;
  }
  const bool displayChanged =
      st.NetMap && st.NetMap->VellnetDisplayName() !=
                       pm->CurrentProfile().NetworkProfile().DisplayName;
  if (changed || displayChanged) {
    ipn::NetworkProfile np;
    if (describe) {
      np.QuillDNSName = describe->QuillDNSSuffix();
      np.DomainName = describe->Domain;
      np.DisplayName = describe->VellnetDisplayName();
    }
    auto pv = ipn::View(std::make_shared<const ipn::Prefs>(prefs));
    if (Error err = pm->SetPrefs(pv, np)) logf("Failed to save new controlclient state: %v", err);
    ipn::Notify n;
    n.Prefs = std::make_shared<const ipn::Prefs>(prefs);
    sendToLocked(std::move(n), "");
  }
  if (Error err = initVKALocked()) logf("initVKALocked: %v", err);

  if (st.NetMap) {
    std::shared_ptr<const netmap::NetworkMap> nm = st.NetMap;
    capVellnetLock = nm->HasCap(nodecap::VellnetLock);
    // The lock's reconciliation asks the coordination server, so it runs with mu released. Only a
    // live client's map starts one: the cached map at start has no server behind it yet.
    if (c != nullptr) {
      const ipn::Prefs syncPrefs = *pm->CurrentPrefs().AsStruct();
      mu.Unlock();
      Error err = vkaSyncIfNeeded(*nm, syncPrefs);
      mu.Lock();
      if (err) logf("[v1] VKA sync error: %v", err);
      // While mu was free, another client may have taken over or shutdown begun. Carrying on would
      // install a stale map, so the status stops here; preferences saved above stay saved.
      if (c != cc.get() || shutdownCalled) {
        logf("Ignoring SetControlClientStatus from old client");
        return;
      }
    }
    setWebClientAtomicBoolLocked(nm.get());
    if (cc) cc->SetVKAHead(vkaHeadLocked());
    // Peers without a signature the lock accepts never reach the installed map.
    if (vka && !envknob::VKASkipSignatureCheck()) {
      // The map is shared and const, so filtering works on a private copy.
      auto filtered = std::make_shared<netmap::NetworkMap>(*nm);
      vkaFilterNetmapLocked(*filtered);
      nm = std::move(filtered);
    } else if (!envknob::VKASkipSignatureCheck()) {
      health_.SetVKAHealth(Error());
    }
    const bool wantPeers = anyWatcherWantsPeers(notifyWatchers);
    // Collected before setNetMapLocked, because removals are the old IDs missing from the new map.
    // Old peers 1, 2, 3 and new peers 2, 3, 4 give PeersRemoved 1, while PeersChanged carries all
    // of 2, 3, 4.
    std::vector<vellcfg::NodeID> oldPeers;
    if (wantPeers && oldMap) {
      for (const auto& p : oldMap->Peers) oldPeers.push_back(p->ID);
    }
    setNetMapLocked(nm);
    updateFilterLocked(pm->CurrentPrefs());

    // This network demands logs that the environment turned off. WantRunning is saved as false,
    // watchers get the message, and the function returns before the engine, DERP and state-machine
    // steps.
    if (envknob::Bool("CV_NO_LOGS_NO_SUPPORT") && nm->HasCap("data-plane-audit-logs")) {
      const std::string msg =
          "vellnet requires logging to be enabled. Remove --no-logs-no-support from corvaned "
          "command line.";
      health_.SetLocalLogConfigHealth(Errorf("%s", msg));
      ipn::Prefs off = *pm->CurrentPrefs().AsStruct();
      off.WantRunning = false;
      ipn::NetworkProfile np{nm->QuillDNSSuffix(), nm->Domain, nm->VellnetDisplayName()};
      if (Error err = pm->SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(off)), np)) {
        logf("Failed to save new controlclient state: %v", err);
      }
      ipn::Notify n;
      n.ErrMessage = msg;
      n.Prefs = std::make_shared<const ipn::Prefs>(std::move(off));
      sendToLocked(std::move(n), "");
      return;
    }
    if (oldMap) {
      std::string diff = nm->ConciseDiffFrom(*oldMap);
      if (diff.find_first_not_of(" \t\n") == std::string::npos) {
        logf("[v1] netmap diff: (none)");
      } else {
        logf("[v1] netmap diff:\n%v", diff);
      }
    }
    e->SetSelfNode(nm->SelfNode ? vellcfg::NodeView(nm->SelfNode) : vellcfg::NodeView());
    if (nb_.magicSock && nm->DERPMap) {
      if (!c && nm->Cached && nm->SelfNode && nm->SelfNode->HomeDERP != vellcfg::DERPRegionID()) {
        nb_.magicSock->SetDERPMap(nm->DERPMap, false);
        health_.SetOutOfPollNetMap();
        // With no network check run yet, the cached home region is the only one known.
        auto rep = std::make_shared<netcheck::Report>();
        rep->PreferredDERP = int(nm->SelfNode->HomeDERP.Int());
        nb_.magicSock->MaybeSetNearestDERP(rep, true);
      } else {
        nb_.magicSock->SetDERPMap(nm->DERPMap, true);
      }
    }
    if (nb_.magicSock) nb_.magicSock->SetOnlyTCP443(nm->HasCap("only-tcp-443"));
    health_.SetDERPMap(nm->DERPMap);

    ipn::Notify n;
    if (nm->SelfNode) n.SelfChange = std::make_shared<const vellcfg::Node>(*nm->SelfNode);
    if (wantPeers) {
      for (const auto& [id, up] : nm->UserProfiles) {
        if (up) n.UserProfiles[id] = *up;
      }
      std::set<vellcfg::NodeID> now;
      for (const auto& p : nm->Peers) {
        n.PeersChanged.push_back(std::make_shared<const vellcfg::Node>(*p));
        now.insert(p->ID);
      }
      for (auto id : oldPeers) {
        if (!now.count(id)) n.PeersRemoved.push_back(id);
      }
    }
    sendToLocked(std::move(n), "");
  }
  if (!st.URL.empty()) {
    // Only the first 20 characters are logged, which keeps the full login URL out of the logs.
    logf("Received auth URL: %.20v...", st.URL);
    setAuthURLLocked(st.URL);
  }
  stateMachineLocked();
  authReconfigLocked();
}

// Runs from the timer without mu. Re-applying the status flags the peers that have expired by now
// and arms the timer for the next expiry, so one timer at a time covers them all.
void localBackendImpl::handleNetmapExpiry(int32_t callID, controlclient::Status st, Duration d) {
  DeadlockCheck dc = CheckDeadlocks();
  if (ignoreControlClientUpdates.load()) {
    logf("ignoring netmap expiry during controlclient shutdown");
    return;
  }
  MutexLock l(mu);
  // If call 7 armed the timer and status 8 has been counted since, this run is out of date and
  // does nothing.
  if (numClientStatusCalls.load() != callID) return;
  // The peers as deltas left them, not as the status first brought them: re-applying the old map
  // would undo every delta since.
  auto nm = currentNode()->netMapWithPeers();
  if (!nm) return;
  logf("setClientStatus: netmap expiry timer triggered after %v", d);
  st.NetMap = std::move(nm);
  setControlClientStatusLocked(cc.get(), st);
}

}  // namespace hollin::ipnlocal
