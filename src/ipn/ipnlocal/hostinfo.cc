// Host information from preferences. Stand-in: preferences add nothing to the host information.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void LocalBackend::applyPrefsToHostinfoLocked(vellcfg::Hostinfo&, const ipn::PrefsView&) {}

vellcfg::Hostinfo LocalBackend::hostInfoWithServicesLocked() {
  return hostinfo ? *hostinfo : vellcfg::Hostinfo{};
}

void LocalBackend::doSetHostinfoFilterServices() {}
void LocalBackend::setPortlistServices(const std::vector<vellcfg::Service>&) {}
void LocalBackend::setWebClientAtomicBoolLocked(const netmap::NetworkMap*) {}

std::shared_ptr<const netmap::NetworkMap> LocalBackend::NetMapNoPeers() {
  return currentNode()->NetMap();
}

std::shared_ptr<const netmap::NetworkMap> LocalBackend::NetMapWithPeers() {
  return currentNode()->netMapWithPeers();
}

bool LocalBackend::ShouldRunSSH() { return false; }
bool LocalBackend::ShouldHandleViaIP(netip::Addr) { return false; }
bool LocalBackend::OfferingExitNode() { return false; }
void LocalBackend::SetPushDeviceToken(std::string) {}

}  // namespace hollin::ipnlocal
