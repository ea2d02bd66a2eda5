// The UDP receive-offload features of the default-route interface, for nodes that forward UDP
// through a kernel TUN device: checked and set with ethtool's feature requests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace hollin::netkernelconf {

struct CheckResult {
  Error warning;  // the node runs, but could forward UDP faster
  Error err;      // the check itself failed
};

CheckResult CheckUDPGROForwarding(std::string_view tunInterface, std::string_view defaultRouteInterface);
Error SetUDPGROForwarding(std::string_view tunInterface, std::string_view defaultRouteInterface);

// The interface's features by kernel name ("rx-gro-list"), true when active.
Result<std::map<std::string, bool>> Features(std::string_view ifName);

}  // namespace hollin::netkernelconf
