/*
 * Supplies the error values networking code returns. Each sentinel is built on first use and
 * shared from then on, while the factory functions wrap a newly made typed error in an Error. The
 * typed errors assemble their text on demand from stored parts, and OpError asks the error it
 * wraps whether it was a timeout.
 */
#include "base/net/errors.h"

#include <cerrno>

#include "base/net/addr.h"

namespace hollin::net {

namespace {

class TimeoutError final : public ErrorImpl {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
};

}  // namespace

const Error& ErrClosed() {
  // Never deleted, so the reference stays valid for code that still runs during process exit.
  static const Error& e = *new Error(NewError("use of closed network connection"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(std::make_shared<TimeoutError>());
  return e;
}

const Error& ErrUnsupported() {
  static const Error& e = *new Error(NewError("unsupported operation"));
  return e;
}

const Error& ErrConnRefused() {
  static const Error& e = *new Error(ErrnoErr(ECONNREFUSED));
  return e;
}

OpError::OpError(std::string op, std::string net, std::shared_ptr<const Addr> source,
                 std::shared_ptr<const Addr> addr, Error err)
    : op_(std::move(op)), net_(std::move(net)), source_(std::move(source)),
      addr_(std::move(addr)), err_(std::move(err)) {}

std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (source_) s += " " + source_->String();
  if (addr_) {
    s += source_ ? "->" : " ";
    s += addr_->String();
  }
  s += ": " + err_.Message();
  return s;
}

bool OpError::Timeout() const { return IsTimeout(err_); }

Error OpErr(std::string op, std::string net, std::shared_ptr<const Addr> source,
            std::shared_ptr<const Addr> addr, Error err) {
  return Error(std::make_shared<OpError>(std::move(op), std::move(net), std::move(source),
                                         std::move(addr), std::move(err)));
}

std::string AddrError::Message() const {
  if (addr_.empty()) return err_;
  return "address " + addr_ + ": " + err_;
}

Error AddrErr(std::string err, std::string addr) {
  return Error(std::make_shared<AddrError>(std::move(err), std::move(addr)));
}

Error UnknownNetworkErr(std::string network) {
  return Error(std::make_shared<UnknownNetworkError>(std::move(network)));
}

std::string DNSError::Message() const {
  std::string s = "lookup " + name_;
  // The server is empty when the failure belongs to no single server, as with an ended context.
  if (!server_.empty()) s += " on " + server_;
  s += ": " + err_;
  return s;
}


}  // namespace hollin::net
