/*
 * Moves bytes between a connection and an nghttp2 session on two tasks. ReadLoop feeds what it
 * reads to the session, whose callbacks update the streams; WriterLoop collects the frames the
 * session has queued and writes them out. The two meet in closing_ and connErr_, under mu_, and
 * wake each other through the condition variables. StartWriter comes before ReadLoop, and a
 * failure on either side ends both.
 */
#include "base/http/http2_conn.h"

#include <array>

#include "base/strconv.h"

namespace hollin::http::h2 {

bool ConnectionSpecific(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host" || n == "http2-settings";
}

std::string Lower(std::string_view s) { return ToLowerASCII(s); }

// The entries point into the strings of in, so in must outlive the submit call that takes them.
// NGHTTP2_NV_FLAG_NONE makes nghttp2 copy names and values during that call.
std::vector<nghttp2_nv> MakeNvs(const std::vector<Nv>& in) {
  std::vector<nghttp2_nv> out;
  out.reserve(in.size());
  for (const auto& nv : in) {
    out.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(nv.name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(nv.value.data())), nv.name.size(),
                             nv.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

std::string ErrorCodeName(uint32_t code) {
  // The index is the error code itself, so the order is fixed: code 8 gives CANCEL, and codes from
  // 14 up fall through to the hex form.
  static const std::array<const char*, 14> names = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR", "REFUSED_STREAM",   "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
  };
  if (code < names.size()) return names[code];
  return "unknown error code 0x" + FormatUint(code, 16);
}

namespace {
int ErrorCb(nghttp2_session*, int, const char* msg, size_t len, void* user) {
  static_cast<Session*>(user)->NoteProtocolError(std::string_view(msg, len));
  return 0;
}
}  // namespace

// A GOAWAY we send with an error code says what the peer did wrong.
int FrameSendCb(nghttp2_session*, const nghttp2_frame* f, void* user) {
  static_cast<Session*>(user)->OnFrameSentLocked(f);
  // A GOAWAY with NO_ERROR is an ordinary shutdown and must not be recorded as a protocol error.
  if (f->hd.type == NGHTTP2_GOAWAY && f->goaway.error_code != NGHTTP2_NO_ERROR) {
    std::string msg = ErrorCodeName(f->goaway.error_code);
    if (f->goaway.opaque_data_len > 0) {
      msg += ": " + std::string(reinterpret_cast<const char*>(f->goaway.opaque_data), f->goaway.opaque_data_len);
    }
    static_cast<Session*>(user)->NoteProtocolError(msg);
  }
  return 0;
}

void SetErrorCallback(nghttp2_session_callbacks* cbs) {
  nghttp2_session_callbacks_set_error_callback2(cbs, ErrorCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, FrameSendCb);
}

Session::~Session() {
  MutexLock l(mu_);
  if (session_) nghttp2_session_del(session_);
  session_ = nullptr;
}

// The task holds self, so the session outlives its writer. writerDone_ closes after the loop has
// returned, and whoever waits on it knows the last write is over.
void Session::StartWriter(std::shared_ptr<Session> self) {
  Go("http2.writeLoop", [self] {
    self->WriterLoop();
    self->writerDone_.Close();
  });
}

void Session::FailLocked(Error err) {
  // The first cause stays: a later failure, often just a result of the first, does not replace it,
  // and the streams are told the stored one.
  if (!connErr_) connErr_ = std::move(err);
  closing_ = true;
  OnConnFailedLocked(connErr_);
  writerCv_.Broadcast();
  streamCv_.Broadcast();
}

void Session::WriterLoop() {
  std::string out;
  for (;;) {
    out.clear();
    {
      MutexLock l(mu_);
      for (;;) {
        if (closing_ && !nghttp2_session_want_write(session_)) break;
        if (nghttp2_session_want_write(session_)) {
          const uint8_t* data = nullptr;
          ssize_t n;
          while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
            // The data belongs to nghttp2 and is valid until the next mem_send, so it is copied
            // before the loop goes on.
            out.append(reinterpret_cast<const char*>(data), size_t(n));
            // Bounds the time under mu_. The check follows the append, so a batch can pass 256 KiB
            // by one chunk.
            if (out.size() >= 256 << 10) break;
          }
          if (n < 0) {
            FailLocked(NewError(std::string("http2: ") + nghttp2_strerror(int(n))));
            break;
          }
          if (!out.empty()) break;
        }
        // Closing, the reader is gone: what nghttp2 still holds (data waiting for a window
        // update) can never leave, so waiting for it would never end.
        if (closing_) break;
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
          // Both sides are done (GOAWAY exchanged and streams finished, or a protocol error).
          if (!protoErr_.empty() && !connErr_) connErr_ = NewError("http2: protocol error: " + protoErr_);
          closing_ = true;
          break;
        }
        writerCv_.Wait(mu_);
      }
      streamCv_.Broadcast();  // queued bodies shrank
      if (out.empty()) {
        // Closing: whatever reads still wait end with the connection.
        l.Unlock();
        (void)conn_->Close();
        return;
      }
    }
    // Written without mu_, so a slow peer does not block the reader or the handlers.
    if (Error e = net::WriteString(*conn_, out)) {
      MutexLock l(mu_);
      FailLocked(WrapError("http2: write: " + e.Message(), e));
      l.Unlock();
      (void)conn_->Close();
      return;
    }
  }
}

Error Session::ReadLoop() {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = conn_->Read(buf);
    MutexLock l(mu_);
    // Another task may have ended the session during the unlocked read; the bytes just read are
    // then dropped.
    if (closing_) return connErr_;
    if (!n.ok()) {
      Error e = n.err() == net::ErrEOF() ? NewError("http2: connection closed by peer") : n.err();
      FailLocked(e);
      return e;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
    if (rv < 0) {
      Error e = NewError(std::string("http2: ") + ToLowerASCII(nghttp2_strerror(int(rv))));
      // Let the GOAWAY the session queued go out before the connection ends.
      closing_ = true;
      if (!connErr_) connErr_ = e;
      OnConnFailedLocked(e);
      writerCv_.Broadcast();
      streamCv_.Broadcast();
      return e;
    }
    KickLocked();
    if (closing_) return connErr_;
    // KickLocked has already signalled for this case, so a queued GOAWAY still goes out before the
    // writer closes the connection.
    if (!nghttp2_session_want_read(session_)) {
      // The session ended itself: after a GOAWAY, or a protocol error it answered with one.
      Error e = protoErr_.empty() ? Error() : NewError("http2: protocol error: " + protoErr_);
      closing_ = true;
      if (e && !connErr_) connErr_ = e;
      OnConnFailedLocked(e ? e : NewError("http2: connection closed"));
      writerCv_.Broadcast();
      streamCv_.Broadcast();
      return e;
    }
  }
}

}  // namespace hollin::http::h2
