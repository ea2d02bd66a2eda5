// Node capabilities: names the coordination server grants to a node in its record, with or
// without values. The component that reads a name owns its meaning.
#pragma once

#include <string>
#include <string_view>

namespace hollin::nodecap {

using Cap = std::string;

// Capability names formed from the product's web domain share this prefix.
inline constexpr std::string_view Domain = "https://corvane.com";

// Names on the product domain.
inline constexpr std::string_view Debug = "https://corvane.com/cap/debug";
// RelayTarget's text begins with this whole name, so the two must be told apart by complete names,
// as the key lookup in Node::HasCap does. A test of the leading part would also accept
// relay-target.
inline constexpr std::string_view Relay = "https://corvane.com/cap/relay";
inline constexpr std::string_view RelayTarget = "https://corvane.com/cap/relay-target";
inline constexpr std::string_view DataPlaneAuditLogs =
    "https://corvane.com/cap/data-plane-audit-logs";
inline constexpr std::string_view VellnetLock = "https://corvane.com/cap/vellnet-lock";
inline constexpr std::string_view SSH = "https://corvane.com/cap/ssh";
// Where a name arrives matters to the lookup: MapState::selfCaps joins the self node's
// Capabilities with the keys of its CapMap, but HasCap sees CapMap alone. A name listed only in
// Capabilities is therefore in selfCaps and not found by HasCap.
inline constexpr std::string_view IsAdmin = "https://corvane.com/cap/is-admin";
inline constexpr std::string_view DebugCVDNSResolution =
    "https://corvane.com/cap/debug-cv-dns-resolution";
// The next name is this one plus "-apple-ext". They are separate keys, and a record may hold
// either one without the other.
inline constexpr std::string_view DebugDisableBindConnToInterface =
    "https://corvane.com/cap/debug-disable-bind-conn-to-interface";
inline constexpr std::string_view DebugDisableBindConnToInterfaceAppleExt =
    "https://corvane.com/cap/debug-disable-bind-conn-to-interface-apple-ext";
inline constexpr std::string_view BindToInterfaceByRoute =
    "https://corvane.com/cap/bind-to-interface-by-route";
// This name and the next have no "/cap/" after the domain, so code that selects names by Domain
// plus "/cap/" would pass over both.
inline constexpr std::string_view AppConnectors = "https://corvane.com/app-connectors";
inline constexpr std::string_view AppConnectorsExperimental =
    "https://corvane.com/app-connectors-experimental";

// From here on the names are bare words without the Domain prefix, so testing for that prefix does
// not find every node capability.
inline constexpr std::string_view QuillDNSAAAA = "quilldns-aaaa";
inline constexpr std::string_view DNSSubdomainResolve = "dns-subdomain-resolve";
// The colon is an ordinary character of the name. Holding drive:share does not put drive:access in
// the map, and peercap::Drive is a different name that comes from packet-filter grants, not from
// the node record.
inline constexpr std::string_view DriveShare = "drive:share";
inline constexpr std::string_view DriveAccess = "drive:access";
inline constexpr std::string_view DefaultAutoUpdate = "default-auto-update";
inline constexpr std::string_view SuggestExitNode = "suggest-exit-node";
inline constexpr std::string_view TrafficSteering = "traffic-steering";
inline constexpr std::string_view ServiceHost = "service-host";
// Each capability under this prefix carries one service description.
inline constexpr std::string_view ServicesPrefix = "services/";
inline constexpr std::string_view VellnetDisplayName = "vellnet-display-name";
inline constexpr std::string_view CacheNetworkMaps = "cache-network-maps";
// Also the beginning of the route-check name below, so it needs a whole-name comparison too.
inline constexpr std::string_view ClientSideReachability = "client-side-reachability";
inline constexpr std::string_view ClientSideReachabilityRouteCheck =
    "client-side-reachability-routecheck";
inline constexpr std::string_view OnlyTCP443 = "only-tcp-443";
inline constexpr std::string_view DisableRelayClient = "disable-relay-client";
inline constexpr std::string_view LogExitFlows = "log-exit-flows";
inline constexpr std::string_view DebugDisableSubnetsIfPAC = "debug-disable-subnets-if-pac";

// Control knobs.
inline constexpr std::string_view DebugDisableUPnP = "debug-disable-upnp";
inline constexpr std::string_view RandomizeClientPort = "randomize-client-port";
// HasCap asks only whether the key exists. A knob that came with a value would count as present
// whatever the value says, so code that cares about the value has to read it from CapMap.
inline constexpr std::string_view DisableDeltaUpdates = "disable-delta-updates";
inline constexpr std::string_view DebugAlwaysSTUN = "debug-always-stun";
inline constexpr std::string_view PeerMTUEnable = "peer-mtu-enable";
inline constexpr std::string_view DNSForwarderDisableTCPRetries =
    "dns-forwarder-disable-tcp-retries";
inline constexpr std::string_view SilentDisco = "silent-disco";
// The "?v=iptables" part belongs to the key, so a lookup of "linux-netfilter" finds neither this
// name nor the next. As separate keys they can both be present or both be absent, and a reader has
// to handle those cases as well.
inline constexpr std::string_view LinuxMustUseIPTables = "linux-netfilter?v=iptables";
inline constexpr std::string_view LinuxMustUseNfTables = "linux-netfilter?v=nftables";
inline constexpr std::string_view ProbeUDPLifetime = "probe-udp-lifetime";
inline constexpr std::string_view StoreAppCRoutes = "store-appc-routes";
// The text is "user-dial-routes", without the "use" of the constant's name. The text is what gets
// compared with the received record, so it cannot be respelled to match the constant.
inline constexpr std::string_view UserDialUseRoutes = "user-dial-routes";
inline constexpr std::string_view DisableSplitDNSWhenNoCustomResolvers =
    "disable-split-dns-when-no-custom-resolvers";
inline constexpr std::string_view DisableLocalDNSOverrideViaNRPT =
    "disable-local-dns-override-via-nrpt";
inline constexpr std::string_view DisableCaptivePortalDetection =
    "disable-captive-portal-detection";
inline constexpr std::string_view DisableSkipStatusQueue = "disable-skip-status-queue";
inline constexpr std::string_view DisableHostsFileUpdates = "disable-hosts-file-updates";
inline constexpr std::string_view ForceRegisterQuillDNSIPv4Only =
    "force-register-quilldns-ipv4-only";
inline constexpr std::string_view EmitRuntimeMetrics = "emit-runtime-metrics";
// The UDP and TUN names are independent keys: disable-udp-gro does not bring disable-tun-udp-gro
// with it, and each has to be looked up by itself.
inline constexpr std::string_view DisableUDPGRO = "disable-udp-gro";
inline constexpr std::string_view DisableUDPGSO = "disable-udp-gso";
inline constexpr std::string_view DisableTUNUDPGRO = "disable-tun-udp-gro";
inline constexpr std::string_view DisableTUNTCPGRO = "disable-tun-tcp-gro";
inline constexpr std::string_view NeverGSOEqualTail = "never-gso-equal-tail";
inline constexpr std::string_view ScopeQuad100MacOS = "scope-quad100-macos";
// With two keys there are more than two states: a record with neither differs from one holding
// "one-cgnat?v=false".
inline constexpr std::string_view OneCGNATEnable = "one-cgnat?v=true";
inline constexpr std::string_view OneCGNATDisable = "one-cgnat?v=false";

}  // namespace hollin::nodecap
