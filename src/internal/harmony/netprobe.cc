#include "internal/harmony/netprobe.h"

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/http/client.h"
#include "base/net/resolver.h"
#include "base/net/sock.h"
#include "internal/core/targets.h"
#include "internal/harmony/build_settings.h"
#include "internal/harmony/device.h"
#include "internal/harmony/log.h"

namespace hollin::harmony {

namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void ProbeRelayUpgrade(const std::string& url, const Logf& logf) {
  auto transport = std::make_shared<http::Transport>();
  transport->DisableKeepAlives = true;
  http::Client client;
  client.Transport = transport;
  client.Timeout = std::chrono::seconds(12);
  auto start = std::chrono::steady_clock::now();
  auto req = http::NewRequest(Background(), "GET", url);
  if (!req.ok()) {
    logf("DERP 探测失败(%dms): %v", MillisSince(start), req.err());
    return;
  }
  (*req)->Header.Set("Upgrade", "DERP");
  (*req)->Header.Set("Connection", "Upgrade");
  auto resp = client.Do(*req);
  int64_t ms = MillisSince(start);
  if (!resp.ok()) {
    logf("DERP 探测失败(%dms): %v", ms, resp.err());
    return;
  }
  logf("DERP 探测成功(%dms): HTTP %d upgrade=%q", ms, (*resp)->StatusCode, (*resp)->Header.Get("Upgrade"));
  if ((*resp)->Body) (void)(*resp)->Body->Close();
  if ((*resp)->Upgraded) (void)(*resp)->Upgraded->Close();
  transport->CloseIdleConnections();
}

}  // namespace

NetProbeTargets BuiltinNetProbeTargets() {
  NetProbeTargets t;
  t.relayHost = std::string(settings::ProbeRelayHost);
  t.tcp = core::SplitTargets(settings::ProbeTCPTargets);
  t.relayURL = std::string(settings::ProbeRelayURL);
  return t;
}

void netProbe(const NetProbeTargets& targets, const Logf& logf) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(8));
  if (!targets.relayHost.empty()) {
    auto addrs = net::DefaultResolver()->LookupHost(ctx, targets.relayHost);
    if (!addrs.ok()) {
      logf("DNS %s 失败: %v", targets.relayHost, addrs.err());
    } else {
      logf("DNS %s -> %v", targets.relayHost, *addrs);
    }
  }

  std::string summary;
  for (const auto& dst : targets.tcp) {
    if (dst.empty()) continue;
    auto c = net::DialTimeout("tcp", dst, std::chrono::seconds(5));
    if (c.ok()) {
      (void)(*c)->Close();
      summary += dst + "=OK ";
    } else {
      summary += dst + "=FAIL(" + c.err().Message() + ") ";
    }
  }
  logf("PROBE %s", summary);

  if (!targets.relayURL.empty()) ProbeRelayUpgrade(targets.relayURL, logf);
  cancel();
}

void netProbe() { netProbe(BuiltinNetProbeTargets(), BlogLogf()); }

}  // namespace hollin::harmony
