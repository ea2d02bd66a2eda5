// Loading, bootstrapping, disabling and synchronising the network lock of the current profile.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"
#include "ipn/ipnlocal/vka.h"
#include "vka/fs.h"

namespace hollin::ipnlocal {

namespace {

constexpr vka::CompactionOptions kCompaction{24, std::chrono::hours(24 * 14)};

// An empty text means no lock or an unverifiable one, which callers cannot tell apart from the
// result.
std::string headText(const vkaState* s) {
  if (!s || s->unverifiable()) return "";
  return s->authority->Head().String();
}

// Removes a directory tree; a missing one is not an error.
Error removeTree(const std::string& path) {
  std::error_code ec;
  // remove_all sets no error for a path that does not exist, so a repeated cleanup succeeds.
  std::filesystem::remove_all(path, ec);
  if (ec) return ErrnoErr(ec.value(), "remove " + path);
  return {};
}

}  // namespace

// Each profile has its own directory, and its existence is what marks the lock as enabled at the
// next start. initVKALocked makes sure that neither the state root nor the profile ID is empty
// before it calls this.
std::string localBackendImpl::chonkPathLocked() {
  return (std::filesystem::path(CorvaneVarRoot()) / "vka-profiles" /
          std::string(pm->CurrentProfile().ID()))
      .string();
}

std::string localBackendImpl::vkaHeadLocked() { return headText(vka.get()); }

// Makes vka match the current profile by loading its store from disk. Afterwards vka is null (no
// lock), usable, or present without an authority, in which case the error is returned as well as
// kept in openErr.
Error localBackendImpl::initVKALocked() {
  static std::once_flag skipLogged;
  if (envknob::VKASkipSignatureCheck()) {
    // The flag is static, so the warning is logged once per process, however many times the
    // profile changes.
    std::call_once(skipLogged, [&] {
      logf("[unexpected] vka: CV_UNSAFE_SKIP_NKS_VERIFICATION is set; node-key signatures are not "
           "checked");
    });
  }
  const std::string id(pm->CurrentProfile().ID());
  if (id.empty()) {
    vka.reset();
    return {};
  }
  // A store that failed to open is tried again each time, so a repaired one is picked up.
  if (vka && vka->profile == id && !vka->unverifiable()) return {};
  // Another profile's state goes first, so that unusable below cannot carry its filtered peers
  // over to this profile.
  if (vka && vka->profile != id) vka.reset();
  // A lock held in memory by the current profile does not get here, because it is usable and has
  // returned above.
  if (CorvaneVarRoot().empty()) {
    vka.reset();
    logf("cannot fetch existing VKA state; no state directory for vellnet-lock");
    return {};
  }
  const std::string path = chonkPathLocked();
  // A bootstrap that never finished leaves only its temporary directory behind.
  (void)removeTree(path + ".tmp");
  // mu is held; the analysis cannot follow it into the lambda, so it works through a pointer.
  std::shared_ptr<vkaState>* cur = &vka;
  // Installs a state without an authority, which keeps the lock on and makes the filter drop the
  // peers it would check. Leaving vka null would instead switch enforcement off. The filtered list
  // survives a retry for the same profile.
  auto unusable = [&](Error err) {
    auto s = std::make_shared<vkaState>();
    s->profile = id;
    s->openErr = err;
    if (*cur && (*cur)->filtered) s->filtered = (*cur)->filtered;
    *cur = std::move(s);
    return err;
  };
  struct stat st {};
  // The directory is looked for before ChonkDir is called, because ChonkDir creates it (the
  // bootstrap below relies on that), and an empty one would look like an enabled lock. Only ENOENT
  // means no lock; with any other error, such as EACCES, a lock may exist, so the state becomes
  // unusable.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      vka.reset();
      return {};
    }
    return unusable(Errorf("opening vellchonk: %w", ErrnoErr(errno, "stat " + path)));
  }
  auto store = vka::ChonkDir(path, *clock_);
  if (!store.ok()) return unusable(Errorf("opening vellchonk: %v", store.err()));
  std::shared_ptr<vka::CompactableChonk> storage = std::move(store).value();
  auto auth = vka::Authority::Open(*storage);
  if (!auth.ok()) return unusable(Errorf("initializing vka: %v", auth.err()));
  // Loading builds a new object and does not alter the old one, which lets vkaStateChangedLocked
  // detect the replacement by its pointer.
  auto s = std::make_shared<vkaState>();
  s->profile = id;
  s->authority = std::move(auth).value();
  s->storage = std::move(storage);
  vka = std::move(s);
  logf("vka initialized at head %s", vka->authority->Head().String());
  return {};
}

// Tells whether vka was replaced or removed while mu was released. Comparing pointers is enough
// because the caller's shared_ptr keeps the old object alive, so its address cannot be reused.
// Updates applied in place by Inform do not count as a change.
Error localBackendImpl::vkaStateChangedLocked(const std::shared_ptr<vkaState>& before,
                                          std::string_view during) {
  if (vka != before) return Errorf("vka: state changed during %s", during);
  return {};
}

// Brings the local lock in line with a network map: first on or off, then the head. vkaSyncLock is
// taken before mu and held throughout, so two runs cannot interleave while mu is released for a
// request.
Error localBackendImpl::vkaSyncIfNeeded(const netmap::NetworkMap& nm, const ipn::Prefs& p) {
  MutexLock sl(vkaSyncLock);
  MutexLock l(mu);
  // A node without the capability ignores the lock unless one is already on, which still has to be
  // synchronised or disabled.
  if (!vka && !capVellnetLock) return {};
  // Past this line a non-null vka has an authority, and the code below relies on that.
  if (vka && vka->unverifiable()) return vka->openErr;
  bool isEnabled = vka != nullptr;
  const bool wantEnabled = nm.VKAEnabled;
  vka::AUMHash netmapHead;
  netmapHead.b = nm.VKAHead;
  if (isEnabled || wantEnabled) {
    logf("vkaSyncIfNeeded: isEnabled=%t, wantEnabled=%t, nodeHead=%v, netmapHead=%v", isEnabled,
         wantEnabled, isEnabled ? vka->authority->Head().String() : std::string("<not-enabled>"),
         netmapHead.String());
  }
  if (!p.Persist || p.Persist->PrivateNodeKey.IsZero()) {
    return Errorf("vkaSyncIfNeeded: no node key in prefs");
  }
  const key::NodePublic nodeKey = p.Persist->PrivateNodeKey.Public();
  bool didJustEnable = false;
  if (isEnabled != wantEnabled) {
    vka::AUMHash head;
    // Stays zero when no lock is on, which tells control that there is no local head.
    if (vka) head = vka->authority->Head();
    // Keeps the old state alive for the comparison after mu is taken again.
    const std::shared_ptr<vkaState> before = vka;
    l.Unlock();
    Result<vellcfg::VKABootstrapResponse> r = vkaFetchBootstrap(nodeKey, head);
    l.Lock();
    if (!r.ok()) return Errorf("fetching bootstrap: %w", r.err());
    if (Error err = vkaStateChangedLocked(before, "bootstrap")) return err;
    if (wantEnabled) {
      if (Error err = vkaBootstrapFromGenesisLocked(r.value().GenesisAUM, p.Persist ? &*p.Persist : nullptr)) {
        return Errorf("bootstrap: %w", err);
      }
      isEnabled = true;
      // Forces a sync even when the genesis is already the map's head.
      didJustEnable = true;
    } else if (Error err = vkaApplyDisablementLocked(r.value().DisablementSecret)) {
      logf("Disablement failed, leaving VKA enabled. Error: %v", err);
    } else {
      health_.SetVKAHealth(Error());
      isEnabled = false;
    }
  }
  if (isEnabled && (vka->authority->Head() != netmapHead || didJustEnable)) {
    if (Error err = vkaSyncLocked(nodeKey)) return Errorf("vka sync: %w", err);
    // vka can be dereferenced here because vkaSyncLocked succeeds only after checking that it was
    // not replaced, and mu has been held since that check.
    if (Error err = vka->authority->Compact(*vka->storage, kCompaction, *clock_)) {
      return Errorf("vka compact: %w", err);
    }
  }
  return {};
}

// Exchanges updates with control in two requests, an offer and a send. mu is held on entry and on
// every return, but released around both requests, so anything read earlier under mu may be stale
// after each.
Error localBackendImpl::vkaSyncLocked(const key::NodePublic& nodeKey) {
  // This copy keeps the authority and storage alive even if vka is reset during a request.
  const std::shared_ptr<vkaState> s = vka;
  auto local = s->authority->GetSyncOffer(*s->storage);
  if (!local.ok()) return Errorf("offer: %w", local.err());
  mu.Unlock();
  Result<vellcfg::VKASyncOfferResponse> reply = vkaDoSyncOffer(nodeKey, local.value());
  mu.Lock();
  if (!reply.ok()) return Errorf("offer RPC: %w", reply.err());
  if (Error err = vkaStateChangedLocked(s, "sync")) return err;
  const vellcfg::VKASyncOfferResponse& resp = reply.value();
  auto remote = vka::ToSyncOffer(resp.Head, resp.Ancestors.value_or(std::vector<std::string>{}));
  if (!remote.ok()) return Errorf("control offer: %v", remote.err());
  if (remote.value().Head == local.value().Head) return {};
  // Computed before Inform, so it reflects what this node held before control's updates were
  // added.
  auto missing = s->authority->MissingAUMs(*s->storage, remote.value());
  if (!missing.ok()) return Errorf("computing missing AUMs: %w", missing.err());
  if (resp.MissingAUMs && !resp.MissingAUMs->empty()) {
    // All updates are decoded before any is applied, so one malformed entry leaves the authority
    // untouched.
    std::vector<vka::AUM> theirs(resp.MissingAUMs->size());
    for (size_t i = 0; i < theirs.size(); i++) {
      if (Error err = theirs[i].Unserialize((*resp.MissingAUMs)[i])) {
        return Errorf("MissingAUMs[%d]: %v", i, err);
      }
    }
    if (Error err = s->authority->Inform(*s->storage, theirs)) {
      return Errorf("inform failed: %v", err);
    }
  }
  // Read after Inform, so control is told the head that includes its own updates.
  const vka::AUMHash head = s->authority->Head();
  mu.Unlock();
  Result<vellcfg::VKASyncSendResponse> sent =
      vkaDoSyncSend(nodeKey, head, missing.value(), false);
  mu.Lock();
  if (!sent.ok()) return Errorf("send RPC: %v", sent.err());
  if (Error err = vkaStateChangedLocked(s, "sync")) return err;
  vka::AUMHash remoteHead;
  if (Error err = remoteHead.UnmarshalText(sent.value().Head)) {
    return Errorf("head unmarshal: %v", err);
  }
  // A remaining difference is logged and not returned; the next map whose head differs from ours
  // starts another sync.
  if (head != remoteHead) {
    logf("VKA desync: expected consensus after sync but our head is %v and the control plane's "
         "is %v",
         head.String(), remoteHead.String());
  }
  return {};
}

// Turns the lock on from control's genesis. vka is assigned at the very end, so any failure leaves
// the current state in place.
Error localBackendImpl::vkaBootstrapFromGenesisLocked(const vkatype::MarshaledAUM& g,
                                                  const persist::Persist* ps) {
  vka::AUM genesis;
  if (Error err = genesis.Unserialize(g)) return Errorf("reading genesis: %v", err);
  if (ps && !ps->DisallowedVKAStateIDs.empty()) {
    if (!genesis.State) return Errorf("invalid genesis: missing State");
    char id[48];
    // The format must match the one VellnetLockForceLocalDisable saves: IDs 5 and 9 give "5:9".
    // Two 20-digit numbers, the colon and the terminator take 42 bytes, so 48 suffice.
    std::snprintf(id, sizeof id, "%llu:%llu",
                  static_cast<unsigned long long>(genesis.State->StateID1),
                  static_cast<unsigned long long>(genesis.State->StateID2));
    for (const std::string& e : ps->DisallowedVKAStateIDs) {
      if (e == id) return Errorf("VKA with stateID of %q is disallowed on this node", e);
    }
  }
  auto s = std::make_shared<vkaState>();
  s->profile = std::string(pm->CurrentProfile().ID());
  if (!CorvaneVarRoot().empty()) {
    // Bootstrapped beside its final place and renamed in, so a failure never leaves a directory
    // that a later start would take for an enabled lock.
    const std::string path = chonkPathLocked();
    const std::string tmp = path + ".tmp";
    (void)removeTree(tmp);
    {
      // The inner scope ends the store and its authority before the directory is renamed.
      auto store = vka::ChonkDir(tmp, *clock_);
      if (!store.ok()) return Errorf("chonk: %v", store.err());
      auto auth = vka::Authority::Bootstrap(*store.value(), genesis);
      if (!auth.ok()) {
        (void)removeTree(tmp);
        return Errorf("vka bootstrap: %v", auth.err());
      }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // Built before the cleanup, which could overwrite errno.
      Error err = ErrnoErr(errno, "rename " + tmp);
      (void)removeTree(tmp);
      return Errorf("chonk: %v", err);
    }
    // Opened anew, because the first store was opened under the temporary path.
    auto store = vka::ChonkDir(path, *clock_);
    if (!store.ok()) return Errorf("chonk: %v", store.err());
    s->storage = std::move(store).value();
    auto auth = vka::Authority::Open(*s->storage);
    if (!auth.ok()) return Errorf("vka bootstrap: %v", auth.err());
    s->authority = std::move(auth).value();
  } else {
    // This lock does not survive a restart, so the user is warned; after one, a map with the lock
    // on bootstraps it again.
    health_.SetUnhealthy(warnables().noVKAStateDir);
    logf("vellnet-lock using in-memory storage; no state directory");
    s->storage = std::make_shared<vka::Mem>();
    auto auth = vka::Authority::Bootstrap(*s->storage, genesis);
    if (!auth.ok()) return Errorf("vka bootstrap: %v", auth.err());
    s->authority = std::move(auth).value();
  }
  vka = std::move(s);
  return {};
}

// Needs a state with an authority. The stored data goes before vka, so if the removal fails the
// lock stays on in memory.
Error localBackendImpl::vkaApplyDisablementLocked(std::span<const uint8_t> secret) {
  if (!vka->authority->ValidDisablement(secret)) return Errorf("incorrect disablement secret");
  if (Error err = vka->storage->RemoveAll()) return err;
  vka.reset();
  return {};
}

}  // namespace hollin::ipnlocal
