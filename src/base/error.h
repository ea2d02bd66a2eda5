// Error values. An empty Error means success. Errors are immutable and shared; a sentinel is a
// named Error constant compared by identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollin {

class Error;

// The body of a non-empty Error. Subclass it for typed errors that callers find with As<T>.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, for chains built by Errorf("...: %w", err).
  virtual Error Unwrap() const;
  // Members of a joined error; Is and As search each of them.
  virtual std::vector<Error> UnwrapAll() const;
  // Lets Is match a target that is not the same object (an errno against a sentinel, say).
  virtual bool IsTarget(const Error& target) const;
  // Network errors report whether they are timeouts.
  virtual bool Timeout() const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The error's text; empty for success.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  const ErrorImpl* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& shared() const { return impl_; }

  // Identity: two Errors are equal when they are the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Defined here, not in the class: a vector of an incomplete type cannot be built (libstdc++).
inline Error ErrorImpl::Unwrap() const { return {}; }
inline std::vector<Error> ErrorImpl::UnwrapAll() const { return {}; }
inline bool ErrorImpl::IsTarget(const Error&) const { return false; }

// An error with a fixed text and no cause. Each call makes a distinct error: keep sentinels in
// named constants (function-local statics) and compare them with Is.
Error NewError(std::string_view text);

// An error with its own text that wraps a cause (what Errorf's %w builds).
Error WrapError(std::string text, Error cause);

// Walks the chain of err (Unwrap and the members of joined errors) and reports whether any link is
// target or says it matches target.
bool Is(const Error& err, const Error& target);

// The first link in err's chain whose body is a T, or nullptr.
template <class T>
const T* As(const Error& err);

// The cause of err, or an empty Error.
inline Error Unwrap(const Error& err) { return err ? err.get()->Unwrap() : Error(); }

// Joins the non-empty errors: texts separated by "\n", Is matches any member. None gives success.
Error Join(std::vector<Error> errs);

// An error carrying an errno value; its text is the operation (when given), ": " and strerror.
class ErrnoError final : public ErrorImpl {
 public:
  ErrnoError(int code, std::string op) : code_(code), op_(std::move(op)) {}
  std::string Message() const override;
  bool Timeout() const override;
  // Matches any ErrnoError with the same code, so ErrnoErr(ECONNREFUSED) serves as a sentinel.
  bool IsTarget(const Error& target) const override;
  int code() const { return code_; }
  const std::string& op() const { return op_; }

 private:
  int code_;
  std::string op_;
};
Error ErrnoErr(int code, std::string_view op = {});

// An error carrying an HTTP status, for handlers and clients that map failures to replies.
class HTTPError final : public ErrorImpl {
 public:
  // Header lines a reply made from this error carries (for example Retry-After), in order.
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  HTTPError(int status, std::string msg, Error cause = {}, HeaderList headers = {})
      : status_(status), msg_(std::move(msg)), cause_(std::move(cause)), headers_(std::move(headers)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override { return cause_; }
  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }

 private:
  int status_;
  std::string msg_;
  Error cause_;
  HeaderList headers_;
};
Error HTTPErr(int status, std::string msg, Error cause = {});

// Whether any link of err reports a timeout.
bool IsTimeout(const Error& err);

// Stops the process on a programming error: writes msg to standard error and aborts.
[[noreturn]] void Fatal(std::string_view msg);

// ---- implementation ----

namespace detail {
template <class T>
const T* AsImpl(const Error& err, int depth) {
  if (!err || depth > 100) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.get())) return t;
  for (const Error& m : err.get()->UnwrapAll()) {
    if (auto* t = AsImpl<T>(m, depth + 1)) return t;
  }
  return AsImpl<T>(err.get()->Unwrap(), depth + 1);
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  return detail::AsImpl<T>(err, 0);
}

}  // namespace hollin
