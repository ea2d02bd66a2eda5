// Profile switching, interactive login and other backend operations. Stand-in: the operations
// answer without changing anything.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

std::vector<ipn::LoginProfileView> LocalBackend::ListProfiles() {
  MutexLock l(mu);
  return pm->Profiles();
}

ipn::LoginProfileView LocalBackend::CurrentProfile() {
  MutexLock l(mu);
  return pm->CurrentProfile();
}

Error LocalBackend::NewProfile() { return {}; }
Error LocalBackend::SwitchProfile(const ipn::ProfileID&) { return {}; }
Error LocalBackend::DeleteProfile(const ipn::ProfileID&) { return {}; }
Error LocalBackend::ResetAuth() { return {}; }
Error LocalBackend::StartLoginInteractive(const Context& ctx) {
  return StartLoginInteractiveAs(ctx, ipnauth::Unrestricted());
}
Error LocalBackend::StartLoginInteractiveAs(const Context&, const ipnauth::Actor&) { return {}; }
Error LocalBackend::resetForProfileChangeLocked() { return {}; }
void LocalBackend::SwitchToBestProfile(std::string_view) {}

Error LocalBackend::SetDNS(const Context&, std::string_view, std::string_view) { return {}; }
Error LocalBackend::SetExpirySooner(const Context&, Time) { return {}; }
Error LocalBackend::SetDeviceAttrs(const Context&, const vellcfg::AttrUpdate&) { return {}; }

Result<std::vector<EndpointChange>> LocalBackend::GetPeerEndpointChanges(const Context&, netip::Addr) {
  return std::vector<EndpointChange>{};
}

std::shared_ptr<const vellcfg::DERPMap> LocalBackend::DERPMap() { return currentNode()->DERPMap(); }
Error LocalBackend::CheckIPForwarding() { return {}; }
Error LocalBackend::CheckUDPGROForwarding() { return {}; }
Error LocalBackend::SetUDPGROForwarding() { return {}; }
std::string LocalBackend::OperatorUserID() { return {}; }
std::pair<std::string, bool> LocalBackend::OperatorUserName() { return {"", false}; }
Error LocalBackend::SetDevStateStore(std::string_view, std::string_view) { return {}; }
Error LocalBackend::ObserveDNSResponse(std::span<const uint8_t>) { return {}; }
bool LocalBackend::TryFlushLogs() { return false; }

}  // namespace hollin::ipnlocal
