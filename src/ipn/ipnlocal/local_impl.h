// The local backend's implementation: its state and the helpers its files share. Only the
// package's own files (and its white-box tests) include this; callers use local.h.
//
// Lock order: vkaSyncLock, then mu, then the node backend's or the extension host's lock, then the
// route manager's. allowedSuggestedExitNodesMu is taken only inside mu. deadlockTimerMu comes
// before mu and before every lock the watchdog probes. The engine, the dialer and the DNS service
// reach the backend only through peerLookups (never mu).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "client/corvane/apitype/apitype.h"
#include "control/controlclient/controlclient.h"
#include "cvd/cvd.h"
#include "drive/drive.h"
#include "health/health.h"
#include "ipn/backend.h"
#include "ipn/ipn_view.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/cert.h"
#include "ipn/ipnlocal/dial_plan.h"
#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/neighbours.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peer_lookups.h"
#include "ipn/ipnlocal/predicates.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/serve.h"
#include "feature/feature.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/store.h"
#include "net/dns/osconfig.h"
#include "net/netmon/netmon.h"
#include "types/appctype/appctype.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logid/id.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/eventbus.h"
#include "util/execqueue/execqueue.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/tasks/tasks.h"
#include "util/usermetric/usermetric.h"
#include "vellcfg/c2n.h"
#include "vellcfg/map.h"
#include "vellcfg/node.h"
#include "vellcfg/vka.h"
#include "types/netmap/mutation.h"
#include "types/persist/persist.h"
#include "vka/authority.h"
#include "vka/builder.h"
#include "wgengine/filter/filter.h"
#include "wgengine/wgengine.h"

namespace hollin::local {
// Declared only, because this header names the type just as the pointee of a shared_ptr parameter,
// which works with an incomplete type. Code that calls through the pointer has to include the
// client's own header.
class Client;
}
namespace hollin::conffile {
struct Config;
}
namespace hollin::netmapcache {
class Cache;
}
namespace hollin::ipnlocal {

class ExtensionHost;
// The backend owns this through a unique_ptr, and unlike a shared_ptr that needs the complete type
// wherever it is destroyed. The constructor and destructor of localBackendImpl therefore have to
// be defined where profileManager is complete.
class profileManager;
class expiryManager;
class AppConnector;

// Builds a control client; the default is controlclient::New's automatic client.
using ControlClientFactory =
    std::function<Result<std::shared_ptr<controlclient::Client>>(controlclient::Options)>;

// Logs a line only when it differs from the last one or 5 min have passed since that was logged.
class logOnChange {
 public:
  logOnChange(Logf logf, Clock* clock) : logf_(std::move(logf)), clock_(clock) {}
  void Log(std::string_view format, std::span<const FmtArg> args);
  // A log function over this filter (holding it).
  static Logf AsLogf(std::shared_ptr<logOnChange> f);

 private:
  Logf logf_;
  // Not owned, so the clock has to outlive the filter, including each log function that AsLogf
  // handed out, since those keep the filter alive.
  Clock* clock_;
  Mutex mu_;
  std::string last_ HOLLIN_GUARDED_BY(mu_);
  Time lastAt_ HOLLIN_GUARDED_BY(mu_);
  // False at construction, when last_ is empty and lastAt_ holds its default, so neither describes
  // a logged line yet. It tells that state apart from an empty line that really was logged.
  bool any_ HOLLIN_GUARDED_BY(mu_) = false;
};

// The backend's user metrics.
// The label of the serve byte counters.
struct serviceLabel {
  std::string service;
  // The macro lists the fields by hand, so a label added to the struct needs its own HOLLIN_FIELD
  // entry here.
  HOLLIN_RECORD(serviceLabel, "ipnlocal.serviceLabel", HOLLIN_FIELD(service))
  bool operator==(const serviceLabel&) const = default;
};

struct backendMetrics {
  std::shared_ptr<usermetric::Gauge> advertisedRoutes;
  std::shared_ptr<usermetric::Gauge> approvedRoutes;
  std::shared_ptr<metrics::MultiLabelMap<serviceLabel>> serveBytesInbound;
  std::shared_ptr<metrics::MultiLabelMap<serviceLabel>> serveBytesOutbound;
};

// One watcher of the notification bus.
struct watchSession {
  // The channel carries shared pointers to const notifications, so one object can go to many
  // sessions without a copy. Anything specific to one session has to go into a separate object;
  // see notifyForSessionLocked.
  std::shared_ptr<Chan<std::shared_ptr<const ipn::Notify>>> ch;
  ipn::NotifyWatchOpt mask;
  std::string sessionID;
  CancelFunc cancel;
  Context ctx;
  const ipnauth::Actor* owner = nullptr;  // outlives the watch, which blocks its caller
  // Kept per session and not once in the backend, because watchers join at different times and so
  // have been sent different profiles. lastSentSelf below follows the same rule and is null until
  // a self node is recorded.
  std::map<int64_t, vellcfg::UserProfile> lastSentUserProfile;
  std::shared_ptr<const vellcfg::Node> lastSentSelf;
};

// The inputs of the last packet filter built, so an unchanged input skips the rebuild.
struct filterInputs;
// The network lock's state for the current profile; absent while the lock is not active.
struct vkaState;

class peerAPIServer;
class peerAPIListener;
class localListener;
struct serveProxyMap;
struct ingrailFlow;
struct webClientState;
// The two factories let the class initialise serveProxyHandlers and webClient in place while both
// structs are still incomplete here. Calling std::make_shared in the class would need their full
// definitions.
std::shared_ptr<serveProxyMap> newServeProxyMap();
std::shared_ptr<webClientState> newWebClientState();
class PeerDNSQueryHandler;


// The value type of componentLogUntil. The end time and its timer sit in one map entry guarded by
// mu, so they can be replaced together and a timer never belongs to another component's deadline.
struct componentLogState {
  Time until;
  Timer timer;
};

// Public methods are the entry points for callers and extensions; the private ones do the work. A
// name ending in Locked marks a method that needs mu held already, and where a plain twin exists
// it is the one for callers without mu. The object must be owned by a shared_ptr, since
// shared_from_this throws otherwise, and also throws inside the constructor, so wiring that needs
// a shared pointer to the backend belongs in init().
class localBackendImpl final : public LocalBackend,
                               public Backend,
                               public std::enable_shared_from_this<localBackendImpl> {
  // The constructor is public so that std::make_shared can reach it, but its first parameter has
  // this private type, whose name is accessible only to members and friends. LocalBackend is a
  // friend for that purpose.
  struct token {};
  friend class LocalBackend;

 public:
  // Members are initialised in declaration order, whatever the initialiser list says, and nb_ is
  // declared near the end. Earlier members have to be built from the parameter nb, because nb_
  // does not exist yet at that point. The constructor cannot return an Error; steps that may fail
  // go into init().
  localBackendImpl(token, Logf logf, logid::PublicID logID, std::shared_ptr<cvd::System> sys, int flags,
               Neighbours nb);
  ~localBackendImpl();
  // The instance has one identity: shared_from_this, the mutexes and the adapters in observer_ and
  // pinger_ all belong to this object, so a copy could not stand in for it.
  localBackendImpl(const localBackendImpl&) = delete;
  localBackendImpl& operator=(const localBackendImpl&) = delete;

  // ---- construction and wiring ----
  void SetVarRoot(std::string dir) override;
  void SetTCPHandlerForIngrailFlow(IngrailFlowHandler h) override;
  // The returned pointer keeps that node backend alive even if the current one is replaced
  // meanwhile. Fetch it once per operation and reuse it; two calls may return different nodes, and
  // answers taken from both would not fit together.
  std::shared_ptr<nodeBackend> currentNode() const override;
  Result<bool> ReloadConfig() override;
  // Replaces the control-client factory (tests).
  void SetControlClientGetterForTesting(ControlClientFactory f);
  // Hands out a reference to the member without taking mu. That holds only while lookups_ is not
  // reassigned, so it has to be set before other threads can call this.
  const std::shared_ptr<const peerLookups>& PeerLookups() const override { return lookups_; }

  // ---- state machine and start ----
  Error Start(const ipn::Options& opts) override;
  // The field behind this is guarded by mu, so the result is a snapshot. Code that must act on the
  // state before it can change has to hold mu and use the field itself.
  ipn::State State() override;

  // ---- control-client status ----
  void SetControlClientStatus(controlclient::Client* c, const controlclient::Status& st);
  void DisconnectControl() override;
  // The control client's incremental updates; each reports whether it applied the change.
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts);
  bool UpdatePacketFilter(controlclient::FilterRulesPtr rules, controlclient::FilterMatchesPtr m);
  bool UpdateUserProfiles(const controlclient::UserProfiles& profiles);
  Error Logout(const Context& ctx, const ipnauth::Actor& actor) override;
  key::MachinePrivate MachinePrivateKey() override;

  // ---- shutdown, network and health changes, policy ----
  void Shutdown() override;
  ipn::PrefsView Prefs() override;

  // ---- preference editing ----
  Result<ipn::PrefsView> EditPrefs(const ipn::MaskedPrefs& mp) override;
  Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) override;
  // Takes a complete Prefs, while EditPrefs takes a MaskedPrefs, so a masked edit has to be merged
  // into a full copy before it can be checked here.
  Error CheckPrefs(const ipn::Prefs& p) override;
  Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) override;

  // ---- profiles ----
  std::vector<ipn::LoginProfileView> ListProfiles() override;
  ipn::LoginProfileView CurrentProfile() override;
  Error NewProfile() override;
  Error SwitchProfile(const ipn::ProfileID& id) override;
  Error DeleteProfile(const ipn::ProfileID& id) override;
  Error ResetAuth() override;
  Error StartLoginInteractive(const Context& ctx) override;
  Error StartLoginInteractiveAs(const Context& ctx, const ipnauth::Actor& actor) override;
  // Returns a copy, because varRoot may be read only under varRootMu. That lock is separate from
  // mu, so the path can be had without touching the backend's main lock.
  std::string CorvaneVarRoot() override;
  // The data directory of a profile below the state directory, joined with elems; empty
  // without a state directory. "profile not found" for an ID that is not four lowercase hex
  // digits, checked before any join, so a damaged state file cannot aim a removal elsewhere.
  Result<std::string> profileDataPathLocked(const ipn::ProfileID& id,
                                            const std::vector<std::string>& elems = {})
      HOLLIN_REQUIRES(mu);
  // The same directory, created (0700) with its parents.
  Result<std::string> profileMkdirAllLocked(const ipn::ProfileID& id,
                                            const std::vector<std::string>& elems = {})
      HOLLIN_REQUIRES(mu);

  // ---- other backend operations ----
  Error SetDNS(const Context& ctx, std::string_view name, std::string_view value) override;
  Error SetExpirySooner(const Context& ctx, Time expiry) override;
  Error SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs) override;
  Result<std::vector<EndpointChange>> GetPeerEndpointChanges(const Context& ctx, netip::Addr ip) override;
  std::shared_ptr<const vellcfg::DERPMap> DERPMap() override;
  Error CheckIPForwarding() override;
  Error CheckUDPGROForwarding() override;
  Error SetUDPGROForwarding() override;
  std::string OperatorUserID() override;
  std::pair<std::string, bool> OperatorUserName() override;
  Error SetDevStateStore(std::string_view key, std::string_view value) override;
  Error ObserveDNSResponse(std::span<const uint8_t> res) override;
  bool TryFlushLogs() override;
  void SetPushDeviceToken(std::string token) override;
  Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enabled) override;
  Result<apitype::ExitNodeSuggestionResponse> SuggestExitNode() override;
  void RefreshExitNode() override;
  Result<appctype::RouteInfo> ReadRouteInfo() override;

  // ---- certificates ----
  Result<TLSCertKeyPair> GetCertPEM(const Context& ctx, std::string_view domain) override;
  Result<TLSCertKeyPair> GetCertPEMWithValidity(const Context& ctx, std::string_view domain,
                                                Duration minValidity) override;
  // In the ACME TLS-ALPN challenge the validating server connects with the protocol acme-tls/1 and
  // expects a special certificate, so the choice depends on the ClientHello. Check the bool before
  // using the key pair; ordinary handshakes need the normal certificate.
  std::pair<tls::KeyPairPtr, bool> getACMETLSALPNCert(const tls::ClientHelloInfo& hello) override;
  // Goes with getACMETLSALPNCert: validation succeeds only if the server also negotiates the
  // challenge protocol, so the certificate and the protocol have to be answered for the same
  // hello.
  std::pair<std::string, bool> getACMETLSALPNProto(const tls::ClientHelloInfo& hello) override;
  std::shared_ptr<const ipn::ServeConfig> certServeConfig() override;
  // Takes host and port joined in one string, while HasIngrailForHostPort takes them apart, so a
  // caller with the split form has to join them first.
  bool certHasIngrailForHostPort(std::string_view hostPort) override;

  // ---- host information ----
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override;
  std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() override;
  bool ShouldRunSSH() override;
  bool ShouldHandleViaIP(netip::Addr ip) override;
  bool OfferingExitNode() override;
  bool OfferingAppConnector() override;
  bool ShouldForwardToVia(netip::Addr ip) override;
  bool ShouldInterceptTCPPort(uint16_t port) override;
  // Takes the address as well as the port, because a port alone does not identify a VIP service:
  // two services with different addresses may both use 443, and the host itself may leave 443
  // alone.
  bool ShouldInterceptVIPServiceTCPPort(netip::AddrPort ap) override;
  bool allowExitNodeDNSProxyToServeName(std::string_view name) override;

  // ---- shared folders ----
  Error DriveSetServerAddr(std::string_view addr) override;
  Error DriveSetShare(const drive::Share& share) override;
  Error DriveRenameShare(std::string_view oldName, std::string_view newName) override;
  Error DriveRemoveShare(std::string_view name) override;
  std::vector<drive::Share> DriveGetShares() override;
  bool DriveSharingEnabled() override;
  bool DriveAccessEnabled() override;

  // ---- peer DNS ----
  void SetPeerDNSQueryHandler(std::shared_ptr<PeerDNSQueryHandler> h) override HOLLIN_EXCLUDES(mu);
  // Returns a non-owning pointer that is null until clock_ is set. Clock() below dereferences the
  // same field, so it must not be called before then.
  hollin::Clock* BackendClock() const override { return clock_; }

  // ---- notification bus ----
  void WatchNotifications(const Context& ctx, ipn::NotifyWatchOpt mask,
                          std::function<void()> onWatchAdded,
                          std::function<bool(const ipn::Notify&)> fn) override;
  // The call blocks for as long as the watch lasts, and that is what lets watchSession::owner keep
  // a plain pointer to actor. If it returned while the session was still registered, that pointer
  // would dangle.
  void WatchNotificationsAs(const Context& ctx, const ipnauth::Actor& actor,
                            ipn::NotifyWatchOpt mask, std::function<void()> onWatchAdded,
                            std::function<bool(const ipn::Notify&)> fn) override;
  void DebugForceNetmapUpdate() override;

  // ---- lock watchdog ----
  DeadlockCheck CheckDeadlocks() override;

  // ---- debug and diagnostics ----
  Error ClearNetmapCache(const Context& ctx) override HOLLIN_EXCLUDES(mu);
  Error SetComponentDebugLogging(std::string_view component, Time until) override;
  Time GetComponentDebugLogging(std::string_view component) override;
  Result<dns::OSConfig> GetDNSOSConfig() override;
  // queryType is the numeric DNS record type, for example 1 for A and 28 for AAAA. On success the
  // pair holds the response bytes and the resolvers.
  Result<std::pair<std::vector<uint8_t>, std::vector<dnstype::Resolver>>> QueryDNS(
      std::string_view name, uint16_t queryType) override;
  Result<ipnstate::PingResult> Ping(const Context& ctx, netip::Addr ip,
                                    const vellcfg::PingType& type, int size) override;
  Error DebugRebind() override;
  Error DebugReSTUN() override;
  Error DebugPickNewDERP() override;
  Error DebugBreakDERPConns() override;
  void DebugForcePreferDERP(int region) override;
  Error DebugRotateDiscoKey() override;
  std::map<key::NodePublic, key::DiscoPublic> DebugPeerDiscoKeys() override;
  std::set<netip::Addr> DebugPeerRelayServers() override;
  Result<http::ResponsePtr> DoNoiseRequest(http::RequestPtr req) override;
  void ConfigureWebClient(std::shared_ptr<local::Client> lc) override;
  // ---- network lock for local callers ----
  Error VellnetLockForceLocalDisable() override HOLLIN_EXCLUDES(mu);
  // The network lock's public methods exclude mu. They need it for the lock state, but the control
  // requests they depend on (vkaDoRequest and its wrappers) must run without it, so a caller
  // holding mu would deadlock or stall the backend for a round trip.
  ipnstate::VellnetLockStatus VellnetLockStatus() override HOLLIN_EXCLUDES(mu);
  bool VellnetLockAllowed() override HOLLIN_EXCLUDES(mu);
  Error VellnetLockInit(const std::vector<vka::Key>& keys, const std::vector<Bytes>& disablementValues,
                        const Bytes& supportDisablement) override HOLLIN_EXCLUDES(mu);
  Error VellnetLockSign(const key::NodePublic& nodeKey, const Bytes& rotationPublic) override
      HOLLIN_EXCLUDES(mu);
  Error VellnetLockModify(const std::vector<vka::Key>& addKeys,
                          const std::vector<vka::Key>& removeKeys) override HOLLIN_EXCLUDES(mu);
  Error VellnetLockDisable(const Bytes& secret) override HOLLIN_EXCLUDES(mu);
  // Fills out and returns only an Error, so test the error before reading out.
  Error VellnetLockLog(int maxEntries, std::vector<ipnstate::VellnetLockUpdate>& out) override
      HOLLIN_EXCLUDES(mu);
  Result<std::vector<vkatype::MarshaledSignature>> VellnetLockAffectedSigs(
      const vkatype::KeyID& keyID) override HOLLIN_EXCLUDES(mu);
  // First step of a recovery chain. This yields an AUM, VellnetLockCosignRecoveryAUM takes one and
  // returns one, so several signers can be applied in turn, and VellnetLockSubmitRecoveryAUM takes
  // the result.
  Result<vka::AUM> VellnetLockGenerateRecoveryAUM(const std::vector<vkatype::KeyID>& removeKeys,
                                                  const vka::AUMHash& forkFrom) override HOLLIN_EXCLUDES(mu);
  // The AUM is passed by value, so the caller's object stays as it was. Only the returned one may
  // be passed on, or the added signature is lost.
  Result<vka::AUM> VellnetLockCosignRecoveryAUM(vka::AUM aum) override HOLLIN_EXCLUDES(mu);
  Error VellnetLockSubmitRecoveryAUM(const vka::AUM& aum) override HOLLIN_EXCLUDES(mu);
  Result<std::string> VellnetLockWrapPreauthKey(std::string_view preauthKey,
                                                const key::NLPrivate& priv) override HOLLIN_EXCLUDES(mu);
  // Returns a validation result and not an Error, so a link that fails validation is an ordinary
  // answer that the caller has to look for.
  vka::DeeplinkValidationResult VellnetLockVerifySigningDeeplink(std::string_view url) override
      HOLLIN_EXCLUDES(mu);

  // ---- status and identity lookups ----
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;
  // The bool says whether the lookup succeeded. Test it first, since the node view and profile are
  // meaningful only when it is true.
  std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> WhoIs(std::string_view proto,
                                                                   netip::AddrPort ipp) override;
  std::tuple<vellcfg::NodeView, vellcfg::UserProfile, bool> WhoIsNodeKey(const key::NodePublic& k) override;
  vellcfg::PeerCapMap PeerCaps(netip::Addr src) override;
  // The destination is given explicitly here, while PeerCaps takes only the source. Both arguments
  // are netip::Addr, so swapping them compiles and asks about the opposite direction.
  vellcfg::PeerCapMap PeerCapsForIP(netip::Addr src, netip::Addr dst) override;
  vellcfg::PeerCapMap PeerCapsForService(netip::Addr src, std::string_view service) override;
  std::pair<vellcfg::NodeView, bool> PeerByID(vellcfg::NodeID id) override;
  std::pair<vellcfg::UserProfile, bool> UserProfile(vellcfg::UserID id) override;

  // ---- inbound TCP dispatch and the peer API ----
  std::pair<TCPConnHandler, std::vector<TCPSocketOption>> TCPHandlerForDst(netip::AddrPort src,
                                                                            netip::AddrPort dst) override;
  Error HandleQuad100Port80Conn(net::ConnPtr c) override;
  std::pair<uint16_t, bool> GetPeerAPIPort(netip::Addr ip) override;
  // This and logFlushFunc_ return references to members that no lock guards, so both members have
  // to be set before the backend is shared between threads.
  const Logf& logf_() const override { return logf; }
  const std::function<void()>& logFlushFunc_() const override { return logFlushFunc; }
  void handleC2N(http::ResponseWriter& w, http::Request& r) override;
  void handleC2NDebugNetMap(http::ResponseWriter& w, http::Request& r) override;

  // ---- the extension host's view ----
  hollin::Clock& Clock() override { return *clock_; }
  cvd::System* Sys() override { return sys_.get(); }
  // A plain reference carries no ownership, so it cannot keep a node backend alive the way the
  // pointer from currentNode() does.
  ipnext::NodeBackend& NodeBackendOf() override;
  // Goes through send, the form for callers without mu. Code that already holds mu uses
  // sendLocked.
  void SendNotify(const ipn::Notify& n) override { send(n); }
  void SwitchToBestProfile(std::string_view reason) override;
  void authReconfig() override;

  // ---- serving ----
  Error SetServeConfig(const ipn::ServeConfig* config, std::string_view etag) override;
  ipn::ServeConfigView ServeConfig() override;
  // The view and its ETag are returned together so that a caller can edit the view and pass the
  // tag to SetServeConfig. Taking them in two calls could pair an old view with a newer tag and
  // hide a change made in between.
  Result<std::pair<ipn::ServeConfigView, std::string>> ServeConfigETag() override;
  Error DeleteForegroundSession(const std::string& sessionID) override;
  std::vector<vellcfg::VIPService> VIPServices() override;
  bool HasIngrailForHostPort(std::string_view host, uint16_t port) override;
  // The connection comes through getConn and not as an argument, so the target can be examined
  // before the connection is taken. getConn may report false, and then there is nothing to serve;
  // reset is the way to turn the flow away.
  void HandleIngressTCPConn(const vellcfg::NodeView& ingressPeer, const std::string& target,
                            netip::AddrPort src,
                            const std::function<std::pair<net::ConnPtr, bool>()>& getConn,
                            const std::function<void()>& reset) override;
  // The returned handler runs after this call has ended, so flow is shared and not borrowed.
  TCPConnHandler tcpHandlerForServe(uint16_t dport, netip::AddrPort src,
                                    std::shared_ptr<const ingrailFlow> flow) override;
  // dst comes first here, while TCPHandlerForDst takes src first. Both are netip::AddrPort, so
  // arguments in the wrong order still compile.
  TCPConnHandler tcpHandlerForVIPService(netip::AddrPort dst, netip::AddrPort src) override;

  // ---- accessors ----
  health::Tracker HealthTracker() const override { return health_; }
  const std::shared_ptr<cvdial::Dialer>& Dialer() const override { return dialer_; }
  usermetric::Registry& UserMetricsRegistry() override { return sys_->UserMetricsRegistry(); }
  // Dereferences extHost_ with no null test, so the extension host has to exist before anything
  // calls this.
  ExtensionHost& extHost() override { return *extHost_; }
  tasks::Tracker& taskTracker() override { return taskTracker_; }
  const Neighbours& neighbours() const override { return nb_; }


 private:
  // Lets the check object returned by CheckDeadlocks call the private doneDeadlockCheck when it is
  // finished.
  friend class DeadlockCheck;
  friend class ExtensionHost;
  friend class netLogNodeSource;
  friend struct LocalBackendTestAccess;
  friend struct vkaTestAccess;
  friend struct mapRoadTestAccess;
  friend struct backendOpsTestAccess;
  friend struct backendTablesTestAccess;
  friend struct localServicesTestAccess;
  // Nested classes may use the backend's private members. This lets the adapters given to the
  // control client forward to it without widening the public interface.
  class observerAdapter;
  class pingerAdapter;
  class noiseRoundTripper;

  // ---- construction ----
  Error init();
  // Takes no argument that says how far init() got, so it has to tell from the fields which steps
  // were completed, and cope with members that are still null or empty.
  void unwindFailedInit();
  void installNoiseRoundTripper();
  Error initPrefsFromConfig(const conffile::Config& conf);
  Error setConfigLocked(std::shared_ptr<const conffile::Config> conf) HOLLIN_REQUIRES(mu);
  void setStaticEndpointsFromConfigLocked(const conffile::Config& conf) HOLLIN_REQUIRES(mu);
  void onHomeDERPUpdate(int64_t oldRegion, int64_t newRegion);
  void onHomeDERPUpdateLocked(int64_t oldRegion, int64_t newRegion) HOLLIN_REQUIRES(mu);
  void onAppConnectorStoreRoutes(const appctype::RouteInfo& ri);
  void subscribe();

  // ---- state machine ----
  Error startLocked(const ipn::Options& opts) HOLLIN_REQUIRES(mu);
  // Splits into a decision and an action: nextStateLocked works out the state from the guarded
  // fields, and enterStateLocked carries out the change. mu must stay held between the two, or the
  // inputs could change after the decision.
  void stateMachineLocked() HOLLIN_REQUIRES(mu);
  ipn::State nextStateLocked() HOLLIN_REQUIRES(mu);
  void enterStateLocked(ipn::State newState) HOLLIN_REQUIRES(mu);
  void setStateLocked(ipn::State s) HOLLIN_REQUIRES(mu);
  bool hasNodeKeyLocked() HOLLIN_REQUIRES(mu);
  // s is a pointer because a failed status request has no status to pass, only err. The Locked
  // form takes a reference, so the error and null cases have to be dealt with before it is called.
  void setWgengineStatus(const wgengine::Status* s, const Error& err);
  void setWgengineStatusLocked(const wgengine::Status& s) HOLLIN_REQUIRES(mu);
  // Waits for the engine while mu is held. This can work only because the engine never takes mu;
  // an engine callback that did would wait for this thread while this thread waits for the engine.
  void stopEngineAndWaitLocked() HOLLIN_REQUIRES(mu);
  void setControlClientLocked(std::shared_ptr<controlclient::Client> cc) HOLLIN_REQUIRES(mu);
  // Returns the client it detached, so the caller can choose when to shut it down, for instance
  // after releasing mu.
  std::shared_ptr<controlclient::Client> resetControlClientLocked() HOLLIN_REQUIRES(mu);
  static Result<std::shared_ptr<controlclient::Client>> standardControlClient(
      controlclient::Options o);

  // ---- control-client status, machine key and pause ----
  Error initMachineKeyLocked() HOLLIN_REQUIRES(mu);
  Error clearMachineKeyLocked() HOLLIN_REQUIRES(mu);
  // A getter for one control client, with its own cache of the key.
  std::function<Result<key::MachinePrivate>()> machinePrivKeyGetter();
  // Only answers the question, from the prefs it is given; pauseOrResumeControlClientLocked is the
  // one that acts. During an edit, pass the new prefs, because the stored ones may still be the
  // old.
  bool shouldPauseControlClientLocked(const ipn::PrefsView& prefs) HOLLIN_REQUIRES(mu);
  void pauseOrResumeControlClientLocked() HOLLIN_REQUIRES(mu);
  // Runs later from a timer, so st is a copy. callID lets a late call be matched against
  // numClientStatusCalls: a timer armed at 7 that fires when the counter is 8 belongs to a status
  // that has been superseded.
  void handleNetmapExpiry(int32_t callID, controlclient::Status st, Duration d);
  // The control client can be replaced while a status is on its way, so c says which client sent
  // it. Without it, a status from a detached client would look like one from the current client.
  void setControlClientStatusLocked(controlclient::Client* c, const controlclient::Status& st)
      HOLLIN_REQUIRES(mu);

  // ---- shutdown, links, health, policy ----
  void linkChange(const netmon::ChangeDelta& d);
  void linkChangeLocked(const netmon::ChangeDelta& d) HOLLIN_REQUIRES(mu);
  void refreshInterfaceState();
  void onHealthChange(const health::Change& c);
  // On success it returns the function that ends the watch, which belongs in
  // unregisterSysPolicyWatch. Dropping it would leave no way to stop the callbacks.
  Result<std::function<void()>> registerSysPolicyWatch();
  void sysPolicyChanged(const policyclient::PolicyChange& c);
  // (reconciled prefs, whether they changed and were applied).
  std::pair<ipn::Prefs, bool> reconcilePrefs();
  // Edits p in place and returns whether anything changed. p is a working copy and not the stored
  // preferences, so a change has no effect until the caller stores it.
  bool applySysPolicyLocked(ipn::Prefs& p) HOLLIN_REQUIRES(mu);
  void stripKeysFromPrefs(ipn::Prefs& p);

  // ---- exit nodes ----
  Result<apitype::ExitNodeSuggestionResponse> suggestExitNodeLocked() HOLLIN_REQUIRES(mu);
  void refreshExitNodeLocked() HOLLIN_REQUIRES(mu);
  bool resolveExitNodeLocked() HOLLIN_REQUIRES(mu);
  // Works on the caller's prefs, while resolveExitNodeLocked takes none and so works on the
  // backend's own. Use this one in the middle of an edit, so that the choice and the other edited
  // fields are stored together.
  bool resolveExitNodeInPrefsLocked(ipn::Prefs& p) HOLLIN_REQUIRES(mu);
  bool resolveAutoExitNodeLocked(ipn::Prefs& p) HOLLIN_REQUIRES(mu);
  bool resolveExitNodeIPLocked(ipn::Prefs& p) HOLLIN_REQUIRES(mu);
  // None and an empty set are opposites: with none, suggestions are unrestricted; with an empty
  // set, no node is allowed. Test for a value before looking up a node.
  std::optional<std::set<vellcfg::StableNodeID>> getAllowedSuggestions();
  void refreshAllowedSuggestions();

  // ---- preference editing ----
  Result<ipn::PrefsView> editPrefsLocked(const ipnauth::Actor& actor, const ipn::MaskedPrefs& mp)
      HOLLIN_REQUIRES(mu);
  Error checkPrefsLocked(const ipn::Prefs& p) HOLLIN_REQUIRES(mu);
  // Takes its own copy, since p is passed by value, and returns a view. Continue with that view
  // and not with the prefs passed in.
  ipn::PrefsView setPrefsLocked(ipn::Prefs p) HOLLIN_REQUIRES(mu);
  // Refreshes the atomic copies that readers use without mu. It has to follow a change of prefs,
  // or those readers keep acting on the old settings while the guarded fields already show the new
  // ones.
  void setAtomicValuesFromPrefsLocked(const ipn::PrefsView& p) HOLLIN_REQUIRES(mu);
  bool isDefaultServerLocked() HOLLIN_REQUIRES(mu);
  // Stopping a timer does not recall a callback that has already started and is waiting for mu.
  // reconnectGen exists for that case, so arming has to give the new timer its own number.
  void startReconnectTimerLocked(Duration d) HOLLIN_REQUIRES(mu);
  void resetAlwaysOnOverrideLocked() HOLLIN_REQUIRES(mu);
  void resetReconnectTimerLocked() HOLLIN_REQUIRES(mu);
  std::string sshOnButUnusableHealthCheckMessageLocked() HOLLIN_REQUIRES(mu);
  bool applyExitNodeSysPolicyLocked(ipn::Prefs& p) HOLLIN_REQUIRES(mu);
  void setTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& p) HOLLIN_REQUIRES(mu);
  void handlePeerWireGuardState(const key::NodePublic& k, ipn::PeerState st);

  // ---- host information ----
  void applyPrefsToHostinfoLocked(vellcfg::Hostinfo& hi, const ipn::PrefsView& p)
      HOLLIN_REQUIRES(mu);
  // Returns a separate Hostinfo, because the stored one is shared and const. Changes to the result
  // have no effect on the backend until it is published.
  vellcfg::Hostinfo hostInfoWithServicesLocked() HOLLIN_REQUIRES(mu);
  void doSetHostinfoFilterServices();
  void doSetHostinfoFilterServicesLocked() HOLLIN_REQUIRES(mu);
  void maybeSentHostinfoIfChangedLocked(const ipn::PrefsView& p) HOLLIN_REQUIRES(mu);
  void setPortlistServices(const std::vector<vellcfg::Service>& s);
  void setWebClientAtomicBoolLocked(const netmap::NetworkMap* nm) HOLLIN_REQUIRES(mu);

  // ---- profile switching ----
  Error resetForProfileChangeLocked() HOLLIN_REQUIRES(mu);
  // Needs no lock: the dialPlan pointer is const, so it can be reached without mu.
  void resetDialPlan();

  // ---- notification bus ----
  void send(ipn::Notify n);
  // Which sessions a notification is for; the empty target addresses every session.
  struct notificationTarget {
    // With both defaults the target matches every session. A user ID alone narrows it to that
    // user's sessions, and a client ID as well narrows it to one client of that user.
    notificationTarget(std::string userID = {}, ipnauth::ClientID clientID = {})
        : userID(std::move(userID)), clientID(std::move(clientID)) {}
    // Passing a string literal where a target is expected would otherwise take two user-defined
    // conversions, to std::string and then to this type, and C++ applies only one implicitly.
    notificationTarget(const char* userID) : userID(userID) {}  // a user's sessions, any client
    std::string userID;          // empty: any user
    ipnauth::ClientID clientID;  // zero: any client
  };
  static notificationTarget toNotificationTarget(const ipnauth::Actor& actor);
  void sendToLocked(ipn::Notify n, const notificationTarget& target) HOLLIN_REQUIRES(mu);
  void blockEngineUpdatesLocked(bool block) HOLLIN_REQUIRES(mu);
  void setAuthURLLocked(std::string url) HOLLIN_REQUIRES(mu);
  void tellClientToBrowseToURL(const std::string& url);
  void sendLocked(ipn::Notify n) HOLLIN_REQUIRES(mu);
  // s is not const because the session records what it was last sent. Call this in delivery order
  // and only for a notification that really goes out; otherwise the record claims the watcher has
  // data that it never received.
  std::shared_ptr<const ipn::Notify> notifyForSessionLocked(
      watchSession& s, const std::shared_ptr<const ipn::Notify>& n) HOLLIN_REQUIRES(mu);
  // Sending happens with mu held, so it cannot wait for a reader that has stopped draining its
  // channel. Such a session is closed, since skipping single notifications would leave its watcher
  // with a wrong picture.
  void closeLaggingWatchSessionLocked(const std::shared_ptr<watchSession>& s) HOLLIN_REQUIRES(mu);
  // Who waits for the next login URL, copied: the asking caller may be gone when the URL comes.
  struct authRecipient {
    std::string username;
    notificationTarget target;
  };
  // recipient is a pointer so that null can mean that nobody in particular asked. The URL then has
  // no single target.
  void popBrowserAuthNowLocked(const std::string& url, bool keyExpired,
                               const authRecipient* recipient) HOLLIN_REQUIRES(mu);
  void tellRecipientToBrowseToURLLocked(const std::string& url, const notificationTarget& target)
      HOLLIN_REQUIRES(mu);
  bool validPopBrowserURLLocked(const std::string& url) HOLLIN_REQUIRES(mu);
  void pollRequestEngineStatus(const Context& ctx);
  void onClientVersion(const vellcfg::ClientVersion& v);
  void onVellnetDefaultAutoUpdate(bool value);

  // ---- lock watchdog ----
  void doneDeadlockCheck();
  int64_t deadlockSecond();
  void runDeadlockProbe();
  void probeLocks();

  // ---- debug and diagnostics ----
  ipn::EngineStatus parseWgStatusLocked(const wgengine::Status& s) HOLLIN_REQUIRES(mu);
  std::pair<std::string, bool> lookupPeerWireGuardString(const std::string& shortKey);
  void updateWarnSync(const ipn::PrefsView& p);
  void updateNoSNATWarning(const ipn::PrefsView& p);
  void setComponentDebugLoggingLocked(std::string_view component, Time until) HOLLIN_REQUIRES(mu);
  void updateSELinuxHealthWarning();

  // ---- network map and data plane ----
  void setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) HOLLIN_REQUIRES(mu);
  void authReconfigLocked() HOLLIN_REQUIRES(mu);
  void setDataPlanePeerRoutesLocked() HOLLIN_REQUIRES(mu);
  void updateFilterLocked(const ipn::PrefsView& prefs) HOLLIN_REQUIRES(mu);
  void setFilter(std::shared_ptr<const filter::Filter> f);
  // The list is const here, but generateInterceptTCPPortFunc sorts and de-duplicates its argument
  // in place, so it has to work on a copy.
  void setTCPPortsIntercepted(const std::vector<uint16_t>& ports);
  // Receives the engine's own state type, while handlePeerWireGuardState takes the ipn form. The
  // engine must not wait for mu, so the guarded tables are updated through peerWGStateQueue and
  // not on the engine's thread.
  void onPeerWireGuardState(const key::NodePublic& k, wgengine::PeerWireGuardState st);
  void setNetInfo(const vellcfg::NetInfo& ni);
  bool reconcilePrefsLocked(ipn::Prefs& p) HOLLIN_REQUIRES(mu);
  void updateStatusLocked(ipnstate::StatusBuilder& sb) HOLLIN_REQUIRES(mu);

  // ---- app connector routes ----
  Error AdvertiseRoute(const std::vector<netip::Prefix>& ipps);
  Error UnadvertiseRoute(const std::vector<netip::Prefix>& ipps);
  Error storeRouteInfo(const appctype::RouteInfo& ri);
  Result<appctype::RouteInfo> readRouteInfoLocked() HOLLIN_REQUIRES(mu);
  // Creates, replaces or removes the app connector for prefs and hands it the self node's
  // domains and routes; the data-plane reconfiguration calls it on every run with a map.
  void reconfigAppConnectorLocked(const vellcfg::NodeView& self, const ipn::Prefs& prefs)
      HOLLIN_REQUIRES(mu);
  // Advertises again every address the connector learned; call without mu (a tracked task after
  // each reconfiguration).
  void readvertiseAppConnectorRoutes() HOLLIN_EXCLUDES(mu);

  // ---- inbound TCP dispatch ----
  bool isLocalIP(netip::Addr ip);
  void handleQuad100Port80Conn(http::ResponseWriter& w, http::Request& r);
  Error handleSSHConn(net::ConnPtr c);
  Error handleDriveConn(net::ConnPtr c);
  Error handleWebClientConn(net::ConnPtr c);
  void handlePeerAPIConn(netip::AddrPort src, netip::AddrPort dst, net::ConnPtr c);
  // The host-information services of the peer-API listeners, "peerapi-dns-proxy" last.
  std::vector<vellcfg::Service> peerAPIServicesLocked() HOLLIN_REQUIRES(mu);

  // ---- network lock ----
  Error initVKALocked() HOLLIN_REQUIRES(mu);
  std::string vkaHeadLocked() HOLLIN_REQUIRES(mu);
  std::string chonkPathLocked() HOLLIN_REQUIRES(mu);
  // A control request runs without mu, and meanwhile the profile may switch or the lock may be
  // disabled. Pass the vka pointer seen before the request once mu is held again; an error means
  // the answer belongs to a state that is gone and must be dropped. during names the step for the
  // message.
  Error vkaStateChangedLocked(const std::shared_ptr<vkaState>& before, std::string_view during)
      HOLLIN_REQUIRES(mu);
  // Takes both locks itself, vkaSyncLock first. Calling it with either one held would deadlock or
  // reverse the lock order.
  Error vkaSyncIfNeeded(const netmap::NetworkMap& nm, const ipn::Prefs& p)
      HOLLIN_EXCLUDES(mu, vkaSyncLock);
  // Entered with both locks held, yet the requests it depends on exclude mu. mu therefore has to
  // be released around each request and taken again, while vkaSyncLock stays held so that no
  // second sync can start in the gap.
  Error vkaSyncLocked(const key::NodePublic& nodeKey) HOLLIN_REQUIRES(mu, vkaSyncLock);
  Error vkaBootstrapFromGenesisLocked(const vkatype::MarshaledAUM& g, const persist::Persist* ps)
      HOLLIN_REQUIRES(mu);
  Error vkaApplyDisablementLocked(std::span<const uint8_t> secret) HOLLIN_REQUIRES(mu);
  // Changes nm in place, so it must run before the map is published. Elsewhere maps are shared as
  // pointers to const, and readers expect them not to change.
  void vkaFilterNetmapLocked(netmap::NetworkMap& nm) HOLLIN_REQUIRES(mu);
  std::vector<netmap::NodeMutation> vkaFilterDeltaMutsLocked(std::vector<netmap::NodeMutation> muts)
      HOLLIN_REQUIRES(mu);
  Result<http::ResponsePtr> vkaNoiseRequest(http::RequestPtr req) HOLLIN_EXCLUDES(mu);
  // Only declared here, so a file that uses it with a new pair of types needs the template's
  // definition in view or an instantiation for them. limit bounds the size of the response.
  template <class Resp, class Req>
  Result<Resp> vkaDoRequest(std::string_view path, const Req& req, int64_t limit)
      HOLLIN_EXCLUDES(mu);
  Result<vellcfg::VKABootstrapResponse> vkaFetchBootstrap(const key::NodePublic& nk,
                                                          const vka::AUMHash& head)
      HOLLIN_EXCLUDES(mu);
  // First half of a sync: the offer describes what this node has, and the response tells what the
  // other side has or lacks. vkaDoSyncSend then uploads the missing AUMs, if there are any.
  Result<vellcfg::VKASyncOfferResponse> vkaDoSyncOffer(const key::NodePublic& nk,
                                                       const vka::SyncOffer& offer)
      HOLLIN_EXCLUDES(mu);
  Result<vellcfg::VKASyncSendResponse> vkaDoSyncSend(const key::NodePublic& nk,
                                                     const vka::AUMHash& head,
                                                     const std::vector<vka::AUM>& missing,
                                                     bool interactive) HOLLIN_EXCLUDES(mu);
  // Initialising the lock takes two requests. This one sends the genesis AUM; vkaInitFinish then
  // sends the signatures, keyed by node ID, so they have to be collected between the two calls.
  Result<vellcfg::VKAInitBeginResponse> vkaInitBegin(const key::NodePublic& nk,
                                                     const vka::AUM& genesis) HOLLIN_EXCLUDES(mu);
  Error vkaInitFinish(const key::NodePublic& nk,
                      std::map<vellcfg::NodeID, vkatype::MarshaledSignature> sigs,
                      const Bytes& supportDisablement) HOLLIN_EXCLUDES(mu);
  Error vkaDoDisablement(const key::NodePublic& nk, const vka::AUMHash& head, const Bytes& secret)
      HOLLIN_EXCLUDES(mu);
  Error vkaSubmitSignature(const key::NodePublic& nk, const vkatype::MarshaledSignature& sig)
      HOLLIN_EXCLUDES(mu);
  Result<vellcfg::VKASignaturesUsingKeyResponse> vkaReadAffectedSigs(const key::NodePublic& nk,
                                                                     const vkatype::KeyID& keyID)
      HOLLIN_EXCLUDES(mu);
  // Not active, the store's open error, or nothing when the lock can be operated.
  Error vkaUsableLocked() HOLLIN_REQUIRES(mu);
  std::pair<std::shared_ptr<const netmap::NetworkMap>, bool> loadDiskCacheLocked()
      HOLLIN_REQUIRES(mu);
  Error writeNetmapToDiskLockedWithoutPeers(const netmap::NetworkMap* nm) HOLLIN_REQUIRES(mu);
  void discardDiskCacheLocked() HOLLIN_REQUIRES(mu);
  Error writeNetmapToDiskLockedWithPeers(const netmap::NetworkMap* nm) HOLLIN_REQUIRES(mu);
  // Writes only the difference, so it makes sense only on top of a full map already in the cache.
  // Removed peers are named by stable ID, because there is no node left to pass.
  Error writePeerDeltaToDiskLocked(const std::vector<netmap::NodePtr>& changed,
                                   const std::vector<vellcfg::StableNodeID>& removed)
      HOLLIN_REQUIRES(mu);
  // The delta's peers as the node backend now holds them, written when the map allows caching.
  void writePeerDeltaToDiskCacheLocked(nodeBackend& nb, const std::vector<netmap::NodeMutation>& muts,
                                       const std::vector<vellcfg::StableNodeID>& removed)
      HOLLIN_REQUIRES(mu);
  // diskCache records the directory of the open cache. After a profile switch that directory no
  // longer matches, and writing on would put one profile's map into another's cache.
  Error ensureDiskCacheLocked() HOLLIN_REQUIRES(mu);
  // Returns another map and leaves nm as it is, because published maps are const and other threads
  // may be reading them.
  std::shared_ptr<const netmap::NetworkMap> patchNetmapHomeDERPLocked(
      const netmap::NetworkMap& nm) HOLLIN_REQUIRES(mu);
  void initPeerAPIListenerLocked() HOLLIN_REQUIRES(mu);
  void closePeerAPIListenersLocked() HOLLIN_REQUIRES(mu);
  void updateCertRefreshLoopLocked() HOLLIN_REQUIRES(mu);
  void updateWebClientListenersLocked() HOLLIN_REQUIRES(mu);
  std::shared_ptr<localListener> newWebClientListener(const Context& ctx, netip::AddrPort ap, Logf logf);
  Result<http::HandlerPtr> webClientGetOrInit();
  Result<vellcfg::WebClientAuthResponse> doWebClientNoiseRequest(const Context& ctx, std::string_view id,
                                                                 vellcfg::NodeID src);
  void webClientShutdown();
  void serveListenersShutdown();
  void certShutdown();
  std::shared_ptr<const ipn::ServeConfig> certServeConfigLocked() HOLLIN_REQUIRES(mu);

  // ---- serving ----
  friend struct serveAccess;
  Error setServeConfigLocked(const ipn::ServeConfig* config, std::string_view etag)
      HOLLIN_REQUIRES(mu);
  void reloadServeConfigLocked(const ipn::PrefsView& prefs) HOLLIN_REQUIRES(mu);
  // Returns the ports serving needs so that the caller can add them to the others before one
  // combined predicate is installed. Installing them separately would drop the rest.
  std::vector<uint16_t> serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(
      const ipn::PrefsView& prefs) HOLLIN_REQUIRES(mu);
  // Forgets the configuration and intercepts no VIP service (no profile).
  void serveResetLocked() HOLLIN_REQUIRES(mu);
  // The one place to change the configuration, since serveConfig and serveConfigAtomic have to be
  // written together. Setting only the guarded field would leave inbound connections on the old
  // configuration.
  void storeServeConfigViewLocked(ipn::ServeConfigView v) HOLLIN_REQUIRES(mu);
  // Runs the serving host-info updaters; sends a changed host info in a task.
  void serveUpdateHostinfoLocked(const ipn::PrefsView& prefs) HOLLIN_REQUIRES(mu);
  std::vector<vellcfg::VIPService> vipServicesFromPrefsLocked(const ipn::PrefsView& prefs)
      HOLLIN_REQUIRES(mu);
  void setVIPServicesTCPPortsInterceptedLocked(
      const std::map<std::string, std::vector<uint16_t>>* svcPorts) HOLLIN_REQUIRES(mu);
  void setServeProxyHandlersLocked() HOLLIN_REQUIRES(mu);
  void updateServeTCPPortNetMapAddrListenersLocked(const std::vector<uint16_t>& ports)
      HOLLIN_REQUIRES(mu);
  bool onlyNetstack();
  http::HandlerPtr c2nHandler();
  // ---- shared folders ----
  Error setDriveSharesLocked(std::vector<std::shared_ptr<const drive::Share>> shares)
      HOLLIN_REQUIRES(mu);
  // Runs without mu and compares against lastNotifiedDriveShares under that field's own lock.
  // driveNotifyCurrentSharesLocked is the form for callers with mu held.
  void driveNotifyShares(const std::vector<std::shared_ptr<const drive::Share>>& shares);
  void driveNotifyCurrentSharesLocked() HOLLIN_REQUIRES(mu);

  // ---- fields, in the record's order ----
  Context ctx_;
  CancelFunc ctxCancel_;
  Logf logf;
  // Separate from statsLogf because a filter remembers a single line. If two topics alternated
  // through one filter as A, B, A, B, each line would differ from the one before and all four
  // would be logged.
  std::shared_ptr<logOnChange> keyLogf;
  std::shared_ptr<logOnChange> statsLogf;
  std::shared_ptr<cvd::System> sys_;
  std::string osName;  // empty: "linux"
  eventbus::Client eventClient;
  execqueue::ExecQueue appcTask;
  health::Tracker health_;
  policyclient::Client* polc = nullptr;
  backendMetrics metrics;
  std::shared_ptr<wgengine::Engine> e;
  std::shared_ptr<ipn::StateStore> store;
  std::shared_ptr<cvdial::Dialer> dialer_;
  AtomicCell<std::string> pushDeviceToken;
  logid::PublicID backendLogID;
  // Empty until the watch is registered. Test it before the call, since calling an empty
  // std::function throws std::bad_function_call.
  std::function<void()> unregisterSysPolicyWatch;
  Mutex varRootMu;
  std::string varRoot HOLLIN_GUARDED_BY(varRootMu);
  std::function<void()> logFlushFunc;
  std::shared_ptr<expiryManager> em;
  // This flag and the two after it are atomic so that they can be read without mu. Each is
  // independent of the others, so reading two of them does not give one consistent moment.
  std::atomic<bool> sshAtomicBool{false};
  std::atomic<bool> webClientAtomicBool{false};
  std::atomic<bool> exposeRemoteWebClientAtomicBool{false};
  Once shutdownOnce;
  AtomicCell<IngrailFlowHandler> getTCPHandlerForIngrailFlow;
  AtomicCell<viaRouteTest> containsViaIPFuncAtomic;
  AtomicCell<tcpPortPredicate> shouldInterceptTCPPortAtomic;
  AtomicCell<std::function<bool(netip::AddrPort)>> shouldInterceptVIPServicesTCPPortAtomic;
  std::atomic<int32_t> numClientStatusCalls{0};
  // INT64_MIN stands for no check yet and compares as older than any real second. Do not subtract
  // it: with now at 5, now minus INT64_MIN overflows a signed 64-bit integer, so that case needs
  // its own test first.
  std::atomic<int64_t> lastDeadlockCheckUnix{INT64_MIN};  // monotonic whole seconds
  // A count and not a flag, because checks may overlap. doneDeadlockCheck has to balance each
  // start, or the watchdog would go on believing that a check is still running.
  std::atomic<int64_t> deadlockChecksInFlight{0};
  // Set while a probe timer armed by a check may still be pending (changed under deadlockTimerMu).
  std::atomic<bool> deadlockProbeArmed{false};
  Mutex deadlockTimerMu HOLLIN_ACQUIRED_BEFORE(mu);
  Timer deadlockTimer HOLLIN_GUARDED_BY(deadlockTimerMu);
  Timer deadlockProbeTimer HOLLIN_GUARDED_BY(deadlockTimerMu);
  tasks::Tracker taskTracker_;
  Once startOnce;
  std::shared_ptr<ExtensionHost> extHost_;
  // Readers get a whole map. To change one entry, build a new map and store it; two writers doing
  // so at once would lose an update, so writers need a lock of their own.
  AtomicCell<std::map<netip::Addr, uint16_t>> peerAPIPorts;
  std::shared_ptr<peerAPIServer> peerAPIServer_ HOLLIN_GUARDED_BY(mu);
  std::vector<std::shared_ptr<peerAPIListener>> peerAPIListeners HOLLIN_GUARDED_BY(mu);
  struct diskCacheState {
    std::string dir;  // of the open cache
    std::shared_ptr<netmapcache::Cache> cache;
  };
  diskCacheState diskCache HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<PeerDNSQueryHandler> peerDNSQueryHandler HOLLIN_GUARDED_BY(mu);

  // The outer of the two main locks, held for a whole sync, including the requests made with mu
  // released. Taking it while holding mu would reverse the order and could deadlock.
  Mutex vkaSyncLock HOLLIN_ACQUIRED_BEFORE(mu);
  Mutex mu;
  std::shared_ptr<currentNodeCell> currentNodeAtomic;
  std::shared_ptr<const peerLookups> lookups_;
  std::shared_ptr<const conffile::Config> conf HOLLIN_GUARDED_BY(mu);
  std::unique_ptr<profileManager> pm HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<const filterInputs> lastFilterInputs HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<const http::Client> httpTestClient;
  ControlClientFactory ccGen HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<controlclient::Client> cc HOLLIN_GUARDED_BY(mu);
  // When set, it refers to the same client as cc, by its more specific type. The two have to be
  // replaced together, or calls would go to a detached client.
  std::shared_ptr<controlclient::Auto> ccAuto HOLLIN_GUARDED_BY(mu);
  std::atomic<bool> ignoreControlClientUpdates{false};
  key::MachinePrivate machinePrivKey HOLLIN_GUARDED_BY(mu);
  // Shared so that a caller can keep the pointer while mu is released and compare it afterwards;
  // see vkaStateChangedLocked. Replacing the object, not just its contents, is what makes a change
  // visible to that comparison.
  std::shared_ptr<vkaState> vka HOLLIN_GUARDED_BY(mu);
  // Set by tests before start: takes the place of the control channel for lock requests.
  std::function<Result<http::ResponsePtr>(http::RequestPtr)> vkaNoiseForTest;
  // Likewise for the web interface's login requests.
  std::function<Result<http::ResponsePtr>(http::RequestPtr)> webClientNoiseForTest;
  ipn::State state HOLLIN_GUARDED_BY(mu) = ipn::State::NoState;
  bool capVellnetLock HOLLIN_GUARDED_BY(mu) = false;
  // Const and shared, so an update builds a new record and replaces the pointer. Code that already
  // took the old pointer can go on reading it without mu.
  std::shared_ptr<const vellcfg::Hostinfo> hostinfo HOLLIN_GUARDED_BY(mu);
  Timer nmExpiryTimer HOLLIN_GUARDED_BY(mu);
  std::string activeLogin HOLLIN_GUARDED_BY(mu);
  ipn::EngineStatus engineStatus HOLLIN_GUARDED_BY(mu);
  // None means that no endpoints have been reported yet, which differs from a report that lists
  // none.
  std::optional<std::vector<vellcfg::Endpoint>> endpoints HOLLIN_GUARDED_BY(mu);
  bool blocked HOLLIN_GUARDED_BY(mu) = false;
  bool keyExpired HOLLIN_GUARDED_BY(mu) = false;
  std::string authURL HOLLIN_GUARDED_BY(mu);
  Time authURLTime HOLLIN_GUARDED_BY(mu);
  std::optional<authRecipient> authActor HOLLIN_GUARDED_BY(mu);
  bool egg HOLLIN_GUARDED_BY(mu) = false;
  netmon::StatePtr interfaceState HOLLIN_GUARDED_BY(mu);
  int loginFlags = 0;
  std::map<std::string, std::shared_ptr<watchSession>> notifyWatchers HOLLIN_GUARDED_BY(mu);
  Time lastStatusTime HOLLIN_GUARDED_BY(mu);
  // std::less<> allows a lookup by string_view without building a std::string first.
  std::map<std::string, componentLogState, std::less<>> componentLogUntil HOLLIN_GUARDED_BY(mu);
  execqueue::ExecQueue peerWGStateQueue;
  std::map<vellcfg::StableNodeID, ipn::PeerState> peerWGState HOLLIN_GUARDED_BY(mu);
  // A node's key can change while its stable ID stays, and WireGuard events carry the key. This
  // index leads from the key to the entry in peerWGState, so both maps have to be updated under
  // the same hold of mu.
  std::map<key::NodePublic, vellcfg::StableNodeID> peerWGStableIDByKey HOLLIN_GUARDED_BY(mu);
  std::string capForcedNetfilter HOLLIN_GUARDED_BY(mu);
  netmap::IPServiceMappings ipVIPServiceMap HOLLIN_GUARDED_BY(mu);  // of the current map
  const std::shared_ptr<dialPlanCell> dialPlan = std::make_shared<dialPlanCell>();
  hollin::Clock* clock_ = nullptr;
  bool realClock_ = false;
  std::shared_ptr<const vellcfg::ClientVersion> lastClientVersion HOLLIN_GUARDED_BY(mu);
  std::atomic<int64_t> driveGen{0};
  Mutex lastNotifiedDriveSharesMu;
  // None means that nothing has been notified yet. It differs from an empty list, so a first
  // notification with no shares still counts as a change.
  std::optional<std::vector<std::shared_ptr<const drive::Share>>> lastNotifiedDriveShares
      HOLLIN_GUARDED_BY(lastNotifiedDriveSharesMu);
  vellcfg::StableNodeID lastSuggestedExitNode HOLLIN_GUARDED_BY(mu);
  Mutex allowedSuggestedExitNodesMu HOLLIN_ACQUIRED_AFTER(mu);
  // None: no restriction.
  std::optional<std::set<vellcfg::StableNodeID>> allowedSuggestedExitNodes
      HOLLIN_GUARDED_BY(allowedSuggestedExitNodesMu);
  // Uniform in [0, n); empty: the process source. Set by tests before use.
  std::function<size_t(size_t)> exitNodeRand;
  std::shared_ptr<AppConnector> appConnector HOLLIN_GUARDED_BY(mu);
  bool refreshAutoExitNode HOLLIN_GUARDED_BY(mu) = false;
  bool overrideAlwaysOn HOLLIN_GUARDED_BY(mu) = false;
  Timer reconnectTimer HOLLIN_GUARDED_BY(mu);
  // Example: timer 3 fires and its callback waits for mu while another thread arms timer 4. When
  // the callback gets mu it holds 3, the field says 4, and it can leave without reconnecting.
  uint64_t reconnectGen HOLLIN_GUARDED_BY(mu) = 0;  // which armed reconnect timer is current
  bool overrideExitNodePolicy HOLLIN_GUARDED_BY(mu) = false;
  std::atomic<bool> hardwareAttested{false};
  std::atomic<bool> existsPendingAuthReconfig{false};
  bool shutdownCalled HOLLIN_GUARDED_BY(mu) = false;
  ipn::ServeConfigView serveConfig HOLLIN_GUARDED_BY(mu);
  // serveConfig for the inbound dispatch, which takes no backend lock; written with it.
  AtomicCell<ipn::ServeConfigView> serveConfigAtomic;
  std::string lastServeConfJSON HOLLIN_GUARDED_BY(mu);
  std::map<netip::AddrPort, std::shared_ptr<localListener>> serveListeners HOLLIN_GUARDED_BY(mu);
  std::map<netip::AddrPort, std::shared_ptr<localListener>> webClientListeners
      HOLLIN_GUARDED_BY(mu);
  // The pointer is const and the map has its own lock, so connection handlers can use it without
  // mu. The same goes for webClient.
  const std::shared_ptr<serveProxyMap> serveProxyHandlers = newServeProxyMap();  // its own lock
  const std::shared_ptr<webClientState> webClient = newWebClientState();        // its own lock

  // Not in the record: the neighbours and the control client's views of this backend.
  Neighbours nb_;
  std::shared_ptr<controlclient::Observer> observer_;
  std::shared_ptr<controlclient::Pinger> pinger_;
  std::shared_ptr<std::atomic<bool>> allowNothingFilterSet_;
};

// The implementation behind a backend the package handed out; every LocalBackend is one.
inline localBackendImpl& implOf(LocalBackend& b) { return static_cast<localBackendImpl&>(b); }

// The control debug flags: CV_DEBUG_CONTROL_FLAGS split at ",", read once.
const std::vector<std::string>& getControlDebugFlags();

// The intercepted-port test for ports (sorted and de-duplicated in place), in the cheapest shape
// for their number.
tcpPortPredicate generateInterceptTCPPortFunc(std::vector<uint16_t>& ports);

// A host-information updater (backend, record, preferences) → whether it changed the record.
using HostinfoHook =
    std::function<bool(LocalBackend&, vellcfg::Hostinfo&, const ipn::PrefsView&)>;
// Updaters run from code that requires mu, so a hook must not call a LocalBackend method that
// takes mu itself. Its result decides whether a changed record is sent: returning false after a
// change can leave the control side with old data, while true without a change causes a needless
// send.
void RegisterHostinfoHook(HostinfoHook h);
// The ports of a node's last "peerapi4" and "peerapi6" services; 0 for a missing one.
std::pair<uint16_t, uint16_t> peerAPIPortsOfNode(const vellcfg::NodeView& n);


}  // namespace hollin::ipnlocal
