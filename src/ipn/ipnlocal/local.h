// The local backend: the node's central control object. It keeps preferences and login profiles
// in the state store, runs a control client from login to Running, turns every network map into
// the packet filter and the engine's configurations, and tells watchers about every change.
//
// This is what its callers see: the operations, declared over forward declarations so that an
// includer does not compile the backend's state. The state and the helpers live in local_impl.h,
// for the package's own files.
//
// Lifetimes: NewLocalBackend returns a shared_ptr; bus handlers, timers, tracked tasks and the
// control client's observer hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "base/strconv.h"
#include "base/time.h"
#include "base/tls/tls.h"
#include "ipn/backend.h"
#include "ipn/profile.h"
#include "types/vkatype/vkatype.h"
#include "vellcfg/c2n.h"
#include "vellcfg/caps.h"
#include "vellcfg/ids.h"
#include "vellcfg/map.h"

namespace hollin {
class Clock;
class Context;
class Logf;
}  // namespace hollin
namespace hollin::apitype {
struct ExitNodeSuggestionResponse;
}
namespace hollin::appctype {
struct RouteInfo;
}
namespace hollin::cvd {
class System;
}
namespace hollin::cvdial {
class Dialer;
}
namespace hollin::dns {
struct OSConfig;
}
namespace hollin::dnstype {
struct Resolver;
}
namespace hollin::drive {
struct Share;
}
namespace hollin::health {
class Tracker;
}
namespace hollin::http {
class ResponseWriter;
}
namespace hollin::ipn {
class LoginProfileView;
struct MaskedPrefs;
struct Notify;
struct NotifyWatchOpt;
struct Options;
struct Prefs;
class PrefsView;
struct ServeConfig;
class ServeConfigView;
}  // namespace hollin::ipn
namespace hollin::ipnauth {
class Actor;
}
namespace hollin::ipnstate {
struct PingResult;
class StatusBuilder;
struct VellnetLockStatus;
struct VellnetLockUpdate;
}  // namespace hollin::ipnstate
namespace hollin::key {
class DiscoPublic;
class MachinePrivate;
class NLPrivate;
class NodePublic;
}  // namespace hollin::key
namespace hollin::local {
class Client;
}
namespace hollin::logid {
class PublicID;
}
namespace hollin::netip {
class Addr;
class AddrPort;
}  // namespace hollin::netip
namespace hollin::netmap {
struct NetworkMap;
}
namespace hollin::tasks {
class Tracker;
}
namespace hollin::usermetric {
class Registry;
}
namespace hollin::vellcfg {
struct DERPMap;
class NodeView;
struct UserProfile;
struct VIPService;
}  // namespace hollin::vellcfg
namespace hollin::vka {
struct AUM;
struct AUMHash;
struct DeeplinkValidationResult;
struct Key;
}  // namespace hollin::vka

namespace hollin::ipnlocal {

class LocalBackend;
class ExtensionHost;
class PeerDNSQueryHandler;
class nodeBackend;
class peerLookups;
struct EndpointChange;
struct Neighbours;
struct TLSCertKeyPair;
struct ingrailFlow;

// Login flag bits of NewLocalBackend.
inline constexpr int LoginFlagInteractive = 0x2;
inline constexpr int LoginFlagEphemeral = 0x4;
inline constexpr int LoginFlagOSNeutralProfiles = 0x8;

// The watchdog's hold on one backend entry point: ends the check when it goes. Declare it before
// the entry point's MutexLock so it ends after mu is released.
class DeadlockCheck {
 public:
  DeadlockCheck() = default;
  explicit DeadlockCheck(LocalBackend* b) : b_(b) {}
  DeadlockCheck(DeadlockCheck&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  DeadlockCheck& operator=(DeadlockCheck&& o) noexcept;
  DeadlockCheck(const DeadlockCheck&) = delete;
  DeadlockCheck& operator=(const DeadlockCheck&) = delete;
  ~DeadlockCheck() { Done(); }
  // Ends the check now; later calls do nothing.
  void Done();

 private:
  LocalBackend* b_ = nullptr;
};

// Serves one inbound TCP connection the dispatch took; owns and closes it.
using TCPConnHandler = std::function<Error(net::ConnPtr)>;
// A socket option for a stream the dispatch took: the keep-alive idle time.
struct TCPSocketOption {
  Duration KeepAliveIdle{0};
};

// The backend's operations. Every LocalBackend is the package's implementation (local_impl.h);
// NewLocalBackend builds one.
class LocalBackend {
 public:
  virtual ~LocalBackend() = default;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // logID: the backend's public log ID. flags: LoginFlag* bits.
  static Result<std::shared_ptr<LocalBackend>> NewLocalBackend(Logf logf, logid::PublicID logID,
                                                               std::shared_ptr<cvd::System> sys,
                                                               int flags);
  // The same over explicit neighbours (tests, and the adapter file).
  static Result<std::shared_ptr<LocalBackend>> NewLocalBackend(Logf logf, logid::PublicID logID,
                                                               std::shared_ptr<cvd::System> sys,
                                                               int flags, Neighbours nb);

  // ---- construction and wiring ----
  virtual void SetVarRoot(std::string dir) = 0;
  using IngrailFlowHandler = std::function<std::function<void(net::ConnPtr)>(
      netip::AddrPort src, uint16_t dstPort)>;
  virtual void SetTCPHandlerForIngrailFlow(IngrailFlowHandler h) = 0;
  // Never none.
  virtual std::shared_ptr<nodeBackend> currentNode() const = 0;
  virtual Result<bool> ReloadConfig() = 0;
  virtual const std::shared_ptr<const peerLookups>& PeerLookups() const = 0;

  // ---- state machine and start ----
  virtual Error Start(const ipn::Options& opts) = 0;
  virtual ipn::State State() = 0;

  // ---- control-client status ----
  virtual void DisconnectControl() = 0;
  virtual Error Logout(const Context& ctx, const ipnauth::Actor& actor) = 0;
  // The machine key (zero before the first start with WantRunning).
  virtual key::MachinePrivate MachinePrivateKey() = 0;

  // ---- shutdown, network and health changes, policy ----
  virtual void Shutdown() = 0;
  // The current preferences with private keys stripped.
  virtual ipn::PrefsView Prefs() = 0;

  // ---- preference editing ----
  virtual Result<ipn::PrefsView> EditPrefs(const ipn::MaskedPrefs& mp) = 0;
  virtual Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) = 0;
  virtual Error CheckPrefs(const ipn::Prefs& p) = 0;
  virtual Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) = 0;

  // ---- profiles ----
  virtual std::vector<ipn::LoginProfileView> ListProfiles() = 0;
  virtual ipn::LoginProfileView CurrentProfile() = 0;
  virtual Error NewProfile() = 0;
  virtual Error SwitchProfile(const ipn::ProfileID& id) = 0;
  virtual Error DeleteProfile(const ipn::ProfileID& id) = 0;
  virtual Error ResetAuth() = 0;
  virtual Error StartLoginInteractive(const Context& ctx) = 0;
  virtual Error StartLoginInteractiveAs(const Context& ctx, const ipnauth::Actor& actor) = 0;
  // The node's state directory; empty when it has none.
  virtual std::string CorvaneVarRoot() = 0;

  // ---- other backend operations ----
  virtual Error SetDNS(const Context& ctx, std::string_view name, std::string_view value) = 0;
  virtual Error SetExpirySooner(const Context& ctx, Time expiry) = 0;
  virtual Error SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs) = 0;
  virtual Result<std::vector<EndpointChange>> GetPeerEndpointChanges(const Context& ctx, netip::Addr ip) = 0;
  virtual std::shared_ptr<const vellcfg::DERPMap> DERPMap() = 0;
  virtual Error CheckIPForwarding() = 0;
  virtual Error CheckUDPGROForwarding() = 0;
  virtual Error SetUDPGROForwarding() = 0;
  virtual std::string OperatorUserID() = 0;
  virtual std::pair<std::string, bool> OperatorUserName() = 0;
  virtual Error SetDevStateStore(std::string_view key, std::string_view value) = 0;
  virtual Error ObserveDNSResponse(std::span<const uint8_t> res) = 0;
  virtual bool TryFlushLogs() = 0;
  virtual void SetPushDeviceToken(std::string token) = 0;
  virtual Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) = 0;
  virtual Result<apitype::ExitNodeSuggestionResponse> SuggestExitNode() = 0;
  // Re-resolves the exit node and reconfigures the data plane when it changed.
  virtual void RefreshExitNode() = 0;
  virtual Result<appctype::RouteInfo> ReadRouteInfo() = 0;

  // ---- certificates ----
  // The pair for domain (one trailing dot allowed), renewed in the background when due.
  virtual Result<TLSCertKeyPair> GetCertPEM(const Context& ctx, std::string_view domain) = 0;
  // The same, but renewed in the foreground when less than minValidity is left.
  virtual Result<TLSCertKeyPair> GetCertPEMWithValidity(const Context& ctx, std::string_view domain,
                                                        Duration minValidity) = 0;
  // The TLS-ALPN-01 challenge certificate for hello, when an issuance published one.
  virtual std::pair<tls::KeyPairPtr, bool> getACMETLSALPNCert(const tls::ClientHelloInfo& hello) = 0;
  // "acme-tls/1" when getACMETLSALPNCert finds a certificate.
  virtual std::pair<std::string, bool> getACMETLSALPNProto(const tls::ClientHelloInfo& hello) = 0;
  // What the certificate feature reads of serving (takes mu): the current serve configuration,
  // and whether it opens hostPort to public ingress.
  virtual std::shared_ptr<const ipn::ServeConfig> certServeConfig() = 0;
  virtual bool certHasIngrailForHostPort(std::string_view hostPort) = 0;

  // ---- host information ----
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() = 0;
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() = 0;
  virtual bool ShouldRunSSH() = 0;
  virtual bool ShouldHandleViaIP(netip::Addr ip) = 0;
  virtual bool OfferingExitNode() = 0;
  virtual bool OfferingAppConnector() = 0;
  virtual bool ShouldForwardToVia(netip::Addr ip) = 0;
  virtual bool ShouldInterceptTCPPort(uint16_t port) = 0;
  virtual bool ShouldInterceptVIPServiceTCPPort(netip::AddrPort ap) = 0;
  // Whether the exit-node DNS proxy may answer a query for name.
  virtual bool allowExitNodeDNSProxyToServeName(std::string_view name) = 0;

  // ---- shared folders ----
  virtual Error DriveSetServerAddr(std::string_view addr) = 0;
  virtual Error DriveSetShare(const drive::Share& share) = 0;
  virtual Error DriveRenameShare(std::string_view oldName, std::string_view newName) = 0;
  virtual Error DriveRemoveShare(std::string_view name) = 0;
  virtual std::vector<drive::Share> DriveGetShares() = 0;
  // Whether the network map lets this node share folders, and use those of others.
  virtual bool DriveSharingEnabled() = 0;
  virtual bool DriveAccessEnabled() = 0;

  // ---- peer DNS ----
  // The answerer of peers' DNS queries over the peer API; set before the listeners are built.
  virtual void SetPeerDNSQueryHandler(std::shared_ptr<PeerDNSQueryHandler> h) = 0;
  // The clock the backend's deadlines live on.
  virtual hollin::Clock* BackendClock() const = 0;

  // ---- notification bus ----
  // onWatchAdded runs once the watcher is registered; fn gets each notification until it returns
  // false or ctx ends.
  virtual void WatchNotifications(const Context& ctx, ipn::NotifyWatchOpt mask,
                                  std::function<void()> onWatchAdded,
                                  std::function<bool(const ipn::Notify&)> fn) = 0;
  virtual void WatchNotificationsAs(const Context& ctx, const ipnauth::Actor& actor,
                                    ipn::NotifyWatchOpt mask, std::function<void()> onWatchAdded,
                                    std::function<bool(const ipn::Notify&)> fn) = 0;
  virtual void DebugForceNetmapUpdate() = 0;

  // ---- lock watchdog ----
  virtual DeadlockCheck CheckDeadlocks() = 0;

  // ---- debug and diagnostics ----
  // Removes the cached network maps of every profile of the current user.
  virtual Error ClearNetmapCache(const Context& ctx) = 0;
  virtual Error SetComponentDebugLogging(std::string_view component, Time until) = 0;
  virtual Time GetComponentDebugLogging(std::string_view component) = 0;
  virtual Result<dns::OSConfig> GetDNSOSConfig() = 0;
  // (raw answer, resolvers used).
  virtual Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>> QueryDNS(
              std::string_view name, uint16_t queryType) = 0;
  virtual Result<ipnstate::PingResult> Ping(const Context& ctx, netip::Addr ip,
                                            const vellcfg::PingType& type, int size) = 0;
  virtual Error DebugRebind() = 0;
  virtual Error DebugReSTUN() = 0;
  virtual Error DebugPickNewDERP() = 0;
  virtual Error DebugBreakDERPConns() = 0;
  virtual void DebugForcePreferDERP(int region) = 0;
  virtual Error DebugRotateDiscoKey() = 0;
  virtual std::map<key::NodePublic, key::DiscoPublic> DebugPeerDiscoKeys() = 0;
  virtual std::set<netip::Addr> DebugPeerRelayServers() = 0;
  // Sends req to the coordination server over the Noise channel. Kept for local callers (the
  // local API's debug endpoints); callers must not hold mu.
  virtual Result<http::ResponsePtr> DoNoiseRequest(http::RequestPtr req) = 0;
  // The local API client the device web interface works through; given once at start.
  virtual void ConfigureWebClient(std::shared_ptr<local::Client> lc) = 0;
  // ---- network lock for local callers ----
  // Drops the network lock on this node only and refuses that lock from now on.
  virtual Error VellnetLockForceLocalDisable() = 0;
  virtual ipnstate::VellnetLockStatus VellnetLockStatus() = 0;
  virtual bool VellnetLockAllowed() = 0;
  virtual Error VellnetLockInit(const std::vector<vka::Key>& keys, const std::vector<Bytes>& disablementValues,
                                const Bytes& supportDisablement) = 0;
  virtual Error VellnetLockSign(const key::NodePublic& nodeKey, const Bytes& rotationPublic) = 0;
  virtual Error VellnetLockModify(const std::vector<vka::Key>& addKeys,
                                  const std::vector<vka::Key>& removeKeys) = 0;
  virtual Error VellnetLockDisable(const Bytes& secret) = 0;
  // Newest first; on a store error out keeps the entries read before it.
  virtual Error VellnetLockLog(int maxEntries, std::vector<ipnstate::VellnetLockUpdate>& out) = 0;
  virtual Result<std::vector<vkatype::MarshaledSignature>> VellnetLockAffectedSigs(
              const vkatype::KeyID& keyID) = 0;
  virtual Result<vka::AUM> VellnetLockGenerateRecoveryAUM(const std::vector<vkatype::KeyID>& removeKeys,
                                                          const vka::AUMHash& forkFrom) = 0;
  virtual Result<vka::AUM> VellnetLockCosignRecoveryAUM(vka::AUM aum) = 0;
  virtual Error VellnetLockSubmitRecoveryAUM(const vka::AUM& aum) = 0;
  virtual Result<std::string> VellnetLockWrapPreauthKey(std::string_view preauthKey,
                                                        const key::NLPrivate& priv) = 0;
  virtual vka::DeeplinkValidationResult VellnetLockVerifySigningDeeplink(std::string_view url) = 0;

  // ---- status and identity lookups ----
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;
  // (node, user, found).
  virtual std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> WhoIs(std::string_view proto,
                                                                           netip::AddrPort ipp) = 0;
  virtual std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> WhoIsNodeKey(const key::NodePublic& k) = 0;
  virtual vellcfg::PeerCapMap PeerCaps(netip::Addr src) = 0;
  virtual vellcfg::PeerCapMap PeerCapsForIP(netip::Addr src, netip::Addr dst) = 0;
  virtual vellcfg::PeerCapMap PeerCapsForService(netip::Addr src, std::string_view service) = 0;
  virtual std::pair<vellcfg::NodeView, bool> PeerByID(vellcfg::NodeID id) = 0;
  virtual std::pair<vellcfg::UserProfile, bool> UserProfile(vellcfg::UserID id) = 0;

  // ---- inbound TCP dispatch and the peer API ----
  // The local service that takes a connection from src to dst, or no handler. Takes no lock.
  virtual std::pair<TCPConnHandler, std::vector<TCPSocketOption>> TCPHandlerForDst(netip::AddrPort src,
                                                                                    netip::AddrPort dst) = 0;
  // Serves the information page over c.
  virtual Error HandleQuad100Port80Conn(net::ConnPtr c) = 0;
  virtual std::pair<uint16_t, bool> GetPeerAPIPort(netip::Addr ip) = 0;
  virtual const Logf& logf_() const = 0;
  virtual const std::function<void()>& logFlushFunc_() const = 0;
  // The control-to-node dispatcher.
  virtual void handleC2N(http::ResponseWriter& w, http::Request& r) = 0;
  // "/debug/netmap": the current network map beside one built from a candidate map response.
  virtual void handleC2NDebugNetMap(http::ResponseWriter& w, http::Request& r) = 0;

  // ---- the extension host's view ----
  virtual hollin::Clock& Clock() = 0;
  virtual cvd::System* Sys() = 0;
  virtual void SendNotify(const ipn::Notify& n) = 0;

  // ---- serving ----
  // Stores config (none: removes it) for the current profile; etag, when not empty, must be the
  // current configuration's (else ErrServeConfigETagMismatch()).
  virtual Error SetServeConfig(const ipn::ServeConfig* config, std::string_view etag) = 0;
  virtual ipn::ServeConfigView ServeConfig() = 0;
  // The current configuration (invalid for none) and its ETag.
  virtual Result<std::pair<ipn::ServeConfigView, std::string>> ServeConfigETag() = 0;
  virtual Error DeleteForegroundSession(const std::string& sessionID) = 0;
  virtual std::vector<vellcfg::VIPService> VIPServices() = 0;
  virtual bool HasIngrailForHostPort(std::string_view host, uint16_t port) = 0;
  // Hands a public-ingress stream to its serve handler; reset refuses it.
  virtual void HandleIngressTCPConn(const vellcfg::NodeView& ingressPeer, const std::string& target,
                                    netip::AddrPort src,
                                    const std::function<std::pair<net::ConnPtr, bool>()>& getConn,
                                    const std::function<void()>& reset) = 0;
  virtual TCPConnHandler tcpHandlerForServe(uint16_t dport, netip::AddrPort src,
                                            std::shared_ptr<const ingrailFlow> flow) = 0;
  virtual TCPConnHandler tcpHandlerForVIPService(netip::AddrPort dst, netip::AddrPort src) = 0;

  // ---- accessors ----
  virtual health::Tracker HealthTracker() const = 0;
  virtual const std::shared_ptr<cvdial::Dialer>& Dialer() const = 0;
  virtual usermetric::Registry& UserMetricsRegistry() = 0;
  virtual ExtensionHost& extHost() = 0;
  virtual tasks::Tracker& taskTracker() = 0;
  virtual const Neighbours& neighbours() const = 0;

 protected:
  LocalBackend() = default;
};

// Registers the package's warnings, metrics and knobs; idempotent.
void Init();

}  // namespace hollin::ipnlocal
