/*
 * Keeps the reason for a request in its context and encodes it for the request header.
 */
#include "client/corvane/apitype/apitype.h"

namespace hollin::apitype {

const ctxkey::Key<std::string>& RequestReasonKey() {
  static const auto k = ctxkey::New<std::string>("X-Corvane-Reason");
  return k;
}

std::optional<std::string> RequestReasonHeaderValue(const Context& ctx) {
  std::string reason = RequestReasonKey().Value(ctx);
  // A reason set to the empty string counts as none.
  if (reason.empty()) return std::nullopt;
  return Base64Encode(reason);
}

}  // namespace hollin::apitype
