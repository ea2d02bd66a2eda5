// Forwards the local API's backend operations to LocalBackend.
#include "ipn/localapi/backendadapter/adapter.h"

#include <cerrno>

#include "base/crypto/sha256.h"
#include "base/fmt.h"
#include "base/strconv.h"
#include "control/controlknobs/controlknobs.h"
#include "cvd/cvd.h"
#include "feature/acme/acme.h"
#include "ipn/ipnlocal/serve.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::localapi {
namespace {

Error noDialer(std::string_view op) { return NewError(std::string(op) + ": no dialer"); }

// The local API answers an error that carries an HTTP reply with that reply; the certificate
// service's rate-limit refusal is one (429 and its Retry-After), but is its own type.
Error certReplyError(Error err) {
  const auto* limited = As<acme::certRateLimitedError>(err);
  if (!limited) return err;
  auto [status, text, header] = limited->HTTPStatus();
  HTTPError::HeaderList headers;
  for (const auto& [k, vs] : header) {
    for (const auto& v : vs) headers.emplace_back(k, v);
  }
  return Error(std::make_shared<HTTPError>(status, std::move(text), err, std::move(headers)));
}

class LocalBackendAdapter final : public Backend {
 public:
  explicit LocalBackendAdapter(std::shared_ptr<ipnlocal::LocalBackend> b) : b_(std::move(b)) {}

  DeadlockGuard CheckDeadlocks() override {
    auto check = std::make_shared<ipnlocal::DeadlockCheck>(b_->CheckDeadlocks());
    return DeadlockGuard([check] { check->Done(); });
  }
  Error Start(const ipn::Options& opts) override { return b_->Start(opts); }
  ipn::PrefsView Prefs() override { return b_->Prefs(); }
  Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) override {
    return b_->EditPrefsAs(mp, actor);
  }
  Error CheckPrefs(const ipn::Prefs& p) override { return b_->CheckPrefs(p); }
  Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) override { return b_->MaybeClearAppConnector(mp); }
  Result<appctype::RouteInfo> ReadRouteInfo() override { return b_->ReadRouteInfo(); }
  Error StartLoginInteractiveAs(const Context& ctx, const ipnauth::Actor& actor) override {
    return b_->StartLoginInteractiveAs(ctx, actor);
  }
  Error Logout(const Context& ctx, const ipnauth::Actor& actor) override { return b_->Logout(ctx, actor); }
  Error ResetAuth() override { return b_->ResetAuth(); }
  std::vector<ipn::LoginProfileView> ListProfiles() override { return b_->ListProfiles(); }
  ipn::LoginProfileView CurrentProfile() override { return b_->CurrentProfile(); }
  Error NewProfile() override { return b_->NewProfile(); }
  Error SwitchProfile(const ipn::ProfileID& id) override { return b_->SwitchProfile(id); }
  Error DeleteProfile(const ipn::ProfileID& id) override { return b_->DeleteProfile(id); }
  Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) override {
    return b_->SetUseExitNodeEnabled(actor, enabled);
  }
  ReloadConfigResult ReloadConfig() override {
    auto r = b_->ReloadConfig();
    if (!r) return {false, r.err()};
    return {*r, {}};
  }
  void DisconnectControl() override { b_->DisconnectControl(); }
  std::string OperatorUserID() override { return b_->OperatorUserID(); }
  health::Tracker HealthTracker() override { return b_->HealthTracker(); }
  void WatchNotificationsAs(const Context& ctx, const ipnauth::Actor& actor, ipn::NotifyWatchOpt mask,
                            const WatchAddedFunc& onWatchAdded, const NotifyFunc& fn) override {
    b_->WatchNotificationsAs(ctx, actor, mask, onWatchAdded, fn);
  }
  void UpdateStatus(ipnstate::StatusBuilder& sb) override { b_->UpdateStatus(sb); }

  Result<KeyPair> GetCertPEMWithValidity(const Context& ctx, std::string_view domain,
                                         Duration minValidity) override {
    auto r = b_->GetCertPEMWithValidity(ctx, domain, minValidity);
    if (!r) return certReplyError(r.err());
    return KeyPair{std::move(r->CertPEM), std::move(r->KeyPEM), r->Cached};
  }
  Result<ServeConfigWithETag> ServeConfigETag() override {
    auto r = b_->ServeConfigETag();
    if (!r) return r.err();
    return ServeConfigWithETag{r->first, r->second};
  }
  Error SetServeConfig(const ipn::ServeConfig& config, std::string_view etag) override {
    Error err = b_->SetServeConfig(&config, etag);
    if (Is(err, ipnlocal::ErrServeConfigETagMismatch())) return ErrETagMismatch();
    return err;
  }

  vellcfg::PeerCapMap PeerCaps(netip::Addr src) override { return b_->PeerCaps(src); }
  vellcfg::PeerCapMap PeerCapsForIP(netip::Addr src, netip::Addr dst) override {
    return b_->PeerCapsForIP(src, dst);
  }
  vellcfg::PeerCapMap PeerCapsForService(netip::Addr src, std::string_view service) override {
    return b_->PeerCapsForService(src, service);
  }
  WhoIsResult WhoIs(std::string_view proto, netip::AddrPort ipp) override {
    auto [n, u, ok] = b_->WhoIs(proto, ipp);
    return {n, u, ok};
  }
  WhoIsResult WhoIsNodeKey(const key::NodePublic& k) override {
    auto [n, u, ok] = b_->WhoIsNodeKey(k);
    return {n, u, ok};
  }
  std::pair<vellcfg::NodeView, bool> PeerByID(vellcfg::NodeID id) override { return b_->PeerByID(id); }
  std::pair<vellcfg::UserProfile, bool> UserProfile(vellcfg::UserID id) override {
    return b_->UserProfile(id);
  }
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override { return b_->NetMapNoPeers(); }
  std::shared_ptr<const vellcfg::DERPMap> DERPMap() override { return b_->DERPMap(); }
  Error CheckIPForwarding() override { return b_->CheckIPForwarding(); }
  Error CheckUDPGROForwarding() override { return b_->CheckUDPGROForwarding(); }
  Error SetUDPGROForwarding() override { return b_->SetUDPGROForwarding(); }
  Result<apitype::ExitNodeSuggestionResponse> SuggestExitNode() override { return b_->SuggestExitNode(); }
  Result<dns::OSConfig> GetDNSOSConfig() override { return b_->GetDNSOSConfig(); }
  Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>> QueryDNS(
      std::string_view name, uint16_t queryType) override {
    return b_->QueryDNS(name, queryType);
  }
  Result<ipnstate::PingResult> Ping(const Context& ctx, netip::Addr ip, std::string_view type,
                                    int size) override {
    return b_->Ping(ctx, ip, vellcfg::PingType(type), size);
  }

  bool TryFlushLogs() override { return b_->TryFlushLogs(); }
  Error SetComponentDebugLogging(std::string_view component, Time until) override {
    return b_->SetComponentDebugLogging(component, until);
  }
  Time GetComponentDebugLogging(std::string_view component) override {
    return b_->GetComponentDebugLogging(component);
  }
  http::HandlerPtr UserMetricsHandler() override { return b_->UserMetricsRegistry().Handler(); }

  Result<http::ResponsePtr> DoNoiseRequest(http::RequestPtr req) override {
    return b_->DoNoiseRequest(std::move(req));
  }
  Error SetDNS(const Context& ctx, std::string_view name, std::string_view value) override {
    return b_->SetDNS(ctx, name, value);
  }
  Error SetExpirySooner(const Context& ctx, Time expiry) override { return b_->SetExpirySooner(ctx, expiry); }
  Error SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs) override {
    return b_->SetDeviceAttrs(ctx, attrs);
  }
  void SetPushDeviceToken(std::string token) override { b_->SetPushDeviceToken(std::move(token)); }
  Result<cvdial::Plan> UserDialPlan(const Context& ctx, std::string_view network,
                                    std::string_view address) override {
    if (!b_->Dialer()) return noDialer("UserDialPlan");
    return b_->Dialer()->UserDialPlan(ctx, network, address);
  }
  Result<net::ConnPtr> UserDial(const Context& ctx, std::string_view network, std::string_view address) override {
    if (!b_->Dialer()) return noDialer("UserDial");
    return b_->Dialer()->UserDial(ctx, network, address);
  }

  Result<net::ConnPtr> SystemDial(const Context& ctx, std::string_view network,
                                  std::string_view address) override {
    if (!b_->Dialer()) return noDialer("SystemDial");
    return b_->Dialer()->SystemDial(ctx, network, address);
  }
  // No platform hook steers peer dials in this program.
  net::ControlFunc PeerDialControlFunc() override { return {}; }
  netmon::Monitor* NetMon() override {
    cvd::System* sys = b_->Sys();
    if (!sys) return nullptr;
    return sys->NetMon.GetOK().first.get();
  }
  Result<std::vector<EndpointChange>> GetPeerEndpointChanges(const Context& ctx, netip::Addr ip) override {
    auto r = b_->GetPeerEndpointChanges(ctx, ip);
    if (!r) return r.err();
    std::vector<EndpointChange> out;
    out.reserve(r->size());
    for (const auto& c : *r) out.push_back(EndpointChange{c.When, c.What, c.From, c.To});
    return out;
  }

  Error DebugAction(const Context& ctx, std::string_view action) override {
    if (action == "rebind") return b_->DebugRebind();
    if (action == "restun") return b_->DebugReSTUN();
    if (action == "pick-new-derp") return b_->DebugPickNewDERP();
    if (action == "break-derp-conns") return b_->DebugBreakDERPConns();
    if (action == "rotate-disco-key") return b_->DebugRotateDiscoKey();
    if (action == "clear-netmap-cache") return b_->ClearNetmapCache(ctx);
    if (action == "force-netmap-update") {
      b_->DebugForceNetmapUpdate();
      return {};
    }
    if (action == "derp-set-homeless" || action == "derp-unset-homeless") {
      cvd::System* sys = b_->Sys();
      auto [ms, ok] = sys ? sys->MagicSock.GetOK() : std::pair<std::shared_ptr<magicsock::Conn>, bool>{};
      if (!ok || !ms) return NewError("no magicsock");
      ms->SetHomeless(action == "derp-set-homeless");
      return {};
    }
    return NewError(Sprintf("unknown action %q", action));
  }
  void DebugForcePreferDERP(int region) override { b_->DebugForcePreferDERP(region); }
  std::optional<std::map<std::string, std::optional<bool>>> ControlKnobs() override {
    cvd::System* sys = b_->Sys();
    return controlknobs::AsDebugJSON(sys ? sys->ControlKnobs().get() : nullptr);
  }
  std::map<std::string, std::string> DebugPeerDiscoKeys() override {
    std::map<std::string, std::string> out;
    for (const auto& [n, d] : b_->DebugPeerDiscoKeys()) out[n.String()] = d.String();
    return out;
  }
  std::vector<netip::Addr> DebugPeerRelayServers() override {
    auto s = b_->DebugPeerRelayServers();
    return {s.begin(), s.end()};
  }
  std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() override { return b_->NetMapWithPeers(); }
  std::string CorvaneVarRoot() override { return b_->CorvaneVarRoot(); }
  Error SetDevStateStore(std::string_view key, std::string_view value) override {
    return b_->SetDevStateStore(key, value);
  }
  void SendNotify(const ipn::Notify& n) override { b_->SendNotify(n); }

  ipnstate::VellnetLockStatus VellnetLockStatus() override { return b_->VellnetLockStatus(); }
  bool VellnetLockAllowed() override { return b_->VellnetLockAllowed(); }
  Error VellnetLockInit(const std::vector<vka::Key>& keys, const std::vector<Bytes>& disablementValues,
                        const Bytes& supportDisablement) override {
    return b_->VellnetLockInit(keys, disablementValues, supportDisablement);
  }
  Error VellnetLockSign(const key::NodePublic& nodeKey, const Bytes& rotationPublic) override {
    return b_->VellnetLockSign(nodeKey, rotationPublic);
  }
  Error VellnetLockModify(const std::vector<vka::Key>& addKeys,
                          const std::vector<vka::Key>& removeKeys) override {
    return b_->VellnetLockModify(addKeys, removeKeys);
  }
  Error VellnetLockDisable(const Bytes& secret) override { return b_->VellnetLockDisable(secret); }
  Error VellnetLockForceLocalDisable() override { return b_->VellnetLockForceLocalDisable(); }
  Result<std::vector<ipnstate::VellnetLockUpdate>> VellnetLockLog(int maxEntries) override {
    std::vector<ipnstate::VellnetLockUpdate> out;
    if (Error err = b_->VellnetLockLog(maxEntries, out)) return err;
    return out;
  }
  Result<std::vector<vkatype::MarshaledSignature>> VellnetLockAffectedSigs(
      const vkatype::KeyID& keyID) override {
    return b_->VellnetLockAffectedSigs(keyID);
  }
  Result<vka::AUM> VellnetLockGenerateRecoveryAUM(const std::vector<vkatype::KeyID>& removeKeys,
                                                  const vka::AUMHash& forkFrom) override {
    return b_->VellnetLockGenerateRecoveryAUM(removeKeys, forkFrom);
  }
  Result<vka::AUM> VellnetLockCosignRecoveryAUM(const vka::AUM& aum) override {
    return b_->VellnetLockCosignRecoveryAUM(aum);
  }
  Error VellnetLockSubmitRecoveryAUM(const vka::AUM& aum) override {
    return b_->VellnetLockSubmitRecoveryAUM(aum);
  }
  Result<std::string> VellnetLockWrapPreauthKey(std::string_view preauthKey,
                                                const key::NLPrivate& priv) override {
    return b_->VellnetLockWrapPreauthKey(preauthKey, priv);
  }
  vka::DeeplinkValidationResult VellnetLockVerifySigningDeeplink(std::string_view url) override {
    return b_->VellnetLockVerifySigningDeeplink(url);
  }

  bool DriveSharingEnabled() override { return b_->DriveSharingEnabled(); }
  std::vector<drive::Share> DriveGetShares() override { return b_->DriveGetShares(); }
  Error DriveSetServerAddr(std::string_view addr) override { return b_->DriveSetServerAddr(addr); }
  Error DriveSetShare(const drive::Share& s) override { return b_->DriveSetShare(s); }
  Error DriveRenameShare(std::string_view oldName, std::string_view newName) override {
    return b_->DriveRenameShare(oldName, newName);
  }
  Error DriveRemoveShare(std::string_view name) override { return b_->DriveRemoveShare(name); }

 private:
  std::shared_ptr<ipnlocal::LocalBackend> b_;
};

}  // namespace

std::shared_ptr<Backend> NewLocalBackendAdapter(std::shared_ptr<ipnlocal::LocalBackend> b) {
  return std::make_shared<LocalBackendAdapter>(std::move(b));
}

}  // namespace hollin::localapi
