// Preference editing and checks. Stand-in: edits are accepted and change nothing.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

Result<ipn::PrefsView> LocalBackend::EditPrefs(const ipn::MaskedPrefs& mp) {
  return EditPrefsAs(mp, ipnauth::Unrestricted());
}

Result<ipn::PrefsView> LocalBackend::EditPrefsAs(const ipn::MaskedPrefs& mp,
                                                 const ipnauth::Actor& actor) {
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  return editPrefsLocked(actor, mp);
}

Error LocalBackend::CheckPrefs(const ipn::Prefs& p) {
  MutexLock l(mu);
  return checkPrefsLocked(p);
}

Error LocalBackend::MaybeClearAppConnector(const ipn::MaskedPrefs&) { return {}; }

Result<ipn::PrefsView> LocalBackend::editPrefsLocked(const ipnauth::Actor&, const ipn::MaskedPrefs&) {
  return pm->CurrentPrefs();
}

Error LocalBackend::checkPrefsLocked(const ipn::Prefs&) { return {}; }

ipn::PrefsView LocalBackend::setPrefsLocked(ipn::Prefs) { return pm->CurrentPrefs(); }

void LocalBackend::setAtomicValuesFromPrefsLocked(const ipn::PrefsView&) {}

bool LocalBackend::isDefaultServerLocked() { return false; }

Result<ipn::PrefsView> LocalBackend::SetUseExitNodeEnabled(const ipnauth::Actor&, bool) {
  MutexLock l(mu);
  return pm->CurrentPrefs();
}

}  // namespace hollin::ipnlocal
