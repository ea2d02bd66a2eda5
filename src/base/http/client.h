// The HTTP client: a Transport that keeps connections (HTTP/1.1 keep-alive pools, HTTP/2 over TLS
// or with prior knowledge), dials through hooks, goes through proxies; and a Client that adds
// redirects and an overall time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/tls/tls.h"

namespace hollin::http {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One exchange: the response (its body still streaming) or the failure. The request's context
  // bounds it, body included.
  virtual Result<ResponsePtr> RoundTrip(Request& req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// What a proxy answered to a CONNECT, and what was sent with it.
struct ProxyConnectResponse {
  std::string Target;  // "host:port" the tunnel was asked for
  http::Header Sent;   // the CONNECT's headers (Proxy-Authorization included)
  int StatusCode = 0;
  std::string Status;  // "407 Proxy Authentication Required"
  http::Header Header;
};

using ProxyFunc = std::function<Result<std::optional<URL>>(const Request&)>;

using DialContextFunc =
    std::function<Result<net::ConnPtr>(const hollin::Context& ctx, std::string_view network, std::string_view addr)>;

struct TransportCore;

class Transport final : public RoundTripper {
 public:
  Transport();
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Settings: set before the first request.
  // The proxy for a request, or nothing for a direct connection.
  std::function<Result<std::optional<URL>>(const Request&)> Proxy;
  // Plain connections; null uses a system dialer with a 30 s limit.
  DialContextFunc DialContext;
  // Connections for "https" URLs; when set, the transport does no TLS of its own and the
  // connection is used as it comes (a non-TLS one speaks HTTP/2 with prior knowledge when only
  // UnencryptedHTTP2 is enabled).
  DialContextFunc DialTLSContext;
  tls::ConfigPtr TLSClientConfig;
  Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  bool DisableKeepAlives = false;
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 2;
  // Connections per host counting dialling, active and idle ones; 0 means no limit.
  int MaxConnsPerHost = 0;
  Duration IdleConnTimeout = std::chrono::seconds(90);
  Duration ResponseHeaderTimeout{0};
  // Headers sent with CONNECT to a proxy.
  http::Header ProxyConnectHeader;
  // Headers for one CONNECT to proxy for target, over ProxyConnectHeader; a Proxy-Authorization
  // among them replaces the one from the proxy URL. An error fails the request.
  std::function<Result<http::Header>(const hollin::Context& ctx, const URL& proxy, std::string_view target)>
      GetProxyConnectHeader;
  // Sees each CONNECT response before the tunnel is used or refused; an error fails the request.
  std::function<Error(const hollin::Context& ctx, const URL& proxy, const ProxyConnectResponse& res)>
      OnProxyConnectResponse;
  size_t MaxResponseHeaderBytes = 0;  // 0: 1 MB
  // Offer h2 with ALPN on TLS connections the transport makes.
  bool ForceAttemptHTTP2 = false;
  http::Protocols Protocols;

  Result<ResponsePtr> RoundTrip(Request& req) override;
  void CloseIdleConnections();

 private:
  std::shared_ptr<TransportCore> core_;
};

// The transport that clients without their own use.
std::shared_ptr<Transport> DefaultTransport();

// A proxy configuration as the environment gives it: proxy texts (URLs, or "host:port") and a
// comma-separated list of hosts and domains that go direct ("*" for all).
struct ProxyConfig {
  std::string HTTPProxy, HTTPSProxy, NoProxy;
};
// The proxy cfg names for a request; loopback and localhost always go direct. An unparsable
// proxy text is an error that shows it without its user information.
ProxyFunc ProxyFromConfig(ProxyConfig cfg);
// ProxyFromConfig over HTTP_PROXY, HTTPS_PROXY and NO_PROXY (and their lower-case forms).
std::function<Result<std::optional<URL>>(const Request&)> ProxyFromEnvironment();
// Always u.
std::function<Result<std::optional<URL>>(const Request&)> ProxyURL(URL u);

// A client failure: "Get \"http://x/\": dial tcp ...: connect: connection refused".
class URLError final : public ErrorImpl {
 public:
  URLError(std::string op, std::string url, Error err) : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Timeout() const override { return IsTimeout(err_); }
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }

 private:
  std::string op_, url_;
  Error err_;
};

struct Client {
  RoundTripperPtr Transport;  // null: DefaultTransport()
  // Limits each request, response body included; zero means none.
  Duration Timeout{0};
  // Decides on following a redirect: an error stops and is returned. Null follows up to 10.
  std::function<Error(Request& next, const std::vector<RequestPtr>& via)> CheckRedirect;

  // Sends req, following redirects. The response's body must be closed.
  Result<ResponsePtr> Do(RequestPtr req) const;
  Result<ResponsePtr> Get(std::string_view url) const;
  Result<ResponsePtr> Post(std::string_view url, std::string_view contentType, std::string body) const;
  void CloseIdleConnections() const;
};

// What CheckRedirect returns to stop without an error: the last response is returned as is.
const Error& ErrUseLastResponse();

// HTTP/2 over one connection (prior knowledge: the preface is sent at once). Requests multiplex;
// each response body streams.
class Http2ClientConn {
 public:
  static Result<std::shared_ptr<Http2ClientConn>> New(net::ConnPtr conn, const hollin::Logf& logf = {});
  virtual ~Http2ClientConn() = default;
  virtual Result<ResponsePtr> RoundTrip(Request& req) = 0;
  // False once the connection has failed, was closed, or the server sent GOAWAY.
  virtual bool CanTakeNewRequest() = 0;
  virtual size_t ActiveStreams() = 0;
  virtual Error Close() = 0;
};

}  // namespace hollin::http
