// The node's health tracker: the list of current problems, each a named Warnable, and a Change
// event on the node's bus whenever that list changes.
//
//   const health::Warnable* w = health::Register({.Code = "dns-broken", ...});  // at start
//   health::Tracker t = health::NewTracker(bus);
//   t.SetUnhealthy(w, {{"error", "timeout"}});
//   t.SetHealthy(w);
//
// Components either raise and clear their own Warnables or report facts (relay connections, map
// polls, login errors, ...), from which the tracker derives its built-in warnings at every
// evaluation. A warning becomes visible TimeToVisible after it was first raised; a visible warning
// whose dependency is recorded is hidden from Strings and CurrentState.
//
// Tracker is a handle: copies share one tracker, and a default-constructed handle is an absent
// tracker on which every operation does nothing and returns its zero result (except
// SetMetricsRegistry, which needs a tracker). The tracker's timers and the health gauge hold it
// weakly, so they do nothing once the last handle is gone.
//
// Lock order: the tracker's one mutex ranks after every caller's lock and before nothing but the
// bus: it is held while a Change is published, and while Warnable texts and the IP-forwarding
// check run (those must not call the tracker).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/record.h"
#include "base/time.h"
#include "types/opt/opt.h"
#include "util/eventbus/eventbus.h"
#include "util/usermetric/usermetric.h"
#include "vellcfg/derp.h"
#include "vellcfg/ids.h"
#include "vellcfg/map.h"

namespace hollin::health {

using WarnableCode = std::string;
// "low", "medium" or "high".
using Severity = std::string;
inline constexpr std::string_view SeverityLow = "low";
inline constexpr std::string_view SeverityMedium = "medium";
inline constexpr std::string_view SeverityHigh = "high";

using Arg = std::string;
using Args = std::map<Arg, std::string>;

inline constexpr std::string_view ArgCurrentVersion = "current-version";
inline constexpr std::string_view ArgAvailableVersion = "available-version";
inline constexpr std::string_view ArgError = "error";
inline constexpr std::string_view ArgDERPRegionID = "derp-region-id";
inline constexpr std::string_view ArgDERPRegionName = "derp-region-name";
inline constexpr std::string_view ArgDuration = "duration";
inline constexpr std::string_view ArgState = "State";
inline constexpr std::string_view ArgMagicsockFunctionName = "magicsock-function-name";
inline constexpr std::string_view ArgServerName = "server-name";
inline constexpr std::string_view ArgLegacyError = "LegacyError";

struct Warnable;

// What is recorded for one unhealthy Warnable.
struct WarningState {
  Time BrokenSince;
  health::Args Args;  // empty: none
  friend bool operator==(const WarningState& a, const WarningState& b) {
    return a.BrokenSince.Equal(b.BrokenSince) && a.Args == b.Args;
  }
};

struct UnhealthyStateAction {
  std::string URL;
  std::string Label;
  HOLLIN_RECORD(UnhealthyStateAction, "health.UnhealthyStateAction", HOLLIN_FIELD(URL),
                HOLLIN_FIELD(Label))
  bool operator==(const UnhealthyStateAction&) const = default;
};

// One shown warning or control message in a snapshot.
struct UnhealthyState {
  health::WarnableCode WarnableCode;
  health::Severity Severity;
  std::string Title;
  std::string Text;
  std::optional<Time> BrokenSince;
  health::Args Args;
  std::vector<health::WarnableCode> DependsOn;
  bool ImpactsConnectivity = false;
  std::optional<UnhealthyStateAction> PrimaryAction;
  std::string ETag;

  HOLLIN_RECORD(UnhealthyState, "health.UnhealthyState", HOLLIN_FIELD(WarnableCode),
                HOLLIN_FIELD(Severity), HOLLIN_FIELD(Title), HOLLIN_FIELD(Text),
                HOLLIN_FIELD(BrokenSince, json::OmitEmpty), HOLLIN_FIELD(Args, json::OmitEmpty),
                HOLLIN_FIELD(DependsOn, json::OmitEmpty),
                HOLLIN_FIELD(ImpactsConnectivity, json::OmitEmpty),
                HOLLIN_FIELD(PrimaryAction, json::OmitEmpty), HOLLIN_FIELD(ETag, json::OmitEmpty))
  bool operator==(const UnhealthyState&) const = default;

  // The SHA-256 of the record's compact JSON (without HTML escaping) and a newline.
  std::array<uint8_t, 32> hash() const;
  // A copy with ETag set to hash() in lowercase hex, computed with ETag cleared.
  UnhealthyState withETag() const;
};

// The health snapshot watchers receive.
struct State {
  std::map<health::WarnableCode, UnhealthyState> Warnings;  // empty: written as null
  HOLLIN_RECORD(State, "health.State", HOLLIN_FIELD(Warnings))
};

// One declared kind of warning; lives for the process and is identified by its address.
struct Warnable {
  WarnableCode Code = {};
  std::string Title = {};
  std::function<std::string(const Args&)> Text = {};
  health::Severity Severity = {};
  std::vector<const Warnable*> DependsOn = {};
  std::string MapDebugFlag = {};  // sent to the coordination server while recorded
  bool ImpactsConnectivity = false;
  Duration TimeToVisible{0};

  // Whether a warning in state ws (null: not recorded) shows at now.
  bool IsVisible(const WarningState* ws, const std::function<Time()>& now) const;
  // The snapshot record of this Warnable in state ws, without ETag.
  UnhealthyState unhealthyState(const WarningState& ws) const;
};

// A Text function returning text whatever the arguments.
std::function<std::string(const Args&)> StaticMessage(std::string text);

// Registers w under its code for the life of the process and returns it. Aborts when the code is
// already registered.
const Warnable* Register(Warnable w);

// Legacy error sources: "router", "dns", "dns-manager", "vellnet-lock".
using Subsystem = std::string;
inline constexpr std::string_view SysRouter = "router";
inline constexpr std::string_view SysDNS = "dns";
inline constexpr std::string_view SysDNSManager = "dns-manager";
inline constexpr std::string_view SysVKA = "vellnet-lock";
// The Warnable of a legacy subsystem; aborts for a name that has none.
const Warnable* SubsystemWarnable(std::string_view s);

// HTTP handlers other packages expose for debugging, by name.
void RegisterDebugHandler(std::string name, http::HandlerPtr h);
http::HandlerPtr DebugHandler(std::string_view name);

// The process-wide error of applying the knob configuration stored on disk; nothing sets it here.
void SetApplyDiskConfigError(Error err);

// Registers the package's knob and the legacy subsystem Warnables. Idempotent.
void Init();

// ---- built-in Warnables, derived by the tracker from reported facts ----

const Warnable* UpdateAvailableWarnable();
const Warnable* SecurityUpdateAvailableWarnable();
const Warnable* UnstableWarnable();
const Warnable* NetworkStatusWarnable();
const Warnable* IPNStateWarnable();
const Warnable* LocalLogWarnable();
const Warnable* LoginStateWarnable();
const Warnable* NotInMapPollWarnable();
const Warnable* NoDERPHomeWarnable();
const Warnable* NoDERPConnectionWarnable();
const Warnable* DERPTimeoutWarnable();
const Warnable* DERPRegionErrorWarnable();
const Warnable* NoUDP4BindWarnable();
const Warnable* MapResponseTimeoutWarnable();
const Warnable* TLSConnectionFailedWarnable();
const Warnable* MagicsockReceiveFuncWarnable();
const Warnable* TestWarnable();
const Warnable* ApplyDiskConfigWarnable();
const Warnable* WarmingUpWarnable();
const Warnable* IPForwardingWarnable();

// ---- events ----

// Published on the bus whenever a recorded warning or the set of control messages changed.
struct Change {
  static constexpr std::string_view hollinTypeName = "health.Change";
  bool ControlHealthChanged = false;
  bool WarnableChanged = false;
  const health::Warnable* Warnable = nullptr;  // none for a control-message change
  // The new state's record; none when the warning became healthy.
  std::shared_ptr<const health::UnhealthyState> UnhealthyState = {};

  void MarshalJSON(std::string& out) const;
};

// ---- receive-function liveness ----

// The magic socket's receive functions.
enum class ReceiveFunc : int { IPv4 = 0, IPv6 = 1, DERP = 2 };
std::string String(ReceiveFunc f);

// Whether one receive function is alive. Enter and Exit take no lock and allocate nothing; each
// record has its own cache line.
class alignas(64) ReceiveFuncStats {
 public:
  void Enter() {
    numCalls_.fetch_add(1, std::memory_order_relaxed);
    inCall_.store(true, std::memory_order_release);
  }
  void Exit() { inCall_.store(false, std::memory_order_release); }
  const std::string& Name() const { return name_; }

 private:
  friend struct TrackerCore;
  std::string name_;  // set once, before the record is handed out
  std::atomic<uint64_t> numCalls_{0};
  std::atomic<bool> inCall_{false};
  uint64_t prevNumCalls_ = 0;  // guarded by the tracker's mutex
  bool missing_ = false;       // guarded by the tracker's mutex
};

struct TrackerCore;
struct TrackerOwner;

class Tracker {
 public:
  // An absent tracker.
  Tracker() = default;
  explicit operator bool() const { return o_ != nullptr; }
  friend bool operator==(const Tracker&, const Tracker&) = default;

  void SetUnhealthy(const Warnable* w, Args args = {}) const;
  void SetHealthy(const Warnable* w) const;
  // Whether w is recorded, visible or not, dependencies ignored.
  bool IsUnhealthy(const Warnable* w) const;

  void SetRouterHealth(Error err) const;
  Error RouterHealth() const;
  void SetDNSHealth(Error err) const;
  void SetVKAHealth(Error err) const;

  void SetControlHealth(std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage> msgs) const;
  void GotStreamedMapResponse() const;
  void SetOutOfPollNetMap() const;
  bool GetInPollNetMap() const;
  void NoteMapRequestHeard(const vellcfg::MapRequest* req) const;
  void SetMagicSockDERPHome(vellcfg::DERPRegionID region, bool homeless) const;
  void SetDERPRegionConnectedState(vellcfg::DERPRegionID region, bool connected) const;
  void SetDERPRegionHealth(vellcfg::DERPRegionID region, std::string problem) const;
  void NoteDERPRegionReceivedFrame(vellcfg::DERPRegionID region) const;
  Time GetDERPRegionReceivedTime(vellcfg::DERPRegionID region) const;
  void SetDERPMap(std::shared_ptr<const vellcfg::DERPMap> m) const;
  void SetIPNState(std::string state, bool wantRunning) const;
  void SetAnyInterfaceUp(bool up) const;
  void SetUDP4Unbound(bool unbound) const;
  void SetAuthRoutineInError(Error err) const;
  void SetLatestVersion(std::optional<vellcfg::ClientVersion> v) const;
  void SetAutoUpdatePrefs(bool check, opt::Bool apply) const;
  void SetLocalLogConfigHealth(Error err) const;
  void SetTLSConnectionError(std::string_view serverName, Error err) const;
  void SetIPForwardingCheck(std::function<bool()> check) const;

  // Whether the previous call was less than 120 s ago; records this call's time.
  bool LastNoiseDialWasRecent() const;
  // flags, then the map debug flags of every recorded warning, those sorted.
  std::vector<std::string> AppendWarnableDebugFlags(std::vector<std::string> flags) const;
  // The texts of shown warnings, then those of the control messages sorted.
  std::vector<std::string> Strings() const;
  // Evaluates, then joins Strings with newlines; none when there is nothing.
  Error OverallError() const;
  void ProbeLocks() const;

  State CurrentState() const;
  // Registers the health gauge in r once. Needs a tracker.
  void SetMetricsRegistry(usermetric::Registry* r) const;
  // The liveness record of f; none on an absent tracker.
  health::ReceiveFuncStats* ReceiveFuncStats(ReceiveFunc f) const;

  // Internal.
  explicit Tracker(std::shared_ptr<TrackerOwner> o) : o_(std::move(o)) {}

 private:
  TrackerCore* core() const;
  std::shared_ptr<TrackerOwner> o_;
};

// A tracker publishing on bus; clock (null: DefaultClock()) serves every time reading and timer.
// Aborts with "no eventbus set" without a bus.
Tracker NewTracker(const eventbus::Bus& bus, Clock* clock = nullptr);

}  // namespace hollin::health
