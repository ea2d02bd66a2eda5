// A reverse proxy: forwards each request to a backend and copies the answer back, upgrades
// (101 Switching Protocols) included.
#pragma once

#include <functional>
#include <memory>

#include "base/fmt.h"
#include "base/http/client.h"
#include "base/http/server.h"

namespace hollin::http {

// The incoming request and the outgoing one a Rewrite hook shapes.
struct ProxyRequest {
  Request* In;
  RequestPtr Out;
  // Points Out at target: scheme and host from it, its path joined before Out's, queries
  // combined; the Host header becomes the target's.
  void SetURL(const URL& target);
  // Sets X-Forwarded-For (the client's address), X-Forwarded-Host and X-Forwarded-Proto.
  void SetXForwarded();
};

class ReverseProxy final : public Handler {
 public:
  // Shapes the outgoing request. Forwarding headers of the client are removed before it runs.
  std::function<void(ProxyRequest&)> Rewrite;
  // The older hook: edits the outgoing request in place (X-Forwarded-For is then appended).
  std::function<void(Request&)> Director;
  RoundTripperPtr Transport;  // null: DefaultTransport()
  // Flush interval while copying the body: zero flushes only at the end, negative after every
  // write. Streams of unknown length and event streams are flushed after every write anyway.
  Duration FlushInterval{0};
  std::function<Error(Response&)> ModifyResponse;
  // Replies when the backend cannot be reached; the default logs and answers 502.
  std::function<void(ResponseWriter&, Request&, const Error&)> ErrorHandler;
  hollin::Logf ErrorLog;

  void ServeHTTP(ResponseWriter& w, Request& r) override;
};

// Sends everything to target, its path before the request's.
std::shared_ptr<ReverseProxy> NewSingleHostReverseProxy(URL target);

}  // namespace hollin::http
