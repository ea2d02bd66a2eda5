/*
 * Forwards a request to a backend in one straight pass: ServeHTTP clones the incoming request,
 * strips what concerns only the client's connection, lets one hook (Rewrite, else Director) aim
 * the clone, sends it and copies the answer to the ResponseWriter. A 101 answer leaves that path:
 * the client connection is hijacked and bytes are relayed in both directions. Errors found before
 * a status or a hijack go through the local fail helper; after the status is out, cutting the
 * connection is the only signal left. The hooks are read without a lock, so set them before
 * serving.
 */
#include "base/http/reverse_proxy.h"

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/net/addr.h"
#include "base/task.h"

namespace hollin::http {

namespace {

constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te", "Trailer", "Transfer-Encoding", "Upgrade",
};

std::string UpgradeType(const Header& h) {
  if (!HeaderValuesContainToken(h.Values("Connection"), "upgrade")) return "";
  return h.Get("Upgrade");
}

// Removes hop-by-hop headers, those named by Connection first.
void RemoveHopHeaders(Header& h) {
  // The names are collected as owned strings first because conn points into h, which Del changes.
  // "Connection: close, X-Trace" removes Close and X-Trace here; Connection itself goes with the
  // fixed list below.
  if (auto* conn = h.Values("Connection")) {
    std::vector<std::string> named;
    for (const auto& v : *conn) {
      std::string_view rest = v;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view t = rest.substr(0, comma);
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (!t.empty()) named.emplace_back(t);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    for (const auto& n : named) h.Del(n);
  }
  for (auto k : kHopHeaders) h.Del(k);
}

// Leaves exactly one slash at the joint: "/a/" and "/b" give "/a/b", and so do "/a" and "b". An
// empty b still gains a slash, so "/a" and "" give "/a/".
std::string JoinPath(const std::string& a, const std::string& b) {
  bool as = !a.empty() && a.back() == '/';
  bool bs = !b.empty() && b.front() == '/';
  if (as && bs) return a + b.substr(1);
  if (!as && !bs) return a + "/" + b;
  return a + b;
}

// Flushes on a schedule while the body is copied.
class FlushingWriter final : public net::Writer {
 public:
  FlushingWriter(ResponseWriter& w, Duration interval) : w_(w), interval_(interval) {}
  Result<size_t> Write(std::span<const uint8_t> p) override {
    auto n = w_.Write(p);
    if (!n.ok()) return n;
    // Negative means a flush after each write, zero none at all here. With a positive interval the
    // clock is looked at only when a write arrives, so no timer or second task touches w_.
    if (interval_ < Duration::zero()) {
      (void)w_.Flush();
    } else if (interval_ > Duration::zero()) {
      int64_t now = MonoNanos();
      if (now - last_ >= interval_.count()) {
        (void)w_.Flush();
        last_ = now;
      }
    }
    return n;
  }

 private:
  ResponseWriter& w_;
  Duration interval_;
  int64_t last_ = MonoNanos();
};

}  // namespace

void ProxyRequest::SetURL(const URL& target) {
  Out->URL.Scheme = target.Scheme;
  Out->URL.Host = target.Host;
  Out->URL.Path = JoinPath(target.Path.empty() ? "/" : target.Path, Out->URL.Path);
  // RawPath encoded the old path; kept, it would contradict the joined Path. The queries get an
  // "&" only when both exist: "a=1" and "b=2" give "a=1&b=2", while a single one is taken as it
  // is.
  Out->URL.RawPath.clear();
  if (target.RawQuery.empty() || Out->URL.RawQuery.empty()) {
    Out->URL.RawQuery = target.RawQuery + Out->URL.RawQuery;
  } else {
    Out->URL.RawQuery = target.RawQuery + "&" + Out->URL.RawQuery;
  }
  Out->Host.clear();
}

void ProxyRequest::SetXForwarded() {
  auto hp = net::SplitHostPort(In->RemoteAddr);
  std::string client = hp.ok() ? hp->host : In->RemoteAddr;
  // ServeHTTP deletes this header from Out before Rewrite runs, so prior is empty unless the hook
  // set or copied a list itself; in that case the client is appended at its end.
  std::string prior = Out->Header.Get("X-Forwarded-For");
  Out->Header.Set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
  Out->Header.Set("X-Forwarded-Host", In->Host);
  Out->Header.Set("X-Forwarded-Proto", In->TLS ? "https" : "http");
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  // A pointer, not a copy: a shared transport's count is a cache line every request would write.
  RoundTripperPtr fallback = Transport ? nullptr : DefaultTransport();
  RoundTripper* rt = Transport ? Transport.get() : fallback.get();
  // The clone has its own headers and URL, so the edits below leave r as the client sent it; the
  // Upgrade and Te lookups and the error handler rely on that. The body is shared, so it can be
  // read only once.
  auto out = r.Clone(r.Context());
  out->RequestURI.clear();
  out->Close = false;
  out->RemoteAddr.clear();
  out->TLS = nullptr;
  // A server request has a body object even when it is empty. Null tells the transport plainly
  // that there is nothing to send.
  if (r.ContentLength == 0) out->Body = nullptr;
  std::string upgrade = UpgradeType(r.Header);
  RemoveHopHeaders(out->Header);
  if (!upgrade.empty()) {
    out->Header.Set("Connection", "Upgrade");
    out->Header.Set("Upgrade", upgrade);
  }
  // Backends that do not know trailers are told so by the client's "TE: trailers".
  if (HeaderValuesContainToken(r.Header.Values("Te"), "trailers")) out->Header.Set("Te", "trailers");
  if (Rewrite) {
    out->Header.Del("Forwarded");
    out->Header.Del("X-Forwarded-For");
    out->Header.Del("X-Forwarded-Host");
    out->Header.Del("X-Forwarded-Proto");
    ProxyRequest pr{&r, out};
    Rewrite(pr);
  } else {
    // The client's address is appended after Director has run, so a list the hook leaves in place
    // is extended and not replaced. An address that does not split into host and port adds
    // nothing.
    if (Director) Director(*out);
    auto hp = net::SplitHostPort(r.RemoteAddr);
    if (hp.ok()) {
      std::string prior = out->Header.Get("X-Forwarded-For");
      out->Header.Set("X-Forwarded-For", prior.empty() ? hp->host : prior + ", " + hp->host);
    }
  }
  if (!out->Header.Has("User-Agent")) out->Header.Set("User-Agent", "");

  auto resp = rt->RoundTrip(*out);
  auto fail = [&](const Error& e) {
    if (ErrorHandler) {
      ErrorHandler(w, r, e);
    } else {
      ErrorLog("http: proxy error: %v", e);
      w.WriteHeader(StatusBadGateway);
    }
  };
  if (!resp.ok()) {
    fail(resp.err());
    return;
  }
  Response& res = **resp;
  if (res.StatusCode == StatusSwitchingProtocols) {
    if (ModifyResponse) {
      if (Error e = ModifyResponse(res)) {
        (void)res.Body->Close();
        fail(e);
        return;
      }
    }
    std::string backendUpgrade = UpgradeType(res.Header);
    // The switch must be to the protocol the client named, compared without case. A backend that
    // switches unasked fails too: upgrade is then empty and does not match its answer.
    if (!EqualFold(backendUpgrade, upgrade) || !res.Upgraded) {
      (void)res.Body->Close();
      fail(NewError("backend tried to switch protocol " + Quote(backendUpgrade) + " when " + Quote(upgrade) +
                    " was requested"));
      return;
    }
    auto hj = w.Hijack();
    if (!hj.ok()) {
      (void)res.Upgraded->Close();
      fail(NewError("can't switch protocols using non-Hijacker ResponseWriter"));
      return;
    }
    net::ConnPtr client = net::WithPrefix(hj->Conn, hj->Buffered);
    net::ConnPtr backend = res.Upgraded;
    // The head is written by hand because w refuses writes once hijacked. Hop-by-hop headers stay
    // in this one, as Connection and Upgrade are what completes the client's handshake.
    Header h = res.Header;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [k, vs] : h) {
      for (const auto& v : vs) head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    if (net::WriteString(*client, head)) {
      (void)client->Close();
      (void)backend->Close();
      return;
    }
    // Both directions until either ends; then both close.
    Signal done;
    Go("httputil.upgradeCopy", [client, backend, done]() mutable {
      (void)net::Copy(*client, *backend);
      (void)client->CloseWrite();
      done.Close();
    });
    (void)net::Copy(*backend, *client);
    (void)backend->CloseWrite();
    // When the client's side has ended, the backend gets up to 5 seconds to finish its own.
    // Closing both connections then ends a copy that is still blocked, so the Wait below can
    // return.
    done.WaitFor(std::chrono::seconds(5));
    (void)client->Close();
    (void)backend->Close();
    done.Wait();
    return;
  }
  RemoveHopHeaders(res.Header);
  if (ModifyResponse) {
    if (Error e = ModifyResponse(res)) {
      (void)res.Body->Close();
      fail(e);
      return;
    }
  }
  Duration interval = FlushInterval;
  if (auto* ct = res.Header.Values("Content-Type");
      (ct && !ct->empty() && (*ct)[0].starts_with("text/event-stream")) || res.ContentLength == -1) {
    interval = Duration(-1);
  }
  Header& wh = w.Header();
  if (wh.empty()) {
    // Nothing to merge with: the backend's header is taken over whole.
    wh = std::move(res.Header);
  } else {
    for (const auto& [k, vs] : res.Header) {
      for (const auto& v : vs) wh.Add(k, v);
    }
  }
  if (!res.TransferEncoding.empty() || res.ContentLength < 0) {
    // Declare the trailers the backend may send, so they can follow the body.
    wh.Del("Content-Length");
  }
  w.WriteHeader(res.StatusCode);
  FlushingWriter fw(w, interval);
  int64_t copied = 0;
  // A body of known small length needs no full-size buffer, and none needs zeroing.
  constexpr int64_t kCopyBuffer = 32 << 10;
  // The buffer follows the known length between 512 bytes and 32 KiB: a length of 100 gives 512,
  // 10000 gives 10000, and 40000 or an unknown length gives 32768.
  const size_t bufSize =
      size_t(res.ContentLength >= 0 && res.ContentLength < kCopyBuffer ? std::max<int64_t>(res.ContentLength, 512)
                                                                        : kCopyBuffer);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
  auto n = net::CopyBuffer(fw, *res.Body, std::span<uint8_t>(buf.get(), bufSize), &copied);
  (void)res.Body->Close();
  if (!n.ok()) {
    ErrorLog("httputil: ReverseProxy read error during body copy: %v", n.err());
    // The status is out; only an abrupt end can tell the client something went wrong.
    if (auto h = w.Hijack(); h.ok()) (void)h->Conn->Close();
    return;
  }
  // Trailers are filled only once the body has been read to its end, so this must follow the copy.
  // The "Trailer:" prefix lets the server's Finish tell them from headers and send them after the
  // last chunk.
  for (const auto& [k, vs] : res.Trailer) {
    for (const auto& v : vs) wh.Add("Trailer:" + k, v);
  }
  (void)w.Flush();
}

std::shared_ptr<ReverseProxy> NewSingleHostReverseProxy(URL target) {
  auto p = std::make_shared<ReverseProxy>();
  p->Director = [target](Request& r) {
    // SetURL works on a ProxyRequest, so a temporary Request carries the URL through it. In may be
    // null because SetURL touches only Out, and copying back just the URL leaves r's other fields,
    // Host included, as they were.
    ProxyRequest pr{nullptr, nullptr};
    RequestPtr holder = std::make_shared<Request>();
    holder->URL = r.URL;
    pr.Out = holder;
    pr.SetURL(target);
    r.URL = holder->URL;
  };
  return p;
}

}  // namespace hollin::http
