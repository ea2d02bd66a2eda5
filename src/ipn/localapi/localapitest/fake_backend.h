// A scriptable stand-in for the local API's backend: records every call by name, answers with
// the results a test set, and delivers the notifications a test sends to every watcher.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/signal.h"
#include "base/sync.h"
#include "ipn/localapi/backend.h"

namespace hollin::localapi::localapitest {

class FakeBackend final : public Backend {
 public:
  FakeBackend();

  // ---- scripted results (set before the requests that read them) ----
  Mutex mu;
  ipn::State state HOLLIN_GUARDED_BY(mu) = ipn::State::NoState;
  std::shared_ptr<const ipn::Prefs> prefs HOLLIN_GUARDED_BY(mu);
  Error startErr HOLLIN_GUARDED_BY(mu), editErr HOLLIN_GUARDED_BY(mu), checkPrefsErr HOLLIN_GUARDED_BY(mu),
      clearAppConnectorErr HOLLIN_GUARDED_BY(mu), loginErr HOLLIN_GUARDED_BY(mu),
      logoutErr HOLLIN_GUARDED_BY(mu), resetAuthErr HOLLIN_GUARDED_BY(mu),
      newProfileErr HOLLIN_GUARDED_BY(mu), switchProfileErr HOLLIN_GUARDED_BY(mu),
      exitNodeErr HOLLIN_GUARDED_BY(mu);
  // The app connector's stored route state; none: nothing stored.
  std::optional<Result<appctype::RouteInfo>> routeInfo HOLLIN_GUARDED_BY(mu);
  std::vector<ipn::LoginProfile> profiles HOLLIN_GUARDED_BY(mu);
  ipn::LoginProfile currentProfile HOLLIN_GUARDED_BY(mu);
  std::string operatorUID HOLLIN_GUARDED_BY(mu);
  health::Tracker tracker HOLLIN_GUARDED_BY(mu);
  // Fills the status after BackendState was set from state.
  std::function<void(ipnstate::StatusBuilder&)> status HOLLIN_GUARDED_BY(mu);
  // Certificates: the result GetCertPEMWithValidity returns.
  std::optional<Result<KeyPair>> cert HOLLIN_GUARDED_BY(mu);
  // Serving: the held configuration (none at first), and a failure to return instead.
  std::shared_ptr<const ipn::ServeConfig> serveConfig HOLLIN_GUARDED_BY(mu);
  Error setServeConfigErr HOLLIN_GUARDED_BY(mu);
  // Shared folders.
  bool driveEnabled HOLLIN_GUARDED_BY(mu) = false;
  std::vector<drive::Share> shares HOLLIN_GUARDED_BY(mu);
  Error driveServerAddrErr HOLLIN_GUARDED_BY(mu);
  // When set, a watch waits for it (or its context) between registering and the initial
  // notification.
  std::optional<Signal> holdInitial HOLLIN_GUARDED_BY(mu);
  // What the last calls received.
  std::optional<ipn::Options> lastStart HOLLIN_GUARDED_BY(mu);
  std::optional<ipn::MaskedPrefs> lastEdit HOLLIN_GUARDED_BY(mu);
  std::string lastCertDomain HOLLIN_GUARDED_BY(mu);
  Duration lastCertMinValidity HOLLIN_GUARDED_BY(mu){0};
  std::string lastServerAddr HOLLIN_GUARDED_BY(mu);
  std::optional<bool> lastExitNodeEnabled HOLLIN_GUARDED_BY(mu);
  // Peer and network queries: who-is answers by address and by node key, peers and users by ID.
  std::map<netip::Addr, WhoIsResult> whoIs HOLLIN_GUARDED_BY(mu);
  std::map<key::NodePublic, WhoIsResult> whoIsKey HOLLIN_GUARDED_BY(mu);
  std::map<vellcfg::NodeID, vellcfg::NodeView> peers HOLLIN_GUARDED_BY(mu);
  std::map<vellcfg::UserID, vellcfg::UserProfile> users HOLLIN_GUARDED_BY(mu);
  vellcfg::PeerCapMap caps HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<const netmap::NetworkMap> netMap HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<const vellcfg::DERPMap> derpMap HOLLIN_GUARDED_BY(mu);
  Error ipForwardingErr HOLLIN_GUARDED_BY(mu), udpGROErr HOLLIN_GUARDED_BY(mu),
      setUDPGROErr HOLLIN_GUARDED_BY(mu);
  std::optional<Result<apitype::ExitNodeSuggestionResponse>> suggestion HOLLIN_GUARDED_BY(mu);
  std::optional<Result<dns::OSConfig>> osConfig HOLLIN_GUARDED_BY(mu);
  std::optional<Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>>> dnsAnswer
      HOLLIN_GUARDED_BY(mu);
  std::optional<Result<ipnstate::PingResult>> pingResult HOLLIN_GUARDED_BY(mu);
  // The arguments of the last query calls, as text ("tcp [fd7a::1]:443", "svc:web", "A 1", ...).
  std::string lastQuery HOLLIN_GUARDED_BY(mu);
  std::string lastWhoIs HOLLIN_GUARDED_BY(mu);  // "tcp [fd7a::1]:443"
  // Diagnostics: verbose-logging ends by component, a failure to switch one on, the user-metric
  // handler, and the number of log flushes.
  std::map<std::string, Time, std::less<>> componentLogging HOLLIN_GUARDED_BY(mu);
  Error componentLoggingErr HOLLIN_GUARDED_BY(mu);
  std::vector<std::pair<std::string, Time>> componentLoggingSets HOLLIN_GUARDED_BY(mu);
  http::HandlerPtr userMetrics HOLLIN_GUARDED_BY(mu);
  int flushes HOLLIN_GUARDED_BY(mu) = 0;
  // Coordination-server requests: the hook that answers them (none: "no control client").
  std::function<Result<http::ResponsePtr>(http::RequestPtr)> noise HOLLIN_GUARDED_BY(mu);
  Error controlErr HOLLIN_GUARDED_BY(mu);  // SetDNS, SetExpirySooner, SetDeviceAttrs
  std::optional<Time> lastExpiry HOLLIN_GUARDED_BY(mu);
  std::optional<vellcfg::AttrUpdate> lastAttrs HOLLIN_GUARDED_BY(mu);
  std::string pushToken HOLLIN_GUARDED_BY(mu);
  // Debugging: errors by action, the relay region last forced, the netmap with peers.
  std::map<std::string, Error, std::less<>> debugErrs HOLLIN_GUARDED_BY(mu);
  std::vector<std::string> debugActions HOLLIN_GUARDED_BY(mu);
  std::optional<int> forcedDERP HOLLIN_GUARDED_BY(mu);
  std::optional<std::map<std::string, std::optional<bool>>> controlKnobs HOLLIN_GUARDED_BY(mu);
  std::map<std::string, std::string> discoKeys HOLLIN_GUARDED_BY(mu);
  std::vector<netip::Addr> relayServers HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<const netmap::NetworkMap> netMapWithPeers HOLLIN_GUARDED_BY(mu);
  std::string varRoot HOLLIN_GUARDED_BY(mu);
  std::vector<ipn::Notify> sent HOLLIN_GUARDED_BY(mu);
  // The dialer (none: "no dialer").
  std::function<Result<cvdial::Plan>(const Context&, std::string_view, std::string_view)> dialPlan
      HOLLIN_GUARDED_BY(mu);
  std::function<Result<net::ConnPtr>(const Context&, std::string_view, std::string_view)> dial
      HOLLIN_GUARDED_BY(mu);
  std::function<Result<net::ConnPtr>(const Context&, std::string_view, std::string_view)> systemDial
      HOLLIN_GUARDED_BY(mu);
  net::ControlFunc peerDialControl HOLLIN_GUARDED_BY(mu);
  netmon::Monitor* netMon HOLLIN_GUARDED_BY(mu) = nullptr;
  // Path changes by peer address (an address missing: "no matching peer").
  std::map<netip::Addr, Result<std::vector<EndpointChange>>> endpointChanges HOLLIN_GUARDED_BY(mu);
  // Network lock: the scripted results (vkaErr fails every operation that can fail) and the
  // arguments of the last call.
  ipnstate::VellnetLockStatus vkaStatus HOLLIN_GUARDED_BY(mu);
  bool vkaAllowed HOLLIN_GUARDED_BY(mu) = true;
  Error vkaErr HOLLIN_GUARDED_BY(mu);
  std::vector<ipnstate::VellnetLockUpdate> vkaLog HOLLIN_GUARDED_BY(mu);
  std::vector<vkatype::MarshaledSignature> vkaSigs HOLLIN_GUARDED_BY(mu);
  vka::AUM vkaAUM HOLLIN_GUARDED_BY(mu);  // what generate-recovery-aum answers
  std::string vkaWrapped HOLLIN_GUARDED_BY(mu);
  vka::DeeplinkValidationResult vkaDeeplink HOLLIN_GUARDED_BY(mu);
  int vkaLastLimit HOLLIN_GUARDED_BY(mu) = -1;
  Bytes vkaLastBytes HOLLIN_GUARDED_BY(mu);  // secret, key ID or rotation key
  std::vector<vka::Key> vkaLastKeys HOLLIN_GUARDED_BY(mu);
  std::vector<vkatype::KeyID> vkaLastKeyIDs HOLLIN_GUARDED_BY(mu);
  vka::AUMHash vkaLastHash HOLLIN_GUARDED_BY(mu);
  std::optional<vka::AUM> vkaLastAUM HOLLIN_GUARDED_BY(mu);
  std::string vkaLastText HOLLIN_GUARDED_BY(mu);  // node key, pre-auth key + private key, URL

  // ---- observation ----
  // Off: calls are not recorded (long benchmarks).
  std::atomic<bool> recordCalls{true};
  // The names of the operations called, in order.
  std::vector<std::string> Calls();
  bool Called(std::string_view name);
  int GuardsBegun() const { return begun_.load(); }
  int GuardsEnded() const { return ended_.load(); }
  int Watchers();
  // Closed whenever a watcher has registered (a fresh signal after each Take).
  Signal WatcherAdded();
  // Closed whenever a watcher has left.
  Signal WatcherRemoved();
  // Delivers n to every watcher registered now.
  void Send(const ipn::Notify& n);
  // Ends every watch as the backend would when it shuts down.
  void EndWatches();

  // ---- Backend ----
  DeadlockGuard CheckDeadlocks() override;
  Error Start(const ipn::Options& opts) override;
  ipn::PrefsView Prefs() override;
  Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) override;
  Error CheckPrefs(const ipn::Prefs& p) override;
  Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) override;
  Result<appctype::RouteInfo> ReadRouteInfo() override;
  Error StartLoginInteractiveAs(const Context& ctx, const ipnauth::Actor& actor) override;
  Error Logout(const Context& ctx, const ipnauth::Actor& actor) override;
  Error ResetAuth() override;
  std::vector<ipn::LoginProfileView> ListProfiles() override;
  ipn::LoginProfileView CurrentProfile() override;
  Error NewProfile() override;
  Error SwitchProfile(const ipn::ProfileID& id) override;
  Error DeleteProfile(const ipn::ProfileID& id) override;
  Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) override;
  ReloadConfigResult ReloadConfig() override;
  void DisconnectControl() override;
  std::string OperatorUserID() override;
  health::Tracker HealthTracker() override;
  void WatchNotificationsAs(const Context& ctx, const ipnauth::Actor& actor, ipn::NotifyWatchOpt mask,
                            const WatchAddedFunc& onWatchAdded, const NotifyFunc& fn) override;
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;
  Result<KeyPair> GetCertPEMWithValidity(const Context& ctx, std::string_view domain,
                                         Duration minValidity) override;
  Result<ServeConfigWithETag> ServeConfigETag() override;
  Error SetServeConfig(const ipn::ServeConfig& config, std::string_view etag) override;
  bool DriveSharingEnabled() override;
  std::vector<drive::Share> DriveGetShares() override;
  Error DriveSetServerAddr(std::string_view addr) override;
  Error DriveSetShare(const drive::Share& share) override;
  Error DriveRenameShare(std::string_view oldName, std::string_view newName) override;
  Error DriveRemoveShare(std::string_view name) override;
  vellcfg::PeerCapMap PeerCaps(netip::Addr src) override;
  vellcfg::PeerCapMap PeerCapsForIP(netip::Addr src, netip::Addr dst) override;
  vellcfg::PeerCapMap PeerCapsForService(netip::Addr src, std::string_view service) override;
  WhoIsResult WhoIs(std::string_view proto, netip::AddrPort ipp) override;
  WhoIsResult WhoIsNodeKey(const key::NodePublic& k) override;
  std::pair<vellcfg::NodeView, bool> PeerByID(vellcfg::NodeID id) override;
  std::pair<vellcfg::UserProfile, bool> UserProfile(vellcfg::UserID id) override;
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override;
  std::shared_ptr<const vellcfg::DERPMap> DERPMap() override;
  Error CheckIPForwarding() override;
  Error CheckUDPGROForwarding() override;
  Error SetUDPGROForwarding() override;
  Result<apitype::ExitNodeSuggestionResponse> SuggestExitNode() override;
  Result<dns::OSConfig> GetDNSOSConfig() override;
  Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>> QueryDNS(
      std::string_view name, uint16_t queryType) override;
  Result<ipnstate::PingResult> Ping(const Context& ctx, netip::Addr ip, std::string_view type,
                                    int size) override;
  bool TryFlushLogs() override;
  Error SetComponentDebugLogging(std::string_view component, Time until) override;
  Time GetComponentDebugLogging(std::string_view component) override;
  http::HandlerPtr UserMetricsHandler() override;
  Result<http::ResponsePtr> DoNoiseRequest(http::RequestPtr req) override;
  Error SetDNS(const Context& ctx, std::string_view name, std::string_view value) override;
  Error SetExpirySooner(const Context& ctx, Time expiry) override;
  Error SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs) override;
  void SetPushDeviceToken(std::string token) override;
  Result<cvdial::Plan> UserDialPlan(const Context& ctx, std::string_view network,
                                    std::string_view address) override;
  Result<net::ConnPtr> UserDial(const Context& ctx, std::string_view network, std::string_view address) override;
  Result<net::ConnPtr> SystemDial(const Context& ctx, std::string_view network,
                                  std::string_view address) override;
  net::ControlFunc PeerDialControlFunc() override;
  netmon::Monitor* NetMon() override;
  Result<std::vector<EndpointChange>> GetPeerEndpointChanges(const Context& ctx, netip::Addr ip) override;
  Error DebugAction(const Context& ctx, std::string_view action) override;
  void DebugForcePreferDERP(int region) override;
  std::optional<std::map<std::string, std::optional<bool>>> ControlKnobs() override;
  std::map<std::string, std::string> DebugPeerDiscoKeys() override;
  std::vector<netip::Addr> DebugPeerRelayServers() override;
  std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() override;
  std::string CorvaneVarRoot() override;
  Error SetDevStateStore(std::string_view key, std::string_view value) override;
  void SendNotify(const ipn::Notify& n) override;
  ipnstate::VellnetLockStatus VellnetLockStatus() override;
  bool VellnetLockAllowed() override;
  Error VellnetLockInit(const std::vector<vka::Key>& keys, const std::vector<Bytes>& disablementValues,
                        const Bytes& supportDisablement) override;
  Error VellnetLockSign(const key::NodePublic& nodeKey, const Bytes& rotationPublic) override;
  Error VellnetLockModify(const std::vector<vka::Key>& addKeys,
                          const std::vector<vka::Key>& removeKeys) override;
  Error VellnetLockDisable(const Bytes& secret) override;
  Error VellnetLockForceLocalDisable() override;
  Result<std::vector<ipnstate::VellnetLockUpdate>> VellnetLockLog(int maxEntries) override;
  Result<std::vector<vkatype::MarshaledSignature>> VellnetLockAffectedSigs(
      const vkatype::KeyID& keyID) override;
  Result<vka::AUM> VellnetLockGenerateRecoveryAUM(const std::vector<vkatype::KeyID>& removeKeys,
                                                  const vka::AUMHash& forkFrom) override;
  Result<vka::AUM> VellnetLockCosignRecoveryAUM(const vka::AUM& aum) override;
  Error VellnetLockSubmitRecoveryAUM(const vka::AUM& aum) override;
  Result<std::string> VellnetLockWrapPreauthKey(std::string_view preauthKey,
                                                const key::NLPrivate& priv) override;
  vka::DeeplinkValidationResult VellnetLockVerifySigningDeeplink(std::string_view url) override;

  // The entity tag of a configuration as the backend computes it: hex SHA-256 of its JSON.
  static std::string ETagOf(const ipn::ServeConfig* cfg);

 private:
  void record(std::string name);

  std::atomic<int> begun_{0}, ended_{0};
  Mutex callsMu_;
  std::vector<std::string> calls_ HOLLIN_GUARDED_BY(callsMu_);
  Mutex watchMu_;
  std::map<int, Chan<std::optional<ipn::Notify>>> watchers_ HOLLIN_GUARDED_BY(watchMu_);
  int nextWatcher_ HOLLIN_GUARDED_BY(watchMu_) = 0;
  Signal added_ HOLLIN_GUARDED_BY(watchMu_);
  Signal removed_ HOLLIN_GUARDED_BY(watchMu_);
};

}  // namespace hollin::localapi::localapitest
