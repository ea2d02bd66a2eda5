// The host bridge: turns the application's start, status and stop into the life of one embedded
// node and its local proxy.
//
// Each start runs one generation (runGen). The node-start task ("cvnetUp") brings the node up, the
// readiness watch ("readyWatch") follows its state for the whole run, and exactly one party closes
// each node server: stop when the node-start task has ended, otherwise that task (or the start
// itself, when a stop came before it recorded its server). A start waits (2 s at a time) for a
// node-start task still inside Up before it goes on. Every function may be called from any
// thread, the log hook included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/record.h"
#include "base/time.h"
#include "cvnet/embedded.h"

namespace hollin::harmony {

// The start configuration. Keys match without regard to letter case.
struct bridgeConfig {
  std::string Hostname;
  std::string DeviceIP;
  std::string Control;
  std::string AuthKey;
  std::string StateDir;
  std::string ProxyListen;
  std::string ProxyHosts;

  HOLLIN_RECORD(bridgeConfig, "harmony.bridgeConfig",
                HOLLIN_FIELD(Hostname, json::Key("hostname")),
                HOLLIN_FIELD(DeviceIP, json::Key("deviceip")),
                HOLLIN_FIELD(Control, json::Key("control")),
                HOLLIN_FIELD(AuthKey, json::Key("authkey")),
                HOLLIN_FIELD(StateDir, json::Key("statedir")),
                HOLLIN_FIELD(ProxyListen, json::Key("proxylisten")),
                HOLLIN_FIELD(ProxyHosts, json::Key("proxyhosts")))
};

// The status record the application reads. IPs is written as null when empty.
struct bridgeState {
  bool Started = false;
  bool Ready = false;
  std::string ProxyAddr;
  std::string BackendState;
  std::vector<std::string> IPs;
  std::string AuthURL;
  std::string Err;
  std::string LogPath;

  HOLLIN_RECORD(bridgeState, "harmony.bridgeState",
                HOLLIN_FIELD(Started, json::Key("started")),
                HOLLIN_FIELD(Ready, json::Key("ready")),
                HOLLIN_FIELD(ProxyAddr, json::Key("proxyAddr")),
                HOLLIN_FIELD(BackendState, json::Key("backendState")),
                HOLLIN_FIELD(IPs, json::Key("ips")),
                HOLLIN_FIELD(AuthURL, json::Key("authUrl")),
                HOLLIN_FIELD(Err, json::Key("err")),
                HOLLIN_FIELD(LogPath, json::Key("logPath")))
  bool operator==(const bridgeState&) const = default;
};

inline constexpr std::string_view DefaultHostname = "quexfield-harmony";
inline constexpr std::string_view DefaultProxyListen = "127.0.0.1:18078";

// Runs on the calling thread and returns when the bridge has started (or failed).
Error startBridge(std::string_view configJSON);
// The status record as compact JSON.
std::string bridgeStatus();
// Takes the bridge down, and returns once no task of the run is left (at most 10 s, logged when
// something did not end), so the process may exit right after. Called from the log hook it does not
// wait: the hook may be running on one of those tasks.
void stopBridge();

// Runs fn as a task of its own; a failure escaping it is logged as "PANIC[name]: ..." and
// "STACK[name]:\n..." and ends only that task.
void startTask(std::string name, std::function<void()> fn);

// The device address text: from the configuration, or found by the interface getter.
std::string loadDeviceIPv4();
void storeDeviceIPv4(std::string ip);

// The value of a proxy variable as the log may show it: any user information (user name,
// password) of a URL-like value replaced by "[REDACTED]".
std::string redactUserInfo(std::string_view value);

// What the bridge hands the embedded-node server it creates; every other field keeps its default.
struct NodeParams {
  std::string Hostname;
  std::string Dir;
  std::string ControlURL;
  hollin::Logf Logf;
};
using NodeFactory = std::function<cvnet::EmbeddedNodePtr(const NodeParams&)>;

// ---- test seams ----

// Replaces how servers are made (empty: the library's own server).
void SetNodeFactoryForTest(NodeFactory f);
struct BridgeTimings {
  Duration upWait = seconds(2);         // each wait for a previous node-start task
  Duration statusPoll = seconds(2);     // between status queries
  Duration statusTimeout = seconds(3);  // of one status query
  Duration readyDeadline = minutes(20); // without Running, the watch logs that it still waits
};
void SetBridgeTimingsForTest(const BridgeTimings& t);
// Runs in a start right after its proxy listener opened, before the start records it (empty: none).
void SetProxyOpenedHookForTest(std::function<void(const net::Listener&)> hook);
// Waits for every task startTask started.
void WaitBridgeTasksForTest();
// Puts the bridge back to its state at load (no run may be live).
void ResetBridgeForTest();

}  // namespace hollin::harmony
