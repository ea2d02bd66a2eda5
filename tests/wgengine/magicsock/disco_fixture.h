// Disco tests' pieces: a magic socket on loopback UDP whose peers have real disco keys and a
// loopback socket each, so packets are sealed, sent, read back and opened for real.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/net/sock.h"
#include "disco/disco.h"
#include "fixture.h"

namespace hollin::magicsock::testing {

inline int64_t CounterValue(std::string_view name) {
  clientmetric::Metric* m = CatalogueCounter(name);
  return m ? m->Value() : -1;
}

// One peer: its keys, its loopback socket, its network-map record.
struct DiscoPeer {
  key::DiscoPrivate disco = key::NewDisco();
  key::NodePrivate node = key::NewNode();
  std::shared_ptr<net::UDPConn> sock;
  vellcfg::NodeView view;

  netip::AddrPort addr() const { return sock->LocalAddrPort(); }
  key::NodePublic pub() const { return node.Public(); }
};

class DiscoFixture {
 public:
  explicit DiscoFixture(bool fakeClock = true, RelayClientFactory relay = {})
      : f(Config(fakeClock, std::move(relay))) {
    if (!f.conn) return;
    (void)f.conn->SetPrivateKey(key::NewNode());
  }

  static Fixture::Config Config(bool fakeClock, RelayClientFactory relay) {
    Fixture::Config c;
    c.relayClient = std::move(relay);
    c.relayOnly = false;
    c.fakeClock = fakeClock;
    c.listener = std::make_shared<LoopbackListener>();
    return c;
  }

  // A peer with a loopback socket listed as its only endpoint.
  DiscoPeer& AddPeer(int64_t id, int64_t homeDERP = 1, std::optional<key::DiscoPublic> dk = {},
                     bool wgOnly = false, std::vector<std::string> addrs = {}) {
    auto p = std::make_unique<DiscoPeer>();
    auto s = net::ListenPacket("udp4", "127.0.0.1:0");
    EXPECT_TRUE(s.ok());
    p->sock = *s;
    auto n = std::make_shared<vellcfg::Node>();
    n->ID = vellcfg::NodeID(id);
    n->Key = p->pub();
    n->DiscoKey = dk ? *dk : p->disco.Public();
    n->Endpoints = std::vector<netip::AddrPort>{p->addr()};
    n->HomeDERP = vellcfg::DERPRegionID(homeDERP);
    n->IsWireGuardOnly = wgOnly;
    n->Cap = 130;
    n->Name = "peer" + std::to_string(id) + ".example.";
    n->Addresses = std::vector<netip::Prefix>{
        netip::MustParsePrefix("100.64.0." + std::to_string(id % 250 + 1) + "/32")};
    if (!addrs.empty()) {
      n->Addresses->clear();
      for (const auto& a : addrs) n->Addresses->push_back(netip::MustParsePrefix(a));
    }
    p->view = vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
    peers.push_back(std::move(p));
    Apply();
    return *peers.back();
  }
  void Apply() {
    std::vector<vellcfg::NodeView> v;
    for (auto& p : peers) v.push_back(p->view);
    f.conn->setNetworkMapInternal(self, v, false);
  }

  // The packet p sends us: magic, its disco key, the box of m.
  Bytes Seal(const DiscoPeer& p, const disco::Message& m) {
    auto sh = p.disco.Shared(f.conn->DiscoPublicKey());
    Bytes out(disco::Magic.begin(), disco::Magic.end());
    p.disco.Public().AppendTo(out);
    auto box = sh->Seal(disco::Marshal(m));
    out.insert(out.end(), box->begin(), box->end());
    return out;
  }
  void Deliver(const Bytes& pkt, const epAddr& src, const key::NodePublic& derpSrc = {},
               bool handshake = false) {
    f.conn->handleDiscoMessage(pkt, src, handshake, derpSrc,
                               src.ap.Addr() == DerpMagicIPAddr ? discoRXPathDERP : discoRXPathUDP);
  }
  void DeliverUDP(const DiscoPeer& p, const disco::Message& m) {
    Deliver(Seal(p, m), epAddr{p.addr(), {}});
  }

  // The next datagram on p's socket, within 5 s of real time.
  std::optional<Bytes> Recv(DiscoPeer& p) {
    (void)p.sock->SetReadDeadline(RealClock::Get().Now().Add(std::chrono::seconds(5)));
    Bytes b(70000);
    auto r = p.sock->ReadFromUDPAddrPort(b);
    if (!r.ok()) return std::nullopt;
    b.resize(r->n);
    return b;
  }
  // Opens a packet we sent to p (after any Geneve header).
  std::optional<disco::Message> Open(const DiscoPeer& p, std::span<const uint8_t> pkt) {
    if (pkt.size() < disco::MagicAndKeyLen ||
        !std::equal(disco::Magic.begin(), disco::Magic.end(), pkt.begin())) {
      return std::nullopt;
    }
    auto sh = p.disco.Shared(disco::Source(pkt));
    auto plain = sh->Open(pkt.subspan(disco::MagicAndKeyLen));
    if (!plain) return std::nullopt;
    auto m = disco::Parse(*plain);
    if (!m.ok()) return std::nullopt;
    return *m;
  }
  std::optional<disco::Message> RecvMsg(DiscoPeer& p) {
    auto b = Recv(p);
    if (!b) return std::nullopt;
    return Open(p, *b);
  }

  Fixture f;
  vellcfg::NodeView self = Node(1000, 200, 0);
  std::vector<std::unique_ptr<DiscoPeer>> peers;
};

inline disco::Ping PingWith(uint8_t b) {
  disco::Ping p;
  p.TxID.fill(b);
  return p;
}

inline epAddr DerpSrc(uint16_t region) { return epAddr{DerpAddr(region), {}}; }

}  // namespace hollin::magicsock::testing
