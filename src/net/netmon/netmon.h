// The node's view of the host network: one immutable snapshot of the interfaces, their prefixes
// and the default route (State), and the monitor that takes a new snapshot after every hint of a
// change, at most once a second, and publishes what changed (ChangeDelta) on the node's bus and to
// callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "util/eventbus/eventbus.h"

namespace hollin::netmon {

// The operating system's record of an interface.
struct InterfaceRecord {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  // The system's addresses of the interface (what enumeration found), already as prefixes.
  std::vector<netip::Prefix> SysAddrs;

  HOLLIN_RECORD(InterfaceRecord, "net.Interface", HOLLIN_FIELD(Index), HOLLIN_FIELD(MTU),
                HOLLIN_FIELD(Name), HOLLIN_FIELD(Flags))
};
inline constexpr uint32_t FlagUp = 1;
inline constexpr uint32_t FlagBroadcast = 2;
inline constexpr uint32_t FlagLoopback = 4;
inline constexpr uint32_t FlagPointToPoint = 8;
inline constexpr uint32_t FlagMulticast = 16;
inline constexpr uint32_t FlagRunning = 32;
// "up|running" and so on.
std::string FlagsString(uint32_t flags);

// One interface. An address of AltAddrs with the full length of its family stands for a bare
// address; the rest are networks.
struct Interface {
  std::optional<InterfaceRecord> Rec;
  // When present, replaces the system's addresses.
  std::optional<std::vector<netip::Prefix>> AltAddrs;
  std::string Desc;

  bool IsUp() const { return Rec && (Rec->Flags & FlagUp); }
  bool IsLoopback() const { return Rec && (Rec->Flags & FlagLoopback); }
  std::vector<netip::Prefix> Addrs() const;
  const std::string& Name() const;
  bool Equal(const Interface& o) const;
};
using InterfaceList = std::vector<Interface>;
using InterfaceGetter = std::function<Result<InterfaceList>()>;

// Installs the host's interface list in place of the system's; an empty getter clears it.
void RegisterInterfaceGetter(InterfaceGetter g);
Result<InterfaceList> GetInterfaceList();

using ForeachFunc = std::function<void(const Interface&, const std::vector<netip::Prefix>&)>;
Error ForeachInterface(const InterfaceList& l, const ForeachFunc& fn);
Error ForeachInterface(const ForeachFunc& fn);
Error ForeachInterfaceAddress(const InterfaceList& l,
                              const std::function<void(const Interface&, netip::Prefix)>& fn);
Error ForeachInterfaceAddress(const std::function<void(const Interface&, netip::Prefix)>& fn);

// A snapshot; never changed once built, shared by every reader.
struct State {
  std::map<std::string, std::vector<netip::Prefix>> InterfaceIPs;
  std::map<std::string, ::hollin::netmon::Interface> Interface;
  bool HaveV6 = false;
  bool HaveV4 = false;
  bool IsExpensive = false;
  std::string DefaultRouteInterface;
  std::string HTTPProxy;
  std::string PAC;

  std::string String() const;
  bool HasIP(netip::Addr ip) const;

  HOLLIN_RECORD(State, "netmon.State", HOLLIN_FIELD(InterfaceIPs), HOLLIN_FIELD(HaveV6),
                HOLLIN_FIELD(HaveV4), HOLLIN_FIELD(IsExpensive), HOLLIN_FIELD(DefaultRouteInterface),
                HOLLIN_FIELD(HTTPProxy), HOLLIN_FIELD(PAC))
};
using StatePtr = std::shared_ptr<const State>;

// These accept absent states.
bool Equal(const State* a, const State* b);
std::string InterfaceDiff(const State* old, const State* now);
inline bool AnyInterfaceUp(const State* s) { return s && (s->HaveV4 || s->HaveV6); }
inline bool HasPAC(const State* s) { return s && !s->PAC.empty(); }
inline bool HasIP(const State* s, netip::Addr ip) { return s && s->HasIP(ip); }

// The snapshot as the monitor takes it; tunName is the node's own tunnel (empty here).
Result<StatePtr> GetState(std::string_view tunName);

struct DefaultRouteDetails {
  std::string InterfaceName;
  std::string InterfaceDesc;
  int InterfaceIndex = 0;
};
Result<DefaultRouteDetails> DefaultRoute();
Result<std::string> DefaultRouteInterface();

// (regular, loopback)
struct LocalAddrs {
  std::vector<netip::Addr> Regular, Loopback;
};
Result<LocalAddrs> LocalAddresses();

struct HomeRouter {
  netip::Addr Gateway, Self;
  bool Ok = false;
};
HomeRouter LikelyHomeRouterIP();

Result<std::string> CorvaneInterfaceName();
Result<int> CorvaneInterfaceIndex();
bool IsUsableV4(netip::Addr a);
bool IsUsableV6(netip::Addr a);

// Process-wide hooks; set before the node starts and never after.
struct Hooks {
  // The proxy for the snapshot's lookup request; empty for none.
  std::function<Result<std::string>(std::string_view url)> ProxyFromEnvironment;
  std::function<std::string()> PAC;
  std::function<bool(const Interface&, const std::vector<netip::Prefix>&)> InterfaceFilter;
};
Hooks& GetHooks();

// The operating system's inputs, replaceable in tests.
struct OSInputs {
  std::string RouteFile = "/proc/net/route";
  // The default route from a netlink dump; null means ask the kernel.
  std::function<Result<DefaultRouteDetails>()> NetlinkDefaultRoute;
  std::function<std::string()> EnvType;  // the host environment type ("az", "lm", ...)
};
OSInputs& GetOSInputs();

// ---- change deltas ----

class ChangeDelta {
 public:
  // An absent new state is an error.
  static Result<ChangeDelta> Make(StatePtr old, StatePtr now, Duration jump, bool forceViable);

  std::shared_ptr<const State> Old;
  std::shared_ptr<const State> New;
  Duration JumpDuration{0};
  std::string DefaultRouteInterface;
  bool DefaultInterfaceChanged = false;
  bool IsLessExpensive = false;
  bool HasPACOrProxyConfigChanged = false;
  bool InterfaceIPsChanged = false;
  bool AvailableProtocolsChanged = false;
  bool DefaultInterfaceMaybeViable = false;
  bool IsInitialState = false;
  // The change is major: sockets bound to the old network should be rebuilt.
  bool RebindLikelyRequired = false;

  std::string StateDesc() const;
  bool InterfaceIPDisappeared(netip::Addr ip) const;
  bool TimeJumped() const { return JumpDuration > Duration(0); }
  bool AnyInterfaceUp() const { return netmon::AnyInterfaceUp(New.get()); }
  const StatePtr& CurrentState() const { return New; }

  HOLLIN_RECORD(ChangeDelta, "netmon.ChangeDelta", HOLLIN_FIELD(New),
                HOLLIN_FIELD(DefaultRouteInterface), HOLLIN_FIELD(DefaultInterfaceChanged),
                HOLLIN_FIELD(IsLessExpensive), HOLLIN_FIELD(HasPACOrProxyConfigChanged),
                HOLLIN_FIELD(InterfaceIPsChanged), HOLLIN_FIELD(AvailableProtocolsChanged),
                HOLLIN_FIELD(DefaultInterfaceMaybeViable), HOLLIN_FIELD(IsInitialState),
                HOLLIN_FIELD(RebindLikelyRequired))
};
inline Result<ChangeDelta> NewChangeDelta(StatePtr old, StatePtr now, Duration jump, bool forceViable) {
  return ChangeDelta::Make(std::move(old), std::move(now), jump, forceViable);
}

// Published when a routing-policy rule is deleted.
struct RuleDeleted {
  uint8_t Table = 0;
  uint32_t Priority = 0;
  HOLLIN_RECORD(RuleDeleted, "netmon.RuleDeleted", HOLLIN_FIELD(Table), HOLLIN_FIELD(Priority))
};

// ---- OS watchers ----

// A hint from the OS watcher.
struct Message {
  enum Kind { kUnspecified, kIgnore, kNewAddr, kNewRoute } kind = kUnspecified;
  bool Delete = false;
  netip::Addr Addr;
  uint32_t IfIndex = 0;
  netip::Prefix Src, Dst;
  netip::Addr Gateway;
  uint8_t Table = 0;
  bool Ignore() const;
  static Message Of(Kind k) {
    Message m;
    m.kind = k;
    return m;
  }
};

class OSMon {
 public:
  virtual ~OSMon() = default;
  virtual Error Close() = 0;
  // Blocks until there is something to report.
  virtual Result<Message> Receive() = 0;
};

class Monitor;
// The netlink watcher, or the polling one when netlink is refused.
std::unique_ptr<OSMon> NewOSMon(const eventbus::Bus& bus, const Logf& logf, Monitor* m, Clock* clock);
// Netlink only (an error when the socket is refused).
Result<std::unique_ptr<OSMon>> NewNetlinkMon(const eventbus::Bus& bus, const Logf& logf);
std::unique_ptr<OSMon> NewPollingMon(const Logf& logf, Clock* clock);

// ---- the monitor ----

using ChangeFunc = std::function<void(const ChangeDelta&)>;

struct Options {
  Clock* clock = nullptr;  // DefaultClock() when null
  // Replace the OS watcher and the snapshot (tests).
  std::function<Result<std::unique_ptr<OSMon>>(const eventbus::Bus&, const Logf&, Monitor*)> NewOSMon;
  std::function<Result<StatePtr>(std::string_view tunName)> GetState;
};

class Monitor {
 public:
  static Result<std::unique_ptr<Monitor>> New(const eventbus::Bus& bus, Logf logf, Options opts = {});
  // Never publishes and runs nothing; its snapshot is taken once.
  static std::unique_ptr<Monitor> NewStatic();
  // The same with the snapshot given (tests: the network state comes from the fixture).
  static std::unique_ptr<Monitor> NewStatic(StatePtr st);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Start();
  Error Close();
  StatePtr InterfaceState();
  // Returns the unregistration function (harmless twice or after Close).
  std::function<void()> RegisterChangeCallback(ChangeFunc cb);
  HomeRouter GatewayAndSelfIP();
  void ProbeLocks();
  Result<bool> HasCGNATInterface();
  bool IsStatic() const { return static_; }
  // The bus client "netmon" (empty for a static monitor).
  const eventbus::Client& BusClient() const { return b_; }

  // Asks for a new snapshot as an OS hint would (tests and the test monitor).
  void InjectEvent();

 private:
  Monitor() = default;
  void pump();
  void debounce();
  void handlePotentialChange(StatePtr st, bool forced);
  bool checkWallTimeAdvanceLocked() HOLLIN_REQUIRES(mu_);
  void pollWallTime();
  void offer(bool v);
  void startDebounceLocked() HOLLIN_REQUIRES(debounceMu_);

  Logf logf_;
  Clock* clock_ = nullptr;
  eventbus::Client b_;
  eventbus::Publisher<ChangeDelta> changed_;
  std::unique_ptr<OSMon> om_;
  Chan<bool> change_ = Chan<bool>::Nil();
  Signal stop_;
  bool static_ = false;
  std::function<Result<StatePtr>(std::string_view)> getState_;

  Mutex mu_;
  std::map<uint64_t, std::shared_ptr<ChangeFunc>> cbs_ HOLLIN_GUARDED_BY(mu_);
  uint64_t nextCB_ HOLLIN_GUARDED_BY(mu_) = 0;
  StatePtr ifState_ HOLLIN_GUARDED_BY(mu_);
  bool gwValid_ HOLLIN_GUARDED_BY(mu_) = false;
  netip::Addr gw_ HOLLIN_GUARDED_BY(mu_), gwSelfIP_ HOLLIN_GUARDED_BY(mu_);
  bool started_ HOLLIN_GUARDED_BY(mu_) = false;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  std::optional<Timer> wallTimer_ HOLLIN_GUARDED_BY(mu_);
  Time lastWall_ HOLLIN_GUARDED_BY(mu_);
  Duration jumpDuration_ HOLLIN_GUARDED_BY(mu_){0};
  // The debounce task runs only while a hint waits or its pause lasts. A leaf lock: taken alone
  // or inside mu_.
  Mutex debounceMu_;
  bool debounceOpen_ HOLLIN_GUARDED_BY(debounceMu_) = false;  // started with a watcher, not closed
  bool debouncing_ HOLLIN_GUARDED_BY(debounceMu_) = false;
  WaitGroup tasks_;     // receive and debounce
  WaitGroup cbTasks_;   // callback tasks; Close waits for them
};

// Drops a format printed less than 300 s ago; a major delta forgets them all.
Logf LinkChangeLogLimiter(const Context& ctx, Logf logf, Monitor* m);

}  // namespace hollin::netmon
