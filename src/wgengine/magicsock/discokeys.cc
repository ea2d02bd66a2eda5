// The node's disco key pair and its rotation, and the in-tunnel disco-key advertisement: built
// for every new WireGuard session, applied when a peer's arrives.
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

struct cvmpCounters {
  clientmetric::Metric *received, *applied, *unchanged, *sent, *error;
};

const cvmpCounters& cvmp() {
  static const cvmpCounters c = [] {
    Init();
    return cvmpCounters{CatalogueCounter("magicsock_cvmp_disco_key_advertisement_received"),
                        CatalogueCounter("magicsock_cvmp_disco_key_advertisement_applied"),
                        CatalogueCounter("magicsock_cvmp_disco_key_advertisement_unchanged"),
                        CatalogueCounter("magicsock_cvmp_disco_key_advertisement_sent"),
                        CatalogueCounter("magicsock_cvmp_disco_key_advertisement_error")};
  }();
  return c;
}

}  // namespace

netip::Addr selfIPMatchingFamily(const vellcfg::NodeView& self, const netip::Addr& ip) {
  if (!self.Valid() || !ip.IsValid()) return {};
  const auto addrs = self.Addresses();
  for (size_t i = 0; i < size_t(addrs.Len()); ++i) {
    const netip::Prefix& p = addrs.At(i);
    if (!p.IsValid() || !p.IsSingleIP()) continue;
    if (p.Addr().BitLen() == ip.BitLen()) return p.Addr();
  }
  return {};
}

void Conn::RotateDiscoKey() {
  const std::string oldShort = discoAtomic_.Load()->shortString;
  const key::DiscoPrivate next = key::NewDisco();
  const key::DiscoPublic pub = next.Public();
  std::string newShort;
  {
    MutexLock l(mu);
    discoAtomic_.Store(std::make_shared<const discoKeyPair>(discoKeyPair{next, pub, pub.ShortString()}));
    newShort = discoAtomic_.Load()->shortString;
    // Every shared key was made with the old private key.
    discoInfos.clear();
  }
  logf_("magicsock: rotated disco key from %v to %v", oldShort, newShort);
  ReSTUN("disco-key-rotation");
}

void Conn::HandleDiscoKeyAdvertisement(const vellcfg::NodeView& n,
                                       const packet::CVMPDiscoKeyAdvertisement& adv,
                                       const key::NodePublic& sessionKey) {
  const cvmpCounters& ctr = cvmp();
  if (adv.Key.IsZero()) {
    logf_("[v1] magicsock: received zero disco key update from %v", n.StableID());
    return;
  }
  // The packet's source address says little: a peer with broad allowed IPs can send from
  // another peer's address. Only the session that carried it names the sender.
  if (sessionKey.IsZero() || sessionKey != n.Key()) {
    logf_("[unexpected] magicsock: disco key advertisement for %v arrived from peer %v; ignoring",
          n.Key().ShortString(), sessionKey.ShortString());
    return;
  }
  logf_("[v1] magicsock: received disco key update %v from %v", adv.Key.ShortString(),
        n.StableID());
  ctr.received->Add(1);

  MutexLock l(mu);
  endpoint* ep = peers.endpointForNodeKey(n.Key());
  if (ep == nullptr) {
    logf_("magicsock: endpoint not found for node %v", n.Key().ShortString());
    return;
  }
  auto rec = ep->discoRecord();
  const key::DiscoPublic old = rec ? rec->cvmpKey : key::DiscoPublic();
  if (adv.Key == old) {
    ctr.unchanged->Add(1);
    logf_("[v1] magicsock: disco key did not change for node %v", n.Key().ShortString());
    return;
  }
  (void)discoInfoForKnownPeerLocked(adv.Key);
  if (ep->updateCVMPDiscoKey(adv.Key)) {
    MutexLock el(ep->mu);
    ep->changedActiveDiscoLocked();
  }
  peers.upsertEndpoint(ep->shared_from_this(), true, old);
  if (!old.IsZero() && !peers.knownPeerDiscoKey(old)) discoInfos.erase(old);
  logf_("magicsock: updated disco key for peer %v to %v", n.Key().ShortString(),
        adv.Key.ShortString());
  ctr.applied->Add(1);
}

Bytes Conn::PriorityMessageForPeer(const key::NodePublic& peer) {
  const cvmpCounters& ctr = cvmp();
  const key::DiscoPublic own = DiscoPublicKey();
  if (own.IsZero()) {
    ctr.error->Add(1);
    return {};
  }
  vellcfg::NodeView self;
  std::shared_ptr<endpoint> ep;
  {
    MutexLock l(mu);
    self = self_;
    if (endpoint* e = peers.endpointForNodeKey(peer)) ep = e->shared_from_this();
  }
  if (!ep || !self.Valid()) {
    ctr.error->Add(1);
    return {};
  }
  if (ep->isWireguardOnly()) return {};
  const netip::Addr dst = ep->DstIP();
  const netip::Addr src = selfIPMatchingFamily(self, dst);
  if (!src.IsValid()) {
    ctr.error->Add(1);
    return {};
  }
  auto pkt = packet::CVMPDiscoKeyAdvertisement{src, dst, own}.Marshal();
  if (!pkt.ok()) {
    ctr.error->Add(1);
    return {};
  }
  ctr.sent->Add(1);
  return std::move(*pkt);
}

}  // namespace hollin::magicsock
