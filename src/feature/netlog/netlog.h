// The "netlog" feature: the engine's network flow logger, started and stopped from the node's
// audit-log identities on each engine reconfiguration.
#pragma once

#include <memory>

#include "wgengine/netlog/netlog.h"
#include "wgengine/wgengine.h"

namespace hollin::netlog {

// Registers "netlog" and, when enabled, sets the engine's flow-logger hook. Called once at load,
// after feature::Init.
void Init();

// A stopped flow logger over the engine's parts.
std::shared_ptr<wgengine::NetLogger> newNetLogger(wgengine::NetLoggerDeps deps,
                                                  LoggerOptions opts = {});

}  // namespace hollin::netlog
