// Public ingress: a relay peer upgrades a peer-API request in place, and the stream then carries a
// public client's TCP connection to one of this node's serve ports.
#include "base/net/addr.h"
#include "base/strconv.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/registrations.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/serve_access.h"
#include "vellcfg/peercap/peercap.h"

namespace hollin::ipnlocal {
namespace {

// The hijacked stream, with the target and source the relay named.
class IngrailConn final : public net::Conn {
 public:
  IngrailConn(http::Hijacked h, std::string target, netip::AddrPort src)
      : c_(std::move(h.Conn)), buffered_(std::move(h.Buffered)), Target(std::move(target)), Src(src) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // Bytes that the HTTP server had read past the request head come first, or the start of the
    // client's stream would be lost. With 10 bytes buffered, reads of 4 return 4, 4 and 2, and the
    // next one goes to the connection.
    if (off_ < buffered_.size()) {
      size_t n = std::min(p.size(), buffered_.size() - off_);
      std::copy_n(buffered_.data() + off_, n, p.data());
      off_ += n;
      return n;
    }
    return c_->Read(p);
  }
  Result<size_t> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  std::string buffered_;
  // How much of buffered_ has been handed out; it does not exceed the buffer's size.
  size_t off_ = 0;

 public:
  const std::string Target;
  const netip::AddrPort Src;
};

// The ingress capability is enough by itself. Without it, the knob has to be on and the peer has
// to belong to the same user as this node.
bool canIngress(PeerAPIHandler& h) {
  if (vellcfg::HasCapability(h.PeerCaps(), peercap::Ingress)) return true;
  if (!knobAllowSelfIngress()) return false;
  const auto& self = h.Self();
  const auto& peer = h.Peer();
  return self.Valid() && peer.Valid() && self.User() == peer.User();
}

// The capability is checked before the request is examined, and the connection stays an ordinary
// HTTP exchange until getConn takes it over. Every refusal before that point can therefore be a
// normal error response.
void handleServeIngress(PeerAPIHandler& h, http::ResponseWriter& w, http::Request& r) {
  const Logf& logf = h.Logger();
  pkgMetrics().peerAPIIngress->Add(1);
  if (!canIngress(h)) {
    logf("peerapi: ingress: denied; no ingress cap from %v", h.RemoteAddr());
    return http::ReplyError(w, "denied; no ingress cap", 403);
  }
  auto bad = [&](std::string_view msg, int code) {
    logf("peerapi: ingress: bad request from %v: %s", h.RemoteAddr(), msg);
    http::ReplyError(w, msg, code);
  };
  if (r.Method != "POST") return bad("only POST allowed", 405);
  const std::string srcText = r.Header.Get("Corvane-Ingress-Src");
  if (srcText.empty()) return bad("Corvane-Ingress-Src header not set", 400);
  // The connection itself comes from the relay, so the public client's address has to be read from
  // this header. It must be an address with a port; a host name does not parse.
  auto src = netip::ParseAddrPort(srcText);
  if (!src.ok()) return bad("Corvane-Ingress-Src header invalid; want ip:port", 400);
  const std::string target = r.Header.Get("Corvane-Ingress-Target");
  if (target.empty()) return bad("Corvane-Ingress-Target header not set", 400);
  if (!net::SplitHostPort(target).ok()) return bad("Corvane-Ingress-Target header invalid; want host:port", 400);

  // Called once a handler has been found. On failure the reply has been sent or the connection
  // closed, so the caller must not use reset afterwards.
  auto getConn = [&]() -> std::pair<net::ConnPtr, bool> {
    auto hj = w.Hijack();
    if (!hj) {
      logf("peerapi: ingress: failed hijacking conn");
      http::ReplyError(w, "failed hijacking conn", 500);
      return {nullptr, false};
    }
    // After the hijack the response writer no longer owns the connection, so the 101 response is
    // written by hand. Everything after its blank line belongs to the client's stream.
    static constexpr std::string_view k101 = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    if (!hj->Conn->Write(AsBytes(k101))) {
      (void)hj->Conn->Close();
      return {nullptr, false};
    }
    return {std::make_shared<IngrailConn>(std::move(*hj), target, *src), true};
  };
  auto reset = [&] { http::ReplyError(w, "denied", 403); };
  h.Backend().HandleIngressTCPConn(h.Peer(), target, *src, getConn, reset);
}

}  // namespace

// Each path calls either reset or getConn, once and not both, because reset answers over HTTP and
// getConn gives that up. Lookups that can fail therefore come before getConn.
void localBackendImpl::HandleIngressTCPConn(const vellcfg::NodeView& ingressPeer,
                                        const std::string& target, netip::AddrPort src,
                                        const std::function<std::pair<net::ConnPtr, bool>()>& getConn,
                                        const std::function<void()>& reset) {
  ipn::ServeConfigView sc;
  {
    MutexLock l(mu);
    // Copy the view and release mu, since the handler below may run for as long as the connection
    // lasts.
    sc = serveConfig;
  }
  if (!sc.Valid()) {
    logf("handleIngress: got ingress conn w/o serveConfig; rejecting");
    return reset();
  }
  // Ingress has to be switched on for this exact host and port; being served to peers is not
  // enough.
  if (!sc.HasIngrailForTarget(target)) {
    logf("handleIngress: got ingress conn for unconfigured %q; rejecting", target);
    return reset();
  }
  auto hp = net::SplitHostPort(target);
  uint64_t port = 0;
  // The length and digit tests run before stoull, so it can neither throw nor overflow. A port of
  // 99999 passes them and is then refused by the range test.
  bool portOK = hp.ok() && !hp->port.empty() && hp->port.size() <= 5 &&
                hp->port.find_first_not_of("0123456789") == std::string::npos &&
                (port = std::stoull(hp->port)) < 65536;
  if (!portOK) {
    logf("handleIngress: got ingress conn for bad target %q; rejecting", target);
    return reset();
  }
  const uint16_t dport = uint16_t(port);
  // The hook gets the first chance at the flow. If it returns no handler, the port falls through
  // to the serve configuration.
  if (auto hook = getTCPHandlerForIngrailFlow.Load(); hook && *hook) {
    if (auto handler = (*hook)(src, dport)) {
      auto [c, ok] = getConn();
      if (ok) {
        handler(std::move(c));
      } else {
        logf("handleIngress: getConn didn't complete from %v to port %v", src, dport);
      }
      return;
    }
  }
  // The flow marks the connection as public ingress for the serve handler and carries the host the
  // client asked for and the relay peer.
  auto flow = std::make_shared<ingrailFlow>();
  flow->Host = hp->host;
  flow->IngressPeer = ingressPeer;
  auto handler = tcpHandlerForServe(dport, src, flow);
  if (!handler) {
    logf("handleIngress: [unexpected] no matching ingress serve handler for %v to port %v", src, dport);
    return reset();
  }
  auto [c, ok] = getConn();
  // No reset here: getConn has already replied or closed the connection.
  if (!ok) {
    logf("handleIngress: getConn didn't complete from %v to port %v", src, dport);
    return;
  }
  (void)handler(std::move(c));
}

bool localBackendImpl::HasIngrailForHostPort(std::string_view host, uint16_t port) {
  MutexLock l(mu);
  if (!serveConfig.Valid()) return false;
  std::string h(host);
  // Targets are keyed as host:port, so an IPv6 host needs brackets: ::1 with port 443 is looked up
  // as [::1]:443.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return serveConfig.HasIngrailForTarget(h + ":" + std::to_string(port));
}

void registerIngressRoute() { RegisterPeerAPIHandler("/v0/ingress", handleServeIngress); }

}  // namespace hollin::ipnlocal
