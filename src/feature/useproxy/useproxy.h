// The feature that lets the node's own HTTP requests use the proxies the environment names.
#pragma once

namespace hollin::useproxy {

// Registers "useproxy" and, when enabled, fills the five proxy hooks and the network snapshot's
// proxy lookup. Called once at load, after feature::Init.
void Init();

}  // namespace hollin::useproxy
