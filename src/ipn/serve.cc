#include "ipn/serve.h"

#include <algorithm>

namespace hollin::ipn {

namespace {

template <class K, class V>
std::map<K, std::shared_ptr<V>> CloneMap(const std::map<K, std::shared_ptr<V>>& m) {
  std::map<K, std::shared_ptr<V>> out;
  for (const auto& kv : m) {
    const std::shared_ptr<V>& v = kv.second;
    if constexpr (requires(const V& x) { x.Clone(); }) {
      out.emplace(kv.first, v ? v->Clone() : nullptr);
    } else {
      out.emplace(kv.first, v ? std::make_shared<V>(*v) : nullptr);
    }
  }
  return out;
}

bool IsUnix(std::string_view target) { return target.starts_with("unix:"); }

}  // namespace

std::shared_ptr<WebServerConfig> WebServerConfig::Clone() const {
  auto c = std::make_shared<WebServerConfig>();
  c->Handlers = CloneMap(Handlers);
  return c;
}

std::shared_ptr<ServiceConfig> ServiceConfig::Clone() const {
  auto c = std::make_shared<ServiceConfig>();
  c->TCP = CloneMap(TCP);
  c->Web = CloneMap(Web);
  c->Tun = Tun;
  return c;
}

std::vector<vellcfg::ProtoPortRange> ServiceConfig::ServicePortRange() const {
  if (Tun) return {vellcfg::ProtoPortRange{0, vellcfg::PortRange{0, 65535}}};
  std::vector<vellcfg::ProtoPortRange> out;
  for (const auto& [port, h] : TCP) {  // the map is sorted and has no duplicates
    if (port == 0) continue;
    if (!out.empty() && out.back().Ports.Last + 1 == port) {
      out.back().Ports.Last = port;
    } else {
      out.push_back({6, {port, port}});
    }
  }
  return out;
}

std::shared_ptr<ServeConfig> ServeConfig::Clone() const {
  auto c = std::make_shared<ServeConfig>();
  c->TCP = CloneMap(TCP);
  c->Web = CloneMap(Web);
  c->Services = CloneMap(Services);
  c->AllowIngrail = AllowIngrail;
  c->Foreground = CloneMap(Foreground);
  c->ETag = ETag;
  return c;
}

bool ServeConfig::HasPathHandler() const {
  auto webHas = [](const std::map<HostPort, std::shared_ptr<WebServerConfig>>& web) {
    for (const auto& [hp, w] : web) {
      if (!w) continue;
      for (const auto& [path, h] : w->Handlers) {
        if (h && !h->Path.empty()) return true;
      }
    }
    return false;
  };
  if (webHas(Web)) return true;
  for (const auto& [n, s] : Services) {
    if (s && webHas(s->Web)) return true;
  }
  for (const auto& [id, f] : Foreground) {
    if (f && f->HasPathHandler()) return true;
  }
  return false;
}

bool ServeConfig::IsServingUnixAny() const {
  for (const auto& [id, f] : Foreground) {
    if (f && f->IsServingUnixAny()) return true;
  }
  auto tcpHas = [](const std::map<uint16_t, std::shared_ptr<TCPPortHandler>>& tcp) {
    for (const auto& [p, h] : tcp) {
      if (h && IsUnix(h->TCPForward)) return true;
    }
    return false;
  };
  auto webHas = [](const std::map<HostPort, std::shared_ptr<WebServerConfig>>& web) {
    for (const auto& [hp, w] : web) {
      if (!w) continue;
      for (const auto& [path, h] : w->Handlers) {
        if (h && IsUnix(h->Proxy)) return true;
      }
    }
    return false;
  };
  if (tcpHas(TCP) || webHas(Web)) return true;
  for (const auto& [n, s] : Services) {
    if (s && (tcpHas(s->TCP) || webHas(s->Web))) return true;
  }
  return false;
}

bool ServeConfig::IsIngrailOn() const {
  for (const auto& [hp, on] : AllowIngrail) {
    if (on) return true;
  }
  for (const auto& [id, f] : Foreground) {
    if (f && f->IsIngrailOn()) return true;
  }
  return false;
}

std::shared_ptr<const TCPPortHandler> ServeConfig::FindForegroundTCPPtr(uint16_t port) const {
  for (const auto& [id, f] : Foreground) {
    if (!f) continue;
    if (auto it = f->TCP.find(port); it != f->TCP.end() && it->second) return it->second;
  }
  return nullptr;
}

std::shared_ptr<const TCPPortHandler> ServeConfig::FindTCPPtr(uint16_t port) const {
  if (auto h = FindForegroundTCPPtr(port)) return h;
  auto it = TCP.find(port);
  return it != TCP.end() ? it->second : nullptr;
}

std::shared_ptr<const WebServerConfig> ServeConfig::FindWebPtr(const HostPort& hp) const {
  for (const auto& [id, f] : Foreground) {
    if (!f) continue;
    if (auto it = f->Web.find(hp); it != f->Web.end() && it->second) return it->second;
  }
  auto it = Web.find(hp);
  return it != Web.end() ? it->second : nullptr;
}

std::shared_ptr<const TCPPortHandler> ServeConfig::FindServiceTCPPtr(const std::string& svc,
                                                                     uint16_t port) const {
  auto s = Services.find(svc);
  if (s == Services.end() || !s->second) return nullptr;
  auto it = s->second->TCP.find(port);
  return it != s->second->TCP.end() ? it->second : nullptr;
}

std::shared_ptr<const WebServerConfig> ServeConfig::FindServiceWebPtr(const std::string& svc,
                                                                      const HostPort& hp) const {
  auto s = Services.find(svc);
  if (s == Services.end() || !s->second) return nullptr;
  auto it = s->second->Web.find(hp);
  return it != s->second->Web.end() ? it->second : nullptr;
}

const TCPPortHandler* ServeConfig::FindForegroundTCP(uint16_t port) const {
  return FindForegroundTCPPtr(port).get();
}
const TCPPortHandler* ServeConfig::FindTCP(uint16_t port) const { return FindTCPPtr(port).get(); }
const WebServerConfig* ServeConfig::FindWeb(const HostPort& hp) const {
  return FindWebPtr(hp).get();
}
const TCPPortHandler* ServeConfig::FindServiceTCP(const std::string& svc, uint16_t port) const {
  return FindServiceTCPPtr(svc, port).get();
}
const WebServerConfig* ServeConfig::FindServiceWeb(const std::string& svc, const HostPort& hp) const {
  return FindServiceWebPtr(svc, hp).get();
}

bool ServeConfig::HasAllowIngrail() const {
  if (!AllowIngrail.empty()) return true;
  for (const auto& [id, f] : Foreground) {
    if (f && !f->AllowIngrail.empty()) return true;
  }
  return false;
}

bool ServeConfig::HasIngrailForTarget(const HostPort& hp) const {
  if (auto it = AllowIngrail.find(hp); it != AllowIngrail.end() && it->second) return true;
  for (const auto& [id, f] : Foreground) {
    if (!f) continue;
    if (auto it = f->AllowIngrail.find(hp); it != f->AllowIngrail.end() && it->second) return true;
  }
  return false;
}

void ServeConfig::TCPs(const std::function<bool(uint16_t, const TCPPortHandler&)>& fn) const {
  for (const auto& [p, h] : TCP) {
    if (h && !fn(p, *h)) return;
  }
  for (const auto& [id, f] : Foreground) {
    if (!f) continue;
    for (const auto& [p, h] : f->TCP) {
      if (h && !fn(p, *h)) return;
    }
  }
}

void ServeConfig::Webs(const std::function<bool(const HostPort&, const WebServerConfig&)>& fn) const {
  for (const auto& [hp, w] : Web) {
    if (w && !fn(hp, *w)) return;
  }
  for (const auto& [id, f] : Foreground) {
    if (!f) continue;
    for (const auto& [hp, w] : f->Web) {
      if (w && !fn(hp, *w)) return;
    }
  }
  for (const auto& [n, s] : Services) {
    if (!s) continue;
    for (const auto& [hp, w] : s->Web) {
      if (w && !fn(hp, *w)) return;
    }
  }
}

}  // namespace hollin::ipn
