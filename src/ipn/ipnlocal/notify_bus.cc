// The notification bus: watch sessions, per-session shaping, login-URL hand-off and the engine-status
// poll of engine watchers.
#include "base/http/url.h"
#include "base/json/json.h"
#include "base/select.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "util/rands/rands.h"
#include "version/version.h"

namespace hollin::ipnlocal {

namespace {

// A session with this many unread notifications has a full queue. At the next one sendToLocked
// closes it, or waits for room if its mask has NotifyInProcessNoDisconnect.
constexpr size_t kSessionQueue = 128;

// The product's own login domain, used when the control URL is the default one (a build setting,
// empty by default).
std::string_view productDomain() { return ""; }

ipn::Notify versionOnly(std::string err) {
  ipn::Notify n;
  n.Version = version::Long();
  n.ErrMessage = std::move(err);
  return n;
}

bool hasPeers(ipn::NotifyWatchOpt mask) {
  return (mask & (ipn::NotifyPeerChanges | ipn::NotifyPeerPatches)) != 0;
}

}  // namespace

void localBackendImpl::WatchNotifications(const Context& ctx, ipn::NotifyWatchOpt mask,
                                      std::function<void()> onWatchAdded,
                                      std::function<bool(const ipn::Notify&)> fn) {
  WatchNotificationsAs(ctx, ipnauth::Unrestricted(), mask, std::move(onWatchAdded), std::move(fn));
}

// Blocks the caller for the whole watch, until ctx ends, fn returns false or the session is closed
// for lagging. Both callbacks run on this thread without mu held.
void localBackendImpl::WatchNotificationsAs(const Context& ctx, const ipnauth::Actor& actor,
                                        ipn::NotifyWatchOpt mask,
                                        std::function<void()> onWatchAdded,
                                        std::function<bool(const ipn::Notify&)> fn) {
  // An obsolete bit is answered with one error notification before any session exists, so
  // onWatchAdded is not called and fn's result does not matter.
  if (mask & ipn::ObsoleteNotifyRateLimit) {
    (void)fn(versionOnly("the NotifyRateLimit IPN bus subscription bit is no longer supported"));
    return;
  }
  if (mask & ipn::ObsoleteNotifyInitialNetMap) {
    (void)fn(versionOnly(
        "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from "
        "NotifyInitialStatus instead"));
    return;
  }
  auto s = std::make_shared<watchSession>();
  s->ch = std::make_shared<Chan<std::shared_ptr<const ipn::Notify>>>(kSessionQueue);
  s->sessionID = rands::HexString(16);
  s->mask = mask;
  // A borrowed pointer: actor must live until this call returns. done() takes the session out of
  // notifyWatchers before that, so later sends do not read it.
  s->owner = &actor;

  std::optional<ipn::Notify> ini;
  {
    DeadlockCheck dc = CheckDeadlocks();
    // The snapshot and the registration share one hold of mu. A change made after the snapshot
    // therefore finds the session registered and is queued for it, so none falls in between.
    MutexLock l(mu);
    constexpr uint64_t initialBits = ipn::NotifyInitialState | ipn::NotifyInitialPrefs |
                                     ipn::NotifyInitialHealthState |
                                     ipn::NotifyInitialClientVersion |
                                     ipn::NotifyInitialDriveShares |
                                     ipn::NotifyPeerWireGuardState;
    if (mask & initialBits) {
      ini.emplace();
      ini->Version = version::Long();
      if (mask & ipn::NotifyInitialState) {
        ini->SessionID = s->sessionID;
        ini->State = state;
        if (state == ipn::State::NeedsLogin && !authURL.empty()) ini->BrowseToURL = authURL;
      }
      if (mask & ipn::NotifyInitialPrefs) {
        // The keys are stripped from a copy, so the profile manager's own prefs keep them.
        ipn::Prefs p = *pm->CurrentPrefs().AsStruct();
        stripKeysFromPrefs(p);
        ini->Prefs = std::make_shared<const ipn::Prefs>(std::move(p));
      }
      if (mask & ipn::NotifyInitialHealthState) {
        if (auto j = json::Marshal(health_.CurrentState()); j.ok()) ini->Health = json::RawMessage(*j);
      }
      if ((mask & ipn::NotifyInitialClientVersion) && pm->CurrentPrefs().Valid() &&
          pm->CurrentPrefs().AutoUpdate().Check) {
        ini->ClientVersion = lastClientVersion;
      }
      if ((mask & ipn::NotifyInitialDriveShares) && pm->CurrentPrefs().Valid() &&
          DriveSharingEnabled()) {
        const auto& shares = pm->CurrentPrefs().Deref().DriveShares;
        // A null share list goes out as an empty one, so the watcher gets a value whenever sharing
        // is enabled.
        ini->DriveShares = shares ? *shares : std::vector<Box<drive::Share>>{};
      }
      if (mask & ipn::NotifyPeerWireGuardState) {
        for (const auto& [id, st] : peerWGState) ini->PeerState[id.String()] = st;
      }
    }
    // The session has its own context under the caller's: the caller can end the watch, and done()
    // can end the engine poll without touching the caller's context.
    auto cc = WithCancel(ctx);
    s->ctx = cc.ctx;
    s->cancel = cc.cancel;
    notifyWatchers[s->sessionID] = s;
  }
  auto done = [&] {
    {
      MutexLock l(mu);
      auto it = notifyWatchers.find(s->sessionID);
      // The session may already be gone, since closeLaggingWatchSessionLocked erases it too. The
      // cancel below is still needed then, to stop the engine poll.
      if (it != notifyWatchers.end() && it->second == s) notifyWatchers.erase(it);
    }
    s->cancel();
  };
  // The session is already registered here, so whatever this callback causes to be sent waits in
  // the queue.
  if (onWatchAdded) onWatchAdded();
  // The initial state goes straight to fn and not through the queue, so it comes before every
  // queued notification.
  if (ini && !fn(*ini)) return done();
  if (mask & ipn::NotifyWatchEngineUpdates) {
    // If the backend is gone before the task starts, the task does nothing. Once the lock
    // succeeds, the task holds the backend until the poll returns.
    std::weak_ptr<localBackendImpl> wb = weak_from_this();
    Context sctx = s->ctx;
    taskTracker_.Spawn("ipnlocal.pollRequestEngineStatus", [wb, sctx] {
      if (auto b = wb.lock()) b->pollRequestEngineStatus(sctx);
    });
  }
  for (;;) {
    // The context-aware receive waits on the stack: a notification sent to many sessions costs
    // none of them an allocation. Nothing: the channel closed or the watch ended.
    std::optional<std::shared_ptr<const ipn::Notify>> got = s->ch->Recv(s->ctx);
    if (!got) break;
    if (*got && !fn(**got)) break;
  }
  done();
}

void localBackendImpl::pollRequestEngineStatus(const Context& ctx) {
  // The first request goes out after one full tick, not at once.
  Ticker t = clock_->NewTicker(std::chrono::seconds(2));
  for (;;) {
    bool stop = false;
    // The watcher may outlive the backend: the poll also ends with it, at Shutdown.
    Select({OnRecv(t.C(), [](std::optional<Time>) {}), OnDone(ctx, [&] { stop = true; }),
            OnDone(ctx_, [&] { stop = true; })});
    if (stop) break;
    e->RequestStatus();
  }
  t.Stop();
}

void localBackendImpl::send(ipn::Notify n) {
  MutexLock l(mu);
  sendToLocked(std::move(n), "");
}

void localBackendImpl::sendLocked(ipn::Notify n) { sendToLocked(std::move(n), ""); }

// An actor with an empty user ID and a zero client ID gives the empty target, which sendToLocked
// treats as every session.
localBackendImpl::notificationTarget localBackendImpl::toNotificationTarget(const ipnauth::Actor& actor) {
  return notificationTarget(std::string(actor.UserID()), actor.ClientID().first);
}

// Builds one immutable notification and queues it for each matching session. Delivery to fn
// happens later, on the watcher's own thread.
void localBackendImpl::sendToLocked(ipn::Notify n, const notificationTarget& target) {
  if (n.Prefs) {
    // The caller may share n.Prefs with others, so the keys are removed from a copy.
    ipn::Prefs p = *n.Prefs;
    stripKeysFromPrefs(p);
    n.Prefs = std::make_shared<const ipn::Prefs>(std::move(p));
  }
  if (n.Version.empty()) n.Version = version::Long();
  if (extHost_) {
    // The hooks run once per notification with mu held, before it becomes const and shared. What
    // they change reaches every matching session.
    for (const auto& f : extHost_->Hooks().MutateNotifyLocked) f(n);
  }
  auto msg = std::make_shared<const ipn::Notify>(std::move(n));
  // The empty target reaches every session; any other only owned ones, of its user when it names
  // one, and of its client when it names one.
  auto matches = [&target](const watchSession& s) {
    if (target.userID.empty() && target.clientID.IsZero()) return true;
    if (!s.owner) return false;
    if (!target.userID.empty() && std::string(s.owner->UserID()) != target.userID) return false;
    if (target.clientID.IsZero()) return true;
    auto [id, ok] = s.owner->ClientID();
    return ok && id == target.clientID;
  };
  // Closing a session erases it from notifyWatchers, which would invalidate the iterator of the
  // loop below, so laggards are collected first.
  std::vector<std::shared_ptr<watchSession>> lagging;
  for (auto& [id, s] : notifyWatchers) {
    if (!matches(*s)) continue;
    auto m = notifyForSessionLocked(*s, msg);
    if (s->ch->TrySend(m)) continue;
    if (s->mask & ipn::NotifyInProcessNoDisconnect) {
      (void)s->ch->Send(std::move(m), s->ctx);
      continue;
    }
    lagging.push_back(s);
  }
  for (auto& s : lagging) closeLaggingWatchSessionLocked(s);
}

// Returns n itself when the session may see all of it, so many sessions share one object;
// otherwise a trimmed copy. It also records what the session has been sent, so call it once per
// notification and session.
std::shared_ptr<const ipn::Notify> localBackendImpl::notifyForSessionLocked(
    watchSession& s, const std::shared_ptr<const ipn::Notify>& n) {
  if (n->SelfChange) {
    const auto& old = s.lastSentSelf;
    // Profiles are remembered per self node. When its ID, stable ID or user changes, the memory is
    // dropped and the profiles are sent again.
    if (!old || old->ID != n->SelfChange->ID || old->StableID != n->SelfChange->StableID ||
        old->User != n->SelfChange->User) {
      s.lastSentUserProfile.clear();
    }
    s.lastSentSelf = n->SelfChange;
  }
  const bool peers = hasPeers(s.mask);
  std::optional<ipn::Notify> c;
  // Makes the copy at the first change only; later steps edit the same copy. Conditions keep
  // reading n, which stays whole.
  auto copy = [&]() -> ipn::Notify& {
    if (!c) c.emplace(*n);
    return *c;
  };
  if (!n->UserProfiles.empty()) {
    if (!peers) {
      copy().UserProfiles.clear();
    } else {
      std::map<int64_t, vellcfg::UserProfile> fresh;
      for (const auto& [id, up] : n->UserProfiles) {
        auto it = s.lastSentUserProfile.find(id);
        if (it != s.lastSentUserProfile.end() && it->second == up) continue;
        fresh[id] = up;
        s.lastSentUserProfile[id] = up;
      }
      // With three profiles of which one was already sent unchanged, fresh holds two and replaces
      // the list. With three new ones the sizes agree and no copy is needed.
      if (fresh.size() != n->UserProfiles.size()) copy().UserProfiles = std::move(fresh);
    }
  }
  if (!peers && (!n->PeersChanged.empty() || !n->PeersRemoved.empty())) {
    copy().PeersChanged.clear();
    c->PeersRemoved.clear();
  }
  const bool patches = n->PeerChangedPatch && !n->PeerChangedPatch->empty();
  // A watcher that takes changes but not patches gets the whole node for each patch. The node is
  // read from the current node backend, so it shows the new values only if the delta was installed
  // before this send. A peer that is gone is skipped.
  if (patches && (s.mask & ipn::NotifyPeerChanges) && !(s.mask & ipn::NotifyPeerPatches)) {
    auto nb = currentNode();
    auto& out = copy().PeersChanged;
    for (const auto& p : *n->PeerChangedPatch) {
      auto [node, ok] = nb->NodeByID(p->NodeID);
      if (ok) out.push_back(std::make_shared<const vellcfg::Node>(*node.AsStruct()));
    }
  }
  if (patches && !(s.mask & ipn::NotifyPeerPatches)) copy().PeerChangedPatch.reset();
  if (!n->PeerState.empty() && !(s.mask & ipn::NotifyPeerWireGuardState)) copy().PeerState.clear();
  if (!c) return n;
  return std::make_shared<const ipn::Notify>(std::move(*c));
}

// Erasing comes first, so no later send finds the closed channel. The queue is then emptied,
// dropping the unread notifications, to make room for the error that tells the watcher why it
// ends. Closing ends the receive loop in WatchNotificationsAs.
void localBackendImpl::closeLaggingWatchSessionLocked(const std::shared_ptr<watchSession>& s) {
  notifyWatchers.erase(s->sessionID);
  while (s->ch->TryRecv()) {
  }
  (void)s->ch->TrySend(
      std::make_shared<const ipn::Notify>(versionOnly("IPN bus consumer fell behind; closing watch")));
  s->ch->Close();
}

void localBackendImpl::blockEngineUpdatesLocked(bool block) {
  logf("blockEngineUpdates(%v)", block);
  blocked = block;
}

// A new URL is always shown. A repeated one is shown only if authActor is set, meaning a recipient
// is waiting: the same URL arriving twice in a row with none waiting is shown once. An empty URL
// forgets the login altogether.
void localBackendImpl::setAuthURLLocked(std::string url) {
  if (url.empty()) {
    authURL.clear();
    authURLTime = Time();
    authActor.reset();
    return;
  }
  bool show = true;
  if (url == authURL) {
    show = authActor.has_value();
  } else {
    authURL = url;
    authURLTime = clock_->Now();
  }
  // The recipient is used up by one URL. Without one, the null pointer becomes the empty target
  // and every session is told.
  std::optional<authRecipient> recipient = std::exchange(authActor, std::nullopt);
  if (show) popBrowserAuthNowLocked(url, keyExpired, recipient ? &*recipient : nullptr);
}

void localBackendImpl::popBrowserAuthNowLocked(const std::string& url, bool expired,
                                           const authRecipient* recipient) {
  std::string who = recipient ? recipient->username : std::string();
  // Logs only whether there is a URL, not the URL itself.
  logf("popBrowserAuthNow(%q): url=%v, key-expired=%v", who, !url.empty(), expired);
  // With an expired key the engine is blocked and stopped before anyone is told to log in, and a
  // Running backend falls back to Starting.
  if (expired) {
    blockEngineUpdatesLocked(true);
    stopEngineAndWaitLocked();
    if (state == ipn::State::Running) enterStateLocked(ipn::State::Starting);
  }
  tellRecipientToBrowseToURLLocked(url, recipient ? recipient->target : notificationTarget());
}

void localBackendImpl::tellRecipientToBrowseToURLLocked(const std::string& url,
                                                    const notificationTarget& target) {
  if (!validPopBrowserURLLocked(url)) return;
  ipn::Notify n;
  n.BrowseToURL = url;
  sendToLocked(std::move(n), target);
}

void localBackendImpl::tellClientToBrowseToURL(const std::string& url) {
  MutexLock l(mu);
  tellRecipientToBrowseToURLLocked(url, "");
}

// Decides whether a URL may be sent to a watcher to open. A URL that is empty, does not parse or
// has a scheme other than http and https is refused.
bool localBackendImpl::validPopBrowserURLLocked(const std::string& url) {
  if (url.empty()) return false;
  auto u = http::URL::Parse(url);
  if (!u.ok()) return false;
  std::string control;
  if (pm->CurrentPrefs().Valid() && polc) control = pm->CurrentPrefs().ControlURLOrDefault(*polc);
  if (!control.empty() && ipn::IsLoginServerSynonym(control)) {
    std::string host = u->Hostname();
    std::string_view dom = productDomain();
    // The host must equal the domain or end in a dot followed by it. The dot check refuses a
    // longer name that merely ends in the same letters.
    bool ok = !dom.empty() &&
              (host == dom || (host.size() > dom.size() + 1 &&
                               host.compare(host.size() - dom.size(), dom.size(), dom) == 0 &&
                               host[host.size() - dom.size() - 1] == '.'));
    if (!ok) return false;
  }
  if (u->Scheme == "https") return true;
  // Plain http passes only when the control URL itself starts with http. An unknown control URL is
  // empty here and so allows https alone.
  if (u->Scheme == "http") return control.rfind("http://", 0) == 0;
  return false;
}

void localBackendImpl::onClientVersion(const vellcfg::ClientVersion& v) {
  MutexLock l(mu);
  // Kept even when update checks are off, so a watcher that starts after they are turned on gets
  // it in its initial notification.
  lastClientVersion = std::make_shared<const vellcfg::ClientVersion>(v);
  health_.SetLatestVersion(v);
  if (pm->CurrentPrefs().Valid() && pm->CurrentPrefs().AutoUpdate().Check) {
    ipn::Notify n;
    n.ClientVersion = lastClientVersion;
    sendToLocked(std::move(n), "");
  }
}

void localBackendImpl::onVellnetDefaultAutoUpdate(bool) {}

// Installs the current map again. Without a map the engine gets an empty node view and
// setNetMapLocked a null map.
void localBackendImpl::DebugForceNetmapUpdate() {
  MutexLock l(mu);
  auto nm = currentNode()->NetMap();
  e->SetSelfNode(nm && nm->SelfNode ? vellcfg::NodeView(nm->SelfNode) : vellcfg::NodeView());
  setNetMapLocked(nm);
}

}  // namespace hollin::ipnlocal
