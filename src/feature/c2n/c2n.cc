#include "feature/c2n/c2n.h"

#include <chrono>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/wire.h"
#include "base/io/io.h"
#include "base/time.h"
#include "control/controlclient/controlclient.h"
#include "feature/feature.h"

namespace hollin::c2n {
namespace {

constexpr Duration kDefaultHandlerTimeout = std::chrono::seconds(60);
constexpr Duration kPostTimeout = std::chrono::seconds(60);

// Keeps a handler's reply in memory: the status is 200 unless the handler sets another, and the
// headers are those at the first WriteHeader or Write.
class responseRecorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (wrote_) return;
    wrote_ = true;
    code_ = code;
    sent_ = header_;
  }
  Error Flush() override {
    WriteHeader(code_);
    return {};
  }
  int Status() const override { return wrote_ ? code_ : 0; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (!wrote_) {
      // As the runtime's server does, so the recorded reply is the one a client would get.
      if (!header_.Has("Content-Type") && !header_.Has("Transfer-Encoding") && !p.empty()) {
        header_.Set("Content-Type", http::DetectContentType(p));
      }
      WriteHeader(code_);
    }
    body_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }

  // Status line, headers and body, framed by the body's length.
  std::string Serialize() const {
    http::Header h = wrote_ ? sent_ : header_;
    h.Del("Transfer-Encoding");
    h.Del("Content-Length");
    const bool bodyAllowed = !(code_ / 100 == 1 || code_ == 204 || code_ == 304);
    if (bodyAllowed) h.Set("Content-Length", std::to_string(body_.size()));
    std::string out = http::wire::SerializeResponseHead(code_, http::StatusText(code_), h);
    if (bodyAllowed) out += body_;
    return out;
  }

 private:
  http::Header header_, sent_;
  bool wrote_ = false;
  int code_ = 200;
  std::string body_;
};

Duration handlerTimeout(const http::Request& r) {
  if (!r.Header.Has("C2n-Handler-Timeout")) return kDefaultHandlerTimeout;
  auto d = ParseDuration(r.Header.Get("C2n-Handler-Timeout"));
  // A value that does not parse is no time at all: the handler starts with an ended context.
  return d.ok() ? *d : Duration::zero();
}

Duration roundMs(Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

}  // namespace

void answerC2NPing(const Logf& logf, const http::HandlerPtr& h, const http::Client& c,
                   const vellcfg::PingRequest& pr) {
  if (!h) {
    logf("answerC2NPing: c2nHandler not defined");
    return;
  }
  io::StringReader payload(std::string(pr.Payload.begin(), pr.Payload.end()));
  io::BufferedReader br(&payload, 4096);
  auto parsed = http::ReadRequest(br);
  if (!parsed.ok()) {
    logf("answerC2NPing: ReadRequest: %v", parsed.err());
    return;
  }
  http::RequestPtr req = *parsed;
  if (pr.Log) logf("answerC2NPing: got c2n request for %v ...", req->RequestURI);

  responseRecorder rec;
  {
    auto [ctx, cancel] = WithTimeout(Background(), handlerTimeout(*req));
    req->SetContext(ctx);
    h->ServeHTTP(rec, *req);
    cancel();
  }
  // A handler that overran still has what it recorded posted.
  std::string reply = rec.Serialize();

  auto [ctx, cancel] = WithTimeout(Background(), kPostTimeout);
  auto post = http::NewRequest(ctx, "POST", pr.URL, std::move(reply));
  if (!post.ok()) {
    logf("answerC2NPing: NewRequestWithContext: %v", post.err());
    cancel();
    return;
  }
  if (pr.Log) logf("answerC2NPing: sending POST ping to %v ...", pr.URL);
  Clock& clock = DefaultClock();
  const Time t0 = clock.Now();
  auto resp = c.Do(*post);
  const Duration d = roundMs(clock.Since(t0));
  if (!resp.ok()) {
    logf("answerC2NPing error: %v to %v (after %v)", resp.err(), pr.URL, d);
  } else {
    if ((*resp)->Body) (void)(*resp)->Body->Close();
    if (pr.Log) logf("answerC2NPing complete to %v (after %v)", pr.URL, d);
  }
  cancel();
}

void Init() {
  feature::Registration reg = feature::Register("c2n");
  reg.Set(controlclient::HookAnswerC2NPing, answerC2NPing);
}

}  // namespace hollin::c2n
