// Logout: saved as stopped and logged out, told to the coordination server, then the profile goes.
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

Error localBackendImpl::Logout(const Context& ctx, const ipnauth::Actor& actor) {
  std::shared_ptr<controlclient::Client> c;
  ipn::ProfileID profileID;
  {
    MutexLock l(mu);
    if (!hasNodeKeyLocked()) return {};
    c = cc;
    profileID = pm->CurrentProfile().ID();
    ipn::MaskedPrefs mp;
    mp.WantRunningSet = true;
    mp.Prefs.WantRunning = false;
    mp.LoggedOutSet = true;
    mp.Prefs.LoggedOut = true;
    auto r = editPrefsLocked(actor, mp);
    if (!r.ok()) return r.err();
  }
  resetDialPlan();
  if (!c) return Errorf("no controlclient");
  // The control client's logout waits on the server; mu stays free meanwhile.
  if (Error err = c->Logout(ctx)) return err;
  MutexLock l(mu);
  if (Error err = pm->DeleteProfile(profileID)) {
    logf("error deleting profile: %v", err);
    return err;
  }
  return resetForProfileChangeLocked();
}

}  // namespace hollin::ipnlocal
