// The magic socket's half of the disco protocol: sealing and sending messages, opening and
// dispatching received ones, answering pings and asking peers to ping back.
#include <chrono>
#include <ctime>
#include <string>

#include "base/crypto/bufrandom.h"
#include "base/crypto/random.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/relaymanager.h"

namespace hollin::magicsock {

namespace {

// The counters this file touches, looked up once.
struct discoCounters {
  // A send counter goes up once the header is built, before sealing and writing. A sent counter
  // goes up only when the write reports success, so the gap between the two shows messages lost on
  // the way out.
  clientmetric::Metric *sendUDP, *sendDERP, *sentUDP, *sentDERP;
  clientmetric::Metric* sentByType[9];  // by message index; null where none is kept
  clientmetric::Metric *recvUDP, *recvDERP, *badPeer, *badKey, *badParse;
  clientmetric::Metric *recvPing, *recvPong, *recvCMM, *recvCMMVia, *recvChallenge;
  clientmetric::Metric *recvAllocReq, *recvAllocResp;
  clientmetric::Metric *cmmBadNode, *cmmViaBadNode, *cmmBadDisco, *cmmViaBadDisco;
  clientmetric::Metric *allocReqBadDisco, *allocRespBadDisco;
};

// The function-local static is built on the first call, even with several threads arriving at
// once, and Init() runs before the first catalogue lookup. Later calls cost only the check that it
// is built.
const discoCounters& counters() {
  static const discoCounters c = [] {
    Init();
    auto m = [](const char* n) { return CatalogueCounter(n); };
    discoCounters r{};
    r.sendUDP = m("magicsock_disco_send_udp");
    r.sendDERP = m("magicsock_disco_send_derp");
    r.sentUDP = m("magicsock_disco_sent_udp");
    r.sentDERP = m("magicsock_disco_sent_derp");
    r.sentByType[0] = m("magicsock_disco_sent_ping");
    r.sentByType[1] = m("magicsock_disco_sent_pong");
    r.sentByType[2] = m("magicsock_disco_sent_callmemaybe");
    r.sentByType[3] = m("magicsock_disco_sent_bind_udp_relay_endpoint");
    r.sentByType[4] = nullptr;  // a challenge has no counter
    r.sentByType[5] = m("magicsock_disco_sent_bind_udp_relay_endpoint_answer");
    r.sentByType[6] = m("magicsock_disco_sent_callmemaybevia");
    r.sentByType[7] = m("magicsock_disco_sent_alloc_udp_relay_endpoint_request");
    r.sentByType[8] = m("magicsock_disco_sent_alloc_udp_relay_endpoint_response");
    r.recvUDP = m("magicsock_disco_recv_udp");
    r.recvDERP = m("magicsock_disco_recv_derp");
    r.badPeer = m("magicsock_disco_recv_bad_peer");
    r.badKey = m("magicsock_disco_recv_bad_key");
    r.badParse = m("magicsock_disco_recv_bad_parse");
    r.recvPing = m("magicsock_disco_recv_ping");
    r.recvPong = m("magicsock_disco_recv_pong");
    r.recvCMM = m("magicsock_disco_recv_callmemaybe");
    r.recvCMMVia = m("magicsock_disco_recv_callmemaybevia");
    r.recvChallenge = m("magicsock_disco_recv_bind_udp_relay_endpoint_challenge");
    r.recvAllocReq = m("magicsock_disco_recv_alloc_udp_relay_endpoint_request");
    r.recvAllocResp = m("magicsock_disco_recv_alloc_udp_relay_endpoint_response");
    r.cmmBadNode = m("magicsock_disco_recv_callmemaybe_bad_node");
    r.cmmViaBadNode = m("magicsock_disco_recv_callmemaybevia_bad_node");
    r.cmmBadDisco = m("magicsock_disco_recv_callmemaybe_bad_disco");
    r.cmmViaBadDisco = m("magicsock_disco_recv_callmemaybevia_bad_disco");
    r.allocReqBadDisco = m("magicsock_disco_recv_alloc_udp_relay_endpoint_request_bad_disco");
    r.allocRespBadDisco = m("magicsock_disco_recv_alloc_udp_relay_endpoint_response_bad_disco");
    return r;
  }();
  return c;
}

// The order must match the alternatives of disco::Message, since typeName indexes by m.index().
// sentByType and the case numbers in handleDiscoMessage rest on the same order: index 6 is
// CallMeMaybeVia in all three.
constexpr const char* kTypeNames[9] = {
    "Ping",           "Pong",           "CallMeMaybe",
    "BindUDPRelayEndpoint", "BindUDPRelayEndpointChallenge", "BindUDPRelayEndpointAnswer",
    "CallMeMaybeVia", "AllocateUDPRelayEndpointRequest", "AllocateUDPRelayEndpointResponse"};

const char* typeName(const disco::Message& m) { return kTypeNames[m.index()]; }

// A relay path is held as an ordinary address and port: the address is this marker, and the port
// is the region number that the send code passes to derpWriteChanForRegion.
bool isDERPAddr(const netip::AddrPort& ap) { return ap.Addr() == DerpMagicIPAddr; }

// A zero key is a normal input here: handlePingLocked clears the destination key when several
// nodes share one disco key.
std::string shortOrQ(const key::NodePublic& k) { return k.IsZero() ? "?" : k.ShortString(); }

// Log texts print relay pseudo addresses as "derp-<region>".
std::string derpStr(std::string s) {
  static constexpr std::string_view from = "127.3.3.40:";
  for (size_t i; (i = s.find(from)) != std::string::npos;) s.replace(i, from.size(), "derp-");
  return s;
}

// A ping's receive time serves only the heartbeat test (5 s) and the relay's once-a-second write
// mark: the coarse clock, a few milliseconds behind, does, at a fifth of a fine reading's cost.
mono::Time coarseNow(Clock* c) {
  // A socket running on another clock must get its times from that clock, or the heartbeat test
  // would compare two unrelated time lines.
  if (c != &RealClock::Get()) return monoNowOn(c);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const int64_t n = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  // Moves the raw kernel reading onto mono::Time's own scale, so that it can be compared with and
  // subtracted from other mono::Time values.
  return mono::Time(n - mono::detail::GetBase().mono0 + mono::detail::kOffset);
}

const Error& errConnClosed() {
  // Allocated and never freed, so the reference stays valid even while statics are being destroyed
  // at exit.
  static const Error& e = *new Error(NewError("Conn closed"));
  return e;
}

}  // namespace

disco::TxID newTxID() {
  disco::TxID t;
  crypto::RandomBytes(t);
  return t;
}

std::string txShort(const disco::TxID& t) { return Sprintf("%x", Bytes(t.begin(), t.begin() + 6)); }

// Needs mu. Callers first check that the key belongs to a known peer, as an unknown key would
// simply get a record of its own. The shared key is computed once, when the record is made, so
// later messages from the same peer skip that costly step. The map owns the record, and the
// pointer is good for as long as the entry stays.
discoInfo* Conn::discoInfoForKnownPeerLocked(const key::DiscoPublic& k) {
  auto it = discoInfos.find(k);
  if (it != discoInfos.end()) return it->second.get();
  auto di = std::make_unique<discoInfo>();
  di->discoKey = k;
  di->discoShort = k.ShortString();
  if (auto sh = discoAtomic_.Load()->priv.Shared(k); sh.ok()) di->sharedKey = *sh;
  // Taken before the move, which leaves di null.
  discoInfo* out = di.get();
  discoInfos.emplace(k, std::move(di));
  return out;
}

// Finds the shared key under mu, then lets go of mu before sealing and writing. The caller must
// not hold mu. The result pairs "was sent" with an error; a closed socket or an unknown key gives
// false and an error, and nothing is written.
std::pair<bool, Error> Conn::sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                              const key::DiscoPublic& dstDisco,
                                              const disco::Message& m, discoLogLevel level) {
  // The debug delay applies to direct IPv4 pongs alone and sleeps on the calling thread, before mu
  // is taken. queuePongLocked gives such pongs a task of their own for this reason.
  if (std::holds_alternative<disco::Pong>(m) && !isDERPAddr(dst.ap) && dst.ap.Addr().Is4()) {
    const Duration d = knobs::debugDiscoPongIPv4Delay();
    if (d > Duration::zero()) (void)clock_->Sleep(d, connCtx_);
  }
  // These two messages go to a relay server, whose key is kept by the relay manager and not in the
  // peer table. The flag picks which of the two is asked.
  const bool relayHandshake = std::holds_alternative<disco::BindUDPRelayEndpoint>(m) ||
                              std::holds_alternative<disco::BindUDPRelayEndpointAnswer>(m);
  key::DiscoShared shared;
  {
    MutexLock l(mu);
    if (closed) return {false, errConnClosed()};
    if (relayHandshake) {
      auto rec = relayManager_->serverDiscoInfo(dstDisco);
      if (!rec) return {false, NewError("unknown relay server")};
      // Copied by value, so sealing does not depend on the record once mu is released.
      shared = rec->sharedKey;
    } else {
      if (!peers.knownPeerDiscoKey(dstDisco)) return {false, NewError("unknown peer")};
      shared = discoInfoForKnownPeerLocked(dstDisco)->sharedKey;
    }
  }
  return sendDiscoSealed(dst, dstKey, dstDisco, shared, m, level);
}

// Packet layout: an optional Geneve header, the magic, our public disco key, the nonce, then the
// sealed message with its tag. The caller supplies the shared key, so no record lookup is needed.
// derpCh has three forms: null means look the queue up by region, a pointer to a filled optional
// names the queue to use, and a pointer to an empty one says there is none. It is not read for
// UDP.
std::pair<bool, Error> Conn::sendDiscoSealed(const epAddr& dst, const key::NodePublic& dstKey,
                                             const key::DiscoPublic& dstDisco,
                                             const key::DiscoShared& shared,
                                             const disco::Message& m, discoLogLevel level,
                                             const std::optional<derpWriteQueue>* derpCh) {
  const discoCounters& ctr = counters();
  const bool isDERP = isDERPAddr(dst.ap);
  const bool relayHandshake = std::holds_alternative<disco::BindUDPRelayEndpoint>(m) ||
                              std::holds_alternative<disco::BindUDPRelayEndpointAnswer>(m);

  // A relay write takes a pooled buffer as it is; a UDP one is written from a buffer of its own,
  // so that padded probes do not grow the pool's buffers.
  pooledBuf pooled;
  Bytes own;
  if (isDERP) {
    pooled = copyToPooled({});
  } else {
    // Room for ordinary messages without regrowing; a padded ping may still grow past it.
    own.reserve(512);
  }
  Bytes* const pkt = isDERP ? pooled.get() : &own;
  if (dst.vni.IsSet()) {
    // Makes room for the header at the very front. All that follows is appended, so this has to
    // come first.
    pkt->resize(packet::GeneveFixedHeaderLength);
    packet::GeneveHeader gh;
    gh.Protocol = packet::GeneveProtocolDisco;
    gh.VNI = dst.vni;
    // The control bit marks handshake traffic with a relay server. Other disco messages that cross
    // the relay to a peer carry the VNI with the bit clear.
    gh.Control = relayHandshake;
    if (Error err = gh.Encode(*pkt)) return {false, err};
  }
  pkt->insert(pkt->end(), disco::Magic.begin(), disco::Magic.end());
  // Loaded once, so the key in the packet and the key named in the log line below agree even if
  // the pair is replaced meanwhile.
  const auto pair = discoAtomic_.Load();
  pair->pub.AppendTo(*pkt);

  (isDERP ? ctr.sendDERP : ctr.sendUDP)->Add(1);

  // Nonce, plaintext and room for the tag, sealed where they lie. Nonces come from a buffered
  // random source: a stream of pongs would otherwise cost a system call each.
  const size_t head = pkt->size();
  pkt->resize(head + crypto::BoxNonceSize);
  disco::AppendMarshal(m, *pkt);
  pkt->resize(pkt->size() + crypto::BoxOverhead);
  // Taken only after the last resize, which may move the buffer and leave an earlier span
  // dangling. With the NaCl box's 24-byte nonce and 16-byte tag, a 32-byte plaintext makes this
  // span 72 bytes long.
  const std::span<uint8_t> sealed = std::span<uint8_t>(*pkt).subspan(head);
  crypto::BufferedRandomBytes(sealed.first(crypto::BoxNonceSize));
  if (Error err = shared.SealInPlace(sealed)) return {false, err};
  // Kept for the log line: on the relay path the buffer is moved away before that line runs, and
  // pkt must not be read afterwards.
  const size_t pktLen = pkt->size();

  std::pair<bool, Error> res;
  if (!isDERP) {
    res = sendAddr(dst.ap, dstKey, *pkt, true, dst.vni.IsSet());
  } else if (derpCh != nullptr) {
    res = queueDerpWrite(*derpCh, dst.ap, dstKey, std::move(pooled), true);
  } else {
    res = queueDerpWrite(derpWriteChanForRegion(int(dst.ap.Port()), dstKey), dst.ap, dstKey,
                         std::move(pooled), true);
  }
  // A result of false without an error is neither counted as sent nor logged.
  auto& [sent, err] = res;
  if (sent) {
    // Verbose messages, such as the queued pongs, reach the log only with the disco debug knob on,
    // and debugLogging_ has to be set in either case.
    if (level == discoLogLevel::normal || knobs::debugDisco()) {
      if (debugLogging_.load()) {
        logf_("[v1] magicsock: disco: %v->%v (%v, %v) sent %v len %v\n", pair->shortString,
              dstDisco.ShortString(), shortOrQ(dstKey), derpStr(dst.String()),
              disco::MessageSummary(m), pktLen);
      }
    }
    (isDERP ? ctr.sentDERP : ctr.sentUDP)->Add(1);
    if (auto* c = ctr.sentByType[m.index()]) c->Add(1);
  } else if (err) {
    if (networkUp_.load() && pmtuShouldLogDiscoTxErr(m, err)) {
      logf_("magicsock: disco: failed to send %v to %v %s: %v", disco::MessageSummary(m),
            dst.String(), dstKey.ShortString(), err);
    }
  }
  return res;
}

// Holds mu from the closed check to the return, so work that takes mu again or may run long is
// handed to goTask. msg starts at the magic and must be at least MagicAndKeyLen bytes long, as the
// subspan below requires. handshake selects the relay server's key in place of a peer's.
// derpNodeSrc is the node key that came with a relayed message and may be zero.
void Conn::handleDiscoMessage(std::span<const uint8_t> msg, const epAddr& src, bool handshake,
                              const key::NodePublic& derpNodeSrc, std::string_view via) {
  const discoCounters& ctr = counters();
  const key::DiscoPublic sender = disco::Source(msg);
  MutexLock l(mu);
  if (closed) return;
  // Done early, so the cache lines of the next pong slot can arrive while the box is being opened.
  // It is wasted, but harmless, when the message turns out not to be a ping.
  prefetchPongSlotLocked();
  const bool debugDisco = knobs::debugDisco();
  if (debugDisco) {
    logf_("magicsock: disco: got disco-looking frame from %v via %s len %v", sender.ShortString(),
          via, msg.size());
  }
  if (!havePrivateKey_.load()) return;

  discoInfo* di = nullptr;
  std::shared_ptr<discoInfo> serverRec;  // keeps a relay server's record for this message
  if (handshake) {
    // A handshake frame is accepted only from a server the relay manager has a record of. Without
    // one there is no key to open it with.
    serverRec = relayManager_->serverDiscoInfo(sender);
    if (!serverRec) {
      if (debugDisco) {
        logf_("magicsock: disco: ignoring disco-looking relay handshake frame, no active "
              "handshakes with key %v over %v",
              sender.ShortString(), src.String());
      }
      return;
    }
    di = serverRec.get();
  } else {
    if (!peers.knownPeerDiscoKeyMuHeld(sender)) {
      ctr.badPeer->Add(1);
      if (debugDisco) {
        logf_("magicsock: disco: ignoring disco-looking frame, don't know of key %v",
              sender.ShortString());
      }
      return;
    }
    di = discoInfoForKnownPeerLocked(sender);
  }

  const bool isDERP = isDERPAddr(src.ap);
  // Opening also proves who sent it: the box opens only if it was sealed with the key shared
  // between this sender's disco key and ours.
  auto plain = di->sharedKey.Open(msg.subspan(disco::MagicAndKeyLen));
  if (!plain) {
    ctr.badKey->Add(1);
    if (debugDisco) {
      logf_("magicsock: disco: failed to open naclbox from %v (wrong rcpt?) via %s",
            sender.String(), via);
    }
    return;
  }
  // Only an authentic box counts as hearing from the peer: the sender key alone is public.
  if (!isDERP && !handshake) {
    if (endpoint* ep = peers.endpointForEpAddr(src)) ep->lastRecvUDPAny.store(monoNow().Nanos());
  }

  // The capture frame is built only when a hook is installed. It is taken before parsing, so
  // messages that fail to parse are captured too.
  if (auto hook = captureHook_.Read(); hook && *hook) {
    const Bytes frame = disco::ToPCAPFrame(src.ap, derpNodeSrc, *plain);
    (*hook)(0xFE, clock_->Now(), frame, packet::CaptureMeta{});
  }

  auto parsed = disco::Parse(*plain);
  if (debugDisco) {
    logf_("magicsock: disco: disco.Parse = %s, %v", parsed.ok() ? typeName(*parsed) : "<nil>",
          parsed.ok() ? Error() : parsed.err());
  }
  // Authentic but unreadable messages count as badParse and not as received, since the receive
  // counters come after this.
  if (!parsed.ok()) {
    ctr.badParse->Add(1);
    return;
  }
  (isDERP ? ctr.recvDERP : ctr.recvUDP)->Add(1);
  const disco::Message& dm = *parsed;

  // With the control bit set, the challenge is the one message a relay server may send us. The
  // zero node key passed on reflects that the server is known by its disco key alone.
  if (handshake) {
    if (std::holds_alternative<disco::BindUDPRelayEndpointChallenge>(dm)) {
      ctr.recvChallenge->Add(1);
      relayManagerRx(dm, key::NodePublic(), di->discoKey, src);
      return;
    }
    logf_("[unexpected] %s packets should not come from a relay server with Geneve control bit "
          "set",
          typeName(dm));
    return;
  }

  switch (dm.index()) {
    case 0:  // Ping
      ctr.recvPing->Add(1);
      handlePingLocked(std::get<disco::Ping>(dm), src, di, derpNodeSrc);
      return;
    case 1: {  // Pong
      ctr.recvPong->Add(1);
      // Several endpoints can share one disco key, so each is offered the pong until one
      // recognises it. Returning false from the callback ends the walk.
      bool known = false;
      const auto& pong = std::get<disco::Pong>(dm);
      peers.forEachEndpointWithDiscoKey(sender, [&](endpoint* ep) {
        known = ep->handlePongConnLocked(pong, src);
        return !known;
      });
      // A pong that no endpoint claims may answer a ping sent by the relay manager, but only if it
      // came over a Geneve path.
      if (!known && src.vni.IsSet()) relayManagerRx(dm, key::NodePublic(), di->discoKey, src);
      return;
    }
    case 2:    // CallMeMaybe
    case 6: {  // CallMeMaybeVia
      const bool via_ = dm.index() == 6;
      const char* kind = typeName(dm);
      (via_ ? ctr.recvCMMVia : ctr.recvCMM)->Add(1);
      // These messages need the sender's node key to find its endpoint, and that key comes with
      // DERP delivery.
      if (!isDERP || derpNodeSrc.IsZero()) {
        logf_("[unexpected] %s packets should only come via DERP", kind);
        return;
      }
      endpoint* ep = peers.endpointForNodeKey(derpNodeSrc);
      if (ep == nullptr) {
        (via_ ? ctr.cmmViaBadNode : ctr.cmmBadNode)->Add(1);
        logf_("magicsock: disco: ignoring %s from %v; %v is unknown", kind, sender.ShortString(),
              derpNodeSrc.ShortString());
        return;
      }
      if (via_ && !relayClientEnabled_) {
        logf_("magicsock: disco: ignoring %s from %v; disable-relay-client node attr is set", kind,
              sender.ShortString());
        return;
      }
      // Copied out under ep->mu, which nests inside mu here, so that the endpoint's lock is not
      // held during the calls below.
      bool capable, trusted;
      addrQuality best;
      {
        MutexLock el(ep->mu);
        capable = ep->relayCapable;
        best = ep->bestAddr;
        trusted = monoNow().Before(ep->trustBestAddrUntil);
      }
      if (via_ && !capable) {
        logf_("magicsock: disco: ignoring %s from %v; %v is not known to be relay capable", kind,
              sender.ShortString(), sender.ShortString());
        return;
      }
      // A null rec means there is no disco record to compare with, and the message is dropped
      // quietly. A record with ok false means the key differs from the one the netmap gives, which
      // is counted and logged.
      auto [rec, ok] = ep->checkAndUpdateDiscoKey(di->discoKey);
      if (!rec) return;
      if (!ok) {
        (via_ ? ctr.cmmViaBadDisco : ctr.cmmBadDisco)->Add(1);
        logf_("[unexpected] %s from peer via DERP whose netmap discokey != disco source", kind);
        return;
      }
      if (usingCachedNetmap_.load()) Metrics().cachedPeerContactDerp->Add(1);
      // No valid best address yet, so hearing from the peer through DERP is logged as a new
      // contact. The count is in nanoseconds: 2,500,000 is printed as usec=2500.
      if (!best.ep.ap.IsValid()) {
        logf_("magicsock: new contact: peer=%s usec=%d cached=%v via=derp",
              derpNodeSrc.ShortString(), monoNow().Sub(initializedAt()).count() / 1000,
              usingCachedNetmap_.load());
      }
      if (!via_) {
        const auto& cmm = std::get<disco::CallMeMaybe>(dm);
        if (debugLogging_.load()) {
          logf_("[v1] magicsock: disco: %v<-%v (%v, %v)  got call-me-maybe, %d endpoints",
                discoShortString(), rec->shortString(), ep->publicKey().ShortString(),
                derpStr(src.String()), cmm.MyNumber.size());
        }
        (void)goTask("magicsock-callmemaybe", [e = ep->shared_from_this(), cmm] {
          e->handleCallMeMaybe(cmm);
        });
      } else {
        const auto& v = std::get<disco::CallMeMaybeVia>(dm);
        if (debugLogging_.load()) {
          logf_("[v1] magicsock: disco: %v<-%v via %v (%v, %v)  got call-me-maybe-via, %d "
                "endpoints",
                discoShortString(), rec->shortString(),
                v.UDPRelayEndpoint.ServerDisco.ShortString(), ep->publicKey().ShortString(),
                derpStr(src.String()), v.UDPRelayEndpoint.AddrPorts.size());
        }
        // This path calls the manager directly because it also passes the address snapshot, so it
        // must do the counting that relayManagerRx does for the others.
        relayManagerRxCount.fetch_add(1);
        relayManager_->handleCallMeMaybeVia(ep->shared_from_this(), best, trusted, v);
      }
      return;
    }
    case 7:    // AllocateUDPRelayEndpointRequest
    case 8: {  // AllocateUDPRelayEndpointResponse
      const bool req = dm.index() == 7;
      const char* kind = typeName(dm);
      (req ? ctr.recvAllocReq : ctr.recvAllocResp)->Add(1);
      if (!isDERP) {
        logf_("[unexpected] %s packets should only come via DERP", kind);
        return;
      }
      endpoint* ep = peers.endpointForNodeKey(derpNodeSrc);
      if (ep == nullptr) {
        logf_("magicsock: disco: ignoring %s from %v; %v is unknown", kind, sender.ShortString(),
              derpNodeSrc.ShortString());
        return;
      }
      auto [rec, ok] = ep->checkAndUpdateDiscoKey(di->discoKey);
      if (!rec) return;
      if (!ok) {
        (req ? ctr.allocReqBadDisco : ctr.allocRespBadDisco)->Add(1);
        logf_("[unexpected] %s from peer via DERP whose netmap discokey != disco source", kind);
        return;
      }
      // A response belongs to an allocation the relay manager is following, so it goes there with
      // the sender's node key. A request goes on to the checks below.
      if (!req) {
        const auto& resp = std::get<disco::AllocateUDPRelayEndpointResponse>(dm);
        if (debugLogging_.load()) {
          logf_("[v1] magicsock: disco: %v<-%v (%v, %v) got %s, %d endpoints", discoShortString(),
                rec->shortString(), ep->publicKey().ShortString(), derpStr(src.String()), kind,
                resp.UDPRelayEndpoint.AddrPorts.size());
        }
        relayManagerRx(dm, derpNodeSrc, di->discoKey, src);
        return;
      }
      const auto& areq = std::get<disco::AllocateUDPRelayEndpointRequest>(dm);
      // A peer may ask only for an endpoint that it will use itself, so its own disco key must be
      // one of the two clients named.
      if (areq.ClientDisco[0] != sender && areq.ClientDisco[1] != sender) {
        logf_("magicsock: disco: %s from %v; %v does not contain sender's disco key", kind,
              sender.ShortString(), derpNodeSrc.ShortString());
        return;
      }
      if (debugLogging_.load()) {
        logf_("[v1] magicsock: disco: %v<-%v (%v, %v) got %s disco[0]=%v disco[1]=%v",
              discoShortString(), rec->shortString(), ep->publicKey().ShortString(),
              derpStr(src.String()), kind, areq.ClientDisco[0].ShortString(),
              areq.ClientDisco[1].ShortString());
      }
      // Without a packet filter there is nothing to grant the capability, so the request is
      // refused. The same holds if the node is no longer in peersByID.
      if (!filt_) return;
      auto n = peersByID.find(ep->nodeID());
      if (n == peersByID.end()) return;
      if (!nodeHasCap(filt_.get(), n->second, self_, PeerCapabilityRelay)) return;
      // Copied by value and published from a task, so subscribers do not run under mu. The weak
      // reference lets the socket go away first.
      UDPRelayAllocReq ev{derpNodeSrc, sender, areq};
      (void)goTask("magicsock-alloc-req", [w = weak_from_this(), ev] {
        if (auto c = w.lock()) c->allocRelayEndpointPub_.Publish(ev);
      });
      return;
    }
    default:  // relay handshake messages without the control bit
      return;
  }
}

// Counts each message handed over, then passes it on. A zero nk means the sender's node key is not
// known.
void Conn::relayManagerRx(const disco::Message& m, const key::NodePublic& nk,
                          const key::DiscoPublic& dk, const epAddr& src) {
  relayManagerRxCount.fetch_add(1);
  relayManager_->handleRxDiscoMsg(m, nk, dk, src);
}

// Tries the surest evidence first: the node key from DERP, then the key named in the ping, each
// accepted only if that endpoint's disco key agrees. Last comes the disco key alone, which decides
// only when one node owns it. If two nodes share it and the ping names neither, the result is
// nullopt. Needs mu, and takes nodesMu inside it.
std::optional<key::NodePublic> Conn::unambiguousNodeKeyOfPingLocked(
    const disco::Ping& m, const key::DiscoPublic& dk, const key::NodePublic& derpNodeSrc) {
  if (!derpNodeSrc.IsZero()) {
    if (endpoint* ep = peers.endpointForNodeKey(derpNodeSrc)) {
      if (ep->checkAndUpdateDiscoKey(dk).second) return derpNodeSrc;
    }
  }
  if (!m.NodeKey.IsZero()) {
    if (endpoint* ep = peers.endpointForNodeKey(m.NodeKey)) {
      if (ep->checkAndUpdateDiscoKey(dk).second) return m.NodeKey;
    }
  }
  ReaderLock rl(peers.nodesMu);
  const discoPeers* d = peers.nodesOfDisco.get(dk);
  if (d != nullptr && d->size() == 1) return d->one.ep->publicKey();
  return std::nullopt;
}

// Records the ping, learns the sender's address, works out which node to answer and queues the
// pong. Needs mu. Pings over a Geneve path are left to the relay manager and get no pong from
// here.
void Conn::handlePingLocked(const disco::Ping& m, const epAddr& src, discoInfo* di,
                            const key::NodePublic& derpNodeSrc) {
  const mono::Time now = coarseNow(clock_);
  // Must be read before the two fields are overwritten below. A ping from the same address 2 s
  // after the last one is a likely heartbeat; one exactly 5 s later is not.
  const bool likelyHeartbeat = src == di->lastPingFrom && !di->lastPingTime.IsZero() &&
                               now.Sub(di->lastPingTime) < std::chrono::seconds(5);
  di->lastPingFrom = src;
  di->lastPingTime = now;
  const bool isDERP = isDERPAddr(src.ap);

  if (src.vni.IsSet()) {
    if (isDERP) {
      logf_("[unexpected] got Geneve-encapsulated disco ping from %v/%v over DERP",
            derpStr(src.String()), derpNodeSrc.ShortString());
      return;
    }
    relayManagerRx(disco::Message(m), key::NodePublic(), di->discoKey, src);
    return;
  }
  // With this knob a direct ping gets no answer and teaches no address.
  if (knobs::debugNeverDirectUDP() && !isDERP) return;
  if (!isDERP) {
    // Only a certain owner is stored for the address. handleDiscoMessage looks endpoints up by
    // source address, and a guess could credit traffic to the wrong node.
    if (auto nk = unambiguousNodeKeyOfPingLocked(m, di->discoKey, derpNodeSrc)) {
      peers.setNodeKeyForEpAddr(src, *nk);
    }
  }

  key::NodePublic dstKey = derpNodeSrc;
  int numNodes = 0;
  if (isDERP) {
    if (peers.endpointForNodeKey(derpNodeSrc) != nullptr) numNodes = 1;
  } else {
    bool dup = false;
    // Offers the address to every endpoint with this disco key until one reports that it has
    // already seen this transaction. Such a repeat ends the walk and gets no second pong.
    peers.forEachEndpointWithDiscoKey(di->discoKey, [&](endpoint* ep) {
      if (ep->addCandidateEndpoint(src.ap, m.TxID)) {
        dup = true;
        return false;
      }
      ++numNodes;
      if (numNodes == 1 && dstKey.IsZero()) dstKey = ep->publicKey();
      return true;
    });
    if (dup) return;
    // With two or more owners the first key found would be a guess, so the pong is sent with a
    // zero node key, shown in logs as "?".
    if (numNodes > 1) dstKey = key::NodePublic();
  }
  if (numNodes == 0) {
    logf_("[unexpected] got disco ping from %v/%v for node not in peers", derpStr(src.String()),
          derpNodeSrc.ShortString());
    return;
  }
  if ((!likelyHeartbeat || knobs::debugDisco()) && debugLogging_.load()) {
    logf_("[v1] magicsock: disco: %v<-%v (%v, %v)  got ping tx=%s padding=%v",
          discoShortString(), di->discoShort,
          numNodes > 1 ? std::string("[one-of-multi]") : dstKey.ShortString(),
          derpStr(src.String()), txShort(m.TxID), m.Padding);
  }
  // The queue is found here, while mu is already held, so the draining task need not take mu for
  // it. The coarse time is passed along to spare another clock reading.
  const derpWriteQueue* q =
      isDERP ? derpWriteChanForRegionLocked(int(src.ap.Port()), dstKey, &now) : nullptr;
  queuePongLocked(src, dstKey, *di, m.TxID, q);
}

// Producer side of a ring with one producer and one consumer. Holding mu makes this the single
// producer, and pongDraining_ keeps drain tasks to one. The producer alone writes tail and the
// consumer moves head. When the ring is full the new pong is dropped, so receiving does not wait
// for sending.
void Conn::queuePongLocked(const epAddr& dst, const key::NodePublic& dstKey, const discoInfo& di,
                           const disco::TxID& tx, const derpWriteQueue* q) {
  // A delayed pong waits on a task of its own, so it holds up no other.
  if (!isDERPAddr(dst.ap) && dst.ap.Addr().Is4() &&
      knobs::debugDiscoPongIPv4Delay() > Duration::zero()) {
    pendingPong p{dst, dstKey, di.discoKey, di.sharedKey, tx, nullptr};
    (void)goTask("magicsock-pong", [w = weak_from_this(), p = std::move(p)] {
      if (auto c = w.lock()) {
        (void)c->sendDiscoMessage(p.dst, p.dstKey, p.dstDisco, disco::Pong{p.tx, p.dst.ap},
                                  discoLogLevel::verbose);
      }
    });
    return;
  }
  pongRing& r = pongs_;
  const uint64_t t = r.tail.load(std::memory_order_relaxed);
  // headSeen is an old reading of head. Since head only grows, it can make the ring look fuller
  // than it is but never emptier, so room found this way is real.
  if (t - r.headSeen >= pongRing::size) {
    // Full, as far as the producer knows. Reading head pulls the consumer's line over, so while
    // the ring stays full a few pongs go without asking again.
    if (r.fullSkips > 0) {
      r.fullSkips--;
      return;
    }
    // The acquire pairs with the consumer's release store of head: once the new value is seen, the
    // consumer has finished with the slots before it and they may be overwritten.
    r.headSeen = r.head.load(std::memory_order_acquire);
    if (t - r.headSeen >= pongRing::size) {
      r.fullSkips = 8;
      return;  // the newest pong goes
    }
  }
  // tail counts up without wrapping to the ring, and the mask picks the slot, which needs a size
  // that is a power of two. In a ring of 64, tail 70 would land in slot 6.
  const size_t i = t & (pongRing::size - 1);
  pongRing::slot& s = r.slots[i];
  s.p.dst = dst;
  s.p.dstKey = dstKey;
  s.p.dstDisco = di.discoKey;
  s.p.shared = di.sharedKey;
  s.p.tx = tx;
  // A bare pointer used for identity only; the handle is what keeps the queue alive.
  s.p.derpQueue = q != nullptr ? q->state().get() : nullptr;
  s.handle = false;
  // A handle travels only when the queue changes, so a run of pongs costs one handle copy. For
  // queues A, A, B the first and third carry one. For A, direct, A only the first does, as a
  // direct pong leaves queueSent alone.
  if (q != nullptr && s.p.derpQueue != r.queueSent) {
    r.handles[i] = *q;
    s.handle = true;
    r.queueSent = s.p.derpQueue;
  }
  // Publishes the slot, so it must follow every write to it. The release makes those writes
  // visible to a consumer that sees the new tail.
  r.tail.store(t + 1, std::memory_order_release);
  if (pongDraining_) return;
  pongDraining_ = true;
  // If no task could be started, nobody would empty the ring. The queued pongs are dropped and the
  // flag cleared, so that the next ping tries again.
  if (!goTask("magicsock-pongs", [w = weak_from_this()] {
        if (auto c = w.lock()) c->drainPongs();
      })) {
    dropQueuedPongs();
    pongDraining_ = false;
  }
}

namespace {
// The compiler's prefetch for writing is a plain read prefetch on baseline x86-64, which leaves
// the line shared; the write then still waits for the other core.
inline void prefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}
}  // namespace

// Changes no state; it only asks for ownership of the lines queuePongLocked is about to write.
void Conn::prefetchPongSlotLocked() {
  pongRing& r = pongs_;
  const uint64_t t = r.tail.load(std::memory_order_relaxed);
  if (t - r.headSeen >= pongRing::size) return;  // the slot may still be the consumer's
  const auto* p = reinterpret_cast<const char*>(&r.slots[t & (pongRing::size - 1)]);
  // Steps by a 64-byte cache line: a 200-byte slot would be touched at offsets 0, 64, 128 and 192.
  for (size_t off = 0; off < sizeof(pongRing::slot); off += 64) prefetchForWrite(p + off);
  prefetchForWrite(&r.tail);
}

// Acts as the consumer, so no other consumer may be running. It is called either by the drain task
// itself or under mu when the task failed to start.
void Conn::dropQueuedPongs() {
  pongRing& r = pongs_;
  uint64_t h = r.head.load(std::memory_order_relaxed);
  const uint64_t t = r.tail.load(std::memory_order_acquire);
  // Handles are released one by one, as a dropped slot would otherwise keep its write queue alive
  // until it was reused.
  for (; h < t; ++h) r.handles[h & (pongRing::size - 1)].reset();
  r.head.store(h, std::memory_order_release);
  // A handle that went with a dropped pong is missed only by pongs that then take the full send
  // path; once closing, nothing more is sent and the kept handle goes too.
  if (closing_.load()) r.queue.reset();
}

namespace {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

// Spins briefly for another pong, which spares ending this task and starting a new one in a steady
// stream. True means tail has moved; false means the linger time ran out or the socket is closing.
// The caller must have found the ring empty, since any tail other than head counts as new.
bool Conn::lingerForPong() {
  // Bounds on waiting, not protocol deadlines: real time, whatever the socket's clock.
  const auto start = std::chrono::steady_clock::now();
  const uint64_t h = pongs_.head.load(std::memory_order_relaxed);
  for (auto next = start + pongPollGap;;) {
    if (closing_.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    // tail is read once per pongPollGap and not on every turn, so that polling does not keep
    // pulling the producer's cache line across.
    if (now < next) {
      cpuRelax();
      continue;
    }
    if (pongs_.tail.load(std::memory_order_acquire) != h) return true;
    // Checked after tail, so a pong that arrives right at the limit is still taken.
    if (now - start >= pongLinger) return false;
    next = now + pongPollGap;
  }
}

// The single consumer. It sends without holding mu and takes mu only to decide whether to stop.
void Conn::drainPongs() {
  pongRing& r = pongs_;
  uint64_t avail = r.tail.load(std::memory_order_acquire);
  for (;;) {
    if (closing_.load()) {
      dropQueuedPongs();
      // After the drop head has caught up, so this makes the ring look empty and leads to the exit
      // path below.
      avail = r.head.load(std::memory_order_relaxed);
    }
    const uint64_t h = r.head.load(std::memory_order_relaxed);
    // tail is read again only when the known pongs are used up. With head 5 and avail 8, pongs 5,
    // 6 and 7 go out without touching the producer's line.
    if (h == avail) avail = r.tail.load(std::memory_order_acquire);
    if (h == avail) {
      if (lingerForPong()) continue;
      // Once per idle spell, mu settles the race with a ping queueing its pong just now.
      MutexLock l(mu);
      avail = r.tail.load(std::memory_order_relaxed);
      // Relaxed is enough for the read above because tail is written under mu. A producer that
      // came first is seen here; one that comes later finds pongDraining_ false and starts a new
      // task.
      if (!closing_.load() && avail != h) continue;
      if (closing_.load()) dropQueuedPongs();
      pongDraining_ = false;
      return;
    }
    // Copied out and freed at once: the ring keeps its full room while this pong is sent.
    const size_t i = h & (pongRing::size - 1);
    const pongRing::slot& s = r.slots[i];
    // The handle must be taken before head moves on, after which the producer may write to this
    // slot. The reset is needed because a moved-from optional still holds a value.
    if (s.handle) {
      r.queue = std::move(r.handles[i]);
      r.handles[i].reset();
    }
    const pendingPong p = s.p;
    // Frees the slot. The release keeps the copies above from being overtaken by the producer's
    // next write.
    r.head.store(h + 1, std::memory_order_release);
    if (closing_.load()) continue;
    // Stands for "no queue" on direct pongs, where sendDiscoSealed does not look at it.
    static const std::optional<derpWriteQueue> none;
    const std::optional<derpWriteQueue>* ch = &none;
    if (p.derpQueue != nullptr) {
      // Always the handle kept; should it not be, the full send path finds the queue again.
      ch = r.queue && r.queue->state().get() == p.derpQueue ? &r.queue : nullptr;
    }
    // The record's shared key was taken under mu when the ping came; it never changes.
    (void)sendDiscoSealed(p.dst, p.dstKey, p.dstDisco, p.shared, disco::Pong{p.tx, p.dst.ap},
                          discoLogLevel::verbose, ch);
  }
}

// Sends our current endpoints to the peer through its relay, or first refreshes them if they are
// stale. Takes mu itself. Does nothing for a peer without a disco record.
void Conn::enqueueCallMeMaybe(const netip::AddrPort& derpAddr,
                              const std::shared_ptr<endpoint>& ep) {
  MutexLock l(mu);
  auto rec = ep->discoRecord();
  if (!rec) return;
  const mono::Time now = monoNow();
  // Endpoints refreshed 26 s ago are still used; at 27 s or more, or if never refreshed, they
  // count as stale.
  if (lastEndpointsTime.IsZero() || !lastEndpointsTime.After(now.Add(-std::chrono::seconds(27)))) {
    dlogf("[v1] magicsock: want call-me-maybe but endpoints stale; restunning");
    // Keyed by endpoint, so repeated requests during one refresh leave a single callback. The
    // captured ep keeps the endpoint alive while its raw pointer is the map key.
    onEndpointRefreshed[ep.get()] = [w = weak_from_this(), derpAddr, ep] {
      auto c = w.lock();
      if (!c) return;
      c->dlogf(Sprintf("[v1] magicsock: STUN done; sending call-me-maybe to %v %v",
                       ep->discoShort(), ep->publicKey().ShortString()));
      c->enqueueCallMeMaybe(derpAddr, ep);
    };
    (void)goTask("magicsock-restun", [w = weak_from_this()] {
      if (auto c = w.lock()) c->ReSTUN("refresh-for-peering");
    });
    return;
  }
  disco::CallMeMaybe cmm;
  cmm.MyNumber.reserve(lastEndpoints.size());
  for (const auto& e : lastEndpoints) cmm.MyNumber.push_back(e.Addr);
  // The empty VNI makes this a plain DERP send. It runs as a task because sendDiscoMessage takes
  // mu, which is held here.
  const epAddr dst{derpAddr, {}};
  (void)goTask("magicsock-callmemaybe-send",
               [w = weak_from_this(), dst, nk = ep->publicKey(), dk = rec->key(), cmm] {
                 if (auto c = w.lock()) (void)c->sendDiscoMessage(dst, nk, dk, cmm, discoLogLevel::normal);
               });
  // Sends a second copy to a freshly made node key. The disco key is still the real peer's, so the
  // known-peer check in sendDiscoMessage lets it through.
  if (knobs::debugSendCallMeUnknownPeer()) {
    logf_("magicsock: sending CallMeMaybe to unknown peer per CV_DEBUG_SEND_CALLME_UNKNOWN_PEER");
    (void)goTask("magicsock-callmemaybe-unknown",
                 [w = weak_from_this(), dst, dk = rec->key(), cmm] {
                   if (auto c = w.lock()) {
                     (void)c->sendDiscoMessage(dst, key::NewNode().Public(), dk, cmm,
                                               discoLogLevel::normal);
                   }
                 });
  }
}

// Needs mu. The callbacks take mu themselves through enqueueCallMeMaybe, so they are started as
// tasks and not called here.
void Conn::runEndpointRefreshedLocked() {
  for (auto& [ep, fn] : onEndpointRefreshed) (void)goTask("magicsock-endpoint-refreshed", fn);
  // Each request is served once. A callback that finds the endpoints stale again registers anew,
  // and it cannot do so before mu is released, so this does not erase it.
  onEndpointRefreshed.clear();
}

}  // namespace hollin::magicsock
