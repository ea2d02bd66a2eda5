#include "net/dnscache/dnscache.h"

#include "base/chan.h"
#include "base/net/addr.h"
#include "base/select.h"
#include "base/task.h"

namespace hollin::dnscache {

namespace {

constexpr Duration cacheFor = std::chrono::minutes(10);
constexpr Duration raceStagger = std::chrono::milliseconds(300);
constexpr Duration tlsHandshakeTimeout = std::chrono::seconds(5);

}  // namespace

Result<std::vector<netip::Addr>> Resolver::LookupIP(const Context& ctx, std::string_view host) {
  if (auto ip = netip::ParseAddr(host); ip.ok()) return std::vector<netip::Addr>{*ip};
  if (!SingleHost.empty()) {
    if (host != SingleHost) {
      return Errorf("dnscache: unexpected hostname %q doesn't match expected %q", host, SingleHost);
    }
    return SingleHostStaticResult;
  }
  Clock& clk = clock ? *clock : DefaultClock();
  {
    MutexLock l(mu_);
    auto it = cache_.find(host);
    if (it != cache_.end() && clk.Now().Before(it->second.expires)) return it->second.addrs;
  }
  auto fwd = Forward ? Forward : net::DefaultResolver();
  auto r = fwd->LookupIPAddr(ctx, host);
  if ((!r.ok() || r->empty()) && LookupIPFallback) {
    auto fb = LookupIPFallback(ctx, host);
    if (fb.ok() && !fb->empty()) r = std::move(fb);
  }
  if (r.ok() && !r->empty()) {
    MutexLock l(mu_);
    cache_[std::string(host)] = entry{*r, clk.Now().Add(cacheFor)};
    return r;
  }
  if (UseLastGood) {
    MutexLock l(mu_);
    if (auto it = cache_.find(host); it != cache_.end()) {
      Logf("dnscache: using last good answer for %q", host);
      return it->second.addrs;
    }
  }
  if (r.ok()) return Errorf("no IPs for %q", host);
  return r.err();
}

std::shared_ptr<Resolver> Get() {
  static auto* r = new std::shared_ptr<Resolver>(std::make_shared<Resolver>());
  return *r;
}

namespace {

Result<net::ConnPtr> raceDial(const Context& ctx, const DialContextFunc& fwd,
                              std::string_view network, const std::vector<netip::Addr>& ips,
                              const std::string& port) {
  if (ips.size() == 1) return fwd(ctx, network, net::JoinHostPort(ips[0].String(), port));
  auto sub = WithCancel(ctx);
  struct result {
    Result<net::ConnPtr> conn;
  };
  Chan<result> results(ips.size());
  WaitGroup wg;
  std::string net_(network);
  for (size_t i = 0; i < ips.size(); i++) {
    std::string addr = net::JoinHostPort(ips[i].String(), port);
    wg.Go("dnscache.race", [&, i, addr] {
      if (i > 0) {
        Select({OnDone(sub.ctx), OnTimeout(raceStagger * int(i))});
      }
      if (sub.ctx.Err()) {
        results.Send(result{sub.ctx.Err()});
        return;
      }
      results.Send(result{fwd(sub.ctx, net_, addr)});
    });
  }
  Result<net::ConnPtr> winner = Error(NewError("no addresses"));
  Error first;
  for (size_t i = 0; i < ips.size(); i++) {
    auto r = results.Recv();
    if (!r) break;
    if (r->conn.ok() && !winner.ok()) {
      winner = std::move(r->conn);
      sub.cancel();
    } else if (r->conn.ok()) {
      (void)(*r->conn)->Close();
    } else if (!first) {
      first = r->conn.err();
    }
  }
  sub.cancel();
  wg.Wait();
  if (winner.ok()) return winner;
  return first;
}

}  // namespace

DialContextFunc Dialer(DialContextFunc fwd, std::shared_ptr<Resolver> r) {
  return [fwd = std::move(fwd), r = std::move(r)](const Context& ctx, std::string_view network,
                                                  std::string_view address) -> Result<net::ConnPtr> {
    auto hp = net::SplitHostPort(address);
    if (!hp.ok()) return hp.err();
    if (netip::ParseAddr(hp->host).ok()) return fwd(ctx, network, address);
    auto ips = r->LookupIP(ctx, hp->host);
    if (!ips.ok()) return Errorf("failed to resolve %q: %w", hp->host, ips.err());
    std::vector<netip::Addr> want;
    for (const netip::Addr& ip : *ips) {
      if (network == "tcp4" && !ip.Is4()) continue;
      if (network == "tcp6" && !ip.Is6()) continue;
      want.push_back(ip);
    }
    if (want.empty()) return Errorf("failed to resolve %q: no usable addresses", hp->host);
    return raceDial(ctx, fwd, network, want, hp->port);
  };
}

DialContextFunc TLSDialer(DialContextFunc fwd, std::shared_ptr<Resolver> r, tls::ConfigPtr cfg) {
  DialContextFunc plain = Dialer(std::move(fwd), std::move(r));
  return [plain, cfg](const Context& ctx, std::string_view network,
                      std::string_view address) -> Result<net::ConnPtr> {
    auto hp = net::SplitHostPort(address);
    if (!hp.ok()) return hp.err();
    auto c = plain(ctx, network, address);
    if (!c.ok()) return c.err();
    auto conf = cfg ? std::make_shared<tls::Config>(*cfg) : std::make_shared<tls::Config>();
    if (conf->ServerName.empty()) conf->ServerName = hp->host;
    auto t = tls::Conn::Client(*c, conf);
    auto hctx = WithTimeout(ctx, tlsHandshakeTimeout);
    if (Error e = t->Handshake(hctx.ctx)) {
      (void)t->Close();
      return e;
    }
    return net::ConnPtr(t);
  };
}

}  // namespace hollin::dnscache
