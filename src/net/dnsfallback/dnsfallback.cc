#include "net/dnsfallback/dnsfallback.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "base/jitter.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/net/addr.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "net/dnsfallback/build_settings.h"

namespace hollin::dnsfallback {

namespace {

constexpr Duration queryTimeout = std::chrono::seconds(3);
constexpr size_t maxCandidates = 6;

struct nameIP {
  std::string dnsName;
  netip::Addr ip;
};

Mutex stateMu;
std::string* builtinOverride HOLLIN_GUARDED_BY(stateMu) = nullptr;
std::shared_ptr<const vellcfg::DERPMap>* adopted HOLLIN_GUARDED_BY(stateMu) =
    new std::shared_ptr<const vellcfg::DERPMap>;
std::atomic<uint16_t> relayPort{443};

JitterRand rng() { return {}; }

vellcfg::DERPMap builtinMap() {
  std::string text;
  {
    MutexLock l(stateMu);
    text = builtinOverride ? *builtinOverride : std::string(settings::BuiltinDERPMap);
  }
  vellcfg::DERPMap m;
  if (text.empty()) return m;
  // Parsed anew on every use, so every caller owns its copy.
  if (Error e = json::Unmarshal(text, m)) Fatal("dnsfallback: built-in relay map: " + e.Message());
  return m;
}

std::shared_ptr<const vellcfg::DERPMap> adoptedMap() {
  MutexLock l(stateMu);
  return *adopted;
}

Result<dnsMap> bootstrapDNSMap(const Context& ctx, const fallbackResolver& fr, const std::string& relayHost,
                               netip::Addr relayIP, std::string_view host) {
  auto tr = std::make_shared<http::Transport>();
  tr->DisableKeepAlives = true;
  tr->Proxy = http::ProxyFromEnvironment();
  tr->TLSClientConfig = tlsdial::Config(fr.healthTracker, nullptr);
  std::string addr = net::JoinHostPort(relayIP.String(), std::to_string(relayPort.load()));
  // Always the relay's own address: its name is the TLS server name, never looked up.
  tr->DialContext = [addr](const Context& c, std::string_view, std::string_view) {
    net::Dialer d;
    d.KeepAlive = std::chrono::seconds(30);
    return d.DialContext(c, "tcp", addr);
  };
  auto req = http::NewRequest(ctx, "GET", "https://" + relayHost + "/bootstrap-dns?q=" + http::QueryEscape(host));
  if (!req.ok()) return req.err();
  auto resp = tr->RoundTrip(**req);
  tr->CloseIdleConnections();
  if (!resp.ok()) return resp.err();
  auto body = net::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  if ((*resp)->StatusCode != 200) return NewError((*resp)->Status);
  if (!body.ok()) return body.err();
  dnsMap m;
  if (Error e = json::Unmarshal(*body, m)) return e;
  return m;
}

}  // namespace

vellcfg::DERPMap GetDERPMap() {
  vellcfg::DERPMap dm = builtinMap();
  auto ad = adoptedMap();
  if (!ad || !ad->Regions) return dm;
  if (!dm.Regions) dm.Regions.emplace();
  for (const auto& [id, region] : *ad->Regions) {
    if (!region) continue;
    auto it = dm.Regions->find(id);
    if (it == dm.Regions->end() || !it->second) {
      (*dm.Regions)[id] = region;
      continue;
    }
    auto& mine = *it->second;
    if (!mine.Nodes) mine.Nodes.emplace();
    std::vector<std::string> hosts;
    for (const auto& n : *mine.Nodes) {
      if (n) hosts.push_back(n->HostName);
    }
    if (!region->Nodes) continue;
    for (const auto& n : *region->Nodes) {
      if (!n) continue;
      if (std::find(hosts.begin(), hosts.end(), n->HostName) != hosts.end()) continue;
      mine.Nodes->push_back(n);
    }
  }
  return dm;
}

void UpdateCache(const vellcfg::DERPMap& m, const hollin::Logf& logf) {
  auto cur = adoptedMap();
  if (cur && *cur == m) return;
  auto enc = json::Marshal(m);
  if (!enc.ok()) {
    logf("[v1] dnsfallback: UpdateCache error marshaling: %v", enc.err());
    return;
  }
  MutexLock l(stateMu);
  *adopted = std::make_shared<const vellcfg::DERPMap>(m);
}

Result<std::vector<netip::Addr>> fallbackResolver::Lookup(const Context& ctx, std::string_view host) const {
  if (auto ip = netip::ParseAddr(host); ip.ok()) return std::vector<netip::Addr>{*ip};
  vellcfg::DERPMap dm = GetDERPMap();
  std::vector<nameIP> v4, v6;
  if (dm.Regions) {
    for (const auto& [id, region] : *dm.Regions) {
      if (!region || !region->Nodes) continue;
      for (const auto& n : *region->Nodes) {
        if (!n) continue;
        if (auto ip = netip::ParseAddr(n->IPv4); ip.ok()) v4.push_back({n->HostName, *ip});
        if (auto ip = netip::ParseAddr(n->IPv6); ip.ok()) v6.push_back({n->HostName, *ip});
      }
    }
  }
  std::shuffle(v4.begin(), v4.end(), rng());
  std::shuffle(v6.begin(), v6.end(), rng());
  std::vector<nameIP> cands;
  for (size_t i4 = 0, i6 = 0;;) {
    if (cands.size() >= maxCandidates || (i4 >= v4.size() && i6 >= v6.size())) break;
    if (i4 < v4.size()) cands.push_back(v4[i4++]);
    if (cands.size() >= maxCandidates || (i4 >= v4.size() && i6 >= v6.size())) break;
    if (i6 < v6.size()) cands.push_back(v6[i6++]);
  }
  if (cands.empty()) return Errorf("no DNS fallback options for %q", host);
  for (const nameIP& c : cands) {
    if (Error e = ctx.Err()) return e;
    logf("trying bootstrapDNS(%q, %q) for %q ...", c.dnsName, c.ip, host);
    auto qctx = WithTimeout(ctx, queryTimeout);
    auto m = bootstrapDNSMap(qctx.ctx, *this, c.dnsName, c.ip, host);
    qctx.cancel();
    if (!m.ok()) {
      logf("bootstrapDNS(%q, %q) for %q error: %v", c.dnsName, c.ip, host, m.err());
      continue;
    }
    auto it = m->find(std::string(host));
    if (it == m->end() || it->second.empty()) continue;
    std::vector<netip::Addr> ips;
    for (const std::string& s : it->second) {
      if (auto ip = netip::ParseAddr(s); ip.ok()) ips.push_back(*ip);
    }
    if (ips.empty()) continue;
    std::shuffle(ips.begin(), ips.end(), rng());
    logf("bootstrapDNS(%q, %q) for %q = %v", c.dnsName, c.ip, host, ips);
    return ips;
  }
  if (Error e = ctx.Err()) return e;
  return Errorf("no DNS fallback candidates remain for %q", host);
}

dnscache::LookupFunc MakeLookupFunc(hollin::Logf logf, netmon::Monitor* netMon) {
  auto fr = std::make_shared<fallbackResolver>();
  fr->logf = std::move(logf);
  fr->netMon = netMon;
  return [fr](const Context& ctx, std::string_view host) { return fr->Lookup(ctx, host); };
}

void SetBuiltinDERPMapForTest(std::string json) {
  MutexLock l(stateMu);
  delete builtinOverride;
  builtinOverride = new std::string(std::move(json));
}

void SetRelayPortForTest(uint16_t port) { relayPort = port; }

void ResetAdoptedForTest() {
  MutexLock l(stateMu);
  *adopted = nullptr;
}

}  // namespace hollin::dnsfallback
