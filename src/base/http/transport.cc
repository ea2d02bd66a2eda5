/*
 * Sends HTTP requests over pooled connections and, one layer up, follows redirects. Client::Do
 * passes each hop to a round tripper; Transport::RoundTrip checks the URL, asks for a proxy,
 * builds a pool key and gets a connection from the core: a shared h2 one, an idle HTTP/1.x one or
 * a fresh dial. An HTTP/1.x exchange owns its connection until the response body ends, and the
 * body's end callback then pools or closes it. The pool's maps and counters are shared under one
 * mutex, and code that drops a connection must also give back its perHost slot and wake the
 * waiters.
 */
#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/clock.h"
#include "base/environ.h"
#include "base/http/body.h"
#include "base/http/client.h"
#include "base/http/wire.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "base/task.h"

namespace hollin::http {

namespace {

constexpr size_t kDefaultMaxResponseHeaderBytes = 1 << 20;
// 64 KiB, or 65536 bytes. RoundTrip1 writes a body of a known length up to and including this size
// before it starts reading; a longer or chunked one is written by a separate task.
constexpr int64_t kSyncBodyLimit = 64 << 10;
// A connection back in the pool for less than this is taken without the liveness probe (a system
// call on every reuse) by a request that can be sent again: should the server have closed it
// after all, the exchange fails as on a closed idle connection and goes to another connection.
constexpr int64_t kTrustIdleNanos = 1'000'000'000;

// The error is allocated once and never freed, so the reference stays valid even while static
// objects are being destroyed at exit.
const Error& ErrServerClosedIdle() {
  static const Error& e = *new Error(NewError("http: server closed idle connection"));
  return e;
}

const Error& ErrHeaderTimeout() {
  static const Error& e = *new Error(NewError("net/http: timeout awaiting response headers"));
  return e;
}

std::string CanonicalAddr(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  return net::JoinHostPort(u.Hostname(), port);
}

// Two requests may share a connection only when all four fields are equal. The same key indexes
// the idle lists, the h2 map and the per-host counts, so a new property that makes connections
// differ has to join both the struct and operator<.
struct ConnKey {
  std::string proxy, scheme, addr;
  // Upgrade requests need HTTP/1.1: they get connections that never offer h2.
  bool http1Only = false;
  bool operator<(const ConnKey& o) const {
    return std::tie(proxy, scheme, addr, http1Only) < std::tie(o.proxy, o.scheme, o.addr, o.http1Only);
  }
};

bool Idempotent(const Request& r) {
  return r.Method == "GET" || r.Method == "HEAD" || r.Method == "OPTIONS" || r.Method == "TRACE";
}

// A context also counts as ended when its deadline has passed while Err() is still empty. CtxErr
// covers that case by supplying the deadline error, so call it only after Ended() returned true.
bool Ended(const Context& ctx) {
  return ctx.Err() || ctx.DeadlinePassed();
}

Error CtxErr(const Context& ctx) { return ctx.Err() ? ctx.Err() : hollin::ErrDeadlineExceeded(); }

// Reads and writes an upgraded connection as the response body.
class ConnBody final : public net::ReadCloser {
 public:
  explicit ConnBody(net::ConnPtr c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return c_->Read(p); }
  Error Close() override { return c_->Close(); }

 private:
  net::ConnPtr c_;
};

}  // namespace

// One connection in either of two shapes: with h2 set it is shared by many requests and br and bw
// stay null, otherwise br and bw are set and a single exchange uses it at a time. Dial decides the
// shape and it does not change later.
struct PersistConn {
  ConnKey key;
  net::ConnPtr conn;
  std::unique_ptr<net::BufferedReader> br;
  std::unique_ptr<net::BufferedWriter> bw;
  std::shared_ptr<const tls::ConnectionState> tlsState;
  std::shared_ptr<Http2ClientConn> h2;
  // Set when GetConn takes the connection from the idle list. RoundTrip1 relies on it to tell a
  // server that closed an idle connection from one that failed on a fresh connection.
  bool reused = false;
  int64_t idleSince = 0;
  // One timer per connection, armed when it first goes idle and, on firing, moved on to the end
  // of the current idle spell: no timer work per exchange, and no timer left armed per exchange.
  Timer idleTimer;              // guarded by the core's mu
  bool idleTimerArmed = false;  // guarded by the core's mu
};

struct TransportCore : std::enable_shared_from_this<TransportCore> {
  // Settings, copied from the Transport on first use.
  std::function<Result<std::optional<URL>>(const Request&)> proxy;
  DialContextFunc dial, dialTLS;
  tls::ConfigPtr tlsConfig;
  Duration tlsHandshakeTimeout{0};
  bool disableKeepAlives = false;
  int maxIdle = 100, maxIdlePerHost = 2, maxPerHost = 0;
  Duration idleTimeout{0}, responseHeaderTimeout{0};
  Header proxyConnectHeader;
  std::function<Result<Header>(const Context&, const URL&, std::string_view)> getProxyConnectHeader;
  std::function<Error(const Context&, const URL&, const ProxyConnectResponse&)> onProxyConnectResponse;
  size_t maxHeaderBytes = kDefaultMaxResponseHeaderBytes;
  bool forceH2 = false;
  Protocols protocols;
  Once applied;

  Mutex mu;
  CondVar cv;
  // Holds only HTTP/1.x connections that no request is using. Returned ones go to the back and are
  // taken from the back, so the older ones at the front are left to reach the idle timeout.
  std::map<ConnKey, std::vector<std::shared_ptr<PersistConn>>> idle HOLLIN_GUARDED_BY(mu);
  // Counts connections that are being dialled, in use or idle, not just the idle ones. It is
  // compared with maxPerHost, so a missed decrement would shrink the limit for good, and a double
  // one would let too many through.
  std::map<ConnKey, int> perHost HOLLIN_GUARDED_BY(mu);
  // Unlike an idle connection, an h2 connection stays in this map while requests run on it, so
  // that others can join it.
  std::map<ConnKey, std::shared_ptr<PersistConn>> h2 HOLLIN_GUARDED_BY(mu);
  // The sum of the sizes of all lists in idle. Each push, removal or clear of a list must adjust
  // it under the same lock, because PutIdle tests it against maxIdle.
  int idleCount HOLLIN_GUARDED_BY(mu) = 0;

  // resendable: the request may go out again on another connection should this one turn out closed.
  Result<std::shared_ptr<PersistConn>> GetConn(const Context& ctx, const ConnKey& key, const Request& req,
                                               const std::optional<URL>& proxyURL, bool resendable);
  Result<std::shared_ptr<PersistConn>> Dial(const Context& ctx, const ConnKey& key, const Request& req,
                                            const std::optional<URL>& proxyURL);
  Result<net::ConnPtr> DialPlain(const Context& ctx, std::string_view addr);
  // Gives a connection back after a complete exchange, or closes it.
  void PutIdle(const std::shared_ptr<PersistConn>& pc, bool reusable) HOLLIN_EXCLUDES(mu);
  void Forget(const std::shared_ptr<PersistConn>& pc) HOLLIN_EXCLUDES(mu);
  // On failure the connection is already closed and its slot released; *retryable then says
  // whether the caller may try once more on another connection. On success the connection is given
  // back later, when the response body ends, except for a response without a body or an upgrade.
  Result<ResponsePtr> RoundTrip1(const std::shared_ptr<PersistConn>& pc, Request& req,
                                 const std::optional<URL>& proxyURL, bool* retryable);
  void CloseIdle() HOLLIN_EXCLUDES(mu);
};

// ---- dialling ----

Result<net::ConnPtr> TransportCore::DialPlain(const Context& ctx, std::string_view addr) {
  // A dial function set by the user replaces the default completely, including the 30-second
  // connect timeout and keep-alive period below.
  if (dial) return dial(ctx, "tcp", addr);
  net::Dialer d;
  d.Timeout = std::chrono::seconds(30);
  d.KeepAlive = std::chrono::seconds(30);
  return d.DialContext(ctx, "tcp", addr);
}

// Takes no lock and touches no pool state: GetConn has reserved the slot before the call and gives
// it back if this fails. Error paths after a connection was made must close it here, since nobody
// else knows of it yet.
Result<std::shared_ptr<PersistConn>> TransportCore::Dial(const Context& ctx, const ConnKey& key, const Request& req,
                                                         const std::optional<URL>& proxyURL) {
  auto pc = std::make_shared<PersistConn>();
  pc->key = key;
  const bool https = key.scheme == "https";
  net::ConnPtr conn;
  auto tlsWrap = [&](net::ConnPtr raw) -> Result<net::ConnPtr> {
    // The handshake works on a copy, because ServerName and NextProtos are filled in per
    // connection and must not leak into the settings shared by other dials.
    auto cfg = std::make_shared<tls::Config>(tlsConfig ? *tlsConfig : tls::Config());
    if (cfg->ServerName.empty()) cfg->ServerName = req.URL.Hostname();
    // A protocol list given by the user is left alone. Otherwise h2 is offered only if it is
    // enabled and the key allows it, with "http/1.1" as the second choice; without h2 no list is
    // sent at all.
    if (cfg->NextProtos.empty()) {
      if (forceH2 && protocols.HTTP2 && !key.http1Only) cfg->NextProtos.push_back("h2");
      if (!cfg->NextProtos.empty()) cfg->NextProtos.push_back("http/1.1");
    }
    auto tc = tls::Conn::Client(raw, cfg);
    Context hctx = ctx;
    CancelFunc cancel;
    if (tlsHandshakeTimeout > Duration::zero()) {
      auto cc = WithTimeout(ctx, tlsHandshakeTimeout);
      hctx = cc.ctx;
      cancel = cc.cancel;
    }
    Error e = tc->Handshake(hctx);
    // Judge the timeout before cancel(): afterwards hctx has always ended, and every handshake
    // failure (a refused certificate, say) would read as a timeout.
    const bool timedOut = e && Ended(hctx) && !Ended(ctx);
    cancel();
    if (e) {
      (void)raw->Close();
      if (timedOut) return NewError("net/http: TLS handshake timeout");
      return e;
    }
    pc->tlsState = std::make_shared<tls::ConnectionState>(tc->State());
    return net::ConnPtr(tc);
  };

  // With a proxy the socket goes to the proxy's address, not to key.addr. For plain http that is
  // all there is to do here; for https a CONNECT exchange has to open the tunnel first.
  if (proxyURL) {
    auto raw = DialPlain(ctx, CanonicalAddr(*proxyURL));
    if (!raw.ok()) return NewError("proxyconnect tcp: " + raw.err().Message());
    conn = *raw;
    if (https) {
      // A tunnel through the proxy, then TLS inside it.
      Header h = proxyConnectHeader;
      if (proxyURL->User) {
        std::string cred = proxyURL->User->username + ":" + proxyURL->User->password;
        h.Set("Proxy-Authorization", "Basic " + Base64Encode(std::string_view(cred)));
      }
      if (getProxyConnectHeader) {
        auto extra = getProxyConnectHeader(ctx, *proxyURL, key.addr);
        if (!extra.ok()) {
          (void)conn->Close();
          return extra.err();
        }
        // Del before Add makes the callback's values replace the configured ones of the same name
        // instead of piling up beside them.
        for (const auto& [name, values] : *extra) {
          h.Del(name);
          for (const auto& v : values) h.Add(name, v);
        }
      }
      // Set after the configured headers and the callback's have been merged, so neither can
      // change the host that the tunnel is asked for.
      h.Set("Host", key.addr);
      std::string head = wire::SerializeRequestHead("CONNECT", key.addr, h);
      // Neither the write nor the read of the CONNECT exchange takes the context, so closing the
      // socket when it ends is what unblocks them. The error is then reported as the context's own
      // below.
      auto stop = AfterFunc(ctx, [conn] { (void)conn->Close(); });
      Error e = net::WriteString(*conn, head);
      net::BufferedReader br(conn.get(), 4096);
      wire::Parser parser(false);
      parser.SkipBody();
      if (!e) e = parser.ReadHead(br, maxHeaderBytes);
      stop();
      if (e) {
        (void)conn->Close();
        if (Ended(ctx)) return CtxErr(ctx);
        return e;
      }
      if (onProxyConnectResponse) {
        const wire::Head& head = parser.head();
        // Status is built as number plus reason, so 200 with the reason "OK" gives "200 OK", and
        // an empty reason gives just "200". The callback runs before the status is judged, and
        // therefore sees refusals too.
        ProxyConnectResponse res{key.addr, h, head.status, std::to_string(head.status), head.header};
        if (!head.reason.empty()) res.Status += " " + head.reason;
        if (Error cb = onProxyConnectResponse(ctx, *proxyURL, res)) {
          (void)conn->Close();
          return cb;
        }
      }
      if (parser.head().status != 200) {
        (void)conn->Close();
        std::string reason = parser.head().reason;
        return NewError(reason.empty() ? "unknown status code" : reason);
      }
      // The reader may have pulled in bytes beyond the proxy's response head. They belong to the
      // tunnel, so they are passed on with the connection; otherwise the TLS handshake would miss
      // its first bytes.
      conn = net::WithPrefix(conn, br.TakeBuffered());
      auto tc = tlsWrap(conn);
      if (!tc.ok()) return tc.err();
      conn = *tc;
    }
  } else if (https) {
    if (dialTLS) {
      auto c = dialTLS(ctx, "tcp", key.addr);
      if (!c.ok()) return c.err();
      conn = *c;
      // The negotiated protocol can be read only from a tls::Conn. For another connection type
      // tlsState stays null, and the protocol choice below then treats it like a connection
      // without TLS.
      if (auto* tc = dynamic_cast<tls::Conn*>(conn.get())) {
        pc->tlsState = std::make_shared<tls::ConnectionState>(tc->State());
      }
    } else {
      auto raw = DialPlain(ctx, key.addr);
      if (!raw.ok()) return raw.err();
      auto tc = tlsWrap(*raw);
      if (!tc.ok()) return tc.err();
      conn = *tc;
    }
  } else {
    auto c = DialPlain(ctx, key.addr);
    if (!c.ok()) return c.err();
    conn = *c;
  }
  pc->conn = conn;
  // Over TLS the handshake has settled the protocol. Without TLS state nothing was negotiated, so
  // h2 is used only when it is enabled for plain connections and HTTP/1 is switched off.
  bool useH2 = false;
  if (pc->tlsState) {
    useH2 = pc->tlsState->NegotiatedProtocol == "h2";
  } else if (protocols.UnencryptedHTTP2 && !protocols.HTTP1) {
    useH2 = true;
  }
  if (useH2) {
    auto h2c = Http2ClientConn::New(conn);
    if (!h2c.ok()) {
      (void)conn->Close();
      return h2c.err();
    }
    pc->h2 = *h2c;
    return pc;
  }
  pc->br = std::make_unique<net::BufferedReader>(conn.get(), 4096);
  pc->bw = std::make_unique<net::BufferedWriter>(conn.get(), 4096);
  return pc;
}

Result<std::shared_ptr<PersistConn>> TransportCore::GetConn(const Context& ctx, const ConnKey& key,
                                                            const Request& req, const std::optional<URL>& proxyURL,
                                                            bool resendable) {
  // Set on the first wait and called with mu released on every way out, because the callback it
  // belongs to takes that same lock.
  std::function<bool()> stopWake;
  {
    MutexLock l(mu);
    for (;;) {
      if (Ended(ctx)) {
        if (stopWake) {
          l.Unlock();
          stopWake();
        }
        return CtxErr(ctx);
      }
      // An h2 connection is handed out without leaving the map. One that takes no more requests is
      // only dropped from the map and the count, not closed, as earlier requests may still have
      // streams on it.
      if (auto it = h2.find(key); it != h2.end()) {
        if (it->second->h2->CanTakeNewRequest()) {
          auto pc = it->second;
          l.Unlock();
          if (stopWake) stopWake();
          return pc;
        }
        h2.erase(it);
        perHost[key]--;
        cv.Broadcast();
      }
      auto& list = idle[key];
      if (!list.empty()) {
        // Popping under the lock makes this request the sole owner, so the probe can run unlocked
        // without another request picking up the same connection.
        auto pc = list.back();
        list.pop_back();
        idleCount--;
        const int64_t idleFor = MonoNanos() - pc->idleSince;
        const bool expired = idleTimeout > Duration::zero() && idleFor > idleTimeout.count();
        // The probe is a system call: other requests must not queue behind it on the lock.
        l.Unlock();
        // Buffered bytes at this point arrived when no request was outstanding. The next exchange
        // would read them as its response, so such a connection is given up.
        bool alive = !expired && pc->br->Buffered() == 0;
        // The probe is skipped only for a resendable request on a fresh return. After 0.4 s in the
        // pool, a first attempt without a body skips it, while a request with a body, or a second
        // attempt, still probes.
        if (alive && !(resendable && idleFor < kTrustIdleNanos)) {
          // A server that closed the connection while it was idle shows up here as EOF.
          (void)pc->conn->SetReadDeadline(Time::Unix(1, 0));
          uint8_t b;
          // The deadline lies far in the past, so the read is not meant to wait. Only a timeout
          // counts as alive; EOF, another error or an actual byte rules the connection out.
          auto r = pc->conn->Read(std::span<uint8_t>(&b, 1));
          alive = !r.ok() && IsTimeout(r.err());
          (void)pc->conn->SetReadDeadline(Time());
        }
        if (alive) {
          pc->reused = true;
          if (stopWake) stopWake();
          return pc;
        }
        (void)pc->conn->Close();
        // The pool may have changed while the lock was released, so the loop starts over and looks
        // at the context, the h2 map and the idle list again.
        l.Lock();
        perHost[key]--;
        cv.Broadcast();
        continue;
      }
      // Zero or less means no limit. With a limit of 2 and two connections counted, a third
      // request waits until one is pooled, dropped or replaced by a usable h2 connection.
      if (maxPerHost <= 0 || perHost[key] < maxPerHost) break;
      if (!stopWake && !ctx.Done().IsNever()) {
        auto self = shared_from_this();
        // The condition variable knows nothing of contexts, so the end of the context has to wake
        // the waiters, which then test Ended(). Broadcasting under mu keeps the wake-up from
        // falling between that test and the start of the wait.
        stopWake = AfterFunc(ctx, [self] {
          MutexLock l2(self->mu);
          self->cv.Broadcast();
        });
      }
      cv.Wait(mu);
    }
    // The slot is reserved before the lock is let go for the slow dial; otherwise several requests
    // could pass the limit check at once. A failed dial returns it below.
    perHost[key]++;
  }
  if (stopWake) stopWake();
  auto pc = Dial(ctx, key, req, proxyURL);
  MutexLock l(mu);
  if (!pc.ok()) {
    perHost[key]--;
    cv.Broadcast();
    if (Ended(ctx)) return CtxErr(ctx);
    return pc.err();
  }
  if ((*pc)->h2) {
    // Publishing the connection lets waiting requests share it at once, though no slot has become
    // free for them.
    h2[key] = *pc;
    cv.Broadcast();
  }
  return pc;
}

void TransportCore::PutIdle(const std::shared_ptr<PersistConn>& pc, bool reusable) {
  MutexLock l(mu);
  auto& list = idle[pc->key];
  // The connection is closed unless it can be reused and both limits leave room. With
  // maxIdlePerHost 2 and two idle connections under this key, a third one is closed and its slot
  // freed.
  if (!reusable || disableKeepAlives || idleCount >= maxIdle || int(list.size()) >= maxIdlePerHost) {
    (void)pc->conn->Close();
    perHost[pc->key]--;
    cv.Broadcast();
    return;
  }
  pc->idleSince = MonoNanos();
  list.push_back(pc);
  idleCount++;
  cv.Broadcast();
  // A timer that is still armed from an earlier idle spell is left to run. On firing it works out
  // how much of the current spell remains.
  if (idleTimeout <= Duration::zero() || pc->idleTimerArmed) return;
  pc->idleTimerArmed = true;
  if (pc->idleTimer) {
    (void)pc->idleTimer.Reset(idleTimeout);
    return;
  }
  // Weak pointers avoid a cycle, since the connection owns the timer and the timer owns this
  // callback, and they let the core go away while a timer is pending.
  std::weak_ptr<TransportCore> weakCore = shared_from_this();
  std::weak_ptr<PersistConn> weakPc = pc;
  pc->idleTimer = AfterFunc(idleTimeout, [weakCore, weakPc] {
    auto core = weakCore.lock();
    auto p = weakPc.lock();
    if (!core || !p) return;
    MutexLock l2(core->mu);
    p->idleTimerArmed = false;
    auto& lst = core->idle[p->key];
    auto it = std::find(lst.begin(), lst.end(), p);
    if (it == lst.end()) return;  // in use or gone; its next return to the pool arms the timer
    const int64_t idleFor = MonoNanos() - p->idleSince;
    // With a 90 s timeout, a connection first pooled at 0 s and pooled again at 60 s has been idle
    // for 30 s when the timer fires at 90 s. The timer is then set for 60 s more and closes it at
    // 150 s if it is still unused.
    if (idleFor < core->idleTimeout.count()) {
      p->idleTimerArmed = true;
      (void)p->idleTimer.Reset(Duration(core->idleTimeout.count() - idleFor));
      return;
    }
    lst.erase(it);
    core->idleCount--;
    core->perHost[p->key]--;
    (void)p->conn->Close();
    core->cv.Broadcast();
  });
}

// Frees the slot without closing anything. The caller has either closed the connection already or
// handed it to the user of an upgrade, after which it no longer counts against the limit.
void TransportCore::Forget(const std::shared_ptr<PersistConn>& pc) {
  MutexLock l(mu);
  perHost[pc->key]--;
  cv.Broadcast();
}

// Connections are taken out of the pool under the lock and closed after it is released, so slow
// closes hold nobody up. HTTP/1.x connections in use are not in the lists and h2 ones with active
// streams are skipped, so running exchanges go on.
void TransportCore::CloseIdle() {
  std::vector<std::shared_ptr<PersistConn>> toClose;
  {
    MutexLock l(mu);
    for (auto& [k, list] : idle) {
      for (auto& pc : list) {
        (void)pc->idleTimer.Stop();
        pc->idleTimerArmed = false;
        toClose.push_back(pc);
        perHost[k]--;
      }
      list.clear();
    }
    idleCount = 0;
    for (auto it = h2.begin(); it != h2.end();) {
      if (it->second->h2->ActiveStreams() == 0) {
        toClose.push_back(it->second);
        perHost[it->first]--;
        it = h2.erase(it);
      } else {
        ++it;
      }
    }
    cv.Broadcast();
  }
  for (auto& pc : toClose) {
    if (pc->h2) {
      (void)pc->h2->Close();
    } else {
      (void)pc->conn->Close();
    }
  }
}

// ---- one HTTP/1.x exchange ----

Result<ResponsePtr> TransportCore::RoundTrip1(const std::shared_ptr<PersistConn>& pc, Request& req,
                                              const std::optional<URL>& proxyURL, bool* retryable) {
  *retryable = false;
  const Context& ctx = req.Context();
  if (req.GotConn) req.GotConn(pc->conn);
  net::ConnPtr conn = pc->conn;
  // Ending the request's context ends the exchange: the connection goes.
  auto stop = std::make_shared<std::function<bool()>>();
  if (!ctx.Done().IsNever()) *stop = AfterFunc(ctx, [conn] { (void)conn->Close(); });
  // The stop function sits behind a shared pointer because the body's end callback keeps a copy of
  // release and may run it long after this method has returned.
  auto release = [stop] {
    if (*stop) (*stop)();
  };
  // Common exit for failures before a response exists: detach from the context, close, free the
  // slot. The context's error wins, since a context that ended has closed the socket and the I/O
  // error would merely be a consequence.
  auto fail = [&](Error e) -> Result<ResponsePtr> {
    release();
    (void)conn->Close();
    Forget(pc);
    if (Ended(ctx)) return CtxErr(ctx);
    return e;
  };

  Header extra;
  // Plain http through a proxy sends its requests to the proxy itself, so the credentials go along
  // with each one. For https they were sent once, in Dial's CONNECT, and must not reach the target
  // server.
  bool absolute = proxyURL && pc->key.scheme == "http";
  if (absolute && proxyURL->User) {
    std::string cred = proxyURL->User->username + ":" + proxyURL->User->password;
    extra.Set("Proxy-Authorization", "Basic " + Base64Encode(std::string_view(cred)));
  }
  if (disableKeepAlives && !req.Close) extra.Set("Connection", "close");
  bool chunked = false;
  std::string head = RequestHead(req, absolute, extra.empty() ? nullptr : &extra, &chunked);
  Error werr = pc->bw->WriteStr(head);
  // Small bodies go out with the head; larger ones stream from a task while the response is
  // read, so that a server answering early (or echoing) cannot deadlock the exchange.
  auto writeDone = std::make_shared<Signal>();
  // Written by the body task before it closes writeDone. While a task runs, this may be read only
  // after waiting on writeDone; that wait is what orders the two threads.
  auto writeErr = std::make_shared<Error>();
  bool async = req.Body && (chunked || req.ContentLength > kSyncBodyLimit);
  if (!werr && req.Body && !async) werr = WriteBody(*pc->bw, req.Body.get(), req.ContentLength, chunked, req.Trailer);
  if (!werr) werr = pc->bw->Flush();
  // On a reused connection a failed write is reported as the server having closed it while idle.
  // On a new connection the write error itself is kept and no retry is offered.
  if (werr) {
    *retryable = pc->reused && (Idempotent(req) || !req.Body);
    return fail(pc->reused ? ErrServerClosedIdle() : werr);
  }
  if (async) {
    // The task gets its own copies because a server may answer before the body is fully sent. This
    // method can then return, and the caller may drop the request, while the task is still
    // writing.
    BodyPtr body = req.Body;
    Header trailer = req.Trailer;
    int64_t len = req.ContentLength;
    Go("http.writeRequestBody", [pc, body, len, chunked, trailer, writeDone, writeErr] {
      Error e = WriteBody(*pc->bw, body.get(), len, chunked, trailer);
      if (!e) e = pc->bw->Flush();
      if (e) {
        *writeErr = e;
        // The server must not wait for the rest of a body that will never come.
        (void)pc->conn->Close();
      }
      writeDone->Close();
    });
  } else {
    writeDone->Close();
  }

  if (responseHeaderTimeout > Duration::zero()) (void)conn->SetReadDeadline(Now().Add(responseHeaderTimeout));
  std::unique_ptr<wire::Parser> parser;
  // Each head needs a new parser. After a 103 followed by a 200, the first parser is thrown away
  // and the second supplies the response; 101 ends the loop because it is a final answer to an
  // upgrade.
  for (;;) {
    parser = std::make_unique<wire::Parser>(false);
    // A response to HEAD can announce a length without sending a body, and waiting for those bytes
    // would hang the exchange.
    if (req.Method == "HEAD") parser->SkipBody();
    Error e = parser->ReadHead(*pc->br, maxHeaderBytes);
    if (e) {
      if (async) writeDone->Wait();
      if (Ended(ctx)) return fail(CtxErr(ctx));
      if (IsTimeout(e) && responseHeaderTimeout > Duration::zero()) return fail(ErrHeaderTimeout());
      // EOF before a head means a stale connection only if it came from the pool. On a new one it
      // is an error of its own and goes to the caller as "EOF" or as the unexpected EOF.
      if ((e == net::ErrEOF() || e == net::ErrUnexpectedEOF()) && pc->reused) {
        *retryable = Idempotent(req) || !req.Body;
        return fail(ErrServerClosedIdle());
      }
      // When the body task fails it closes the connection, which makes this read fail too. The
      // writer's error is the cause, so it is the one reported.
      if (*writeErr) return fail(*writeErr);
      if (As<wire::MalformedError>(e)) return fail(NewError("net/http: " + e.Message()));
      if (e == net::ErrEOF()) return fail(NewError("EOF"));
      return fail(e);
    }
    int s = parser->head().status;
    if (s >= 100 && s < 200 && s != 101) continue;  // informational
    break;
  }
  // The deadline covers only the wait for the head. Left in place it would also cut off a long
  // body that is arriving normally.
  if (responseHeaderTimeout > Duration::zero()) (void)conn->SetReadDeadline(Time());
  wire::Head& h = parser->head();
  ResponsePtr resp = ResponseFromHead(h);
  resp->TLS = pc->tlsState;
  if (!h.chunked && h.contentLength) {
    resp->ContentLength = int64_t(*h.contentLength);
  } else if (!h.chunked && h.noBody && req.Method != "HEAD") {
    resp->ContentLength = 0;
  }

  if (h.status == 101) {
    // The connection now belongs to the caller, context and pool no longer apply.
    release();
    Forget(pc);
    // Bytes already buffered after the 101 head are the start of the new protocol. They are no
    // longer on the socket, so they have to be handed over along with it.
    resp->Upgraded = net::WithPrefix(conn, pc->br->TakeBuffered());
    resp->Body = std::make_shared<ConnBody>(resp->Upgraded);
    return resp;
  }

  bool reusable = h.keepAlive && !req.Close && !disableKeepAlives;
  auto self = shared_from_this();
  // The response owns the body and the body owns the callback, so a strong reference back to the
  // response would keep all three alive forever.
  std::weak_ptr<Response> weakResp = resp;
  if (h.noBody) {
    resp->Body = NoBody();
    // The request body must be fully written before the connection is pooled, or the next exchange
    // would write into bw at the same time as the old task.
    writeDone->Wait();
    release();
    PutIdle(pc, reusable && !*writeErr);
    return resp;
  }
  // The callback is built before the body exists, so it gets a slot that is filled in afterwards.
  // The slot holds a raw pointer because a shared one would make the body own itself.
  auto bodySlot = std::make_shared<MessageBody*>(nullptr);
  auto body = std::make_shared<MessageBody>(
      std::move(parser), pc->br.get(),
      [self, pc, reusable, writeDone, writeErr, release, weakResp, bodySlot](bool complete) {
        release();
        if (complete) {
          // Trailers follow the last chunk, so they can be copied only once the body is complete.
          // If the caller has already dropped the response there is nowhere to put them and the
          // copy is skipped.
          if (auto r = weakResp.lock(); r && *bodySlot) r->Trailer = (*bodySlot)->Trailer();
          writeDone->Wait();
          self->PutIdle(pc, reusable && !*writeErr);
        } else {
          // Closed before its end: the rest of the body is still on the wire.
          (void)pc->conn->Close();
          self->Forget(pc);
        }
      });
  *bodySlot = body.get();
  Context rctx = ctx;
  // When the context ends, the socket is closed under the reader. The mapper turns the resulting
  // read error into the context's error, so that callers see a cancellation or a deadline.
  body->SetErrorMapper([rctx](Error e) { return Ended(rctx) ? CtxErr(rctx) : e; });
  resp->Body = body;
  return resp;
}

// ---- Transport ----

Transport::Transport() : core_(std::make_shared<TransportCore>()) {}

// Closes only what is idle. A response still being read holds the core through its callback, so
// the core outlives the Transport until that body is finished.
Transport::~Transport() { core_->CloseIdle(); }

Result<ResponsePtr> Transport::RoundTrip(Request& req) {
  // Settings are taken over once, on the first request, and the exchanges use only the core's
  // copy. Changing the Transport's fields afterwards has no effect.
  core_->applied.Do([&] {
    TransportCore& c = *core_;
    c.proxy = Proxy;
    c.dial = DialContext;
    c.dialTLS = DialTLSContext;
    c.tlsConfig = TLSClientConfig;
    c.tlsHandshakeTimeout = TLSHandshakeTimeout;
    c.disableKeepAlives = DisableKeepAlives;
    c.maxIdle = MaxIdleConns;
    c.maxIdlePerHost = MaxIdleConnsPerHost > 0 ? MaxIdleConnsPerHost : 2;
    c.maxPerHost = MaxConnsPerHost;
    c.idleTimeout = IdleConnTimeout;
    c.responseHeaderTimeout = ResponseHeaderTimeout;
    c.proxyConnectHeader = ProxyConnectHeader;
    c.getProxyConnectHeader = GetProxyConnectHeader;
    c.onProxyConnectResponse = OnProxyConnectResponse;
    c.maxHeaderBytes = MaxResponseHeaderBytes ? MaxResponseHeaderBytes : kDefaultMaxResponseHeaderBytes;
    c.forceH2 = ForceAttemptHTTP2;
    c.protocols = Protocols;
  });
  if (req.URL.Scheme != "http" && req.URL.Scheme != "https") {
    if (req.Body) (void)req.Body->Close();
    return NewError("unsupported protocol scheme \"" + req.URL.Scheme + "\"");
  }
  if (req.URL.Host.empty()) {
    if (req.Body) (void)req.Body->Close();
    return NewError("http: no Host in request URL");
  }
  const Context& ctx = req.Context();
  if (Ended(ctx)) return CtxErr(ctx);
  std::optional<URL> proxyURL;
  if (core_->proxy) {
    auto p = core_->proxy(req);
    if (!p.ok()) return p.err();
    proxyURL = *p;
  }
  bool upgrade = req.Header.Has("Upgrade") && HeaderValuesContainToken(req.Header.Values("Connection"), "upgrade");
  // The proxy part is the full URL with its user information, so connections opened with different
  // proxy credentials are kept apart. A direct https request to example.com gives "", "https",
  // "example.com:443", false.
  ConnKey key{proxyURL ? proxyURL->String() : "", req.URL.Scheme, CanonicalAddr(req.URL), upgrade};
  // Makes two attempts at most: both retry conditions below require attempt 0, so a second failure
  // goes to the caller.
  for (int attempt = 0;; attempt++) {
    // Without a body the request can always go out again (RoundTrip1's retry rule); a retry
    // probes every connection it is offered.
    auto pc = core_->GetConn(ctx, key, req, proxyURL, attempt == 0 && !req.Body);
    if (!pc.ok()) return pc.err();
    if ((*pc)->h2) {
      auto r = (*pc)->h2->RoundTrip(req);
      if (r.ok()) (*r)->TLS = (*pc)->tlsState;
      // An h2 failure is retried only if the connection itself is finished, there is no body and
      // the context is still alive. GetConn then finds the connection unusable and removes it from
      // the map.
      if (!r.ok() && attempt == 0 && !(*pc)->h2->CanTakeNewRequest() && !req.Body && !Ended(ctx)) continue;
      return r;
    }
    bool retryable = false;
    auto r = core_->RoundTrip1(*pc, req, proxyURL, &retryable);
    if (r.ok() || !retryable || attempt > 0) return r;
  }
}

void Transport::CloseIdleConnections() { core_->CloseIdle(); }

// Created on first use and shared by every client without a Transport of its own, so these clients
// also share one pool and its limits.
std::shared_ptr<Transport> DefaultTransport() {
  static std::shared_ptr<Transport> t = [] {
    auto tr = std::make_shared<Transport>();
    tr->MaxIdleConns = 100;
    tr->IdleConnTimeout = std::chrono::seconds(90);
    tr->ForceAttemptHTTP2 = true;
    return tr;
  }();
  return t;
}

// The returned function ignores the request, so the proxy is also used for localhost and other
// loopback addresses, unlike with ProxyFromConfig.
std::function<Result<std::optional<URL>>(const Request&)> ProxyURL(URL u) {
  return [u](const Request&) -> Result<std::optional<URL>> { return std::optional<URL>(u); };
}

// The environment is read when this is called, not per request, so later changes go unnoticed. The
// upper-case name wins and the lower-case one is used when it is empty.
std::function<Result<std::optional<URL>>(const Request&)> ProxyFromEnvironment() {
  auto env = [](const char* a, const char* b) -> std::string {
    std::string v = hollin::env::Get(a);
    return v.empty() ? hollin::env::Get(b) : v;
  };
  return ProxyFromConfig({env("HTTP_PROXY", "http_proxy"), env("HTTPS_PROXY", "https_proxy"),
                          env("NO_PROXY", "no_proxy")});
}

ProxyFunc ProxyFromConfig(ProxyConfig cfg) {
  const std::string httpProxy = std::move(cfg.HTTPProxy);
  const std::string httpsProxy = std::move(cfg.HTTPSProxy);
  const std::string noProxy = std::move(cfg.NoProxy);
  return [=](const Request& r) -> Result<std::optional<URL>> {
    std::string host = ToLowerASCII(r.URL.Hostname());
    auto ip = netip::ParseAddr(host);
    if (host == "localhost" || (ip.ok() && ip->IsLoopback())) {
      return std::optional<URL>();
    }
    // A view into the string that the closure captured by value, so it stays valid for the whole
    // call.
    std::string_view rest = noProxy;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string entry = ToLowerASCII(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // An entry of blanks only yields npos here, which erases it entirely; the empty test below
      // then skips it.
      entry.erase(0, entry.find_first_not_of(' '));
      if (auto sp = entry.find_last_not_of(' '); sp != std::string::npos) entry.resize(sp + 1);
      if (entry.empty()) continue;
      if (entry == "*") return std::optional<URL>();
      if (entry[0] == '.') entry = entry.substr(1);
      // The entry "example.com", with or without a leading dot, matches "example.com" and
      // "a.example.com". It does not match "badexample.com", because the compared tail must begin
      // with a dot.
      if (host == entry || (host.size() > entry.size() && host.substr(host.size() - entry.size() - 1) == "." + entry)) {
        return std::optional<URL>();
      }
    }
    // The scheme of the requested URL picks the proxy, not the scheme of the proxy's own address.
    // An empty setting means a direct connection.
    std::string p = r.URL.Scheme == "https" ? httpsProxy : httpProxy;
    if (p.empty()) return std::optional<URL>();
    auto u = URL::Parse(p);
    // A bare "host:port" gets a scheme; a text that has one is taken as it is, so that a broken
    // URL cannot turn into a host named "http:" with the credentials in its path.
    if ((!u.ok() || u->Host.empty()) && p.find("://") == std::string::npos) u = URL::Parse("http://" + p);
    if (!u.ok() || u->Host.empty()) {
      // The text may hold credentials: it is shown with all of its user information removed.
      std::string shown = p;
      size_t scheme = shown.find("://");
      size_t from = scheme == std::string::npos ? 0 : scheme + 3;
      if (size_t at = shown.rfind('@'); at != std::string::npos && at >= from) shown.erase(from, at + 1 - from);
      return NewError("invalid proxy address " + Quote(shown));
    }
    return std::optional<URL>(*u);
  };
}

// ---- Client ----

const Error& ErrUseLastResponse() {
  static const Error& e = *new Error(NewError("net/http: use last response"));
  return e;
}

std::string URLError::Message() const { return op_ + " " + Quote(url_) + ": " + err_.Message(); }

namespace {

// Gives the method name its error-message form: "POST" becomes "Post", and an empty method becomes
// "Get".
std::string OpName(std::string_view method) {
  std::string m = method.empty() ? "GET" : std::string(method);
  std::string out(1, m[0]);
  out += ToLowerASCII(std::string_view(m).substr(1));
  return out;
}

// Cancels the client's time limit when the body is closed.
class CancelOnClose final : public net::ReadCloser {
 public:
  CancelOnClose(BodyPtr b, CancelFunc c) : b_(std::move(b)), c_(std::move(c)) {}
  // Cancels as well for a body that is dropped without Close, so the timeout's context does not
  // linger. After a normal Close the cancel function therefore runs a second time.
  ~CancelOnClose() override { c_(); }
  Result<size_t> Read(std::span<uint8_t> p) override { return b_->Read(p); }
  Error Close() override {
    // The body is closed before the context is cancelled, so that the exchange has detached from
    // the context by then. The other order would let the cancellation close the connection under
    // an open body.
    Error e = b_->Close();
    c_();
    return e;
  }

 private:
  BodyPtr b_;
  CancelFunc c_;
};

}  // namespace

Result<ResponsePtr> Client::Do(RequestPtr req) const {
  RoundTripperPtr rt = Transport ? Transport : DefaultTransport();
  std::string op = OpName(req->Method);
  Context ctx = req->Context();
  CancelFunc cancel;
  // One time limit covers all hops together, and the reading of the final body too, because every
  // follow-up request gets this same context.
  if (Timeout > Duration::zero()) {
    auto cc = WithTimeout(ctx, Timeout);
    ctx = cc.ctx;
    cancel = cc.cancel;
  }
  RequestPtr cur = req->WithContext(ctx);
  std::vector<RequestPtr> via;
  for (;;) {
    auto r = rt->RoundTrip(*cur);
    if (!r.ok()) {
      cancel();
      Error e = r.err();
      // The hint about Client.Timeout is added only when the caller's own context has no error,
      // since otherwise the caller's cancellation or deadline may be what ended the request.
      if (Timeout > Duration::zero() && Is(e, hollin::ErrDeadlineExceeded()) && !req->Context().Err()) {
        e = WrapError(e.Message() + " (Client.Timeout exceeded while awaiting headers)", e);
      }
      return Error(std::make_shared<URLError>(op, cur->URL.Redacted(), e));
    }
    ResponsePtr resp = *r;
    resp->Request = cur;
    int s = resp->StatusCode;
    std::string loc = resp->Header.Get("Location");
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !loc.empty();
    if (redirect) {
      auto target = URL::Parse(loc);
      if (!target.ok()) {
        (void)resp->Body->Close();
        cancel();
        return Error(std::make_shared<URLError>(op, cur->URL.Redacted(),
                                                NewError("failed to parse Location header " + Quote(loc) + ": " +
                                                         target.err().Message())));
      }
      bool keepMethod = s == 307 || s == 308;
      if (keepMethod && cur->Body) {
        // The body is gone; the caller gets the redirect itself.
        redirect = false;
      } else {
        auto next = std::make_shared<Request>();
        // 307 and 308 repeat the method, and the other codes turn it into GET except for HEAD. So
        // a POST answered with 302 continues as GET, while a DELETE without a body answered with
        // 307 stays DELETE.
        next->Method = keepMethod || cur->Method == "HEAD" ? cur->Method : "GET";
        next->URL = cur->URL.ResolveReference(*target);
        next->Host = next->URL.Host;
        next->Header = cur->Header;
        // Each hop copies its headers from the one before, so credentials removed on a change of
        // host name stay removed, even if a later redirect leads back to the first host.
        if (next->URL.Hostname() != cur->URL.Hostname()) {
          next->Header.Del("Authorization");
          next->Header.Del("Cookie");
        }
        if (!keepMethod) {
          next->Header.Del("Content-Type");
          next->Header.Del("Content-Length");
        }
        next->SetContext(ctx);
        next->GotConn = cur->GotConn;
        // The answered request is added before the check, so via holds every request sent so far.
        // With the default rule the tenth request may be sent, but a redirect in answer to it is
        // an error.
        via.push_back(cur);
        Error check;
        if (CheckRedirect) {
          check = CheckRedirect(*next, via);
        } else if (via.size() >= 10) {
          check = NewError("stopped after 10 redirects");
        }
        // This one error value is a signal, not a failure: the redirect response goes to the
        // caller with its body still open and unread.
        if (check == ErrUseLastResponse()) {
          redirect = false;
        } else if (check) {
          (void)resp->Body->Close();
          cancel();
          return Error(std::make_shared<URLError>(OpName(next->Method), next->URL.Redacted(), check));
        } else {
          // Let the connection go back to the pool when the rest is short.
          net::LimitedReader lr(*resp->Body, 2 << 10);
          (void)net::Copy(net::Discard(), lr);
          (void)resp->Body->Close();
          cur = next;
          op = OpName(cur->Method);
          continue;
        }
      }
    }
    // On success the cancel function passes to the body, since cancelling here would cut off the
    // caller's reading. The time limit goes on running until the body is closed or destroyed.
    if (Timeout > Duration::zero()) resp->Body = std::make_shared<CancelOnClose>(resp->Body, cancel);
    return resp;
  }
}

Result<ResponsePtr> Client::Get(std::string_view url) const {
  auto req = NewRequest(Background(), "GET", url);
  if (!req.ok()) return req.err();
  return Do(*req);
}

Result<ResponsePtr> Client::Post(std::string_view url, std::string_view contentType, std::string body) const {
  auto req = NewRequest(Background(), "POST", url, std::move(body));
  if (!req.ok()) return req.err();
  (*req)->Header.Set("Content-Type", std::string(contentType));
  return Do(*req);
}

// Has an effect only if the round tripper is a Transport. A client without one clears idle
// connections in the default pool, which other clients share.
void Client::CloseIdleConnections() const {
  RoundTripperPtr rt = Transport ? Transport : DefaultTransport();
  if (auto* t = dynamic_cast<http::Transport*>(rt.get())) t->CloseIdleConnections();
}

}  // namespace hollin::http
