// The start-time network diagnosis: whether names resolve, a few TCP destinations answer and the
// relay's upgrade endpoint can be reached. Its findings go to the log only.
#pragma once

#include <string>
#include <vector>

#include "base/fmt.h"

namespace hollin::harmony {

struct NetProbeTargets {
  // Resolved through the process-wide resolver within 8 s.
  std::string relayHost;
  // "host:port", each dialed within 5 s, in order.
  std::vector<std::string> tcp;
  // Asked for a relay upgrade within 12 s.
  std::string relayURL;
};

// The targets of this build (build_settings.h); empty ones are skipped.
NetProbeTargets BuiltinNetProbeTargets();

// Runs the probe once, logging "DNS %s -> %v" or "DNS %s 失败: %v", then "PROBE %s" with one
// "dst=OK " or "dst=FAIL(err) " per destination, then "DERP 探测成功(%dms): HTTP %d upgrade=%q" or
// "DERP 探测失败(%dms): %v". Never fails.
void netProbe(const NetProbeTargets& targets, const Logf& logf);

}  // namespace hollin::harmony
