// Shutdown, network and health changes, system policy. Stand-in: shutdown stops the queues, the
// bus clients, the policy watch and the control client, cancels the context and closes the engine;
// network and health changes change nothing.
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void LocalBackend::Shutdown() {
  shutdownOnce.Do([this] {
    DeadlockCheck dc = CheckDeadlocks();
    appcTask.Shutdown();
    peerWGStateQueue.Shutdown();
    eventClient.Close();
    if (em) em->close();
    std::shared_ptr<controlclient::Client> c;
    {
      MutexLock l(mu);
      shutdownCalled = true;
      c = cc;
    }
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

void LocalBackend::linkChange(const netmon::ChangeDelta&) {}
void LocalBackend::linkChangeLocked(const netmon::ChangeDelta&) {}
void LocalBackend::refreshInterfaceState() {}
void LocalBackend::onHealthChange(const health::Change&) {}

Result<std::function<void()>> LocalBackend::registerSysPolicyWatch() {
  return std::function<void()>([] {});
}

}  // namespace hollin::ipnlocal
