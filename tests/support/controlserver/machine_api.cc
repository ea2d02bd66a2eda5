#include "support/controlserver/machine_api.h"

#include "base/clock.h"
#include "base/context.h"
#include "base/json/json.h"
#include "base/net/io.h"
#include "base/zstd/zstd.h"

namespace hollin::testsupport {

MachineAPI::MachineAPI(ControlServer& s) : s_(s) {
  auto& mux = *s.Mux();
  mux.HandleFunc("/machine/register", [this](http::ResponseWriter& w, http::Request& req) {
    std::optional<Reply> r;
    {
      MutexLock l(mu_);
      r = pop(register_);
    }
    if (r && r->Hang) {
      req.Context().Done().Wait();
      return;
    }
    if (r && r->Hold && r->Hold->Wait(req.Context())) return;
    writeReply(w, r.value_or(Reply{200, {}, kDefaultRegister}));
  });
  mux.HandleFunc("/machine/map", [this](http::ResponseWriter& w, http::Request& r) { serveMap(w, r); });
  mux.HandleFunc("/machine/set-dns", [this](http::ResponseWriter& w, http::Request&) {
    std::optional<Reply> r;
    {
      MutexLock l(mu_);
      r = pop(setDNS_);
    }
    writeReply(w, r.value_or(Reply{200, {}, "{}"}));
  });
  mux.HandleFunc("/machine/set-device-attr", [this](http::ResponseWriter& w, http::Request&) {
    std::optional<Reply> r;
    {
      MutexLock l(mu_);
      r = pop(setAttr_);
    }
    writeReply(w, r.value_or(Reply{200, {}, ""}));
  });
  auto ping = [this](http::ResponseWriter& w, http::Request& r) {
    auto body = r.Body ? net::ReadAll(*r.Body) : Result<std::string>(std::string());
    {
      MutexLock l(mu_);
      if (r.Method == "HEAD") {
        ++headPings_;
      } else {
        pingResults_.push_back(body.ok() ? *body : std::string());
      }
    }
    w.WriteHeader(200);
  };
  mux.HandleFunc("/ping-result", ping);
  s.OuterMux()->HandleFunc("/ping-result", ping);
}

MachineAPI::~MachineAPI() { frames_.Close(); }

std::optional<Reply> MachineAPI::pop(std::deque<Reply>& q) {
  if (q.empty()) return std::nullopt;
  Reply r = std::move(q.front());
  q.pop_front();
  return r;
}

void MachineAPI::writeReply(http::ResponseWriter& w, const Reply& r) {
  for (const auto& [k, v] : r.Header) w.Header().Set(k, v);
  w.WriteHeader(r.Status);
  if (!r.Body.empty()) (void)net::WriteString(w, r.Body);
}

void MachineAPI::QueueRegister(Reply r) {
  MutexLock l(mu_);
  register_.push_back(std::move(r));
}
void MachineAPI::QueueMap(Reply r) {
  MutexLock l(mu_);
  map_.push_back(std::move(r));
}
void MachineAPI::QueueSetDNS(Reply r) {
  MutexLock l(mu_);
  setDNS_.push_back(std::move(r));
}
void MachineAPI::QueueSetDeviceAttr(Reply r) {
  MutexLock l(mu_);
  setAttr_.push_back(std::move(r));
}

void MachineAPI::SendMap(std::string_view jsonText) {
  zstd::Encoder enc;
  std::string z;
  if (Error e = enc.EncodeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jsonText.data()),
                                                      jsonText.size()),
                              z)) {
    Fatal("test control server: zstd: " + e.Message());
  }
  std::string frame;
  const uint32_t n = uint32_t(z.size());
  for (int i = 0; i < 4; i++) frame.push_back(char(n >> (8 * i)));
  frame += z;
  SendRawFrame(std::move(frame));
}

void MachineAPI::SendRawFrame(std::string bytes) { frames_.Send(std::optional<std::string>(std::move(bytes))); }

void MachineAPI::EndStream() { frames_.Send(std::optional<std::string>()); }

int MachineAPI::StreamsOpened() const {
  MutexLock l(mu_);
  return streams_;
}

void MachineAPI::serveMap(http::ResponseWriter& w, http::Request& r) {
  auto body = r.Body ? net::ReadAll(*r.Body) : Result<std::string>(std::string());
  json::Value req;
  if (!body.ok() || json::Unmarshal(*body, req)) return http::ReplyError(w, "bad map request", 400);
  const json::Value* stream = req.Find("Stream");
  const bool streaming = stream && stream->AsBool();
  std::optional<Reply> scripted;
  {
    MutexLock l(mu_);
    if (!map_.empty() && (streaming || !map_.front().StreamOnly)) scripted = pop(map_);
  }
  if (scripted) return writeReply(w, *scripted);
  w.WriteHeader(200);
  (void)w.Flush();
  if (!streaming) return;
  {
    MutexLock l(mu_);
    ++streams_;
  }
  for (;;) {
    auto f = frames_.Recv(r.Context());
    if (!f || !*f) return;  // the client went away, or the test ended the stream
    if (net::WriteString(w, **f) || w.Flush()) return;
  }
}

std::vector<json::Value> MachineAPI::Requests(std::string_view path) const {
  std::vector<json::Value> out;
  for (const auto& nr : s_.NoiseRequests()) {
    if (nr.Path != path) continue;
    json::Value v;
    if (json::Unmarshal(nr.Body, v)) v = json::Value::String(nr.Body);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> MachineAPI::Logouts() const {
  std::vector<std::string> out;
  const Time now = DefaultClock().Now();
  for (const auto& req : Requests("/machine/register")) {
    const json::Value* exp = req.Find("Expiry");
    const json::Value* nk = req.Find("NodeKey");
    if (!exp || !exp->IsString() || !nk || !nk->IsString()) continue;
    auto t = Time::ParseRFC3339(exp->AsString());
    // The zero time asks for no particular expiry.
    if (!t.ok() || t->IsZero() || !t->Before(now)) continue;
    out.push_back(nk->AsString());
  }
  return out;
}

std::vector<http::Header> MachineAPI::RequestHeaders(std::string_view path) const {
  std::vector<http::Header> out;
  for (const auto& nr : s_.NoiseRequests()) {
    if (nr.Path == path) out.push_back(nr.Header);
  }
  return out;
}

std::vector<std::string> MachineAPI::PingResults() const {
  MutexLock l(mu_);
  return pingResults_;
}

int MachineAPI::HeadPings() const {
  MutexLock l(mu_);
  return headPings_;
}

std::string MachineAPI::URL(std::string_view path) const { return "http://" + s_.Addr() + std::string(path); }

}  // namespace hollin::testsupport
