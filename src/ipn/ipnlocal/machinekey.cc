// The machine key, detaching the control client, and when to pause it.
#include <utility>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"
#include "ipn/store.h"

namespace hollin::ipnlocal {
namespace {

constexpr std::string_view machineKeyStateKey = "_machinekey";
constinit envknob::BoolKnob knobAssumeNetworkUp("CV_ASSUME_NETWORK_UP_FOR_TEST");

}  // namespace

// After success machinePrivKey is non-zero, and a later call returns at the first test without
// reading the store. A new key is made only when the store reports that the state doesn't exist.
// An unreadable, malformed or zero stored key is returned as an error instead, so an existing
// identity is not silently replaced by a new one.
Error localBackendImpl::initMachineKeyLocked() {
  if (!machinePrivKey.IsZero()) return {};
  auto v = store->ReadState(machineKeyStateKey);
  if (v.ok()) {
    key::MachinePrivate k;
    std::string_view text(reinterpret_cast<const char*>(v->data()), v->size());
    if (Error err = k.UnmarshalText(text)) {
      return Errorf("invalid key in %s key of %v: %w", machineKeyStateKey, store->String(), err);
    }
    // Zero stands for "not loaded yet" in the first test above, so a stored zero key can't be
    // accepted as a loaded one.
    if (k.IsZero()) {
      return Errorf("invalid zero key stored in %v key of %v", machineKeyStateKey, store->String());
    }
    machinePrivKey = k;
    return {};
  }
  if (v.err() != ipn::ErrStateNotExist()) {
    return Errorf("error reading %v key of %v: %w", machineKeyStateKey, store->String(), v.err());
  }
  logf("generating new machine key");
  machinePrivKey = key::NewMachine();
  std::string text = machinePrivKey.MarshalText();
  if (Error err = ipn::WriteState(*store, machineKeyStateKey, ipn::StateBytes(text))) {
    logf("error writing machine key to store: %v", err);
    return err;
  }
  logf("machine key written to store");
  return {};
}

Error localBackendImpl::clearMachineKeyLocked() {
  // The store is written first: if that fails, the key in memory stays as it was.
  if (Error err = store->WriteState(machineKeyStateKey, ipn::StateValue())) return err;
  machinePrivKey = key::MachinePrivate();
  logf("machine key cleared");
  return {};
}

// The returned function holds the backend weakly, so keeping it does not keep the backend alive.
// Its copies share one cache, and once a key is in there a call needs neither mu nor the backend.
// It takes mu itself, so it must not be called with mu held.
std::function<Result<key::MachinePrivate>()> localBackendImpl::machinePrivKeyGetter() {
  auto cache = std::make_shared<AtomicCell<key::MachinePrivate>>();
  std::weak_ptr<localBackendImpl> wb = weak_from_this();
  return [wb, cache]() -> Result<key::MachinePrivate> {
    if (knobDebugPanicMachineKey()) Fatal("machine key generated");
    if (auto k = cache->Load()) return *k;
    auto b = wb.lock();
    if (!b) return Errorf("backend shut down");
    MutexLock l(b->mu);
    // Another caller may have filled the cache while this one waited for mu.
    if (auto k = cache->Load()) return *k;
    if (Error err = b->initMachineKeyLocked()) return err;
    cache->Store(std::make_shared<const key::MachinePrivate>(b->machinePrivKey));
    return b->machinePrivKey;
  };
}

key::MachinePrivate localBackendImpl::MachinePrivateKey() {
  MutexLock l(mu);
  return machinePrivKey;
}

// The order matters: sync switched off pauses even with the network up. A stopped backend pauses
// only once it has a network map; without one, the interface test below decides.
bool localBackendImpl::shouldPauseControlClientLocked(const ipn::PrefsView& prefs) {
  if (prefs.Valid() && prefs.Sync().EqualBool(false)) return true;
  if (state == ipn::State::Stopped && currentNode()->NetMap()) return true;
  if (netmon::AnyInterfaceUp(interfaceState.get()) || knobAssumeNetworkUp()) return false;
  return true;
}

void localBackendImpl::pauseOrResumeControlClientLocked() {
  if (!cc) return;
  cc->SetPaused(shouldPauseControlClientLocked(pm->CurrentPrefs()));
}

void localBackendImpl::DisconnectControl() {
  std::shared_ptr<controlclient::Client> prev;
  {
    MutexLock l(mu);
    prev = resetControlClientLocked();
  }
  // Runs after the block has released mu, so other users of the backend aren't held up while the
  // client shuts down.
  if (prev) prev->Shutdown();
}

}  // namespace hollin::ipnlocal
