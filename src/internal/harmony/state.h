// The bridge's process-wide state, shared by the lifecycle and the log writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/signal.h"
#include "base/sync.h"
#include "cvnet/embedded.h"
#include "internal/harmony/bridge.h"
#include "internal/harmony/log.h"

namespace hollin::harmony {

// bridgeMu guards everything here. It is never held together with the log ring's lock, and no
// line is logged while it is held: blog takes it to find the log file.
// The tasks of one run, counted so a stop can wait for them: a slot is reserved under bridgeMu
// before its task starts, so a stop that retires the run sees every task it will have.
struct RunTasks {
  Mutex mu;
  CondVar cv;
  int live HOLLIN_GUARDED_BY(mu) = 0;
  void Reserve(int n);
  void Release();
  // Waits until no task but (when one) the caller's own runs, or d passes; false on timeout.
  bool WaitIdle(Duration d);
};

struct bridgeGlobals {
  Mutex bridgeMu;
  bridgeState curState HOLLIN_GUARDED_BY(bridgeMu);
  cvnet::EmbeddedNodePtr curSrv HOLLIN_GUARDED_BY(bridgeMu);
  net::ListenerPtr proxyLn HOLLIN_GUARDED_BY(bridgeMu);
  std::shared_ptr<LogFile> logFile HOLLIN_GUARDED_BY(bridgeMu);
  std::optional<CancelFunc> cancelRun HOLLIN_GUARDED_BY(bridgeMu);
  std::shared_ptr<RunTasks> runTasks HOLLIN_GUARDED_BY(bridgeMu);
  // Closed once, when the run first sees Running; a new one per run.
  std::optional<Signal> readyCh HOLLIN_GUARDED_BY(bridgeMu);
  // Of the node-start task that runs now; that task clears it (when still its own) as it decides
  // who closes its server, and closes the signal last.
  std::optional<Signal> upDone HOLLIN_GUARDED_BY(bridgeMu);
  uint64_t runGen HOLLIN_GUARDED_BY(bridgeMu) = 0;
  // Generations whose node-start task must close its server itself.
  std::set<uint64_t> abandonedGens HOLLIN_GUARDED_BY(bridgeMu);
  int64_t startCount HOLLIN_GUARDED_BY(bridgeMu) = 0;
  std::string deviceIPv4 HOLLIN_GUARDED_BY(bridgeMu);
};

bridgeGlobals& globals();

}  // namespace hollin::harmony
