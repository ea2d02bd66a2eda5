/*
 * Carries packets from the TUN device to the peers' sockets, and builds the handshake messages
 * that give those packets their keys. A read is split by peer into containers, which are staged on
 * the peer until SendStagedPackets finds a usable keypair, numbers the packets and queues them.
 * Encryption workers then seal each packet inside its own buffer, and processOutboundContainer
 * waits for that to finish before sending. Handshake messages and cookie replies skip these queues
 * and are sent by the calling thread. Packets of one read share a counted PacketBuf, with one
 * reference per queued element.
 */
#include <array>
#include <cstring>

#include "base/crypto/chacha20poly1305.h"
#include "wireguard/device/device.h"

namespace hollin::device {

namespace {

const Error& ErrTooManySegments() {
  static const Error& e = *new Error(NewError("too many segments"));
  return e;
}

netip::Addr Addr4(const uint8_t* p) { return netip::AddrFrom4({p[0], p[1], p[2], p[3]}); }
netip::Addr Addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::copy(p, p + 16, b.begin());
  return netip::AddrFrom16(b);
}

// Both limits are exclusive: a keypair whose age equals RejectAfterTime, or whose counter has
// reached RejectAfterMessages, is refused. now must come from the same monotonic clock that set
// created.
bool Usable(const std::shared_ptr<Keypair>& kp, int64_t now) {
  return kp != nullptr && kp->sendNonce.load() < RejectAfterMessages &&
         now - kp->created < RejectAfterTime.count();
}

}  // namespace

// Returns how many zero bytes to append so that the length reaches a multiple of PaddingMultiple
// without passing the MTU. With a multiple of 16 and an MTU of 1420, a length of 100 gets 12,
// while 1419 would round to 1424, is capped at 1420 and gets 1.
int CalculatePaddingSize(int packetSize, int mtu) {
  int last = packetSize;
  if (mtu == 0) return ((last + PaddingMultiple - 1) & ~(PaddingMultiple - 1)) - last;
  // A packet longer than the MTU is padded by its last MTU-sized piece: 2900 at 1420 leaves 60,
  // which rounds to 64 and gives 4.
  if (last > mtu) last %= mtu;
  int padded = (last + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
  if (padded > mtu) padded = mtu;
  return padded - last;
}

// Moves a read into the small buffer so the full one can be used again at once. The end of the
// last record is taken as the end of all data, so records must lie in ascending order. Everything
// from the slab's start is copied, which keeps the offsets in recs valid for either buffer.
bool CopyPacketBufIfFits(PacketBuf* small, PacketBuf* full, std::span<const tun::ReadPacket> recs,
                         int n) {
  if (small == nullptr || n <= 0 || size_t(n) > recs.size()) return false;
  const tun::ReadPacket& last = recs[size_t(n - 1)];
  if (last.Offset < 0 || last.Size <= 0) return false;
  const int64_t end = last.Offset + last.Size;
  if (end < last.Offset) return false;
  // Padding and the authentication tag are later written behind the last packet, so TailRoom must
  // remain after it.
  if (int64_t(full->slab.size()) < end || int64_t(full->slab.size()) - end < TailRoom) return false;
  if (int64_t(small->slab.size()) < end + TailRoom) return false;
  if (small != full) std::copy(full->slab.begin(), full->slab.begin() + end, small->slab.begin());
  return true;
}

void Device::RoutineReadFromTUN(int index, tun::Queue* q) {
  log_.Verbosef("Routine: TUN reader %d - started", index);
  q->SetDirect([this](size_t size, const tun::Reader::Fill& fill) { readDirect(size, fill); });
  const size_t batch = size_t(batchSize_);
  std::vector<tun::ReadPacket> recs(batch);
  std::vector<QueueOutboundElement*> elems(batch);
  // Each slot holds a ready element; handleRead refills the slots it consumes, so the array is
  // full again before the next read.
  for (auto& e : elems) e = GetOutboundElement();
  PacketBuf* full = getPacketBuf();
  PacketBuf* small = hasDistinctSmallPacketBufPool() ? getSmallPacketBuf() : nullptr;
  PacketBuf* used = nullptr;  // the buffer the last read handed packets out of
  // The per-read grouping; a read rarely holds more than a few peers, so a scan beats a map and
  // allocates nothing.
  ReadScratch byPeer;
  byPeer.reserve(batch);
  Error readErr;
  for (;;) {
    // Queued packets still point into the buffer used last time, so this task gives up its own
    // reference and takes a fresh buffer. A buffer that handed out nothing is simply read into
    // again.
    if (used != nullptr) {
      const bool wasSmall = used == small;
      used->decRef();
      if (wasSmall) {
        small = getSmallPacketBuf();
      } else {
        full = getPacketBuf();
      }
      used = nullptr;
    }
    tun::Batch r = q->Read(full->slab, recs);
    PacketBuf* buf = full;
    if (r.n > 0 && CopyPacketBufIfFits(small, full, recs, r.n)) buf = small;
    // Runs before the error check, so packets delivered together with an error are still sent.
    if (handleRead(buf, std::span(recs).first(size_t(r.n)), elems, byPeer)) used = buf;
    if (r.err) {
      if (Is(r.err, ErrTooManySegments())) {
        log_.Verbosef("Dropped some packets from multi-segment read: %v", r.err);
        continue;
      }
      readErr = r.err;
      break;
    }
  }
  // A hand-over in progress still stages packets on the encryption queue this task holds open.
  q->SetDirect(nullptr);
  // Once the device is closed, a failing read is the expected way out of the loop and is not
  // logged as an error.
  if (!isClosed()) {
    log_.Errorf("Failed to read packet from TUN device: %v", readErr);
    closeSoon();
  }
  for (QueueOutboundElement* e : elems) PutOutboundElement(e);
  full->decRef();
  if (small != nullptr) small->decRef();
  log_.Verbosef("Routine: TUN reader %d - stopped", index);
  stateStopping_.Done();
  encryptionQueue_.Done();
}

// The path for a reader that hands its packets over directly: it supplies a fill callback, and the
// packets go through the same handleRead on the calling thread. Unlike the TUN loop, it takes a
// buffer and elements for each call and keeps neither.
void Device::readDirect(size_t size, const tun::Reader::Fill& fill) {
  ThreadScratch<ReadScratch> byPeer;
  std::array<tun::ReadPacket, DirectBatchMax> recs;
  // The peers' containers and scratch hold a device batch.
  const size_t most = std::min(recs.size(), size_t(batchSize_));
  // Room for the reader's front and tail margins as well.
  PacketBuf* buf = fitsSmallPacketBuf(size + 256) ? getSmallPacketBuf() : getPacketBuf();
  const tun::Batch r = fill(buf->slab, std::span(recs).first(most));
  const size_t n = std::min(size_t(std::max(r.n, 0)), most);
  if (n > 0) {
    std::array<QueueOutboundElement*, DirectBatchMax> elems;
    for (size_t i = 0; i < n; i++) elems[i] = GetOutboundElement();
    (void)handleRead(buf, std::span(recs).first(n), std::span(elems).first(n), byPeer.get(),
                     DirectBatchMax);
    // The slots now hold either elements that were not needed or the replacements handleRead put
    // in, so all n go back.
    for (size_t i = 0; i < n; i++) PutOutboundElement(elems[i]);
  }
  buf->decRef();
}

// Sorts the packets of one read by peer, then stages and sends one container per peer. Returns
// true if at least one packet was queued, in which case buf must not be written to again by the
// reader. elems must be at least as long as recs, and byPeer must be empty on entry.
bool Device::handleRead(PacketBuf* buf, std::span<const tun::ReadPacket> recs,
                        std::span<QueueOutboundElement*> elems, ReadScratch& byPeer,
                        size_t inlineMax) {
  bool used = false;
  // A read's packets mostly share their addresses: those go to the peer the first one found.
  const uint8_t* lastHeader = nullptr;
  size_t lastLen = 0;
  std::optional<std::shared_ptr<Peer>> lastPeer;
  for (size_t i = 0; i < recs.size(); i++) {
    const tun::ReadPacket& rec = recs[i];
    if (rec.Size <= 0 || rec.Size > MaxContentSize) continue;
    std::span<uint8_t> pkt(buf->slab.data() + rec.Offset, size_t(rec.Size));
    std::optional<std::shared_ptr<Peer>> peer;
    // IPv4 has its two 4-byte addresses from byte 12, IPv6 its two 16-byte ones from byte 8. The
    // length stays 0 for an unknown version or a packet shorter than the fixed header, and such
    // packets are skipped.
    size_t addrAt = 0, addrLen = 0;  // where the source and destination addresses are
    switch (pkt[0] >> 4) {
      case 4:
        if (pkt.size() >= 20) addrAt = 12, addrLen = 8;
        break;
      case 6:
        if (pkt.size() >= 40) addrAt = 8, addrLen = 32;
        break;
      default:
        log_.Verbosef("Received packet with unknown IP version");
        break;
    }
    if (addrLen == 0) continue;
    // Source and destination are compared in one go, and equal lengths ensure that both packets
    // have the same IP version. A lookup that found no peer is remembered too, so a run of such
    // packets costs one lookup.
    if (lastHeader != nullptr && lastLen == addrLen &&
        std::memcmp(lastHeader + addrAt, &pkt[addrAt], addrLen) == 0) {
      peer = lastPeer;
    } else if (addrLen == 8) {
      peer = allowedips_.LookupFromPacket(Addr4(&pkt[addrAt]), Addr4(&pkt[addrAt + 4]), pkt);
    } else {
      peer = allowedips_.LookupFromPacket(Addr16(&pkt[addrAt]), Addr16(&pkt[addrAt + 16]), pkt);
    }
    lastHeader = pkt.data();
    lastLen = addrLen;
    lastPeer = peer;
    if (!peer.has_value() || *peer == nullptr) continue;
    // One reference per element, so the buffer outlives this read until the last of its packets
    // has been released.
    buf->incRef();
    QueueOutboundElement* e = elems[i];
    e->buffer = buf;
    e->packet = pkt;
    e->plaintextOffset = int(rec.Offset);
    QueueOutboundElementsContainer* c = nullptr;
    for (auto& [p, pc] : byPeer) {
      if (p == *peer) c = pc;
    }
    if (c == nullptr) {
      c = GetOutboundElementsContainer();
      byPeer.emplace_back(std::move(*peer), c);
    }
    c->elems.push_back(e);
    // The container owns e from here on, so the slot needs a new element.
    elems[i] = GetOutboundElement();
    used = true;
  }
  for (auto& [p, c] : byPeer) {
    p->StagePackets(c);
    p->SendStagedPackets(inlineMax);
  }
  byPeer.clear();
  return used;
}

// Takes ownership of c. When the queue is full, the oldest staged container is dropped to make
// room for the new one; the loop is needed because other threads may fill or drain the queue
// between the two calls. If the peer is not running, c itself is dropped.
void Peer::StagePackets(QueueOutboundElementsContainer* c) {
  const bool ran = doIfRunning([&] {
    while (!staged_.TrySend(c)) {
      if (std::optional<QueueOutboundElementsContainer*> old = staged_.TryRecv()) dropOutbound(*old);
    }
  });
  if (!ran) dropOutbound(c);
}

// Drains the staged containers under one keypair, giving every packet its nonce. The outer loop
// picks the keypair afresh whenever the inner one has used up its nonces.
void Peer::SendStagedPackets(size_t inlineMax) {
  for (;;) {
    if (staged_.Len() == 0 || !device_.isUp()) return;
    std::shared_ptr<Keypair> kp = CurrentKeypair();
    // The containers stay staged while the handshake runs; a later call sends them.
    if (!Usable(kp, device_.clock_.Mono())) {
      (void)SendHandshakeInitiation(false);
      return;
    }
    bool again = false;
    const std::shared_ptr<Peer> self = shared_from_this();
    for (;;) {
      std::optional<QueueOutboundElementsContainer*> got = staged_.TryRecv();
      if (!got.has_value()) return;
      QueueOutboundElementsContainer* c = *got;
      QueueOutboundElementsContainer* side = nullptr;
      size_t kept = 0;
      for (QueueOutboundElement* e : c->elems) {
        e->peer = self;
        // Adding atomically gives concurrent senders distinct nonces. With limit L and the counter
        // at L-1, a container of three keeps its first packet with nonce L-1; the other two both
        // draw L, go to side and wait for a new keypair.
        e->nonce = kp->sendNonce.fetch_add(1);
        if (e->nonce >= RejectAfterMessages) {
          // Puts the counter back to the limit, so repeated attempts cannot push it further and
          // further up.
          kp->sendNonce.store(RejectAfterMessages);
          if (side == nullptr) side = device_.GetOutboundElementsContainer();
          side->elems.push_back(e);
        } else {
          e->keypair = kp;
          c->elems[kept++] = e;
        }
      }
      c->elems.resize(kept);
      // The container c keeps just the numbered packets, moved to its front in order. The others
      // are staged again and, with again set, the outer loop rechecks the keypair, finds it used
      // up and asks for a handshake.
      if (side != nullptr) StagePackets(side);
      if (kept == 0) {
        device_.PutOutboundElementsContainer(c);
        again = true;
        break;
      }
      queueOutboundIfRunning(c, inlineMax);
      if (side != nullptr) {
        again = true;
        break;
      }
    }
    if (!again) return;
  }
}

void Peer::FlushStagedPackets() {
  while (std::optional<QueueOutboundElementsContainer*> c = staged_.TryRecv()) dropOutbound(*c);
}

// A keepalive is a packet with no content. None is made when something is already staged, because
// sending that serves the same purpose. TrySend is tried once, without evicting anything, so a
// keepalive never displaces data.
void Peer::SendKeepalive() {
  if (staged_.Len() == 0) {
    QueueOutboundElement* e = device_.GetOutboundElement();
    e->buffer = device_.getSmallPacketBuf();
    e->plaintextOffset = MinPlaintextOffset;
    e->packet = std::span<uint8_t>(e->buffer->slab.data() + MinPlaintextOffset, size_t(0));
    QueueOutboundElementsContainer* c = device_.GetOutboundElementsContainer();
    c->elems.push_back(e);
    bool queued = false;
    const bool ran = doIfRunning([&] { queued = staged_.TrySend(c); });
    if (ran && queued) {
      device_.log_.Verbosef("%v - Sending keepalive packet", name_);
    } else {
      dropOutbound(c);
    }
  }
  SendStagedPackets();
}

// Sends the callback's message straight to the outbound queue, ahead of whatever is still staged.
// It does not start a handshake: without a usable keypair, or with an empty or oversized message,
// nothing is sent.
void Peer::SendPriorityMessage() {
  std::shared_ptr<const PeerPriorityMessageFunc> fn = device_.priorityMsgFn_.Load();
  if (fn == nullptr) return;
  std::shared_ptr<Keypair> kp = CurrentKeypair();
  if (!Usable(kp, device_.clock_.Mono())) return;
  std::vector<uint8_t> msg = (*fn)(publicKey_);
  if (msg.empty()) return;
  if (msg.size() > MaxPriorityMessage) {
    device_.log_.Verbosef("%v - Failed to queue priority message due to size", name_);
    return;
  }
  QueueOutboundElement* e = device_.GetOutboundElement();
  QueueOutboundElementsContainer* c = device_.GetOutboundElementsContainer();
  c->elems.push_back(e);
  e->buffer = device_.getSmallPacketBuf();
  const size_t n = std::min(msg.size(), e->buffer->slab.size() - MinPlaintextOffset - TailRoom);
  // Starting at MinPlaintextOffset leaves space in front for the transport header and headroom
  // that encryptContainer fills or includes.
  std::copy(msg.begin(), msg.begin() + ptrdiff_t(n), e->buffer->slab.begin() + MinPlaintextOffset);
  e->packet = std::span<uint8_t>(e->buffer->slab.data() + MinPlaintextOffset, n);
  e->plaintextOffset = MinPlaintextOffset;
  e->peer = shared_from_this();
  e->nonce = kp->sendNonce.fetch_add(1);
  // The last nonce went to another sender after the Usable check; the message is dropped and not
  // staged for later.
  if (e->nonce >= RejectAfterMessages) {
    kp->sendNonce.store(RejectAfterMessages);
    dropOutbound(c);
    return;
  }
  e->keypair = kp;
  queueOutboundIfRunning(c);
}

// Sends at most one initiation per RekeyTimeout; a call that comes too soon returns no error. The
// first check needs just a shared lock, and the second repeats it under the exclusive lock because
// another thread may have sent one in between.
Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) handshakeAttempts.store(0);
  const int64_t now = device_.clock_.Mono();
  auto tooSoon = [&]() HOLLIN_REQUIRES_SHARED(handshakeMu) {
    return handshake.lastSentHandshake.has_value() &&
           now - *handshake.lastSentHandshake < RekeyTimeout.count();
  };
  {
    ReaderLock l(handshakeMu);
    if (tooSoon()) return {};
  }
  std::array<uint8_t, MessageHeadroom + MessageInitiationSize> buf{};
  {
    // The identity lock comes before a peer's handshake lock.
    ReaderLock il(device_.identityMu_);
    WriterLock l(handshakeMu);
    if (tooSoon()) return {};
    // This handshake meets the request that keepKeyFreshSending looks for in the flag.
    handshakeOnUserSend.store(false);
    // Set before the message is created, so a failed attempt also counts towards the interval.
    handshake.lastSentHandshake = now;
    device_.log_.Verbosef("%v - Sending handshake initiation", name_);
    auto idx = device_.indexTable_.For(shared_from_this(), &handshake);
    Result<MessageInitiation> msg =
        CreateMessageInitiation(device_.env_, device_.identity_, handshake, idx);
    if (!msg.ok()) {
      device_.log_.Errorf("%v - Failed to create initiation message: %v", name_, msg.err());
      return msg.err();
    }
    msg->Marshal(std::span<uint8_t, MessageInitiationSize>(buf.data() + MessageHeadroom,
                                                           MessageInitiationSize));
  }
  cookieGenerator.AddMacs(std::span<uint8_t>(buf.data() + MessageHeadroom, MessageInitiationSize));
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  (isRetry ? device_.config_.metrics.MessageInitiationTXAttemptRetry
           : device_.config_.metrics.MessageInitiationTXAttemptInitial)
      ->Add(1);
  // Armed before the send: the response can be consumed before SendBuffers returns, and a
  // retransmit timer armed after that would fire for a finished handshake (and report
  // "handshaking" after "established").
  timersHandshakeInitiated();
  std::span<uint8_t> one[1] = {std::span<uint8_t>(buf)};
  Error err = SendBuffers(one);
  if (err) device_.log_.Errorf("%v - Failed to send handshake initiation: %v", name_, err);
  return err;
}

// Derives the session before the response leaves, so the keys are in place when the other side
// starts using them. The handshake lock is taken before the keypairs lock and held across both
// steps, so no other handshake can change the state between them.
Error Peer::SendHandshakeResponse() {
  std::array<uint8_t, MessageHeadroom + MessageResponseSize> buf{};
  {
    WriterLock l(handshakeMu);
    // Responses are not limited by this time, but recording it holds back our own initiations for
    // RekeyTimeout.
    handshake.lastSentHandshake = device_.clock_.Mono();
    device_.log_.Verbosef("%v - Sending handshake response", name_);
    auto idx = device_.indexTable_.For(shared_from_this(), &handshake);
    Result<MessageResponse> msg = CreateMessageResponse(device_.env_, handshake, idx);
    if (!msg.ok()) {
      device_.log_.Errorf("%v - Failed to create response message: %v", name_, msg.err());
      return msg.err();
    }
    msg->Marshal(
        std::span<uint8_t, MessageResponseSize>(buf.data() + MessageHeadroom, MessageResponseSize));
    cookieGenerator.AddMacs(std::span<uint8_t>(buf.data() + MessageHeadroom, MessageResponseSize));
    WriterLock kl(keypairsMu);
    Result<std::shared_ptr<Keypair>> kp =
        BeginSymmetricSession(device_.env_, handshake, keypairs, idx);
    if (!kp.ok()) {
      device_.log_.Errorf("%v - Failed to derive keypair: %v", name_, kp.err());
      return kp.err();
    }
  }
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  device_.config_.metrics.MessageResponseTXAttempt->Add(1);
  std::span<uint8_t> one[1] = {std::span<uint8_t>(buf)};
  Error err = SendBuffers(one);
  if (err) device_.log_.Errorf("%v - Failed to send handshake response: %v", name_, err);
  return err;
}

// Answers the endpoint the message came from, not a peer. The packet must hold at least 8 bytes,
// since the sender index is read from bytes 4 to 7. A failed send is not reported; the returned
// error concerns creating the reply.
Error Device::SendHandshakeCookie(const QueueHandshakeElement& e) {
  const std::shared_ptr<conn::Endpoint>& ep = e.packetMeta.Endpoint;
  log_.Verbosef("Sending cookie response for denied handshake message for %v", ep->DstToString());
  const uint32_t sender = GetUint32LE(e.packet.data() + 4);
  const std::string src = ep->DstToBytes();
  Result<MessageCookieReply> reply = cookieChecker_.CreateReply(
      e.packet, sender, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
  if (!reply.ok()) {
    log_.Errorf("Failed to create cookie reply: %v", reply.err());
    return reply.err();
  }
  std::array<uint8_t, MessageHeadroom + MessageCookieReplySize> buf{};
  reply->Marshal(std::span<uint8_t, MessageCookieReplySize>(buf.data() + MessageHeadroom,
                                                            MessageCookieReplySize));
  config_.metrics.MessageCookieReplyTXAttempt->Add(1);
  std::span<uint8_t> one[1] = {std::span<uint8_t>(buf)};
  ReaderLock l(netMu_);
  (void)bind_->Send(one, ep, MessageHeadroom);
  return {};
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> kp = CurrentKeypair();
  if (kp == nullptr) return;
  const int64_t age = device_.clock_.Mono() - kp->created;
  // The age limit applies just to the side that initiated, so both ends do not start a new
  // handshake at the same moment. Calling this after every send is cheap, because
  // SendHandshakeInitiation turns away repeats within its interval.
  if (handshakeOnUserSend.load() || kp->sendNonce.load() > RekeyAfterMessages ||
      (kp->isInitiator && age > RekeyAfterTime.count())) {
    (void)SendHandshakeInitiation(false);
  }
}

// Seals each packet in place. The slab ends up holding headroom, header, ciphertext and a 16-byte
// tag, so every packet needs free space on both sides that no neighbour in the same slab uses. A
// length of 100 with 12 bytes of padding becomes 128 bytes after the header.
void Device::encryptContainer(QueueOutboundElementsContainer* c) {
  std::array<uint8_t, crypto::ChaCha20Poly1305NonceSize> nonce{};
  static constexpr std::array<uint8_t, 16> zeros{};
  const int mtu = mtu_.load();
  for (QueueOutboundElement* e : c->elems) {
    uint8_t* slab = e->buffer->slab.data();
    uint8_t* header = slab + e->plaintextOffset - MessageTransportHeaderSize;
    PutUint32LE(header, MessageTransportType);
    PutUint32LE(header + 4, e->keypair->remoteIndex);
    PutUint64LE(header + 8, e->nonce);
    const size_t len = e->packet.size();
    const size_t pad = size_t(CalculatePaddingSize(int(len), mtu));
    uint8_t* plain = slab + e->plaintextOffset;
    // Clears what the buffer held behind the packet before it is sealed; the padding must not
    // exceed the 16 zero bytes available.
    std::copy(zeros.begin(), zeros.begin() + ptrdiff_t(pad), plain + len);
    crypto::PutNonceFromCounter(nonce, e->nonce);
    std::span<uint8_t> padded(plain, len + pad);
    (void)e->keypair->send.Seal(std::span<uint8_t>(plain, len + pad + 16), nonce, padded);
    // From here packet means the whole datagram with its headroom, no longer the plaintext.
    e->packet = std::span<uint8_t>(header - MessageHeadroom,
                                   MessageHeadroom + MessageTransportHeaderSize + len + pad + 16);
  }
}

// Done releases the sender waiting in processOutboundContainer, which may then recycle the
// container, so the worker must not touch it afterwards.
void Device::RoutineEncryption(int id) {
  log_.Verbosef("Routine: encryption worker %d - started", id);
  while (std::optional<QueueOutboundElementsContainer*> got = encryptionQueue_.c.Recv()) {
    encryptContainer(*got);
    (*got)->filling.Done();
  }
  log_.Verbosef("Routine: encryption worker %d - stopped", id);
}

void Device::RoutineSequentialSenders(int id) {
  (void)id;
  while (std::optional<Peer*> p = senderQueue_.c.Recv()) (*p)->senderTurn();
}

// Sends one container and gives it up on every normal path. The caller must pass scratch empty and
// with enough capacity; the spans put there point into the container's buffers and are not to be
// used after this returns.
void Peer::processOutboundContainer(QueueOutboundElementsContainer* c,
                                    std::vector<std::span<uint8_t>>& scratch) {
  if (!scratch.empty() || scratch.capacity() == 0) {
    Fatal(Sprintf("processOutboundContainer: scratch must be empty with non-zero cap; got len=%d cap=%d",
                  scratch.size(), scratch.capacity()));
  }
  if (scratch.capacity() < c->elems.size()) {
    Fatal(Sprintf("processOutboundContainer: scratch cap %d < elems %d", scratch.capacity(),
                  c->elems.size()));
  }
  // Waited for even if the peer has stopped, since a worker may still be writing to these
  // elements.
  c->filling.Wait();
  if (!isRunning_.load()) {
    dropOutbound(c);
    return;
  }
  bool dataSent = false;
  for (QueueOutboundElement* e : c->elems) {
    // After sealing, an empty packet is recognised by its size alone; a container of nothing but
    // keepalives does not count as data sent.
    if (e->packet.size() != MessageHeadroom + MessageKeepaliveSize) dataSent = true;
    scratch.push_back(e->packet);
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  Error err = SendBuffers(scratch);
  if (dataSent) timersDataSent();
  // Comes after SendBuffers, which still reads from the buffers.
  dropOutbound(c);
  if (const auto* gso = As<conn::ErrUDPGSODisabled>(err)) {
    device_.log_.Verbosef("%s", gso->Message());
    // This error wraps the outcome of a second attempt. If that one succeeded, err becomes empty
    // and the function carries on as after a normal send.
    err = gso->RetryErr;
  }
  if (err) {
    device_.log_.Errorf("%v - Failed to send data packets: %v", name_, err);
    return;
  }
  keepKeyFreshSending();
}

}  // namespace hollin::device
