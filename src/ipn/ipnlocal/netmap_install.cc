// Network-map installation: a full map handed to the node backend, the magic socket, the engine
// and the stack glue, with the settings derived from its node attributes and capabilities.
#include <exception>

#include "base/fatal_hook.h"
#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/dnscache/dnscache.h"
#include "net/netns/netns.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {

void localBackendImpl::setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) {
  // A cache written from a half-installed map would bring the fault back at the next start, so a
  // fault here (a Fatal on this thread, or an exception unwinding through) discards it first.
  struct faultGuard {
    localBackendImpl* b;
    int exceptions = std::uncaught_exceptions();
    bool fired = false;
    void fire() HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
      if (std::exchange(fired, true)) return;
      b->logf("WARNING: Panic while installing netmap; discardng caches");
      b->discardDiskCacheLocked();
    }
    ~faultGuard() {
      if (std::uncaught_exceptions() > exceptions) fire();
    }
  } guard{this};
  FatalHook fatalHook([&guard] { guard.fire(); });

  auto nb = currentNode();
  auto oldMap = nb->NetMap();
  std::shared_ptr<const vellcfg::Node> oldSelf = oldMap ? oldMap->SelfNode : nullptr;
  static const netmap::NetworkMap kNoMap;
  const netmap::NetworkMap& mapOrEmpty = nm ? *nm : kNoMap;

  // The stack answers for the node's own addresses before anything can route to them.
  if (nb_.netstack) nb_.netstack->UpdateNetstackIPs(mapOrEmpty);

  std::string login;
  if (nm) {
    login = "<missing-profile>";
    if (nm->SelfNode) {
      auto it = nm->UserProfiles.find(int64_t(nm->SelfNode->User));
      if (it != nm->UserProfiles.end() && it->second && !it->second->LoginName.empty()) {
        login = it->second->LoginName;
      }
    }
  }
  auto [discoChanged, routeChanges] = nb->SetNetMap(nm);
  setDataPlanePeerRoutesLocked();
  if (nb_.magicSock) {
    if (!nm) {
      nb_.magicSock->SetNetworkMap(vellcfg::NodeView(), {}, false);
    } else {
      std::vector<vellcfg::NodeView> peers;
      peers.reserve(nm->Peers.size());
      for (const auto& p : nm->Peers) peers.emplace_back(p);
      nb_.magicSock->SetNetworkMap(
          nm->SelfNode ? vellcfg::NodeView(nm->SelfNode) : vellcfg::NodeView(), peers, nm->Cached);
    }
  }
  for (const auto& k : discoChanged) e->MarkDevicePeerForHandshake(k);
  for (const auto& [k, _] : routeChanges) e->SyncDevicePeer(k);
  if (login != activeLogin) {
    logf("active login: %v", login);
    activeLogin = login;
  }
  pauseOrResumeControlClientLocked();

  // The coordination server's messages would otherwise never reach the health tracker; an action
  // whose URL would not pass as a login URL is dropped and its text kept.
  if (!nm) {
    health_.SetControlHealth({});
  } else {
    auto msgs = nm->DisplayMessages;
    for (auto& [id, m] : msgs) {
      if (m.PrimaryAction && !validPopBrowserURLLocked(m.PrimaryAction->URL)) {
        m.PrimaryAction.reset();
      }
    }
    health_.SetControlHealth(std::move(msgs));
  }

  capForcedNetfilter.clear();
  if (nm && nm->HasCap("linux-netfilter?v=iptables")) {
    capForcedNetfilter = "iptables";
  } else if (nm && nm->HasCap("linux-netfilter?v=nftables")) {
    capForcedNetfilter = "nftables";
  }

  if (nb_.magicSock) {
    auto knobs = sys_->ControlKnobs();
    nb_.magicSock->SetSilentDisco(knobs && knobs->SilentDisco.load());
    nb_.magicSock->SetProbeUDPLifetime(knobs && knobs->ProbeUDPLifetime.load());
  }

  dnscache::SetDebugLoggingEnabled(netmap::HasCap(nm.get(), nodecap::DebugCVDNSResolution));
  netns::SetBindToInterfaceByRoute(logf, netmap::HasCap(nm.get(), nodecap::BindToInterfaceByRoute));
  netns::SetDisableBindConnToInterface(
      logf, netmap::HasCap(nm.get(), nodecap::DebugDisableBindConnToInterface));

  const ipn::PrefsView prefs = pm->CurrentPrefs();
  setTCPPortsInterceptedFromNetmapAndPrefsLocked(prefs);

  ipVIPServiceMap = netmap::GetIPVIPServiceMap(nm.get()).value_or(netmap::IPServiceMappings{});
  if (nb_.netstack) {
    nb_.netstack->UpdateIPServiceMappings(mapOrEmpty);
    std::vector<std::string> services;
    if (prefs.Valid() && prefs.Deref().AdvertiseServices) services = *prefs.Deref().AdvertiseServices;
    nb_.netstack->UpdateActiveVIPServices(services);
  }

  if (extHost_) {
    if (!oldMap != !nm) {
      for (const auto& f : extHost_->Hooks().OnNetMapToggle) f(nm.get());
    }
    const std::shared_ptr<const vellcfg::Node> newSelf = nm ? nm->SelfNode : nullptr;
    if (!vellcfg::Equal(oldSelf.get(), newSelf.get())) {
      const vellcfg::NodeView self = newSelf ? vellcfg::NodeView(newSelf) : vellcfg::NodeView();
      for (const auto& f : extHost_->Hooks().OnSelfChange) f(self);
    }
  }

  if (!nm) {
    if (metrics.approvedRoutes) metrics.approvedRoutes->Set(0);
  } else if (nm->SelfNode) {
    const auto& self = *nm->SelfNode;
    int approved = 0;
    const auto zero4 = netip::MustParsePrefix("0.0.0.0/0");
    const auto zero6 = netip::MustParsePrefix("::/0");
    std::vector<netip::Prefix> addrs = self.Addresses.value_or(std::vector<netip::Prefix>{});
    for (const auto& p : self.AllowedIPs.value_or(std::vector<netip::Prefix>{})) {
      if (p == zero4 || p == zero6) continue;
      if (std::find(addrs.begin(), addrs.end(), p) != addrs.end()) continue;
      ++approved;
    }
    if (metrics.approvedRoutes) metrics.approvedRoutes->Set(approved);
  }
  if (nm) {
    driveNotifyCurrentSharesLocked();
    if (nm->SelfNode && nm->SelfNode->HasCap("cache-network-maps") &&
        envknob::BoolDefaultTrue("CV_USE_CACHED_NETMAP")) {
      if (Error err = writeNetmapToDiskLockedWithPeers(nm.get())) {
        logf("write netmap to cache: %v", err);
      }
    } else {
      discardDiskCacheLocked();
    }
  }
}

}  // namespace hollin::ipnlocal
