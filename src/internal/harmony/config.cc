#include "internal/harmony/config.h"

#include "base/http/url.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/net/addr.h"
#include "base/netip/netip.h"
#include "base/strconv.h"

namespace hollin::harmony {

namespace {

// Long values are quoted only in part in errors: a 10 MB value must not become a 10 MB message.
std::string shown(std::string_view v) {
  constexpr size_t kMax = 64;
  std::string s = Quote(v.substr(0, kMax));
  if (v.size() > kMax) s += "...";
  return s;
}

Error checkHostname(std::string_view h) {
  // The JSON reader turns bytes that are not UTF-8 into U+FFFD: no real name holds it.
  if (!ValidUTF8(h) || h.find("\xEF\xBF\xBD") != std::string_view::npos) {
    return NewError("hostname: not valid UTF-8");
  }
  if (h.size() > MaxHostnameBytes) {
    return Errorf("hostname: %d bytes long, the longest taken is %d", h.size(), MaxHostnameBytes);
  }
  for (unsigned char c : h) {
    if (c < 0x20 || c == 0x7f) return Errorf("hostname: %s holds a control character", shown(h));
  }
  return {};
}

Error checkProxyHosts(std::string_view text) {
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == piece.size()) {
        return Errorf("proxyhosts: entry %s is not name=address", shown(piece));
      }
      std::string_view name = piece.substr(0, eq), addr = piece.substr(eq + 1);
      if (name.find_first_of(" \t=") != std::string_view::npos) {
        return Errorf("proxyhosts: entry %s has a malformed name", shown(piece));
      }
      if (!netip::ParseAddr(addr).ok()) {
        return Errorf("proxyhosts: entry %s: %s is not an IP address", shown(piece), shown(addr));
      }
    }
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

Error checkControl(std::string_view control) {
  if (control.empty()) return {};  // the node's own default applies
  auto u = http::URL::Parse(control);
  if (!u.ok() || !(EqualFold(u->Scheme, "http") || EqualFold(u->Scheme, "https")) || u->Hostname().empty()) {
    return Errorf("control: %s is not an http(s) URL", shown(control));
  }
  return {};
}

// Loopback only; an empty host is 127.0.0.1.
Error settleProxyListen(std::string& listen) {
  auto hp = net::SplitHostPort(listen);
  if (!hp.ok()) return Errorf("proxylisten: %s is not host:port: %v", shown(listen), hp.err());
  if (hp->host.empty()) {
    listen = net::JoinHostPort("127.0.0.1", hp->port);
    return {};
  }
  if (EqualFold(hp->host, "localhost")) return {};
  auto ip = netip::ParseAddr(hp->host);
  if (!ip.ok() || !ip->Unmap().IsLoopback()) {
    return Errorf("proxylisten: %s is not a loopback address: the proxy asks no credentials, so it "
                  "listens on loopback only",
                  shown(hp->host));
  }
  return {};
}

}  // namespace

Error checkConfig(bridgeConfig& cfg) {
  if (Error e = checkHostname(cfg.Hostname)) return e;
  if (!cfg.DeviceIP.empty()) {
    auto ip = netip::ParseAddr(cfg.DeviceIP);
    if (!ip.ok() || !ip->Is4()) return Errorf("deviceip: %s is not an IPv4 address", shown(cfg.DeviceIP));
  }
  if (Error e = checkProxyHosts(cfg.ProxyHosts)) return e;
  if (Error e = checkControl(cfg.Control)) return e;
  return settleProxyListen(cfg.ProxyListen);
}

std::vector<std::string> unknownConfigKeys(std::string_view configJSON) {
  static constexpr std::string_view kKnown[] = {"hostname",  "deviceip",    "control",   "authkey",
                                                "statedir", "proxylisten", "proxyhosts"};
  json::Value v;
  if (json::Unmarshal(configJSON, v) || v.kind() != json::Value::Kind::Object) return {};
  std::vector<std::string> out;
  for (const auto& m : v.Members()) {
    bool known = false;
    for (std::string_view k : kKnown) known = known || EqualFold(m.key, k);
    if (!known) out.push_back(shown(m.key));
  }
  return out;
}

}  // namespace hollin::harmony
