// Errors whose text may be shown to users. A vizerror Error's text is its public text; the cause
// it wraps (for Is and As, and for logs) may say more than a user should see.
//
//   return vizerror::Errorf("invalid DNS label %q", label);
//   if (const vizerror::Error* ve = vizerror::As(err)) ShowUser(ve->Message());
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"

namespace hollin::vizerror {

class Error final : public ErrorImpl {
 public:
  Error(hollin::Error publicErr, hollin::Error wrapped)
      : publicErr_(std::move(publicErr)), wrapped_(std::move(wrapped)) {}
  // The text shown to users.
  std::string Message() const override { return publicErr_.Message(); }
  hollin::Error Unwrap() const override { return wrapped_; }

 private:
  hollin::Error publicErr_;
  hollin::Error wrapped_;
};

// An error whose public text and cause are both one error with text.
hollin::Error New(std::string_view text);

// Both the public text and the cause are the formatted error (which wraps a %w argument).
template <class... Args>
hollin::Error Errorf(std::string_view format, const Args&... args) {
  hollin::Error e = hollin::Errorf(format, args...);
  return hollin::Error(std::make_shared<const Error>(e, e));
}

// Shows publicMsg to users and keeps err as the cause.
hollin::Error WrapWithMessage(hollin::Error err, std::string_view publicMsg);

// The first vizerror Error in err's chain, or null.
const Error* As(const hollin::Error& err);

}  // namespace hollin::vizerror
