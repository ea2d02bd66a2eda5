// The backend's neighbours over the real magic socket, DNS manager and TUN wrapper the engine put
// into the registry.
#include "cvd/cvd.h"
#include "cvnet/server.h"
#include "ipn/ipnlocal/neighbours.h"
#include "net/netcheck/report.h"
#include "net/cvtun/cvtun.h"
#include "net/dns/manager.h"
#include "util/dnsname/dnsname.h"
#include "ipn/ipnlocal/local.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/wgengine.h"

namespace hollin::cvnet {
namespace {

class magicSock final : public ipnlocal::MagicSock {
 public:
  explicit magicSock(std::shared_ptr<magicsock::Conn> c) : c_(std::move(c)) {}
  void SetNetworkMap(const vellcfg::NodeView& self, std::span<const vellcfg::NodeView> peers,
                     bool cached) override {
    c_->setNetworkMapInternal(self, std::vector<vellcfg::NodeView>(peers.begin(), peers.end()),
                              cached);
  }
  void UpsertPeer(const vellcfg::NodeView& peer) override { c_->UpsertPeer(peer); }
  void RemovePeer(vellcfg::NodeID id) override { c_->RemovePeer(id); }
  void UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    c_->UpdateNetmapDelta(muts);
  }
  void SetDERPMap(std::shared_ptr<const vellcfg::DERPMap> m, bool recheck) override {
    c_->SetDERPMap(std::move(m), recheck);
  }
  void SetFilter(std::shared_ptr<const filter::Filter> f) override { c_->SetFilter(std::move(f)); }
  void SetSilentDisco(bool v) override { c_->SetSilentDisco(v); }
  void SetProbeUDPLifetime(bool v) override { c_->SetProbeUDPLifetime(v); }
  void SetOnlyTCP443(bool v) override { c_->SetOnlyTCP443(v); }
  void SetStaticEndpoints(const std::vector<netip::AddrPort>& eps) override {
    c_->SetStaticEndpoints(eps);
  }
  void SetNetInfoCallback(std::function<void(const vellcfg::NetInfo&)> cb) override {
    c_->SetNetInfoCallback(std::move(cb));
  }
  void ResetNetInfoLast() override { c_->ResetNetInfoLast(); }
  // The backend's report is the cached home before any check has run.
  void MaybeSetNearestDERP(std::shared_ptr<const netcheck::Report> r, bool forced) override {
    if (r) (void)c_->maybeSetNearestDERP(magicsock::NetReportOf(*r), forced);
  }
  std::shared_ptr<const netcheck::Report> GetLastNetcheckReport() override {
    auto r = c_->lastNetCheckReport();
    return r ? r->Full : nullptr;
  }
  std::optional<std::map<int, Duration>> GetDERPRegionLatency() override {
    auto r = c_->lastNetCheckReport();
    if (!r) return std::nullopt;
    return r->RegionLatency;
  }
  int DERPs() override { return c_->DERPs(); }
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& peer) override {
    auto b = c_->PriorityMessageForPeer(peer);
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  key::DiscoPublic DiscoPublicKey() override { return c_->DiscoPublicKey(); }
  void RotateDiscoKey() override { c_->RotateDiscoKey(); }
  void Rebind() override { c_->Rebind(); }
  void ReSTUN(std::string_view why) override { c_->ReSTUN(std::string(why)); }
  void DebugBreakDERPConns() override { (void)c_->DebugBreakDERPConns(); }
  Error DebugPickNewDERP() override { return c_->DebugPickNewDERP(); }
  void DebugForcePreferDERP(int region) override { c_->DebugForcePreferDERP(region); }
  Result<std::vector<ipnlocal::EndpointChange>> GetEndpointChanges(const vellcfg::NodeView& peer) override {
    auto changes = c_->GetEndpointChanges(peer);
    if (!changes) return changes.err();
    std::vector<ipnlocal::EndpointChange> out;
    out.reserve(changes->size());
    for (auto& c : *changes) out.push_back({c.When, std::move(c.What), std::move(c.From), std::move(c.To)});
    return out;
  }
  std::vector<netip::Addr> PeerRelays() override { return c_->PeerRelays(); }
  void SetDebugLoggingEnabled(bool v) override { c_->SetDebugLoggingEnabled(v); }
  void ProbeLocks() override { c_->ProbeLocks(); }

 private:
  std::shared_ptr<magicsock::Conn> c_;
};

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

// The stack glue's questions, answered by the backend. It does not own the backend: the server
// closes the stack before it lets the backend go.
class stackBackend final : public netstack::Backend {
 public:
  explicit stackBackend(ipnlocal::LocalBackend* lb) : lb_(lb) {}
  std::pair<uint16_t, bool> GetPeerAPIPort(netip::Addr a) override { return lb_->GetPeerAPIPort(a); }
  bool ShouldInterceptTCPPort(uint16_t port) override { return lb_->ShouldInterceptTCPPort(port); }
  bool ShouldInterceptVIPServiceTCPPort(netip::AddrPort dst) override {
    return lb_->ShouldInterceptVIPServiceTCPPort(dst);
  }
  bool ShouldHandleViaIP(netip::Addr a) override { return lb_->ShouldHandleViaIP(a); }
  bool ShouldForwardToVia(netip::Addr a) override { return lb_->ShouldForwardToVia(a); }
  netstack::ConnHandler TCPHandlerForDst(netip::AddrPort client, netip::AddrPort dst) override {
    auto [h, opts] = lb_->TCPHandlerForDst(client, dst);
    if (!h) return nullptr;
    // The services end their own streams; their errors are theirs to log.
    return [h = std::move(h)](net::ConnPtr c) { (void)h(std::move(c)); };
  }

 private:
  ipnlocal::LocalBackend* lb_;
};

}  // namespace

std::shared_ptr<netstack::Backend> stackBackendOf(ipnlocal::LocalBackend* lb) {
  return std::make_shared<stackBackend>(lb);
}

ipnlocal::Neighbours neighboursOf(cvd::System& sys) {
  ipnlocal::Neighbours nb;
  if (auto [c, ok] = sys.MagicSock.GetOK(); ok && c) nb.magicSock = std::make_shared<magicSock>(c);
  if (auto [m, ok] = sys.DNSManager.GetOK(); ok && m) nb.dnsManager = std::make_shared<dnsManager>(m);
  if (auto [t, ok] = sys.Tun.GetOK(); ok && t) nb.tun = std::make_shared<tunWrapper>(t);
  if (auto [ns, ok] = sys.Netstack.GetOK(); ok) nb.netstack = ns;
  return nb;
}

}  // namespace hollin::cvnet
