// Fakes shared by the logger's tests: a buffer that keeps what is written, and a transport that
// answers from a function and keeps every request.
#pragma once

#include <chrono>
#include <deque>
#include <thread>

#include "base/http/client.h"
#include "base/net/io.h"
#include "logvell/logvell.h"

namespace hollin::logvell::testing {

// Polls in real time, because the loggers under test run on a fake clock while their upload task
// is a real thread. The condition is called repeatedly, so it must tolerate that; a timeout
// returns false for the caller to assert on.
template <class F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Keeps written records; the upload task reads them only when readable is set.
class RecordingBuffer final : public Buffer {
 public:
  // Scripted entries come first and ignore readable_. Each call is counted, even one that finds
  // nothing, which lets a test see that the upload task has looked. Lines are appended to out, not
  // assigned.
  Result<bool> TryReadLine(std::string& out) override {
    MutexLock lk(mu_);
    reads_++;
    if (!scripted_.empty()) {
      auto r = std::move(scripted_.front());
      // Removed before the error check, so a scripted error is handed out once and the next call
      // moves on.
      scripted_.pop_front();
      if (!r.ok()) return r.err();
      out += *r;
      return true;
    }
    if (!readable_ || next_ >= recs_.size()) return false;
    // Advances an index instead of removing the record, so Records still shows the full history
    // after an upload.
    out += recs_[next_++];
    return true;
  }
  Result<size_t> Write(std::string_view record) override {
    MutexLock lk(mu_);
    recs_.emplace_back(record);
    return record.size();
  }
  std::vector<std::string> Records() {
    MutexLock lk(mu_);
    return recs_;
  }
  void SetReadable(bool r) {
    MutexLock lk(mu_);
    readable_ = r;
  }
  // Lines (or errors) handed out before the written records.
  void Script(Result<std::string> r) {
    MutexLock lk(mu_);
    scripted_.push_back(std::move(r));
  }
  int Reads() {
    MutexLock lk(mu_);
    return reads_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> recs_ HOLLIN_GUARDED_BY(mu_);
  std::deque<Result<std::string>> scripted_ HOLLIN_GUARDED_BY(mu_);
  size_t next_ HOLLIN_GUARDED_BY(mu_) = 0;
  bool readable_ HOLLIN_GUARDED_BY(mu_) = false;
  int reads_ HOLLIN_GUARDED_BY(mu_) = 0;
};

struct SeenRequest {
  std::string method, url, body;
  http::Header header;
};

struct Answer {
  int status = 200;
  std::string retryAfter;
  std::string body;
};

class FakeTransport final : public http::RoundTripper {
 public:
  explicit FakeTransport(std::function<Answer(const SeenRequest&)> fn) : fn_(std::move(fn)) {}
  // Answers with a response even for failure statuses; the caller never gets a transport error
  // from here. The request body is read to its end so that tests can compare it whole.
  Result<http::ResponsePtr> RoundTrip(http::Request& req) override {
    SeenRequest s;
    s.method = req.Method;
    s.url = req.URL.String();
    s.header = req.Header;
    if (req.Body) {
      auto all = net::ReadAll(*req.Body);
      if (all.ok()) s.body = *all;
    }
    // Called without the lock, so the function may itself call Seen. The request is recorded only
    // afterwards: when Seen shows n requests, the function has already answered all n.
    Answer a = fn_(s);
    {
      MutexLock lk(mu_);
      seen_.push_back(s);
    }
    auto resp = std::make_shared<http::Response>();
    resp->StatusCode = a.status;
    resp->Status = std::to_string(a.status);
    if (!a.retryAfter.empty()) resp->Header.Set("Retry-After", a.retryAfter);
    resp->Body = http::StringBody(a.body);
    return resp;
  }
  std::vector<SeenRequest> Seen() {
    MutexLock lk(mu_);
    return seen_;
  }

 private:
  std::function<Answer(const SeenRequest&)> fn_;
  Mutex mu_;
  std::vector<SeenRequest> seen_ HOLLIN_GUARDED_BY(mu_);
};

// Collects what the logger echoes.
class EchoWriter final : public net::Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override {
    MutexLock lk(mu_);
    // Successive writes run together, so tests compare the whole echo as one text.
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  std::string Text() {
    MutexLock lk(mu_);
    return text_;
  }

 private:
  Mutex mu_;
  std::string text_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::logvell::testing
