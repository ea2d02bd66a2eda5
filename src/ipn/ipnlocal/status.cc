// Control-client status handling. Stand-in: statuses are accepted and change nothing.
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

void LocalBackend::SetControlClientStatus(controlclient::Client* c, const controlclient::Status& st) {
  DeadlockCheck dc = CheckDeadlocks();
  MutexLock l(mu);
  setControlClientStatusLocked(c, st);
}

void LocalBackend::setControlClientStatusLocked(controlclient::Client*, const controlclient::Status&) {}

Error LocalBackend::Logout(const Context&, const ipnauth::Actor&) { return {}; }

void LocalBackend::handleNetmapExpiry(int32_t) {}

}  // namespace hollin::ipnlocal
