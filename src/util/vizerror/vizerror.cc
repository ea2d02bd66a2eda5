/*
 * Builds errors that pair a text for users with a wrapped cause, and finds such an error again in
 * a chain.
 */
#include "util/vizerror/vizerror.h"

namespace hollin::vizerror {

hollin::Error New(std::string_view text) {
  hollin::Error e = NewError(text);
  return hollin::Error(std::make_shared<const Error>(e, e));
}

hollin::Error WrapWithMessage(hollin::Error err, std::string_view publicMsg) {
  return hollin::Error(std::make_shared<const Error>(NewError(publicMsg), std::move(err)));
}

const Error* As(const hollin::Error& err) { return hollin::As<Error>(err); }

}  // namespace hollin::vizerror
