// The SOCKS wrap: dials through the SOCKS5 proxy that ALL_PROXY names (RFC 1928, with RFC 1929
// user name and password), except to the hosts NO_PROXY lists.
#include <vector>

#include "base/http/url.h"
#include "base/net/addr.h"
#include "base/net/io.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"

namespace hollin::netns {

namespace {

std::string env2(const char* a, const char* b) {
  std::string v = envknob::Getenv(a);
  return v.empty() ? envknob::Getenv(b) : v;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const char* replyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

class SocksDialer final : public Dialer {
 public:
  SocksDialer(DialerPtr forward, std::string proxyAddr, std::optional<http::Userinfo> auth)
      : forward_(std::move(forward)), proxyAddr_(std::move(proxyAddr)), auth_(std::move(auth)) {}

  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                   std::string_view address) const override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
      return Errorf("socks connect %s %s->%s: network not implemented", network, proxyAddr_, address);
    auto hp = net::SplitHostPort(address);
    if (!hp) return hp.err();
    auto port = ParseUint(hp->port, 10, 16);
    if (!port) return Errorf("socks connect %s %s->%s: invalid port", network, proxyAddr_, address);
    auto c = forward_->DialContext(ctx, "tcp", proxyAddr_);
    if (!c) return c.err();
    net::ConnPtr conn = *c;
    auto stop = AfterFunc(ctx, [conn] { (void)conn->Close(); });
    Error e = handshake(*conn, hp->host, static_cast<uint16_t>(*port));
    stop();
    if (!e && ctx.Err()) e = ctx.Err();
    if (e) {
      (void)conn->Close();
      return Errorf("socks connect %s %s->%s: %w", network, proxyAddr_, address, e);
    }
    return conn;
  }
  bool IsSOCKS() const override { return true; }

 private:
  Error handshake(net::Conn& c, const std::string& host, uint16_t port) const {
    std::vector<uint8_t> hello = {5, 1, 0};
    if (auth_) hello = {5, 2, 0, 2};
    if (Error e = net::WriteAll(c, hello)) return e;
    uint8_t sel[2];
    if (Error e = net::ReadFull(c, sel)) return e;
    if (sel[0] != 5) return NewError("unexpected protocol version " + std::to_string(sel[0]));
    if (sel[1] == 2 && auth_) {
      const std::string& u = auth_->username;
      const std::string& p = auth_->password;
      if (u.empty() || u.size() > 255 || p.size() > 255) return NewError("invalid username/password");
      std::vector<uint8_t> req = {1, static_cast<uint8_t>(u.size())};
      req.insert(req.end(), u.begin(), u.end());
      req.push_back(static_cast<uint8_t>(p.size()));
      req.insert(req.end(), p.begin(), p.end());
      if (Error e = net::WriteAll(c, req)) return e;
      uint8_t st[2];
      if (Error e = net::ReadFull(c, st)) return e;
      if (st[1] != 0) return NewError("username/password authentication failed");
    } else if (sel[1] != 0) {
      return NewError("no acceptable authentication methods");
    }
    std::vector<uint8_t> req = {5, 1, 0};
    auto ip = netip::ParseAddr(host);
    if (ip && ip->Is4()) {
      req.push_back(1);
      auto b = ip->As4();
      req.insert(req.end(), b.begin(), b.end());
    } else if (ip) {
      req.push_back(4);
      auto b = ip->As16();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      if (host.empty() || host.size() > 255) return NewError("FQDN too long");
      req.push_back(3);
      req.push_back(static_cast<uint8_t>(host.size()));
      req.insert(req.end(), host.begin(), host.end());
    }
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port));
    if (Error e = net::WriteAll(c, req)) return e;
    uint8_t head[4];
    if (Error e = net::ReadFull(c, head)) return e;
    if (head[0] != 5) return NewError("unexpected protocol version " + std::to_string(head[0]));
    if (head[1] != 0) return NewError(replyText(head[1]));
    size_t n = 0;
    if (head[3] == 1) {
      n = 4;
    } else if (head[3] == 4) {
      n = 16;
    } else if (head[3] == 3) {
      uint8_t l[1];
      if (Error e = net::ReadFull(c, l)) return e;
      n = l[0];
    } else {
      return NewError("unknown address type " + std::to_string(head[3]));
    }
    std::vector<uint8_t> bound(n + 2);
    return net::ReadFull(c, bound);
  }

  DialerPtr forward_;
  std::string proxyAddr_;
  std::optional<http::Userinfo> auth_;
};

// Sends the hosts NO_PROXY names straight to the forward dialer.
class PerHostDialer final : public Dialer {
 public:
  PerHostDialer(DialerPtr proxy, DialerPtr direct, NoProxy bypass)
      : proxy_(std::move(proxy)), direct_(std::move(direct)), bypass_(std::move(bypass)) {}
  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                   std::string_view address) const override {
    std::string host(address);
    if (auto hp = net::SplitHostPort(address)) host = hp->host;
    return (bypass_.Matches(host) ? direct_ : proxy_)->DialContext(ctx, network, address);
  }
  bool IsSOCKS() const override { return true; }

 private:
  DialerPtr proxy_, direct_;
  NoProxy bypass_;
};

}  // namespace

NoProxy::NoProxy(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string e = lower(std::string(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!e.empty() && e.front() == ' ') e.erase(e.begin());
    while (!e.empty() && e.back() == ' ') e.pop_back();
    if (e.empty()) continue;
    if (auto p = netip::ParsePrefix(e)) {
      prefixes_.push_back(p->Masked());
    } else if (auto ip = netip::ParseAddr(e)) {
      ips_.push_back(*ip);
    } else if (e.starts_with("*.")) {
      zones_.push_back(e.substr(1));
    } else if (e.starts_with(".")) {
      zones_.push_back(e);
    } else {
      hosts_.push_back(e);
    }
  }
}

bool NoProxy::Matches(std::string_view hostIn) const {
  std::string host = lower(std::string(hostIn));
  if (auto ip = netip::ParseAddr(host)) {
    for (const auto& p : prefixes_)
      if (p.Contains(*ip)) return true;
    for (const auto& a : ips_)
      if (a == *ip) return true;
    return false;
  }
  for (const auto& z : zones_)
    if (host.ends_with(z) || host == z.substr(1)) return true;
  for (const auto& h : hosts_)
    if (host == h) return true;
  return false;
}

DialerPtr WrapSocks(DialerPtr forward) {
  std::string proxy = env2("ALL_PROXY", "all_proxy");
  if (proxy.empty()) return forward;
  auto u = http::URL::Parse(proxy);
  if (!u || u->Host.empty()) return forward;
  std::string scheme = lower(u->Scheme);
  if (scheme != "socks5" && scheme != "socks5h") return forward;
  std::string addr = u->Host;
  if (u->Port().empty()) addr = net::JoinHostPort(u->Hostname(), "1080");
  std::optional<http::Userinfo> auth;
  if (u->User && !u->User->username.empty()) auth = *u->User;
  DialerPtr socks = std::make_shared<SocksDialer>(forward, addr, auth);
  std::string noProxy = env2("NO_PROXY", "no_proxy");
  if (noProxy.empty()) return socks;
  return std::make_shared<PerHostDialer>(socks, forward, NoProxy(noProxy));
}

}  // namespace hollin::netns
