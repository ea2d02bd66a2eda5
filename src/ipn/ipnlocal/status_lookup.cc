// Node status and identity lookups. Stand-in: nothing is found.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void LocalBackend::UpdateStatus(ipnstate::StatusBuilder& sb) {
  MutexLock l(mu);
  updateStatusLocked(sb);
}

void LocalBackend::updateStatusLocked(ipnstate::StatusBuilder&) {}

std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> LocalBackend::WhoIs(std::string_view,
                                                                             netip::AddrPort) {
  return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
}

std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> LocalBackend::WhoIsNodeKey(
    const key::NodePublic&) {
  return {vellcfg::NodeView(), vellcfg::UserProfile{}, false};
}

vellcfg::PeerCapMap LocalBackend::PeerCaps(netip::Addr) { return {}; }
vellcfg::PeerCapMap LocalBackend::PeerCapsForIP(netip::Addr, netip::Addr) { return {}; }
vellcfg::PeerCapMap LocalBackend::PeerCapsForService(netip::Addr, std::string_view) { return {}; }
std::pair<vellcfg::NodeView, bool> LocalBackend::PeerByID(vellcfg::NodeID) { return {{}, false}; }
std::pair<vellcfg::UserProfile, bool> LocalBackend::UserProfile(vellcfg::UserID) { return {{}, false}; }

}  // namespace hollin::ipnlocal
