// HTTP requests and responses, as the client sends and receives them and as handlers see them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/header.h"
#include "base/http/url.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"

namespace hollin::http {

// "http: Server closed": what Serve returns after Shutdown or Close.
const Error& ErrServerClosed();
// "http: connection has been hijacked".
const Error& ErrHijacked();
// "http: request method or response status code does not allow body".
const Error& ErrBodyNotAllowed();
// "http: wrote more than the declared Content-Length".
const Error& ErrContentLength();
// "http: invalid Read on closed Body".
const Error& ErrBodyReadAfterClose();
// "feature not supported".
const Error& ErrNotSupported();
// "net/http: request canceled".
const Error& ErrRequestCanceled();

// "http: request body too large", from a body behind MaxBytesReader.
class MaxBytesError final : public ErrorImpl {
 public:
  explicit MaxBytesError(int64_t limit) : limit_(limit) {}
  std::string Message() const override { return "http: request body too large"; }
  int64_t limit() const { return limit_; }

 private:
  int64_t limit_;
};

using BodyPtr = std::shared_ptr<net::ReadCloser>;

// A body that reads s.
BodyPtr StringBody(std::string s);
// A body that is empty.
BodyPtr NoBody();

struct Request {
  std::string Method = "GET";
  http::URL URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1, ProtoMinor = 1;
  http::Header Header;
  // Null for no body. A server request always has one (empty when there is none).
  BodyPtr Body;
  // -1: unknown (the client then sends it chunked).
  int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  // Client: close the connection after this exchange. Server: the client asked for that.
  bool Close = false;
  // The host the request is for: the Host header (server) or an override of URL.Host (client).
  std::string Host;
  http::Header Trailer;
  // Server only: the peer's "ip:port" and the target as sent.
  std::string RemoteAddr;
  std::string RequestURI;
  // Server only, over TLS.
  std::shared_ptr<const tls::ConnectionState> TLS;
  // Server only: the mux pattern that matched.
  std::string Pattern;
  // Client only: called with the connection the request is sent on (HTTP/1.x).
  std::function<void(const net::ConnPtr&)> GotConn;

  // The request's context: for servers it ends when the client goes away, the handler returns or
  // the server closes; for clients it bounds the whole exchange.
  const hollin::Context& Context() const { return ctx_; }
  void SetContext(hollin::Context ctx) { ctx_ = std::move(ctx); }
  // A shallow copy with another context.
  std::shared_ptr<Request> WithContext(hollin::Context ctx) const;
  // A copy whose headers, URL and trailers are its own; the body is shared.
  std::shared_ptr<Request> Clone(hollin::Context ctx) const;

  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  std::string UserAgent() const { return Header.Get("User-Agent"); }
  std::string Referer() const { return Header.Get("Referer"); }
  // Credentials of an "Authorization: Basic" header.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
  void SetBasicAuth(std::string_view user, std::string_view password);
  // The form: for a POST, PUT or PATCH whose body is "application/x-www-form-urlencoded" the
  // body's values (at most 10 MiB, read once) come first, then the query's. The first call reads
  // the body; its error is kept and returned again.
  Error ParseForm();
  const Values& FormValues();
  // The first value of key in the form; "" when absent or when the form could not be parsed.
  std::string FormValue(std::string_view key);
  // Whether the client asked for "Expect: 100-continue".
  bool ExpectsContinue() const;
  bool ProtoAtLeast(int major, int minor) const {
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
  }

 private:
  hollin::Context ctx_;
  std::map<std::string, std::string, std::less<>> pathValues_;
  std::optional<Values> form_;
  Error formErr_;
};
using RequestPtr = std::shared_ptr<Request>;

// A client request for url. A string body sets ContentLength; a stream body with contentLength
// -1 is sent chunked.
Result<RequestPtr> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                              BodyPtr body = nullptr, int64_t contentLength = -1);
Result<RequestPtr> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                              std::string body);

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1, ProtoMinor = 1;
  http::Header Header;
  // Never null for a response from the client; close it when done.
  BodyPtr Body;
  int64_t ContentLength = -1;
  std::vector<std::string> TransferEncoding;
  bool Close = false;
  // Filled once the body has been read to its end.
  http::Header Trailer;
  std::shared_ptr<http::Request> Request;
  std::shared_ptr<const tls::ConnectionState> TLS;
  // After 101 Switching Protocols: the raw connection, with any bytes read ahead replayed first.
  // Body then reads from it too.
  net::ConnPtr Upgraded;
};
using ResponsePtr = std::shared_ptr<Response>;

// Reads one request head from br (blank lines before it skipped); the body streams from br.
// The proxy uses this on its client connections.
Result<RequestPtr> ReadRequest(net::BufferedReader& br, size_t maxHeaderBytes = 1 << 20);

// Reads one response head from br (1xx informational heads other than 101 are skipped); the body
// streams from br, and whatever follows the head of a 101 answer stays in br. req (may be null)
// tells a HEAD request, whose answer has no body.
Result<ResponsePtr> ReadResponse(net::BufferedReader& br, const Request* req, size_t maxHeaderBytes = 1 << 20);

// Writes r in origin form ("GET /path?q HTTP/1.1") with a Host header, its headers and its body
// (with its length, or chunked when unknown), then flushes.
Error WriteRequest(net::Writer& w, Request& r);

}  // namespace hollin::http
