// The HTTP server: handlers, response writers, and a server over any net::Listener (HTTP/1.1 with
// keep-alive, chunked streaming, hijacking; HTTP/2 over TLS and, when enabled, with prior
// knowledge on plain connections).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fmt.h"
#include "base/http/request.h"
#include "base/tls/tls.h"

namespace hollin::http {

// What Hijack hands over: the connection and the bytes the server had already read from it.
struct Hijacked {
  net::ConnPtr Conn;
  std::string Buffered;
};

class ResponseWriter : public net::Writer {
 public:
  // The headers to send; changes after WriteHeader have no effect (except trailers).
  virtual http::Header& Header() = 0;
  // Sends the status (200 by default on the first Write). 1xx codes other than 101 go out at once
  // and may be followed by the real status.
  virtual void WriteHeader(int statusCode) = 0;
  // Sends what has been written so far (the head too) to the client now.
  virtual Error Flush() = 0;
  // Takes the connection over: after this the server neither reads nor writes it. HTTP/1.x only.
  virtual Result<Hijacked> Hijack() { return ErrNotSupported(); }
  virtual Error SetReadDeadline(Time) { return ErrNotSupported(); }
  virtual Error SetWriteDeadline(Time) { return ErrNotSupported(); }
  // The status sent or to be sent, 0 before WriteHeader or Write.
  virtual int Status() const = 0;
  // Gives up on the reply: once the handler returns, the connection closes without the body's
  // end (no last chunk, no missing bytes), so the client sees a broken reply rather than one that
  // looks whole. HTTP/1.x only; elsewhere it does nothing.
  virtual void Abort() {}
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using HandlerFn = std::function<void(ResponseWriter& w, Request& r)>;
HandlerPtr HandlerFunc(HandlerFn fn);

// A plain-text error reply: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and msg plus "\n" as the body. Content-Length is dropped.
void ReplyError(ResponseWriter& w, std::string_view msg, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
HandlerPtr NotFoundHandler();
// Redirects to url (relative ones resolved against the request path) with the code.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
// Serves requests whose path starts with prefix with the prefix removed; 404 otherwise.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);
// Limits a request body to n bytes: reading more fails with a MaxBytesError, and the server
// closes the connection after the reply.
BodyPtr MaxBytesReader(ResponseWriter* w, BodyPtr body, int64_t n);
// The MIME type of data by its first bytes, "application/octet-stream" when unknown.
std::string DetectContentType(std::span<const uint8_t> data);

enum class ConnState { New, Active, Idle, Hijacked, Closed };

struct Protocols {
  bool HTTP1 = true;
  // HTTP/2 over TLS, chosen with ALPN.
  bool HTTP2 = true;
  // HTTP/2 with prior knowledge on connections that are not TLS.
  bool UnencryptedHTTP2 = false;
};

struct ServerCore;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings: set before Serve.
  std::string Addr;  // for ListenAndServe; ":http" when empty
  HandlerPtr Handler;  // null: 404 for everything
  tls::ConfigPtr TLSConfig;  // for ServeTLS
  Duration ReadTimeout{0};
  Duration ReadHeaderTimeout{0};
  Duration WriteTimeout{0};
  // Keep-alive wait for the next request; zero falls back to ReadTimeout.
  Duration IdleTimeout{0};
  // Limit on a request head; zero means 1 MB.
  size_t MaxHeaderBytes = 0;
  http::Protocols Protocols;
  std::function<hollin::Context(const net::ListenerPtr&)> BaseContext;
  std::function<hollin::Context(const hollin::Context&, const net::ConnPtr&)> ConnContext;
  std::function<void(const net::ConnPtr&, ConnState)> ConnStateHook;
  // Where the server reports trouble (TLS handshake failures, handler exceptions).
  hollin::Logf ErrorLog;

  // Accepts connections from ln until it fails; returns ErrServerClosed() after Shutdown or
  // Close. ln is closed on return.
  Error Serve(net::ListenerPtr ln);
  // Serve with every connection wrapped in TLS (TLSConfig).
  Error ServeTLS(net::ListenerPtr ln);
  Error ListenAndServe();
  // Stops accepting, closes idle connections and waits until the busy ones have finished (or ctx
  // ends: its error). Hijacked connections are not waited for.
  Error Shutdown(const hollin::Context& ctx);
  // Closes listeners and every connection at once.
  Error Close();
  void SetKeepAlivesEnabled(bool on);
  void RegisterOnShutdown(std::function<void()> fn);

 private:
  std::shared_ptr<ServerCore> core_;
};

// Serves one HTTP/2 connection (the client preface first) until it ends. Used by the server for
// h2 and h2c, and by anything that has an HTTP/2 connection at hand.
struct ServeConnOpts {
  hollin::Context Context;
  hollin::Logf ErrorLog;
  size_t MaxHeaderBytes = 0;
  std::shared_ptr<const tls::ConnectionState> TLS;
};
Error ServeHTTP2(const net::ConnPtr& conn, const HandlerPtr& handler, const ServeConnOpts& opts = {});

}  // namespace hollin::http
