/*
 * Builds a device over a TUN and a transport binding, moves it between down, up and closed, and
 * keeps its peer map and object pools. NewDevice applies the options, constructs, then starts the
 * TUN readers and sets up the queues' workers; receive tasks come and go with the binding. State
 * changes run under stateMu_, and closed is final. Peers leave the map under peersMu_ but are
 * stopped after it is released. Producers are counted on the work queues, so Close drops only the
 * device's own reference.
 */
#include "wireguard/device/device.h"

#include "base/crypto/secret.h"
#include "base/strconv.h"
#include "base/task.h"

namespace hollin::device {

namespace {

class NoopCounter final : public Counter {
 public:
  void Add(int64_t) override {}
};

// Gives an unset counter a shared one that does nothing, so code that counts can call Add without
// a null check.
void FillCounter(std::shared_ptr<Counter>& c) {
  static const std::shared_ptr<Counter> noop = std::make_shared<NoopCounter>();
  if (c == nullptr) c = noop;
}

}  // namespace

Option WithQueueOutboundSize(int n) {
  return [n](Config& c) { c.queueOutboundSize = n; };
}
Option WithQueueInboundSize(int n) {
  return [n](Config& c) { c.queueInboundSize = n; };
}
Option WithMetrics(Metrics m) {
  return [m](Config& c) { c.metrics = m; };
}
// Keeps only the clock's address, so the clock must outlive the device.
Option WithClock(Clock& clk) {
  return [&clk](Config& c) { c.clock = &clk; };
}
Option WithRandom(RandomFunc r) {
  return [r](Config& c) { c.random = r; };
}
Option WithWorkers(int n) {
  return [n](Config& c) { c.workers = n; };
}
Option WithQueueHandshakeSize(int n) {
  return [n](Config& c) { c.queueHandshakeSize = n; };
}
Option WithQueueStagedSize(int n) {
  return [n](Config& c) { c.queueStagedSize = n; };
}

std::string DeviceStateString(uint32_t s) {
  switch (s) {
    case 0:
      return "down";
    case 1:
      return "up";
    case 2:
      return "closed";
    default:
      return "deviceState(" + std::to_string(s) + ")";
  }
}

// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit. LookupPeer tells ErrAddingExistingPeer apart with Is.
const Error& ErrDeviceClosed() {
  static const Error& e = *new Error(NewError("device closed"));
  return e;
}
const Error& ErrTooManyPeers() {
  static const Error& e = *new Error(NewError("too many peers"));
  return e;
}
const Error& ErrAddingExistingPeer() {
  static const Error& e = *new Error(NewError("adding existing peer"));
  return e;
}
const Error& ErrNoEndpoint() {
  static const Error& e = *new Error(NewError("no known endpoint for peer"));
  return e;
}

// Shortens the key for logs: 32 bytes make 44 base64 characters, the trailing '=' goes, and the
// first and last four of the remaining 43 are kept. The second substr needs at least four
// characters.
std::string PeerLogName(const NoisePublicKey& pk) {
  std::string b64 = Base64Encode(pk.span());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(b64.size() - 4) + ")";
}

std::shared_ptr<Device> Device::NewDevice(std::shared_ptr<tun::Device> tun,
                                          std::shared_ptr<conn::Bind> bind, Logger log,
                                          std::vector<Option> opts) {
  Config cfg;
  for (const Option& o : opts) o(cfg);
  Metrics& m = cfg.metrics;
  for (auto* c : {&m.MessageInitiationTXAttemptInitial, &m.MessageInitiationTXAttemptRetry,
                  &m.MessageResponseTXAttempt, &m.MessageCookieReplyTXAttempt,
                  &m.HandshakeInitiatorCompleted, &m.HandshakeResponderCompleted,
                  &m.MessageTransportRXDroppedReplay}) {
    FillCounter(*c);
  }
  // The constructor is private, which rules out make_shared. Start waits until the shared_ptr owns
  // the object, because closeSoon calls shared_from_this and would throw without an owner.
  std::shared_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(log), cfg));
  d->Start();
  return d;
}

// Members initialise in the order the class declares them, whatever the order here: config_ and
// clock_ come first because the limiter, cookie checker and queues read them. The encryption
// queue's 1 holds only until SetCapacity below.
Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log,
               Config cfg)
    : config_(std::move(cfg)),
      clock_(config_.clock != nullptr ? *config_.clock : DefaultClock()),
      log_(std::move(log)),
      bind_(std::move(bind)),
      limiter_(clock_),
      indexTable_(config_.random),
      cookieChecker_(clock_, config_.random),
      encryptionQueue_(1),
      decryptionQueue_(size_t(config_.queueInboundSize)),
      handshakeQueue_(size_t(config_.queueHandshakeSize)),
      senderQueue_(Chan<Peer*>::kUnbounded),
      receiverQueue_(Chan<Peer*>::kUnbounded),
      tun_(std::move(tun)) {
  env_.clock = &clock_;
  env_.random = config_.random;
  batchSize_ = std::max(bind_->BatchSize(), tun_->BatchSize());
  if (batchSize_ < 1) batchSize_ = 1;

  if (Result<int> mtu = tun_->MTU(); mtu.ok()) {
    mtu_.store(*mtu);
  } else {
    log_.Errorf("Trouble determining MTU, assuming default: %v", mtu.err());
    mtu_.store(DefaultMTU);
  }
  tunQueues_ = tun::QueuesOf(*tun_);
  writeTo_ = tun::WriteToOf(*tun_);
  limiter_.Init();
  indexTable_.Init();
  const int nq = int(tunQueues_.size());
  if (config_.queueStagedSize < nq) {
    log_.Errorf("Raising staged queue size to fit concurrent tun readers: %d -> %d",
                config_.queueStagedSize, nq);
    config_.queueStagedSize = nq;
  }

  const uint32_t max = config_.preallocatedBuffersPerPool;
  const size_t batch = size_t(batchSize_);
  using InBlocks = WaitPool<QueueInboundElement>::InBlocks;
  inContainers_ = std::make_unique<WaitPool<QueueInboundElementsContainer>>(
      max, WaitPool<QueueInboundElementsContainer>::InBlocks{},
      [batch](QueueInboundElementsContainer& c) { c.elems.reserve(batch); });
  outContainers_ = std::make_unique<WaitPool<QueueOutboundElementsContainer>>(
      max, WaitPool<QueueOutboundElementsContainer>::InBlocks{},
      [batch](QueueOutboundElementsContainer& c) { c.elems.reserve(batch); });
  inElems_ = std::make_unique<WaitPool<QueueInboundElement>>(max, InBlocks{});
  outElems_ = std::make_unique<WaitPool<QueueOutboundElement>>(
      max, WaitPool<QueueOutboundElement>::InBlocks{});
  const size_t bufSize = batchSize_ > 1 ? PacketBufSizeBatched : PacketBufSizeSingle;
  using SlabPool = WaitPool<PacketBuf>;
  bufs_ = std::make_shared<SlabPool>(max, SlabPool::InBlocks{}, bufSize,
                                     [this](PacketBuf& b, std::span<uint8_t> mem) {
                                       b.slab = mem;
                                       b.pool = bufs_.get();
                                     });
  // A separate pool of small slabs exists only when preallocatedBuffersPerPool is 0. Otherwise
  // both names share one pool, which hasDistinctSmallPacketBufPool and ShrinkPools detect by
  // comparing the pointers.
  if (max == 0) {
    smallBufs_ = std::make_shared<SlabPool>(max, SlabPool::InBlocks{}, SmallPacketBufSize,
                                            [this](PacketBuf& b, std::span<uint8_t> mem) {
                                              b.slab = mem;
                                              b.pool = smallBufs_.get();
                                            });
  } else {
    smallBufs_ = bufs_;
  }
  // The encryption queue's capacity depends on the read queues, known only now.
  encryptionQueue_.SetCapacity(size_t(config_.queueOutboundSize) * size_t(nq));
}

void Device::Start() {
  int n = config_.workers;
  if (n <= 0) n = NumCPU();
  // Started on demand and retired when idle; each handshake worker holds a reference on the
  // encryption queue (its keepalives) while it runs.
  // Once every queue's workers have retired the device has gone quiet: the pools give back what
  // the traffic grew.
  auto idle = [this] {
    const WorkerCounts w = LiveWorkers();
    if (w.encryption == 0 && w.decryption == 0 && w.handshake == 0 && w.sender == 0 &&
        w.receiver == 0) {
      ShrinkPools();
    }
  };
  encryptionQueue_.SetWorkers(
      n, clock_, WorkerIdleSpell,
      [this](int id) {
        tasks_.Go("wg.encryption", [this, id] {
          RoutineEncryption(id);
          encryptionQueue_.Ended(id);
        });
      },
      idle);
  decryptionQueue_.SetWorkers(
      n, clock_, WorkerIdleSpell,
      [this](int id) {
        tasks_.Go("wg.decryption", [this, id] {
          RoutineDecryption(id);
          decryptionQueue_.Ended(id);
        });
      },
      idle);
  handshakeQueue_.SetWorkers(
      n, clock_, WorkerIdleSpell,
      [this](int id) {
        encryptionQueue_.Add(1);
        tasks_.Go("wg.handshake", [this, id] {
          RoutineHandshake(id);
          handshakeQueue_.Ended(id);
        });
      },
      idle);
  // The peers' stages share these workers, so the threads do not grow with the peers.
  senderQueue_.SetWorkers(
      n, clock_, WorkerIdleSpell,
      [this](int id) {
        tasks_.Go("wg.peer.sender", [this, id] {
          RoutineSequentialSenders(id);
          senderQueue_.Ended(id);
        });
      },
      idle);
  receiverQueue_.SetWorkers(
      n, clock_, WorkerIdleSpell,
      [this](int id) {
        tasks_.Go("wg.peer.receiver", [this, id] {
          RoutineSequentialReceivers(id);
          receiverQueue_.Ended(id);
        });
      },
      idle);
  const int nq = int(tunQueues_.size());
  // Both counts go up before any reader runs: Close waits on stateStopping_, and the encryption
  // queue must know each reader as a producer. Two TUN queues add 2 to each.
  stateStopping_.Add(nq);
  encryptionQueue_.Add(nq);
  for (int i = 0; i < nq; i++) {
    tun::Queue* q = tunQueues_[size_t(i)];
    tasks_.Go("wg.tunreader", [this, i, q] { RoutineReadFromTUN(i, q); });
  }
  tasks_.Go("wg.tunevents", [this] { RoutineTUNEventReader(); });
}

// Close returns early if the device is already closed, and it does not wait for the workers;
// tasks_.Wait does, as they still use this object.
Device::~Device() {
  Close();
  tasks_.Wait();
}

Error Device::Up() { return changeState(DeviceState::Up); }
void Device::Down() { (void)changeState(DeviceState::Down); }

// Carries out Up and Down one at a time. A closed device ignores the request without an error, and
// asking for the present state does nothing, so Up on a running device does not reopen the
// binding.
Error Device::changeState(DeviceState want) {
  MutexLock l(stateMu_);
  const uint32_t old = state_.load();
  if (old == uint32_t(DeviceState::Closed)) {
    log_.Verbosef("Interface closed, ignored requested state %s", DeviceStateString(uint32_t(want)));
    return {};
  }
  if (old == uint32_t(want)) return {};
  Error err;
  if (want == DeviceState::Up) {
    // Stored before upLocked because BindUpdate opens the binding only when isUp() is true. On
    // failure the state goes back first, then downLocked closes whatever was opened; the caller
    // gets the error from upLocked.
    state_.store(uint32_t(DeviceState::Up));
    err = upLocked();
    if (err) {
      state_.store(uint32_t(DeviceState::Down));
      (void)downLocked();
    }
  } else {
    state_.store(uint32_t(DeviceState::Down));
    err = downLocked();
  }
  log_.Verbosef("Interface state was %s, requested %s, now %s", DeviceStateString(old),
                DeviceStateString(uint32_t(want)), DeviceStateString(state_.load()));
  return err;
}

// The binding opens before the peers start, so their first packets have a way out. The peer
// pointers are copied so that Start and SendKeepalive run without peersMu_.
Error Device::upLocked() {
  if (Error err = BindUpdate()) {
    log_.Errorf("Unable to update bind: %v", err);
    return err;
  }
  WriterLock ipc(ipcMu_);
  std::vector<PeerPtr> peers;
  {
    ReaderLock l(peersMu_);
    for (auto& [k, p] : keyMap_) peers.push_back(p);
  }
  for (const PeerPtr& p : peers) {
    p->Start();
    if (p->persistentKeepaliveInterval.load() != 0) p->SendKeepalive();
  }
  return {};
}

Error Device::downLocked() {
  Error err = BindClose();
  if (err) log_.Errorf("Bind close failed: %v", err);
  // Stopping waits for running timer expiries, which may take the identity lock; so no device
  // lock is held across it.
  std::vector<PeerPtr> peers;
  {
    ReaderLock l(peersMu_);
    for (auto& [k, p] : keyMap_) peers.push_back(p);
  }
  for (const PeerPtr& p : peers) p->Stop();
  return err;
}

// Closes the binding, then waits for its receive tasks, so none is left when BindUpdate opens it
// again. bindClosing_ is true only for that spell, and bind_ itself is kept for reuse.
Error Device::closeBindLocked() {
  routeListener_.reset();
  bindClosing_.store(true);
  Error err = bind_->Close();
  netStopping_.Wait();
  bindClosing_.store(false);
  return err;
}

std::shared_ptr<conn::Bind> Device::Bind() {
  WriterLock l(netMu_);
  return bind_;
}

uint16_t Device::Port() {
  ReaderLock l(netMu_);
  return port_;
}

// Closes and reopens the binding; on a device that is not up it only closes. The port Open reports
// is kept, so a later reopen asks for the same one, while a failed open or route listener sets it
// back to 0.
Error Device::BindUpdate() {
  WriterLock l(netMu_);
  if (Error err = closeBindLocked()) return err;
  if (!isUp()) return {};
  Result<conn::OpenResult> opened = bind_->Open(port_);
  if (!opened.ok()) {
    port_ = 0;
    return opened.err();
  }
  port_ = opened->port;
  if (fwmark_ != 0) {
    if (Error err = bind_->SetMark(fwmark_)) return err;
  }
  Result<std::unique_ptr<RouteListener>> rl = RouteListener::ForBind(*this, *bind_, fwmark_);
  if (!rl.ok()) {
    (void)bind_->Close();
    port_ = 0;
    return rl.err();
  }
  routeListener_ = std::move(*rl);
  {
    ReaderLock pl(peersMu_);
    for (auto& [k, p] : keyMap_) p->markEndpointSrcForClearing();
  }
  const int n = int(opened->fns.size());
  // Counted before the tasks start, as each receive task feeds both queues and closeBindLocked
  // waits for it. Two receive functions add 2 to each count.
  netStopping_.Add(n);
  decryptionQueue_.Add(n);
  handshakeQueue_.Add(n);
  const int batch = bind_->BatchSize();
  for (conn::ReceiveFunc& fn : opened->fns) {
    tasks_.Go("wg.receive", [this, batch, fn] {
      RoutineReceiveIncoming(batch, fn);
    });
  }
  log_.Verbosef("UDP bind has been updated");
  return {};
}

Error Device::StartRouteListener(int fd) {
  WriterLock l(netMu_);
  Result<std::unique_ptr<RouteListener>> r = RouteListener::Start(*this, fd, fwmark_);
  if (!r.ok()) return r.err();
  routeListener_ = std::move(*r);
  return {};
}

Error Device::BindClose() {
  WriterLock l(netMu_);
  return closeBindLocked();
}

NoisePublicKey Device::PublicKey() {
  ReaderLock l(identityMu_);
  return identity_.publicKey;
}

// Changes the identity and what is derived from it under both locks, so no peer can be added
// against the old key midway. Peers are stopped and keypairs expired after the locks are released,
// because stopping waits for timers that may take the identity lock. Setting the same key again
// changes nothing.
Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::vector<PeerPtr> removed, expire;
  {
    WriterLock il(identityMu_);
    if (identity_.privateKey == sk) return {};
    WriterLock pl(peersMu_);
    const NoisePublicKey pub = PublicKeyOf(sk);
    std::vector<NoisePublicKey> remove;
    for (auto& [k, p] : keyMap_) {
      // A peer with the device's own public key is dropped. Keys are collected first because
      // erasing inside the loop would invalidate its iterator.
      if (k.Equals(pub)) remove.push_back(k);
    }
    for (const NoisePublicKey& k : remove) removed.push_back(unmapPeerLocked(k));
    identity_ = StaticIdentity::From(sk);
    cookieChecker_.Init(pub);
    for (auto& [k, p] : keyMap_) {
      WriterLock hl(p->handshakeMu);
      p->handshake.Precompute(sk);
      expire.push_back(p);
    }
  }
  for (const PeerPtr& p : removed) p->Stop();
  for (const PeerPtr& p : expire) p->ExpireCurrentKeypairs();
  return {};
}

// Load begins when the handshake queue holds an eighth of its size, 128 of 1024, or 1 for tiny
// queues where the division gives 0. Each such reading extends the state by UnderLoadAfterTime,
// one second, so it does not flicker as the queue drains.
bool Device::IsUnderLoad() {
  const size_t threshold = std::max(size_t(1), size_t(config_.queueHandshakeSize) / 8);
  const int64_t now = clock_.Mono();
  if (handshakeQueue_.c.Len() >= threshold) {
    underLoadUntil_.store(now + UnderLoadAfterTime.count());
    return true;
  }
  return underLoadUntil_.load() > now;
}

void Device::HoldHandshakeWorkers(bool hold) {
  MutexLock l(holdMu_);
  hold_ = hold;
  if (!hold) holdCv_.Broadcast();
}

// Closes from a separate task, since Close waits for the TUN readers and one calling it directly
// would wait for itself. The shared_ptr keeps the device alive until then, and the task stays
// outside tasks_, so the destructor may run on it.
void Device::closeSoon() {
  std::shared_ptr<Device> self = shared_from_this();
  Go("wg.selfclose", [self] { self->Close(); });
}

// Does its work once; a second caller blocks on stateMu_ until the first is done, then returns.
// The TUN and binding close before the queues lose the device's reference, and closed_ fires last,
// so Wait() reports a finished close.
void Device::Close() {
  MutexLock sl(stateMu_);
  WriterLock ipc(ipcMu_);
  if (isClosed()) return;
  state_.store(uint32_t(DeviceState::Closed));
  log_.Verbosef("Device closing");
  (void)tun_->Close();
  (void)downLocked();
  RemoveAllPeers();
  encryptionQueue_.StopRetiring();
  decryptionQueue_.StopRetiring();
  handshakeQueue_.StopRetiring();
  senderQueue_.StopRetiring();
  receiverQueue_.StopRetiring();
  encryptionQueue_.Done();
  decryptionQueue_.Done();
  handshakeQueue_.Done();
  senderQueue_.Done();
  receiverQueue_.Done();
  // Workers parked at the hold would never see their queue end, so they are let go here.
  HoldHandshakeWorkers(false);
  stateStopping_.Wait();
  limiter_.Close();
  aux_.Wait();
  log_.Verbosef("Device closed");
  closed_.Close();
}

// ---- peer map ----

Result<Device::PeerPtr> Device::NewPeer(const NoisePublicKey& pk) {
  if (isClosed()) return ErrDeviceClosed();
  // The identity lock is held until the peer is in the map. Otherwise SetPrivateKey could run
  // between Precompute and emplace, and the new peer would keep values computed from the old key.
  ReaderLock il(identityMu_);
  WriterLock pl(peersMu_);
  if (keyMap_.size() >= size_t(MaxPeers)) return ErrTooManyPeers();
  if (keyMap_.count(pk) != 0) return ErrAddingExistingPeer();
  auto p = std::make_shared<Peer>(*this, pk);
  {
    WriterLock hl(p->handshakeMu);
    p->handshake.remoteStatic = pk;
    p->handshake.Precompute(identity_.privateKey);
  }
  p->timersInit();
  keyMap_.emplace(pk, p);
  return p;
}

// Finds a peer or creates it on demand. The lookup function is copied and called outside peersMu_,
// which NewPeer needs for writing. Another thread may add the same key meanwhile; NewPeer then
// reports an existing peer and the map is read again, giving null if that peer has already gone.
Device::PeerPtr Device::LookupPeer(const NoisePublicKey& pk) {
  PeerLookupFunc fn;
  {
    ReaderLock l(peersMu_);
    auto it = keyMap_.find(pk);
    if (it != keyMap_.end()) return it->second;
    fn = lookupFunc_;
  }
  if (!fn) return nullptr;
  std::optional<NewPeerConfig> cfg = fn(pk);
  if (!cfg.has_value()) return nullptr;
  Result<PeerPtr> p = NewPeer(pk);
  if (!p.ok()) {
    if (Is(p.err(), ErrAddingExistingPeer())) {
      ReaderLock l(peersMu_);
      auto it = keyMap_.find(pk);
      return it != keyMap_.end() ? it->second : nullptr;
    }
    log_.Errorf("Failed to create peer: %v", p.err());
    return nullptr;
  }
  PeerPtr peer = *p;
  peer->SetPresharedKey(cfg->PresharedKey);
  peer->SetAllowedIPs(cfg->AllowedIPs);
  peer->deleteOnIdle = true;
  if (cfg->Endpoint != nullptr) peer->SetEndpoint(cfg->Endpoint);
  peer->Start();
  return peer;
}

Device::PeerPtr Device::LookupActivePeer(const NoisePublicKey& pk) {
  ReaderLock l(peersMu_);
  auto it = keyMap_.find(pk);
  return it != keyMap_.end() ? it->second : nullptr;
}

// Moves the pointer out before erasing, so the peer outlives its map entry and the caller can stop
// it. An unknown key gives null.
Device::PeerPtr Device::unmapPeerLocked(const NoisePublicKey& key) {
  auto it = keyMap_.find(key);
  if (it == keyMap_.end()) return nullptr;
  PeerPtr p = std::move(it->second);
  keyMap_.erase(it);
  allowedips_.RemoveByPeer(p);
  p->removed_.store(true);
  return p;
}

// Peers leave the map under its lock and are stopped after it is released: stopping waits for
// running timer expiries, which may take the identity lock.
void Device::RemovePeer(const NoisePublicKey& pk) {
  PeerPtr p;
  {
    WriterLock l(peersMu_);
    p = unmapPeerLocked(pk);
  }
  if (p != nullptr) p->Stop();
}

void Device::RemoveAllPeers() {
  std::unordered_map<NoisePublicKey, PeerPtr> old;
  {
    WriterLock l(peersMu_);
    for (auto& [k, p] : keyMap_) {
      allowedips_.RemoveByPeer(p);
      p->removed_.store(true);
    }
    old.swap(keyMap_);
  }
  for (auto& [k, p] : old) p->Stop();
}

// pred runs with peersMu_ held for writing, so it must not call device methods that take that
// lock, such as PeerCount or RemovePeer. Returns how many peers were removed.
int Device::RemoveMatchingPeers(const std::function<bool(const NoisePublicKey&, Peer&)>& pred) {
  std::vector<PeerPtr> removed;
  {
    WriterLock l(peersMu_);
    std::vector<NoisePublicKey> remove;
    for (auto& [k, p] : keyMap_) {
      if (pred(k, *p)) remove.push_back(k);
    }
    for (const NoisePublicKey& k : remove) removed.push_back(unmapPeerLocked(k));
  }
  for (const PeerPtr& p : removed) p->Stop();
  return int(removed.size());
}

size_t Device::PeerCount() {
  ReaderLock l(peersMu_);
  return keyMap_.size();
}

void Device::SetPeerLookupFunc(PeerLookupFunc f) {
  WriterLock l(peersMu_);
  lookupFunc_ = std::move(f);
}

void Device::SetPeerByIPPacketFunc(PeerByIPPacketFunc f) {
  allowedips_.SetPeerByIPPacketFunc(std::move(f), [this](const NoisePublicKey& k) {
    PeerPtr p = LookupPeer(k);
    return p != nullptr ? std::optional<PeerPtr>(p) : std::nullopt;
  });
}

void Device::SetSessionStateFunc(PeerSessionStateFunc f) {
  priorityMsgFn_.Load();  // keeps the two cells' slots warm on this thread
  peerStateFn_.Store(f ? std::make_shared<const PeerSessionStateFunc>(std::move(f)) : nullptr);
}

void Device::SetPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc f) {
  priorityMsgFn_.Store(f ? std::make_shared<const PeerPriorityMessageFunc>(std::move(f)) : nullptr);
}

// Looks in the map only and creates no peer. The flag is set just for a peer that has key
// material.
void Device::ScheduleHandshakeOnUserSend(const NoisePublicKey& pk) {
  ReaderLock l(peersMu_);
  auto it = keyMap_.find(pk);
  if (it == keyMap_.end()) return;
  if (it->second->hasKeyMaterial()) it->second->handshakeOnUserSend.store(true);
}

// ---- pools ----

size_t Device::ShrinkPools() {
  size_t n = inContainers_->Shrink() + outContainers_->Shrink() + inElems_->Shrink() +
             outElems_->Shrink() + bufs_->Shrink();
  if (smallBufs_ != bufs_) n += smallBufs_->Shrink();
  return n;
}

// plaintextOffset and nonce are reset here because PutOutboundElement leaves them as they were.
QueueOutboundElement* Device::GetOutboundElement() {
  QueueOutboundElement* e = outElems_->Get();
  e->plaintextOffset = 0;
  e->nonce = 0;
  return e;
}
QueueInboundElement* Device::GetInboundElement() { return inElems_->Get(); }
QueueOutboundElementsContainer* Device::GetOutboundElementsContainer() {
  return outContainers_->Get();
}
QueueInboundElementsContainer* Device::GetInboundElementsContainer() {
  return inContainers_->Get();
}
// The caller gets the buffer with one reference counted for it and must see that it is dropped
// with decRef.
PacketBuf* Device::getPacketBuf() {
  PacketBuf* b = bufs_->Get();
  b->incRef();
  return b;
}
PacketBuf* Device::getSmallPacketBuf() {
  PacketBuf* b = smallBufs_->Get();
  b->incRef();
  return b;
}
// Gives up the buffer reference and clears the shared pointers first, because an idle pooled
// element would otherwise keep its keypair and peer alive.
void Device::PutOutboundElement(QueueOutboundElement* e) {
  if (e->buffer != nullptr) e->buffer->decRef();
  e->buffer = nullptr;
  e->packet = {};
  e->keypair.reset();
  e->peer.reset();
  outElems_->Put(e);
}
void Device::PutInboundElement(QueueInboundElement* e) {
  if (e->buffer != nullptr) e->buffer->decRef();
  e->buffer = nullptr;
  e->packet = {};
  e->ok = false;
  e->packetMeta = {};
  e->keypair.reset();
  inElems_->Put(e);
}
// Only the container goes back; its elements must be returned separately, since clearing the list
// does not do that.
void Device::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  c->elems.clear();
  outContainers_->Put(c);
}
void Device::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  inContainers_->Put(c);
}

}  // namespace hollin::device
