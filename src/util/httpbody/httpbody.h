// Caps on HTTP response bodies. A capped body reads normally up to its limit and fails with
// ErrBodyTooLarge() once the peer sends a byte more; a body of exactly the limit ends normally.
//
// Clients of the control plane apply LimitSize(resp) to responses; callers that expect more (or
// less) set the limit in the request context with WithMaxSize, 0 meaning no cap.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"
#include "util/ctxkey/ctxkey.h"

namespace hollin::httpbody {

inline constexpr int64_t DefaultMaxSize = 1048576;  // 1 MiB

// "response body too large"; the read error wraps it: "response body too large: limit %d bytes".
const Error& ErrBodyTooLarge();

// The context key "httpbody.maxSize", default DefaultMaxSize.
const ctxkey::Key<int64_t>& MaxSizeKey();

// A child of ctx whose responses are capped at n bytes (below 1: not capped).
Context WithMaxSize(const Context& ctx, int64_t n);
// The cap ctx carries, DefaultMaxSize when none is set.
int64_t MaxSize(const Context& ctx);

// A response body, as http::Response holds it.
using Body = std::shared_ptr<io::ReadCloser>;

// Caps body at the limit of the response's request context (DefaultMaxSize when the response
// has no request: requestContext null).
void LimitSize(Body& body, const Context* requestContext);
// Caps body at limit. A body that is capped already is unwrapped first, so the last limit applied
// wins; a limit below 1 leaves the body uncapped.
void LimitSizeTo(Body& body, int64_t limit);

// The same for an HTTP response (http::Response: its Body and its Request).
template <class Response>
  requires requires(Response& r) {
    r.Body;
    r.Request;
  }
void LimitSize(Response& resp) {
  if (resp.Request) {
    LimitSize(resp.Body, &resp.Request->Context());
  } else {
    LimitSize(resp.Body, nullptr);
  }
}
template <class Response>
  requires requires(Response& r) { r.Body; }
void LimitSizeTo(Response& resp, int64_t limit) {
  LimitSizeTo(resp.Body, limit);
}

// A body capped at max bytes: what LimitSizeTo installs.
class limitedBody final : public io::ReadCloser {
 public:
  limitedBody(Body inner, int64_t max) : inner_(std::move(inner)), max_(max), remain_(max) {}

  Result<size_t> Read(std::span<uint8_t> p) override;
  Error Close() override { return inner_->Close(); }

  int64_t max() const { return max_; }
  Body TakeInner() { return std::move(inner_); }

 private:
  Body inner_;
  int64_t max_;
  int64_t remain_;  // -1 once the body was found longer than max_
};

}  // namespace hollin::httpbody
