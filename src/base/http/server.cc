/*
 * Accepts connections and runs the HTTP/1.x exchange on them, handing HTTP/2 ones to ServeHTTP2.
 * Server::Serve gives an accepted connection a ServerConn and a task; its loop parses a head,
 * builds the Request, calls the handler and lets ServerResponse::Finish decide on reuse. Handler
 * output goes through a body buffer into ChunkWriter, which writes the head at the first spill,
 * then into the connection's writer. ServerCore holds the state Server and connections share,
 * under one mutex plus atomics. The loop must stop ConnReader's background read before parsing the
 * next request, as overlapping reads are fatal.
 */
#include "base/http/server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>

#include "base/clock.h"
#include "base/http/body.h"
#include "base/http/wire.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "base/task.h"

namespace hollin::http {

namespace {

// How much unread request body Finish will drain to keep a connection usable. Beyond 256 KiB the
// connection is closed instead of reading on.
constexpr int64_t kMaxPostHandlerReadBytes = 256 << 10;
constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long a handler runs before the server starts watching for the client going away.
constexpr Duration kBackgroundReadDelay = std::chrono::milliseconds(10);

// The Date text changes once a second: each thread keeps the last one it made.
std::string CachedHTTPDate(const Time& now) {
  // INT64_MIN stands for "nothing cached", so a thread's first call formats the text. Being
  // thread_local, the pair needs no lock.
  thread_local int64_t sec = INT64_MIN;
  thread_local std::string text;
  if (now.Unix() != sec) {
    text = FormatHTTPDate(now);
    sec = now.Unix();
  }
  return text;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

}  // namespace

HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void ReplyError(ResponseWriter& w, std::string_view msg, int code) {
  Header& h = w.Header();
  // A length set for the intended reply would not fit the error text: Write would refuse bytes
  // beyond it, and Finish would give up the connection for bytes short of it.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)net::WriteString(w, std::string(msg) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { ReplyError(w, "404 page not found", StatusNotFound); }

HandlerPtr NotFoundHandler() { return HandlerFunc(NotFound); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string target(url);
  if (auto u = URL::Parse(url); u.ok() && u->Scheme.empty() && u->Host.empty()) {
    // Relative to the request's path, as clients would resolve it.
    URL base;
    // With a request path of "/a/b", the target "c" becomes "/a/c". A URL with a scheme or host,
    // or one that does not parse, goes out as given.
    base.Path = r.URL.Path.empty() ? "/" : r.URL.Path;
    URL resolved = base.ResolveReference(*u);
    target = resolved.String();
  }
  Header& h = w.Header();
  // Read before anything is set: a caller that chose its own Content-Type is taken to write its
  // own body, so neither the type nor the short HTML link is added.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", target);
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && r.Method == "GET") {
    (void)net::WriteString(w, "<a href=\"" + target + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return HandlerFunc([prefix = std::move(prefix), h](ResponseWriter& w, Request& r) {
    std::string_view p = r.URL.Path;
    if (p.substr(0, prefix.size()) != prefix) {
      NotFound(w, r);
      return;
    }
    // The copy keeps the caller's request unchanged. With the prefix "/api", "/api/users" reaches
    // h as "/users". RawPath is cut the same way only if it begins with the prefix too; otherwise
    // it is dropped, so that it cannot disagree with Path.
    auto r2 = r.WithContext(r.Context());
    r2->URL.Path = std::string(p.substr(prefix.size()));
    if (!r.URL.RawPath.empty() && std::string_view(r.URL.RawPath).substr(0, prefix.size()) == prefix) {
      r2->URL.RawPath = r.URL.RawPath.substr(prefix.size());
    } else {
      r2->URL.RawPath.clear();
    }
    h->ServeHTTP(w, *r2);
  });
}

std::string DetectContentType(std::span<const uint8_t> data) {
  std::string_view s = AsText(data.first(std::min<size_t>(data.size(), 512)));
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
  std::string_view t = s.substr(i);
  auto startsFold = [&](std::string_view prefix) {
    return t.size() >= prefix.size() && EqualFold(t.substr(0, prefix.size()), prefix);
  };
  // These tags are looked for after leading white space and without case, and must be followed by
  // a space or ">", so "<P>" counts but "<PRE>" does not. The binary signatures further down must
  // stand at the very first byte.
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<TITLE", "<DIV", "<P"}) {
    if (startsFold(tag) && t.size() > tag.size() && (t[tag.size()] == ' ' || t[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsFold("<?xml")) return "text/xml; charset=utf-8";
  if (s.substr(0, 5) == "%PDF-") return "application/pdf";
  if (s.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (s.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (s.substr(0, 6) == "GIF87a" || s.substr(0, 6) == "GIF89a") return "image/gif";
  if (s.substr(0, 4) == std::string_view("\x1f\x8b\x08", 3)) return "application/x-gzip";
  // Without a known signature, one control byte outside the listed few makes the data binary.
  // Empty data passes the loop and is reported as plain text.
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// ---- server state ----

struct ServerConn;

// Shared by the Server, its Serve calls and the connections, so it stays alive after the Server is
// destroyed while connections wind down. inShutdown only ever goes from false to true, which makes
// a Server single use: Serve refuses to start once it is set.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  // A copy of the settings, taken when serving starts; connections keep it after the Server.
  struct Settings {
    HandlerPtr handler;
    tls::ConfigPtr tlsConfig;
    Duration readTimeout{0}, readHeaderTimeout{0}, writeTimeout{0}, idleTimeout{0};
    size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
    http::Protocols protocols;
    std::function<hollin::Context(const hollin::Context&, const net::ConnPtr&)> connContext;
    std::function<void(const net::ConnPtr&, ConnState)> connState;
    hollin::Logf errorLog;
  };

  Mutex mu;
  std::vector<net::ListenerPtr> listeners HOLLIN_GUARDED_BY(mu);
  std::map<ServerConn*, std::shared_ptr<ServerConn>> conns HOLLIN_GUARDED_BY(mu);
  std::vector<std::function<void()>> onShutdown HOLLIN_GUARDED_BY(mu);
  std::atomic<bool> inShutdown{false};
  std::atomic<bool> keepAlives{true};
  // The parent signal for Close, which cancels it; Shutdown does not. Serve ties each listener's
  // context to it.
  CancelContext base = WithCancel(Background());

  void Track(const std::shared_ptr<ServerConn>& c) HOLLIN_EXCLUDES(mu);
  void Untrack(ServerConn* c) HOLLIN_EXCLUDES(mu);
  // Closes idle connections; true when none is left busy.
  bool CloseIdle() HOLLIN_EXCLUDES(mu);
};

// Reads from the connection for the request parser, and in the background while a handler runs,
// to notice a client that went away (its context is then cancelled) or to take the first byte of
// a pipelined request.
class ConnReader final : public net::Reader {
 public:
  ConnReader(net::ConnPtr c, CancelFunc cancel) : c_(std::move(c)), cancel_(std::move(cancel)) {}

  Result<size_t> Read(std::span<uint8_t> p) override {
    {
      MutexLock l(mu_);
      if (inRead_) Fatal("http: concurrent read on a server connection");
      // The byte a background read took comes first in the stream, so it is returned before the
      // connection is read again. It comes back alone, which a Reader may do with a larger buffer.
      if (hasByte_ && !p.empty()) {
        p[0] = byte_;
        hasByte_ = false;
        return size_t(1);
      }
    }
    auto r = c_->Read(p);
    // A timeout only means that a deadline passed, so the context is left alone. Any other error,
    // the end of the stream included, cancels the connection's context and with it the running
    // request's.
    if (!r.ok() && !IsTimeout(r.err())) cancel_();
    return r;
  }

  // Background reads happen only while a handler runs, once the request body has been read and
  // the handler has run a little: most handlers answer at once, and watching the connection for
  // them would only cost a task and its wake-ups.
  //
  // The delay is measured by one timer per connection, armed by the first request that finds it
  // idle and, when it fires before the request then running is due, moved on to that request's
  // due time: back-to-back requests cost no timer work on the process clock's lock.
  void RequestStarted(const std::shared_ptr<ConnReader>& self) {
    bool arm;
    {
      MutexLock l(mu_);
      allowed_ = true;
      bodyDone_ = false;
      delayPassed_ = false;
      started_ = MonoNanos();
      arm = !timerArmed_;
      timerArmed_ = true;
    }
    if (!arm) return;
    if (!timer_) {
      // Made far off and only then brought in, so that no firing can read timer_ before it is set.
      std::weak_ptr<ConnReader> weak = self;
      timer_ = RealClock::Get().AfterFunc(std::chrono::hours(24), [weak] {
        if (auto cr = weak.lock()) cr->OnTimer(cr);
      });
    }
    (void)timer_.Reset(kBackgroundReadDelay);
  }
  // Ends a request's watch (or none): no background read may start until the next request.
  void AllowBackground(bool on) {
    MutexLock l(mu_);
    allowed_ = on;
    bodyDone_ = false;
    delayPassed_ = false;
  }
  // The connection is done: its timer must not keep firing.
  void StopWatch() {
    if (timer_) (void)timer_.Stop();
  }
  void BodyDone(const std::shared_ptr<ConnReader>& self) {
    bool start;
    {
      MutexLock l(mu_);
      bodyDone_ = true;
      // Two conditions must hold before the watch starts: the body is read and the delay has
      // passed. Whichever of BodyDone and OnTimer comes second starts it.
      start = delayPassed_;
    }
    if (start) StartBackgroundRead(self);
  }
  void OnTimer(const std::shared_ptr<ConnReader>& self) {
    int64_t again = 0;
    bool start = false;
    {
      MutexLock l(mu_);
      timerArmed_ = false;
      // Between requests the timer rests; the next request arms it.
      if (!allowed_ || delayPassed_) return;
      // The timer may have been armed for an earlier request. If that one began at 0 ms and the
      // current one at 4 ms, the firing at 10 ms finds ran = 6 ms and resets the timer for the
      // remaining 4 ms.
      const int64_t ran = MonoNanos() - started_;
      if (ran >= kBackgroundReadDelay.count()) {
        delayPassed_ = true;
        start = bodyDone_;
      } else {
        again = kBackgroundReadDelay.count() - ran;
        timerArmed_ = true;
      }
    }
    if (again > 0) (void)timer_.Reset(Duration(again));
    if (start) StartBackgroundRead(self);
  }

  void StartBackgroundRead(std::shared_ptr<ConnReader> self) {
    MutexLock l(mu_);
    // Checked again under the lock, since the caller released it after its own test and the
    // request may have ended in between. A byte already held also bars a new read: there is room
    // for just one.
    if (!allowed_ || !bodyDone_ || !delayPassed_ || inRead_ || hasByte_) return;
    // Set before the task exists, so an AbortPendingRead that comes right after waits for it and
    // cannot miss it.
    inRead_ = true;
    Go("http.backgroundRead", [self] {
      uint8_t b = 0;
      auto r = self->c_->Read(std::span<uint8_t>(&b, 1));
      MutexLock l(self->mu_);
      if (r.ok() && *r == 1) {
        self->hasByte_ = true;
        // A byte that arrives as the read is being aborted is still kept, so no part of a
        // pipelined request is lost. Only a timeout after an abort is ignored; other failures
        // cancel.
        self->byte_ = b;
      } else if (!(self->aborted_ && !r.ok() && IsTimeout(r.err()))) {
        // EOF or an error: the client is gone.
        self->cancel_();
      }
      self->aborted_ = false;
      self->inRead_ = false;
      self->cv_.Broadcast();
    });
  }

  // Stops a background read: a deadline in the past ends it without losing the stream.
  void AbortPendingRead() {
    MutexLock l(mu_);
    if (!inRead_) return;
    // Tells the reading task that the coming timeout is ours and not a sign that the client left.
    // The wait then guarantees that no read is under way on return, and clearing the deadline
    // afterwards keeps later reads from failing at once.
    aborted_ = true;
    (void)c_->SetReadDeadline(Time::Unix(1, 0));
    while (inRead_) cv_.Wait(mu_);
    (void)c_->SetReadDeadline(Time());
  }

  std::string TakeByte() {
    MutexLock l(mu_);
    if (!hasByte_) return {};
    hasByte_ = false;
    return std::string(1, char(byte_));
  }

 private:
  net::ConnPtr c_;
  CancelFunc cancel_;
  Mutex mu_;
  CondVar cv_;
  bool allowed_ HOLLIN_GUARDED_BY(mu_) = false;
  bool bodyDone_ HOLLIN_GUARDED_BY(mu_) = false;
  bool delayPassed_ HOLLIN_GUARDED_BY(mu_) = false;
  int64_t started_ HOLLIN_GUARDED_BY(mu_) = 0;
  bool timerArmed_ HOLLIN_GUARDED_BY(mu_) = false;
  // Set once by the serving thread before it is first due; then only Stop and Reset, which are
  // thread-safe.
  Timer timer_;
  bool inRead_ HOLLIN_GUARDED_BY(mu_) = false;
  bool aborted_ HOLLIN_GUARDED_BY(mu_) = false;
  bool hasByte_ HOLLIN_GUARDED_BY(mu_) = false;
  uint8_t byte_ HOLLIN_GUARDED_BY(mu_) = 0;
};

// One accepted connection, owned by its task's closure and by ServerCore::conns while tracked.
// Request traffic is read through br, which reads from cr, which reads from rwc; replies go
// through respBuf, then bw, then rwc. Other threads may use state, stateSince and rwc's Close; the
// buffers belong to the serving task.
struct ServerConn : std::enable_shared_from_this<ServerConn> {
  std::shared_ptr<ServerCore> core;
  ServerCore::Settings cfg;
  net::ConnPtr rwc;
  hollin::Context ctx;
  CancelFunc cancel;
  std::shared_ptr<ConnReader> cr;
  std::unique_ptr<net::BufferedReader> br;
  std::unique_ptr<net::BufferedWriter> bw;
  std::unique_ptr<net::BufferedWriter> respBuf;
  std::string remoteAddr;
  std::shared_ptr<const tls::ConnectionState> tlsState;
  std::atomic<ConnState> state{ConnState::New};
  std::atomic<int64_t> stateSince{0};
  std::atomic<bool> hijacked{false};

  // The body buffer of the next response, writing to w; one per connection, as responses on it
  // are serial.
  net::BufferedWriter& ResponseBuffer(net::Writer* w) {
    if (!respBuf) {
      respBuf = std::make_unique<net::BufferedWriter>(w, 2048);
    } else {
      respBuf->Reset(w);
    }
    return *respBuf;
  }
  void SetState(ConnState s) {
    // The state is stored before the hook runs, so CloseIdle already sees the new value. The hook
    // runs on the calling thread without the core's mutex held.
    state.store(s);
    stateSince.store(MonoNanos());
    if (cfg.connState) cfg.connState(rwc, s);
  }
  void Serve();
  void ServeHTTP1();
  void ReplyBad(int status, std::string_view text);
  // Half-closes and lets the peer see our answer before the reset that unread data would cause.
  void CloseWriteAndWait();
};

void ServerCore::Track(const std::shared_ptr<ServerConn>& c) {
  MutexLock l(mu);
  conns[c.get()] = c;
}

void ServerCore::Untrack(ServerConn* c) {
  // Declared before the lock so that it is destroyed after the lock is released: if this was the
  // last reference, the connection's destructor runs outside the mutex.
  std::shared_ptr<ServerConn> keep;
  MutexLock l(mu);
  auto it = conns.find(c);
  if (it != conns.end()) {
    keep = std::move(it->second);
    conns.erase(it);
  }
}

bool ServerCore::CloseIdle() {
  MutexLock l(mu);
  bool quiescent = true;
  int64_t now = MonoNanos();
  for (auto& [p, c] : conns) {
    ConnState s = c->state.load();
    // A connection that never sent a request for 5 s counts as idle.
    bool staleNew = s == ConnState::New && now - c->stateSince.load() > 5'000'000'000;
    // Busy connections are left alone and only make the result false. Hijacked ones belong to
    // their handler and do not hold up a shutdown.
    if (s == ConnState::Idle || staleNew) {
      (void)c->rwc->Close();
    } else if (s != ConnState::Hijacked && s != ConnState::Closed) {
      quiescent = false;
    }
  }
  return quiescent;
}

// ---- the response writer of HTTP/1.x ----

class ServerResponse;

// Receives what the handler's writes spill out of the body buffer: writes the head on first use,
// then frames the data.
class ChunkWriter final : public net::Writer {
 public:
  explicit ChunkWriter(ServerResponse* r) : r_(r) {}
  Result<size_t> Write(std::span<const uint8_t> p) override;

 private:
  ServerResponse* r_;
};

// A reply passes two separate points. WriteHeader fixes the status and copies the headers into
// sent_; WriteHead later turns them into bytes, once the first body data, a Flush, a Hijack or
// Finish forces it. The delay lets a short reply get a Content-Length.
class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(ServerConn* c, Request* req, std::shared_ptr<MessageBody> body)
      : c_(c), req_(req), body_(std::move(body)), cw_(this), buf_(c->ResponseBuffer(&cw_)) {}

  http::Header& Header() override { return handlerHeader_; }
  int Status() const override { return status_; }

  void WriteHeader(int code) override {
    if (hijacked_) {
      c_->cfg.errorLog("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (wroteHeader_) {
      c_->cfg.errorLog("http: superfluous response.WriteHeader call");
      return;
    }
    if (code < 100 || code > 999) Fatal("http: invalid WriteHeader code " + std::to_string(code));
    // 101 is treated as final although it is a 1xx code, as no further status follows it. The
    // other informational codes leave wroteHeader_ false, so the real status can still be set.
    if (code >= 100 && code <= 199 && code != 101) {
      // Informational answers go out at once; the final status follows later.
      std::string head = wire::SerializeResponseHead(code, StatusText(code), handlerHeader_, 1);
      (void)c_->bw->WriteStr(head);
      (void)c_->bw->Flush();
      if (code == 100) wrote100_ = true;
      return;
    }
    wroteHeader_ = true;
    status_ = code;
    // From here on the handler's header changes no longer reach the head. They still land in
    // handlerHeader_, where Finish looks for trailers.
    sent_ = handlerHeader_;
    std::string cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      auto v = ParseInt(cl);
      if (v.ok() && *v >= 0) {
        declared_ = *v;
      } else {
        c_->cfg.errorLog("http: invalid Content-Length of %q", cl);
        sent_.Del("Content-Length");
      }
    }
  }

  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (hijacked_) return ErrHijacked();
    if (!wroteHeader_) WriteHeader(StatusOK);
    // An empty write still settles the status as 200, but sends no data of its own.
    if (p.empty()) return size_t(0);
    if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed();
    // Counted before the test, refused bytes too. With 5 declared, writes of 3 and 4 make it 7:
    // the second is refused whole, and Finish sees 7 instead of 5 and does not reuse the
    // connection.
    written_ += int64_t(p.size());
    if (declared_ >= 0 && written_ > declared_) return ErrContentLength();
    return buf_.Write(p);
  }

  Error Flush() override {
    if (hijacked_) return ErrHijacked();
    if (!wroteHeader_) WriteHeader(StatusOK);
    if (Error e = buf_.Flush()) return e;
    // An empty body buffer calls no ChunkWriter, so the head must be written here. Since more data
    // may follow, it is not final and gets no computed Content-Length.
    if (!headSent_) WriteHead({}, false);
    return c_->bw->Flush();
  }

  Result<Hijacked> Hijack() override {
    if (hijacked_) return ErrHijacked();
    if (wroteHeader_) {
      if (Error e = buf_.Flush()) return e;
      if (!headSent_) WriteHead({}, false);
    }
    if (Error e = c_->bw->Flush()) return e;
    // New background reads are forbidden first, then a running one is ended; the other way round,
    // one could start in between and take bytes from the new owner.
    c_->cr->AllowBackground(false);
    c_->cr->AbortPendingRead();
    hijacked_ = true;
    c_->hijacked.store(true);
    c_->SetState(ConnState::Hijacked);
    // The order matters: what br holds was read earlier than the single byte the background read
    // took.
    std::string buffered = c_->br->TakeBuffered() + c_->cr->TakeByte();
    return Hijacked{c_->rwc, std::move(buffered)};
  }

  Error SetReadDeadline(Time t) override { return c_->rwc->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->rwc->SetWriteDeadline(t); }

  // Answers "Expect: 100-continue" when the handler starts reading the body.
  void OnBodyRead() {
    // Once the real head is out, or 100 was already sent, an interim reply would be misplaced.
    // wrote100_ also tells Finish and WriteHead that the client was invited to send its body.
    if (req_->ExpectsContinue() && !wrote100_ && !headSent_ && !hijacked_) {
      wrote100_ = true;
      (void)c_->bw->WriteStr("HTTP/1.1 100 Continue\r\n\r\n");
      (void)c_->bw->Flush();
    }
  }

  void MarkTooLarge() {
    // The rest of an oversized body stays unread, so the connection cannot carry another request.
    // The flag makes WriteHead announce the close even when the headers were already copied to
    // sent_.
    closeAfterReply_ = true;
    if (!headSent_) handlerHeader_.Set("Connection", "close");
  }

  // After the handler: the rest of the response, and whether the connection may serve another
  // request.
  bool Finish() {
    if (hijacked_) return false;
    // Set before the flush below: if the head is still unsent then, the buffer holds the whole
    // body and its size becomes the Content-Length. A 300-byte reply gets "Content-Length: 300",
    // while one that already spilled is chunked for HTTP/1.1.
    handlerDone_ = true;
    if (aborted_) {
      // What was sent stays sent; closing now is what tells the client the reply broke off.
      if (headSent_) (void)c_->bw->Flush();
      return false;
    }
    if (!wroteHeader_) WriteHeader(StatusOK);
    Error e = buf_.Flush();
    if (!headSent_) WriteHead({}, true);
    if (!e && chunking_) {
      http::Header trailer;
      // Trailers come from the live headers, as they are usually set after WriteHeader. A key such
      // as "Trailer:X-Sum" is sent as "X-Sum"; names listed in the Trailer header are sent as they
      // are.
      for (const auto& [k, vs] : handlerHeader_) {
        if (k.rfind("Trailer:", 0) == 0) {
          for (auto& v : vs) trailer.Add(k.substr(8), v);
        } else if (declaredTrailers_.count(k)) {
          for (auto& v : vs) trailer.Add(k, v);
        }
      }
      e = c_->bw->WriteStr(wire::LastChunk(trailer));
    }
    if (!e) e = c_->bw->Flush();
    if (e) return false;
    if (declared_ >= 0 && written_ != declared_ && req_->Method != "HEAD" && BodyAllowedForStatus(status_)) {
      // The handler promised more than it wrote: the client cannot tell where this ends.
      return false;
    }
    if (closeAfterReply_) return false;
    // The next request begins only after this body, so unread bytes must be consumed first. If the
    // client was never told to continue, it may or may not send the body, and there is no knowing
    // where the next request starts.
    if (body_ && !body_->Complete()) {
      if (req_->ExpectsContinue() && !wrote100_) return false;
      if (!body_->Drain(kMaxPostHandlerReadBytes)) return false;
    }
    return true;
  }

  bool closeAfterReply() const { return closeAfterReply_; }
  void Abort() override { aborted_ = true; }

 private:
  friend class ChunkWriter;

  void WriteHead(std::span<const uint8_t> p, bool final) {
    headSent_ = true;
    http::Header& h = sent_;
    bool isHEAD = req_->Method == "HEAD";
    bool bodyAllowed = BodyAllowedForStatus(status_);
    // Read when the head is built, so turning keep-alives off or starting a shutdown takes effect
    // on replies already in progress.
    if (req_->Close || !c_->core->keepAlives.load() || c_->core->inShutdown.load()) closeAfterReply_ = true;
    // A client waiting for "100 Continue" that never came may still send its body: the bytes on
    // the connection cannot be trusted for another request.
    if (body_ && !body_->Complete() && req_->ExpectsContinue() && !wrote100_) closeAfterReply_ = true;
    bool hasCL = h.Has("Content-Length");
    std::string te = h.Get("Transfer-Encoding");
    bool hasTE = !te.empty();
    bool trailers = h.Has("Trailer");
    for (const auto& [k, v] : handlerHeader_) trailers = trailers || k.rfind("Trailer:", 0) == 0;
    // Only a reply known to be complete gets a length here. A HEAD reply whose handler wrote
    // nothing gets none, since a length of 0 would make a claim about what GET returns. Trailers
    // rule it out, as they need chunked framing.
    if (final && !hasCL && bodyAllowed && !hasTE && !trailers && (!isHEAD || !p.empty())) {
      h.Set("Content-Length", std::to_string(p.size()));
      hasCL = true;
    }
    if (!h.Has("Content-Type") && bodyAllowed && !hasTE && !p.empty()) h.Set("Content-Type", DetectContentType(p));
    if (!h.Has("Date")) h.Set("Date", CachedHTTPDate(Now()));
    if (auto* tr = h.Values("Trailer")) {
      for (const auto& v : *tr) {
        std::string_view rest = v;
        while (!rest.empty()) {
          size_t comma = rest.find(',');
          std::string_view k = rest.substr(0, comma);
          while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
          while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
          if (!k.empty()) declaredTrailers_[CanonicalHeaderKey(k)] = true;
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
      }
    }
    // Prefixed keys are a private way for handlers to hand over trailers and must not appear in
    // the head.
    for (auto it = h.raw().begin(); it != h.raw().end();) {
      if (it->first.rfind("Trailer:", 0) == 0) {
        it = h.raw().erase(it);
      } else {
        ++it;
      }
    }
    if (!bodyAllowed) {
      h.Del("Transfer-Encoding");
    } else if (hasCL) {
      h.Del("Transfer-Encoding");
    } else if (!isHEAD) {
      if (req_->ProtoAtLeast(1, 1) && status_ != 101) {
        h.Set("Transfer-Encoding", "chunked");
        chunking_ = true;
      } else {
        // No way to mark the end but closing.
        closeAfterReply_ = true;
        h.Del("Transfer-Encoding");
      }
    }
    // HTTP/1.0 closes by default, so staying open has to be confirmed in the reply, and only if a
    // Content-Length marks where the body ends.
    bool keepAliveAsked = !req_->ProtoAtLeast(1, 1) &&
                          HeaderValuesContainToken(req_->Header.Values("Connection"), "keep-alive");
    if (closeAfterReply_) {
      if (!HeaderValuesContainToken(h.Values("Connection"), "close")) h.Set("Connection", "close");
    } else if (keepAliveAsked && hasCL) {
      h.Set("Connection", "keep-alive");
    } else if (keepAliveAsked) {
      closeAfterReply_ = true;
    }
    // A handler that set "Connection: close" itself is taken at its word: the flag then makes
    // Finish refuse reuse.
    if (HeaderValuesContainToken(h.Values("Connection"), "close")) closeAfterReply_ = true;
    std::string_view reason = StatusText(status_);
    std::string fallback = "status code " + std::to_string(status_);
    std::string head = wire::SerializeResponseHead(status_, reason.empty() ? fallback : reason, h,
                                                   req_->ProtoAtLeast(1, 1) ? 1 : 0);
    (void)c_->bw->WriteStr(head);
  }

  ServerConn* c_;
  Request* req_;
  std::shared_ptr<MessageBody> body_;
  http::Header handlerHeader_, sent_;
  std::map<std::string, bool> declaredTrailers_;
  int status_ = 0;
  bool wroteHeader_ = false, headSent_ = false, chunking_ = false, wrote100_ = false;
  bool closeAfterReply_ = false, handlerDone_ = false, hijacked_ = false, aborted_ = false;
  int64_t declared_ = -1, written_ = 0;
  ChunkWriter cw_;
  // The connection's, reused by each of its responses in turn.
  net::BufferedWriter& buf_;
};

Result<size_t> ChunkWriter::Write(std::span<const uint8_t> p) {
  ServerResponse& r = *r_;
  // handlerDone_ is true only when Finish does the flushing, so p is then the entire body.
  // Otherwise p is just the first part, though still what the content type is detected from.
  if (!r.headSent_) r.WriteHead(p, r.handlerDone_);
  // A HEAD reply's data has served its purpose once the head is written. It is reported as written
  // so that the handler can run the same code as for GET.
  if (r.req_->Method == "HEAD") return p.size();
  net::BufferedWriter& bw = *r.c_->bw;
  if (r.chunking_) {
    if (Error e = bw.WriteStr(wire::ChunkHeader(p.size()))) return e;
  }
  auto n = bw.Write(p);
  if (!n.ok()) return n.err();
  if (r.chunking_) {
    if (Error e = bw.WriteStr("\r\n")) return e;
  }
  return p.size();
}

namespace {

class LimitedBody final : public net::ReadCloser {
 public:
  LimitedBody(ResponseWriter* w, BodyPtr body, int64_t n) : w_(w), body_(std::move(body)), left_(n), limit_(n) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (err_) return err_;
    if (p.empty()) return size_t(0);
    // One byte beyond the limit tells a body of exactly n bytes from a longer one.
    if (int64_t(p.size()) > left_ + 1) p = p.first(size_t(left_ + 1));
    auto r = body_->Read(p);
    if (!r.ok()) return r;
    // With a limit of 10 and a large p, at most 11 bytes are asked for. Ten or fewer are within
    // the limit; an eleventh proves the body too long, so the first 10 are returned and the next
    // Read gives the error.
    if (int64_t(*r) <= left_) {
      left_ -= int64_t(*r);
      return r;
    }
    size_t keep = size_t(left_);
    left_ = 0;
    err_ = Error(std::make_shared<MaxBytesError>(limit_));
    // The cast yields null for a null w_ and for other writers, HTTP/2 ones among them; the limit
    // still holds then, without forcing the connection closed.
    if (auto* sr = dynamic_cast<ServerResponse*>(w_)) sr->MarkTooLarge();
    if (keep > 0) return keep;
    return err_;
  }
  Error Close() override { return body_->Close(); }

 private:
  ResponseWriter* w_;
  BodyPtr body_;
  int64_t left_, limit_;
  Error err_;
};

}  // namespace

BodyPtr MaxBytesReader(ResponseWriter* w, BodyPtr body, int64_t n) {
  return std::make_shared<LimitedBody>(w, std::move(body), std::max<int64_t>(n, 0));
}

// ---- connections ----

void ServerConn::ReplyBad(int status, std::string_view text) {
  std::string msg = std::to_string(status) + " " + std::string(text);
  // No length is given: "Connection: close" makes the end of the connection the end of the body.
  // It goes straight to rwc, and the one-second deadline keeps a peer that does not read from
  // holding the task.
  std::string out = "HTTP/1.1 " + msg + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + msg;
  (void)rwc->SetWriteDeadline(Now().Add(std::chrono::seconds(1)));
  (void)net::WriteString(*rwc, out);
}

void ServerConn::CloseWriteAndWait() {
  (void)bw->Flush();
  if (rwc->CloseWrite()) return;
  (void)rwc->SetReadDeadline(Now().Add(std::chrono::milliseconds(500)));
  uint8_t sink[4096];
  // Bounded twice: the deadline is one fixed moment 500 ms ahead, however many reads succeed, and
  // 256 reads of 4096 bytes discard at most 1 MiB.
  for (int i = 0; i < 256; i++) {
    if (!rwc->Read(sink).ok()) break;
  }
}

void ServerConn::Serve() {
  remoteAddr = rwc->RemoteAddr() ? rwc->RemoteAddr()->String() : "";
  if (auto* tc = dynamic_cast<tls::Conn*>(rwc.get())) {
    Duration limit = cfg.readHeaderTimeout > Duration::zero() ? cfg.readHeaderTimeout : cfg.readTimeout;
    if (limit > Duration::zero()) {
      (void)rwc->SetReadDeadline(Now().Add(limit));
      (void)rwc->SetWriteDeadline(Now().Add(limit));
    }
    // The deadlines set above cover the handshake alone and are cleared after it, so the limits of
    // the request phase start afresh. A client that just disconnects is not logged.
    if (Error e = tc->Handshake(ctx)) {
      if (!Is(e, net::ErrEOF())) cfg.errorLog("http: TLS handshake error from %s: %v", remoteAddr, e);
      return;
    }
    (void)rwc->SetReadDeadline(Time());
    (void)rwc->SetWriteDeadline(Time());
    tlsState = std::make_shared<tls::ConnectionState>(tc->State());
    if (tlsState->NegotiatedProtocol == "h2" && cfg.protocols.HTTP2) {
      // An HTTP/2 connection is Active for its whole life here, so CloseIdle counts it as busy
      // until ServeHTTP2 returns.
      SetState(ConnState::Active);
      ServeConnOpts o{ctx, cfg.errorLog, cfg.maxHeaderBytes, tlsState};
      (void)ServeHTTP2(rwc, cfg.handler ? cfg.handler : NotFoundHandler(), o);
      return;
    }
  } else if (cfg.protocols.UnencryptedHTTP2) {
    auto pk = br->Peek(kH2Preface.size());
    if (pk.ok() && AsText(*pk) == kH2Preface) {
      SetState(ConnState::Active);
      // Peek left the preface in br, but ServeHTTP2 reads from the connection. What was read ahead
      // is therefore put back in front of it.
      net::ConnPtr c = net::WithPrefix(rwc, br->TakeBuffered() + cr->TakeByte());
      ServeConnOpts o{ctx, cfg.errorLog, cfg.maxHeaderBytes, nullptr};
      (void)ServeHTTP2(c, cfg.handler ? cfg.handler : NotFoundHandler(), o);
      return;
    }
  }
  if (!cfg.protocols.HTTP1) return;
  ServeHTTP1();
}

void ServerConn::ServeHTTP1() {
  bool first = true;
  for (;;) {
    if (!first) {
      // Keep-alive: wait for the next request's first byte.
      Duration idle = cfg.idleTimeout > Duration::zero() ? cfg.idleTimeout : cfg.readTimeout;
      if (idle > Duration::zero()) (void)rwc->SetReadDeadline(Now().Add(idle));
      SetState(ConnState::Idle);
      // Waits without consuming, so the parser still sees the whole head. The first request skips
      // this wait and the connection stays New meanwhile, which is why CloseIdle has a separate
      // rule for silent new connections.
      if (!br->Peek(1).ok()) return;
      if (core->inShutdown.load()) return;
    }
    first = false;
    Time start = Now();
    Duration hdrLimit = cfg.readHeaderTimeout > Duration::zero() ? cfg.readHeaderTimeout : cfg.readTimeout;
    (void)rwc->SetReadDeadline(hdrLimit > Duration::zero() ? start.Add(hdrLimit) : Time());

    auto parser = std::make_unique<wire::Parser>(true);
    Error herr = parser->ReadHead(*br, cfg.maxHeaderBytes);
    if (herr) {
      if (herr == wire::ErrHeadTooLarge()) {
        ReplyBad(StatusRequestHeaderFieldsTooLarge, "Request Header Fields Too Large");
        CloseWriteAndWait();
      } else if (As<wire::MalformedError>(herr)) {
        ReplyBad(StatusBadRequest, "Bad Request");
        CloseWriteAndWait();
      }
      // EOF, a timeout or a transport error: nothing to answer.
      return;
    }
    SetState(ConnState::Active);
    (void)rwc->SetReadDeadline(cfg.readTimeout > Duration::zero() ? start.Add(cfg.readTimeout) : Time());
    // The read limit counts from start and so covers head and body together: with 10 s, a head
    // that took 3 s leaves 7 s for the body. The write limit begins only now, after the head.
    if (cfg.writeTimeout > Duration::zero()) (void)rwc->SetWriteDeadline(Now().Add(cfg.writeTimeout));

    wire::Head& h = parser->head();
    auto req = std::make_shared<Request>();
    req->Method = h.method;
    req->RequestURI = h.target;
    req->ProtoMajor = h.major;
    req->ProtoMinor = h.minor;
    req->Proto = "HTTP/" + std::to_string(h.major) + "." + std::to_string(h.minor);
    if (h.major != 1) {
      ReplyBad(505, "HTTP Version Not Supported");
      return;
    }
    if (req->Method == "CONNECT" && !h.target.empty() && h.target[0] != '/') {
      req->URL.Host = h.target;
    } else {
      auto u = URL::ParseRequestURI(h.target);
      if (!u.ok()) {
        ReplyBad(StatusBadRequest, "Bad Request");
        return;
      }
      req->URL = *u;
    }
    req->Header = std::move(h.header);
    // A host in the request target takes precedence over the Host header. The header is then
    // removed, so handlers find the value only in req->Host.
    req->Host = !req->URL.Host.empty() ? req->URL.Host : req->Header.Get("Host");
    if (req->ProtoAtLeast(1, 1) && !req->Header.Has("Host") && req->Method != "CONNECT") {
      ReplyBad(StatusBadRequest, "Bad Request: missing required Host header");
      return;
    }
    req->Header.Del("Host");
    req->Close = !h.keepAlive;
    req->RemoteAddr = remoteAddr;
    req->TLS = tlsState;
    if (h.chunked) {
      req->ContentLength = -1;
      req->TransferEncoding = {"chunked"};
    } else {
      req->ContentLength = h.contentLength ? int64_t(*h.contentLength) : 0;
    }
    // A child of the connection's context: it ends when ConnReader sees the client leave, or at
    // the end of this exchange, without ending the connection's own.
    auto [reqCtx, cancelReq] = WithCancel(ctx);
    req->SetContext(reqCtx);

    std::shared_ptr<ServerResponse> w;
    std::shared_ptr<MessageBody> body;
    if (h.noBody) {
      req->Body = NoBody();
    } else {
      auto crRef = cr;
      // The response is made right below; the body reaches it through this slot.
      auto wSlot = std::make_shared<ServerResponse*>(nullptr);
      body = std::make_shared<MessageBody>(
          std::move(parser), br.get(),
          [crRef](bool complete) {
            if (complete) crRef->BodyDone(crRef);
          },
          [wSlot] {
            if (*wSlot) (*wSlot)->OnBodyRead();
          });
      req->Body = body;
      w = std::make_shared<ServerResponse>(this, req.get(), body);
      *wSlot = w.get();
    }
    if (!w) w = std::make_shared<ServerResponse>(this, req.get(), nullptr);
    // This must precede BodyDone because it resets the flag BodyDone sets. A request without a
    // body has nobody to report its end, so that is done here at once.
    cr->RequestStarted(cr);
    if (h.noBody) cr->BodyDone(cr);

    HandlerPtr handler = cfg.handler ? cfg.handler : NotFoundHandler();
    bool failed = false;
    try {
      handler->ServeHTTP(*w, *req);
    } catch (const std::exception& ex) {
      cfg.errorLog("http: exception serving %s: %s", remoteAddr, std::string(ex.what()));
      failed = true;
    } catch (...) {
      cfg.errorLog("http: exception serving %s: %s", remoteAddr, std::string("unknown"));
      failed = true;
    }
    // The connection now belongs to whoever hijacked it: nothing may be flushed, read or closed
    // here, and the task's closure skips its Close for the same reason.
    if (hijacked.load()) {
      cancelReq();
      return;
    }
    // Comes before Finish, which may drain the body through the same reader, and before the next
    // head is parsed. A background read still running then would make ConnReader::Read abort the
    // process.
    cr->AllowBackground(false);
    cr->AbortPendingRead();
    // After an exception Finish is skipped, so the reply is not completed as if it were whole, and
    // the connection is not used again.
    bool reuse = !failed && w->Finish();
    cancelReq();
    if (!reuse) {
      if (w->closeAfterReply() && body && !body->Complete()) CloseWriteAndWait();
      return;
    }
    (void)rwc->SetWriteDeadline(Time());
    if (core->inShutdown.load()) return;
  }
}

// ---- Server ----

Server::Server() : core_(std::make_shared<ServerCore>()) {}

Server::~Server() { (void)Close(); }

Error Server::Serve(net::ListenerPtr ln) {
  if (core_->inShutdown.load()) {
    (void)ln->Close();
    return ErrServerClosed();
  }
  {
    MutexLock l(core_->mu);
    core_->listeners.push_back(ln);
  }
  // Copied once per Serve call: later changes to the Server's fields do not reach this listener or
  // its connections.
  ServerCore::Settings cfg;
  cfg.handler = Handler;
  cfg.tlsConfig = TLSConfig;
  cfg.readTimeout = ReadTimeout;
  cfg.readHeaderTimeout = ReadHeaderTimeout;
  cfg.writeTimeout = WriteTimeout;
  cfg.idleTimeout = IdleTimeout;
  cfg.maxHeaderBytes = MaxHeaderBytes ? MaxHeaderBytes : kDefaultMaxHeaderBytes;
  cfg.protocols = Protocols;
  cfg.connContext = ConnContext;
  cfg.connState = ConnStateHook;
  cfg.errorLog = ErrorLog;
  hollin::Context base = BaseContext ? BaseContext(ln) : Background();
  auto [serveCtx, cancelServe] = WithCancel(base);
  // BaseContext may return a context unrelated to the core's, so Close is linked to it explicitly.
  // stop() removes the link when the loop ends.
  auto stop = AfterFunc(core_->base.ctx, [cancelServe = cancelServe] { cancelServe(); });
  std::shared_ptr<ServerCore> core = core_;
  Duration backoff{0};
  Error result;
  for (;;) {
    auto c = ln->Accept();
    if (!c.ok()) {
      if (core->inShutdown.load()) {
        result = ErrServerClosed();
        break;
      }
      // Running out of descriptors and the like pass; wait a little and go on.
      auto* en = As<ErrnoError>(c.err());
      if (en && (en->code() == EMFILE || en->code() == ENFILE || en->code() == ENOBUFS || en->code() == ENOMEM)) {
        // The waits are 5, 10, 20 ms and so on, doubling up to 640 ms and then staying at 1 s. One
        // successful Accept sets them back to the start.
        backoff = backoff == Duration::zero() ? std::chrono::milliseconds(5) : std::min<Duration>(backoff * 2, std::chrono::seconds(1));
        cfg.errorLog("http: Accept error: %v; retrying in %v", c.err(), backoff);
        Sleep(backoff);
        continue;
      }
      result = c.err();
      break;
    }
    backoff = Duration::zero();
    auto sc = std::make_shared<ServerConn>();
    sc->core = core;
    sc->cfg = cfg;
    sc->rwc = *c;
    hollin::Context cctx = cfg.connContext ? cfg.connContext(serveCtx, *c) : serveCtx;
    auto cc = WithCancel(cctx);
    sc->ctx = cc.ctx;
    sc->cancel = cc.cancel;
    sc->cr = std::make_shared<ConnReader>(sc->rwc, sc->cancel);
    // br and bw keep plain pointers to cr and rwc, so these must stay alive in the same
    // ServerConn. Writes bypass cr, which handles reading only.
    sc->br = std::make_unique<net::BufferedReader>(sc->cr.get(), 4096);
    sc->bw = std::make_unique<net::BufferedWriter>(sc->rwc.get(), 4096);
    sc->SetState(ConnState::New);
    // Tracked before the task starts: a very short connection could otherwise call Untrack first
    // and then stay in the map for good.
    core->Track(sc);
    Error goErr = TryGo("http.serveConn", [sc] {
      sc->Serve();
      sc->cr->StopWatch();
      sc->cancel();
      if (!sc->hijacked.load()) {
        (void)sc->rwc->Close();
        sc->SetState(ConnState::Closed);
      }
      sc->core->Untrack(sc.get());
    });
    if (goErr) {
      // The system refused a thread: this connection fails, the server goes on.
      sc->cancel();
      (void)sc->rwc->Close();
      sc->SetState(ConnState::Closed);
      core->Untrack(sc.get());
    }
  }
  stop();
  cancelServe();
  (void)ln->Close();
  {
    MutexLock l(core->mu);
    auto& v = core->listeners;
    v.erase(std::remove(v.begin(), v.end(), ln), v.end());
  }
  return result;
}

Error Server::ServeTLS(net::ListenerPtr ln) {
  if (!TLSConfig) return NewError("http: ServeTLS without TLSConfig");
  // The protocol list is added to a copy, so the caller's TLSConfig stays as it was. A list the
  // caller filled in is used unchanged; otherwise h2 is offered before http/1.1.
  auto cfg = std::make_shared<tls::Config>(*TLSConfig);
  if (cfg->NextProtos.empty()) {
    if (Protocols.HTTP2) cfg->NextProtos.push_back("h2");
    if (Protocols.HTTP1) cfg->NextProtos.push_back("http/1.1");
  }
  return Serve(tls::NewListener(std::move(ln), cfg));
}

Error Server::ListenAndServe() {
  if (core_->inShutdown.load()) return ErrServerClosed();
  auto ln = net::Listen("tcp", Addr.empty() ? ":http" : Addr);
  if (!ln.ok()) return ln.err();
  return Serve(*ln);
}

Error Server::Shutdown(const hollin::Context& ctx) {
  // Set before the listeners close, so the failing Accept in Serve is reported as ErrServerClosed.
  // Active HTTP/1.x connections see the flag too and close after their current reply.
  core_->inShutdown.store(true);
  std::vector<net::ListenerPtr> lns;
  std::vector<std::function<void()>> hooks;
  {
    MutexLock l(core_->mu);
    lns = core_->listeners;
    hooks = core_->onShutdown;
  }
  // Done on copies, outside the mutex, because Serve needs that mutex to remove its listener. The
  // hooks run in tasks of their own and are not waited for.
  for (auto& ln : lns) (void)ln->Close();
  for (auto& f : hooks) Go("http.onShutdown", f);
  Duration interval = std::chrono::milliseconds(1);
  for (;;) {
    // Polled after 1, 2, 4 ms and so on, up to every 500 ms. If ctx ends first, its error is
    // returned and the remaining connections are left open.
    if (core_->CloseIdle()) return {};
    if (Error e = hollin::Sleep(interval, ctx)) return e;
    interval = std::min<Duration>(interval * 2, std::chrono::milliseconds(500));
  }
}

Error Server::Close() {
  core_->inShutdown.store(true);
  core_->base.cancel();
  std::vector<net::ListenerPtr> lns;
  std::vector<std::shared_ptr<ServerConn>> conns;
  {
    MutexLock l(core_->mu);
    lns = core_->listeners;
    for (auto& [p, c] : core_->conns) conns.push_back(c);
  }
  Error first;
  for (auto& ln : lns) {
    Error e = ln->Close();
    // Serve also closes its listener on the way out, so "already closed" is no failure. The first
    // real error is kept, and the other listeners are closed regardless.
    if (e && !first && !Is(e, net::ErrClosed())) first = e;
  }
  for (auto& c : conns) {
    // Closing the socket makes a blocked read or write fail, and the connection's task then ends
    // and untracks itself. This does not wait for that. Hijacked connections stay with their new
    // owners.
    if (c->state.load() != ConnState::Hijacked) (void)c->rwc->Close();
  }
  return first;
}

void Server::SetKeepAlivesEnabled(bool on) {
  core_->keepAlives.store(on);
  // Connections waiting for a request are closed now; busy ones find the flag when their next head
  // is written and close after that reply.
  if (!on) core_->CloseIdle();
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  MutexLock l(core_->mu);
  core_->onShutdown.push_back(std::move(fn));
}

}  // namespace hollin::http
