// The body of a message read off the wire, and writing message bodies; shared by the server,
// the client and ReadRequest.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/http/request.h"
#include "base/http/wire.h"
#include "base/sync.h"

namespace hollin::http {

class MessageBody final : public net::ReadCloser {
 public:
  // onEnd runs once: with true when the body was read to its end, with false when it was closed
  // (or failed) first. It must not call back into the body. onFirstRead runs before the first
  // read touches the stream (the server answers "Expect: 100-continue" there).
  MessageBody(std::unique_ptr<wire::Parser> parser, net::BufferedReader* br,
              std::function<void(bool complete)> onEnd = nullptr,
              std::function<void()> onFirstRead = nullptr);
  ~MessageBody() override;

  Result<size_t> Read(std::span<uint8_t> p) override;
  Error Close() override;

  bool Complete() HOLLIN_EXCLUDES(mu_);
  // Reads and drops up to limit bytes; true when the body then was complete.
  bool Drain(int64_t limit) HOLLIN_EXCLUDES(mu_);
  // The trailer, once the body is complete.
  Header Trailer() HOLLIN_EXCLUDES(mu_);
  // Maps transport errors of reads (a cancelled request's closed connection, say).
  void SetErrorMapper(std::function<Error(Error)> fn) { mapErr_ = std::move(fn); }

 private:
  void End(bool complete);
  Mutex mu_;
  std::unique_ptr<wire::Parser> parser_ HOLLIN_GUARDED_BY(mu_);
  net::BufferedReader* br_;
  Error err_ HOLLIN_GUARDED_BY(mu_);
  bool complete_ HOLLIN_GUARDED_BY(mu_) = false;
  bool touched_ HOLLIN_GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  std::function<void(bool)> onEnd_;
  std::function<void()> onFirstRead_;
  std::function<Error(Error)> mapErr_;
};

// Writes body to w: exactly contentLength bytes when it is known (a shorter or longer body is an
// error), chunked frames otherwise.
Error WriteBody(net::Writer& w, net::Reader* body, int64_t contentLength, bool chunked,
                const Header& trailer = {});

// A response with what its head says: status, protocol, header (taken over from h), keep-alive
// and, for a chunked body, the framing. The body and, for other bodies, the length are the
// caller's.
ResponsePtr ResponseFromHead(wire::Head& h);

// The head of a client request: origin form, or absolute form for a proxy, authority form for
// CONNECT.
std::string RequestHead(Request& r, bool absoluteForm, const Header* extra, bool* chunked);

}  // namespace hollin::http
