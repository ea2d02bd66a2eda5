// Network and stream error values. Sentinels are compared with Is; the typed errors below carry
// the operation and addresses the way the system's messages print them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"

namespace hollin::net {

class Addr;

// "use of closed network connection": any operation on a closed connection or listener.
const Error& ErrClosed();
// "i/o timeout": a read or write deadline passed. Its Timeout() is true.
const Error& ErrDeadlineExceeded();
// "unsupported operation": an optional operation (CloseWrite, say) the object does not offer.
const Error& ErrUnsupported();
// "connection refused" as an errno error, for matching with Is.
const Error& ErrConnRefused();

// An operation on an endpoint failed: "dial tcp 127.0.0.1:1: connect: connection refused",
// "read tcp 10.0.0.1:5->10.0.0.2:80: i/o timeout".
class OpError final : public ErrorImpl {
 public:
  OpError(std::string op, std::string net, std::shared_ptr<const Addr> source,
          std::shared_ptr<const Addr> addr, Error err);
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Timeout() const override;
  const std::string& op() const { return op_; }
  const std::string& net() const { return net_; }
  const std::shared_ptr<const Addr>& source() const { return source_; }
  const std::shared_ptr<const Addr>& addr() const { return addr_; }

 private:
  std::string op_, net_;
  std::shared_ptr<const Addr> source_, addr_;
  Error err_;
};
Error OpErr(std::string op, std::string net, std::shared_ptr<const Addr> source,
            std::shared_ptr<const Addr> addr, Error err);

// A malformed or unusable address: "address foo:81: invalid address".
class AddrError final : public ErrorImpl {
 public:
  AddrError(std::string err, std::string addr) : err_(std::move(err)), addr_(std::move(addr)) {}
  std::string Message() const override;
  const std::string& err() const { return err_; }
  const std::string& addr() const { return addr_; }

 private:
  std::string err_, addr_;
};
Error AddrErr(std::string err, std::string addr);

// "unknown network udp7".
class UnknownNetworkError final : public ErrorImpl {
 public:
  explicit UnknownNetworkError(std::string network) : network_(std::move(network)) {}
  std::string Message() const override { return "unknown network " + network_; }
  const std::string& network() const { return network_; }

 private:
  std::string network_;
};
Error UnknownNetworkErr(std::string network);

// A failed name lookup: "lookup example.invalid on 127.0.0.53:53: no such host".
class DNSError final : public ErrorImpl {
 public:
  DNSError(std::string err, std::string name, std::string server, bool timeout, bool notFound,
           Error cause = {})
      : err_(std::move(err)), name_(std::move(name)), server_(std::move(server)),
        timeout_(timeout), notFound_(notFound), cause_(std::move(cause)) {}
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }
  bool Timeout() const override { return timeout_; }
  bool IsNotFound() const { return notFound_; }
  const std::string& name() const { return name_; }
  const std::string& server() const { return server_; }

 private:
  std::string err_, name_, server_;
  bool timeout_, notFound_;
  Error cause_;
};

// The stream errors live with the streams (base/io); networking code names them here too.
using io::ErrEOF;
using io::ErrShortWrite;
using io::ErrUnexpectedEOF;
using io::PartialWrite;
using io::PartialWriteError;
using io::Written;

}  // namespace hollin::net
