// What the HTTP/2 client and server share: one nghttp2 session over a net::Conn, fed by a read
// loop and drained by a writer task. Every session call happens under mu_; no I/O happens under
// it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/http/header.h"
#include "base/net/conn.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"

namespace hollin::http::h2 {

inline constexpr int32_t kStreamWindow = 4 << 20;
inline constexpr int32_t kConnWindow = 16 << 20;
// Bytes a writer may queue on one stream before it waits for the peer.
inline constexpr size_t kMaxQueuedPerStream = 1 << 20;

// A received body: bytes arrive from the read loop, the reader takes them and gives the flow
// control window back.
struct InBuffer {
  std::string data;
  size_t off = 0;
  bool eof = false;
  Error err;
  size_t Len() const { return data.size() - off; }
};

// Headers that mean something only on one HTTP/1 connection, not sent over HTTP/2.
bool ConnectionSpecific(std::string_view lowerName);
std::string Lower(std::string_view s);

struct Nv {
  std::string name, value;
};
std::vector<nghttp2_nv> MakeNvs(const std::vector<Nv>& in);

// "stream error: stream ID 3; PROTOCOL_ERROR".
std::string ErrorCodeName(uint32_t code);

// Installs the callback that records protocol errors on the Session passed as user data.
void SetErrorCallback(nghttp2_session_callbacks* cbs);

class Session {
 public:
  virtual ~Session();
  // For the nghttp2 error callback.
  void NoteProtocolError(std::string_view msg) HOLLIN_NO_THREAD_SAFETY_ANALYSIS { protoErr_ = std::string(msg); }
  // For the nghttp2 frame-sent callback, which runs inside the writer's send, under mu_.
  virtual void OnFrameSentLocked(const nghttp2_frame*) HOLLIN_NO_THREAD_SAFETY_ANALYSIS {}

 protected:
  Session(net::ConnPtr conn, hollin::Logf logf) : conn_(std::move(conn)), logf_(std::move(logf)) {}

  // Starts the writer task. session_ must exist.
  void StartWriter(std::shared_ptr<Session> self);
  // Reads until the connection or the session ends; returns why.
  Error ReadLoop() HOLLIN_EXCLUDES(mu_);
  // Wakes the writer after session calls that queue frames.
  // Wakes the writer only when it has something to do (frames to send, or the session ending),
  // so reads that queue nothing cost no wake-up.
  void KickLocked() HOLLIN_REQUIRES(mu_) {
    if (closing_ || session_ == nullptr || nghttp2_session_want_write(session_) ||
        !nghttp2_session_want_read(session_)) {
      writerCv_.Signal();
    }
  }
  // Ends the connection: every stream learns err through OnConnFailedLocked.
  void FailLocked(Error err) HOLLIN_REQUIRES(mu_);
  virtual void OnConnFailedLocked(const Error& err) HOLLIN_REQUIRES(mu_) = 0;

  net::ConnPtr conn_;
  hollin::Logf logf_;
  Mutex mu_;
  CondVar writerCv_;
  // Stream readers and writers waiting on buffers.
  CondVar streamCv_;
  nghttp2_session* session_ HOLLIN_PT_GUARDED_BY(mu_) = nullptr;
  Error connErr_ HOLLIN_GUARDED_BY(mu_);
  // The last protocol violation nghttp2 reported (it answers them with GOAWAY by itself).
  std::string protoErr_ HOLLIN_GUARDED_BY(mu_);
  bool closing_ HOLLIN_GUARDED_BY(mu_) = false;
  Signal writerDone_;

 private:
  void WriterLoop() HOLLIN_EXCLUDES(mu_);
};

}  // namespace hollin::http::h2
