/*
 * Serves HTTP requests over one HTTP/2 connection, running each request's handler in a task of its
 * own. Session callbacks, called under mu_ from the read loop, build a ServerStream from incoming
 * frames and start the handler once the request headers are complete. The handler reads through
 * ServerBody and answers through ResponseWriter2; both end in ServerConn2 methods that take mu_
 * and work on the stream's buffers. The writer task pulls response bytes through ReadResponseData.
 * Waiting readers and writers share streamCv_, so each rechecks its own condition after a wake-up.
 */
#include <cstring>
#include <map>

#include "base/clock.h"
#include "base/http/http2_conn.h"
#include "base/http/server.h"
#include "base/strconv.h"

namespace hollin::http {

namespace {

using h2::InBuffer;
using h2::Nv;

class ServerConn2;

// Shared by the stream map, the request body and the response writer, so it can outlive its map
// entry. After a stream closes, a handler still holding it sees closed and in.err instead of a
// dangling pointer.
struct ServerStream {
  int32_t id = 0;
  // Request, as its HEADERS arrive.
  std::string method, path, scheme, authority;
  Header header, trailer;
  // Runs on through the trailers, so headers and trailers share one limit.
  size_t headerBytes = 0;
  bool headersDone = false;
  InBuffer in;
  bool closed = false;  // the stream is gone (finished or reset)
  CancelFunc cancel;
  // Response.
  bool submitted = false;
  std::string out;
  size_t outOff = 0;  // bytes of out already handed to nghttp2; erasing per frame is quadratic
  size_t queued() const { return out.size() - outOff; }
  bool outEOF = false;
  // The data callback found nothing to send. nghttp2 will not ask again until Send resumes the
  // stream.
  bool deferred = false;
  Header trailers;
  bool endSent = false;          // the response's END_STREAM has left
  bool resetAfterEnd = false;    // the handler dropped the request body: reset once the response is out
};

class ResponseWriter2;

// Owned through shared_ptr: the writer task, each handler and each request body keep a reference,
// so the connection object lives until the last of them lets go.
class ServerConn2 final : public h2::Session, public std::enable_shared_from_this<ServerConn2> {
 public:
  ServerConn2(net::ConnPtr conn, HandlerPtr handler, const ServeConnOpts& opts)
      : h2::Session(std::move(conn), opts.ErrorLog), handler_(std::move(handler)), opts_(opts) {
    // Zero means the default of 1 MiB. The value is both announced to the peer and enforced in
    // OnHeader.
    if (opts_.MaxHeaderBytes == 0) opts_.MaxHeaderBytes = 1 << 20;
  }

  Error Serve();

  int OnBeginHeaders(const nghttp2_frame* f);
  int OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* f);
  int OnData(int32_t id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t id, uint32_t code);
  ssize_t ReadResponseData(int32_t id, uint8_t* buf, size_t len, uint32_t* flags);

  // For handlers.
  Result<size_t> ReadBody(const std::shared_ptr<ServerStream>& s, std::span<uint8_t> p) HOLLIN_EXCLUDES(mu_);
  void CloseBody(const std::shared_ptr<ServerStream>& s) HOLLIN_EXCLUDES(mu_);
  Error Send(const std::shared_ptr<ServerStream>& s, int status, const Header& h, std::span<const uint8_t> p,
             bool flush, bool final, bool head) HOLLIN_EXCLUDES(mu_);

 private:
  void OnConnFailedLocked(const Error& err) override HOLLIN_REQUIRES(mu_) {
    for (auto& [id, s] : streams_) {
      // A body that arrived whole keeps its clean end, and an earlier error is not overwritten.
      // Bytes already buffered stay readable, since ReadBody looks at data before errors.
      if (!s->in.eof && !s->in.err) s->in.err = err;
      s->closed = true;
      s->cancel();
    }
  }
  void OnFrameSentLocked(const nghttp2_frame* f) override HOLLIN_NO_THREAD_SAFETY_ANALYSIS;
  void StartHandler(const std::shared_ptr<ServerStream>& s) HOLLIN_REQUIRES(mu_);
  void SubmitLocked(ServerStream& s, int status, const Header& h, bool hasBody) HOLLIN_REQUIRES(mu_);

  HandlerPtr handler_;
  ServeConnOpts opts_;
  std::map<int32_t, std::shared_ptr<ServerStream>> streams_ HOLLIN_GUARDED_BY(mu_);
  WaitGroup handlers_;
  CancelContext connCtx_;
};

// The user data is the Session base (the error callback shares it).
ServerConn2* Self(void* p) { return static_cast<ServerConn2*>(static_cast<h2::Session*>(p)); }

// These free functions turn nghttp2's C callbacks into method calls on the connection passed as
// user data.
int OnBeginHeadersCb(nghttp2_session*, const nghttp2_frame* f, void* user) { return Self(user)->OnBeginHeaders(f); }
int OnHeaderCb(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
               size_t valuelen, uint8_t, void* user) {
  return Self(user)->OnHeader(f, std::string_view(reinterpret_cast<const char*>(name), namelen),
                              std::string_view(reinterpret_cast<const char*>(value), valuelen));
}
int OnFrameRecvCb(nghttp2_session*, const nghttp2_frame* f, void* user) { return Self(user)->OnFrameRecv(f); }
int OnDataCb(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  return Self(user)->OnData(id, data, len);
}
int OnStreamCloseCb(nghttp2_session*, int32_t id, uint32_t code, void* user) { return Self(user)->OnStreamClose(id, code); }
ssize_t ReadDataCb(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                   void* user) {
  return Self(user)->ReadResponseData(id, buf, len, flags);
}

class ServerBody final : public net::ReadCloser {
 public:
  ServerBody(std::shared_ptr<ServerConn2> c, std::shared_ptr<ServerStream> s) : c_(std::move(c)), s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return c_->ReadBody(s_, p); }
  Error Close() override {
    c_->CloseBody(s_);
    return {};
  }

 private:
  std::shared_ptr<ServerConn2> c_;
  std::shared_ptr<ServerStream> s_;
};

// Informational answers, 204 and 304 carry no body: 304 gives false, 200 gives true.
bool BodyAllowed(int status) { return !(status >= 100 && status <= 199) && status != 204 && status != 304; }

// Keeps two header sets: header_ stays open to the handler, and sent_ is the copy taken when the
// status is fixed. Later changes to header_ reach the peer only as trailers.
class ResponseWriter2 final : public ResponseWriter {
 public:
  ResponseWriter2(std::shared_ptr<ServerConn2> c, std::shared_ptr<ServerStream> s, bool head)
      : c_(std::move(c)), s_(std::move(s)), head_(head) {}

  http::Header& Header() override { return header_; }
  int Status() const override { return status_; }
  void WriteHeader(int code) override {
    if (wroteHeader_) return;
    // Returns before wroteHeader_ is set, so the handler can still choose its final status.
    if (code >= 100 && code <= 199) return;  // informational answers are not relayed
    wroteHeader_ = true;
    status_ = code;
    sent_ = header_;
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (!wroteHeader_) WriteHeader(StatusOK);
    if (p.empty()) return size_t(0);
    // An empty write has already returned 0 above, so for a 204 only a write with bytes fails.
    if (!BodyAllowed(status_)) return ErrBodyNotAllowed();
    // Counts as written, so a handler can treat HEAD like GET.
    if (head_) return p.size();
    if (Error e = c_->Send(s_, status_, sent_, p, false, false, head_)) return e;
    return p.size();
  }
  Error Flush() override {
    if (!wroteHeader_) WriteHeader(StatusOK);
    // Sends no bytes of its own, but the flush flag makes Send submit the headers even when little
    // is queued.
    return c_->Send(s_, status_, sent_, {}, true, false, head_);
  }
  // Runs once the handler has returned. It works out the trailers, then makes the final Send that
  // ends the response.
  void Finish() {
    if (!wroteHeader_) WriteHeader(StatusOK);
    // Trailers announced in the head or set with the "Trailer:" prefix follow the body.
    http::Header trailers;
    std::vector<std::string> declared;
    if (auto* t = sent_.Values("Trailer")) {
      for (auto& v : *t) {
        std::string_view rest = v;
        while (!rest.empty()) {
          // Splits a list such as "A, B" into A and B with the spaces trimmed. Without a comma the
          // rest is the last name and the loop ends. Names are made canonical to match the keys of
          // header_.
          size_t comma = rest.find(',');
          std::string_view k = rest.substr(0, comma);
          while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
          while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
          if (!k.empty()) declared.push_back(CanonicalHeaderKey(k));
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
      }
    }
    // Goes through header_, not sent_, because trailer values are usually set after the body is
    // written.
    for (const auto& [k, vs] : header_) {
      bool prefixed = k.rfind("Trailer:", 0) == 0;
      bool isDeclared = std::find(declared.begin(), declared.end(), k) != declared.end();
      if (!prefixed && !isDeclared) continue;
      // "Trailer:" is 8 characters long, so "Trailer:Foo" is sent as Foo.
      for (auto& v : vs) trailers.Add(prefixed ? k.substr(8) : k, v);
    }
    http::Header h = sent_;
    h.Del("Trailer");
    // A name with a colon inside is not a valid field name, so the prefixed entries must not go
    // out as headers.
    for (auto it = h.raw().begin(); it != h.raw().end();) {
      it = it->first.rfind("Trailer:", 0) == 0 ? h.raw().erase(it) : std::next(it);
    }
    // Set before the final Send raises outEOF under mu_. The data callback looks at the trailers
    // only once outEOF is set, so it sees the complete list.
    s_->trailers = trailers;
    (void)c_->Send(s_, status_, h, {}, true, true, head_);
  }

 private:
  std::shared_ptr<ServerConn2> c_;
  std::shared_ptr<ServerStream> s_;
  bool head_;
  http::Header header_, sent_;
  int status_ = 0;
  bool wroteHeader_ = false;
};

// Runs the connection on the calling task and returns after the writer and all handlers have
// ended.
Error ServerConn2::Serve() {
  // Must exist before the read loop starts, because StartHandler derives each request's context
  // from it.
  connCtx_ = WithCancel(opts_.Context);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeadersCb);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamCloseCb);
  h2::SetErrorCallback(cbs);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window is given back by the consume calls instead, as handlers read. A handler that does not
  // read therefore slows its client down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  {
    MutexLock l(mu_);
    // The pointer must be passed as the Session base, since the callbacks cast it back from that
    // type.
    int rv = nghttp2_session_server_new2(&session_, cbs, static_cast<h2::Session*>(this), opt);
    // The session has copied the options and callbacks, so both are freed here, before the result
    // is checked.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return NewError(std::string("http2: ") + nghttp2_strerror(rv));
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(h2::kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(opts_.MaxHeaderBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3);
    // The setting above covers single streams only; the connection's window, stream 0, has to be
    // raised by itself.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2::kConnWindow);
    KickLocked();
  }
  StartWriter(shared_from_this());
  Error e = ReadLoop();
  {
    MutexLock l(mu_);
    // ReadLoop returns no error for a session that ended by itself; the writer may have recorded
    // one.
    if (!e) e = connErr_;
  }
  {
    MutexLock l(mu_);
    if (!closing_) FailLocked(e ? e : NewError("http2: connection closed"));
  }
  // The order matters. Cancelling tells handlers to stop, waiting for the writer lets queued
  // frames such as a GOAWAY leave, and only then is the connection closed. Handlers blocked on a
  // stream have been woken by the failure, so the last wait can finish.
  connCtx_.cancel();
  writerDone_.Wait();
  (void)conn_->Close();
  handlers_.Wait();
  // A peer that hangs up and a connection closed on this side are normal ends, neither logged nor
  // returned. The text must match the one ReadLoop builds for end of file.
  if (e && !Is(e, net::ErrClosed()) && e.Message() != "http2: connection closed by peer") {
    opts_.ErrorLog("http2: server connection error from %s: %v",
                   conn_->RemoteAddr() ? conn_->RemoteAddr()->String() : std::string(), e);
    return e;
  }
  return {};
}

int ServerConn2::OnBeginHeaders(const nghttp2_frame* f) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  // Trailers also arrive as HEADERS but in another category, so they do not replace the stream
  // that is already there.
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<ServerStream>();
  s->id = f->hd.stream_id;
  streams_[s->id] = s;
  return 0;
}

int ServerConn2::OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return 0;
  ServerStream& s = *it->second;
  // The 32 is the per-field overhead HTTP/2 uses for header list size: a name of 3 bytes with a
  // value of 1 counts as 36. Many tiny fields thus reach the limit too.
  s.headerBytes += name.size() + value.size() + 32;
  if (s.headerBytes > opts_.MaxHeaderBytes) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_REFUSED_STREAM);
    // Gives up this stream only; the connection and its other streams go on.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  // The first header block is complete, so a field arriving now is a trailer.
  if (s.headersDone) {
    s.trailer.Add(CanonicalHeaderKey(name), std::string(value));
  } else if (name == ":method") {
    s.method = std::string(value);
  } else if (name == ":path") {
    s.path = std::string(value);
  } else if (name == ":scheme") {
    s.scheme = std::string(value);
  } else if (name == ":authority") {
    s.authority = std::string(value);
  } else if (!name.empty() && name[0] != ':') {
    s.header.Add(CanonicalHeaderKey(name), std::string(value));
  }
  return 0;
}

// Turns the collected headers into a Request and starts its handler. It runs inside a session
// callback under mu_, so it must not wait for the handler.
void ServerConn2::StartHandler(const std::shared_ptr<ServerStream>& s) {
  auto req = std::make_shared<Request>();
  req->Method = s->method;
  req->Proto = "HTTP/2.0";
  req->ProtoMajor = 2;
  req->ProtoMinor = 0;
  req->RequestURI = s->path;
  // CONNECT names a host and port in :authority and normally has no path to parse.
  if (s->method == "CONNECT") {
    req->URL.Host = s->authority;
  } else {
    auto u = URL::ParseRequestURI(s->path);
    if (!u.ok()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
      KickLocked();
      return;
    }
    req->URL = *u;
  }
  // :authority wins over a Host header. The header is then removed, so req->Host is the one place
  // to look.
  req->Host = !s->authority.empty() ? s->authority : s->header.Get("Host");
  req->Header = s->header;
  req->Header.Del("Host");
  req->RemoteAddr = conn_->RemoteAddr() ? conn_->RemoteAddr()->String() : "";
  req->TLS = opts_.TLS;
  std::string cl = req->Header.Get("Content-Length");
  // A request that ended with its headers has length 0 whatever it declares. Otherwise a
  // Content-Length of "12" gives 12, and one that does not parse gives -1 for unknown.
  if (s->in.eof) {
    req->ContentLength = 0;
  } else if (auto v = ParseInt(cl); v.ok()) {
    req->ContentLength = *v;
  } else {
    req->ContentLength = -1;
  }
  // A child of the connection's context, so the request is cancelled with the connection, when its
  // stream closes, or when its handler is done.
  auto cc = WithCancel(connCtx_.ctx);
  req->SetContext(cc.ctx);
  s->cancel = cc.cancel;
  auto self = shared_from_this();
  req->Body = std::make_shared<ServerBody>(self, s);
  HandlerPtr h = handler_;
  // A separate task, so a handler that blocks does not hold up the read loop. handlers_ counts it
  // for the wait in Serve.
  handlers_.Go("http2.handler", [self, s, req, h] {
    ResponseWriter2 w(self, s, req->Method == "HEAD");
    try {
      h->ServeHTTP(w, *req);
    } catch (const std::exception& ex) {
      self->opts_.ErrorLog("http2: exception serving %s: %s", req->RemoteAddr, std::string(ex.what()));
    }
    // The end of the response is queued first; closing the body then decides whether the client
    // must be told to stop sending.
    w.Finish();
    (void)req->Body->Close();
    s->cancel();
  });
}

int ServerConn2::OnFrameRecv(const nghttp2_frame* f) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  // Connection frames such as SETTINGS and PING carry stream 0, which has no entry, and end here.
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  bool endStream = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (f->hd.type == NGHTTP2_HEADERS && !s->headersDone) {
    s->headersDone = true;
    // Set before StartHandler, which reads it to choose the content length.
    if (endStream) s->in.eof = true;
    StartHandler(s);
    return 0;
  }
  // The body ends with its last DATA frame or with the trailers; either way a waiting ReadBody
  // must wake to see it.
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && endStream) {
    s->in.eof = true;
    streamCv_.Broadcast();
  }
  return 0;
}

int ServerConn2::OnData(int32_t id, const uint8_t* data, size_t len) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // No reader will take these bytes. Without giving them back, the window shared by all streams
    // would shrink for good.
    nghttp2_session_consume_connection(session_, len);
    return 0;
  }
  // Needs no limit here: the peer may send only what the stream window allows, and reading is what
  // reopens it.
  it->second->in.data.append(reinterpret_cast<const char*>(data), len);
  streamCv_.Broadcast();
  return 0;
}

int ServerConn2::OnStreamClose(int32_t id, uint32_t code) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  // The local s keeps the stream alive for the rest of this method.
  streams_.erase(it);
  s->closed = true;
  if (!s->in.eof && !s->in.err) {
    s->in.err = NewError(code == NGHTTP2_NO_ERROR ? "http2: stream closed"
                                                  : "http2: stream reset: " + h2::ErrorCodeName(code));
  }
  // The stream's own window is gone with it, but its unread bytes still count against the
  // connection's window.
  if (size_t unread = s->in.Len()) nghttp2_session_consume_connection(session_, unread);
  s->in.data.clear();
  s->in.off = 0;
  s->cancel();
  streamCv_.Broadcast();
  return 0;
}

// Called by nghttp2 while the writer collects frames, so it runs on the writer's task with mu_
// held. It copies up to len queued bytes and reports the end, more to come, or nothing yet.
ssize_t ServerConn2::ReadResponseData(int32_t id, uint8_t* buf, size_t len, uint32_t* flags) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  auto it = streams_.find(id);
  if (it == streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  ServerStream& s = *it->second;
  size_t n = std::min(len, s.queued());
  memcpy(buf, s.out.data() + s.outOff, n);
  s.outOff += n;
  if (s.outOff == s.out.size()) {
    s.out.clear();
    s.outOff = 0;
  } else if (s.outOff >= (64 << 10) && s.outOff * 2 >= s.out.size()) {
    s.out.erase(0, s.outOff);  // amortised: at most once per half of what is queued
    s.outOff = 0;
  }
  if (s.queued() == 0 && s.outEOF) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s.trailers.empty()) {
      std::vector<Nv> nv;
      for (const auto& [k, vs] : s.trailers) {
        // HTTP/2 field names must be lower case.
        for (const auto& v : vs) nv.push_back({h2::Lower(k), v});
      }
      auto nva = h2::MakeNvs(nv);
      // The trailers' HEADERS frame ends the stream, so this DATA frame must not. If submitting
      // them fails, the flag stays clear and DATA ends the stream as usual.
      if (nghttp2_submit_trailer(session_, id, nva.data(), nva.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  } else if (n == 0) {
    // Returning 0 without the EOF flag would not pause the stream; deferring does, until Send
    // calls resume_data.
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // Room was made, so a Send held back by the queue limit can go on.
  streamCv_.Broadcast();
  return ssize_t(n);
}

void ServerConn2::SubmitLocked(ServerStream& s, int status, const Header& h, bool hasBody) {
  std::vector<Nv> nv;
  // Pseudo-header fields must come before all regular ones.
  nv.push_back({":status", std::to_string(status)});
  bool hasDate = false;
  for (const auto& [k, vs] : h) {
    std::string lk = h2::Lower(k);
    // HTTP/2 forbids connection-level fields such as Connection and Transfer-Encoding, so those a
    // handler sets are dropped.
    if (h2::ConnectionSpecific(lk)) continue;
    if (lk == "date") hasDate = true;
    for (const auto& v : vs) nv.push_back({lk, v});
  }
  if (!hasDate) nv.push_back({"date", FormatHTTPDate(Now())});
  auto nva = h2::MakeNvs(nv);
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = ReadDataCb;
  // Without a provider the HEADERS frame itself ends the stream. With one, nghttp2 calls
  // ReadDataCb later, while the writer collects frames.
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), hasBody ? &prd : nullptr);
  s.submitted = true;
}

// Appends p to the stream's queue, submits the headers if that is due, and otherwise wakes a
// paused stream. Success means queued, not delivered.
Error ServerConn2::Send(const std::shared_ptr<ServerStream>& s, int status, const Header& hIn,
                        std::span<const uint8_t> p, bool flush, bool final, bool head) {
  MutexLock l(mu_);
  if (s->closed || closing_) return NewError("http2: stream closed");
  // Backpressure: a fast handler waits for the peer to take what is queued.
  while (!p.empty() && s->queued() > h2::kMaxQueuedPerStream && !s->closed && !closing_) streamCv_.Wait(mu_);
  // The wait gives up mu_, so the stream or the connection may have ended meanwhile.
  if (s->closed || closing_) return NewError("http2: stream closed");
  // The limit is checked before this append, so one large write can pass it; the next write waits.
  s->out.append(reinterpret_cast<const char*>(p.data()), p.size());
  if (final) s->outEOF = true;
  if (!s->submitted) {
    // Small answers go out whole with a length; larger ones start once there is enough.
    if (!final && !flush && s->out.size() < 16384) return {};
    Header h = hIn;
    bool bodyOK = BodyAllowed(status) && !head;
    // The length is known only if the whole body is queued before the headers leave: 500 bytes
    // written and no flush give a Content-Length of 500.
    if (final && bodyOK && !h.Has("Content-Length") && s->trailers.empty()) {
      h.Set("Content-Length", std::to_string(s->out.size()));
    }
    if (!h.Has("Content-Type") && bodyOK && !s->out.empty()) {
      // Guesses the type from the first 512 bytes at most, and only when the handler set none.
      h.Set("Content-Type", DetectContentType(AsBytes(std::string_view(s->out).substr(0, 512))));
    }
    // A response that is not final needs a provider even when empty, because bytes may still
    // follow. A final one needs it only for queued bytes or trailers.
    bool hasBody = bodyOK && (!final || !s->out.empty() || !s->trailers.empty());
    if (!hasBody) s->out.clear();
    SubmitLocked(*s, status, h, hasBody);
  } else if (s->deferred && (flush || final || s->queued() > 0)) {
    s->deferred = false;
    nghttp2_session_resume_data(session_, s->id);
  }
  KickLocked();
  return {};
}

Result<size_t> ServerConn2::ReadBody(const std::shared_ptr<ServerStream>& s, std::span<uint8_t> p) {
  // Returns at once without waiting, and says nothing about whether the body has ended.
  if (p.empty()) return size_t(0);
  MutexLock l(mu_);
  for (;;) {
    // Data is checked before eof and err, so bytes that arrived ahead of the end or a failure are
    // still delivered.
    if (s->in.Len() > 0) {
      size_t n = std::min(p.size(), s->in.Len());
      memcpy(p.data(), s->in.data.data() + s->in.off, n);
      s->in.off += n;
      if (s->in.off == s->in.data.size()) {
        s->in.data.clear();
        s->in.off = 0;
      }
      // Gives n bytes back to both the stream's and the connection's window. The kick below sends
      // a window update if this queued one.
      if (session_ && !s->closed) nghttp2_session_consume(session_, s->id, n);
      KickLocked();
      return n;
    }
    if (s->in.eof) return net::ErrEOF();
    if (s->in.err) return s->in.err;
    streamCv_.Wait(mu_);
  }
}

void ServerConn2::CloseBody(const std::shared_ptr<ServerStream>& s) {
  MutexLock l(mu_);
  // Nothing more can arrive once the request has ended or the stream is gone, so no reset is
  // needed.
  if (s->in.eof || s->closed || !session_) return;
  // The handler does not want the rest: tell the client to stop sending it.
  size_t unread = s->in.Len();
  // Bytes nobody will read are returned to the window as if they had been read.
  if (unread) nghttp2_session_consume(session_, s->id, unread);
  s->in.data.clear();
  s->in.off = 0;
  // A read after this reports the closed body instead of waiting for data.
  s->in.err = ErrBodyReadAfterClose();
  // A reset goes ahead of queued DATA and discards it, so it waits until the response has left.
  if (s->endSent) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  } else {
    // OnFrameSentLocked sends the reset once the frame that ends the response has gone.
    s->resetAfterEnd = true;
  }
  KickLocked();
}

void ServerConn2::OnFrameSentLocked(const nghttp2_frame* f) {
  if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return;
  // The type check is needed because flag bits are reused: the bit for END_STREAM means ACK on
  // SETTINGS and PING.
  if (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) return;
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return;
  ServerStream& s = *it->second;
  s.endSent = true;
  // If the client finished its side in the meantime, the stream closes normally and needs no
  // reset. NO_ERROR tells it that the response is complete and the rest of the upload is unwanted.
  if (s.resetAfterEnd && !s.in.eof && !s.closed) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }
}

}  // namespace

// Blocks until the connection is over. The object must be created by make_shared, because Serve
// and StartHandler call shared_from_this. A null handler is replaced by NotFoundHandler.
Error ServeHTTP2(const net::ConnPtr& conn, const HandlerPtr& handler, const ServeConnOpts& opts) {
  auto c = std::make_shared<ServerConn2>(conn, handler ? handler : NotFoundHandler(), opts);
  return c->Serve();
}

}  // namespace hollin::http
