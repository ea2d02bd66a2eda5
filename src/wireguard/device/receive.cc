/*
 * Moves datagrams from the network binding to the peers and on to the TUN device. Receive tasks
 * read into reference-counted slabs; handleReceived sorts the records, sending handshake messages
 * to the handshake workers and transport messages, gathered into one container per peer, to that
 * peer's inbound queue. Decryption workers open containers in place and release the container's
 * latch, on which processInboundContainer waits before it checks, trims and writes the packets. A
 * queued element holds a slab reference of its own, so a slab outlives the task that read into it
 * until its last element is finished.
 */
#include "base/crypto/chacha20poly1305.h"
#include "base/mono.h"
#include "wireguard/device/device.h"

namespace hollin::device {

namespace {

inline constexpr Duration ReceiveRetryDelay = nanoseconds(333'333'333);
// Counts failures in a row, since a successful read resets the counter: ten sleeps of a third of a
// second, about 3.3 seconds, and the eleventh failure ends the task.
inline constexpr int MaxReceiveRetries = 10;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

netip::Addr Addr4(const uint8_t* p) { return netip::AddrFrom4({p[0], p[1], p[2], p[3]}); }
netip::Addr Addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::copy(p, p + 16, b.begin());
  return netip::AddrFrom16(b);
}

// Lets Keypairs drop retired indices from the table through the IndexDeleter interface. It keeps a
// plain reference, so it must not outlive the table.
class TableDeleter final : public IndexDeleter {
 public:
  explicit TableDeleter(IndexTable<std::shared_ptr<Peer>>& t) : t_(t) {}
  void Delete(uint32_t index) override { t_.Delete(index); }

 private:
  IndexTable<std::shared_ptr<Peer>>& t_;
};

}  // namespace

// Marks the threads on which a send must give up, not wait, when a closing binding holds the net
// lock; waiting there would block the close that waits for them.
thread_local bool Device::onReceiveTask_ = false;

// Runs one receive function until it reports closed, a fatal error or too many failures. On exit
// it gives back one count on each of the decryption queue, the handshake queue and netStopping_,
// so these must have been added before it starts.
void Device::RoutineReceiveIncoming(int batch, conn::ReceiveFunc fn) {
  onReceiveTask_ = true;
  struct Leave {
    ~Leave() { onReceiveTask_ = false; }
  } leave;
  const std::string name = conn::PrettyName(fn);
  log_.Verbosef("Routine: receive incoming %s - started", name);
  if (fn.setDirect) {
    fn.setDirect([this](size_t size, const conn::ReceiveFunc::Fill& fill) {
      receiveDirect(size, fill);
    });
  }
  // A batch of zero or less still gets one record, so the read has somewhere to put a packet.
  std::vector<conn::ReceivedPacket> recs(size_t(std::max(batch, 1)));
  PacketBuf* buf = getPacketBuf();
  ReceiveScratch byPeer;
  byPeer.reserve(recs.size());
  int errors = 0;
  for (;;) {
    conn::ReceiveResult r = fn(buf->slab, recs);
    if (r.err) {
      const conn::ReceiveErrorKind kind = conn::ClassifyReceiveError(r.err);
      if (kind == conn::ReceiveErrorKind::Closed) break;
      log_.Verbosef("Failed to receive %s packet: %v", name, r.err);
      if (kind == conn::ReceiveErrorKind::Fatal) break;
      if (errors >= MaxReceiveRetries) break;
      clock_.Sleep(ReceiveRetryDelay);
      errors++;
      continue;
    }
    errors = 0;
    ClockHold held;  // the batch shares a few clock readings
    // The slab is replaced only if an element now points into it; decRef then gives up this task's
    // reference and the elements keep theirs. If nothing was handed on, the same slab takes the
    // next read.
    if (handleReceived(buf, std::span(recs).first(size_t(r.n)), byPeer)) {
      buf->decRef();
      buf = getPacketBuf();
    }
  }
  // A delivery in progress still writes to the queues this task holds open.
  if (fn.setDirect) fn.setDirect(nullptr);
  buf->decRef();
  log_.Verbosef("Routine: receive incoming %s - stopped", name);
  // These follow the last possible hand-over: a queue closes when its last writer is done, and
  // nothing may be sent to it after that.
  decryptionQueue_.Done();
  handshakeQueue_.Done();
  netStopping_.Done();
}

// Takes a delivery that the binding makes itself, on whatever thread it runs. The slab is chosen
// by the announced size, and the scratch vector is per thread, with a fresh one if this call is
// nested in another.
void Device::receiveDirect(size_t size, const conn::ReceiveFunc::Fill& fill) {
  // The old value is restored at the end, not cleared, because the call may come from within a
  // receive task that still needs the flag set.
  const bool was = onReceiveTask_;
  onReceiveTask_ = true;
  ThreadScratch<ReceiveScratch> byPeer;
  std::array<conn::ReceivedPacket, DirectBatchMax> recs;
  // The peers' containers and scratch hold a device batch.
  const size_t most = std::min(recs.size(), size_t(batchSize_));
  PacketBuf* buf = fitsSmallPacketBuf(size) ? getSmallPacketBuf() : getPacketBuf();
  const conn::ReceiveResult r = fill(buf->slab, std::span(recs).first(most));
  // The reported count is clamped to the records offered: an error or a negative count gives 0,
  // and a count above most gives most.
  const size_t n = r.err ? 0 : std::min(size_t(std::max(r.n, 0)), most);
  // The result can be ignored because this call's slab reference is dropped either way; elements
  // that were queued hold their own.
  if (n > 0) (void)handleReceived(buf, std::span(recs).first(n), byPeer.get(), DirectBatchMax);
  buf->decRef();
  for (size_t i = 0; i < n; i++) recs[i].Endpoint.reset();
  onReceiveTask_ = was;
}

// Returns true if at least one record was queued and so holds a reference to buf. byPeer must come
// in empty and is left empty. Unusable records are skipped without affecting the rest of the
// batch.
bool Device::handleReceived(PacketBuf* buf, std::span<conn::ReceivedPacket> recs,
                            ReceiveScratch& byPeer, size_t inlineMax) {
  bool handed = false;
  const int64_t now = clock_.Mono();
  uint32_t cachedIndex = 0;
  IndexTable<PeerPtr>::Entry cached;
  for (conn::ReceivedPacket& rec : recs) {
    // The length of an empty transport message is the least accepted. This also covers the later
    // reads of type, receiver index and counter, and keeps the tag subtraction in decryptContainer
    // from going below zero.
    if (rec.Size < int64_t(MessageTransportSize)) continue;
    std::span<uint8_t> msg(buf->slab.data() + rec.Offset, size_t(rec.Size));
    const uint32_t type = GetUint32LE(msg.data());
    switch (type) {
      case MessageInitiationType:
      case MessageResponseType:
      case MessageCookieReplyType: {
        const size_t want = type == MessageInitiationType ? MessageInitiationSize
                            : type == MessageResponseType ? MessageResponseSize
                                                          : MessageCookieReplySize;
        if (msg.size() != want) break;
        // The reference is taken before queueing, since a worker may finish the message and drop
        // its reference before TrySend returns. A full queue drops the message instead of stalling
        // the receive task.
        buf->incRef();
        if (handshakeQueue_.c.TrySend(QueueHandshakeElement{type, msg, rec, buf})) {
          handed = true;
        } else {
          buf->decRef();
        }
        break;
      }
      case MessageTransportType: {
        // A batch mostly holds one session's packets: look its index up once.
        const uint32_t index = GetUint32LE(msg.data() + MessageTransportOffsetReceiver);
        // A null keypair means nothing usable is cached, so the initial index 0 never counts as a
        // hit and a failed lookup is tried again for the next record.
        if (cached.keypair == nullptr || index != cachedIndex) {
          cached = indexTable_.Lookup(index);
          cachedIndex = index;
        }
        const IndexTable<PeerPtr>::Entry& entry = cached;
        // The age is compared with the one clock reading taken for the batch; a keypair exactly at
        // the limit still passes.
        if (entry.keypair == nullptr || entry.peer == nullptr ||
            now - entry.keypair->created > RejectAfterTime.count()) {
          break;
        }
        buf->incRef();
        QueueInboundElement* e = GetInboundElement();
        e->buffer = buf;
        e->packet = msg;
        e->packetMeta = rec;
        e->keypair = entry.keypair;
        e->counter = 0;
        QueueInboundElementsContainer* c = nullptr;
        // A linear search is enough, as the list holds one entry per distinct peer in this batch.
        for (auto& [p, pc] : byPeer) {
          if (p == entry.peer) c = pc;
        }
        if (c == nullptr) {
          c = GetInboundElementsContainer();
          byPeer.emplace_back(entry.peer, c);
        }
        c->elems.push_back(e);
        handed = true;
        break;
      }
      default:
        log_.Verbosef("Received message with unknown type");
        break;
    }
  }
  // Containers are handed over after the whole batch is sorted, so a peer gets its packets in one
  // piece and in the order they were read. Clearing the list then releases the peer references.
  for (auto& [p, c] : byPeer) p->queueInboundIfRunning(c, inlineMax);
  byPeer.clear();
  return handed;
}

// Decrypts each element over its own ciphertext. Failures stay in the list with ok false and an
// empty packet, so the consumer still sees and recycles each element; ok is what tells them from a
// keepalive, which is empty too.
void Device::decryptContainer(QueueInboundElementsContainer* c) {
  std::array<uint8_t, crypto::ChaCha20Poly1305NonceSize> nonce{};
  for (QueueInboundElement* e : c->elems) {
    e->counter = GetUint64LE(e->packet.data() + MessageTransportOffsetCounter);
    crypto::PutNonceFromCounter(nonce, e->counter);
    std::span<uint8_t> content = e->packet.subspan(MessageTransportOffsetContent);
    // The output span is the content without its 16-byte tag: 112 bytes of content give 96 of
    // plaintext. It starts where the ciphertext did, so the message header stays in front of it as
    // headroom for the TUN write.
    Result<std::span<uint8_t>> plain = e->keypair->receive.Open(
        content.first(content.size() - crypto::ChaCha20Poly1305Overhead), nonce, content);
    if (plain.ok()) {
      e->packet = *plain;
      e->ok = true;
    } else {
      e->packet = {};
      e->ok = false;
    }
  }
}

void Device::RoutineDecryption(int id) {
  log_.Verbosef("Routine: decryption worker %d - started", id);
  while (std::optional<QueueInboundElementsContainer*> got = decryptionQueue_.c.Recv()) {
    // The latch is released only after the last element is written. From then on the container
    // belongs to processInboundContainer, which recycles it, so the worker must not touch it
    // again.
    decryptContainer(*got);
    (*got)->filling.Done();
  }
  log_.Verbosef("Routine: decryption worker %d - stopped", id);
}

void Device::RoutineHandshake(int id) {
  log_.Verbosef("Routine: handshake worker %d - started", id);
  for (;;) {
    {
      // A worker parks here between messages while hold_ is set, and held_ counts those parked.
      // One already waiting in Recv handles its next message before it sees the hold.
      MutexLock l(holdMu_);
      while (hold_) {
        held_++;
        holdCv_.Wait(holdMu_);
        held_--;
      }
    }
    std::optional<QueueHandshakeElement> e = handshakeQueue_.c.Recv();
    if (!e.has_value()) break;
    handleHandshake(*e);
    // Dropped after handling, because e.packet points into the slab.
    e->buffer->decRef();
  }
  log_.Verbosef("Routine: handshake worker %d - stopped", id);
  // Handling a response can send packets, so the worker counts as a writer of the encryption queue
  // until it ends.
  encryptionQueue_.Done();
}

// Checks run from cheap to costly: mac1, then under load mac2 and the rate limit, and only then
// the public-key work. Cookie replies carry no mac1 and are dealt with first.
void Device::handleHandshake(QueueHandshakeElement& e) {
  const std::shared_ptr<conn::Endpoint>& ep = e.packetMeta.Endpoint;
  if (e.msgType == MessageCookieReplyType) {
    std::optional<MessageCookieReply> reply = MessageCookieReply::Unmarshal(e.packet);
    if (!reply.has_value()) {
      log_.Verbosef("Failed to decode cookie reply");
      return;
    }
    IndexTable<PeerPtr>::Entry entry = indexTable_.Lookup(reply->Receiver);
    if (entry.peer == nullptr || !entry.peer->IsRunning()) return;
    log_.Verbosef("Receiving cookie response from %s", ep->DstToString());
    if (!entry.peer->cookieGenerator.ConsumeReply(*reply)) {
      log_.Verbosef("Could not decrypt invalid cookie response");
    }
    return;
  }
  if (e.msgType != MessageInitiationType && e.msgType != MessageResponseType) {
    log_.Errorf("Invalid packet ended up in the handshake queue");
    return;
  }
  if (!cookieChecker_.CheckMAC1(e.packet)) {
    log_.Verbosef("Received packet with invalid mac1");
    return;
  }
  if (IsUnderLoad()) {
    // mac2 is tied to the sender's address. Without a valid one the sender gets a cookie to retry
    // with, and the limiter below counts only addresses that have returned one.
    if (!cookieChecker_.CheckMAC2(e.packet, Bytes(ep->DstToBytes()))) {
      (void)SendHandshakeCookie(e);
      return;
    }
    if (!limiter_.Allow(ep->DstIP())) return;
  }

  if (e.msgType == MessageInitiationType) {
    std::optional<MessageInitiation> msg = MessageInitiation::Unmarshal(e.packet);
    if (!msg.has_value()) {
      log_.Errorf("Failed to decode initiation message");
      return;
    }
    // The initiation is consumed in two steps, because the peer, and so the handshake lock to
    // take, is unknown until the sender's static key has been decrypted.
    std::optional<InitiationStatic> st;
    {
      ReaderLock il(identityMu_);
      st = ConsumeInitiationStatic(env_, identity_, *msg);
    }
    PeerPtr peer = st.has_value() ? LookupPeer(st->initiator) : nullptr;
    bool accepted = false;
    if (peer != nullptr && peer->IsRunning()) {
      WriterLock hl(peer->handshakeMu);
      accepted = ConsumeInitiationWithPeer(env_, peer->handshake, *msg, *st) ==
                 InitiationVerdict::Accepted;
    }
    if (!accepted) {
      log_.Verbosef("Received invalid initiation message from %s", ep->DstToString());
      return;
    }
    // Only now is the sender known to hold the key; a lazy endpoint may bind to it.
    if (conn::InitiationAwareEndpoint* ia = ep->AsInitiationAware()) {
      ia->InitiationMessagePublicKey(peer->PublicKey().span());
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    log_.Verbosef("%v - Received handshake initiation", peer->String());
    peer->rxBytes.fetch_add(MessageInitiationSize);
    (void)peer->SendHandshakeResponse();
    return;
  }

  std::optional<MessageResponse> msg = MessageResponse::Unmarshal(e.packet);
  if (!msg.has_value()) {
    log_.Errorf("Failed to decode response message");
    return;
  }
  std::optional<IndexTable<PeerPtr>::Entry> entry = indexTable_.LookupHandshake(msg->Receiver);
  PeerPtr peer = entry.has_value() ? entry->peer : nullptr;
  bool ok = false;
  if (peer != nullptr && peer->IsRunning()) {
    ReaderLock il(identityMu_);
    WriterLock hl(peer->handshakeMu);
    // The entry must still name this peer's own handshake. Locks are taken in the order
    // identityMu_, handshakeMu, and further down handshakeMu, keypairsMu; keep that order.
    ok = entry->handshake == &peer->handshake &&
         ConsumeMessageResponse(env_, identity_, peer->handshake, *msg);
  }
  if (!ok) {
    log_.Verbosef("Received invalid response message from %s", ep->DstToString());
    return;
  }
  log_.Verbosef("%v - Received handshake response", peer->String());
  peer->rxBytes.fetch_add(MessageResponseSize);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  {
    WriterLock hl(peer->handshakeMu);
    WriterLock kl(peer->keypairsMu);
    auto idx = indexTable_.For(peer, &peer->handshake);
    Result<std::shared_ptr<Keypair>> kp =
        BeginSymmetricSession(env_, peer->handshake, peer->keypairs, idx);
    if (!kp.ok()) {
      log_.Errorf("%v - Failed to derive keypair: %v", peer->String(), kp.err());
      return;
    }
  }
  config_.metrics.HandshakeInitiatorCompleted->Add(1);
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  peer->SendPriorityMessage();
  // The responder may not send under the new keypair until it has received a packet under it, so a
  // keepalive confirms the session even when no data is waiting.
  peer->SendKeepalive();
}

void Device::RoutineSequentialReceivers(int id) {
  (void)id;
  // A binding close holds the net lock while it waits for the receive tasks, and they may wait
  // for room in a peer's inbound queue: what a receiver turn sends (after confirming a session,
  // or a rekey) gives up once such a close holds the lock, as a receive task's own send does, so
  // that the queues keep draining.
  onReceiveTask_ = true;
  struct Leave {
    ~Leave() { onReceiveTask_ = false; }
  } leave;
  while (std::optional<Peer*> p = receiverQueue_.c.Recv()) (*p)->receiverTurn();
}

namespace {

// The pending keypair is published atomically so the receive path can test it per packet.
bool IsNextUnlocked(const Keypairs& kps, const Keypair* kp) HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
  return kps.IsNext(kp);
}

}  // namespace

// Consumes one container in order: waits for decryption, checks replay and source address, writes
// the surviving packets in one batch and recycles the container. scratch must be empty with room
// for each element, so filling it never reallocates.
void Peer::processInboundContainer(QueueInboundElementsContainer* c,
                                   std::vector<std::span<uint8_t>>& scratch) {
  if (!scratch.empty() || scratch.capacity() == 0) {
    Fatal(Sprintf("processInboundContainer: scratch must be empty with non-zero cap; got len=%d cap=%d",
                  scratch.size(), scratch.capacity()));
  }
  if (scratch.capacity() < c->elems.size()) {
    Fatal(Sprintf("processInboundContainer: scratch cap %d < elems %d", scratch.capacity(),
                  c->elems.size()));
  }
  c->filling.Wait();
  bool valid = false, data = false;
  uint64_t rx = 0;
  std::shared_ptr<Peer> self;
  for (QueueInboundElement* e : c->elems) {
    if (!e->ok) continue;
    Keypair* kp = e->keypair.get();
    // The counter is checked after decryption has authenticated it, so a forged counter cannot
    // advance the replay window.
    if (!kp->replayFilter.ValidateCounter(e->counter, RejectAfterMessages)) {
      device_.config_.metrics.MessageTransportRXDroppedReplay->Add(1);
      continue;
    }
    valid = true;
    // This unlocked test spares most packets the write lock. Its answer may be out of date, so the
    // result of ReceivedWithKeypair under the lock decides whether the session was just confirmed.
    if (IsNextUnlocked(keypairs, kp)) {
      bool confirmed;
      {
        TableDeleter del(device_.indexTable_);
        WriterLock kl(keypairsMu);
        confirmed = keypairs.ReceivedWithKeypair(kp, del);
      }
      if (confirmed) {
        device_.config_.metrics.HandshakeResponderCompleted->Add(1);
        timersHandshakeComplete();
        SendPriorityMessage();
        SendStagedPackets();
      }
    }
    if (conn::PeerAwareEndpoint* pa = e->packetMeta.Endpoint->AsPeerAware()) {
      pa->FromPeer(publicKey_.span());
    }
    // Counts the message as received, padding included: a keepalive adds 32 bytes, 96 bytes of
    // plaintext add 128.
    rx += e->packet.size() + MessageTransportSize;
    if (e->packet.empty()) {
      device_.log_.Verbosef("%v - Receiving keepalive packet", name_);
      continue;
    }
    data = true;
    std::span<uint8_t> pkt = e->packet;
    netip::Addr src;
    switch (pkt[0] >> 4) {
      case 4: {
        if (pkt.size() < 20) continue;
        // The header's total length cuts off the padding: length bytes 0x00 0x54 mean 84, so a
        // plaintext of 96 bytes is trimmed to 84.
        const size_t total = size_t(pkt[2]) << 8 | pkt[3];
        if (total < 20 || total > pkt.size()) continue;
        pkt = pkt.first(total);
        src = Addr4(&pkt[12]);
        // Made once, at the first packet that needs it, to save a reference count change per
        // packet.
        if (self == nullptr) self = shared_from_this();
        if (!device_.allowedips_.AllowedPeerSourceIP(self, allowed, src)) {
          device_.log_.Verbosef("IPv4 packet with disallowed source address from %v", name_);
          continue;
        }
        break;
      }
      case 6: {
        if (pkt.size() < 40) continue;
        // IPv6 states the payload length without its 40-byte header: 0x00 0x40 means 64, so 104
        // bytes in total.
        const size_t total = (size_t(pkt[4]) << 8 | pkt[5]) + 40;
        if (total > pkt.size()) continue;
        pkt = pkt.first(total);
        src = Addr16(&pkt[8]);
        if (self == nullptr) self = shared_from_this();
        if (!device_.allowedips_.AllowedPeerSourceIP(self, allowed, src)) {
          device_.log_.Verbosef("IPv6 packet with disallowed source address from %v", name_);
          continue;
        }
        break;
      }
      default:
        device_.log_.Verbosef("Packet with invalid IP version from %v", name_);
        continue;
    }
    // The span reaches back over the transport header, giving the TUN device 16 bytes of headroom
    // without a copy: an 84-byte packet becomes a 100-byte span written from offset 16.
    scratch.emplace_back(pkt.data() - MessageTransportOffsetContent,
                         pkt.size() + MessageTransportOffsetContent);
  }
  rxBytes.fetch_add(rx);
  // Keepalives count as authenticated traffic here but do not set data, so they leave the data
  // timer alone.
  if (valid) {
    keepKeyFreshReceiving();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (data) timersDataReceived();
  if (!scratch.empty()) {
    tun::Batch b = device_.writeTo_(flowID, scratch, int(MessageTransportOffsetContent),
                                    publicKey_.span());
    if (b.err && !device_.isClosed()) {
      device_.log_.Errorf("Failed to write packets to TUN device: %v", b.err);
    }
  }
  // Must come after the write, as the scratch spans point into slabs that this may return to the
  // pool.
  dropInbound(c);
}

// Asks for a new handshake when data arrives on an ageing keypair. Only the session's initiator
// does so, which keeps both ends from starting one together, and the flag stops later containers
// from repeating the request.
void Peer::keepKeyFreshReceiving() {
  if (timers_.sentLastMinuteHandshake.load()) return;
  std::shared_ptr<Keypair> kp = CurrentKeypair();
  if (kp == nullptr || !kp->isInitiator) return;
  if (device_.clock_.Mono() - kp->created > LastMinuteRekeyAge.count()) {
    timers_.sentLastMinuteHandshake.store(true);
    (void)SendHandshakeInitiation(false);
  }
}

// Applies interface events until the channel closes. An event is a set of bits, so one may carry
// an MTU change as well as up or down; the MTU is handled first.
void Device::RoutineTUNEventReader() {
  log_.Verbosef("Routine: event worker - started");
  Chan<tun::Event> events = tun_->Events();
  while (std::optional<tun::Event> ev = events.Recv()) {
    if ((*ev & tun::EventMTUUpdate) != 0) {
      Result<int> m = tun_->MTU();
      if (!m.ok()) {
        log_.Errorf("Failed to load updated MTU of device: %v", m.err());
        continue;
      }
      int v = *m;
      if (v < 0) {
        log_.Errorf("MTU not updated to negative value: %v", v);
        continue;
      }
      std::string suffix;
      if (v > MaxContentSize) {
        v = MaxContentSize;
        suffix = Sprintf(" (too large, capped at %v)", MaxContentSize);
      }
      // The exchange stores the capped value and returns the old one, so an unchanged MTU is not
      // logged.
      if (mtu_.exchange(v) != v) log_.Verbosef("MTU updated: %v%s", v, suffix);
    }
    if ((*ev & tun::EventUp) != 0) {
      log_.Verbosef("Interface up requested");
      (void)Up();
    }
    if ((*ev & tun::EventDown) != 0) {
      log_.Verbosef("Interface down requested");
      Down();
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

}  // namespace hollin::device
