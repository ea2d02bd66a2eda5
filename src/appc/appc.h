// App connectors: nodes that offer routes to selected domains. This holds what the DNS
// configuration needs of them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "types/dnstype/dnstype.h"
#include "vellcfg/node.h"

namespace hollin::appc {

// While the network grants the experimental app-connector attribute (hasCap), each domain of the
// self node's app-connector records (lower case, a leading "*." dropped) to one resolver naming
// its connector, kept while an exit node is in use. Empty when the attribute is absent or a record
// does not decode.
std::map<std::string, std::vector<dnstype::Resolver>> AppDNSRoutes(
    const std::function<bool(std::string_view)>& hasCap, const vellcfg::NodeView& self);

}  // namespace hollin::appc
