// Shutdown, network and health changes, system policy.
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void LocalBackend::Shutdown() {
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
    }
    webClientShutdown();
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

void LocalBackend::resetReconnectTimerLocked() {
  if (reconnectTimer) reconnectTimer.Stop();
  reconnectTimer = Timer();
  ++reconnectGen;
}

ipn::PrefsView LocalBackend::Prefs() {
  MutexLock l(mu);
  ipn::Prefs p = (*pm->CurrentPrefs().AsStruct());
  stripKeysFromPrefs(p);
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

void LocalBackend::stripKeysFromPrefs(ipn::Prefs& p) {
  if (!p.Persist) return;
  p.Persist->PrivateNodeKey = key::NodePrivate();
  p.Persist->OldPrivateNodeKey = key::NodePrivate();
  p.Persist->NetworkLockKey = key::NLPrivate();
  p.Persist->AttestationKey = {};
}

bool LocalBackend::applyExitNodeSysPolicyLocked(ipn::Prefs& p) {
  if (!polc) return false;
  auto idv = polc->GetString("ExitNodeID", "");
  if (idv.ok() && !idv->empty()) {
    bool changed = false;
    const std::string& v = *idv;
    auto [expr, isAuto] = ipn::ParseAutoExitNodeString(v);
    if (!isAuto) expr = {};
    if (p.AutoExitNode != expr) {
      p.AutoExitNode = expr;
      changed = true;
    }
    vellcfg::StableNodeID target(isAuto ? std::string("auto:any") : v);
    if (p.ExitNodeID != target) {
      if (!isAuto) {
        p.ExitNodeID = target;
        changed = true;
      } else {
        MutexLock al(allowedSuggestedExitNodesMu);
        bool allowed = !p.ExitNodeID.empty() && (allowedSuggestedExitNodes.empty() ||
                                                 allowedSuggestedExitNodes.count(p.ExitNodeID));
        if (!allowed) {
          p.ExitNodeID = target;
          changed = true;
        }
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

void LocalBackend::linkChange(const netmon::ChangeDelta&) {}
void LocalBackend::linkChangeLocked(const netmon::ChangeDelta&) {}
void LocalBackend::refreshInterfaceState() {}
void LocalBackend::onHealthChange(const health::Change&) {}

Result<std::function<void()>> LocalBackend::registerSysPolicyWatch() {
  return std::function<void()>([] {});
}

}  // namespace hollin::ipnlocal
