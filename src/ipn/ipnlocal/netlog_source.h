// The flow logger's view of the node: who owns an address, who we are, and our audit-log IDs.
#pragma once

#include <memory>

#include "wgengine/wgengine.h"

namespace hollin::ipnlocal {

class localBackendImpl;

// Answers from the backend's current node backend, without the backend lock; empty once the
// backend is gone.
std::shared_ptr<wgengine::NetLogSource> newNetLogNodeSource(std::weak_ptr<localBackendImpl> b);

}  // namespace hollin::ipnlocal
