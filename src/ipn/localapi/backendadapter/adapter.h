// The local API's backend seam over the node's LocalBackend.
#pragma once

#include <memory>

#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/backend.h"

namespace hollin::localapi {

std::shared_ptr<Backend> NewLocalBackendAdapter(std::shared_ptr<ipnlocal::LocalBackend> b);

}  // namespace hollin::localapi
