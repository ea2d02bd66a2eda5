// The magic socket's side of the peer relay manager.
#include <utility>

#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relaymanager.h"

namespace hollin::magicsock {

namespace {

constexpr int relayCapableCapVer = 121;

// The threshold is inclusive: version 120 is refused and 121 is accepted. Only peers are held to
// it; updateRelayServersSet considers the node itself without this check.
bool capVerIsRelayCapable(int v) { return v >= relayCapableCapVer; }

// The socket as the manager sees it. The manager is closed by the socket's Close, so the raw
// pointer outlives every call.
class connRelayHost final : public relayManagerHost {
 public:
  explicit connRelayHost(Conn* c, Clock* clock) : c_(c), clock_(clock) {}
  Clock* clock() override { return clock_; }
  key::DiscoPublic discoPublic() override { return c_->discoPublicLocked(); }
  // A peer without a disco record yields the zero key, so callers test IsZero before they build
  // anything on the result.
  key::DiscoPublic peerDisco(const endpoint& ep) override {
    auto d = ep.discoRecord();
    return d ? d->key() : key::DiscoPublic();
  }
  // The request is addressed to the server's home DERP region, not to a UDP address. The send
  // result is dropped; the manager covers a lost request with its own retry and timeout.
  void sendAllocRequest(const candidatePeerRelay& server,
                        const disco::AllocateUDPRelayEndpointRequest& req) override {
    (void)c_->sendDiscoAllocateUDPRelayEndpointRequest(epAddr{DerpAddr(server.derpHomeRegionID), {}},
                                                       server.nodeKey, server.discoKey, req,
                                                       discoLogLevel::verbose);
  }
  key::NodePublic nodePublic() override { return c_->PublicKey(); }
  // The error is reduced to nullopt. The manager then still keeps a record for that server, just
  // without filling in the shared key.
  std::optional<key::DiscoShared> discoShared(const key::DiscoPublic& k) override {
    auto sh = c_->discoSharedWith(k);
    if (!sh.ok()) return std::nullopt;
    return *sh;
  }
  void sendDisco(const epAddr& dst, const key::NodePublic& dstKey, const key::DiscoPublic& dstDisco,
                 const disco::Message& m) override {
    (void)c_->sendDiscoMessage(dst, dstKey, dstDisco, m, discoLogLevel::verbose);
  }
  void sendCallMeMaybeVia(const std::shared_ptr<endpoint>& ep, const ServerEndpoint& se) override {
    netip::AddrPort derp;
    {
      // The address is copied and ep->mu released first, so the lock is not held across the send.
      MutexLock l(ep->mu);
      derp = ep->derpAddr;
    }
    const key::DiscoPublic peer = peerDisco(*ep);
    if (!derp.IsValid() || peer.IsZero()) return;
    (void)c_->sendDiscoMessage(epAddr{derp, {}}, ep->publicKey(), peer,
                               disco::Message(disco::CallMeMaybeVia{se}), discoLogLevel::verbose);
  }
  void udpRelayEndpointReady(const std::shared_ptr<endpoint>& ep, const addrQuality& aq) override {
    ep->udpRelayEndpointReady(aq);
  }
  void logf(const std::string& line) override { c_->logf()("%s", line); }
  bool debugLogging() override { return c_->debugLogging(); }

 private:
  Conn* c_;
  Clock* clock_;
};

}  // namespace

std::unique_ptr<relayManagerHost> newConnRelayHost(Conn* c, Clock* clock) {
  return std::make_unique<connRelayHost>(c, clock);
}

bool Conn::hasPeerRelayServers() const {
  return relayManager_ && relayManager_->hasPeerRelayServers();
}

// Builds the complete server set on every call, so a node missing from it is dropped by the
// manager. Peers must pass both the version and the capability check, the node itself only the
// latter.
void Conn::updateRelayServersSet(const filter::Filter* f, const vellcfg::NodeView& self,
                                 const std::vector<vellcfg::NodeView>& peers) {
  relayServerSet set;
  auto consider = [&](const vellcfg::NodeView& n) {
    if (!nodeHasCap(f, n, self, PeerCapabilityRelayTarget)) return;
    set.push_back({n.Key(), n.DiscoKey(), uint16_t(n.HomeDERP().Int())});
  };
  for (const auto& n : peers) {
    if (capVerIsRelayCapable(n.Cap())) consider(n);
  }
  consider(self);
  relayManager_->handleRelayServersSet(std::move(set));
}

// A request to this node's own key at the DERP address never reaches the network: it is published
// inside the process and reported as sent. Both conditions must hold; any other destination takes
// the ordinary disco path.
std::pair<bool, Error> Conn::sendDiscoAllocateUDPRelayEndpointRequest(
    const epAddr& dst, const key::NodePublic& dstKey, const key::DiscoPublic& dstDisco,
    const disco::AllocateUDPRelayEndpointRequest& req, discoLogLevel level) {
  if (dst.ap.Addr() == DerpMagicIPAddr && dstKey == *publicKeyAtomic_.Load()) {
    allocRelayEndpointPub_.Publish(UDPRelayAllocReq{dstKey, discoPublicLocked(), req});
    CatalogueCounter("magicsock_disco_local_alloc_udp_relay_endpoint_request")->Add(1);
    return {true, Error()};
  }
  return sendDiscoMessage(dst, dstKey, dstDisco, disco::Message(req), level);
}

// Routes an allocation response back to whoever asked for it. A known peer gets it over DERP; when
// the asker is this node, under its current disco key, the response goes straight to the manager
// with an empty source address. A zero node key skips the peer lookup.
void Conn::onUDPRelayAllocResp(const UDPRelayAllocResp& resp) {
  MutexLock l(mu);
  endpoint* ep = resp.ReqRxFromNodeKey.IsZero() ? nullptr
                                                : peers.endpointForNodeKey(resp.ReqRxFromNodeKey);
  if (ep == nullptr) {
    if (resp.ReqRxFromNodeKey == *publicKeyAtomic_.Load() &&
        resp.ReqRxFromDiscoKey == discoPublicLocked()) {
      relayManager_->handleRxDiscoMsg(disco::Message(resp.Message), resp.ReqRxFromNodeKey,
                                      resp.ReqRxFromDiscoKey, epAddr{});
      CatalogueCounter("magicsock_disco_local_alloc_udp_relay_endpoint_response")->Add(1);
    }
    return;
  }
  auto d = ep->discoRecord();
  // The response belongs to the disco key that made the request, so it is dropped if the peer has
  // changed keys since or has no record now.
  if (!d || d->key() != resp.ReqRxFromDiscoKey) return;
  netip::AddrPort derp;
  {
    MutexLock el(ep->mu);
    derp = ep->derpAddr;
  }
  if (!derp.IsValid()) return;
  (void)goTask("magicsock-alloc-resp", [this, derp, nk = ep->publicKey(), dk = d->key(),
                                        m = resp.Message] {
    (void)sendDiscoMessage(epAddr{derp, {}}, nk, dk, disco::Message(m), discoLogLevel::verbose);
  });
}

std::vector<netip::Addr> Conn::PeerRelays() {
  // getServers waits for an answer from the manager's loop, so it runs before mu is taken. Servers
  // that are neither a known peer nor this node with an address are left out, and the result can
  // be shorter than the set.
  const relayServerSet servers = relayManager_->getServers();
  std::vector<netip::Addr> out;
  MutexLock l(mu);
  for (const auto& s : servers) {
    if (endpoint* ep = peers.endpointForNodeKey(s.nodeKey)) {
      out.push_back(ep->DstIP());
    } else if (self_.Valid() && self_.Key() == s.nodeKey && self_.Addresses().Len() > 0) {
      out.push_back(self_.Addresses().At(0).Addr());
    }
  }
  return out;
}

}  // namespace hollin::magicsock
