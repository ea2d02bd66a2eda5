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
  }

  Result<std::shared_ptr<const NetReport>> GetReport(const Context& ctx,
                                                                const vellcfg::DERPMap* dm) override {
    auto r = c_.GetReport(ctx, dm, nullptr);
    if (!r.ok()) return r.err();
    const netcheck::Report& in = **r;
    auto out = std::make_shared<NetReport>();
    out->UDP = in.UDP;
    out->IPv4 = in.IPv4;
    out->IPv6 = in.IPv6;
    out->IPv4CanSend = in.IPv4CanSend;
    out->PreferredDERP = in.PreferredDERP;
    out->GlobalV4 = in.GlobalV4;
    out->GlobalV6 = in.GlobalV6;
    return std::shared_ptr<const NetReport>(out);
  }
  void ReceiveSTUNPacket(std::span<const uint8_t> pkt, netip::AddrPort src) override {
    c_.ReceiveSTUNPacket(pkt, src);
  }
  void SetForcePreferredDERP(int region) override { c_.SetForcePreferredDERP(region); }

 private:
  netcheck::Client c_;
};

}  // namespace

NetCheckerFactory DefaultNetChecker() {
  return [](NetCheckerConfig cfg) -> std::unique_ptr<NetChecker> { return std::make_unique<checker>(std::move(cfg)); };
}

}  // namespace hollin::magicsock
