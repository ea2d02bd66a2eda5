// The control client: registers this node with its coordination server, keeps the streaming map
// poll open, turns each map message into a network map or peer mutations, answers the server's
// orders and reports to the local backend through one ordered queue.
//
// Direct is the low-level client (one request at a time on the caller's task); Auto runs it as
// three routines (login, map poll, short updates) and is what the backend holds as a Client.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "control/controlknobs/controlknobs.h"
#include "control/cv2021/cv2021.h"
#include "feature/feature.h"
#include "health/health.h"
#include "net/dnscache/dnscache.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/netmap/mutation.h"
#include "types/netmap/netmap.h"
#include "types/persist/persist.h"
#include "util/backoff/backoff.h"
#include "util/eventbus/eventbus.h"
#include "util/execqueue/execqueue.h"
#include "util/singleflight/singleflight.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vellcfg/c2n.h"
#include "vellcfg/map.h"
#include "vellcfg/register.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace hollin::cvdial {
class Dialer;
}

namespace hollin::controlclient {

using PersistPtr = std::shared_ptr<const persist::Persist>;
using NetworkMapPtr = std::shared_ptr<const netmap::NetworkMap>;

// ---- login flags ----

using LoginFlags = int;
inline constexpr LoginFlags LoginDefault = 0;
inline constexpr LoginFlags LoginInteractive = 2;  // always register a new node key
inline constexpr LoginFlags LoginEphemeral = 4;

// The longest one login attempt's requests to the coordination server may take (the key fetch,
// the registration): a server that accepts and never answers fails the attempt, which the
// automatic client retries with its backoff.
inline constexpr Duration ControlKeyFetchTimeout = std::chrono::seconds(30);
inline constexpr Duration RegisterTimeout = std::chrono::seconds(60);
// A follow-up registration waits on the server until the user has approved the login.
inline constexpr Duration RegisterFollowupTimeout = std::chrono::minutes(10);
// Of a set-dns request.
inline constexpr Duration SetDNSTimeout = std::chrono::seconds(60);

// ---- what leaves the client ----

class Client;

// One report to the backend.
struct Status {
  Error Err;
  std::string URL;  // login URL the user must visit
  bool LoggedIn = false;
  bool InMapPoll = false;
  NetworkMapPtr NetMap;
  PersistPtr Persist;  // only together with NetMap

  // Same error (identity or same text), same flags and URL, deeply equal record and map.
  bool Equal(const Status& o) const;
};
bool Equal(const Status* a, const Status* b);

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void SetControlClientStatus(Client* c, Status s) = 0;
};

// How network-map results leave a map session. Only the first is required; the others are found
// on the same object with dynamic_cast at the moment of use.
class NetmapUpdater {
 public:
  virtual ~NetmapUpdater() = default;
  virtual void UpdateFullNetmap(NetworkMapPtr nm) = 0;
};
class NetmapDeltaUpdater {
 public:
  virtual ~NetmapDeltaUpdater() = default;
  virtual bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) = 0;
};
using FilterRulesPtr = std::shared_ptr<const std::vector<vellcfg::FilterRule>>;
using FilterMatchesPtr = std::shared_ptr<const std::vector<filtertype::Match>>;
class PacketFilterUpdater {
 public:
  virtual ~PacketFilterUpdater() = default;
  virtual bool UpdatePacketFilter(FilterRulesPtr rules, FilterMatchesPtr matches) = 0;
};
using UserProfiles = std::map<vellcfg::UserID, vellcfg::UserProfileView>;
class UserProfileUpdater {
 public:
  virtual ~UserProfileUpdater() = default;
  virtual bool UpdateUserProfiles(const UserProfiles& profiles) = 0;
};

// What the backend's Ping answers.
struct PingResult {
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  vellcfg::DERPRegionID DERPRegionID;
  std::string DERPRegionCode;
  uint16_t PeerAPIPort = 0;
  bool IsLocalIP = false;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Result<PingResult> Ping(const Context& ctx, netip::Addr ip, const vellcfg::PingType& type,
                                  int size) = 0;
};

// Holds the control dial plan between map messages and Noise dials.
class ControlDialPlanner {
 public:
  virtual ~ControlDialPlanner() = default;
  virtual std::optional<vellcfg::ControlDialPlan> Load() = 0;
  virtual void Store(const vellcfg::ControlDialPlan& p) = 0;
};

// The control-to-node ping answer, installed by that feature at start.
inline constinit feature::Hook<void(const Logf& logf, const http::HandlerPtr& h, const http::Client& c,
                                    const vellcfg::PingRequest& pr)>
    HookAnswerC2NPing;

// Bus events published by the map poll.
struct ControlTime {
  int64_t ClientID = 0;
  Time Value;
  HOLLIN_RECORD(ControlTime, "controlclient.ControlTime", HOLLIN_FIELD(ClientID), HOLLIN_FIELD(Value))
};
struct AutoUpdate {
  int64_t ClientID = 0;
  bool Value = false;
  HOLLIN_RECORD(AutoUpdate, "controlclient.AutoUpdate", HOLLIN_FIELD(ClientID), HOLLIN_FIELD(Value))
};

// ---- options ----

struct Options {
  persist::Persist Persist;
  std::function<Result<key::MachinePrivate>()> GetMachinePrivateKey;  // required
  std::string ServerURL;                                              // required
  std::string AuthKey;  // plain or wrapped for the network lock
  hollin::Clock* Clock = nullptr;
  std::optional<vellcfg::Hostinfo> Hostinfo;
  key::DiscoPublic DiscoPublicKey;
  std::shared_ptr<const policyclient::Client> PolicyClient;
  hollin::Logf Logf;
  std::shared_ptr<const http::Client> HTTPTestClient;
  std::shared_ptr<cv2021::Client> NoiseTestClient;
  std::vector<std::string> DebugFlags;
  health::Tracker HealthTracker;
  std::shared_ptr<const tls::CertPool> ExtraRootCAs;
  std::function<void(const std::string& url)> PopBrowserURL;
  std::shared_ptr<cvdial::Dialer> Dialer;  // required, with a network monitor
  http::HandlerPtr C2NHandler;
  std::shared_ptr<controlknobs::Knobs> ControlKnobs;
  eventbus::Bus Bus;
  bool SkipStartForTests = false;
  bool StartPaused = false;
  std::shared_ptr<controlclient::Observer> Observer;
  std::shared_ptr<controlclient::Pinger> Pinger;
  std::shared_ptr<ControlDialPlanner> DialPlan;
  std::function<void()> Shutdown;
};

// ---- errors ----

// A reply that asked the client to wait; Auto waits instead of backing off.
class rateLimitError final : public ErrorImpl {
 public:
  rateLimitError(std::string msg, Duration retryAfter) : msg(std::move(msg)), retryAfter(retryAfter) {}
  std::string Message() const override;
  std::string msg;
  // Auto caps this in place before waiting, so the text shows the capped wait.
  mutable Duration retryAfter;
};

class apiResponseError final : public ErrorImpl {
 public:
  apiResponseError(Error err, bool retryable) : err(std::move(err)), retryable(retryable) {}
  std::string Message() const override { return err.Message(); }
  Error Unwrap() const override { return err; }
  Error err;
  bool retryable;
};
const Error& errNoNodeKey();
const Error& errNoNoiseClient();

// ---- development knobs ----

struct DevKnobs {
  std::function<bool()> DumpRegister, DumpNetMaps, DumpNetMapsVerbose, ForceProxyDNS, StripEndpoints,
      StripHomeDERP, StripCaps;
};
const DevKnobs& devKnobs();

// ---- the direct client ----

struct loginParams {
  LoginFlags flags = 0;
  bool regen = false;
  std::string url;
  bool logout = false;
  std::optional<Time> expiry;
  Bytes oldNodeKeySignature;
};

class mapSession;

class Direct : public std::enable_shared_from_this<Direct> {
 public:
  static Result<std::shared_ptr<Direct>> NewDirect(Options opts);
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Ends ping tasks (their contexts derive from the client's) and closes the Noise client.
  Error Close();

  bool SetHostinfo(const vellcfg::Hostinfo* hi);
  bool SetNetInfo(const vellcfg::NetInfo* ni);
  bool SetVKAHead(std::string head);
  void SetDiscoPublicKey(const key::DiscoPublic& k);
  bool SetIPForwardingBroken(bool broken);
  bool newEndpoints(const std::vector<vellcfg::Endpoint>* eps);
  PersistPtr GetPersist();

  // Login and registration. An empty URL without error: logged in.
  Result<std::string> TryLogin(const Context& ctx, LoginFlags flags);
  Result<std::string> WaitLoginURL(const Context& ctx, const std::string& url);
  Error TryLogout(const Context& ctx);
  Error SetExpirySooner(const Context& ctx, Time expiry);

  // The map poll: streams until the context ends or an error occurs.
  Error PollNetMap(const Context& ctx, NetmapUpdater* cb);
  // One non-streaming request telling the server the node's current state.
  Error SendUpdate(const Context& ctx);

  // Node-side requests.
  Error SetDNS(const Context& ctx, const vellcfg::SetDNSRequest& req);
  Result<http::ResponsePtr> DoNoiseRequest(http::RequestPtr req);
  Error SetDeviceAttrs(const Context& ctx, const vellcfg::AttrUpdate& attrs);

  int64_t ClientID() const { return controlClientID; }
  Result<std::shared_ptr<cv2021::Client>> getNoiseClient();
  const Logf& logger() const { return logf; }
  hollin::Clock* clockRef() const { return clock; }
  const std::shared_ptr<controlknobs::Knobs>& knobs() const { return controlKnobs; }
  const health::Tracker& healthTracker() const { return health_; }
  bool tainted() const { return panicOnUse; }

  // Internal pieces, reachable for tests.
  struct loginResult {
    bool mustRegen = false;
    std::string url;
    Bytes nks;
    Error err;
  };
  loginResult doLogin(const Context& ctx, const loginParams& p);
  Result<std::string> doLoginOrRegen(const Context& ctx, loginParams p);
  Error sendMapRequest(const Context& ctx, bool isStreaming, NetmapUpdater* cb);
  bool isUniquePingRequest(const vellcfg::PingRequest* pr);
  void answerPing(const vellcfg::PingRequest& pr);
  Error handleDebugMessage(const Context& ctx, const vellcfg::Debug& d);
  vellcfg::Hostinfo hostInfoLocked() HOLLIN_REQUIRES(mu);
  key::MachinePublic serverNoiseKeyForTest();
  void setServerKeysForTest(key::MachinePublic legacy, key::MachinePublic noise);
  Time expiryForTest();

 private:
  Direct() = default;
  void startTask(std::string name, std::function<void()> f);

  std::shared_ptr<const http::Client> httpc;
  std::shared_ptr<http::Transport> transport;  // null when a test client was given
  std::shared_ptr<cvdial::Dialer> dialer;
  std::shared_ptr<dnscache::Resolver> dnsCache;
  std::shared_ptr<controlknobs::Knobs> controlKnobs;
  std::string serverURL;
  hollin::Clock* clock = nullptr;
  Logf logf;
  netmon::Monitor* netMon = nullptr;
  health::Tracker health_;
  std::unique_ptr<controlhttp::TrackerHealth> controlHealth;
  std::shared_ptr<const tls::CertPool> extraRootCAs;
  eventbus::Client busClient;
  eventbus::Publisher<vellcfg::ClientVersion> clientVersionPub;
  eventbus::Publisher<AutoUpdate> autoUpdatePub;
  eventbus::Publisher<ControlTime> controlTimePub;
  std::function<Result<key::MachinePrivate>()> getMachinePrivKey;
  std::vector<std::string> debugFlags;
  std::shared_ptr<Pinger> pinger;
  std::function<void(const std::string&)> popBrowser;
  std::shared_ptr<const policyclient::Client> polc;
  http::HandlerPtr c2nHandler;
  bool panicOnUse = false;
  Context closedCtx;
  CancelFunc closeCtx;
  std::shared_ptr<ControlDialPlanner> dialPlan;
  WaitGroup tasks;  // ping answers; they end with closedCtx

  Mutex mu;
  key::MachinePublic serverLegacyKey HOLLIN_GUARDED_BY(mu);
  key::MachinePublic serverNoiseKey HOLLIN_GUARDED_BY(mu);
  key::DiscoPublic discoPubKey HOLLIN_GUARDED_BY(mu);
  bool ipForwardBroken HOLLIN_GUARDED_BY(mu) = false;
  singleflight::Group<int, std::shared_ptr<cv2021::Client>> sfGroup;
  std::shared_ptr<cv2021::Client> noiseClient HOLLIN_GUARDED_BY(mu);
  PersistPtr persist HOLLIN_GUARDED_BY(mu);
  std::string authKey HOLLIN_GUARDED_BY(mu);
  key::NodePrivate tryingNewKey HOLLIN_GUARDED_BY(mu);
  Time expiry HOLLIN_GUARDED_BY(mu);
  vellcfg::Hostinfo hostinfo HOLLIN_GUARDED_BY(mu);
  std::optional<vellcfg::NetInfo> netinfo HOLLIN_GUARDED_BY(mu);
  std::optional<std::vector<vellcfg::Endpoint>> endpoints HOLLIN_GUARDED_BY(mu);
  std::string vkaHead HOLLIN_GUARDED_BY(mu);
  std::string lastPingURL HOLLIN_GUARDED_BY(mu);
  std::string connectionHandleForTest HOLLIN_GUARDED_BY(mu);
  int64_t controlClientID = 0;
};

// The server's two keys: (legacy, noise).
Result<std::pair<key::MachinePublic, key::MachinePublic>> loadServerPubKeys(const Context& ctx,
                                                                            const http::Client& httpc,
                                                                            std::string_view serverURL);
bool isRateLimitedResponse(const http::Response& resp);
// Reads and closes the body.
std::shared_ptr<const rateLimitError> parseRateLimitError(http::Response& resp, Time now);

// One message of a map stream: 4-byte little-endian length, then that many bytes into buf.
Error readMapResponseMessage(io::Reader& r, Bytes& buf);
inline constexpr uint32_t maxMapResponseMessageSize = 268435456;

// ---- the automatic client ----

class Client {
 public:
  virtual ~Client() = default;
  virtual bool AuthCantContinue() = 0;
  virtual int64_t ClientID() = 0;
  virtual void Login(LoginFlags flags) = 0;
  virtual Error Logout(const Context& ctx) = 0;
  virtual void SetDiscoPublicKey(const key::DiscoPublic& k) = 0;
  virtual void SetHostinfo(const vellcfg::Hostinfo* hi) = 0;
  virtual void SetIPForwardingBroken(bool broken) = 0;
  virtual void SetNetInfo(const vellcfg::NetInfo* ni) = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual void SetVKAHead(std::string head) = 0;
  virtual void Shutdown() = 0;
  virtual void UpdateEndpoints(const std::vector<vellcfg::Endpoint>& eps) = 0;
};

struct LoginGoal {
  LoginFlags flags = 0;
  std::string url;
};

class Auto final : public Client, public std::enable_shared_from_this<Auto> {
 public:
  static Result<std::shared_ptr<Auto>> New(Options opts);
  ~Auto() override;

  bool AuthCantContinue() override;
  int64_t ClientID() override { return direct->ClientID(); }
  void Login(LoginFlags flags) override;
  Error Logout(const Context& ctx) override;
  void SetDiscoPublicKey(const key::DiscoPublic& k) override;
  void SetHostinfo(const vellcfg::Hostinfo* hi) override;
  void SetIPForwardingBroken(bool broken) override;
  void SetNetInfo(const vellcfg::NetInfo* ni) override;
  void SetPaused(bool paused) override;
  void SetVKAHead(std::string head) override;
  void Shutdown() override;
  void UpdateEndpoints(const std::vector<vellcfg::Endpoint>& eps) override;

  const std::shared_ptr<Direct>& DirectClient() const { return direct; }
  // Starts the routines once (New does unless SkipStartForTests).
  void Start();

 private:
  friend class mapRoutineState;
  Auto() = default;
  void authRoutine();
  void mapRoutine();
  void updateRoutine();
  bool waitUnpause(std::string_view routine);
  void cancelAuthCtxLocked() HOLLIN_REQUIRES(mu);
  void cancelMapCtxLocked() HOLLIN_REQUIRES(mu);
  void updateControl();
  void restartMap();
  void waitRetryAfter(const Context& ctx, std::string_view routine, const rateLimitError& err);
  void sendStatus(std::string_view who, Error err, std::string url, NetworkMapPtr nm);
  template <class Updater, class Call>
  bool queueOptional(Call call);

  std::shared_ptr<Direct> direct;
  hollin::Clock* clock = nullptr;
  Logf logf;
  Chan<bool> updateCh{1};
  std::shared_ptr<Observer> observer;
  execqueue::ExecQueue observerQueue;
  std::function<void()> shutdownFn;

  Mutex mu;
  bool closed HOLLIN_GUARDED_BY(mu) = false;
  bool started HOLLIN_GUARDED_BY(mu) = false;
  bool wantLoggedIn HOLLIN_GUARDED_BY(mu) = false;
  std::string urlToVisit HOLLIN_GUARDED_BY(mu);
  Time expiry HOLLIN_GUARDED_BY(mu);
  uint64_t lastUpdateGen HOLLIN_GUARDED_BY(mu) = 0;
  Mutex lastStatusMu;  // guards lastStatus alone: an atomic pointer by other means
  std::shared_ptr<const Status> lastStatus HOLLIN_GUARDED_BY(lastStatusMu);
  bool paused HOLLIN_GUARDED_BY(mu) = false;
  std::vector<Chan<bool>> unpauseWaiters HOLLIN_GUARDED_BY(mu);
  bool loggedIn HOLLIN_GUARDED_BY(mu) = false;
  std::shared_ptr<LoginGoal> loginGoal HOLLIN_GUARDED_BY(mu);
  bool inMapPoll HOLLIN_GUARDED_BY(mu) = false;
  Context authCtx HOLLIN_GUARDED_BY(mu);
  Context mapCtx HOLLIN_GUARDED_BY(mu);
  CancelFunc authCancel HOLLIN_GUARDED_BY(mu);
  CancelFunc mapCancel HOLLIN_GUARDED_BY(mu);
  WaitGroup routines;
  backoff::Backoff authBo{"authRoutine", Discard(), std::chrono::seconds(30)};
  backoff::Backoff mapBo{"mapRoutine", Discard(), std::chrono::seconds(30)};
  backoff::Backoff updateBo{"updateRoutine", Discard(), std::chrono::seconds(30)};
};

// Whether s1 may be dropped because s2 is queued after it.
bool canSkipStatus(const Status* s1, const Status* s2);

}  // namespace hollin::controlclient
