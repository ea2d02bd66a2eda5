#include "base/error.h"

#include "base/fatal_hook.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hollin {
namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorImpl {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

class JoinedError final : public ErrorImpl {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string s;
    for (size_t i = 0; i < errs_.size(); i++) {
      if (i > 0) s += '\n';
      s += errs_[i].Message();
    }
    return s;
  }
  std::vector<Error> UnwrapAll() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Chains are short; the bound only guards against a cycle built by a buggy ErrorImpl.
constexpr int kMaxDepth = 100;

bool IsImpl(const Error& err, const Error& target, int depth) {
  if (!err || depth > kMaxDepth) return false;
  if (err == target || err.get()->IsTarget(target)) return true;
  for (const Error& m : err.get()->UnwrapAll()) {
    if (IsImpl(m, target, depth + 1)) return true;
  }
  return IsImpl(err.get()->Unwrap(), target, depth + 1);
}

bool IsTimeoutImpl(const Error& err, int depth) {
  if (!err || depth > kMaxDepth) return false;
  if (err.get()->Timeout()) return true;
  for (const Error& m : err.get()->UnwrapAll()) {
    if (IsTimeoutImpl(m, depth + 1)) return true;
  }
  return IsTimeoutImpl(err.get()->Unwrap(), depth + 1);
}

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills buf); accept both.
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

}  // namespace

Error NewError(std::string_view text) {
  return Error(std::make_shared<TextError>(std::string(text)));
}

Error WrapError(std::string text, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return IsImpl(err, target, 0);
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  kept.reserve(errs.size());
  for (Error& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error(std::make_shared<JoinedError>(std::move(kept)));
}

std::string ErrnoError::Message() const {
  char buf[256];
  buf[0] = '\0';
  const char* text = StrerrorResult(strerror_r(code_, buf, sizeof buf), buf);
  std::string s;
  if (!op_.empty()) {
    s = op_;
    s += ": ";
  }
  if (text == nullptr || *text == '\0') {
    s += "errno " + std::to_string(code_);
    return s;
  }
  size_t start = s.size();
  s += text;
  // The C library capitalises its texts ("Connection refused"); error texts here are lower case.
  if (s.size() > start + 1 && s[start] >= 'A' && s[start] <= 'Z' && s[start + 1] >= 'a' &&
      s[start + 1] <= 'z') {
    s[start] = static_cast<char>(s[start] - 'A' + 'a');
  }
  return s;
}

bool ErrnoError::Timeout() const { return code_ == ETIMEDOUT; }

bool ErrnoError::IsTarget(const Error& target) const {
  // An errno is a value: ErrnoErr(ECONNREFUSED) matches any error carrying ECONNREFUSED.
  auto* t = dynamic_cast<const ErrnoError*>(target.get());
  return t != nullptr && t->code_ == code_;
}

Error ErrnoErr(int code, std::string_view op) {
  return Error(std::make_shared<ErrnoError>(code, std::string(op)));
}

Error HTTPErr(int status, std::string msg, Error cause) {
  return Error(std::make_shared<HTTPError>(status, std::move(msg), std::move(cause)));
}

bool IsTimeout(const Error& err) { return IsTimeoutImpl(err, 0); }

namespace {
thread_local FatalHook* fatalHooks = nullptr;
}  // namespace

FatalHook::FatalHook(std::function<void()> fn) : fn_(std::move(fn)), prev_(fatalHooks) {
  fatalHooks = this;
}

FatalHook::~FatalHook() {
  if (fatalHooks == this) fatalHooks = prev_;
}

void FatalHook::RunAll() {
  // Popped before it runs, so a hook that faults goes on to the next one instead of itself.
  while (FatalHook* h = fatalHooks) {
    fatalHooks = h->prev_;
    if (h->fn_) h->fn_();
  }
}

void Fatal(std::string_view msg) {
  std::string line(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write so the line is not interleaved with other threads' output.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  FatalHook::RunAll();
  std::abort();
}

}  // namespace hollin
