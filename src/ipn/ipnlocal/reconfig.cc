// Data-plane reconfiguration. Stand-in: the engine is not reconfigured.
#include "ipn/ipnlocal/local.h"

namespace hollin::ipnlocal {

void LocalBackend::authReconfig() {}
void LocalBackend::authReconfigLocked() {}

}  // namespace hollin::ipnlocal
