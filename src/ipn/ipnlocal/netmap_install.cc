// Network-map installation and deltas in the backend. Stand-in: nothing is installed.
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

void LocalBackend::setNetMapLocked(std::shared_ptr<const netmap::NetworkMap>) {}

}  // namespace hollin::ipnlocal
