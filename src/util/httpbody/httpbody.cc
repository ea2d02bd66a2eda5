#include "util/httpbody/httpbody.h"

#include <algorithm>

#include "base/fmt.h"

namespace hollin::httpbody {

const Error& ErrBodyTooLarge() {
  static const Error& err = *new Error(NewError("response body too large"));
  return err;
}

const ctxkey::Key<int64_t>& MaxSizeKey() {
  static const ctxkey::Key<int64_t> key = ctxkey::New<int64_t>("httpbody.maxSize", DefaultMaxSize);
  return key;
}

Context WithMaxSize(const Context& ctx, int64_t n) { return MaxSizeKey().WithValue(ctx, n); }

int64_t MaxSize(const Context& ctx) { return MaxSizeKey().Value(ctx); }

void LimitSize(Body& body, const Context* requestContext) {
  LimitSizeTo(body, requestContext != nullptr ? MaxSize(*requestContext) : DefaultMaxSize);
}

void LimitSizeTo(Body& body, int64_t limit) {
  if (!body) return;
  if (auto lb = std::dynamic_pointer_cast<limitedBody>(body)) body = lb->TakeInner();
  if (limit < 1) return;
  body = std::make_shared<limitedBody>(std::move(body), limit);
}

Result<size_t> limitedBody::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t{0};
  if (remain_ > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(remain_, static_cast<int64_t>(p.size())));
    Result<size_t> r = inner_->Read(p.first(n));
    if (r.ok()) remain_ -= static_cast<int64_t>(*r);
    return r;
  }
  if (remain_ == 0) {
    // At the limit: one byte more means the body is too large; the end (or any error) does not.
    uint8_t scratch;
    Result<size_t> r = inner_->Read(std::span<uint8_t>(&scratch, 1));
    if (!r.ok()) return r.err();
    // A reader may answer a read with nothing and no error; that is no evidence of overflow.
    if (*r == 0) return size_t{0};
    remain_ = -1;
  }
  return Errorf("%w: limit %d bytes", ErrBodyTooLarge(), max_);
}

}  // namespace hollin::httpbody
