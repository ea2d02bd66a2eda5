/*
 * Runs the client side of one HTTP/2 connection over nghttp2, shared by many requests. RoundTrip
 * submits a request and waits on streamCv_ while nghttp2 callbacks fill its ClientStream and wake
 * it; the caller then pulls the body through ClientBody. A request body goes the other way:
 * PumpBody fills the stream's out buffer and ReadRequestData empties it. mu_ guards the session,
 * the stream map and the stream state, and reads of the request body happen outside it.
 * Flow-control credit is returned by hand as the caller reads, so a slow reader holds the server
 * back.
 */
#include <cstring>
#include <atomic>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/http2_conn.h"
#include "base/strconv.h"

namespace hollin::http {

namespace {

using h2::InBuffer;
using h2::Nv;

// State of one request, shared by the stream map, the response body and the request body pump. It
// can outlive its map entry, so buffered data can still be read after nghttp2 has closed the
// stream.
struct ClientStream {
  int32_t id = -1;
  // Response.
  bool headersDone = false;
  int status = 0;
  Header header, trailer;
  InBuffer in;
  size_t unconsumed = 0;  // read by the caller but not yet given back (stream closed)
  bool closedByCaller = false;
  // Request body.
  BodyPtr body;
  std::string out;
  bool outEOF = false;
  bool deferred = false;
  // Unregisters the context watcher; called once the response is done with.
  std::function<bool()> stopCtx;
  // Receives the trailer at the end of the body.
  std::weak_ptr<Response> resp;
};

class ClientConn final : public Http2ClientConn, public h2::Session, public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(net::ConnPtr conn, hollin::Logf logf) : h2::Session(std::move(conn), std::move(logf)) {}
  ~ClientConn() override = default;

  Error Init();
  Result<ResponsePtr> RoundTrip(Request& req) override;
  void StartLoops(const std::shared_ptr<ClientConn>& self) {
    StartWriter(self);
    // The captured self keeps the object alive until the loop returns. The thread id is stored
    // before ReadLoop starts, so a Close called from inside the loop can tell that it is on the
    // reader's own thread.
    Go("http2.clientReadLoop", [self] {
      self->readerThread_.store(std::this_thread::get_id());
      (void)self->ReadLoop();  // the session keeps its failure
      self->readerDone_.Close();
    });
  }
  bool CanTakeNewRequest() override {
    MutexLock l(mu_);
    // The answer can go stale once the lock is released, so RoundTrip tests the same three flags
    // again before it submits.
    return !closing_ && !goaway_ && !connErr_;
  }
  size_t ActiveStreams() override {
    MutexLock l(mu_);
    return streams_.size();
  }
  Error Close() override {
    {
      MutexLock l(mu_);
      if (!closing_) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        FailLocked(NewError("http2: client connection closed"));
      }
    }
    // The GOAWAY was only queued above, so the writer gets up to a second to finish before the
    // connection is closed under it.
    writerDone_.WaitFor(std::chrono::seconds(1));
    (void)conn_->Close();
    // Closing the connection ends the reader's blocked read; a Close from the reader itself cannot wait.
    if (readerThread_.load() != std::this_thread::get_id()) readerDone_.Wait();
    return {};
  }

  // Reading the body.
  Result<size_t> ReadBody(const std::shared_ptr<ClientStream>& s, std::span<uint8_t> p) HOLLIN_EXCLUDES(mu_);
  void CloseBody(const std::shared_ptr<ClientStream>& s) HOLLIN_EXCLUDES(mu_);

  // nghttp2 callbacks.
  int OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value);
  int OnFrameRecv(const nghttp2_frame* f);
  int OnData(int32_t id, const uint8_t* data, size_t len);
  int OnStreamClose(int32_t id, uint32_t code);
  ssize_t ReadRequestData(int32_t id, uint8_t* buf, size_t len, uint32_t* flags);

 private:
  void OnConnFailedLocked(const Error& err) override HOLLIN_REQUIRES(mu_) {
    for (auto& [id, s] : streams_) {
      // A stream whose response has already ended keeps that end, and an earlier error is not
      // replaced by this one.
      if (!s->in.eof && !s->in.err) s->in.err = err;
      s->headersDone = s->headersDone || false;
    }
  }
  void PumpBody(std::shared_ptr<ClientStream> s);

  std::map<int32_t, std::shared_ptr<ClientStream>> streams_ HOLLIN_GUARDED_BY(mu_);
  bool goaway_ HOLLIN_GUARDED_BY(mu_) = false;
  Signal readerDone_;
  std::atomic<std::thread::id> readerThread_;
};

// The user data is the Session base (the error callback shares it).
ClientConn* Self(void* p) { return static_cast<ClientConn*>(static_cast<h2::Session*>(p)); }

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
  return Self(user)->ReadRequestData(id, buf, len, flags);
}

// The destructor closes too, so a response dropped without Close still gives up its stream;
// CloseBody accepts the second call.
class ClientBody final : public net::ReadCloser {
 public:
  ClientBody(std::shared_ptr<ClientConn> c, std::shared_ptr<ClientStream> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~ClientBody() override { c_->CloseBody(s_); }
  Result<size_t> Read(std::span<uint8_t> p) override { return c_->ReadBody(s_, p); }
  Error Close() override {
    c_->CloseBody(s_);
    return {};
  }

 private:
  std::shared_ptr<ClientConn> c_;
  std::shared_ptr<ClientStream> s_;
};

Error ClientConn::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecvCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamCloseCb);
  h2::SetErrorCallback(cbs);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without automatic updates a window reopens only when this code reports bytes as consumed, so
  // unread response data is bounded by the window sizes. A path that discards data has to report
  // it too.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  MutexLock l(mu_);
  // With two bases, the Session part may sit at another address than the object, and Self casts
  // back from exactly this pointer. nghttp2 copies the callbacks and options, so both can be freed
  // right after.
  int rv = nghttp2_session_client_new2(&session_, cbs, static_cast<h2::Session*>(this), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return NewError(std::string("http2: ") + nghttp2_strerror(rv));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(h2::kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 10 << 20},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3);
  // The initial window setting above covers streams only; the connection's own window, stream 0,
  // has to be set separately.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, h2::kConnWindow);
  KickLocked();
  return {};
}

int ClientConn::OnHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return 0;
  ClientStream& s = *it->second;
  // Fields that arrive after the final head are trailers, kept apart until ReadBody reaches the
  // end.
  if (s.headersDone) {
    s.trailer.Add(CanonicalHeaderKey(name), std::string(value));
  } else if (name == ":status") {
    auto v = ParseInt(value);
    s.status = v.ok() ? int(*v) : 0;
  } else if (!name.empty() && name[0] != ':') {
    s.header.Add(CanonicalHeaderKey(name), std::string(value));
  }
  return 0;
}

int ClientConn::OnFrameRecv(const nghttp2_frame* f) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  if (f->hd.type == NGHTTP2_GOAWAY) {
    goaway_ = true;
    return 0;
  }
  auto it = streams_.find(f->hd.stream_id);
  if (it == streams_.end()) return 0;
  ClientStream& s = *it->second;
  if (f->hd.type == NGHTTP2_HEADERS && !s.headersDone) {
    // The fields of a 103, for instance, are thrown away and headersDone stays false, so the next
    // HEADERS frame is taken as a head and not as trailers.
    if (s.status >= 100 && s.status < 200) {
      // Informational: the real head follows.
      s.status = 0;
      s.header = Header();
    } else {
      s.headersDone = true;
    }
  }
  // END_STREAM can come on the head itself, as with a 204, so eof may be set before any data.
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s.in.eof = true;
  }
  streamCv_.Broadcast();
  return 0;
}

int ClientConn::OnData(int32_t id, const uint8_t* data, size_t len) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->closedByCaller) {
    // Dropped bytes have still used up connection window; if they were not given back, the other
    // streams would in time stall.
    nghttp2_session_consume_connection(session_, len);
    return 0;
  }
  it->second->in.data.append(reinterpret_cast<const char*>(data), len);
  streamCv_.Broadcast();
  return 0;
}

int ClientConn::OnStreamClose(int32_t id, uint32_t code) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  // A reset that comes after the whole response has arrived, with eof already set, is no error to
  // the reader.
  if (code != NGHTTP2_NO_ERROR && !s->in.eof && !s->in.err) {
    s->in.err = NewError("stream error: stream ID " + std::to_string(id) + "; " + h2::ErrorCodeName(code));
  }
  s->in.eof = true;
  // Unread bytes of a stream that is gone still count against the connection window.
  s->unconsumed = s->in.Len();
  streamCv_.Broadcast();
  return 0;
}

ssize_t ClientConn::ReadRequestData(int32_t id, uint8_t* buf, size_t len, uint32_t* flags) {
  mu_.AssertHeld();  // nghttp2 calls back from inside session calls made under mu_
  auto it = streams_.find(id);
  if (it == streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  ClientStream& s = *it->second;
  size_t n = std::min(len, s.out.size());
  memcpy(buf, s.out.data(), n);
  s.out.erase(0, n);
  // With 20000 bytes queued and len 16384, one call takes 16384 and the next 3616, the latter with
  // the EOF flag if outEOF is set. With nothing queued and no end yet, DEFERRED stops nghttp2
  // asking until PumpBody resumes the stream.
  if (s.out.empty() && s.outEOF) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  streamCv_.Broadcast();
  return ssize_t(n);
}

void ClientConn::PumpBody(std::shared_ptr<ClientStream> s) {
  auto self = shared_from_this();
  Go("http2.writeRequestBody", [self, s] {
    std::vector<uint8_t> buf(16 << 10);
    for (;;) {
      // This read may block for long, so it runs before mu_ is taken.
      auto n = s->body->Read(buf);
      MutexLock l(self->mu_);
      if (!n.ok()) {
        if (n.err() == net::ErrEOF()) {
          s->outEOF = true;
        } else if (self->session_ && s->id > 0) {
          // Ending the stream normally after a failed read would pass a cut body off as a whole
          // one, so the stream is cancelled and the error kept for the caller.
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
          if (!s->in.err) s->in.err = n.err();
        }
      } else {
        s->out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // The resume is needed at the end of the body too, even with no new bytes: nghttp2 has to
      // call again to learn that it ended.
      if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(self->session_, s->id);
      }
      self->KickLocked();
      if (!n.ok()) break;
      // The limit is tested after the append, so out can pass it by up to one 16384-byte read.
      // ReadRequestData wakes this wait as it takes bytes.
      while (s->out.size() > h2::kMaxQueuedPerStream && !s->in.eof && !s->in.err && !self->closing_) {
        self->streamCv_.Wait(self->mu_);
      }
      if (s->in.eof || s->in.err || self->closing_) break;
    }
    (void)s->body->Close();
  });
}

Result<ResponsePtr> ClientConn::RoundTrip(Request& req) {
  const Context& ctx = req.Context();
  std::vector<Nv> nv;
  std::string authority = !req.Host.empty() ? req.Host : req.URL.Host;
  // Pseudo-headers must come before the regular fields, and a plain CONNECT carries only :method
  // and :authority.
  nv.push_back({":method", req.Method});
  if (req.Method == "CONNECT") {
    nv.push_back({":authority", authority});
  } else {
    nv.push_back({":scheme", req.URL.Scheme.empty() ? "https" : req.URL.Scheme});
    nv.push_back({":authority", authority});
    nv.push_back({":path", req.URL.RequestURI()});
  }
  bool hasUA = false;
  for (const auto& [k, vs] : req.Header) {
    std::string lk = h2::Lower(k);
    // The caller's content-length is left out here and written below from ContentLength, so the
    // two cannot disagree.
    if (h2::ConnectionSpecific(lk) || lk == "content-length") continue;
    if (lk == "te") {
      // HTTP/2 permits no TE value but trailers, so "gzip, trailers" is cut down to it and "gzip"
      // alone is dropped.
      if (HeaderValuesContainToken(&vs, "trailers")) nv.push_back({"te", "trailers"});
      continue;
    }
    if (lk == "user-agent") {
      // Set but empty means "send none", as over HTTP/1.1.
      hasUA = true;
      if (vs.size() == 1 && vs[0].empty()) continue;
    }
    for (const auto& v : vs) nv.push_back({lk, v});
  }
  if (!hasUA) nv.push_back({"user-agent", "hollin-http/2"});
  // A negative length still sends the body, but without content-length; zero sends no body at all.
  bool hasBody = req.Body && req.ContentLength != 0;
  if (req.ContentLength > 0) nv.push_back({"content-length", std::to_string(req.ContentLength)});
  auto nva = h2::MakeNvs(nv);

  auto s = std::make_shared<ClientStream>();
  s->body = hasBody ? req.Body : nullptr;
  {
    MutexLock l(mu_);
    if (closing_ || goaway_ || connErr_) return NewError("http2: client connection is closed");
    nghttp2_data_provider prd;
    prd.source.ptr = nullptr;
    prd.read_callback = ReadDataCb;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), hasBody ? &prd : nullptr, nullptr);
    if (id < 0) return NewError(std::string("http2: ") + nghttp2_strerror(id));
    s->id = id;
    // Registered before mu_ is released, so that callbacks for this id, which run under mu_, find
    // the stream.
    streams_[id] = s;
    KickLocked();
  }
  if (hasBody) PumpBody(s);
  std::weak_ptr<ClientConn> weak = shared_from_this();
  std::weak_ptr<ClientStream> weakStream = s;
  // Weak pointers keep the watcher from holding the connection or the stream alive. The error it
  // stores ends a wait in RoundTrip or ReadBody; a response that has already ended is left alone.
  auto stop = AfterFunc(ctx, [weak, weakStream, ctx] {
    auto self = weak.lock();
    auto st = weakStream.lock();
    if (!self || !st) return;
    MutexLock l(self->mu_);
    if (!st->in.eof && !st->in.err) {
      st->in.err = ctx.Err();
      if (self->session_) nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      self->KickLocked();
    }
    self->streamCv_.Broadcast();
  });
  auto resp = std::make_shared<Response>();
  {
    MutexLock l(mu_);
    while (!s->headersDone && !s->in.err && !s->in.eof) streamCv_.Wait(mu_);
    if (!s->headersDone) {
      Error e = s->in.err ? s->in.err : NewError("http2: stream closed before the response head");
      // The watcher that stop cancels takes mu_ itself, so the lock is released first.
      l.Unlock();
      stop();
      return e;
    }
    s->stopCtx = stop;
    resp->StatusCode = s->status;
    std::string_view text = StatusText(s->status);
    resp->Status = std::to_string(s->status) + (text.empty() ? "" : " " + std::string(text));
    resp->Header = s->header;
  }
  resp->Proto = "HTTP/2.0";
  resp->ProtoMajor = 2;
  resp->ProtoMinor = 0;
  std::string cl = resp->Header.Get("Content-Length");
  if (auto v = ParseInt(cl); v.ok()) resp->ContentLength = *v;
  if (req.Method == "HEAD") resp->ContentLength = cl.empty() ? -1 : resp->ContentLength;
  {
    MutexLock l(mu_);
    // Weak because the response owns the body, which owns s; a strong pointer would close a ring
    // that is never freed.
    s->resp = resp;
  }
  resp->Body = std::make_shared<ClientBody>(shared_from_this(), s);
  return resp;
}

Result<size_t> ClientConn::ReadBody(const std::shared_ptr<ClientStream>& s, std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  MutexLock l(mu_);
  for (;;) {
    if (s->closedByCaller) return ErrBodyReadAfterClose();
    // The order of these tests matters: buffered bytes go out first, then the error, then the end,
    // because a failed stream can have both err and eof set.
    if (s->in.Len() > 0) {
      size_t n = std::min(p.size(), s->in.Len());
      memcpy(p.data(), s->in.data.data() + s->in.off, n);
      s->in.off += n;
      if (s->in.off == s->in.data.size()) {
        s->in.data.clear();
        s->in.off = 0;
      }
      // An open stream gets credit back on its own window and the connection's; once nghttp2 has
      // closed it, only the connection's is left to refill.
      if (session_ && streams_.count(s->id)) {
        nghttp2_session_consume(session_, s->id, n);
      } else if (session_) {
        nghttp2_session_consume_connection(session_, n);
        s->unconsumed -= std::min(s->unconsumed, n);
      }
      KickLocked();
      return n;
    }
    if (s->in.err) return s->in.err;
    if (s->in.eof) {
      // Trailers are complete only when the body has ended, so they reach the Response here, if it
      // still exists.
      if (auto r = s->resp.lock()) r->Trailer = s->trailer;
      return net::ErrEOF();
    }
    streamCv_.Wait(mu_);
  }
}

void ClientConn::CloseBody(const std::shared_ptr<ClientStream>& s) {
  std::function<bool()> stop;
  {
    MutexLock l(mu_);
    // Taken out under mu_ but called after its release, as the watcher locks mu_; a second
    // CloseBody finds it null.
    stop = std::move(s->stopCtx);
    s->stopCtx = nullptr;
  }
  if (stop) stop();
  MutexLock l(mu_);
  if (s->closedByCaller) return;
  s->closedByCaller = true;
  if (!session_) return;
  size_t unread = s->in.Len();
  if (streams_.count(s->id)) {
    if (!s->in.eof) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    if (unread) nghttp2_session_consume(session_, s->id, unread);
  } else if (unread) {
    nghttp2_session_consume_connection(session_, unread);
  }
  s->in.data.clear();
  s->in.off = 0;
  KickLocked();
  // Wakes a ReadBody waiting on another thread, which then returns ErrBodyReadAfterClose.
  streamCv_.Broadcast();
}

}  // namespace

Result<std::shared_ptr<Http2ClientConn>> Http2ClientConn::New(net::ConnPtr conn, const hollin::Logf& logf) {
  auto c = std::make_shared<ClientConn>(std::move(conn), logf);
  // The loops start only after Init has set up the session and queued SETTINGS, which must precede
  // the first request.
  if (Error e = c->Init()) return e;
  c->StartLoops(c);
  return std::shared_ptr<Http2ClientConn>(c);
}

}  // namespace hollin::http
