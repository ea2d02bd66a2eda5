// Serve TCP handlers: one inbound connection becomes a one-connection HTTP(S) server or a TCP
// forward (optionally TLS-terminated, optionally with a PROXY header).
#include <algorithm>
#include <map>

#include "base/chan.h"
#include "base/io/io.h"
#include "base/net/oneconn.h"
#include "base/tls/tls.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/serve_access.h"
#include "net/cvdial/cvdial.h"
#include "net/proxyproto/proxyproto.h"

namespace hollin::ipnlocal {

const ctxkey::Key<std::shared_ptr<const serveHTTPContext>>& serveHTTPContextKey() {
  static const auto k = ctxkey::New<std::shared_ptr<const serveHTTPContext>>("serveHTTPContext");
  return k;
}
const ctxkey::Key<std::shared_ptr<const std::vector<std::string>>>& serveAppCapsKey() {
  static const auto k = ctxkey::New<std::shared_ptr<const std::vector<std::string>>>("serveAppCaps");
  return k;
}

namespace {

using Counter = std::shared_ptr<metrics::MultiLabelMap<serviceLabel>>;

constexpr std::string_view kACMETLSALPNProto = "acme-tls/1";  // RFC 8737

// Counts a VIP service's bytes both ways.
class serviceMeteredConn final : public net::Conn {
 public:
  serviceMeteredConn(net::ConnPtr c, Counter in, Counter out, std::string svc)
      : c_(std::move(c)), in_(std::move(in)), out_(std::move(out)), key_{std::move(svc)} {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = c_->Read(p);
    if (n && *n > 0) in_->Add(key_, int64_t(*n));
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    auto n = c_->Write(p);
    size_t done = n ? *n : io::Written(n.err());
    if (done > 0) out_->Add(key_, int64_t(done));
    return n;
  }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override {
    Error e = c_->CloseWrite();
    return Is(e, net::ErrUnsupported()) ? Error() : e;
  }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  Counter in_, out_;
  serviceLabel key_;
};

net::ConnPtr maybeMeter(LocalBackend& b, net::ConnPtr c, const std::string& svc) {
  auto [in, out] = serveAccess::counters(b);
  if (svc.empty() || !in || !out) return c;
  return std::make_shared<serviceMeteredConn>(std::move(c), in, out, svc);
}

// The pair for name from the certificate feature, parsed.
// The pair last parsed for each name, reused while the store hands back the same bytes: parsing
// the key costs more than the rest of a handshake. Only names the store answered get an entry.
struct parsedPair {
  std::string certPEM, keyPEM;
  tls::KeyPairPtr kp;
};
Mutex parsedMu;
std::map<std::string, parsedPair, std::less<>> parsedPairs HOLLIN_GUARDED_BY(parsedMu);

Result<tls::KeyPairPtr> certFor(LocalBackend& b, const std::string& name, Duration minValidity) {
  auto [get, ok] = HookGetCertPEM.GetOk();
  if (!ok) return NewError("no certificate support");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60), &b.Clock());
  auto pair = get(b, ctx, name, minValidity);
  cancel();
  if (!pair) return pair.err();
  {
    MutexLock l(parsedMu);
    auto it = parsedPairs.find(name);
    if (it != parsedPairs.end() && it->second.certPEM == pair->CertPEM &&
        it->second.keyPEM == pair->KeyPEM) {
      return it->second.kp;
    }
  }
  auto kp = tls::X509KeyPair(pair->CertPEM, pair->KeyPEM);
  if (!kp) return kp.err();
  auto kpp = tls::KeyPairPtr(std::make_shared<const tls::KeyPair>(std::move(*kp)));
  MutexLock l(parsedMu);
  parsedPairs[name] = {pair->CertPEM, pair->KeyPEM, kpp};
  return kpp;
}

// The ACME TLS-ALPN-01 challenge certificate for a hello that asks for it, while an issuance
// has one published.
tls::KeyPairPtr acmeChallengeCert(LocalBackend& b, const tls::ClientHelloInfo& hi) {
  const auto& p = hi.SupportedProtos;
  if (std::find(p.begin(), p.end(), kACMETLSALPNProto) == p.end()) return nullptr;
  auto [kp, ok] = b.getACMETLSALPNCert(hi);
  if (!ok || !kp) return nullptr;
  b.logf_()("serve: accepting ACME tls-alpn-01 challenge for %q", hi.ServerName);
  return kp;
}

TCPConnHandler tcpHandlerForServeTCP(LocalBackend& b, const ipn::TCPPortHandlerView& h,
                                     uint16_t dport, netip::AddrPort src,
                                     serveHTTPContext sctx, const std::string& svc) {
  if (h.HTTPS() || h.HTTP()) {
    const bool https = h.HTTPS();
    sctx.TLS = https;
    auto shared = std::make_shared<const serveHTTPContext>(std::move(sctx));
    return [&b, https, dport, shared, svc](net::ConnPtr c) -> Error {
      auto srv = std::make_shared<http::Server>();
      srv->Handler = serveAccess::webHandler(b);
      srv->ErrorLog = b.logf_();
      srv->BaseContext = [shared](const net::ListenerPtr&) {
        return serveHTTPContextKey().WithValue(Background(), shared);
      };
      c = maybeMeter(b, std::move(c), svc);
      auto ln = net::NewOneConnListener(std::move(c));
      if (!https) return srv->Serve(ln);
      auto cfg = std::make_shared<tls::Config>();
      // Last, so only a client offering nothing else (the ACME validator) negotiates it.
      cfg->NextProtos = {"h2", "http/1.1", std::string(kACMETLSALPNProto)};
      LocalBackend* bp = &b;
      cfg->GetCertificate = [bp, dport, svc](const tls::ClientHelloInfo& hi) -> Result<tls::KeyPairPtr> {
        if (hi.ServerName.empty()) return NewError("no SNI ServerName");
        if (auto kp = acmeChallengeCert(*bp, hi)) return kp;
        if (!serveAccess::webServerConfig(*bp, hi.ServerName, svc, dport).second) {
          return NewError("no webserver configured for name/port");
        }
        return certFor(*bp, hi.ServerName, Duration(0));
      };
      srv->TLSConfig = cfg;
      return srv->ServeTLS(ln);
    };
  }
  if (h.TCPForward().empty()) return nullptr;
  const std::string target = h.TCPForward(), terminate = h.TerminateTLS();
  const int pp = h.ProxyProtocol();
  return [&b, target, terminate, pp, dport, src, svc](net::ConnPtr c) -> Error {
    c = maybeMeter(b, std::move(c), svc);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10), &b.Clock());
    Result<net::ConnPtr> back = target.starts_with("unix:")
                                    ? dialServeUnixSocket(ctx, serveAccess::socketPath(b),
                                                          target.substr(5), b.logf_())
                                    : b.Dialer()->SystemDial(ctx, "tcp", target);
    cancel();
    if (!back) {
      if (!Is(back.err(), errServeToOwnSocket())) {
        b.logf_()("localbackend: failed to TCP proxy port %v (from %v) to %s: %v", dport, src, target,
                  back.err());
      }
      (void)c->Close();
      return {};
    }
    if (!terminate.empty()) {
      auto cfg = std::make_shared<tls::Config>();
      LocalBackend* bp = &b;
      cfg->GetCertificate = [bp, terminate](const tls::ClientHelloInfo& hi) -> Result<tls::KeyPairPtr> {
        if (auto kp = acmeChallengeCert(*bp, hi)) return kp;
        return certFor(*bp, terminate, Duration(0));
      };
      c = tls::Conn::Server(std::move(c), cfg);
    }
    Error err = forwardTCPWithProxyProtocol(b, c, *back, pp, src, dport, target);
    (void)(*back)->Close();
    (void)c->Close();
    return err;
  };
}

}  // namespace

Error forwardTCPWithProxyProtocol(LocalBackend& b, net::ConnPtr client, net::ConnPtr backend,
                                  int version, netip::AddrPort src, uint16_t dport,
                                  const std::string& target) {
  std::string header;
  if (version > 0) {
    auto ra = backend->RemoteAddr();
    auto rap = ra && ra->Network() == "tcp" ? ra->IPPort() : std::nullopt;
    if (!rap) return Errorf("PROXY protocol is not supported with non-TCP backend %s", target);
    const netip::Addr s = src.Addr().Unmap();
    netip::Addr dst = s.Is4() ? netip::MustParseAddr("127.0.0.1") : netip::MustParseAddr("::1");
    if (auto nm = b.NetMapNoPeers(); nm && nm->SelfNode && nm->SelfNode->Addresses) {
      for (const auto& p : *nm->SelfNode->Addresses) {
        if (p.Addr().Is4() == s.Is4()) {
          dst = p.Addr();
          break;
        }
      }
    }
    auto h = proxyproto::Format({version, netip::AddrPortFrom(s, src.Port()),
                                 netip::AddrPortFrom(dst, rap->Port())});
    if (!h) {
      b.logf_()("localbackend: failed to format proxy protocol header for port %v (from %v) to %s: %v",
                dport, src, target, h.err());
    } else {
      header = std::move(*h);
    }
  }
  auto results = std::make_shared<Chan<Error>>(2);
  b.taskTracker().Spawn("serve.forward.up", [client, backend, header, results] {
    if (!header.empty()) {
      if (auto w = backend->Write(AsBytes(std::string_view(header))); !w) {
        (void)backend->Close();
        (void)results->Send(w.err());
        return;
      }
    }
    auto n = io::Copy(*backend, *client);
    (void)results->Send(n ? Error() : n.err());
  });
  b.taskTracker().Spawn("serve.forward.down", [client, backend, results] {
    auto n = io::Copy(*client, *backend);
    (void)results->Send(n ? Error() : n.err());
  });
  auto first = results->Recv();
  (void)client->Close();
  (void)backend->Close();
  return first ? *first : Error();
}

TCPConnHandler localBackendImpl::tcpHandlerForVIPService(netip::AddrPort dst, netip::AddrPort src) {
  auto cur = serveConfigAtomic.Load();
  ipn::ServeConfigView sc = cur ? *cur : ipn::ServeConfigView();
  if (!sc.Valid()) return nullptr;
  auto nm = currentNode()->NetMap();
  auto ipMap = nm ? nm->GetIPVIPServiceMap() : std::nullopt;
  if (!ipMap) return nullptr;
  auto it = ipMap->find(dst.Addr());
  if (it == ipMap->end()) return nullptr;
  const std::string svc = it->second.String();
  auto [h, ok] = sc.FindServiceTCP(svc, dst.Port());
  if (!ok) {
    logf("The destination service doesn't have a TCP handler set.");
    return nullptr;
  }
  serveHTTPContext sctx;
  sctx.SrcAddr = src;
  sctx.ForVIPService = svc;
  sctx.DestPort = dst.Port();
  return tcpHandlerForServeTCP(*this, h, dst.Port(), src, std::move(sctx), svc);
}

TCPConnHandler localBackendImpl::tcpHandlerForServe(uint16_t dport, netip::AddrPort src,
                                                std::shared_ptr<const ingrailFlow> flow) {
  ipn::ServeConfigView sc;
  {
    MutexLock l(mu);
    sc = serveConfig;
  }
  if (!sc.Valid()) return nullptr;
  auto [h, ok] = sc.FindTCP(dport);
  if (!ok) return nullptr;
  serveHTTPContext sctx;
  sctx.SrcAddr = src;
  sctx.DestPort = dport;
  sctx.Ingrail = std::move(flow);
  return tcpHandlerForServeTCP(*this, h, dport, src, std::move(sctx), "");
}

}  // namespace hollin::ipnlocal
