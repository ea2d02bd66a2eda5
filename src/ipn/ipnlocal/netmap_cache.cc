// The backend's side of the on-disk network-map cache: when it is opened, written, patched and
// discarded. Everything here runs under mu, which is what lets the cache go without a lock.
#include <set>
#include <variant>

#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/netmapcache/netmapcache.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {
namespace {

// An unset variable counts as on, so caching has to be switched off explicitly.
bool cacheKnob() { return envknob::BoolDefaultTrue("CV_USE_CACHED_NETMAP"); }

// Removes every key of the store; the directory itself stays.
Error clearStoreLocked(const Context& ctx, netmapcache::Store& s) {
  std::vector<Error> errs;
  std::vector<std::string> keys;
  // Keys are gathered first and removed afterwards, so the store isn't changed while it is being
  // listed.
  s.List(ctx, "", [&](std::string_view key, const Error& err) {
    if (err) {
      errs.push_back(Errorf("list cache contest: %w", err));
      return false;
    }
    keys.emplace_back(key);
    return true;
  });
  // One failed removal doesn't stop the others, and keys gathered before a listing error are still
  // removed; the caller gets all errors joined.
  for (const auto& k : keys) {
    if (Error err = s.Remove(ctx, k)) errs.push_back(Errorf("discard cache key %q: %w", k, err));
  }
  return Join(std::move(errs));
}

}  // namespace

// The open cache is tied to its directory. The same profile reuses it, while a profile with
// another directory gets a new one, so one profile's map isn't written into another's cache. On
// error diskCache is left as it was.
Error localBackendImpl::ensureDiskCacheLocked() {
  auto dir = profileMkdirAllLocked(pm->CurrentProfile().ID(), {"netmap-cache"});
  if (!dir.ok()) return dir.err();
  if (!diskCache.cache || diskCache.dir != *dir) {
    diskCache.cache = std::make_shared<netmapcache::Cache>(
        std::make_shared<netmapcache::FileStore>(*dir), clock_);
    diskCache.dir = *dir;
  }
  return {};
}

// A false result covers every failure, which is only logged, so callers can carry on as if there
// were no cache.
std::pair<std::shared_ptr<const netmap::NetworkMap>, bool> localBackendImpl::loadDiskCacheLocked() {
  if (Error err = ensureDiskCacheLocked()) {
    logf("profile data directory: %v", err);
    return {nullptr, false};
  }
  auto nm = diskCache.cache->Load(ctx_);
  if (!nm.ok()) {
    logf("load netmap from cache: %v", nm.err());
    return {nullptr, false};
  }
  return {std::move(*nm), true};
}

// The map and its self node are shared and const, so both are copied before HomeDERP is set;
// writing through the original would change what other holders see. The peers are not copied
// deeply. Without a self node the result is a plain copy.
std::shared_ptr<const netmap::NetworkMap> localBackendImpl::patchNetmapHomeDERPLocked(
    const netmap::NetworkMap& nm) {
  auto out = std::make_shared<netmap::NetworkMap>(nm);
  if (nm.SelfNode) {
    auto self = std::make_shared<vellcfg::Node>(*nm.SelfNode);
    self->HomeDERP = vellcfg::DERPRegionID(currentNode()->homeDERP().load());
    out->SelfNode = std::move(self);
  }
  return out;
}

// A map that came from the cache is not written back. Whether caching is allowed at all is not
// tested here: setNetMapLocked does that before calling.
Error localBackendImpl::writeNetmapToDiskLockedWithPeers(const netmap::NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return {};
  if (Error err = ensureDiskCacheLocked()) return err;
  logf("writing netmap to disk cache");
  auto patched = patchNetmapHomeDERPLocked(*nm);
  return diskCache.cache->Store(ctx_, patched.get());
}

// Success also covers the cases where nothing was written, such as a missing attribute or a cached
// map.
Error localBackendImpl::writeNetmapToDiskLockedWithoutPeers(const netmap::NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return {};
  // A home-region change must not create a cache the map's owner never allowed.
  if (!nm->SelfNode || !nm->SelfNode->HasCap("cache-network-maps") || !cacheKnob()) return {};
  if (Error err = ensureDiskCacheLocked()) return err;
  logf("updating netmap in disk cache");
  auto patched = patchNetmapHomeDERPLocked(*nm);
  return diskCache.cache->UpdateSelfOnly(ctx_, patched.get());
}

// Callers must have checked that caching is allowed; this opens the cache, creating its directory
// if needed, whenever there is something to write.
Error localBackendImpl::writePeerDeltaToDiskLocked(const std::vector<netmap::NodePtr>& changed,
                                               const std::vector<vellcfg::StableNodeID>& removed) {
  if (changed.empty() && removed.empty()) return {};
  if (Error err = ensureDiskCacheLocked()) return err;
  return diskCache.cache->UpdatePeers(ctx_, changed, removed);
}

void localBackendImpl::writePeerDeltaToDiskCacheLocked(
    nodeBackend& nb, const std::vector<netmap::NodeMutation>& muts,
    const std::vector<vellcfg::StableNodeID>& removed) {
  // The same test as the full map's write: the self node's attribute.
  auto nm = nb.NetMap();
  if (!nm || !nm->SelfNode || !nm->SelfNode->HasCap("cache-network-maps") || !cacheKnob()) return;
  std::vector<netmap::NodePtr> changed;
  std::set<vellcfg::NodeID> seen;
  for (const auto& m : muts) {
    // Removed peers reach the cache through the removed list, by stable ID.
    if (std::holds_alternative<netmap::NodeMutationRemove>(m)) continue;
    const auto id = netmap::NodeIDBeingMutated(m);
    // A peer is written once however many mutations name it: mutations for IDs 5, 5 and 7 give at
    // most two entries.
    if (!seen.insert(id).second) continue;
    // The peer's current state in nb is stored, not the mutation itself, so the mutations must
    // already be applied to nb. A peer no longer found there is skipped.
    if (auto [v, ok] = nb.PeerByID(id); ok && v.Valid()) changed.push_back(v.Ptr());
  }
  if (Error err = writePeerDeltaToDiskLocked(changed, removed)) {
    logf("update netmap cache for peer deltas: %v", err);
  }
}

void localBackendImpl::discardDiskCacheLocked() {
  if (!diskCache.cache) return;
  if (Error err = clearStoreLocked(ctx_, *diskCache.cache->store())) {
    logf("clearing netmap cache: %v", err);
  }
  // The cache is dropped even when clearing failed; the next use opens a new one through
  // ensureDiskCacheLocked.
  diskCache = {};
}

// Covers every profile, not just the current one. A profile whose path comes back empty is
// skipped, and a failure in one doesn't keep the rest from being cleared.
Error localBackendImpl::ClearNetmapCache(const Context& ctx) {
  MutexLock l(mu);
  std::vector<Error> errs;
  for (const auto& p : pm->Profiles()) {
    auto dir = profileDataPathLocked(p.ID(), {"netmap-cache"});
    Error err = dir.err();
    if (!err && !dir->empty()) {
      netmapcache::FileStore fsto(*dir);
      err = clearStoreLocked(ctx, fsto);
    }
    if (err) errs.push_back(Errorf("clear netmap cache for profile %q: %w", p.ID(), err));
  }
  // The open cache may belong to a directory just emptied beneath it, so it is dropped as well.
  diskCache = {};
  return Join(std::move(errs));
}

}  // namespace hollin::ipnlocal
