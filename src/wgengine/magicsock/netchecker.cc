/*
 * Wraps netcheck::Client in the magic socket's NetChecker interface. The configuration is moved
 * into the client once, while two callbacks are held back and passed as options with each report.
 * A finished report is reduced to the socket's own type, with the full one attached.
 */
#include "base/tls/tls.h"
#include "base/tls/x509.h"
#include "net/netcheck/netcheck.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {
namespace {

// The network-conditions client behind the magic socket's interface.
class checker final : public NetChecker {
 public:
  explicit checker(NetCheckerConfig cfg) {
    c_.Logf = std::move(cfg.logf);
    c_.NetMon = cfg.netMon;
    c_.SendPacket = std::move(cfg.sendPacket);
    c_.SkipExternalNetwork = cfg.skipExternalNetwork;
    c_.PortMapper = std::move(cfg.portMapper);
    c_.UseDNSCache = cfg.useDNSCache;
    c_.TimeNow = cfg.clock;
    // Without root CAs the client's TLS configuration is left at its default.
    if (cfg.rootCAs) {
      auto tc = std::make_shared<tls::Config>();
      // This cast is not checked at run time: whoever fills rootCAs must have put a tls::CertPool
      // there.
      tc->RootCAs = std::static_pointer_cast<const tls::CertPool>(cfg.rootCAs);
      c_.DERPTLSConfig = tc;
    }
    lastDERPActivity_ = std::move(cfg.lastDERPActivity);
    onlyTCP443_ = std::move(cfg.onlyTCP443);
  }

  Result<std::shared_ptr<const NetReport>> GetReport(const Context& ctx,
                                                                const vellcfg::DERPMap* dm) override {
    netcheck::GetReportOpts opts;
    opts.GetLastDERPActivity = lastDERPActivity_;
    // Asked again for each report, so a change takes effect with the next one. An unset callback
    // counts as false; calling it would throw.
    opts.OnlyTCP443 = onlyTCP443_ && onlyTCP443_();
    auto r = c_.GetReport(ctx, dm, &opts);
    if (!r.ok()) return r.err();
    auto out = std::make_shared<NetReport>(NetReportOf(**r));
    // Shares ownership of the full report, so it lives as long as the reduced one.
    out->Full = *r;
    return std::shared_ptr<const NetReport>(out);
  }
  void ReceiveSTUNPacket(std::span<const uint8_t> pkt, netip::AddrPort src) override {
    c_.ReceiveSTUNPacket(pkt, src);
  }
  void SetForcePreferredDERP(int region) override { c_.SetForcePreferredDERP(region); }

 private:
  netcheck::Client c_;
  std::function<Time(int)> lastDERPActivity_;
  std::function<bool()> onlyTCP443_;
};

}  // namespace

// Copies field by field, so a new field stays at its default until it is added here.
NetReport NetReportOf(const netcheck::Report& in) {
  NetReport out;
  out.UDP = in.UDP;
  out.IPv4 = in.IPv4;
  out.IPv6 = in.IPv6;
  out.IPv4CanSend = in.IPv4CanSend;
  out.PreferredDERP = in.PreferredDERP;
  out.GlobalV4 = in.GlobalV4;
  out.GlobalV6 = in.GlobalV6;
  out.MappingVariesByDestIP = in.MappingVariesByDestIP;
  out.OSHasIPv6 = in.OSHasIPv6;
  out.ICMPv4 = in.ICMPv4;
  out.UPnP = in.UPnP;
  out.PMP = in.PMP;
  out.PCP = in.PCP;
  // Inserting a range works even where the two map types differ; the target starts empty, so no
  // entry is skipped.
  out.RegionLatency.insert(in.RegionLatency.begin(), in.RegionLatency.end());
  out.RegionV4Latency.insert(in.RegionV4Latency.begin(), in.RegionV4Latency.end());
  out.RegionV6Latency.insert(in.RegionV6Latency.begin(), in.RegionV6Latency.end());
  return out;
}

NetCheckerFactory DefaultNetChecker() {
  return [](NetCheckerConfig cfg) -> std::unique_ptr<NetChecker> { return std::make_unique<checker>(std::move(cfg)); };
}

}  // namespace hollin::magicsock
