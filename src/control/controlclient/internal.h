// Helpers shared by the control client's files.
#pragma once

#include <random>
#include <string>
#include <string_view>

#include "base/jitter.h"
#include "base/fmt.h"
#include "base/strconv.h"
#include "base/json/json.h"
#include "base/time.h"
#include "health/health.h"
#include "vellcfg/map.h"

namespace hollin::controlclient {

// Uniform in [0, d).
inline Duration randomDuration(Duration d) {
  JitterRand rng;
  if (d <= Duration(0)) return Duration(0);
  return Duration(std::uniform_int_distribution<int64_t>(0, d.count() - 1)(rng));
}

inline Duration roundMs(Duration d) {
  using std::chrono::milliseconds;
  auto ms = std::chrono::round<milliseconds>(d);
  return std::chrono::duration_cast<Duration>(ms);
}

const health::Warnable* screenTimeWarnable();

// The map request's JSON; dumped to the standard logger under CV_DEBUG_MAP.
Result<std::string> encodeMapRequest(const vellcfg::MapRequest& req);

}  // namespace hollin::controlclient
