// The WireGuard device's binding: its operations, the UDP receive functions with the datagram
// classifier, the send paths, endpoint parsing and the lazy endpoint.
#include <cerrno>
#include <cstring>

#include "base/net/errors.h"
#include "disco/disco.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

// STUN's fixed cookie in network byte order, found at bytes 4 to 7 of a message.
constexpr std::array<uint8_t, 4> kSTUNMagicCookie = {0x21, 0x12, 0xA4, 0x42};

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& errAlreadyOpen() {
  static const Error& e = *new Error(NewError("magicsock: connBind already open"));
  return e;
}
const Error& errNetworkDown() {
  static const Error& e = *new Error(NewError("magicsock: network down"));
  return e;
}
const Error& errConnClosed() {
  static const Error& e = *new Error(NewError("Conn closed"));
  return e;
}

// The length test comes first, so the comparison cannot read past a short datagram. It covers the
// key after the magic too, so a bare magic prefix is not taken for disco.
bool looksLikeDisco(std::span<const uint8_t> b) {
  return b.size() >= disco::MagicAndKeyLen &&
         std::memcmp(b.data(), disco::Magic.data(), disco::Magic.size()) == 0;
}

// Low byte first: port 51820, 0xCA6C, is stored as 6C CA.
void appendPort(std::string& out, uint16_t port) {
  out.push_back(char(port & 0xff));
  out.push_back(char(port >> 8));
}

key::NodePublic nodeKeyOf(std::span<const uint8_t, 32> raw) { return key::NodePublicFromRaw32(raw); }

}  // namespace

// Sorts a datagram by its leading bytes alone, without checking that the rest is genuine. What
// matches no other kind is called WireGuard, which leaves the device to reject it. The bool tells
// the caller that a Geneve header precedes the payload and must be stripped.
packetLooks packetLooksLike(std::span<const uint8_t> b) {
  if (b.size() >= 20 && (b[0] & 0xC0) == 0 && b[1] == 0x01 &&
      std::memcmp(b.data() + 4, kSTUNMagicCookie.data(), 4) == 0) {
    return {packetKind::stun, false};
  }
  // Version 0 with both reserved fields clear. A bare WireGuard message starts with a type byte
  // and three zero bytes, so it can pass these tests and then reads as protocol 0; it still
  // reaches the plain case at the end as long as neither protocol constant is 0.
  if (b.size() >= packet::GeneveFixedHeaderLength && (b[0] & 0xC0) == 0 && (b[1] & 0x3F) == 0 &&
      b[7] == 0) {
    const uint16_t proto = uint16_t(b[2] << 8 | b[3]);
    if (proto == packet::GeneveProtocolDisco) {
      if (looksLikeDisco(b.subspan(packet::GeneveFixedHeaderLength))) return {packetKind::disco, true};
      return {packetKind::wireGuard, false};
    }
    if (proto == packet::GeneveProtocolWireGuard) return {packetKind::wireGuard, true};
  }
  if (looksLikeDisco(b)) return {packetKind::disco, false};
  return {packetKind::wireGuard, false};
}

std::string packIPPort(const netip::AddrPort& ap) {
  const netip::Addr a = ap.Addr().Unmap();
  std::string out;
  if (a.Is4()) {
    const auto v = a.As4();
    out.assign(v.begin(), v.end());
  } else if (a.IsValid()) {
    const auto v = a.As16();
    out.assign(v.begin(), v.end());
  } else {
    out.assign(16, '\0');
  }
  appendPort(out, ap.Port());
  return out;
}

// ---- the lazy endpoint ----

std::string lazyEndpoint::DstToBytes() const {
  // Unlike packIPPort, this keeps a mapped address as 16 bytes and appends the zone; an invalid
  // address leaves just the two port bytes.
  const netip::Addr a = src_.ap.Addr();
  std::string out;
  if (a.Is4()) {
    const auto v = a.As4();
    out.assign(v.begin(), v.end());
  } else if (a.Is6()) {
    const auto v = a.As16();
    out.assign(v.begin(), v.end());
    out.append(a.Zone());
  }
  appendPort(out, src_.ap.Port());
  return out;
}

// Notes activity for the peer an initiation names, which receiveIP could not do if it found no
// endpoint for the source address. If maybeEP_ already has this key, receiveIP has recorded the
// packet. The address is not tied to the peer here; FromPeer does that.
void lazyEndpoint::InitiationMessagePublicKey(std::span<const uint8_t, 32> peerPublicKey) {
  const key::NodePublic k = nodeKeyOf(peerPublicKey);
  if (maybeEP_ && maybeEP_->publicKey() == k) return;
  std::shared_ptr<endpoint> ep;
  {
    MutexLock l(c_->mu);
    if (k.IsZero()) return;
    // The shared reference is taken under mu, so the endpoint stays alive after the lock is
    // released, even if it leaves the peer map.
    if (endpoint* e = c_->peers.endpointForNodeKey(k)) ep = e->shared_from_this();
  }
  if (!ep) return;
  const mono::Time now = c_->monoNow();
  ep->lastRecvUDPAny.store(now.Nanos());
  (void)ep->noteRecvActivity(src_, now);
}

// Records that src_ belongs to this node key, so that receiveIP can find the endpoint for later
// datagrams from that address. A zero or unknown key changes nothing.
void lazyEndpoint::FromPeer(std::span<const uint8_t, 32> peerPublicKey) {
  const key::NodePublic k = nodeKeyOf(peerPublicKey);
  if (maybeEP_ && maybeEP_->publicKey() == k) return;
  MutexLock l(c_->mu);
  if (k.IsZero()) return;
  endpoint* ep = c_->peers.endpointForNodeKey(k);
  if (ep == nullptr) return;
  c_->peers.setNodeKeyForEpAddr(src_, k);
  c_->logf()("magicsock: lazyEndpoint.FromPeer(%v) setting epAddr(%v) in peerMap for node(%v)",
             k.ShortString(), src_.String(), ep->DstIP());
}

// ---- binding operations ----

Result<conn::OpenResult> connBind::Open(uint16_t) {
  // The port argument is ignored: the sockets are bound elsewhere, and the device is told the port
  // pconn4 has. Opening twice without a Close between is an error.
  MutexLock l(mu_);
  if (!closed_) return errAlreadyOpen();
  closed_ = false;
  conn_->derpDirect_.Open();
  conn::OpenResult r;
  r.fns.push_back(conn_->receiveIPFunc(false));
  r.fns.push_back(conn_->receiveIPFunc(true));
  r.fns.push_back(conn::ReceiveFunc{
      "receiveDERP",
      [this](std::span<uint8_t> slab, std::span<conn::ReceivedPacket> pkts) {
        return receiveDERP(slab, pkts);
      },
      [this](conn::ReceiveFunc::Direct d) { conn_->derpDirect_.Set(std::move(d)); }});
  r.port = conn_->pconn4.Port();
  return r;
}

Error connBind::Close() {
  MutexLock l(mu_);
  if (closed_) return {};
  // Set before the relay receiver is woken below, so that it finds the binding closed when it
  // looks.
  closed_ = true;
  conn_->derpDirect_.Close();
  (void)conn_->pconn4.Close();
  (void)conn_->pconn6.Close();
  conn_->closeRawDisco();
  // Wakes a waiting relay receive function, which then finds the binding closed. A full slot
  // needs nothing more: whoever takes its result finds the binding closed too.
  (void)conn_->derpRecvCh.TrySend(derpReadResult{});
  return {};
}

bool connBind::deliverDERPDirect(size_t size, const conn::ReceiveFunc::Fill& fill) {
  return conn_->derpDirect_.TryCall(size, fill);
}

Result<std::shared_ptr<conn::Endpoint>> connBind::ParseEndpoint(std::string_view s) {
  return conn_->ParseEndpoint(s);
}

Error connBind::Send(std::span<const std::span<uint8_t>> bufs,
                     const std::shared_ptr<conn::Endpoint>& ep, int offset) {
  return conn_->Send(bufs, ep, size_t(offset));
}

// ---- Conn: receiving ----

conn::ReceiveFunc Conn::receiveIPFunc(bool v6) {
  // This state has no lock, so one receive function must not run on two threads at once. Each
  // address family gets its own copy.
  struct state {
    epAddrEndpointCache cache;
    std::vector<ReceivedMessage> msgs;
  };
  auto st = std::make_shared<state>();
  RebindingUDPConn* ruc = v6 ? &pconn6 : &pconn4;
  health::ReceiveFuncStats* stats =
      health_.ReceiveFuncStats(v6 ? health::ReceiveFunc::IPv6 : health::ReceiveFunc::IPv4);
  struct metrics& m = *metrics_;
  std::atomic<int64_t>& pkts = v6 ? m.inboundPacketsIPv6Total : m.inboundPacketsIPv4Total;
  std::atomic<int64_t>& bytes = v6 ? m.inboundBytesIPv6Total : m.inboundBytesIPv4Total;
  std::atomic<int64_t>& relayPkts = v6 ? m.inboundPacketsPeerRelayIPv6Total : m.inboundPacketsPeerRelayIPv4Total;
  std::atomic<int64_t>& relayBytes = v6 ? m.inboundBytesPeerRelayIPv6Total : m.inboundBytesPeerRelayIPv4Total;
  // The metrics record is kept alive by the capture: it outlives a socket's counters.
  auto keep = metrics_;
  return conn::ReceiveFunc{
      v6 ? "receiveIPv6" : "receiveIPv4",
      [this, st, ruc, stats, keep, &pkts, &bytes, &relayPkts, &relayBytes](
          std::span<uint8_t> slab, std::span<conn::ReceivedPacket> out) -> conn::ReceiveResult {
        if (stats) stats->Enter();
        // Returns go through here so that Enter and Exit stay paired. An error during shutdown is
        // expected and not logged.
        auto leave = [&](conn::ReceiveResult r) {
          if (stats) {
            stats->Exit();
            if (r.err && !closing()) {
              logf_("Receive func %s exiting with error: %T, %v", stats->Name(), r.err, r.err);
            }
          }
          return r;
        };
        if (st->msgs.size() != out.size()) st->msgs.assign(out.size(), ReceivedMessage{});
        // Reads again until a batch holds something for the device, so STUN and disco traffic
        // alone does not wake it. The slab can be reused because nothing from the previous pass
        // was handed out.
        for (;;) {
          auto n = ruc->ReadBatch(slab, st->msgs);
          if (!n.ok()) return leave({0, n.err()});
          int delivered = 0;
          for (size_t i = 0; i < *n; i++) {
            const ReceivedMessage& msg = st->msgs[i];
            if (msg.size == 0) {
              out[i].Size = 0;
              continue;
            }
            out[i].Offset = int64_t(msg.offset);
            out[i].Size = int64_t(msg.size);
            auto [geneve, deliver] =
                receiveIP(slab.subspan(msg.offset, msg.size), msg.src, st->cache, out[i]);
            if (!deliver) {
              out[i].Size = 0;
              continue;
            }
            delivered++;
            (geneve ? relayPkts : pkts).fetch_add(1, std::memory_order_relaxed);
            (geneve ? relayBytes : bytes).fetch_add(int64_t(msg.size), std::memory_order_relaxed);
          }
          // The count covers the whole batch, since slots keep their positions. Three datagrams
          // with a STUN reply in the middle return 3, and out[1].Size is 0 to mark the slot as
          // empty.
          if (delivered > 0) return leave({int(*n), {}});
        }
      }};
}

// Returns whether the datagram came in a Geneve header and whether it goes to the device. STUN and
// disco are consumed here.
std::pair<bool, bool> Conn::receiveIP(std::span<const uint8_t> b, netip::AddrPort ipp,
                                      epAddrEndpointCache& cache, conn::ReceivedPacket& rp) {
  const packetLooks looks = packetLooksLike(b);
  epAddr src{ipp, {}};
  packet::GeneveHeader gh;
  if (looks.geneve) {
    if (Error err = gh.Decode(b)) {
      logf_("[unexpected] geneve header decoding error: %v", err);
      return {false, false};
    }
    src.vni = gh.VNI;
  }
  switch (looks.kind) {
    case packetKind::stun:
      if (netChecker_) netChecker_->ReceiveSTUNPacket(b, ipp);
      return {false, false};
    case packetKind::disco:
      handleDiscoMessage(looks.geneve ? b.subspan(packet::GeneveFixedHeaderLength) : b, src,
                         looks.geneve && gh.Control, key::NodePublic(), "UDP socket");
      return {false, false};
    case packetKind::wireGuard:
      break;
  }
  // Comes after STUN and disco, which are handled even without a node key. WireGuard packets are
  // dropped until SetPrivateKey provides one.
  if (!havePrivateKey_.load()) return {false, false};
  std::span<const uint8_t> wg = b;
  // The device must see the bare WireGuard message. A 156-byte datagram at offset 1000 with the
  // 8-byte header becomes 148 bytes at offset 1008.
  if (src.vni.IsSet()) {
    rp.Offset += int64_t(packet::GeneveFixedHeaderLength);
    rp.Size = int64_t(b.size() - packet::GeneveFixedHeaderLength);
    wg = b.subspan(packet::GeneveFixedHeaderLength);
  } else {
    rp.Size = int64_t(b.size());
  }
  std::shared_ptr<endpoint> de;
  // A hit saves taking mu for a run of packets from one source. numStopAndReset serves as a
  // generation: if it has moved since the entry was made, the lookup is repeated.
  if (cache.de && cache.addr == src && cache.de->numStopAndReset() == cache.gen) {
    de = cache.de;
  } else {
    {
      MutexLock l(mu);
      if (endpoint* e = peers.endpointForEpAddr(src)) de = e->shared_from_this();
    }
    // The lazy endpoint carries the source address, so the device can answer before the peer is
    // known.
    if (!de) {
      rp.Endpoint = std::make_shared<lazyEndpoint>(this, nullptr, src);
      return {looks.geneve, true};
    }
    cache = epAddrEndpointCache{src, de->numStopAndReset(), de};
  }
  const mono::Time now = monoNow();
  de->lastRecvUDPAny.store(now.Nanos());
  const bool stale = de->noteRecvActivity(src, now);
  countConn(de->DstIP(), src.ap, 1, b.size(), true);
  // A handshake initiation is 148 bytes long and starts with type 1, little-endian.
  auto isInitiation = [&] {
    return wg.size() == 148 && (uint32_t(wg[0]) | uint32_t(wg[1]) << 8 | uint32_t(wg[2]) << 16 |
                                uint32_t(wg[3]) << 24) == 1;
  };
  // On a Geneve path a known endpoint is still wrapped for an initiation or when noteRecvActivity
  // returned true. The callbacks on the lazy endpoint can then compare the device's peer key with
  // de and remap the address if they differ. Other packets use de directly and avoid the
  // allocation.
  if (src.vni.IsSet() && (stale || isInitiation())) {
    rp.Endpoint = std::make_shared<lazyEndpoint>(this, de, src);
  } else {
    rp.Endpoint = de;
  }
  return {looks.geneve, true};
}

// ---- Conn: sending ----

bool Conn::networkDown() const {
  // A registered knob: this runs on every relay write.
  if (knobs::assumeNetworkUp()) return false;
  return !networkUp_.load();
}

Error Conn::Send(std::span<const std::span<uint8_t>> bufs, const std::shared_ptr<conn::Endpoint>& ep,
                 size_t offset) {
  const int64_t n = int64_t(bufs.size());
  Metrics().sendData->Add(n);
  Error err = [&]() -> Error {
    if (networkDown()) {
      Metrics().sendDataNetworkDown->Add(n);
      return errNetworkDown();
    }
    // A known peer picks its own path in endpoint::send, while a lazy endpoint is answered at the
    // address its packet came from.
    if (auto* de = dynamic_cast<endpoint*>(ep.get())) return de->send(bufs, offset);
    if (auto* le = dynamic_cast<lazyEndpoint*>(ep.get())) {
      const epAddr& to = le->src();
      return (to.ap.Addr().Is6() ? pconn6 : pconn4).WriteWireGuardBatchTo(bufs, to, offset);
    }
    // Nothing of ours to send to: the device gets no error to count or log.
    return Error();
  }();
  // One error counts the whole batch as dropped, even if part of it went out.
  if (err) metrics_->outboundPacketsDroppedErrors.fetch_add(n, std::memory_order_relaxed);
  return err;
}

std::pair<bool, Error> Conn::sendAddr(const netip::AddrPort& addr, const key::NodePublic& pub,
                                      std::span<const uint8_t> b, bool isDisco, bool isGeneve) {
  // The magic address stands for the relay; its port goes along in addr, and isGeneve has no
  // effect there.
  if (addr.Addr() != DerpMagicIPAddr) return sendUDP(addr, b, isDisco, isGeneve);
  return sendDerp(addr, pub, b, isDisco);
}

std::pair<bool, Error> Conn::sendUDP(const netip::AddrPort& to, std::span<const uint8_t> b,
                                     bool isDisco, bool isGeneve) {
  auto [sent, err] = sendUDPStd(to, b);
  if (err) {
    (isGeneve ? Metrics().sendPeerRelayError : Metrics().sendUDPError)->Add(1);
    maybeRebindOnError(err);
    return {false, err};
  }
  // A datagram that was held back returns sent as false with no error, and is not counted. Disco
  // is left out of these data counters.
  if (sent && !isDisco) {
    struct metrics& m = *metrics_;
    const bool v4 = to.Addr().Is4();
    if (isGeneve) {
      (v4 ? m.outboundPacketsPeerRelayIPv4Total : m.outboundPacketsPeerRelayIPv6Total) += 1;
      (v4 ? m.outboundBytesPeerRelayIPv4Total : m.outboundBytesPeerRelayIPv6Total) += int64_t(b.size());
    } else {
      (v4 ? m.outboundPacketsIPv4Total : m.outboundPacketsIPv6Total) += 1;
      (v4 ? m.outboundBytesIPv4Total : m.outboundBytesIPv6Total) += int64_t(b.size());
    }
  }
  return {sent, {}};
}

std::pair<bool, Error> Conn::sendUDPStd(const netip::AddrPort& to, std::span<const uint8_t> b) {
  if (onlyTCP443_.load()) return {false, {}};
  const netip::Addr a = to.Addr();
  if (!a.IsValid()) {
    devPanicf("bogus sendUDPStd addr type");
    return {false, NewError("bogus sendUDPStd addr type")};
  }
  const bool v6 = a.Is6();
  auto r = (v6 ? pconn6 : pconn4).WriteToUDPAddrPort(b, to);
  if (!r.ok()) {
    // With the family marked as unusable, or on EPERM, the datagram is treated as lost rather than
    // failed, so sendUDP neither counts an error nor asks for a rebind.
    if ((v6 ? noV6_ : noV4_).load() || Is(r.err(), ErrnoErr(EPERM))) return {false, {}};
    return {false, r.err()};
  }
  return {true, {}};
}

// The string is a node public key in untyped form, not a network address. The peer must already be
// in the peer map, so peers have to be set on the socket before the device is given their
// endpoints.
Result<std::shared_ptr<conn::Endpoint>> Conn::ParseEndpoint(std::string_view s) {
  auto k = key::ParseNodePublicUntyped(s);
  if (!k.ok()) return Errorf("magicsock: ParseEndpoint: parse failed on %q: %w", s, k.err());
  MutexLock l(mu);
  if (closed) return errConnClosed();
  if (endpoint* ep = peers.endpointForNodeKey(*k)) return std::shared_ptr<conn::Endpoint>(ep->shared_from_this());
  logf_("[unexpected] magicsock: ParseEndpoint: unknown node key=%s", k->ShortString());
  return Errorf("magicsock: ParseEndpoint: unknown peer %q", k->ShortString());
}

}  // namespace hollin::magicsock
