// Exit-node suggestion as plain functions over a map and its candidates, so the selection can be
// checked without a backend; and the policy allow-list of suggestable exit nodes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/result.h"
#include "base/time.h"
#include "client/corvane/apitype/apitype.h"
#include "types/netmap/netmap.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vellcfg/node.h"

namespace hollin::ipnlocal {

// A uniform integer in [0, n), n at least 1.
using RandIntN = std::function<size_t(size_t n)>;
// The process-wide source (safe for concurrent use).
size_t processRandIntN(size_t n);

inline constexpr std::string_view kAutoAnyExitNodeID = "auto:any";

// "no preferred DERP, try again later": the caller may retry once a netcheck report exists.
Error ErrNoPreferredDERP();

// Great-circle distance in metres (haversine on a 6371 km sphere).
double longLatDistance(double lat1, double lon1, double lat2, double lon2);

using AllowedExitNodes = std::optional<std::set<vellcfg::StableNodeID>>;

struct derpSuggestInputs {
  int preferredDERP = 0;
  // Smallest latency per region; none without a network-conditions client.
  std::optional<std::map<int, Duration>> latencies;
  vellcfg::StableNodeID prev;
  RandIntN rnd;
};

Result<apitype::ExitNodeSuggestionResponse> suggestExitNodeUsingDERP(
    const netmap::NetworkMap* nm, const std::vector<vellcfg::NodeView>& candidates,
    const derpSuggestInputs& in);
Result<apitype::ExitNodeSuggestionResponse> suggestExitNodeUsingTrafficSteering(
    const netmap::NetworkMap* nm, std::vector<vellcfg::NodeView> candidates, const Logf& logf);

// The policy list "AllowedSuggestedExitNodes": none when the policy has no list.
Result<AllowedExitNodes> fillAllowedSuggestions(const policyclient::Client* polc);
bool isAllowedAutoExitNodeID(const policyclient::Client* polc, const vellcfg::StableNodeID& id);

}  // namespace hollin::ipnlocal
