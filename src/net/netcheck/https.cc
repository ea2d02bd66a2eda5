// The HTTPS check: one GET of the relay server's latency route over a TLS connection the relay
// client dialed, timed on the report's clock.
#include <atomic>

#include "base/http/client.h"
#include "base/http/header.h"
#include "base/net/io.h"
#include "derp/derphttp/derphttp.h"
#include "net/netcheck/netcheck.h"

namespace hollin::netcheck {

namespace {
// Enough of the body to see the server finish a small answer; the rest is left unread.
constexpr int64_t kMaxLatencyBody = 8192;

HTTPSLatency failed(Error e) {
  HTTPSLatency h;
  h.err = std::move(e);
  return h;
}
}  // namespace

HTTPSLatency Client::measureHTTPSLatency(const Context& ctx, const vellcfg::DERPRegion& reg) {
  auto dc = derphttp::Client::NewNetcheckClient(logf(), NetMon);
  dc->clock = clock();
  if (DERPTLSConfig) dc->TLSConfig = DERPTLSConfig;
  auto d = dc->DialRegionTLS(ctx, reg);
  if (!d.ok()) return failed(d.err());
  net::ConnPtr tcp = d->TCP;
  HTTPSLatency out = [&]() -> HTTPSLatency {
    net::AddrPtr ra = tcp->RemoteAddr();
    netip::AddrPort remote;
    if (ra && ra->Network() == "tcp") remote = ra->IPPort().value_or(netip::AddrPort());
    if (!remote.Addr().IsValid()) return failed(Errorf("no unexpected RemoteAddr %v", ra ? ra->String() : "<nil>"));

    // The transport may use this one connection once and must never dial on its own.
    auto tr = std::make_shared<http::Transport>();
    auto handedOut = std::make_shared<std::atomic<bool>>(false);
    net::ConnPtr tlsConn = d->TLS;
    tr->DialTLSContext = [handedOut, tlsConn](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
      if (handedOut->exchange(true)) return NewError("only one conn expected");
      return tlsConn;
    };
    tr->DialContext = [](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
      return NewError("unexpected DialContext dial");
    };
    tr->DisableKeepAlives = true;

    std::string host = d->Node.HostName.empty() ? remote.Addr().String() : d->Node.HostName;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    auto req = http::NewRequest(ctx, "GET", "https://" + host + "/derp/latency-check");
    if (!req.ok()) return failed(req.err());
    const Time t0 = clock()->Now();
    auto res = tr->RoundTrip(**req);
    if (!res.ok()) return failed(res.err());
    const Duration latency = clock()->Now().Sub(t0);
    http::Response& r = **res;
    HTTPSLatency h;
    if (r.StatusCode > 299) {
      h.err = Errorf("unexpected status code: %d (%s)", r.StatusCode, std::string(http::StatusText(r.StatusCode)));
    } else if (auto n = net::CopyN(net::Discard(), *r.Body, kMaxLatencyBody); !n.ok() && !Is(n.err(), io::ErrEOF())) {
      h.err = n.err();
    } else {
      h = {latency, remote.Addr().Unmap(), {}};
    }
    (void)r.Body->Close();
    return h;
  }();
  (void)tcp->Close();
  return out;
}

}  // namespace hollin::netcheck
