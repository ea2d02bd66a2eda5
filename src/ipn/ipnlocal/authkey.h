// The auth-key hook: the embedded-node server asks it, before it logs in, to turn the configured
// key into the key to log in with (an OAuth client secret is exchanged for a new key).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "feature/feature.h"

namespace hollin::ipnlocal {

struct ResolveAuthKeyArgs {
  std::string AuthKey;            // the configured key, or the client secret
  std::vector<std::string> Tags;  // the tags the node will advertise
};

// ctx is the embedded-node server's shutdown context. Unset: the key is used as it is.
inline constinit feature::Hook<Result<std::string>(const Context& ctx, const ResolveAuthKeyArgs&)>
    HookResolveAuthKey;

}  // namespace hollin::ipnlocal
