// The backend operations the local API's routes call, and nothing more. The node's backend is
// reached through LocalBackendAdapter; tests use localapitest::FakeBackend.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/http/server.h"
#include "base/http/client.h"
#include "base/net/sock.h"
#include "base/record.h"
#include "net/cvdial/cvdial.h"
#include "vellcfg/c2n.h"
#include "drive/drive.h"
#include "health/health.h"
#include "ipn/ipn_view.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "client/corvane/apitype/apitype.h"
#include "net/dns/osconfig.h"
#include "types/dnstype/dnstype.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "types/appctype/appctype.h"
#include "vellcfg/caps.h"
#include "vellcfg/derp.h"
#include "vellcfg/node.h"
#include "vka/aum.h"
#include "vka/builder.h"

namespace hollin::localapi {

// Ends one lock-watchdog bracket when it goes out of scope; move-only.
class DeadlockGuard {
 public:
  DeadlockGuard() = default;
  explicit DeadlockGuard(std::function<void()> done) : done_(std::move(done)) {}
  DeadlockGuard(DeadlockGuard&& o) noexcept : done_(std::exchange(o.done_, nullptr)) {}
  DeadlockGuard& operator=(DeadlockGuard&& o) noexcept {
    if (this != &o) {
      Release();
      done_ = std::exchange(o.done_, nullptr);
    }
    return *this;
  }
  DeadlockGuard(const DeadlockGuard&) = delete;
  DeadlockGuard& operator=(const DeadlockGuard&) = delete;
  ~DeadlockGuard() { Release(); }
  void Release() {
    if (auto f = std::exchange(done_, nullptr)) f();
  }

 private:
  std::function<void()> done_;
};

struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
  bool Cached = false;
};

struct ServeConfigWithETag {
  ipn::ServeConfigView Config;  // invalid when none is set
  std::string ETag;
};

struct ReloadConfigResult {
  bool Reloaded = false;
  Error Err;
};

// One entry of a peer's path-change log.
struct EndpointChange {
  Time When;
  std::string What;
  std::string From;
  std::string To;
  HOLLIN_RECORD(EndpointChange, "magicsock.EndpointChange", HOLLIN_FIELD(When), HOLLIN_FIELD(What),
                HOLLIN_FIELD(From, json::OmitEmpty), HOLLIN_FIELD(To, json::OmitEmpty))
};

// Called once the watcher is registered, then once per notification; returning false ends the
// watch.
using WatchAddedFunc = std::function<void()>;
using NotifyFunc = std::function<bool(const ipn::Notify&)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Lock watchdog.
  virtual DeadlockGuard CheckDeadlocks() = 0;

  // Life cycle, preferences and profiles.
  virtual Error Start(const ipn::Options& opts) = 0;
  virtual ipn::PrefsView Prefs() = 0;
  virtual Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) = 0;
  virtual Error CheckPrefs(const ipn::Prefs& p) = 0;
  virtual Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) = 0;
  // The app connector's stored route state; ipn::ErrStateNotExist() when none is stored.
  virtual Result<appctype::RouteInfo> ReadRouteInfo() = 0;
  virtual Error StartLoginInteractiveAs(const Context& ctx, const ipnauth::Actor& actor) = 0;
  virtual Error Logout(const Context& ctx, const ipnauth::Actor& actor) = 0;
  virtual Error ResetAuth() = 0;
  virtual std::vector<ipn::LoginProfileView> ListProfiles() = 0;
  virtual ipn::LoginProfileView CurrentProfile() = 0;
  virtual Error NewProfile() = 0;
  virtual Error SwitchProfile(const ipn::ProfileID& id) = 0;
  virtual Error DeleteProfile(const ipn::ProfileID& id) = 0;
  virtual Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) = 0;
  virtual ReloadConfigResult ReloadConfig() = 0;
  virtual void DisconnectControl() = 0;
  virtual std::string OperatorUserID() = 0;
  virtual health::Tracker HealthTracker() = 0;

  // Notifications. Returns when ctx ends, fn returns false or the backend ends the watch.
  virtual void WatchNotificationsAs(const Context& ctx, const ipnauth::Actor& actor,
                                    ipn::NotifyWatchOpt mask, const WatchAddedFunc& onWatchAdded,
                                    const NotifyFunc& fn) = 0;

  // Status.
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;

  // Certificates and serving.
  virtual Result<KeyPair> GetCertPEMWithValidity(const Context& ctx, std::string_view domain,
                                                 Duration minValidity) = 0;
  virtual Result<ServeConfigWithETag> ServeConfigETag() = 0;
  virtual Error SetServeConfig(const ipn::ServeConfig& config, std::string_view etag) = 0;

  // Shared folders.
  virtual bool DriveSharingEnabled() = 0;
  virtual std::vector<drive::Share> DriveGetShares() = 0;
  virtual Error DriveSetServerAddr(std::string_view addr) = 0;
  virtual Error DriveSetShare(const drive::Share& share) = 0;
  virtual Error DriveRenameShare(std::string_view oldName, std::string_view newName) = 0;
  virtual Error DriveRemoveShare(std::string_view name) = 0;

  // Peer and network queries.
  struct WhoIsResult {
    vellcfg::NodeView Node;
    vellcfg::UserProfile Profile;
    bool Found = false;
  };
  virtual vellcfg::PeerCapMap PeerCaps(netip::Addr src) = 0;
  virtual vellcfg::PeerCapMap PeerCapsForIP(netip::Addr src, netip::Addr dst) = 0;
  virtual vellcfg::PeerCapMap PeerCapsForService(netip::Addr src, std::string_view service) = 0;
  virtual WhoIsResult WhoIs(std::string_view proto, netip::AddrPort ipp) = 0;
  virtual WhoIsResult WhoIsNodeKey(const key::NodePublic& k) = 0;
  virtual std::pair<vellcfg::NodeView, bool> PeerByID(vellcfg::NodeID id) = 0;
  virtual std::pair<vellcfg::UserProfile, bool> UserProfile(vellcfg::UserID id) = 0;
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() = 0;
  virtual std::shared_ptr<const vellcfg::DERPMap> DERPMap() = 0;
  virtual Error CheckIPForwarding() = 0;
  virtual Error CheckUDPGROForwarding() = 0;
  virtual Error SetUDPGROForwarding() = 0;
  virtual Result<apitype::ExitNodeSuggestionResponse> SuggestExitNode() = 0;
  virtual Result<dns::OSConfig> GetDNSOSConfig() = 0;
  // (raw answer, resolvers used).
  virtual Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>> QueryDNS(
      std::string_view name, uint16_t queryType) = 0;
  // Waits for the reply or ctx's end.
  virtual Result<ipnstate::PingResult> Ping(const Context& ctx, netip::Addr ip, std::string_view type,
                                            int size) = 0;

  // Diagnostics.
  virtual bool TryFlushLogs() = 0;
  virtual Error SetComponentDebugLogging(std::string_view component, Time until) = 0;
  // The zero time when verbose logging of the component is off.
  virtual Time GetComponentDebugLogging(std::string_view component) = 0;
  // The user-metric registry's handler; null when the node has none.
  virtual http::HandlerPtr UserMetricsHandler() = 0;

  // Requests to the coordination server.
  virtual Result<http::ResponsePtr> DoNoiseRequest(http::RequestPtr req) = 0;
  virtual Error SetDNS(const Context& ctx, std::string_view name, std::string_view value) = 0;
  virtual Error SetExpirySooner(const Context& ctx, Time expiry) = 0;
  virtual Error SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs) = 0;
  virtual void SetPushDeviceToken(std::string token) = 0;

  // The node's dialer: how a user dial would go, and the dial itself.
  virtual Result<cvdial::Plan> UserDialPlan(const Context& ctx, std::string_view network,
                                            std::string_view address) = 0;
  virtual Result<net::ConnPtr> UserDial(const Context& ctx, std::string_view network,
                                        std::string_view address) = 0;
  virtual Result<net::ConnPtr> SystemDial(const Context& ctx, std::string_view network,
                                          std::string_view address) = 0;
  // The socket control of dials to peers; empty while the platform sets none.
  virtual net::ControlFunc PeerDialControlFunc() = 0;
  // The registry's network monitor; null when the node has none.
  virtual netmon::Monitor* NetMon() = 0;

  // Debugging. DebugAction runs one of the actions that end in done or an error: "rebind",
  // "restun", "pick-new-derp", "break-derp-conns", "rotate-disco-key", "force-netmap-update",
  // "derp-set-homeless", "derp-unset-homeless", "clear-netmap-cache".
  virtual Error DebugAction(const Context& ctx, std::string_view action) = 0;
  virtual void DebugForcePreferDERP(int region) = 0;
  // Each control knob by field name; none without a knob set.
  virtual std::optional<std::map<std::string, std::optional<bool>>> ControlKnobs() = 0;
  // Node key text to disco key text.
  virtual std::map<std::string, std::string> DebugPeerDiscoKeys() = 0;
  // Sorted ascending.
  virtual std::vector<netip::Addr> DebugPeerRelayServers() = 0;
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() = 0;
  virtual std::string CorvaneVarRoot() = 0;
  virtual Error SetDevStateStore(std::string_view key, std::string_view value) = 0;
  // The recent path changes of the peer owning ip.
  virtual Result<std::vector<EndpointChange>> GetPeerEndpointChanges(const Context& ctx, netip::Addr ip) = 0;
  // Sends n to every watcher of the notification bus.
  virtual void SendNotify(const ipn::Notify& n) = 0;

  // Network lock.
  virtual ipnstate::VellnetLockStatus VellnetLockStatus() = 0;
  virtual bool VellnetLockAllowed() = 0;
  virtual Error VellnetLockInit(const std::vector<vka::Key>& keys,
                                const std::vector<Bytes>& disablementValues,
                                const Bytes& supportDisablement) = 0;
  virtual Error VellnetLockSign(const key::NodePublic& nodeKey, const Bytes& rotationPublic) = 0;
  virtual Error VellnetLockModify(const std::vector<vka::Key>& addKeys,
                                  const std::vector<vka::Key>& removeKeys) = 0;
  virtual Error VellnetLockDisable(const Bytes& secret) = 0;
  virtual Error VellnetLockForceLocalDisable() = 0;
  virtual Result<std::vector<ipnstate::VellnetLockUpdate>> VellnetLockLog(int maxEntries) = 0;
  virtual Result<std::vector<vkatype::MarshaledSignature>> VellnetLockAffectedSigs(
      const vkatype::KeyID& keyID) = 0;
  virtual Result<vka::AUM> VellnetLockGenerateRecoveryAUM(
      const std::vector<vkatype::KeyID>& removeKeys, const vka::AUMHash& forkFrom) = 0;
  virtual Result<vka::AUM> VellnetLockCosignRecoveryAUM(const vka::AUM& aum) = 0;
  virtual Error VellnetLockSubmitRecoveryAUM(const vka::AUM& aum) = 0;
  virtual Result<std::string> VellnetLockWrapPreauthKey(std::string_view preauthKey,
                                                        const key::NLPrivate& priv) = 0;
  virtual vka::DeeplinkValidationResult VellnetLockVerifySigningDeeplink(std::string_view url) = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

// What SetServeConfig returns when If-Match names another configuration; compared by identity.
const Error& ErrETagMismatch();

}  // namespace hollin::localapi
