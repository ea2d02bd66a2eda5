// Peer capabilities: names that packet-filter grants give to traffic sources toward this node,
// with or without values.
#pragma once

#include <string>
#include <string_view>

namespace hollin::peercap {

using Cap = std::string;

// The source may deliver public-ingress connections.
inline constexpr std::string_view Ingress = "https://corvane.com/cap/ingress";
// Device web interface permissions: records with a "canEdit" list.
inline constexpr std::string_view WebUI = "https://corvane.com/cap/webui";
// Shared-folder access through the peer API.
inline constexpr std::string_view Drive = "https://corvane.com/cap/drive";
// Peer-API debug pages (the self node also needs nodecap::Debug).
inline constexpr std::string_view DebugPeer = "https://corvane.com/cap/debug-peer";

}  // namespace hollin::peercap
