// Network-lock operations for local callers.
#include <cstdio>
#include <filesystem>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"

namespace hollin::ipnlocal {

Error errVKANotActive() { return Errorf("vellnet-lock is not active"); }

Error LocalBackend::VellnetLockForceLocalDisable() {
  MutexLock l(mu);
  if (!vka) return errVKANotActive();
  if (vka->unverifiable()) {
    // The state IDs cannot be read from a store that does not open, so none is remembered; a
    // later map with the lock on bootstraps afresh.
    std::error_code ec;
    std::filesystem::remove_all(chonkPathLocked(), ec);
    if (ec) return Errorf("deleting VKA state: %w", ErrnoErr(ec.value(), "remove"));
    vka.reset();
    return {};
  }
  const auto [id1, id2] = vka->authority->StateIDs();
  char id[48];
  std::snprintf(id, sizeof id, "%llu:%llu", static_cast<unsigned long long>(id1),
                static_cast<unsigned long long>(id2));
  std::shared_ptr<ipn::Prefs> p = pm->CurrentPrefs().AsStruct();
  if (!p->Persist) p->Persist = Box<persist::Persist>(persist::Persist{});
  p->Persist->DisallowedVKAStateIDs.push_back(id);
  if (Error err = pm->SetPrefs(ipn::View(std::shared_ptr<const ipn::Prefs>(p)),
                               pm->CurrentProfile().NetworkProfile())) {
    return Errorf("saving prefs: %w", err);
  }
  if (Error err = vka->storage->RemoveAll()) return Errorf("deleting VKA state: %w", err);
  vka.reset();
  return {};
}

}  // namespace hollin::ipnlocal
