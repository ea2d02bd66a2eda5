// The Warnable registry, the legacy subsystem Warnables and the built-in Warnables.
#include <map>

#include "base/fmt.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "health/internal.h"

namespace hollin::health {

namespace {

Mutex registryMu;

std::map<std::string, const Warnable*, std::less<>>& registry() HOLLIN_REQUIRES(registryMu) {
  static auto* m = new std::map<std::string, const Warnable*, std::less<>>;
  return *m;
}

Mutex debugMu;
std::map<std::string, http::HandlerPtr, std::less<>>& debugHandlers() HOLLIN_REQUIRES(debugMu) {
  static auto* m = new std::map<std::string, http::HandlerPtr, std::less<>>;
  return *m;
}

std::string arg(const Args& a, std::string_view k) {
  auto it = a.find(std::string(k));
  return it == a.end() ? std::string() : it->second;
}

// The legacy Warnables, in subsystem order; registered on first use.
struct Legacy {
  std::array<std::pair<std::string_view, const Warnable*>, 4> bySys;
  Legacy() {
    const std::string_view names[] = {SysRouter, SysDNS, SysDNSManager, SysVKA};
    for (size_t i = 0; i < 4; ++i) {
      bySys[i] = {names[i], Register(Warnable{
                                .Code = std::string(names[i]),
                                .Text = [](const Args& a) { return arg(a, ArgLegacyError); },
                                .Severity = std::string(SeverityMedium),
                            })};
    }
  }
};

const Legacy& legacy() {
  static const Legacy* l = new Legacy;
  return *l;
}

constexpr std::string_view kUpdateMore =
    " Run `corvane update` or `corvane set --auto-update` to update now.";

struct Builtins {
  Warnable updateAvailable, securityUpdate, unstable, networkStatus, ipnState, localLog, loginState,
      notInMapPoll, noDERPHome, noDERPConnection, derpTimeout, derpRegionError, noUDP4Bind,
      mapResponseTimeout, tlsFailed, receiveFunc, test, applyDiskConfig, warmingUp, ipForwarding;

  Builtins() {
    const std::string low(SeverityLow), medium(SeverityMedium);
    updateAvailable = {
        .Code = "update-available",
        .Title = "Update available",
        .Text =
            [](const Args& a) {
              return Sprintf("An update from version %s to %s is available.", arg(a, ArgCurrentVersion),
                             arg(a, ArgAvailableVersion)) +
                     std::string(kUpdateMore);
            },
        .Severity = low,
    };
    securityUpdate = {
        .Code = "security-update-available",
        .Title = "Security update available",
        .Text =
            [](const Args& a) {
              return Sprintf("A security update from version %s to %s is available.",
                             arg(a, ArgCurrentVersion), arg(a, ArgAvailableVersion)) +
                     std::string(kUpdateMore);
            },
        .Severity = medium,
    };
    unstable = {
        .Code = "is-using-unstable-version",
        .Title = "Using an unstable version",
        .Text = StaticMessage("This is an unstable version of Corvane meant for testing and "
                              "development purposes. Please report any issues to Corvane."),
        .Severity = low,
    };
    networkStatus = {
        .Code = "network-status",
        .Title = "Network down",
        .Text = StaticMessage(
            "Corvane cannot connect because the network is down. Check your Internet connection."),
        .Severity = medium,
        .ImpactsConnectivity = true,
        .TimeToVisible = std::chrono::seconds(5),
    };
    ipnState = {
        .Code = "wantrunning-false",
        .Title = "Corvane off",
        .Text = StaticMessage("Corvane is stopped."),
        .Severity = low,
    };
    localLog = {
        .Code = "local-log-config-error",
        .Title = "Local log misconfiguration",
        .Text = [](const Args& a) { return "The local log is misconfigured: " + arg(a, ArgError); },
        .Severity = low,
    };
    loginState = {
        .Code = "login-state",
        .Title = "Logged out",
        .Text =
            [](const Args& a) {
              std::string e = arg(a, ArgError);
              if (e.empty()) return std::string("You are logged out.");
              return "You are logged out. The last login error was: " + e;
            },
        .Severity = medium,
        .DependsOn = {&ipnState},
    };
    notInMapPoll = {
        .Code = "not-in-map-poll",
        .Title = "Out of sync",
        .Text = StaticMessage(
            "Unable to connect to the Corvane coordination server to synchronize the state of your "
            "vellnet. Peer reachability might degrade over time."),
        .Severity = medium,
        .DependsOn = {&networkStatus, &ipnState},
        .TimeToVisible = std::chrono::seconds(480),
    };
    noDERPHome = {
        .Code = "no-derp-home",
        .Title = "No home relay server",
        .Text = StaticMessage(
            "Corvane could not connect to any relay server. Check your Internet connection."),
        .Severity = medium,
        .DependsOn = {&networkStatus},
        .ImpactsConnectivity = true,
        .TimeToVisible = std::chrono::seconds(10),
    };
    noDERPConnection = {
        .Code = "no-derp-connection",
        .Title = "Relay server unavailable",
        .Text =
            [](const Args& a) {
              std::string name = arg(a, ArgDERPRegionName);
              if (!name.empty()) {
                return Sprintf("Corvane could not connect to the '%s' relay server. Your Internet "
                               "connection might be down, or the server might be temporarily "
                               "unavailable.",
                               name);
              }
              return Sprintf("Corvane could not connect to the relay server with ID '%s'. Your "
                             "Internet connection might be down, or the server might be "
                             "temporarily unavailable.",
                             arg(a, ArgDERPRegionID));
            },
        .Severity = medium,
        .DependsOn = {&networkStatus, &noDERPHome},
        .ImpactsConnectivity = true,
        .TimeToVisible = std::chrono::seconds(10),
    };
    derpTimeout = {
        .Code = "derp-timed-out",
        .Title = "Relay server timed out",
        .Text =
            [](const Args& a) {
              std::string name = arg(a, ArgDERPRegionName);
              if (!name.empty()) {
                return Sprintf("Corvane hasn't heard from the '%s' relay server in %v. The server "
                               "might be temporarily unavailable, or your Internet connection "
                               "might be down.",
                               name, arg(a, ArgDuration));
              }
              return Sprintf("Corvane hasn't heard from the home relay server (region ID '%v') in "
                             "%v. The server might be temporarily unavailable, or your Internet "
                             "connection might be down.",
                             arg(a, ArgDERPRegionID), arg(a, ArgDuration));
            },
        .Severity = medium,
        .DependsOn = {&networkStatus, &noDERPConnection, &noDERPHome},
    };
    derpRegionError = {
        .Code = "derp-region-error",
        .Title = "Relay server error",
        .Text =
            [](const Args& a) {
              return Sprintf("The relay server #%v is reporting an issue: %v",
                             arg(a, ArgDERPRegionID), arg(a, ArgError));
            },
        .Severity = low,
        .DependsOn = {&networkStatus},
    };
    noUDP4Bind = {
        .Code = "no-udp4-bind",
        .Title = "NAT traversal setup failure",
        .Text = StaticMessage("Corvane couldn't listen for incoming UDP connections."),
        .Severity = medium,
        .DependsOn = {&networkStatus, &ipnState},
        .ImpactsConnectivity = true,
    };
    mapResponseTimeout = {
        .Code = "mapresponse-timeout",
        .Title = "Network map response timeout",
        .Text =
            [](const Args& a) {
              return Sprintf("Corvane hasn't received a network map from the coordination server "
                             "in %s.",
                             arg(a, ArgDuration));
            },
        .Severity = medium,
        .DependsOn = {&networkStatus, &ipnState},
    };
    tlsFailed = {
        .Code = "tls-connection-failed",
        .Title = "Encrypted connection failed",
        .Text =
            [](const Args& a) {
              return Sprintf("Corvane could not establish an encrypted connection with '%q': %v",
                             arg(a, ArgServerName), arg(a, ArgError));
            },
        .Severity = medium,
        .DependsOn = {&networkStatus},
    };
    receiveFunc = {
        .Code = "magicsock-receive-func-error",
        .Title = "MagicSock function not running",
        .Text =
            [](const Args& a) {
              return Sprintf("The MagicSock function %s is not running. You might experience "
                             "connectivity issues.",
                             arg(a, ArgMagicsockFunctionName));
            },
        .Severity = medium,
    };
    test = {
        .Code = "test-warnable",
        .Title = "Test warnable",
        .Text = [](const Args& a) { return arg(a, ArgError); },
        .Severity = low,
    };
    applyDiskConfig = {
        .Code = "apply-disk-config",
        .Title = "Could not apply configuration",
        .Text =
            [](const Args& a) {
              return "An error occurred applying the Corvane envknob configuration stored on disk: " +
                     arg(a, ArgError);
            },
        .Severity = medium,
    };
    warmingUp = {
        .Code = "warming-up",
        .Title = "Corvane is starting",
        .Text = StaticMessage("Corvane is starting. Please wait."),
        .Severity = low,
    };
    ipForwarding = {
        .Code = "ip-forwarding-off",
        .Title = "IP forwarding is off",
        .Text = StaticMessage("Subnet routing is enabled, but IP forwarding is disabled. Check that "
                              "IP forwarding is enabled on your machine."),
        .Severity = medium,
        .MapDebugFlag = "warn-ip-forwarding-off",
        .ImpactsConnectivity = true,
    };
  }
};

const Builtins& builtins() {
  static const Builtins* b = new Builtins;
  return *b;
}

Mutex applyDiskMu;
Error& applyDiskErr() HOLLIN_REQUIRES(applyDiskMu) {
  static auto* e = new Error;
  return *e;
}

}  // namespace

std::function<std::string(const Args&)> StaticMessage(std::string text) {
  return [text = std::move(text)](const Args&) { return text; };
}

const Warnable* Register(Warnable w) {
  MutexLock l(registryMu);
  auto& r = registry();
  if (r.count(w.Code) != 0) {
    Fatal(Sprintf("health: a Warnable with code %q was already registered", w.Code));
  }
  const Warnable* p = new Warnable(std::move(w));
  r.emplace(p->Code, p);
  return p;
}

const Warnable* SubsystemWarnable(std::string_view s) {
  for (const auto& [name, w] : legacy().bySys) {
    if (name == s) return w;
  }
  Fatal(Sprintf("health: no Warnable for Subsystem %q", s));
}

void RegisterDebugHandler(std::string name, http::HandlerPtr h) {
  MutexLock l(debugMu);
  debugHandlers()[std::move(name)] = std::move(h);
}

http::HandlerPtr DebugHandler(std::string_view name) {
  MutexLock l(debugMu);
  auto& m = debugHandlers();
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

void SetApplyDiskConfigError(Error err) {
  MutexLock l(applyDiskMu);
  applyDiskErr() = std::move(err);
}

namespace detail {
Error ApplyDiskConfigError() {
  MutexLock l(applyDiskMu);
  return applyDiskErr();
}
const envknob::StringKnob& FakeErrorKnob() {
  static const envknob::StringKnob k = envknob::RegisterString("CV_DEBUG_FAKE_HEALTH_ERROR");
  return k;
}
}  // namespace detail

void Init() {
  detail::FakeErrorKnob();
  legacy();
  builtins();
}

const Warnable* UpdateAvailableWarnable() { return &builtins().updateAvailable; }
const Warnable* SecurityUpdateAvailableWarnable() { return &builtins().securityUpdate; }
const Warnable* UnstableWarnable() { return &builtins().unstable; }
const Warnable* NetworkStatusWarnable() { return &builtins().networkStatus; }
const Warnable* IPNStateWarnable() { return &builtins().ipnState; }
const Warnable* LocalLogWarnable() { return &builtins().localLog; }
const Warnable* LoginStateWarnable() { return &builtins().loginState; }
const Warnable* NotInMapPollWarnable() { return &builtins().notInMapPoll; }
const Warnable* NoDERPHomeWarnable() { return &builtins().noDERPHome; }
const Warnable* NoDERPConnectionWarnable() { return &builtins().noDERPConnection; }
const Warnable* DERPTimeoutWarnable() { return &builtins().derpTimeout; }
const Warnable* DERPRegionErrorWarnable() { return &builtins().derpRegionError; }
const Warnable* NoUDP4BindWarnable() { return &builtins().noUDP4Bind; }
const Warnable* MapResponseTimeoutWarnable() { return &builtins().mapResponseTimeout; }
const Warnable* TLSConnectionFailedWarnable() { return &builtins().tlsFailed; }
const Warnable* MagicsockReceiveFuncWarnable() { return &builtins().receiveFunc; }
const Warnable* TestWarnable() { return &builtins().test; }
const Warnable* ApplyDiskConfigWarnable() { return &builtins().applyDiskConfig; }
const Warnable* WarmingUpWarnable() { return &builtins().warmingUp; }
const Warnable* IPForwardingWarnable() { return &builtins().ipForwarding; }

}  // namespace hollin::health
