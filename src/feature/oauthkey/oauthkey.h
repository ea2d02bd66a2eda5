// The "oauthkey" feature: an OAuth client secret given as auth key is exchanged, through the
// admin API, for a new single-use pre-authorisation key carrying the node's tags.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "ipn/ipnlocal/authkey.h"

namespace hollin::oauthkey {

// Registers the feature and installs the auth-key hook. Called once at load.
void Init();

// Any key that is not a client secret is returned unchanged. prefix: the client-secret prefix
// (empty matches nothing); defaultBaseURL: the admin API's base when the secret names none.
Result<std::string> resolveAuthKey(const Context& ctx, const ipnlocal::ResolveAuthKeyArgs& args,
                                   std::string_view prefix, std::string_view defaultBaseURL);

struct attributes {
  std::string secret;
  bool ephemeral = true;
  bool preauthorized = false;
  std::string baseURL;
};
// Splits "secret?ephemeral=..&preauthorized=..&baseURL=..".
Result<attributes> parseOptionalAttributes(std::string_view s, std::string_view defaultBaseURL);

}  // namespace hollin::oauthkey
