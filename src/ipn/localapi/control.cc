// Routes that ask the coordination server for things on the node's behalf, and the dial route,
// which turns a request into a raw byte stream through the node's dialer.
#include <algorithm>
#include <limits>

#include "base/chan.h"
#include "base/io/io.h"
#include "base/strconv.h"
#include "base/task.h"
#include "ipn/localapi/internal.h"
#include "vellcfg/ids.h"

namespace hollin::localapi::detail {
namespace {

// The control channel ignores the host, but only an https URL is carried over it: a plain http one
// would be dialled by name.
constexpr std::string_view kControlBase = "https://control.invalid";
constexpr Duration kIDTokenTimeout = std::chrono::seconds(60);

// Sends body to path over the control channel and relays the server's status and body.
template <class T>
void relayControlRequest(Handler& h, http::ResponseWriter& w, const Context& ctx, std::string_view path,
                         const T& body, bool jsonReply) {
  auto enc = json::Marshal(body);
  if (!enc) return replyError(w, enc.err().Message(), 500);
  auto req = http::NewRequest(ctx, "POST", std::string(kControlBase) + std::string(path), *enc);
  if (!req) return replyError(w, req.err().Message(), 500);
  auto res = h.LocalBackend()->DoNoiseRequest(*req);
  if (!res) return replyError(w, res.err().Message(), 500);
  http::ResponsePtr resp = *res;
  if (jsonReply) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(resp->StatusCode);
  if (resp->Body) {
    (void)io::Copy(w, *resp->Body);
    (void)resp->Body->Close();
  }
}

}  // namespace

void serveIDToken(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "id-token access denied", 403);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return replyError(w, "no netmap", 503);
  std::string aud(TrimSpace(r.FormValue("aud")));
  if (aud.empty()) return replyError(w, "no audience requested", 400);
  vellcfg::TokenRequest req{vellcfg::CurrentCapabilityVersion, nm->NodeKey, aud};
  // The caller leaving does not cancel the issuance, but it is bounded.
  auto [ctx, cancel] = WithTimeout(Background(), kIDTokenTimeout, &h.clock());
  relayControlRequest(h, w, ctx, "/machine/id-token", req, false);
  cancel();
}

void serveQueryFeature(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  std::string feature = r.FormValue("feature");
  if (feature.empty()) return replyError(w, "missing feature", 500);
  auto nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return replyError(w, "no netmap", 503);
  vellcfg::QueryFeatureRequest req{feature, nm->NodeKey};
  relayControlRequest(h, w, r.Context(), "/machine/feature/query", req, true);
}

void serveSetDNS(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "want POST", 400);
  if (Error err = h.LocalBackend()->SetDNS(r.Context(), r.FormValue("name"), r.FormValue("value"))) {
    return WriteErrorJSON(w, err);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)net::WriteString(w, "{}\n");
}

void serveSetExpirySooner(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "POST required", 405);
  std::string s = r.FormValue("expiry");
  if (s.empty()) return replyError(w, "missing 'expiry' parameter, a unix timestamp", 400);
  auto secs = ParseInt(s, 10, 64);
  if (!secs) return replyError(w, "can't parse expiry time, expects a unix timestamp", 400);
  if (Error err = h.LocalBackend()->SetExpirySooner(r.Context(), Time::Unix(*secs, 0))) {
    return replyError(w, err.Message(), 400);
  }
  w.Header().Set("Content-Type", "text/plain");
  (void)net::WriteString(w, "done\n");
}

void serveSetDeviceAttrs(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "set-device-attrs access denied", 403);
  if (r.Method != "PATCH") return replyError(w, "only PATCH allowed", 405);
  auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  if (!body) return replyError(w, body.err().Message(), 400);
  vellcfg::AttrUpdate attrs;
  if (Error err = json::Unmarshal(*body, attrs)) return replyError(w, err.Message(), 400);
  if (Error err = h.LocalBackend()->SetDeviceAttrs(r.Context(), attrs)) {
    return replyError(w, err.Message(), 500);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)net::WriteString(w, "{}\n");
}

void serveSetPushDeviceToken(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "set push device token access denied", 403);
  if (r.Method != "POST") return replyError(w, "unsupported method", 405);
  auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  apitype::SetPushDeviceTokenRequest req;
  if (!body || json::Unmarshal(*body, req)) return replyError(w, "invalid JSON body", 400);
  h.LocalBackend()->SetPushDeviceToken(req.PushDeviceToken);
  w.WriteHeader(200);
}

void serveHandlePushMessage(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "handle push message not allowed", 403);
  if (r.Method != "POST") return replyError(w, "unsupported method", 405);
  auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  if (!body) return replyError(w, "failed to decode JSON body: " + body.err().Message(), 400);
  std::map<std::string, json::Value> msg;
  if (Error err = json::Unmarshal(*body, msg)) {
    return replyError(w, "failed to decode JSON body: " + err.Message(), 400);
  }
  auto text = json::Marshal(msg);
  h.Logf("localapi: got push message: %v", text ? *text : std::string("{}"));
  w.WriteHeader(204);
}

namespace {
struct setGUIVisibleRequest {
  bool IsVisible = false;
  std::string SessionID;
  HOLLIN_RECORD(setGUIVisibleRequest, "localapi.setGUIVisibleRequest", HOLLIN_FIELD(IsVisible),
                HOLLIN_FIELD(SessionID))
};
}  // namespace

void serveSetGUIVisible(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "set-gui-visible access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  setGUIVisibleRequest req;
  if (!body || json::Unmarshal(*body, req)) return replyError(w, "invalid JSON body", 400);
  w.WriteHeader(200);
}

namespace {

// The taken-over client connection: what the server had already read from it comes first.
class bufferedConn final : public net::Conn {
 public:
  bufferedConn(net::ConnPtr c, std::string buffered) : c_(std::move(c)), buf_(std::move(buffered)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (off_ < buf_.size()) {
      size_t n = std::min(p.size(), buf_.size() - off_);
      std::copy_n(buf_.data() + off_, n, reinterpret_cast<char*>(p.data()));
      off_ += n;
      if (off_ == buf_.size()) std::string().swap(buf_), off_ = 0;
      return n;
    }
    return c_->Read(p);
  }
  Result<size_t> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  std::string buf_;
  size_t off_ = 0;
};

}  // namespace

// Each direction copies in 64 KiB steps, so a bulk transfer takes few system calls.
constexpr size_t kDialCopyBuffer = 64 << 10;

void serveDial(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "dial access denied", 403);
  if (r.Method != "POST") return replyError(w, "POST required", 405);
  if (r.Header.Get("Connection").find("upgrade") == std::string::npos || r.Header.Get("Upgrade") != "cv-dial") {
    return replyError(w, "bad cv-dial upgrade", 400);
  }
  std::string host = r.Header.Get("Dial-Host");
  std::string port = r.Header.Get("Dial-Port");
  if (host.empty() || port.empty()) return replyError(w, "missing Dial-Host or Dial-Port header", 400);
  std::string network = r.Header.Get("Dial-Network");
  if (network.empty()) network = "tcp";
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  Backend& b = *h.LocalBackend();
  auto plan = b.UserDialPlan(r.Context(), network, addr);
  if (!plan) return replyError(w, "resolve failure: " + plan.err().Message(), 502);
  if (!plan->ViaNode) {
    w.Header().Set("Dial-Self", "true");
    w.Header().Set("Dial-Addr", plan->Addr.String());
    w.WriteHeader(200);
    return;
  }
  if (r.ProtoMajor != 1) return replyError(w, "make request over HTTP/1", 400);
  auto out = b.UserDial(r.Context(), network, addr);
  if (!out) return replyError(w, "dial failure: " + out.err().Message(), 502);
  net::ConnPtr outConn = *out;
  w.Header().Set("Upgrade", "cv-dial");
  w.Header().Set("Connection", "upgrade");
  w.WriteHeader(101);
  auto hj = w.Hijack();
  if (!hj) {
    h.Logf("localapi dial Hijack error: %v", hj.err());
    (void)outConn->Close();
    return;
  }
  net::ConnPtr client = std::make_shared<bufferedConn>(hj->Conn, std::move(hj->Buffered));
  Chan<Error> errc(1);
  WaitGroup wg;
  wg.Go("localapi-dial-down", [&] {
    std::vector<uint8_t> buf(kDialCopyBuffer);
    auto n = io::CopyBuffer(*client, *outConn, buf);
    errc.Send(n ? Error() : n.err());
  });
  wg.Go("localapi-dial-up", [&] {
    std::vector<uint8_t> buf(kDialCopyBuffer);
    auto n = io::CopyBuffer(*outConn, *client, buf);
    errc.Send(n ? Error() : n.err());
  });
  (void)errc.Recv();
  (void)client->Close();
  (void)outConn->Close();
  wg.Wait();
}

}  // namespace hollin::localapi::detail
