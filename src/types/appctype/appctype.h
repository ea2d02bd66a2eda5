// The app connector's records: what it asks the backend to advertise, and what it stores.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/record.h"

namespace hollin::appctype {

// Bus event: routes the connector wants advertised and withdrawn.
struct RouteUpdate {
  std::vector<netip::Prefix> Advertise;
  std::vector<netip::Prefix> Unadvertise;
  HOLLIN_RECORD(RouteUpdate, "appctype.RouteUpdate", HOLLIN_FIELD(Advertise),
                HOLLIN_FIELD(Unadvertise))
};

// Bus event and stored record: the routes the connector learned. Empty members are left out of
// the JSON.
struct RouteInfo {
  std::vector<netip::Prefix> Control;
  std::map<std::string, std::vector<netip::Addr>> Domains;
  std::vector<std::string> Wildcards;
  HOLLIN_RECORD(RouteInfo, "appctype.RouteInfo", HOLLIN_FIELD(Control, json::OmitEmpty),
                HOLLIN_FIELD(Domains, json::OmitEmpty), HOLLIN_FIELD(Wildcards, json::OmitEmpty))
};

}  // namespace hollin::appctype
