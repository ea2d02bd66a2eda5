/*
 * Runs one peer of the device: its start and stop, its ordered packet queues, its endpoint and its
 * timers. Writers enter a guard, put containers on the peer's own queue and schedule a turn; a
 * shared worker then runs the turn, which handles that queue in order. Small containers can skip
 * the queue when nothing is ahead of them. Stopping clears the running flag, waits for writers,
 * then for turns, then for timers, and only then wipes the keys. The timer functions drive
 * handshake retries, keepalives and key expiry, and report session state under its own lock.
 */
#include <thread>

#include "base/jitter.h"
#include "base/net/errors.h"
#include "wireguard/device/device.h"

namespace hollin::device {

namespace {

// The first four key bytes read as little-endian, so a key starting 01 02 00 00 gives 513. It is
// fixed for the life of the peer.
uint32_t FlowOf(const NoisePublicKey& pk) { return GetUint32LE(pk.b.data()); }

}  // namespace

// Both queues begin as nil channels; Start puts real ones in place before it lets writers in.
Peer::Peer(Device& dev, const NoisePublicKey& pk)
    : flowID(FlowOf(pk)),
      cookieGenerator(dev.clock()),
      device_(dev),
      publicKey_(pk),
      name_(PeerLogName(pk)),
      staged_(size_t(dev.config().queueStagedSize)),
      outbound_(Chan<QueueOutboundElementsContainer*>::Nil()),
      inbound_(Chan<QueueInboundElementsContainer*>::Nil()) {
  cookieGenerator.Init(pk);
}

Peer::~Peer() = default;

// ---- lifecycle ----

void Peer::Start() {
  if (device_.isClosed()) return;
  MutexLock l(stateMu_);
  // Starting twice does nothing, and a removed peer cannot be started again.
  if (isRunning_.load() || removed_.load()) return;
  device_.log_.Verbosef("%v - Starting", name_);
  // The last Stop waited for the turns; none reads the queues while they are replaced.
  queueReaders_.Wait();
  outbound_ = Chan<QueueOutboundElementsContainer*>(size_t(device_.config_.queueOutboundSize));
  inbound_ = Chan<QueueInboundElementsContainer*>(size_t(device_.config_.queueInboundSize));
  {
    WriterLock hl(handshakeMu);
    // Makes the last initiation look HandshakeBackdate old, so the time since it counts as already
    // passed when the peer starts.
    handshake.lastSentHandshake = device_.clock_.Mono() - HandshakeBackdate.count();
  }
  // These three counts hold the device's shared queues for this peer; Stop gives each back with a
  // matching Done, so an early return must not come between them.
  device_.encryptionQueue_.Add(1);
  // Turns are queued while the peer runs, and the last may be queued by a turn itself.
  device_.senderQueue_.Add(1);
  device_.receiverQueue_.Add(1);
  timersStart();
  const int batch = device_.BatchSize();
  {
    MutexLock l(sendMu_);
    sendScratch_.reserve(size_t(batch));
  }
  {
    MutexLock l(recvMu_);
    recvScratch_.reserve(size_t(batch));
  }
  device_.log_.Verbosef("%v - Routine: sequential sender - started", name_);
  device_.log_.Verbosef("%v - Routine: sequential receiver - started", name_);
  // Set only once the channels, counts and scratch space are ready, because writers test this flag
  // without taking stateMu_.
  isRunning_.store(true);
  // Armed without waiting for a session, so a lazy peer that never completes a handshake also
  // reaches the idle removal in expiredZeroKeyMaterial.
  if (deleteOnIdle) timers_.zeroKeyMaterial->Mod(KeyZeroingDelay);
}

void Peer::Stop() {
  MutexLock l(stateMu_);
  // The exchange lets one call do the work; a second Stop, or one on a peer that never started,
  // returns here. From now on timersActive is false too, so the timer functions arm nothing new.
  if (!isRunning_.exchange(false)) return;
  // Drain while writers are still inside the guard, so a writer blocked on a full queue finishes.
  while (queueWriters_.load() != 0) {
    bool took = false;
    // Turns may be taking from the same queues at this moment; each container goes to whichever
    // side receives it, and that side lowers the pending count.
    if (std::optional<QueueInboundElementsContainer*> c = inbound_.TryRecv()) {
      (*c)->filling.Wait();
      dropInbound(*c);
      inPending_.fetch_sub(1);
      took = true;
    }
    if (std::optional<QueueOutboundElementsContainer*> c = outbound_.TryRecv()) {
      (*c)->filling.Wait();
      dropOutbound(*c);
      outPending_.fetch_sub(1);
      took = true;
    }
    if (!took) std::this_thread::yield();
  }
  // Closed only after the last writer has left, since writers send into these channels without a
  // further check.
  inbound_.Close();
  outbound_.Close();
  // Every writer has left, having scheduled a turn for what it queued: the turns handle the rest
  // and end.
  queueReaders_.Wait();
  device_.log_.Verbosef("%v - Routine: sequential sender - stopped", name_);
  device_.log_.Verbosef("%v - Routine: sequential receiver - stopped", name_);
  device_.senderQueue_.Done();
  device_.receiverQueue_.Done();
  device_.log_.Verbosef("%v - Stopping", name_);
  // The timers end before the wipe below, so no expiry is still at work on the handshake or
  // keypairs when they are cleared.
  timersStop();
  device_.encryptionQueue_.Done();
  ZeroAndFlushAll();
}

void Peer::scheduleSender() {
  // The flag allows one scheduled turn at a time, so two workers never run the same peer's sender
  // turn together and order holds.
  if (senderScheduled_.exchange(true)) return;
  // Counted before the turn is handed over; otherwise Stop or Start could see no readers while a
  // turn is still waiting for a worker.
  queueReaders_.Add(1);
  device_.senderQueue_.c.Send(this);
}

void Peer::scheduleReceiver() {
  if (receiverScheduled_.exchange(true)) return;
  queueReaders_.Add(1);
  device_.receiverQueue_.c.Send(this);
}

void Peer::senderTurn() {
  for (int i = 0; i < SequentialTurnMax;) {
    std::optional<QueueOutboundElementsContainer*> c = outbound_.TryRecv();
    if (!c.has_value()) {
      // Cleared before looking again: a writer that found the flag still set queued before it
      // looked, so either this sees its container or the writer schedules a new turn.
      senderScheduled_.store(false);
      // If the queue is empty, the turn ends. If it is not and the exchange finds the flag already
      // set, a writer has scheduled another turn with its own count, so this one ends as well.
      // Otherwise this turn has taken the flag back and carries on.
      if (outbound_.Len() == 0 || senderScheduled_.exchange(true)) {
        queueReaders_.Done();
        return;
      }
      continue;
    }
    {
      MutexLock l(sendMu_);
      sendScratch_.clear();
      processOutboundContainer(*c, sendScratch_);
    }
    // Lowered only after processing, so queueOutboundIfRunning cannot send a newer packet past a
    // container that is still being handled.
    outPending_.fetch_sub(1);
    // The turn yields only to other peers' turns waiting; alone, it keeps its worker.
    if (++i == SequentialTurnMax && device_.senderQueue_.c.Len() == 0) i = 0;
  }
  // More may be queued: behind the other peers' turns, keeping this one's count in queueReaders_.
  device_.senderQueue_.c.Send(this);
}

// Follows the same protocol as senderTurn, but with its own flag, pending count and lock, so one
// peer can send and receive on two workers at once.
void Peer::receiverTurn() {
  for (int i = 0; i < SequentialTurnMax;) {
    std::optional<QueueInboundElementsContainer*> c = inbound_.TryRecv();
    if (!c.has_value()) {
      receiverScheduled_.store(false);
      if (inbound_.Len() == 0 || receiverScheduled_.exchange(true)) {
        queueReaders_.Done();
        return;
      }
      continue;
    }
    {
      MutexLock l(recvMu_);
      recvScratch_.clear();
      processInboundContainer(*c, recvScratch_);
    }
    inPending_.fetch_sub(1);
    if (++i == SequentialTurnMax && device_.receiverQueue_.c.Len() == 0) i = 0;
  }
  device_.receiverQueue_.c.Send(this);
}

// Returns false without calling step when the peer is not running. While step runs, Stop waits in
// its drain loop, so step must not call Stop on this peer.
bool Peer::doIfRunning(const std::function<void()>& step) {
  if (!isRunning_.load()) return false;
  queueWriters_.fetch_add(1);
  struct Leave {
    std::atomic<int32_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{queueWriters_};
  // Checked again after joining queueWriters_. Stop clears the flag before it reads the count, so
  // either this load sees false or Stop sees this writer and waits.
  if (!isRunning_.load()) return false;
  step();
  return true;
}

namespace {

// TryLock, for use inside a condition.
bool inlineTurn(Mutex& mu) HOLLIN_TRY_ACQUIRE(true, mu) { return mu.TryLock(); }

}  // namespace

// Takes over c in every case: it is sent here, queued, or returned to the pools when the peer is
// not running. Containers of up to inlineMax elements are encrypted on the calling thread; larger
// ones go to the encryption workers. An inlineMax of 0 sends every non-empty container to the
// workers.
bool Peer::queueOutboundIfRunning(QueueOutboundElementsContainer* c, size_t inlineMax) {
  bool ok = false;
  if (isRunning_.load()) {
    queueWriters_.fetch_add(1);
    if (isRunning_.load()) {
      ok = true;
      if (c->elems.size() <= inlineMax) {
        device_.encryptContainer(c);
        // With nothing ahead of it, a lone packet is sent from here: order holds, and the
        // sender stage need not be scheduled.
        if (outPending_.load() == 0 && inlineTurn(sendMu_)) {
          // The test before the lock is only a cheap filter. Another writer may have queued a
          // container since, and sending now would overtake it, so the count is read again under
          // sendMu_.
          if (outPending_.load() == 0) {
            sendScratch_.clear();
            processOutboundContainer(c, sendScratch_);
            c = nullptr;
          }
          sendMu_.Unlock();
        }
        if (c != nullptr) {
          // Raised before the container is visible in the queue, so a later small container finds
          // a non-zero count and lines up behind it.
          outPending_.fetch_add(1);
          outbound_.Send(c);
          scheduleSender();
        }
      } else {
        outPending_.fetch_add(1);
        // Marked as filling before either queue sees it. A reader that took it first would
        // otherwise find nothing to wait for and use elements that are not yet encrypted.
        c->filling.Add(1);
        // The peer's queue fixes the sending order here, while the encryption workers may finish
        // containers in any order.
        outbound_.Send(c);
        device_.encryptionQueue_.c.Send(c);
        scheduleSender();
      }
    }
    queueWriters_.fetch_sub(1);
  }
  if (!ok) dropOutbound(c);
  return ok;
}

// The receiving twin of queueOutboundIfRunning, with the same ownership and ordering rules; small
// containers are decrypted on the calling thread.
bool Peer::queueInboundIfRunning(QueueInboundElementsContainer* c, size_t inlineMax) {
  bool ok = false;
  if (isRunning_.load()) {
    queueWriters_.fetch_add(1);
    if (isRunning_.load()) {
      ok = true;
      if (c->elems.size() <= inlineMax) {
        device_.decryptContainer(c);
        if (inPending_.load() == 0 && inlineTurn(recvMu_)) {
          if (inPending_.load() == 0) {
            recvScratch_.clear();
            processInboundContainer(c, recvScratch_);
            c = nullptr;
          }
          recvMu_.Unlock();
        }
        if (c != nullptr) {
          inPending_.fetch_add(1);
          inbound_.Send(c);
          scheduleReceiver();
        }
      } else {
        inPending_.fetch_add(1);
        c->filling.Add(1);
        inbound_.Send(c);
        device_.decryptionQueue_.c.Send(c);
        scheduleReceiver();
      }
    }
    queueWriters_.fetch_sub(1);
  }
  if (!ok) dropInbound(c);
  return ok;
}

void Peer::dropOutbound(QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* e : c->elems) device_.PutOutboundElement(e);
  device_.PutOutboundElementsContainer(c);
}

void Peer::dropInbound(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* e : c->elems) device_.PutInboundElement(e);
  device_.PutInboundElementsContainer(c);
}

namespace {

// The index table as a peer's keypairs see it when rotating.
class TableDeleter final : public IndexDeleter {
 public:
  explicit TableDeleter(IndexTable<std::shared_ptr<Peer>>& t) : t_(t) {}
  void Delete(uint32_t index) override { t_.Delete(index); }

 private:
  IndexTable<std::shared_ptr<Peer>>& t_;
};

}  // namespace

// Takes the keypair, handshake and session locks one after another, never nested.
// noteSessionHandshakeStopped takes keypairsMu while holding sessionMu_, so nesting them the other
// way round here could deadlock.
void Peer::ZeroAndFlushAll() {
  timers_.sessionExpired->Del();
  TableDeleter del(device_.indexTable_);
  {
    WriterLock kl(keypairsMu);
    keypairs.Clear(del);
  }
  {
    WriterLock hl(handshakeMu);
    device_.indexTable_.Delete(handshake.localIndex);
    handshake.Clear();
  }
  FlushStagedPackets();
  MutexLock sl(sessionMu_);
  // Zero means no deadline, so an expiry callback that was already on its way returns without
  // reporting Expired over NoKeys.
  sessionExpires_ = 0;
  noteSessionState(PeerSessionStateNoKeys);
}

// Ends use of the sending keys without removing them. Keypairs stay in place, so hasKeyMaterial
// remains true and the state becomes Expired, not NoKeys.
void Peer::ExpireCurrentKeypairs() {
  {
    WriterLock hl(handshakeMu);
    device_.indexTable_.Delete(handshake.localIndex);
    handshake.Clear();
    handshake.lastSentHandshake = device_.clock_.Mono() - HandshakeBackdate.count();
  }
  {
    WriterLock kl(keypairsMu);
    // Moves the counter to its limit, so the keypair counts as used up for sending. The previous
    // keypair is left as it is.
    if (keypairs.current != nullptr) keypairs.current->sendNonce.store(RejectAfterMessages);
    if (keypairs.next() != nullptr) keypairs.next()->sendNonce.store(RejectAfterMessages);
  }
  MutexLock sl(sessionMu_);
  sessionExpires_ = 0;
  noteSessionState(PeerSessionStateExpired);
}

bool Peer::hasKeyMaterial() {
  ReaderLock kl(keypairsMu);
  return keypairs.current != nullptr || keypairs.previous != nullptr || keypairs.next() != nullptr;
}

std::shared_ptr<Keypair> Peer::CurrentKeypair() {
  ReaderLock kl(keypairsMu);
  return keypairs.current;
}

void Peer::SetAllowedIPs(std::vector<netip::Prefix> prefixes) {
  MutexLock l(stateMu_);
  // An unchanged list is skipped only once a test has been installed, so the first call goes
  // through even when the list is empty.
  if (prefixes == allowedIPs_ && allowed.test.Load() != nullptr) return;
  allowedIPs_ = prefixes;
  device_.allowedips_.SetAllowedIPs(shared_from_this(), allowed, std::move(prefixes));
}

void Peer::SetPresharedKey(const NoisePresharedKey& psk) {
  WriterLock hl(handshakeMu);
  handshake.presharedKey = psk;
}

std::shared_ptr<conn::Endpoint> Peer::Endpoint() {
  MutexLock l(endpointMu_);
  return endpoint_;
}

void Peer::SetEndpoint(std::shared_ptr<conn::Endpoint> ep) {
  MutexLock l(endpointMu_);
  endpoint_ = std::move(ep);
  // A pending mark referred to the old endpoint, so the new one keeps its source address.
  clearSrcOnTx_ = false;
}

bool Peer::EndpointSrcMarkedForClearing() {
  MutexLock l(endpointMu_);
  return clearSrcOnTx_;
}

void Peer::markEndpointSrcForClearing() {
  MutexLock l(endpointMu_);
  // Only a mark is left here; the next SendBuffers clears the source and drops the mark, so
  // several marks before a send cause one clearing.
  if (endpoint_ != nullptr) clearSrcOnTx_ = true;
}

namespace {

// The net lock's read side for a send. On a receive task (sending what a batch it handles
// confirmed, or a rekey) it gives up once a binding close holds the write side: that close waits
// for the task, and the binding is going anyway.
bool LockNetForSend(Device& d, RWMutex& mu, const std::atomic<bool>& closing, bool onReceiveTask)
    HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
  // Returning true means the read lock is held, and SendBuffers releases it through its Unlock
  // guard.
  if (!onReceiveTask) {
    mu.RLock();
    return true;
  }
  while (!mu.TryRLock()) {
    if (closing.load() || d.isClosed()) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

Error Peer::SendBuffers(std::span<const std::span<uint8_t>> bufs) HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
  if (!LockNetForSend(device_, device_.netMu_, device_.bindClosing_, Device::onReceiveTask_)) {
    return net::ErrClosed();
  }
  struct Unlock {
    RWMutex& mu;
    ~Unlock() HOLLIN_NO_THREAD_SAFETY_ANALYSIS { mu.RUnlock(); }
  } nl{device_.netMu_};
  // A closed device yields success with nothing sent and txBytes unchanged.
  if (device_.isClosed()) return {};
  std::shared_ptr<conn::Endpoint> ep;
  {
    MutexLock l(endpointMu_);
    if (endpoint_ == nullptr) return ErrNoEndpoint();
    if (clearSrcOnTx_) {
      endpoint_->ClearSrc();
      clearSrcOnTx_ = false;
    }
    // The shared pointer keeps this endpoint alive for the send after endpointMu_ is released, so
    // SetEndpoint need not wait for the network.
    ep = endpoint_;
  }
  Error err = device_.bind_->Send(bufs, ep, MessageHeadroom);
  if (!err) {
    uint64_t n = 0;
    for (const auto& b : bufs) n += b.size();
    txBytes.fetch_add(n);
  }
  return err;
}

// ---- session state ----

PeerSessionState Peer::SessionState() {
  MutexLock l(sessionMu_);
  return sessionCurrent_;
}

// The caller holds sessionMu_. Repeating the current state is silent, and the callback runs under
// the lock, so it sees changes in the order they happen.
void Peer::noteSessionState(PeerSessionState s) {
  if (s == sessionCurrent_) return;
  sessionCurrent_ = s;
  if (auto fn = device_.peerStateFn_.Read()) (*fn)(publicKey_, s);
}

void Peer::noteSessionHandshakeStarted() {
  MutexLock l(sessionMu_);
  // A rekey during a live session must not make the peer look disconnected, so Established stays.
  if (sessionCurrent_ == PeerSessionStateEstablished) return;
  noteSessionState(PeerSessionStateHandshaking);
}

void Peer::noteSessionHandshakeStopped() {
  MutexLock l(sessionMu_);
  noteSessionState(hasKeyMaterial() ? PeerSessionStateExpired : PeerSessionStateNoKeys);
}

// ---- timers ----

bool Peer::timersActive() { return isRunning_.load() && device_.isUp(); }

Duration Peer::jitter() {
  JitterRand rng;
  // Gives 0 to RekeyTimeoutJitterMaxMs - 1 milliseconds, so peers that lose contact together do
  // not all retry at the same moment.
  return milliseconds(int64_t(rng() % uint32_t(RekeyTimeoutJitterMaxMs)));
}

void Peer::timersInit() {
  // The callbacks hold weak pointers, so timers do not keep the peer alive. This must run after a
  // shared_ptr owns the peer, not in the constructor, or the pointer is empty and every expiry
  // does nothing.
  std::weak_ptr<Peer> w = weak_from_this();
  auto make = [&](void (Peer::*fn)()) {
    return std::make_unique<PeerTimer>(device_.clock_, [w, fn] {
      if (std::shared_ptr<Peer> p = w.lock()) ((*p).*fn)();
    });
  };
  timers_.retransmitHandshake = make(&Peer::expiredRetransmitHandshake);
  timers_.sendKeepalive = make(&Peer::expiredSendKeepalive);
  timers_.newHandshake = make(&Peer::expiredNewHandshake);
  timers_.sessionExpired = make(&Peer::expiredSessionExpired);
  timers_.zeroKeyMaterial = make(&Peer::expiredZeroKeyMaterial);
  timers_.persistentKeepalive = make(&Peer::expiredPersistentKeepalive);
}

void Peer::timersStart() {
  handshakeAttempts.store(0);
  timers_.sentLastMinuteHandshake.store(false);
  timers_.needAnotherKeepalive.store(false);
}

void Peer::timersStop() {
  for (auto* t : {&timers_.retransmitHandshake, &timers_.sendKeepalive, &timers_.newHandshake,
                  &timers_.sessionExpired, &timers_.zeroKeyMaterial,
                  &timers_.persistentKeepalive}) {
    // Waits for an expiry already in progress. Stop holds stateMu_ here, so an expiry function
    // that took that lock would deadlock.
    if (*t != nullptr) (*t)->DelSync();
  }
}

void Peer::timersDataSent() {
  // Armed by the first unanswered packet and not moved by later ones, so steady sending cannot
  // postpone the new handshake. An authenticated packet from the peer disarms it.
  if (timersActive() && !timers_.newHandshake->IsPending()) {
    timers_.newHandshake->Mod(NewHandshakeDelay + jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  // The first packet starts the wait and later ones only set the flag. With packets at 0 and 3 s
  // and a timeout of 10 s, the keepalive goes out at 10 s and the timer is armed once more.
  if (!timers_.sendKeepalive->IsPending()) {
    timers_.sendKeepalive->Mod(KeepaliveTimeout);
  } else {
    timers_.needAnotherKeepalive.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) timers_.sendKeepalive->Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) timers_.newHandshake->Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) timers_.retransmitHandshake->Mod(RekeyTimeout + jitter());
  noteSessionHandshakeStarted();
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) timers_.retransmitHandshake->Del();
  handshakeAttempts.store(0);
  timers_.sentLastMinuteHandshake.store(false);
  // Wall-clock time, unlike the Mono readings used for deadlines, so it must not be compared with
  // them.
  lastHandshakeNano.store(device_.clock_.Now().UnixNano());
}

void Peer::timersSessionDerived() {
  if (!timersActive()) {
    MutexLock l(sessionMu_);
    noteSessionState(PeerSessionStateEstablished);
    return;
  }
  {
    MutexLock l(sessionMu_);
    // The deadline is stored before the timer is moved. A late callback from the previous session
    // then finds a deadline still ahead and leaves the new session Established.
    sessionExpires_ = device_.clock_.Mono() + RejectAfterTime.count();
    noteSessionState(PeerSessionStateEstablished);
  }
  timers_.sessionExpired->Mod(RejectAfterTime);
  timers_.zeroKeyMaterial->Mod(KeyZeroingDelay);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  const uint32_t ka = persistentKeepaliveInterval.load();
  // Each call pushes the timer back, so it fires only after a full quiet interval; 0 turns the
  // feature off.
  if (ka != 0 && timersActive()) timers_.persistentKeepalive->Mod(seconds(ka));
}

void Peer::expiredRetransmitHandshake() {
  // With a limit of M, expiries that find counts 0 to M each retry, which makes M+1 retries; with
  // the first initiation that is the M+2 in the log line.
  if (handshakeAttempts.load() > MaxTimerHandshakes) {
    device_.log_.Verbosef("%s - Handshake did not complete after %d attempts, giving up", name_,
                          MaxTimerHandshakes + 2);
    if (timersActive()) timers_.sendKeepalive->Del();
    FlushStagedPackets();
    // Key material left from the failed attempts still gets wiped, but a wipe that is already due
    // is not delayed.
    if (timersActive() && !timers_.zeroKeyMaterial->IsPending()) {
      timers_.zeroKeyMaterial->Mod(KeyZeroingDelay);
    }
    noteSessionHandshakeStopped();
    return;
  }
  const uint32_t n = handshakeAttempts.fetch_add(1) + 1;
  device_.log_.Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)",
                        name_, int64_t(RekeyTimeout.count() / 1'000'000'000), n + 1);
  markEndpointSrcForClearing();
  (void)SendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive() {
  SendKeepalive();
  if (timers_.needAnotherKeepalive.exchange(false) && timersActive()) {
    timers_.sendKeepalive->Mod(KeepaliveTimeout);
  }
}

void Peer::expiredNewHandshake() {
  device_.log_.Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds",
                        name_, int64_t(NewHandshakeDelay.count() / 1'000'000'000));
  markEndpointSrcForClearing();
  (void)SendHandshakeInitiation(false);
}

void Peer::expiredSessionExpired() {
  MutexLock l(sessionMu_);
  // Acts only on a deadline that is set and has passed, which filters out callbacks outrun by a
  // wipe or a newer session.
  if (sessionExpires_ == 0 || sessionExpires_ > device_.clock_.Mono()) return;
  device_.log_.Verbosef("%s - Session expired after %d seconds", name_,
                        int64_t(RejectAfterTime.count() / 1'000'000'000));
  noteSessionState(PeerSessionStateExpired);
}

void Peer::expiredZeroKeyMaterial() {
  device_.log_.Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds",
                        name_, int64_t(KeyZeroingDelay.count() / 1'000'000'000));
  ZeroAndFlushAll();
  if (deleteOnIdle) {
    device_.log_.Verbosef("%s - Removing idle lazy peer", name_);
    // Not from this task: removal waits for the timer's expiry, which is this very call.
    if (!device_.isClosed()) {
      std::shared_ptr<Device> dev = device_.shared_from_this();
      const NoisePublicKey key = publicKey_;
      // The task captures the device and a copy of the key, not the peer, so it stays valid
      // whatever happens to this peer before it runs.
      device_.aux_.Go("wg.peer.idleremove", [dev, key] { dev->RemovePeer(key); });
    }
  }
}

void Peer::expiredPersistentKeepalive() {
  // The interval may have been set to 0 after the timer was armed, so it is read again before
  // sending.
  if (persistentKeepaliveInterval.load() != 0) SendKeepalive();
}

}  // namespace hollin::device
