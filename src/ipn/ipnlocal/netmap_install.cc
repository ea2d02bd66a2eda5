// Network-map installation: a full map handed to the node backend, the magic socket and the
// engine, with the settings derived from its node attributes.
#include "envknob/envknob.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void LocalBackend::setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) {
  auto nb = currentNode();
  auto oldMap = nb->NetMap();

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
  // The stack glue answers for the node's own addresses only once it knows them.
  if (nm && nb_.netstack) {
    nb_.netstack->UpdateNetstackIPs(*nm);
    nb_.netstack->UpdateIPServiceMappings(*nm);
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
  driveNotifyCurrentSharesLocked();
  if (nm) {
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
