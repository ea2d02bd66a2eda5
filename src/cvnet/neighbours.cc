// The backend's neighbours over the real DNS manager and TUN wrapper the engine put into the
// registry.
#include "cvd/cvd.h"
#include "cvnet/server.h"
#include "ipn/ipnlocal/neighbours.h"
#include "net/cvtun/cvtun.h"
#include "net/dns/manager.h"
#include "util/dnsname/dnsname.h"

namespace hollin::cvnet {
namespace {

class dnsManager final : public ipnlocal::DNSManager {
 public:
  explicit dnsManager(std::shared_ptr<dns::Manager> m) : m_(std::move(m)) {}
  Result<std::vector<uint8_t>> Query(const Context& ctx, std::span<const uint8_t> msg,
                                     std::string_view network, netip::AddrPort from) override {
    return m_->Query(ctx, msg, network, from);
  }
  void ProbeLocks() override { m_->ProbeLocks(); }
  Result<dns::OSConfig> GetBaseConfig() override { return m_->GetBaseConfig(); }
  std::vector<dnstype::Resolver> GetUpstreamResolvers(std::string_view fqdn) override {
    auto n = dnsname::ToFQDN(fqdn);
    if (!n.ok()) return {};
    return m_->Resolver().GetUpstreamResolvers(*n);
  }
  void SetQuillDNSHosts(std::shared_ptr<resolver::QuillDNSHosts> h) override {
    m_->Resolver().SetQuillDNSHosts(std::move(h));
  }
  void SetDebugLoggingEnabled(bool) override {}

 private:
  std::shared_ptr<dns::Manager> m_;
};

class tunWrapper final : public ipnlocal::TunWrapper {
 public:
  explicit tunWrapper(std::shared_ptr<cvtun::Wrapper> w) : w_(std::move(w)) {}
  void SetPeerAPIPort(std::function<std::pair<uint16_t, bool>(netip::Addr)> fn) override {
    w_->PeerAPIPort.Set(std::move(fn));
  }
  void SetDiscoKey(const key::DiscoPublic& k) override { w_->SetDiscoKey(k); }
  Result<std::string> Name() override { return w_->Name(); }
  void ProbeLocks() override { w_->ProbeLocks(); }

 private:
  std::shared_ptr<cvtun::Wrapper> w_;
};

}  // namespace

ipnlocal::Neighbours neighboursOf(cvd::System& sys) {
  ipnlocal::Neighbours nb;
  if (auto [m, ok] = sys.DNSManager.GetOK(); ok && m) nb.dnsManager = std::make_shared<dnsManager>(m);
  if (auto [t, ok] = sys.Tun.GetOK(); ok && t) nb.tun = std::make_shared<tunWrapper>(t);
  if (auto [ns, ok] = sys.Netstack.GetOK(); ok) nb.netstack = ns;
  return nb;
}

}  // namespace hollin::cvnet
