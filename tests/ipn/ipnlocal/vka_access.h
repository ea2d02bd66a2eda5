// Test reach into the backend's network-lock state, shared by the lock's test files.
#pragma once

#include <functional>
#include <memory>

#include "base/http/request.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"
#include "ipn/ipnlocal/fixture.h"

namespace hollin::ipnlocal {

struct vkaTestAccess {
  static void setState(LocalBackend& base, std::shared_ptr<vkaState> s) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.vka = std::move(s);
  }
  static std::shared_ptr<vkaState> state(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.vka;
  }
  static void filter(LocalBackend& base, netmap::NetworkMap& nm) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.vkaFilterNetmapLocked(nm);
  }
  static std::vector<netmap::NodeMutation> delta(LocalBackend& base,
                                                 std::vector<netmap::NodeMutation> m) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.vkaFilterDeltaMutsLocked(std::move(m));
  }
  static Error init(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.initVKALocked();
  }
  static std::string head(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.vkaHeadLocked();
  }
  static std::string chonkPath(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.chonkPathLocked();
  }
  static Error login(LocalBackend& base, ipn::PrefsView p) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.pm->SetPrefs(p, {});
  }
  static ipn::PrefsView currentPrefs(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.pm->CurrentPrefs();
  }
  static void setCap(LocalBackend& base, bool v) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.capVellnetLock = v;
  }
  static Error sync(LocalBackend& base, const netmap::NetworkMap& nm, const ipn::Prefs& p) {
    localBackendImpl& b = implOf(base);
    return b.vkaSyncIfNeeded(nm, p);
  }
  static Result<vellcfg::VKABootstrapResponse> fetchBootstrap(LocalBackend& base,
                                                               const key::NodePublic& k,
                                                               const vka::AUMHash& h) {
    localBackendImpl& b = implOf(base);
    return b.vkaFetchBootstrap(k, h);
  }
  static Result<vellcfg::VKASyncOfferResponse> offer(LocalBackend& base, const key::NodePublic& k,
                                                     const vka::SyncOffer& o) {
    localBackendImpl& b = implOf(base);
    return b.vkaDoSyncOffer(k, o);
  }
  static Result<vellcfg::VKASyncSendResponse> send(LocalBackend& base, const key::NodePublic& k,
                                                   const vka::AUMHash& h) {
    localBackendImpl& b = implOf(base);
    return b.vkaDoSyncSend(k, h, {}, false);
  }
  static void setNoise(LocalBackend& base,
                       std::function<Result<http::ResponsePtr>(http::RequestPtr)> f) {
    localBackendImpl& b = implOf(base);
    b.vkaNoiseForTest = std::move(f);
  }
};

// A peer signed (or not) by the lock, and the IDs a map kept.
inline vellcfg::Node vkaPeer(int id, Bytes sig = {}) {
  vellcfg::Node n = testing::Node(id, "p" + std::to_string(id) + ".example.net.",
                                  {"100.64.0." + std::to_string(id)});
  n.KeySignature = std::move(sig);
  return n;
}

inline std::vector<int> vkaPeerIDs(const netmap::NetworkMap& nm) {
  std::vector<int> out;
  for (const auto& p : nm.Peers) out.push_back(int(static_cast<int64_t>(p->ID)));
  return out;
}

}  // namespace hollin::ipnlocal
