#include "support/controlserver/control_server.h"

#include <cstring>

#include "base/fmt.h"
#include "base/net/io.h"
#include "base/strconv.h"

namespace hollin::testsupport {

ServerNoiseConn::ServerNoiseConn(net::ConnPtr raw, const ResponderResult& keys)
    : raw_(raw), peer_(raw, keys.rxKey, keys.txKey) {}

Result<size_t> ServerNoiseConn::Read(std::span<uint8_t> p) {
  MutexLock l(rmu_);
  while (pending_.empty()) {
    auto r = peer_.ReadRecord();
    if (!r.ok()) return r.err();
    pending_ = std::move(*r);
  }
  size_t n = std::min(p.size(), pending_.size());
  std::memcpy(p.data(), pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

Result<size_t> ServerNoiseConn::Write(std::span<const uint8_t> p) {
  MutexLock l(wmu_);
  for (size_t off = 0; off < p.size(); off += 4077) {
    if (Error e = peer_.WriteRecord(p.subspan(off, std::min<size_t>(4077, p.size() - off)))) {
      return net::PartialWrite(off, e);
    }
  }
  return p.size();
}

Error ServerNoiseConn::WriteTampered(std::string_view p) {
  MutexLock l(wmu_);
  std::string rec = RecordPeer::Seal(std::array<uint8_t, 32>{}, 0, AsBytes(p));
  rec[3] ^= 1;
  return net::WriteAll(*raw_, AsBytes(rec));
}

ControlServer::ControlServer(Options opts) : opts_(std::move(opts)) {
  key_ = opts_.Key.IsZero() ? key::NewMachine() : opts_.Key;
  outer_->HandleFunc("/key", [this](http::ResponseWriter& w, http::Request& r) { serveKey(w, r); });
  outer_->HandleFunc("/cv2021", [this](http::ResponseWriter& w, http::Request& r) { serveUpgrade(w, r); });
  server_.Handler = outer_;
  auto ln = net::Listen("tcp", opts_.Addr);
  if (!ln.ok()) Fatal("test control server: " + ln.err().Message());
  ln_ = *ln;
  net::ListenerPtr serve = ln_;
  if (opts_.TLS) {
    auto cfg = std::make_shared<tls::Config>();
    auto cert = opts_.Cert;
    if (!cert) {
      auto ss = tls::GenerateSelfSigned({"127.0.0.1", "localhost"});
      if (!ss.ok()) Fatal("test control server: " + ss.err().Message());
      auto kp = std::make_shared<tls::KeyPair>();
      kp->Certificate = {ss->cert};
      kp->Key = ss->key;
      cert = kp;
    }
    cfg->Certificates = {cert};
    serve = std::make_shared<tls::Listener>(ln_, cfg);
  }
  wg_.Go("controlserver.serve", [this, serve] { (void)server_.Serve(serve); });
}

ControlServer::~ControlServer() { Close(); }

void ControlServer::Close() {
  if (closed_.exchange(true)) return;
  (void)server_.Close();
  DropNoiseConns();
  wg_.Wait();
  upgrading_.Wait();
}

void ControlServer::DropNoiseConns() {
  std::vector<net::ConnPtr> cs;
  {
    MutexLock l(mu_);
    cs.swap(conns_);
  }
  for (auto& c : cs) (void)c->Close();
}

void ControlServer::ForgetRequests() {
  MutexLock l(mu_);
  upgrades_.clear();
  upgrades_.shrink_to_fit();
  noiseRequests_.clear();
  noiseRequests_.shrink_to_fit();
  machineKeys_.clear();
  machineKeys_.shrink_to_fit();
}

std::string ControlServer::Addr() const { return ln_->Addr()->String(); }

std::string ControlServer::Port() const {
  std::string a = Addr();
  return a.substr(a.rfind(':') + 1);
}

void ControlServer::SetEarlyPayload(std::optional<std::string> body, std::optional<uint32_t> lengthField) {
  MutexLock l(mu_);
  early_ = std::move(body);
  earlyLen_ = lengthField;
}

std::vector<http::Header> ControlServer::UpgradeRequests() {
  MutexLock l(mu_);
  return upgrades_;
}

std::vector<key::MachinePublic> ControlServer::MachineKeys() {
  MutexLock l(mu_);
  return machineKeys_;
}

std::vector<ControlServer::NoiseRequest> ControlServer::NoiseRequests() {
  MutexLock l(mu_);
  return noiseRequests_;
}

void ControlServer::serveKey(http::ResponseWriter& w, http::Request& r) {
  if (r.FormValue("v") != "148") {
    http::ReplyError(w, "bad version", 400);
    return;
  }
  std::optional<std::string> custom;
  {
    MutexLock l(mu_);
    custom = keyBody_;
  }
  if (custom) {
    (void)net::WriteString(w, *custom);
    return;
  }
  std::string hex = HexEncode(key_.Public().UntypedBytes());
  if (bareKey) {
    (void)net::WriteString(w, hex);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  (void)net::WriteString(w, "{\"legacyPublicKey\":\"mkey:" + std::string(64, '0') +
                                "\",\"publicKey\":\"" + key_.Public().String() + "\"}");
}

void ControlServer::SetKeyBody(std::optional<std::string> body) {
  MutexLock l(mu_);
  keyBody_ = std::move(body);
}

void ControlServer::serveUpgrade(http::ResponseWriter& w, http::Request& r) {
  // The HTTP server does not wait for hijacked connections' handlers; Close waits for these.
  upgrading_.Add();
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{upgrading_};
  if (OnUpgrade) OnUpgrade();
  {
    MutexLock l(mu_);
    upgrades_.push_back(r.Header);
  }
  if (r.Method != "POST") return http::ReplyError(w, "method", 405);
  if (r.Header.Get("Upgrade") != "corvane-control-protocol" || r.Header.Get("Connection") != "upgrade") {
    return http::ReplyError(w, "not an upgrade", 400);
  }
  auto init = Base64Decode(r.Header.Get("X-Corvane-Handshake"));
  if (!init.ok()) return http::ReplyError(w, "bad handshake header", 400);
  Fault f = fault.load();
  if (f == Fault::status200) {
    (void)net::WriteString(w, "hello");
    return;
  }
  if (f == Fault::status403) return http::ReplyError(w, "forbidden", 403);

  auto hj = w.Hijack();
  if (!hj.ok()) return;
  net::ConnPtr raw = hj->Buffered.empty() ? hj->Conn : net::WithPrefix(hj->Conn, hj->Buffered);
  {
    MutexLock l(mu_);
    if (closed_.load()) {
      (void)raw->Close();
      return;
    }
    conns_.push_back(raw);
  }
  std::string token = f == Fault::wrongUpgrade ? "websocket" : "corvane-control-protocol";
  if (net::WriteString(*raw, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + token +
                                 "\r\nConnection: upgrade\r\n\r\n")) {
    return;
  }
  if (f == Fault::wrongUpgrade) return;
  Bytes initBytes(init->begin(), init->end());
  auto res = RespondIK(initBytes, key_, opts_.Version);
  if (!res.ok() || f == Fault::noiseError) {
    std::string msg = res.ok() ? "test refusal" : res.err().Message();
    std::string m = std::string("\x03", 1) + char(msg.size() >> 8) + char(msg.size()) + msg;
    (void)net::WriteString(*raw, m);
    (void)raw->Close();
    return;
  }
  if (f == Fault::wrongLength) {
    std::string m = std::string("\x02\x00\x2f", 3) + std::string(47, '\0');
    (void)net::WriteString(*raw, m);
    return;
  }
  if (Error e = net::WriteAll(*raw, res->response)) return;
  auto conn = std::make_shared<ServerNoiseConn>(raw, *res);
  {
    MutexLock l(mu_);
    machineKeys_.push_back(res->clientMachineKey);
  }
  noiseConns_++;
  if (f == Fault::tamperedRecord) {
    (void)conn->WriteTampered("tampered");
    return;
  }
  std::optional<std::string> early;
  std::optional<uint32_t> earlyLen;
  {
    MutexLock l(mu_);
    early = early_;
    earlyLen = earlyLen_;
  }
  if (early) {
    uint32_t n = earlyLen.value_or(uint32_t(early->size()));
    std::string hdr("\xff\xff\xff" "CV", 5);
    for (int i = 3; i >= 0; i--) hdr.push_back(char(n >> (8 * i)));
    if (net::WriteString(*conn, hdr + *early)) return;
  }
  // Request bodies are read whole before the handler runs (they are small JSON documents), so
  // handlers that ignore them still answer cleanly and tests can see what was sent.
  auto recorder = http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) {
    auto body = r.Body ? net::ReadAll(*r.Body) : Result<std::string>(std::string());
    if (!body.ok()) return;
    {
      MutexLock l(mu_);
      noiseRequests_.push_back({r.Method, r.URL.Path, r.Header, *body});
    }
    r.Body = http::StringBody(*body);
    mux_->ServeHTTP(w, r);
  });
  (void)http::ServeHTTP2(conn, recorder);
  (void)conn->Close();
  // A finished connection is not the server's to close any more.
  MutexLock l(mu_);
  std::erase(conns_, raw);
}

}  // namespace hollin::testsupport
